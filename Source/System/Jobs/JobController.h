#pragma once
// Runs job graphs on worker pools. Each job type goes to one pool (pool 0 for a type without an
// entry); the owning thread drives everything by calling Process in a loop: finished jobs hand
// their output to their consumers, consumers that became ready are queued, and each pool hands
// its idle threads at most one pending job per thread; a thread that finishes a job goes on with
// its pool's next pending one by itself. A failed or aborted job passes an empty
// JobData to its consumer, which is then marked aborted, so the failure travels to the end of
// the pipeline without running the rest.
//
// Every operation holds the controller's critical section, which is re-entrant.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "System/Jobs/Job.h"
#include "System/Jobs/WorkerPool.h"

namespace Halvorix::Jobs {

class JobController {
public:
    JobController();
    // Deletes every pool (each waits for its threads) before the rest.
    virtual ~JobController();
    JobController(const JobController&) = delete;
    JobController& operator=(const JobController&) = delete;

    // The pool that AddWorkerPool appends.
    virtual WorkerPool* CreateWorkerPool(uint32_t threadCount);

    // The new pool's number.
    int32_t AddWorkerPool(uint32_t threadCount);
    void SetPoolForJobType(uint32_t jobType, int32_t poolNumber);

    // Queues a ready job on its type's pool; false for a job that is not ready. A pool number
    // outside the pools ends the program.
    virtual bool SubmitJob(const RefPtr<Job>& job);
    // Validates the graph (nothing happens when it is refused), links every producer to its
    // consumer and queues the jobs that can start.
    virtual bool Submit(const JobGraph& graph);
    // One round of hand-offs and pumps; true while any pool is busy, false at once without pools.
    bool Process();
    // Sleeps until a job that feeds another has ended since the last such wait, at most the
    // given time: the owner's poll between two Process calls, cut short when there is work to
    // hand on. A job at the end of its chain is seen at the next poll.
    void WaitForFinishedJob(uint32_t milliseconds);
    // Passes the job's output (or, after a failure, an empty block) to its consumer's slot; the
    // consumer, or null when the job feeds none.
    RefPtr<Job> HandOffOutput(Job* job);

    // Drops every queued job, waits in 10 ms steps until no job runs, and drops the finished
    // ones too, so nothing of the aborted work goes on. Jobs submitted afterwards wait until
    // ReusePools.
    void Abort();
    void ReusePools();
    // From the start of an Abort until ReusePools: a job that waits for jobs it queued itself
    // asks it, for those may have been dropped or may never start.
    bool IsStopping() const { return m_stopping; }

    // 0 for a pool number outside the pools.
    size_t GetPendingJobCount(int32_t poolNumber);
    uint32_t GetThreadCount(int32_t poolNumber);

    // The bytes that work not yet finished holds, as the owner counts them (HeldBytes), and the
    // mark that bounds them (0: none): the owner stops submitting above the mark and goes on once
    // no more than half of it is held.
    void SetHeldBytesMark(uint64_t mark) { m_heldBytesMark = mark; }
    uint64_t GetHeldBytes() const { return m_heldBytes; }
    bool IsAboveHeldBytesMark() const;
    bool IsHeldBytesDownToHalfTheMark() const;
    // The name the downloader and installer callers use.
    size_t GetJobState(int32_t poolNumber) { return GetPendingJobCount(poolNumber); }

private:
    friend class HeldBytes;
    struct SharedState;
    WorkerPool& PoolFor(uint32_t jobType);

    SharedState* m_state;
    std::atomic<uint64_t> m_heldBytes{0};
    std::atomic<uint64_t> m_heldBytesMark{0};
    std::atomic<bool> m_stopping{false};
};

// Bytes counted against a controller for as long as the block lives: the jobs of one piece of
// work hold it, so its bytes count until the last of them is gone.
class HeldBytes : public JobData {
public:
    HeldBytes(JobController& controller, uint64_t bytes);
    ~HeldBytes() override;
    void Add(uint64_t bytes);

private:
    JobController& m_controller;
    std::atomic<uint64_t> m_bytes{0};
};

}  // namespace Halvorix::Jobs
