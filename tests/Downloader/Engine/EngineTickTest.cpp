/*
 * Checks the parts of the engine's tick that need no engine: the disk space watch, the rate limits
 * and the list of conditions. The first two run through tables of inputs and expected answers; the
 * disk space steps share one watch and one list, so each row starts from the state the row before
 * left. The last test has several threads change one list at once and looks at what remains after
 * they are joined.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "Engine/EngineTick.h"

namespace {

TEST(DiskSpace, FullDiskPausesOnceAndFreedSpaceResumes) {
    ConditionList conditions;
    // The low-space condition is there from the start: pausing must replace it with the disk-full
    // one, and resuming must leave the list empty.
    conditions.Add(kConditionDiskSpaceLow);
    DiskSpaceWatch watch;
    std::string line;
    const struct {
        uint64_t freeBytes;
        int64_t left;
        DiskSpaceWatch::Change change;
        bool paused;
    } steps[] = {
        {1000000, 5000000, DiskSpaceWatch::kUnchanged, false},  // 512 KiB free is enough
        {100000, 50000, DiskSpaceWatch::kUnchanged, false},     // less than 512 KiB, but all that is left
        {100000, 200000, DiskSpaceWatch::kPaused, true},       {100000, 200000, DiskSpaceWatch::kUnchanged, true},
        {524288, 900000, DiskSpaceWatch::kResumed, false},
    };
    // The order of the rows matters: the same shortage twice reports the pause only once, and
    // exactly 524288 free bytes (512 * 1024) are enough to resume although 900000 are left to
    // fetch.
    for (const auto& s : steps) {
        // Cleared for each step, so that text found afterwards was written by this very call.
        line.clear();
        EXPECT_EQ(watch.Check(s.freeBytes, s.left, conditions, line), s.change) << s.freeBytes << " " << s.left;
        EXPECT_EQ(watch.Paused(), s.paused);
        if (s.change == DiskSpaceWatch::kPaused) {
            EXPECT_EQ(line, "Insufficient disk space, paused downloading but keep uploading.");
            EXPECT_EQ(conditions.Codes(), std::vector<uint32_t>{kConditionDiskFull});
        } else if (s.change == DiskSpaceWatch::kResumed) {
            EXPECT_EQ(line, "There is enough disk space. resumed downloader.");
            EXPECT_TRUE(conditions.Codes().empty());
        } else {
            EXPECT_TRUE(line.empty());
        }
    }
}

// With profile1 set and watch 0 or 2 the upload follows the estimate within 7500 to 15000: 100
// becomes 7500, 1000000 becomes 15000, 12000 stays. An upload limit of 50 turns the limits off and
// resets watch to 0.
TEST(RateLimitsOfProfiles, BackgroundBoundsWhateverTheEstimate) {
    const struct {
        bool profile1;
        uint32_t watch;
        uint32_t estimate;
        uint32_t uploadLimitKb;
        RateLimits expected;
        uint32_t watchAfter;
    } cases[] = {
        {true, 0, 100, 0, {true, 10000, 7500}, 0},    {true, 2, 1000000, 0, {true, 10000, 15000}, 2},
        {true, 0, 12000, 0, {true, 10000, 12000}, 0}, {true, 1, 12000, 0, {true, 3000, 0}, 1},
        {false, 1, 12000, 0, {true, 0, 12000}, 1},    {true, 2, 12000, 50, {false, 0, 0}, 0},
    };
    for (const auto& c : cases) {
        // A copy, because the call may change the watch value, which is checked below.
        uint32_t watch = c.watch;
        const RateLimits limits = ComputeRateLimits(c.profile1, watch, c.estimate, c.uploadLimitKb);
        EXPECT_EQ(limits.set, c.expected.set) << c.estimate;
        EXPECT_EQ(limits.download, c.expected.download) << c.estimate;
        EXPECT_EQ(limits.upload, c.expected.upload) << c.estimate;
        EXPECT_EQ(watch, c.watchAfter) << c.estimate;
    }
}

// Announce threads raise and clear conditions while the tick reads them.
TEST(EngineConditions, RaisedFromSeveralThreadsEachOnce) {
    ConditionList conditions;
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([&conditions, t] {
            for (int i = 0; i < 500; ++i) {
                // Threads 1 and 3 add 11, threads 0 and 2 add 12: 2000 additions that must leave
                // one entry each. Every thread also adds and removes a code of its own, 100 to
                // 103.
                conditions.Add(t % 2 ? 11 : 12);
                conditions.Add(100 + t);
                conditions.Remove(100 + t);
            }
        });
    }
    for (int i = 0; i < 500; ++i) {
        (void)conditions.Has(12);  // only its safety under the writers
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<uint32_t> codes = conditions.Codes();
    // Which code came first depends on the threads' timing, so the codes are sorted before
    // comparing.
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<uint32_t>{11, 12}));
}

}  // namespace
