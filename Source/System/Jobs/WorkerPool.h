#pragma once
// One worker pool of a job controller: ready jobs wait in its pending queue, run on its own
// thread pool and come back through its done queue. Its operations run under the controller's
// lock; a worker thread touches the done queue, the job it runs and, once that is done, the
// pending queue, from which it takes the next job itself.
#include <cstddef>
#include <cstdint>

#include "System/Jobs/Job.h"
#include "System/Jobs/ThreadPool.h"
#include "System/Util/ThreadSafeQueue.h"

namespace Halvorix::Jobs {

class WorkerPool {
public:
    // At least one thread; the thread pool is made with that many workers, no more, on all
    // processors.
    explicit WorkerPool(uint32_t threadCount);
    // Waits for every worker thread to end, then drops the jobs left behind.
    virtual ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The event a worker sets each time it hands back a finished job that feeds another (the
    // owner's wake-up); the owner polls for the others.
    void SetFinishedEvent(HANDLE event);
    // Runs the task on the pool's thread pool.
    virtual bool RunTask(Thread::Procedure function, void* argument);

    // Queues the job; an aborted job goes straight to the done queue, failed, without running.
    void Enqueue(const RefPtr<Job>& job);
    // Runs the job: inline on this thread when it asks for it, else as a task. False when
    // stopping or when no worker is free.
    [[nodiscard]] bool Dispatch(const RefPtr<Job>& job);
    // The next finished job, or null; while stopping, finished jobs are dropped instead.
    RefPtr<Job> TakeFinished();
    // Hands at most one pending job per thread to the threads; true while anything is pending,
    // running or finished and not yet taken.
    bool Pump();

    // Drops the pending jobs and refuses to dispatch until Resume.
    void Stop();
    void Resume();
    // Drops every finished job.
    void DiscardFinished();

    // Jobs handed to a thread that have not finished yet.
    bool HasRunningJobs();
    size_t GetPendingCount();
    uint32_t GetThreadCount() const { return m_threadCount; }

private:
    struct SharedState;
    struct Task;
    // The task procedure: the task's job, then the pool's next ones while any is pending.
    static uint32_t RunJobs(void* task);
    // The oldest pending job to a thread; false when there is none or no thread for it.
    bool DispatchOldest();
    bool IsStopping();
    bool DiscardOneFinished();

    SharedState* m_state;
    uint32_t m_threadCount;
};

}  // namespace Halvorix::Jobs
