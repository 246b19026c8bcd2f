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

// About 10 to 100 microseconds, by the processor's pause instruction.
constexpr int kSpinRounds = 2000;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

LONG Load(const volatile LONG* value) {
    return __atomic_load_n(value, __ATOMIC_SEQ_CST);
}

void Store(volatile LONG* value, LONG wanted) {
    __atomic_store_n(value, wanted, __ATOMIC_SEQ_CST);
}

void Post(Thread::PoolSignal& signal) {
    InterlockedIncrement(&signal.posts);
    if (Load(&signal.sleeping)) {
        Event::Set(signal.event);
    }
}

// Returns once the post count differs from `seen`. The waiter announces its sleep before it
// checks the count a last time, and the poster counts before it looks for a sleeper, so one of
// them always sees the other; a wake-up left over from an earlier round only costs a loop.
void Await(Thread::PoolSignal& signal, LONG seen) {
    for (int round = 0; round < kSpinRounds; ++round) {
        if (Load(&signal.posts) != seen) {
            return;
        }
        Pause();
    }
    for (;;) {
        Store(&signal.sleeping, 1);
        if (Load(&signal.posts) != seen) {
            Store(&signal.sleeping, 0);
            return;
        }
        Event::Wait(signal.event);
        Store(&signal.sleeping, 0);
        if (Load(&signal.posts) != seen) {
            return;
        }
    }
}

void TakeReady(Thread::PoolWorker* worker) {
    Await(worker->ready, worker->readyTaken);
    ++worker->readyTaken;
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
    UpdateCounts();
}

void Thread::Pool::Destroy() {
    std::vector<PoolWorker*, StlAllocator<PoolWorker*>> workers;
    {
        CriticalSection::ScopeLock lock(&m_lock);
        m_idle.clear();
        m_enabledCount = 0;
        workers.swap(m_all);
        UpdateCounts();
    }
    for (PoolWorker* worker : workers) {
        StopWorker(worker);
        FreeWorker(worker);
    }
    CriticalSection::ScopeLock lock(&m_lock);
    m_idle.clear();  // a worker that was busy above went back onto it
    UpdateCounts();
}

Thread::PoolWorker* Thread::Pool::AcquireWorker() {
    // A dispatcher that polls a full pool must not keep its workers from the lock.
    if (Load(&m_idleCount) == 0 && m_maximumCount != 0 && uint32_t(Load(&m_workerCount)) >= m_maximumCount) {
        return nullptr;
    }
    CriticalSection::ScopeLock lock(&m_lock);
    if (m_enabledCount == 0) {
        return nullptr;
    }
    if (!m_idle.empty()) {
        PoolWorker* worker = m_idle.back();
        m_idle.pop_back();
        UpdateCounts();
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
    UpdateCounts();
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
    TakeReady(worker);
    Record* task = NewTaskRecord(worker);
    if (!task) {
        pool->PushIdle(worker);
        Post(worker->ready);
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
    Post(worker->go);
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
    // The first go stops an idle worker; a busy one counts its go from after its task, so the
    // second one, sent once it is ready, stops it.
    Post(worker->go);
    TakeReady(worker);
    Post(worker->go);
    WaitForExit(worker->thread);
    Release(worker->thread);
    worker->thread = nullptr;
}

uint32_t Thread::Pool::WorkerThreadProc(void* argument) {
    PoolWorker* worker = static_cast<PoolWorker*>(argument);
    LONG go = Load(&worker->go.posts);
    Post(worker->ready);
    Await(worker->go, go);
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
        worker->pool->PushIdle(worker);
        go = Load(&worker->go.posts);
        Post(worker->ready);
        Await(worker->go, go);
    }
    Post(worker->ready);
    return 0;
}

void Thread::Pool::PushIdle(PoolWorker* worker) {
    CriticalSection::ScopeLock lock(&m_lock);
    m_idle.push_back(worker);
    UpdateCounts();
}

void Thread::Pool::UpdateCounts() {
    Store(&m_idleCount, LONG(m_idle.size()));
    Store(&m_workerCount, LONG(m_all.size()));
}

uint32_t Thread::Pool::GetWorkerCount() {
    CriticalSection::ScopeLock lock(&m_lock);
    return uint32_t(m_all.size());
}

Thread::PoolWorker* Thread::Pool::NewWorker() {
    PoolWorker* worker = new PoolWorker();
    worker->affinity = m_affinity;
    if (!Event::Create(&worker->go.event) || !Event::Create(&worker->ready.event)) {
        FreeWorker(worker);
        return nullptr;
    }
    return worker;
}

void Thread::Pool::FreeWorker(PoolWorker* worker) {
    if (worker->go.event) {
        Event::Close(&worker->go.event);
    }
    if (worker->ready.event) {
        Event::Close(&worker->ready.event);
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
