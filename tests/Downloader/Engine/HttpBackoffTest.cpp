/*
 * Feeds rate samples to the ring that decides when web server downloads back off, on a clock the
 * tests advance themselves, so nothing waits. One call starts the ring and ten further samples,
 * 600 ms apart, fill it; Feed does the start and a chosen number of samples, which lets a test
 * stop at nine and make the tenth the interesting one.
 */
#include <gtest/gtest.h>

#include "Engine/HttpBackoff.h"

namespace {

// The threshold lies above the target, so the correction for a threshold that is too low stays out
// of the other tests.
constexpr int64_t kTarget = 100000;
constexpr int64_t kThreshold = 200000;
constexpr int64_t kHttp = 50000;
constexpr int64_t kSwarm = 300000;

// Starts a ring at now and stores count samples 600 ms apart; the last step's answer.
BackoffStep Feed(HttpBackoffRing& ring, uint32_t& now, int count, int64_t downloadRate = kSwarm) {
    BackoffStep step = ring.Step(now, kTarget, kThreshold, kHttp, downloadRate);
    for (int i = 0; i < count; ++i) {
        now += 600;
        step = ring.Step(now, kTarget, kThreshold, kHttp, downloadRate);
    }
    return step;
}

TEST(HttpBackoff, TenSteadySamplesStartABackoffAndLowerTheThreshold) {
    HttpBackoffRing ring;
    // The first step of 600 ms wraps the clock to 344; only an unsigned difference still gives
    // 600.
    uint32_t now = 0xFFFFFF00u;  // across the clock's wrap
    BackoffStep step = Feed(ring, now, 9);
    EXPECT_FALSE(step.started);
    now += 600;
    step = ring.Step(now, kTarget, kThreshold, kHttp, kSwarm);
    EXPECT_TRUE(step.started);
    EXPECT_EQ(step.lengthMs, 24u);  // (50,000 + 250,000) / 12,500,000 s
    EXPECT_TRUE(step.setThreshold);
    now += 600;
    EXPECT_TRUE(ring.Step(now, kTarget, kThreshold, kHttp, kSwarm).started);  // full: every sample evaluates
}

TEST(HttpBackoff, ThresholdBelowTheTargetIsRaisedFirst) {
    HttpBackoffRing ring;
    const BackoffStep step = ring.Step(0, kTarget, kTarget - 1, kHttp, kSwarm);
    EXPECT_TRUE(step.setThreshold);
    EXPECT_FALSE(step.started);
}

TEST(HttpBackoff, RingIsDiscarded) {
    // Each row spoils the tenth sample in one way. In the last one the swarm leads by exactly
    // 10240, which is not yet enough.
    const struct {
        const char* name;
        uint32_t gap;
        int64_t http;
        int64_t swarm;
    } cases[] = {
        {"a sample 2 s late", 2000, kHttp, kSwarm},
        {"web servers idle", 600, 0, kSwarm},
        {"swarm not ahead", 600, kHttp, kHttp + 10240},
    };
    for (const auto& c : cases) {
        HttpBackoffRing ring;
        uint32_t now = 1000;
        (void)Feed(ring, now, 9);
        now += c.gap;
        EXPECT_FALSE(ring.Step(now, kTarget, kThreshold, c.http, c.swarm).started) << c.name;
        // A discarded ring starts over: nine more samples do not fill it.
        EXPECT_FALSE(Feed(ring, now, 9).started) << c.name;
    }
}

TEST(HttpBackoff, SamplesCloserThanHalfASecondAreIgnored) {
    HttpBackoffRing ring;
    uint32_t now = 0;
    (void)Feed(ring, now, 9);
    now += 499;
    EXPECT_FALSE(ring.Step(now, kTarget, kThreshold, kHttp, kSwarm).started);
    // 600 ms after the last stored sample but only 101 ms after the ignored one: the ignored
    // sample must not have moved the ring's time.
    now += 101;
    EXPECT_TRUE(ring.Step(now, kTarget, kThreshold, kHttp, kSwarm).started);
}

TEST(HttpBackoff, UnsteadyTargetsKeepTheThreshold) {
    HttpBackoffRing ring;
    uint32_t now = 0;
    (void)ring.Step(now, kTarget, kThreshold, kHttp, kSwarm);
    BackoffStep step;
    for (int i = 0; i < 10; ++i) {
        now += 600;
        // The target alternates between 50,000 and 100,000; the backoff still starts, but the
        // threshold is left alone.
        step = ring.Step(now, i % 2 ? kTarget : kTarget / 2, kThreshold, kHttp, kSwarm);
    }
    EXPECT_TRUE(step.started);
    EXPECT_FALSE(step.setThreshold);
}

}  // namespace
