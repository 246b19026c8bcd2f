#include <gtest/gtest.h>

#include "Platform/System/Time.h"
#include "Swarm/RateMeasure.h"
#include "System/Time/Time.h"

namespace {

using namespace Downloader;

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kStart = 3000 * kSecond;  // on a bucket boundary of every meter in use

// The core's clocks on a fake performance counter that counts nanoseconds.
class FakeClockTest : public testing::Test {
protected:
    void SetUp() override {
        Platform::FakeClock clock;
        clock.frequency = kSecond;
        clock.counter = kStart;
        clock.tickCount = uint64_t(kStart / 1000000);
        Platform::InstallFakeClock(clock);
        Time::Shutdown();
    }
    void TearDown() override {
        Time::Shutdown();
        Platform::RemoveFakeClock();
    }
    static void At(int64_t ns) {
        Platform::SetFakeCounter(kStart + ns);
        Platform::SetFakeTickCount(uint64_t((kStart + ns) / 1000000));
    }
};

TEST(RateMeter, OneAdditionIsSpreadOverTheWindowAndThenExpires) {
    ShortRateMeter meter;
    meter.Add(kStart, 1000);
    EXPECT_EQ(meter.Rate(kStart), 125u);
    EXPECT_EQ(meter.Rate(kStart + 4 * kSecond), 125u);
    EXPECT_EQ(meter.Rate(kStart + 8 * kSecond), 0u);
    // A pause far longer than the window leaves nothing behind.
    meter.Add(kStart + 9 * kSecond, 800);
    EXPECT_EQ(meter.Rate(kStart + 1000 * kSecond), 0u);
}

TEST(RateMeter, AdditionJustAfterABoundaryIsSplitWithThePreviousBucket) {
    // 1,000 bytes at 0.1 s into a bucket whose predecessor saw the last addition: 250 go to the
    // current bucket, 750 to the previous one, which expires first.
    ShortRateMeter split;
    split.Add(kStart + 300000000, 0);
    split.Add(kStart + 500000000, 1000);
    EXPECT_EQ(split.Rate(kStart + 8 * kSecond), 63u);  // (250 + 250) / 8 s

    ShortRateMeter whole;  // the same bytes when the last addition was long before
    whole.Add(kStart - 5 * kSecond, 0);
    whole.Add(kStart + 500000000, 1000);
    EXPECT_EQ(whole.Rate(kStart + 8 * kSecond), 250u);
}

using MeasureTest = FakeClockTest;

TEST_F(MeasureTest, RatesTotalAndTimeUntilRate) {
    Measure measure(20, 1);
    measure.Update(8000);
    EXPECT_DOUBLE_EQ(measure.RateNoUpdate(), 1000.0);
    EXPECT_DOUBLE_EQ(measure.GetRate(Measure::kLong), 333.0);  // 8,000 / 24 s, rounded
    EXPECT_EQ(measure.Total(), 8000u);
    EXPECT_EQ(measure.TimeUntilRate(2000), 0.0);
    EXPECT_EQ(measure.TimeUntilRate(500), 1.0);  // 1 s since the start: trunc(1 × 1000 / 500) − 1
    measure.Update(8000000000ull);
    EXPECT_EQ(measure.TimeUntilRate(1), 20.0);
    At(30 * kSecond);
    EXPECT_EQ(measure.GetRate(), 0.0);
    EXPECT_EQ(measure.GetRate(Measure::kLong), 0.0);
    EXPECT_EQ(measure.Total(), 8000008000u);
}

using TimeLeftTest = FakeClockTest;

TEST_F(TimeLeftTest, ShownValueOnAFakeClock) {
    // 12,000,000 bytes at the start: 1,000,000 bytes per second over the 12-second window.
    struct Step {
        int64_t atMs;
        uint64_t add;
        uint64_t undo;
        int32_t expected;
        const char* why;
    } steps[] = {
        {0, 0, 0, 88, "88,000,000 / 1,000,000 = 88, in 2 s steps"},
        {1000, 0, 3000000, 88, "92 differs by less than 8 and the hold time (1.5 s) has not passed"},
        {2000, 0, 0, 92, "the hold time has passed"},
        {2000, 12000000, 0, 40, "twice the rate: 79,000,000 / 2,000,000 = 39.5 to 40, shown at once"},
        {60000, 0, 0, -1, "no bytes in the window: rate below 50"},
    };
    TimeLeftEstimator estimator(100000000);
    EXPECT_EQ(estimator.SecondsLeft(), 0) << "not started";
    estimator.Add(12000000);
    for (const Step& step : steps) {
        At(step.atMs * 1000000);
        if (step.add)
            estimator.Add(step.add);
        estimator.Undo(step.undo);
        EXPECT_EQ(estimator.SecondsLeft(), step.expected) << step.why;
    }
}

TEST_F(TimeLeftTest, UnknownDuringTheFirstMinuteWithLittleDoneAndZeroWhenDone) {
    TimeLeftEstimator estimator(4000000);
    estimator.Add(2000000);
    EXPECT_EQ(estimator.SecondsLeft(), -1);
    At(59 * kSecond);
    estimator.Add(10000);
    EXPECT_EQ(estimator.SecondsLeft(), -1);
    estimator.Add(1990000);
    EXPECT_EQ(estimator.SecondsLeft(), 0);
}

using TransferStatsTest = FakeClockTest;

TEST_F(TransferStatsTest, LowUploadStaysInPhaseZeroAndStepFourDecides) {
    struct Case {
        bool finished;
        uint8_t other;
        uint64_t uploaded;
        uint64_t downloaded;
        uint64_t expected;
    } cases[] = {
        {false, 1, 0, 1000, 0},       // downloading, nothing more uploaded: no estimate
        {true, 1, 0, 1000, 427},      // finished: highest upload 900 × 0.475
        {false, 0, 0, 1000, 769},     // other status 0: 900 × 0.95 × 0.9
        {false, 1, 1500, 1000, 170},  // uploaded 1.5 × downloaded: 900 × 0.95 × (1 − 0.8), 170.99
        // A seed from its start has learnt nothing of the line: its own throttled rate would
        // throttle it further, down to a block every 20 s.
        {true, 1, 1500, 0, 0},
    };
    for (const Case& c : cases) {
        TransferStats stats;
        stats.SetContext(c.finished, c.other, c.uploaded, c.downloaded);
        for (int second = 0; second < 200; ++second) {
            At(int64_t(second) * kSecond);
            stats.Sample(50000, second % 2 ? 900 : 300, true);
        }
        EXPECT_EQ(stats.Phase(), 0);
        EXPECT_EQ(stats.UploadEstimate(), c.expected) << c.finished << int(c.other) << c.uploaded;
        EXPECT_EQ(stats.HighestDownloadRate(), 50000u);
    }
}

TEST_F(TransferStatsTest, ProbingPhasesFollowTheTimeAndQueuedUploadRaisesTheEstimate) {
    // The download holds up at 20 KB/s of upload and collapses at 40 KB/s: the candidate is
    // 20,480 bytes per second.
    TransferStats stats;
    stats.SetContext(false, 1, 0, 1000000);
    int second = 0;
    auto run = [&](int seconds, bool queued) {
        for (int end = second + seconds; second < end; ++second) {
            At(int64_t(second) * kSecond);
            if (second % 2)
                stats.Sample(10000, 40960, queued);
            else
                stats.Sample(200000, 20480, queued);
        }
    };
    run(63, true);
    EXPECT_EQ(stats.Phase(), 1);
    EXPECT_EQ(stats.UploadEstimate(), uint64_t(20480 * 0.95));
    run(1, false);
    EXPECT_EQ(stats.UploadEstimate(), 0u) << "nothing queued while downloading";
    run(50, true);
    EXPECT_EQ(stats.Phase(), 2);
    run(31, true);
    EXPECT_EQ(stats.Phase(), 1);
}

}  // namespace
