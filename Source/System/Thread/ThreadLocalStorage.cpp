#include "System/Thread/ThreadLocalStorage.h"

#include "System/Module/Using.h"
#include "Platform/Process/Thread.h"
#include "System/Thread/Thread.h"
#include "System/Thread/ThreadInternal.h"

CRITICAL_SECTION Thread::Internal::g_tlsLock;

namespace {

using ThreadLocalStorage::Destructor;
using ThreadLocalStorage::Slot;

// Slots allocated so far, in allocation order.
Slot* g_slots[ThreadLocalStorage::kMaxSlots];
int g_slotCount;

// A value of a thread the core did not start, destroyed once that thread has ended. All entries
// of one thread share the first entry's thread handle and event.
struct WatchEntry {
    HANDLE thread;            // a duplicate of the watched thread's handle
    HANDLE event;             // manual reset: set to make the destructor thread finish early
    HANDLE destructorThread;  // a duplicate of the serving thread's handle; 0 until it runs
    DWORD threadId;
    void* value;
    Destructor destructor;
};

WatchEntry g_watch[Thread::kMaxWatchedValues];
int g_watchCount;

// Every destructor thread started and not yet seen to end (our own duplicates of their handles),
// so that the shutdown can wait for each of them, also for one that is still starting. A thread
// that has emptied its entries may take a moment to end, hence the room beyond one per entry.
constexpr int kMaxDestructorThreads = 2 * Thread::kMaxWatchedValues;
HANDLE g_destructorThreads[kMaxDestructorThreads];
int g_destructorThreadCount;
// Set by the shutdown: from then on nothing more is watched.
bool g_watchClosed;

uint32_t IndexOf(const Slot* slot) {
    return ~__atomic_load_n(&slot->complementedIndex, __ATOMIC_ACQUIRE);
}

void EnterTls() {
    EnterCriticalSection(&Thread::Internal::g_tlsLock);
}

void LeaveTls() {
    LeaveCriticalSection(&Thread::Internal::g_tlsLock);
}

HANDLE DuplicateOf(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return nullptr;
    }
    return copy;
}

// TLS lock held.
void RemoveWatchEntry(int index) {
    g_watch[index] = g_watch[--g_watchCount];
}

// TLS lock held.
int FindWatchEntry(DWORD threadId) {
    for (int i = 0; i < g_watchCount; ++i) {
        if (g_watch[i].threadId == threadId) {
            return i;
        }
    }
    return -1;
}

// TLS lock held.
void ForgetEndedDestructorThreads() {
    for (int i = g_destructorThreadCount - 1; i >= 0; --i) {
        if (WaitForSingleObject(g_destructorThreads[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(g_destructorThreads[i]);
            g_destructorThreads[i] = g_destructorThreads[--g_destructorThreadCount];
        }
    }
}

// TLS lock held. Starts the thread that serves the entries of the watched thread; false when
// none could be started.
bool StartDestructorThread(HANDLE watchedThread) {
    Thread::Record* record = nullptr;
    if (!Thread::Create(Thread::TlsDestructorThreadProc, watchedThread, &record, "Halvorix TLS Destructor", 0, 0)) {
        return false;
    }
    if (HANDLE handle = DuplicateOf(record->handle)) {
        g_destructorThreads[g_destructorThreadCount++] = handle;
    }
    Thread::Release(record);
    return true;
}

// The module "Halvorix::ThreadLocalStorage".
Using::ModuleUse g_tlsModule("Halvorix::ThreadLocalStorage", &Thread::Internal::ShutdownThreadLocalStorage, {});

}  // namespace

bool Thread::Internal::AllocateSlot(Slot* slot, Destructor destructor) {
    EnterTls();
    bool allocated = IndexOf(slot) != ~0u;
    if (!allocated && g_slotCount < ThreadLocalStorage::kMaxSlots) {
        const DWORD index = TlsAlloc();
        if (index != TLS_OUT_OF_INDEXES) {
            slot->destructor = destructor;
            __atomic_store_n(&slot->complementedIndex, ~index, __ATOMIC_RELEASE);
            g_slots[g_slotCount++] = slot;
            allocated = true;
        }
    }
    LeaveTls();
    return allocated;
}

bool ThreadLocalStorage::Alloc(Slot* slot, Destructor destructor) {
    Thread::InitializeSystem();
    return Thread::Internal::AllocateSlot(slot, destructor);
}

bool ThreadLocalStorage::IsAllocated(const Slot* slot) {
    return __atomic_load_n(&slot->complementedIndex, __ATOMIC_ACQUIRE) != 0;
}

void* ThreadLocalStorage::GetValue(const Slot* slot) {
    return IsAllocated(slot) ? TlsGetValue(IndexOf(slot)) : nullptr;
}

bool ThreadLocalStorage::SetValue(Slot* slot, void* value) {
    if (!IsAllocated(slot) || !TlsSetValue(IndexOf(slot), value)) {
        return false;
    }
    if (slot->destructor && value && !Thread::Internal::HasCoreRecord()) {
        Thread::WatchForTlsCleanup(value, slot->destructor);
    }
    return true;
}

void* ThreadLocalStorage::GetOrCreate(Slot* slot, Factory factory, void* argument, Destructor destructor) {
    if (!IsAllocated(slot) && !Alloc(slot, destructor)) {
        return nullptr;
    }
    void* value = GetValue(slot);
    if (!value) {
        value = factory(argument);
        SetValue(slot, value);
    }
    return value;
}

void ThreadLocalStorage::RunDestructors() {
    Thread::InitializeSystem();
    EnterTls();
    for (int i = 0; i < g_slotCount; ++i) {
        Slot* slot = g_slots[i];
        const DWORD index = IndexOf(slot);
        void* value = slot->destructor ? TlsGetValue(index) : nullptr;
        if (value) {
            // Cleared first, so that a second run on this thread cannot destroy it again.
            TlsSetValue(index, nullptr);
            slot->destructor(value);
        }
    }
    LeaveTls();
}

void Thread::WatchForTlsCleanup(void* value, void (*destructor)(void*)) {
    InitializeSystem();
    EnterTls();
    const DWORD threadId = GetCurrentThreadId();
    if (g_watchClosed || g_watchCount >= kMaxWatchedValues) {
        LeaveTls();
        return;
    }
    const int existing = FindWatchEntry(threadId);
    if (existing >= 0) {
        WatchEntry entry = g_watch[existing];
        entry.value = value;
        entry.destructor = destructor;
        g_watch[g_watchCount++] = entry;
        LeaveTls();
        return;
    }
    ForgetEndedDestructorThreads();
    if (g_destructorThreadCount >= kMaxDestructorThreads) {
        LeaveTls();
        return;
    }
    HANDLE thread = DuplicateOf(GetCurrentThread());
    HANDLE event = thread ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    if (!event) {
        if (thread) {
            CloseHandle(thread);
        }
        LeaveTls();
        return;
    }
    g_watch[g_watchCount++] = WatchEntry{thread, event, nullptr, threadId, value, destructor};
    if (!StartDestructorThread(thread)) {
        // Nobody would ever serve the entry (and the shutdown would wait for it forever).
        RemoveWatchEntry(g_watchCount - 1);
        CloseHandle(thread);
        CloseHandle(event);
    }
    LeaveTls();
}

int Thread::WatchedValueCount() {
    InitializeSystem();
    EnterTls();
    const int count = g_watchCount;
    LeaveTls();
    return count;
}

uint32_t Thread::TlsDestructorThreadProc(void* watchedThreadHandle) {
    HANDLE thread = watchedThreadHandle;
    EnterTls();
    int newest = -1;
    for (int i = g_watchCount - 1; i >= 0 && newest < 0; --i) {
        if (g_watch[i].thread == thread) {
            newest = i;
        }
    }
    if (newest < 0) {
        LeaveTls();
        return 0;
    }
    HANDLE self = DuplicateOf(GetCurrentThread());
    g_watch[newest].destructorThread = self;
    HANDLE event = g_watch[newest].event;
    LeaveTls();

    HANDLE handles[2] = {thread, event};
    MsgWaitForMultipleObjects(2, handles, FALSE, INFINITE, QS_ALLINPUT);

    EnterTls();
    for (int i = g_watchCount - 1; i >= 0; --i) {
        if (g_watch[i].thread == thread) {
            g_watch[i].destructor(g_watch[i].value);
            RemoveWatchEntry(i);
        }
    }
    LeaveTls();
    CloseHandle(thread);
    CloseHandle(event);
    if (self) {
        CloseHandle(self);
    }
    return 0;
}

void Thread::Internal::ShutdownThreadLocalStorage() {
    if (!IsInitialised()) {
        return;
    }
    EnterTls();
    g_watchClosed = true;
    // Each destructor thread, waiting or still starting, destroys its values at once and ends;
    // the modules below (the allocator first) must outlive all of them.
    for (int i = 0; i < g_watchCount; ++i) {
        SetEvent(g_watch[i].event);
    }
    while (g_destructorThreadCount > 0) {
        HANDLE destructorThread = g_destructorThreads[--g_destructorThreadCount];
        LeaveTls();
        WaitForSingleObjectEx(destructorThread, INFINITE, TRUE);
        CloseHandle(destructorThread);
        EnterTls();
    }
    // Only entries whose thread could not be followed are left; nobody can serve them now.
    g_watchCount = 0;
    LeaveTls();
}
