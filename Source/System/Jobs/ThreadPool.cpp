#include "System/Jobs/ThreadPool.h"

#include <cstdlib>
#include <cstring>

#include "System/Module/Using.h"
#include "System/Thread/Sync.h"

namespace {

const char kWorkerName[] = "Halvorix Thread Pool Worker";

Thread::Once g_defaultPoolOnce;
Thread::Pool* g_defaultPool;

void CreateDefaultPool() {
    Thread::Pool* pool = new Thread::Pool;
    pool->Create(1, 0, Thread::AffinitySettings{0, 0});
    __atomic_store_n(&g_defaultPool, pool, __ATOMIC_RELEASE);
}

Thread::Pool* DefaultPool() {
    Thread::RunOnce(g_defaultPoolOnce, &CreateDefaultPool);
    return __atomic_load_n(&g_defaultPool, __ATOMIC_ACQUIRE);
}

// A task's record, laid out as the thread records are (one malloc block, the name after the
// fields; here the name is empty), so that Thread::Release frees it. It has no handle.
Thread::Record* NewTaskRecord(Thread::PoolWorker* worker) {
    Thread::Record* task = static_cast<Thread::Record*>(std::malloc(sizeof(Thread::Record)));
    if (!task) {
        return nullptr;
    }
    std::memset(task, 0, sizeof(Thread::Record));
    task->runState = Thread::kRunStateRunning;
    task->referenceCount = 2;  // the dispatcher and the worker
    task->poolWorker = worker;
    return task;
}

// A task may have changed its thread's priority or affinity; the next task must not inherit it.
void RestoreWorkerThread(Thread::PoolWorker* worker) {
    int level = -1;
    Thread::GetPriority(worker->thread, &level);
    if (level != worker->priority) {
        Thread::SetPriority(worker->thread, worker->priority);
    }
    const Thread::AffinitySettings& current = worker->thread->affinity;
    if (current.mode != worker->affinity.mode || current.index != worker->affinity.index) {
        Thread::SetAffinity(worker->thread, worker->affinity);
    }
}

Using::ModuleUse g_threadPoolModule("Halvorix::ThreadPool", &Thread::DestroyDefaultPool,
                                    {"Halvorix::Thread", "Halvorix::Memory"});

}  // namespace

Thread::Pool::Pool() {
    CriticalSection::Init(&m_lock);
}

Thread::Pool::~Pool() {
    Destroy();
    CriticalSection::Delete(&m_lock);
}

void Thread::Pool::Create(uint32_t initialCount, uint32_t maximumCount, AffinitySettings affinity) {
    CriticalSection::ScopeLock lock(&m_lock);
    m_enabledCount = LONG(initialCount);
    m_maximumCount = maximumCount;
    m_affinity = affinity;
    for (uint32_t i = 0; i < initialCount; ++i) {
        PoolWorker* worker = NewWorker();
        if (!worker) {
            continue;
        }
        if (!StartWorker(worker, this, affinity)) {
            FreeWorker(worker);
            continue;
        }
        m_all.push_back(worker);
        m_idle.push_back(worker);
    }
}

void Thread::Pool::Destroy() {
    std::vector<PoolWorker*, StlAllocator<PoolWorker*>> workers;
    {
        CriticalSection::ScopeLock lock(&m_lock);
        m_idle.clear();
        m_enabledCount = 0;
        workers.swap(m_all);
    }
    for (PoolWorker* worker : workers) {
        StopWorker(worker);
        FreeWorker(worker);
    }
    CriticalSection::ScopeLock lock(&m_lock);
    m_idle.clear();  // a worker that was busy above went back onto it
}

Thread::PoolWorker* Thread::Pool::AcquireWorker() {
    CriticalSection::ScopeLock lock(&m_lock);
    if (m_enabledCount == 0) {
        return nullptr;
    }
    if (!m_idle.empty()) {
        PoolWorker* worker = m_idle.back();
        m_idle.pop_back();
        return worker;
    }
    if (m_maximumCount != 0 && m_all.size() >= m_maximumCount) {
        return nullptr;
    }
    PoolWorker* worker = NewWorker();
    if (!worker) {
        return nullptr;
    }
    if (!StartWorker(worker, this, m_affinity)) {
        FreeWorker(worker);
        return nullptr;
    }
    m_all.push_back(worker);
    return worker;
}

bool Thread::Pool::Dispatch(Pool* pool, Procedure function, void* argument, Record** outTask) {
    if (outTask) {
        *outTask = nullptr;
    }
    if (!function) {
        return false;  // a null function would stop the worker
    }
    if (!pool) {
        pool = DefaultPool();
        if (!pool) {
            return false;
        }
    }
    PoolWorker* worker = pool->AcquireWorker();
    if (!worker) {
        return false;
    }
    Event::Wait(worker->readyEvent);
    Record* task = NewTaskRecord(worker);
    if (!task) {
        {
            CriticalSection::ScopeLock lock(&pool->m_lock);
            pool->m_idle.push_back(worker);
        }
        Event::Set(worker->readyEvent);
        return false;
    }
    worker->task = task;
    worker->function = function;
    worker->argument = argument;
    if (outTask) {
        *outTask = task;
    } else {
        Release(task);
    }
    Event::Set(worker->goEvent);
    return true;
}

bool Thread::Pool::StartWorker(PoolWorker* worker, Pool* pool, AffinitySettings affinity) {
    if (!Thread::Create(&WorkerThreadProc, worker, &worker->thread, kWorkerName, 0, 0)) {
        return false;
    }
    SetAffinity(worker->thread, affinity);
    GetPriority(worker->thread, &worker->priority);
    if (IsValidAffinity(worker->thread->affinity)) {
        worker->affinity = worker->thread->affinity;
    }
    worker->thread->poolWorker = worker;
    worker->pool = pool;
    return true;
}

void Thread::Pool::StopWorker(PoolWorker* worker) {
    if (!worker->thread) {
        return;
    }
    // The first go stops an idle worker; a busy one takes it once its task is done.
    Event::Set(worker->goEvent);
    Event::Wait(worker->readyEvent);
    Event::Set(worker->goEvent);
    WaitForExit(worker->thread);
    Release(worker->thread);
    worker->thread = nullptr;
}

uint32_t Thread::Pool::WorkerThreadProc(void* argument) {
    PoolWorker* worker = static_cast<PoolWorker*>(argument);
    Event::Set(worker->readyEvent);
    Event::Wait(worker->goEvent);
    while (worker->function) {
        Record* task = worker->task;
        InterlockedExchange(&task->runState, kRunStateRunning);
        task->result = worker->function(worker->argument);
        RestoreWorkerThread(worker);
        InterlockedExchange(&task->runState, kRunStateFinished);
        worker->task = nullptr;
        worker->function = nullptr;
        worker->argument = nullptr;
        Release(task);
        {
            CriticalSection::ScopeLock lock(&worker->pool->m_lock);
            worker->pool->m_idle.push_back(worker);
        }
        Event::Set(worker->readyEvent);
        Event::Wait(worker->goEvent);
    }
    Event::Set(worker->readyEvent);
    return 0;
}

uint32_t Thread::Pool::GetWorkerCount() {
    CriticalSection::ScopeLock lock(&m_lock);
    return uint32_t(m_all.size());
}

Thread::PoolWorker* Thread::Pool::NewWorker() {
    PoolWorker* worker = new PoolWorker();
    worker->affinity = m_affinity;
    if (!Event::Create(&worker->goEvent) || !Event::Create(&worker->readyEvent)) {
        FreeWorker(worker);
        return nullptr;
    }
    return worker;
}

void Thread::Pool::FreeWorker(PoolWorker* worker) {
    if (worker->goEvent) {
        Event::Close(&worker->goEvent);
    }
    if (worker->readyEvent) {
        Event::Close(&worker->readyEvent);
    }
    delete worker;
}

bool Thread::SetAffinity(Record* record, const AffinitySettings& settings) {
    if (!record || !IsValidAffinity(settings)) {
        return false;
    }
    if (SetThreadAffinityMask(record->handle, AffinityMask(settings)) == 0) {
        return false;
    }
    record->affinity = settings;
    return true;
}

bool Thread::RunDetached(Procedure function, void* argument, Pool* pool) {
    Record* task = nullptr;
    if (!Pool::Dispatch(pool, function, argument, &task)) {
        return false;
    }
    Release(task);
    return true;
}

void Thread::DestroyDefaultPool() {
    Pool* pool = __atomic_exchange_n(&g_defaultPool, nullptr, __ATOMIC_ACQ_REL);
    delete pool;
}
