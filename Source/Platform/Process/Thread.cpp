/*
 * Runs Windows-style threads and thread-local slots on pthreads. CreateThread and _beginthreadex
 * both end in StartThread, which hands a StartBlock to RunThread on the new native thread. That
 * thread ties itself to its ThreadObject through a pthread key, waits until its suspend count is
 * zero, runs the start routine and stores the result. When it ends, the key's destructor marks the
 * object finished and wakes the waiters. A thread started elsewhere gets its object in
 * CurrentThread, and the objects' changing state is guarded by Platform::WaitLock(). The slots
 * stand apart: each thread has its own value array, checked against one table of generations for
 * the process.
 */
#include "Platform/Process/Thread.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <new>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Sync.h"

namespace {

// ---- Thread objects ------------------------------------------------------------------

std::atomic<DWORD> g_nextThreadId{4};
// How many of the coming thread starts must still fail; FailThreadStarts sets it and StartThread
// uses it up.
std::atomic<int> g_failingStarts{0};

// Takes one failure from the counter without a lock. A failed exchange reloads remaining, so the
// loop tests the fresh value: with the counter at 1 and two threads racing, one leaves with 1 and
// returns true, the other reloads 0 and returns false.
bool TakeInjectedStartFailure() {
    int remaining = g_failingStarts.load();
    while (remaining > 0 && !g_failingStarts.compare_exchange_weak(remaining, remaining - 1)) {
    }
    return remaining > 0;
}
// 0 until the thread has an id. GetCurrentThreadId fills it on demand, and AdoptCurrent sets it to
// the id of the thread's object.
thread_local DWORD t_threadId = 0;

// Ids start 4, 8, 12. Zero is kept for "no id yet" in t_threadId and for failure in GetThreadId.
DWORD NewThreadId() {
    return g_nextThreadId.fetch_add(4);
}

// Bit n stands for processor n, so processors 0 and 2 give 0x5; processors beyond the width of the
// mask are left out. It is read once, at the latest when the first ThreadObject is built, and so
// before SetAffinity can have narrowed a thread.
DWORD_PTR ProcessAffinityMask() {
    static const DWORD_PTR mask = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        DWORD_PTR bits = 0;
        if (sched_getaffinity(0, sizeof(set), &set) == 0) {
            for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
                if (CPU_ISSET(cpu, &set)) {
                    bits |= DWORD_PTR(1) << cpu;
                }
            }
        }
        // Never zero, even when the host call fails, so at least one affinity mask is acceptable.
        return bits ? bits : DWORD_PTR(1);
    }();
    return mask;
}

// The accepted values have gaps: -15, -2 to 2, and 15. A priority of 3 is refused.
bool IsWindowsPriority(int priority) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
    case THREAD_PRIORITY_LOWEST:
    case THREAD_PRIORITY_BELOW_NORMAL:
    case THREAD_PRIORITY_NORMAL:
    case THREAD_PRIORITY_ABOVE_NORMAL:
    case THREAD_PRIORITY_HIGHEST:
    case THREAD_PRIORITY_TIME_CRITICAL:
        return true;
    default:
        return false;
    }
}

// One thread. Its signal (the thread has ended) is set from the thread's own exit, after the
// C++ thread-local destructors, as late as the host lets us see it.
class ThreadObject : public Platform::Waitable {
public:
    ThreadObject(DWORD id, DWORD suspendCount) : m_id(id), m_suspendCount(suspendCount) {}

    DWORD Id() const { return m_id; }

    // Takes no lock itself. m_finished is written under the wait lock, so a caller needs that lock
    // for a well-defined read.
    bool IsSignalled() const override { return m_finished; }

    // Whoever runs the thread calls this once its native thread exists.
    void SetNative(pthread_t native) {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        m_native = native;
        m_hasNative = true;
    }

    // Called by the new thread before its start routine. The condition is tested before sleeping,
    // so a Resume that came first is not lost. A mask chosen while the thread was suspended was
    // only stored, and takes effect here.
    void WaitUntilResumed() {
        std::unique_lock<std::mutex> lock(Platform::WaitLock());
        m_resumed.wait(lock, [this] { return m_suspendCount == 0; });
        ApplyAffinityLocked();
    }

    // For a thread created suspended the first call returns 1 and releases it; a later call
    // returns 0 and changes nothing, so the count cannot go below zero.
    DWORD Resume() {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        DWORD previous = m_suspendCount;
        if (m_suspendCount > 0 && --m_suspendCount == 0) {
            m_resumed.notify_all();
        }
        return previous;
    }

    // The result stays hidden until the thread is marked finished, since ExitCode looks at
    // m_finished first.
    void SetResult(DWORD result) {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        m_result = result;
    }

    // Wait lock held.
    void MarkFinishedLocked() {
        m_finished = true;
        // The thread is detached, so its pthread_t may not be used once it has ended; clearing
        // this stops ApplyAffinityLocked from doing so.
        m_hasNative = false;
        NotifyWaiters();
    }

    // A start routine that returns 259 looks the same as a running thread, so waiting on the
    // handle is the sure test for the end.
    DWORD ExitCode() const {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        return m_finished ? m_result : STILL_ACTIVE;
    }

    // Atomic because it is read and written without the wait lock.
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

    // Keeps the mask as given, also its bits for processors the process lacks, and returns it
    // unchanged as the previous mask next time. For a suspended thread it is applied later, by
    // WaitUntilResumed.
    DWORD_PTR SetAffinity(DWORD_PTR mask) {
        std::lock_guard<std::mutex> guard(Platform::WaitLock());
        DWORD_PTR previous = m_affinity;
        m_affinity = mask;
        m_affinityChosen = true;
        if (m_suspendCount == 0) {
            ApplyAffinityLocked();
        }
        return previous;
    }

private:
    // Wait lock held: while it is, a thread that has not been marked finished still exists.
    void ApplyAffinityLocked() {
        if (!m_hasNative || m_finished || !m_affinityChosen) {
            return;
        }
        cpu_set_t set;
        CPU_ZERO(&set);
        // With a chosen mask of 0xF and a process mask of 0x5, only processors 0 and 2 are set.
        // The result is not empty, because SetThreadAffinityMask refuses masks that share no bit
        // with the process.
        DWORD_PTR usable = m_affinity & ProcessAffinityMask();
        for (unsigned cpu = 0; cpu < sizeof(DWORD_PTR) * 8; ++cpu) {
            if (usable & (DWORD_PTR(1) << cpu)) {
                CPU_SET(cpu, &set);
            }
        }
        // Best effort: a host that refuses leaves the thread where it was.
        pthread_setaffinity_np(m_native, sizeof(set), &set);
    }

    const DWORD m_id;
    DWORD m_suspendCount;
    std::condition_variable m_resumed;
    bool m_finished = false;
    DWORD m_result = 0;
    // Meaningful only while m_hasNative is true.
    pthread_t m_native{};
    bool m_hasNative = false;
    // What the first SetAffinity reports as the previous mask.
    DWORD_PTR m_affinity = ProcessAffinityMask();
    bool m_affinityChosen = false;  // until then the thread runs wherever the host puts it
};

// The key's value is a copy of the thread's own reference on its object, in a block from the C
// library; its destructor runs when the thread ends and signals the object.
//
// Whoever waits for a thread may shut the process's allocator down as soon as the wait returns,
// so nothing of the ending thread goes through operator new or delete after its signal: the
// thread's own blocks come from malloc, and its reference is dropped before the wait lock that
// publishes the signal is left.
pthread_key_t g_currentKey;
pthread_once_t g_currentKeyOnce = PTHREAD_ONCE_INIT;

using ThreadReference = std::shared_ptr<ThreadObject>;

ThreadReference* NewHolder(const ThreadReference& object) {
    void* block = std::malloc(sizeof(ThreadReference));
    return block ? new (block) ThreadReference(object) : nullptr;
}

// The block came from malloc with the reference built in place, so it is destroyed by hand and
// released with free; delete would not match.
ThreadReference TakeHolder(ThreadReference* holder) {
    ThreadReference object = std::move(*holder);
    holder->~ThreadReference();
    std::free(holder);
    return object;
}

void FinishThread(ThreadReference object) {
    std::lock_guard<std::mutex> guard(Platform::WaitLock());
    object->MarkFinishedLocked();
    // Without this the parameter would be destroyed only after the guard had released the lock,
    // when a waiter may already have gone on.
    object.reset();
}

// pthreads calls this only for a non-null value, so a thread that never got an object signals
// nothing.
void OnThreadExit(void* value) {
    FinishThread(TakeHolder(static_cast<ThreadReference*>(value)));
}

void CreateCurrentKey() {
    pthread_key_create(&g_currentKey, OnThreadExit);
}

// Null for a thread that has no object yet.
std::shared_ptr<ThreadObject>* CurrentHolder() {
    pthread_once(&g_currentKeyOnce, CreateCurrentKey);
    return static_cast<std::shared_ptr<ThreadObject>*>(pthread_getspecific(g_currentKey));
}

void AdoptCurrent(const std::shared_ptr<ThreadObject>& object) {
    pthread_once(&g_currentKeyOnce, CreateCurrentKey);
    // Makes GetCurrentThreadId on the new thread agree with the id that StartThread gave to the
    // creator.
    t_threadId = object->Id();
    pthread_setspecific(g_currentKey, NewHolder(object));
}

std::shared_ptr<ThreadObject> CurrentThread() {
    if (std::shared_ptr<ThreadObject>* holder = CurrentHolder()) {
        return *holder;
    }
    // A thread started elsewhere (the main thread, a host thread) gets its object on first use.
    std::shared_ptr<ThreadObject> object = std::make_shared<ThreadObject>(GetCurrentThreadId(), 0);
    // SetAffinity can act on the thread only once its native handle is known.
    object->SetNative(pthread_self());
    AdoptCurrent(object);
    return object;
}

// Exactly one of start and crtStart is set. The block holds its own reference, so the object lives
// on even if the creator closes the handle at once.
struct StartBlock {
    std::shared_ptr<ThreadObject> object;
    LPTHREAD_START_ROUTINE start;
    unsigned (*crtStart)(void*);
    void* parameter;
};

// From malloc: a thread may start only after the allocator has been shut down at exit.
StartBlock* NewStartBlock(StartBlock&& values) {
    void* block = std::malloc(sizeof(StartBlock));
    return block ? new (block) StartBlock(std::move(values)) : nullptr;
}

void FreeStartBlock(StartBlock* block) {
    block->~StartBlock();
    std::free(block);
}

// The block is emptied and freed before the start routine runs, so nothing is left over if that
// routine never returns. The local reference goes when this function returns; the copy under the
// key remains and signals the end.
void* RunThread(void* argument) {
    StartBlock* block = static_cast<StartBlock*>(argument);
    std::shared_ptr<ThreadObject> object = std::move(block->object);
    LPTHREAD_START_ROUTINE start = block->start;
    unsigned (*crtStart)(void*) = block->crtStart;
    void* parameter = block->parameter;
    FreeStartBlock(block);

    object->SetNative(pthread_self());
    AdoptCurrent(object);
    object->WaitUntilResumed();
    DWORD result = start ? start(parameter) : crtStart(parameter);
    object->SetResult(result);
    return nullptr;
}

// Raises the request to the smallest stack pthreads takes, then rounds it up to whole pages: with
// 4096-byte pages, 100000 becomes 102400. A size so large that rounding would overflow is returned
// as it is.
size_t StackSizeFor(SIZE_T requested) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
    size_t size = requested < minimum ? minimum : requested;
    if (size > std::numeric_limits<size_t>::max() - page) {
        return size;
    }
    return (size + page - 1) / page * page;
}

HANDLE StartThread(SIZE_T stackSize, LPTHREAD_START_ROUTINE start, unsigned (*crtStart)(void*), void* parameter,
                   DWORD flags, DWORD* threadId) {
    if (!start && !crtStart) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Comes after the argument check, so a call with no start routine does not use up an injected
    // failure.
    if (TakeInjectedStartFailure()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::shared_ptr<ThreadObject> object =
        std::make_shared<ThreadObject>(NewThreadId(), (flags & CREATE_SUSPENDED) ? 1 : 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Nobody joins these threads; waiting goes through the object's signal.
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int error = 0;
    if (stackSize != 0) {
        error = pthread_attr_setstacksize(&attributes, StackSizeFor(stackSize));
    }
    StartBlock* block = NewStartBlock(StartBlock{object, start, crtStart, parameter});
    if (!block && error == 0) {
        error = ENOMEM;
    }
    pthread_t native;
    if (error == 0) {
        // On success the block belongs to RunThread and must not be touched here again. On failure
        // no thread runs, so it is freed below.
        error = pthread_create(&native, &attributes, RunThread, block);
    }
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        if (block) {
            FreeStartBlock(block);
        }
        SetLastError(error == EINVAL ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (threadId) {
        *threadId = object->Id();
    }
    // The thread may have ended already. The reference held here kept its object alive, so the
    // handle is still good and simply reads as signalled.
    return Platform::CreateHandle(std::move(object));
}

// ---- Thread-local storage ------------------------------------------------------------

// A slot's generation changes when it is freed, so values stored before read as null after.
struct TlsValue {
    void* value;
    uint32_t generation;
};

// The lock serialises TlsAlloc and TlsFree. TlsGetValue and TlsSetValue read the generation
// without it, which is why the arrays are atomic.
struct TlsSlots {
    std::mutex lock;
    std::atomic<bool> used[Platform::kTlsSlotCount] = {};
    std::atomic<uint32_t> generation[Platform::kTlsSlotCount] = {};
};

// Never deleted, so threads still running while static objects are destroyed can go on using their
// slots.
TlsSlots& Slots() {
    static TlsSlots* slots = new TlsSlots;
    return *slots;
}

// Starts zeroed, so a slot the thread has not set reads null whatever its generation. It takes
// 17408 bytes per thread with 8-byte pointers (1088 slots of 16 bytes).
thread_local TlsValue t_tlsValues[Platform::kTlsSlotCount];

}  // namespace

// Replaces the count that is left rather than adding to it; 0 ends the injection.
void Platform::FailThreadStarts(int count) {
    g_failingStarts.store(count);
}

std::shared_ptr<Platform::KernelObject> Platform::CurrentThreadObject() {
    return CurrentThread();
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId) {
    return StartThread(stackSize, start, nullptr, parameter, creationFlags, threadId);
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned (*start)(void*), void* argList, unsigned initFlag,
                         unsigned* threadAddress) {
    DWORD id = 0;
    HANDLE handle = StartThread(stackSize, nullptr, start, argList, initFlag, &id);
    if (!handle) {
        // Callers of this function look at errno, so the last error is translated: EINVAL for bad
        // arguments, EAGAIN for lack of resources.
        errno = GetLastError() == ERROR_INVALID_PARAMETER ? EINVAL : EAGAIN;
        return 0;
    }
    if (threadAddress) {
        *threadAddress = id;
    }
    return reinterpret_cast<uintptr_t>(handle);
}

DWORD ResumeThread(HANDLE thread) {
    std::shared_ptr<ThreadObject> object = Platform::ReferenceHandleAs<ThreadObject>(thread);
    return object ? object->Resume() : static_cast<DWORD>(-1);
}

DWORD GetCurrentThreadId() {
    // No allocation here: the allocator's lock may ask for the id.
    if (t_threadId == 0) {
        t_threadId = NewThreadId();
    }
    return t_threadId;
}

DWORD GetThreadId(HANDLE thread) {
    std::shared_ptr<ThreadObject> object = Platform::ReferenceHandleAs<ThreadObject>(thread);
    return object ? object->Id() : 0;
}

// The same value, -2, on every thread.
HANDLE GetCurrentThread() {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::shared_ptr<ThreadObject> object = Platform::ReferenceHandleAs<ThreadObject>(thread);
    if (!object || !exitCode) {
        if (object) {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return FALSE;
    }
    *exitCode = object->ExitCode();
    return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
    std::shared_ptr<ThreadObject> object = Platform::ReferenceHandleAs<ThreadObject>(thread);
    if (!object) {
        return FALSE;
    }
    if (!IsWindowsPriority(priority)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    object->priority.store(priority);
    return TRUE;
}

int GetThreadPriority(HANDLE thread) {
    std::shared_ptr<ThreadObject> object = Platform::ReferenceHandleAs<ThreadObject>(thread);
    return object ? object->priority.load() : THREAD_PRIORITY_ERROR_RETURN;
}

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
    std::shared_ptr<ThreadObject> object = Platform::ReferenceHandleAs<ThreadObject>(thread);
    if (!object) {
        return 0;
    }
    // One shared processor is enough. With a process mask of 0x5, 0x2 is refused and 0x3 is taken.
    if ((mask & ProcessAffinityMask()) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return object->SetAffinity(mask);
}

BOOL SwitchToThread() {
    sched_yield();
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        // pause returns after a signal handler has run, so it is called again for ever.
        for (;;) {
            pause();
        }
    }
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep writes the time left back
    // into remaining, so the loop sleeps only the rest and not the whole time again.
    timespec remaining{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

DWORD SleepEx(DWORD milliseconds, BOOL) {
    Sleep(milliseconds);
    return 0;
}

// Hands out the lowest free index. A fresh slot goes from generation 0 to 1 here, to 2 when freed
// and to 3 when handed out again, so a value stored under 1 or 2 no longer matches.
DWORD TlsAlloc() {
    TlsSlots& slots = Slots();
    std::lock_guard<std::mutex> guard(slots.lock);
    for (DWORD index = 0; index < Platform::kTlsSlotCount; ++index) {
        if (!slots.used[index].load(std::memory_order_relaxed)) {
            slots.used[index].store(true, std::memory_order_release);
            // What was set in the slot while it was free is not seen.
            slots.generation[index].fetch_add(1, std::memory_order_acq_rel);
            return index;
        }
    }
    SetLastError(ERROR_NO_MORE_ITEMS);
    return TLS_OUT_OF_INDEXES;
}

LPVOID TlsGetValue(DWORD index) {
    if (index >= Platform::kTlsSlotCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A stored null and a failure both return null; the cleared last error tells them apart.
    SetLastError(ERROR_SUCCESS);
    const TlsValue& slot = t_tlsValues[index];
    return slot.generation == Slots().generation[index].load(std::memory_order_acquire) ? slot.value : nullptr;
}

// As on Windows, any slot below the limit takes a value, a free one too.
BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (index >= Platform::kTlsSlotCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_tlsValues[index] = TlsValue{value, Slots().generation[index].load(std::memory_order_acquire)};
    return TRUE;
}

BOOL TlsFree(DWORD index) {
    if (index >= Platform::kTlsSlotCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TlsSlots& slots = Slots();
    std::lock_guard<std::mutex> guard(slots.lock);
    if (!slots.used[index]) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slots.used[index].store(false, std::memory_order_release);
    // One step makes the values of all threads stale at once, without reaching into their arrays.
    slots.generation[index].fetch_add(1, std::memory_order_acq_rel);
    return TRUE;
}
