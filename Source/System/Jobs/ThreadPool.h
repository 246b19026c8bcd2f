#pragma once
// The core's generic thread pool: "Halvorix Thread Pool Worker" threads that run one task at a
// time. Each job worker pool owns one; one process-wide default pool (one worker, bound to
// processor 0, created on first use) runs short detached tasks behind Thread::RunDetached.
//
// A task gets a Thread::Record of its own (no handle, run state 1 while it runs, -1 after), of
// which the dispatcher and the worker each hold one reference.
#include <cstdint>
#include <vector>

#include "System/Sys/Allocator_STL.h"
#include "System/Thread/Thread.h"

namespace Thread {

class Pool;

// One direction of a worker's hand-shake: a count of posts, and the auto-reset event on which
// the other side sleeps once the count has not moved for a moment. A side that gets its post
// while it still spins never touches the event.
struct PoolSignal {
    HANDLE event;
    volatile LONG posts;
    volatile LONG sleeping;  // the waiter is about to sleep, or sleeps, on the event
};

struct PoolWorker {
    Record* thread;
    Pool* pool;
    PoolSignal go;     // posted by the pool to start a task (or to stop)
    PoolSignal ready;  // posted by the worker when it is idle
    LONG readyTaken;   // ready posts that dispatchers have waited for
    Record* task;
    Procedure function;  // null: stop
    void* argument;
    int priority;  // the worker thread's level right after it started
    AffinitySettings affinity;
};

class Pool {
public:
    Pool();
    ~Pool();  // Destroy first
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Starts initialCount workers; maximumCount 0 sets no limit. A worker whose thread cannot
    // be started is left out.
    void Create(uint32_t initialCount, uint32_t maximumCount, AffinitySettings affinity);
    // Disables the pool for good, then stops every worker (a running task ends first) and
    // frees it.
    void Destroy();

    // The most recently idled worker, else a new one while the maximum allows; null when the
    // pool is disabled or at its maximum.
    PoolWorker* AcquireWorker();

    // Runs function(argument) on a worker of the pool (null: the default pool). The task record
    // goes to outTask with one reference for the caller. False when no worker is free.
    [[nodiscard]] static bool Dispatch(Pool* pool, Procedure function, void* argument, Record** outTask);

    [[nodiscard]] static bool StartWorker(PoolWorker* worker, Pool* pool, AffinitySettings affinity);
    static void StopWorker(PoolWorker* worker);
    static uint32_t WorkerThreadProc(void* worker);

    uint32_t GetWorkerCount();

private:
    PoolWorker* NewWorker();
    static void FreeWorker(PoolWorker* worker);
    void PushIdle(PoolWorker* worker);
    // Lock held: publishes the sizes of both vectors for AcquireWorker's first look.
    void UpdateCounts();

    volatile LONG m_enabledCount = 0;  // workers asked for at creation; 0 once destroyed
    uint32_t m_maximumCount = 0;
    CRITICAL_SECTION m_lock;
    std::vector<PoolWorker*, StlAllocator<PoolWorker*>> m_idle;  // a stack
    std::vector<PoolWorker*, StlAllocator<PoolWorker*>> m_all;
    AffinitySettings m_affinity = {1, 0};
    volatile LONG m_idleCount = 0;
    volatile LONG m_workerCount = 0;
};

// Binds the thread by the settings and keeps them in its record; invalid settings are refused.
bool SetAffinity(Record* record, const AffinitySettings& settings);

// Runs function(argument) as a task of the pool (null: the default pool) and drops the task
// record at once.
[[nodiscard]] bool RunDetached(Procedure function, void* argument, Pool* pool);

// Destroys the default pool; later detached runs fail. Runs at the shutdown of the thread pool
// module, before the thread module's own.
void DestroyDefaultPool();

}  // namespace Thread
