/*
 * Drives InstallerJobController with small jobs and checks which threads run them and which status
 * WaitForJobs returns. Submit turns a four-letter tag into a job, gives it the controller's job
 * data and requires that the controller accepts it. On its worker the job enters its thread id in
 * g_threads and pushes a status that is not a success into that data, from where the wait picks it
 * up. The tests that submit jobs set up the worker pools first. The last test exercises CancelFlag
 * without a controller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "Services/CancelFlag.h"
#include "Services/InstallerJobController.h"

using Halvorix::Jobs::Job;
using Halvorix::Jobs::JobType;
using Halvorix::Jobs::RefPtr;

namespace {

// Guards g_threads while jobs on several workers insert at once.
std::mutex g_lock;
// Keyed by job tag. The map outlives a single test, so a test that reads it has to clear it before
// its first job.
std::map<uint32_t, std::set<std::thread::id>> g_threads;

// A job of a given tag that records its thread and may push a status.
class TaggedJob : public Job {
public:
    TaggedJob(uint32_t tag, InstallerJobData* data, InstallerStatus status, int sleepMs = 0)
        : Job(1), m_tag(tag), m_status(std::move(status)), m_sleepMs(sleepMs) {
        // Run casts input 0 back to InstallerJobData, so the slot and the type here must match the
        // ones there.
        SetInput(0, data);
    }
    bool Run() override {
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_threads[m_tag].insert(std::this_thread::get_id());
        }
        // The sleep comes after the lock is released; otherwise sleeping jobs would hold each
        // other up and the pools would no longer run in parallel.
        if (m_sleepMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(m_sleepMs));
        }
        // The return value follows IsFailure and not the level, so a status can be pushed by a job
        // that still reports that it ran well.
        if (m_status.GetLevel() != InstallerStatus::SUCCESS) {
            static_cast<InstallerJobData*>(GetInput(0))->PushStatus(m_status);
            return !m_status.IsFailure();
        }
        return true;
    }
    uint32_t GetJobType() const override { return m_tag; }

private:
    uint32_t m_tag;
    InstallerStatus m_status;
    int m_sleepMs;
};

// The array reference accepts exactly four letters plus the terminator, so a literal of another
// length does not compile. ASSERT_TRUE leaves only this helper when it fails; the calling test
// goes on.
void Submit(InstallerJobController& controller, const char (&tag)[5], InstallerStatus status = {}, int sleepMs = 0) {
    RefPtr<Job> job = new TaggedJob(JobType(tag), controller.GetJobData(), std::move(status), sleepMs);
    ASSERT_TRUE(controller.SubmitJob(job));
}

TEST(InstallerJobController, ComputePoolSize) {
    // Two cores are left out of the count, with a minimum of one worker: 8 gives 6, and 3 gives 1.
    // For 0 and 1 the unsigned subtraction must not wrap round to a huge count.
    struct Row {
        uint32_t cores, workers;
    } rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {64, 62}};
    for (const Row& row : rows) {
        EXPECT_EQ(InstallerJobController::ComputeWorkerCount(row.cores), row.workers) << row.cores;
    }
}

TEST(InstallerJobController, QueueLimits) {
    InstallerJobController controller;
    EXPECT_TRUE(controller.SetQueueLimits(50, 200));
    // Both rejected calls, low above high and a negative low, must leave the earlier 50 and 200 in
    // place. Equal marks are accepted, as 0 and 0 show.
    EXPECT_FALSE(controller.SetQueueLimits(10, 5));
    EXPECT_FALSE(controller.SetQueueLimits(-1, 5));
    EXPECT_EQ(controller.GetLowMark(), 50);
    EXPECT_EQ(controller.GetHighMark(), 200);
    EXPECT_TRUE(controller.SetQueueLimits(0, 0));
}

TEST(InstallerJobController, RoutesTagsToTheirPools) {
    g_threads.clear();
    InstallerJobController controller;
    controller.SetupWorkerPools(8);
    CancelFlag cancel;
    for (int round = 0; round < 4; ++round) {
        for (const char* tag : {"read", "cppt", "dcmp", "cmpr", "ptch", "ogwa", "blke", "writ", "psst"}) {
            // Submit cannot bind a const char* to its array parameter, so the four letters are
            // copied into an array of the right length.
            char copy[5] = {tag[0], tag[1], tag[2], tag[3], 0};
            Submit(controller, copy, {}, 1);
        }
    }
    EXPECT_EQ(controller.WaitForJobs(false, cancel).GetLevel(), InstallerStatus::SUCCESS);
    // Reads g_threads without g_lock, which relies on the wait above having left no job running.
    auto threadsOf = [](std::initializer_list<const char*> tags) {
        std::set<std::thread::id> all;
        for (const char* tag : tags) {
            char copy[5] = {tag[0], tag[1], tag[2], tag[3], 0};
            all.insert(g_threads[JobType(copy)].begin(), g_threads[JobType(copy)].end());
        }
        return all;
    };
    const auto read = threadsOf({"read", "cppt"});
    const auto write = threadsOf({"writ", "psst"});
    const auto compute = threadsOf({"dcmp", "cmpr", "ptch", "ogwa", "blke"});
    // Eight cores give one thread for reading, one for writing and up to six for computing. How
    // many of the six get a job is up to the scheduler, hence a range instead of an exact count.
    EXPECT_EQ(read.size(), 1u);
    EXPECT_EQ(write.size(), 1u);
    EXPECT_GE(compute.size(), 1u);
    EXPECT_LE(compute.size(), 6u);
    for (const auto& id : compute) {
        EXPECT_EQ(read.count(id) + write.count(id), 0u);
    }
    EXPECT_EQ(*read.begin() == *write.begin(), false);
    // A second set-up keeps the pools.
    const int32_t writePool = controller.GetWritePool();
    controller.SetupWorkerPools(8);
    EXPECT_EQ(controller.GetWritePool(), writePool);
}

TEST(InstallerJobController, TheMostSevereStatusStopsTheWait) {
    InstallerJobController controller;
    controller.SetupWorkerPools(4);
    CancelFlag cancel;
    // The two tags belong to different pools, so either status can arrive first; the result has to
    // depend on severity and not on order.
    Submit(controller, "read", InstallerStatus::Warning("warned"));
    Submit(controller, "dcmp", InstallerStatus::Error("failed"));
    // Twenty jobs of 5 ms keep work queued behind the error, so that the pending count of zero
    // below says something.
    for (int i = 0; i < 20; ++i) {
        Submit(controller, "writ", {}, 5);
    }
    InstallerStatus status = controller.WaitForJobs(false, cancel);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(status.GetMessage(), "failed");
    EXPECT_EQ(controller.GetPendingJobCount(), 0u);  // aborted
}

// The last job's failure arrives after the last drain of the loop: the wait still reports it.
TEST(InstallerJobController, AFailureOfTheLastJobIsNotLost) {
    InstallerJobController controller;
    controller.SetupWorkerPools(2);
    CancelFlag cancel;
    for (int round = 0; round < 20; ++round) {
        Submit(controller, "writ", InstallerStatus::Error("last"));
        InstallerStatus status = controller.WaitForJobs(false, cancel);
        ASSERT_EQ(status.GetLevel(), InstallerStatus::ERROR) << round;
        EXPECT_EQ(status.GetMessage(), "last");
        // A status left in the queue would be taken for a result of the next round.
        EXPECT_TRUE(controller.GetStatusQueue().IsEmpty());
        controller.ReusePools();
    }
}

TEST(InstallerJobController, ACancelRequestEndsTheWait) {
    InstallerJobController controller;
    controller.SetupWorkerPools(2);
    CancelFlag cancel;
    // Fifty jobs of 2 ms are about 100 ms of work for one thread, far more than the 10 ms after
    // which the request comes.
    for (int i = 0; i < 50; ++i) {
        Submit(controller, "writ", {}, 2);
    }
    // WaitForJobs blocks this thread, so the request needs another one. It holds cancel by
    // reference and is joined before cancel goes out of scope.
    std::thread requester([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(cancel.Request());
    });
    InstallerStatus status = controller.WaitForJobs(false, cancel);
    requester.join();
    EXPECT_EQ(status.GetLevel(), InstallerStatus::CANCEL);
    EXPECT_EQ(status.GetMessage(), "");
}

TEST(InstallerJobController, WaitsUntilTheLowMark) {
    InstallerJobController controller;
    controller.SetupWorkerPools(2);
    ASSERT_TRUE(controller.SetQueueLimits(5, 20));
    CancelFlag cancel;
    for (int i = 0; i < 30; ++i) {
        Submit(controller, "writ", {}, 1);
    }
    // Thirty jobs stand against a high mark of 20, which leaves room for a few to finish before
    // this check.
    EXPECT_TRUE(controller.IsQueueAboveHighMark());
    // With true the wait may end once the queue is down to the low mark; with false, as below, it
    // goes on until no job is pending.
    EXPECT_EQ(controller.WaitForJobs(true, cancel).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_TRUE(controller.IsQueueBelowLowMark());
    EXPECT_EQ(controller.WaitForJobs(false, cancel).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(controller.GetPendingJobCount(), 0u);
}

TEST(InstallerJobController, ClearStatusQueueEmptiesIt) {
    InstallerJobController controller;
    controller.GetStatusQueue().Push(InstallerStatus::Error("left"));
    controller.ClearStatusQueue();
    EXPECT_TRUE(controller.GetStatusQueue().IsEmpty());
}

// A request during a commit is refused, and the false result tells the caller so. After EndCommit
// a new request counts again.
TEST(CancelFlag, IgnoredFromTheCommitOn) {
    CancelFlag cancel;
    cancel.BeginCommit();
    EXPECT_FALSE(cancel.Request());
    EXPECT_FALSE(cancel.IsRequested());
    cancel.EndCommit();
    EXPECT_TRUE(cancel.Request());
    EXPECT_TRUE(cancel.IsRequested());
}

}  // namespace
