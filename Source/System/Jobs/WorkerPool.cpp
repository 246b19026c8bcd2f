#include "System/Jobs/WorkerPool.h"

#include <algorithm>
#include <atomic>

#include "System/Thread/Sync.h"

namespace Halvorix::Jobs {
namespace {

constexpr int kWaitsForAReturningThread = 64;

}  // namespace

// One dispatched run of the pool's jobs on a thread. It holds one reference on the job it runs,
// which moves to the done queue. A pool keeps one task per thread and reuses them.
struct WorkerPool::Task {
    Job* job;
    SharedState* pool;
    bool runsInline;  // the owner's thread: it runs this one job only
    volatile LONG inUse;
};

struct WorkerPool::SharedState {
    explicit SharedState(uint32_t threadCount) : tasks(new Task[threadCount]()), taskCount(threadCount) {
        CriticalSection::Init(&take);
        for (uint32_t i = 0; i < taskCount; ++i) {
            tasks[i].pool = this;
        }
    }
    ~SharedState() {
        CriticalSection::Delete(&take);
        delete[] tasks;
    }

    Task* ClaimTask(Job* job) {
        for (uint32_t i = 0; i < taskCount; ++i) {
            if (InterlockedCompareExchange(&tasks[i].inUse, 1, 0) == 0) {
                tasks[i].job = job;
                tasks[i].runsInline = job->RunsInline();
                return &tasks[i];
            }
        }
        return nullptr;
    }

    // The oldest pending job, for a thread that has just finished one: none while stopping, and
    // none that must run on the owner's thread. It counts in flight before it leaves the queue,
    // so an abort never finds it in neither place.
    Job* TakeNext() {
        CriticalSection::ScopeLock lock(&take);
        if (stopping || pending.IsEmpty()) {
            return nullptr;
        }
        RefPtr<Job>& front = *pending.Front();
        if (front->RunsInline()) {
            return nullptr;
        }
        Job* job = front.Get();
        job->AddRef();
        ++inFlight;
        pending.Pop();
        return job;
    }

    // Only a job that feeds another wakes the owner, which hands its output on; the end of a
    // chain waits for the owner's next poll, so a chain of small jobs costs one wake-up less.
    void Finish(Job* job) {
        const bool feeds = job->GetConsumer() != nullptr;  // the owner may free the job once queued
        done.Push(job);
        if (finished && feeds) {
            (void)Event::Set(finished);
        }
    }

    std::atomic<int32_t> inFlight{0};  // handed to a thread and not yet taken back from done
    bool stopping = false;             // changed and read by workers under take
    HANDLE finished = nullptr;
    Thread::Pool threadPool;
    Util::ThreadSafeQueue<RefPtr<Job>> pending;
    Util::ThreadSafeQueue<Job*> done;
    // Held by whoever takes a job out of pending: the owner, which dispatches the oldest, and a
    // thread that goes on with the next one itself.
    CRITICAL_SECTION take;
    Task* tasks;
    uint32_t taskCount;
};

// A thread that finishes a job goes on with the next pending one itself: a queue with work in it
// never waits for the owner's next poll to be handed to a thread.
uint32_t WorkerPool::RunJobs(void* argument) {
    Task* task = static_cast<Task*>(argument);
    SharedState& state = *task->pool;
    // Read before the task is released: the owner may claim it again at once.
    const bool runsInline = task->runsInline;
    for (;;) {
        for (Job* job = task->job; job;) {
            job->SetSucceeded(job->IsAborted() ? false : job->Run());
            Job* next = runsInline ? nullptr : state.TakeNext();
            state.Finish(job);
            job = next;
        }
        __atomic_store_n(&task->inUse, 0, __ATOMIC_SEQ_CST);
        // A job queued after the last look found this task busy when the owner tried to
        // dispatch it; it is taken here rather than left until the owner polls again.
        if (runsInline || state.pending.IsEmpty() || InterlockedCompareExchange(&task->inUse, 1, 0) != 0) {
            return 0;
        }
        task->job = state.TakeNext();
        if (!task->job) {
            __atomic_store_n(&task->inUse, 0, __ATOMIC_SEQ_CST);
            return 0;
        }
    }
}

WorkerPool::WorkerPool(uint32_t threadCount)
    : m_state(new SharedState(std::max(threadCount, 1u))), m_threadCount(std::max(threadCount, 1u)) {
    m_state->threadPool.Create(m_threadCount, m_threadCount, Thread::AffinitySettings{1, 0});
}

WorkerPool::~WorkerPool() {
    // A thread ends with the job it runs: the queued ones must not start while the owner goes.
    {
        CriticalSection::ScopeLock lock(&m_state->take);
        m_state->stopping = true;
    }
    m_state->threadPool.Destroy();
    Job* job = nullptr;
    while (m_state->done.TryPop(&job)) {
        job->Release();
    }
    delete m_state;
}

void WorkerPool::SetFinishedEvent(HANDLE event) {
    m_state->finished = event;
}

bool WorkerPool::RunTask(Thread::Procedure function, void* argument) {
    return Thread::RunDetached(function, argument, &m_state->threadPool);
}

void WorkerPool::Enqueue(const RefPtr<Job>& job) {
    if (!job->IsAborted()) {
        m_state->pending.Push(job);
        return;
    }
    job->SetSucceeded(false);
    job->AddRef();
    m_state->done.Push(job.Get());
    ++m_state->inFlight;
}

bool WorkerPool::Dispatch(const RefPtr<Job>& job) {
    if (IsStopping()) {
        return false;
    }
    Task* task = m_state->ClaimTask(job.Get());
    if (!task) {
        return false;  // every thread is busy
    }
    job->AddRef();
    ++m_state->inFlight;
    if (task->runsInline) {
        RunJobs(task);
        return true;
    }
    // A free task whose thread is not idle yet belongs to a thread on its way back to the pool:
    // it is waited for a moment rather than left until the owner's next poll.
    bool started = RunTask(&RunJobs, task);
    for (int attempt = 0; !started && attempt < kWaitsForAReturningThread; ++attempt) {
        ::Sleep(0);
        started = RunTask(&RunJobs, task);
    }
    if (!started) {
        --m_state->inFlight;
        __atomic_store_n(&task->inUse, 0, __ATOMIC_SEQ_CST);
        job->Release();
        return false;
    }
    return true;
}

RefPtr<Job> WorkerPool::TakeFinished() {
    Job* job = nullptr;
    if (m_state->done.IsEmpty() || !m_state->done.TryPop(&job)) {
        return RefPtr<Job>();
    }
    --m_state->inFlight;
    RefPtr<Job> finished;
    if (!IsStopping()) {
        finished = job;
    }
    job->Release();  // the done queue's reference
    return finished;
}

bool WorkerPool::DispatchOldest() {
    RefPtr<Job> job;
    {
        CriticalSection::ScopeLock lock(&m_state->take);
        if (m_state->pending.IsEmpty()) {
            return false;
        }
        job = *m_state->pending.Front();
        if (!job->RunsInline()) {
            if (!Dispatch(job)) {
                return false;  // it stays at the front for the next pump
            }
            m_state->pending.Pop();
            return true;
        }
    }
    // Threads never take a job that runs inline, so it stays at the front while it runs here,
    // outside the lock (it may queue further jobs).
    if (!Dispatch(job)) {
        return false;
    }
    CriticalSection::ScopeLock lock(&m_state->take);
    m_state->pending.Pop();
    return true;
}

bool WorkerPool::Pump() {
    if (IsStopping()) {
        DiscardOneFinished();
    }
    for (uint32_t i = 0; i < m_threadCount && DispatchOldest(); ++i) {
    }
    return m_state->inFlight != 0 || !m_state->pending.IsEmpty() || !m_state->done.IsEmpty();
}

void WorkerPool::Stop() {
    {
        CriticalSection::ScopeLock lock(&m_state->take);
        while (m_state->pending.Pop()) {
        }
        m_state->stopping = true;
    }
    DiscardOneFinished();
}

void WorkerPool::Resume() {
    CriticalSection::ScopeLock lock(&m_state->take);
    m_state->stopping = false;
}

bool WorkerPool::IsStopping() {
    CriticalSection::ScopeLock lock(&m_state->take);
    return m_state->stopping;
}

void WorkerPool::DiscardFinished() {
    while (DiscardOneFinished()) {
    }
}

bool WorkerPool::DiscardOneFinished() {
    Job* job = nullptr;
    if (!m_state->done.TryPop(&job)) {
        return false;
    }
    --m_state->inFlight;
    job->Release();
    return true;
}

bool WorkerPool::HasRunningJobs() {
    return size_t(m_state->inFlight) != m_state->done.Size();
}

size_t WorkerPool::GetPendingCount() {
    return m_state->pending.Size();
}

}  // namespace Halvorix::Jobs
