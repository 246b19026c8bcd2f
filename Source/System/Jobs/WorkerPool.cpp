#include "System/Jobs/WorkerPool.h"

#include <algorithm>

#include "System/Thread/Sync.h"

namespace Halvorix::Jobs {
namespace {

// One dispatched job; it holds one reference on the job, which moves to the done queue. A pool
// keeps one task per thread and reuses them: a worker frees its task before it becomes idle, so
// a task is free whenever a worker is.
struct Task {
    Job* job;
    Util::ThreadSafeQueue<Job*>* done;
    HANDLE finished;  // set after each push to done; may be null
    volatile LONG inUse;
};

uint32_t RunJobTask(void* argument) {
    Task* task = static_cast<Task*>(argument);
    Job* job = task->job;
    Util::ThreadSafeQueue<Job*>* done = task->done;
    const HANDLE finished = task->finished;
    job->SetSucceeded(job->IsAborted() ? false : job->Run());
    // The task is free before the job is handed back: the owner, woken by the event, hands this
    // worker its next job at once instead of finding every task busy until its next poll.
    __atomic_store_n(&task->inUse, 0, __ATOMIC_RELEASE);
    done->Push(job);
    if (finished) {
        (void)Event::Set(finished);
    }
    return 0;
}

}  // namespace

struct WorkerPool::SharedState {
    explicit SharedState(uint32_t threadCount) : tasks(new Task[threadCount]()), taskCount(threadCount) {}
    ~SharedState() { delete[] tasks; }

    Task* ClaimTask(Job* job) {
        for (uint32_t i = 0; i < taskCount; ++i) {
            if (InterlockedCompareExchange(&tasks[i].inUse, 1, 0) == 0) {
                tasks[i].job = job;
                tasks[i].done = &done;
                tasks[i].finished = finished;
                return &tasks[i];
            }
        }
        return nullptr;
    }

    int32_t inFlight = 0;  // handed to a thread and not yet taken back from done
    bool stopping = false;
    HANDLE finished = nullptr;
    Thread::Pool threadPool;
    Util::ThreadSafeQueue<RefPtr<Job>> pending;
    Util::ThreadSafeQueue<Job*> done;
    Task* tasks;
    uint32_t taskCount;
};

WorkerPool::WorkerPool(uint32_t threadCount)
    : m_state(new SharedState(std::max(threadCount, 1u))), m_threadCount(std::max(threadCount, 1u)) {
    m_state->threadPool.Create(m_threadCount, m_threadCount, Thread::AffinitySettings{1, 0});
}

WorkerPool::~WorkerPool() {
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
    if (m_state->stopping) {
        return false;
    }
    Task* task = m_state->ClaimTask(job.Get());
    if (!task) {
        return false;  // every thread is busy
    }
    job->AddRef();
    if (job->RunsInline()) {
        RunJobTask(task);
    } else if (!RunTask(&RunJobTask, task)) {
        __atomic_store_n(&task->inUse, 0, __ATOMIC_RELEASE);
        job->Release();
        return false;
    }
    ++m_state->inFlight;
    return true;
}

RefPtr<Job> WorkerPool::TakeFinished() {
    Job* job = nullptr;
    if (m_state->done.IsEmpty() || !m_state->done.TryPop(&job)) {
        return RefPtr<Job>();
    }
    --m_state->inFlight;
    RefPtr<Job> finished;
    if (!m_state->stopping) {
        finished = job;
    }
    job->Release();  // the done queue's reference
    return finished;
}

bool WorkerPool::Pump() {
    if (m_state->stopping) {
        DiscardOneFinished();
    }
    for (uint32_t i = 0; i < m_threadCount && !m_state->pending.IsEmpty(); ++i) {
        RefPtr<Job> job = *m_state->pending.Front();
        if (!Dispatch(job)) {
            break;  // it stays at the front for the next pump
        }
        m_state->pending.Pop();
    }
    return m_state->inFlight != 0 || !m_state->pending.IsEmpty() || !m_state->done.IsEmpty();
}

void WorkerPool::Stop() {
    while (m_state->pending.Pop()) {
    }
    m_state->stopping = true;
    DiscardOneFinished();
}

void WorkerPool::Resume() {
    m_state->stopping = false;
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
