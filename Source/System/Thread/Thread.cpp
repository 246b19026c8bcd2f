/*
 * Starts threads and tracks each one through a reference-counted record in a locked, process-wide
 * set. Create allocates and registers the record, then starts StartTrampoline held back; the
 * trampoline puts the record in a thread-local slot, runs the procedure and the thread-local
 * destructors, marks the record finished and drops the thread's reference. The locks and slots
 * come from InitializeOnce, so Create, GetCurrentRecord and ForEachRecord call InitializeSystem
 * before they use them.
 */
#include "System/Thread/Thread.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "System/Hardware/Hardware.h"
#include "System/Module/Using.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadLocalStorage.h"

namespace {

// Neither slot has a destructor: the record is the thread's own business, the frame only a hint.
ThreadLocalStorage::Slot g_currentThreadSlot;
ThreadLocalStorage::Slot g_startFrameSlot;
// The process-wide default stack size; 0 takes the executable's default.
const uint32_t g_defaultStackSize = 0;

// Zero before any constructor runs, so InitializeSystem can already be called during static
// initialisation, as g_threadModuleReady does below.
Thread::Once g_initOnce;
CRITICAL_SECTION g_registryLock;
std::set<Thread::Record*>* g_registry;  // exists while a record is registered
Thread::Record* g_mainRecord;
DWORD g_mainThreadId;

// The index is the level taken by SetPriority and returned by GetPriority, so the order matters:
// level 3 is THREAD_PRIORITY_NORMAL.
const int kWindowsPriorities[] = {
    THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
    THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};
constexpr int kPriorityLevels = sizeof(kWindowsPriorities) / sizeof(kWindowsPriorities[0]);

LONG LoadRunState(const Thread::Record* record) {
    return __atomic_load_n(&record->runState, __ATOMIC_SEQ_CST);
}

uint32_t LogicalProcessorCount() {
    return Hardware::GetLogicalProcessorCount();
}

Thread::Record* NewRecord(Thread::Procedure procedure, void* argument, const char* name, LONG runState,
                          LONG references) {
    const size_t nameLength = name ? std::strlen(name) : 0;
    // name[1] inside Record already pays for the terminator, so a name of 4 characters adds just 4
    // bytes.
    Thread::Record* record = static_cast<Thread::Record*>(std::malloc(sizeof(Thread::Record) + nameLength));
    if (!record) {
        return nullptr;
    }
    std::memset(record, 0, sizeof(Thread::Record));
    record->procedure = procedure;
    record->argument = argument;
    record->runState = runState;
    record->referenceCount = references;
    if (nameLength) {
        std::memcpy(record->name, name, nameLength);
    }
    // Written explicitly because the memset covers sizeof(Record) only, and the end of a longer
    // name lies beyond that.
    record->name[nameLength] = 0;
    return record;
}

void Register(Thread::Record* record) {
    EnterCriticalSection(&g_registryLock);
    if (!g_registry) {
        g_registry = new std::set<Thread::Record*>;
    }
    g_registry->insert(record);
    LeaveCriticalSection(&g_registryLock);
}

void Unregister(Thread::Record* record) {
    EnterCriticalSection(&g_registryLock);
    if (g_registry) {
        g_registry->erase(record);
        // The set goes with its last record, and Register builds a new one on demand.
        if (g_registry->empty()) {
            delete g_registry;
            g_registry = nullptr;
        }
    }
    LeaveCriticalSection(&g_registryLock);
}

void FreeRecord(Thread::Record* record) {
    if (record->handle) {
        CloseHandle(record->handle);
    }
    // Must come before the free, or ForEachRecord could visit a record whose memory is gone.
    Unregister(record);
    std::free(record);
}

void StoreCurrentRecord(Thread::Record* record) {
    // The slot stores its index complemented: index 5 is kept as 0xFFFFFFFA, and ~ gives 5 back.
    TlsSetValue(~g_currentThreadSlot.complementedIndex, record);
}

void InitializeOnce() {
    // Both locks come first: AllocateSlot enters g_tlsLock and Register enters g_registryLock.
    InitializeCriticalSection(&Thread::Internal::g_tlsLock);
    InitializeCriticalSection(&g_registryLock);
    // AllocateSlot instead of Alloc, because Alloc calls InitializeSystem, and RunOnce would then
    // wait for a done flag that only this call can bring about.
    Thread::Internal::AllocateSlot(&g_currentThreadSlot, nullptr);
    Thread::Internal::AllocateSlot(&g_startFrameSlot, nullptr);
    g_mainThreadId = GetCurrentThreadId();
    // A single reference, dropped by ShutdownThreadModule; this thread never passes through
    // StartTrampoline, which drops the second one elsewhere.
    g_mainRecord = NewRecord(nullptr, nullptr, nullptr, Thread::kRunStateRunning, 1);
    if (!g_mainRecord) {
        return;
    }
    g_mainRecord->threadId = g_mainThreadId;
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The duplicate is
    // a real handle that other threads can wait on and FreeRecord can close.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_mainRecord->handle, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    Register(g_mainRecord);
    StoreCurrentRecord(g_mainRecord);
}

// The module "Halvorix::Thread".
void ShutdownThreadModule() {
    // The values of a thread the core did not start went to its destructor thread, which the
    // thread-local storage's shutdown has already had destroy them.
    if (Thread::Internal::HasCoreRecord()) {
        ThreadLocalStorage::RunDestructors();
    }
    if (g_mainRecord) {
        // A thread can change only its own slot value, so the slot is cleared just when the
        // shutdown runs on the main thread, and before the release that may free the record.
        if (Thread::GetCurrentRecord() == g_mainRecord) {
            StoreCurrentRecord(nullptr);
        }
        Thread::Release(g_mainRecord);
        g_mainRecord = nullptr;
    }
}

bool AddThreadLocalStorageDependencies() {
    Using::AddDependency("Halvorix::ThreadLocalStorage", "Halvorix::Memory");
    Using::AddDependency("Halvorix::ThreadLocalStorage", "Halvorix::Thread");
    Thread::InitializeSystem();
    return true;
}

Using::ModuleUse g_threadModule("Halvorix::Thread", &ShutdownThreadModule, {"Halvorix::Memory"});
// Initialised after g_threadModule, since variables of one file are initialised in order. The
// thread doing this becomes the main thread unless InitializeSystem has run earlier.
[[maybe_unused]] const bool g_threadModuleReady = AddThreadLocalStorageDependencies();

}  // namespace

void Thread::RunOnce(Once& once, void (*initialiser)()) {
    if (__atomic_load_n(&once.done, __ATOMIC_ACQUIRE)) {
        return;
    }
    // With three callers racing, the increments return 1, 2 and 3: the first runs the initialiser
    // and the other two wait in the loop below.
    if (InterlockedIncrement(&once.counter) == 1) {
        initialiser();
        InterlockedExchange(&once.done, 1);
        return;
    }
    while (!__atomic_load_n(&once.done, __ATOMIC_ACQUIRE)) {
        ::Sleep(1);
    }
}

void Thread::InitializeSystem() {
    RunOnce(g_initOnce, InitializeOnce);
}

bool Thread::Internal::IsInitialised() {
    return __atomic_load_n(&g_initOnce.done, __ATOMIC_ACQUIRE) != 0;
}

bool Thread::Internal::HasCoreRecord() {
    // The id still identifies the main thread when its record could not be allocated or its slot
    // has been cleared by the shutdown.
    return GetCurrentRecord() != nullptr || GetCurrentThreadId() == g_mainThreadId;
}

bool Thread::Create(Procedure procedure, void* argument, Record** outRecord, const char* name, uint32_t flags,
                    uint32_t stackSize) {
    if (!outRecord) {
        return false;
    }
    *outRecord = nullptr;
    if (!procedure) {
        return false;
    }
    InitializeSystem();
    const bool suspended = (flags & kCreateSuspended) != 0;
    Record* record = NewRecord(procedure, argument, name, suspended ? kRunStateSuspended : kRunStateRunning, 2);
    if (!record) {
        return false;
    }
    Register(record);
    *outRecord = record;

    // Always started held back, so the thread never sees the record before its handle and id are in.
    const uint32_t size = stackSize ? stackSize : g_defaultStackSize;
    // Without the reservation flag Windows would take size as the amount to commit at the start,
    // not as the stack's full extent.
    const unsigned startFlags = CREATE_SUSPENDED | (size ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0);
    unsigned threadId = 0;
    uintptr_t handle = _beginthreadex(nullptr, size, StartTrampoline, record, startFlags, &threadId);
    if (!handle) {
        *outRecord = nullptr;
        // No thread exists to drop the second reference, so Release would only bring the count
        // from 2 to 1; the record is taken down directly.
        Unregister(record);
        std::free(record);
        return false;
    }
    record->handle = reinterpret_cast<HANDLE>(handle);
    record->threadId = threadId;
    if (!suspended) {
        ResumeThread(record->handle);
    }
    return true;
}

bool Thread::CreateSimple(Procedure procedure, void* argument, const char* name) {
    Record* record = nullptr;
    if (!Create(procedure, argument, &record, name, 0, 0)) {
        return false;
    }
    // The thread's own reference keeps the record alive while it runs. If the thread has already
    // finished, this call frees the record.
    return Release(record);
}

bool Thread::Release(Record* record) {
    if (!record) {
        return false;
    }
    // Only one caller sees the count reach 0, so creator and thread may release at the same
    // moment. Neither may touch the record after its own release.
    if (InterlockedDecrement(&record->referenceCount) == 0) {
        FreeRecord(record);
    }
    return true;
}

Thread::Record* Thread::GetCurrentRecord() {
    InitializeSystem();
    return static_cast<Record*>(ThreadLocalStorage::GetValue(&g_currentThreadSlot));
}

void Thread::ForEachRecord(void (*visit)(Record* record, void* context), void* context) {
    InitializeSystem();
    EnterCriticalSection(&g_registryLock);
    if (g_registry) {
        for (Record* record : *g_registry) {
            // visit must not drop a record's last reference: the lock lets its owner in again, so
            // Unregister would erase from the set while this loop walks it.
            visit(record, context);
        }
    }
    LeaveCriticalSection(&g_registryLock);
}

unsigned Thread::StartTrampoline(void* argument) {
    Record* record = static_cast<Record*>(argument);
    // From here on HasCoreRecord is true, so values the procedure stores are left to
    // RunDestructors below and not handed to a destructor thread.
    ThreadLocalStorage::SetValue(&g_currentThreadSlot, record);
    // Diagnostic only: where the thread start returns to.
    ThreadLocalStorage::SetValue(&g_startFrameSlot, __builtin_return_address(0));
    while (LoadRunState(record) == kRunStateSuspended) {
        ::Sleep(1);
    }
    const uint32_t result = record->procedure(record->argument);
    record->result = result;
    // Runs while the slot still holds the record, so destructors can still use GetCurrentRecord.
    ThreadLocalStorage::RunDestructors();
    InterlockedExchange(&record->runState, kRunStateFinished);
    // Cleared before the release, which may free the record the slot points to.
    ThreadLocalStorage::SetValue(&g_currentThreadSlot, nullptr);
    Release(record);
    return result;
}

bool Thread::SetPriority(Record* record, int level) {
    if (!record || level < 0 || level >= kPriorityLevels) {
        return false;
    }
    return SetThreadPriority(record->handle, kWindowsPriorities[level]) != FALSE;
}

bool Thread::GetPriority(Record* record, int* outLevel) {
    if (!record || !outLevel) {
        return false;
    }
    // A failed query returns THREAD_PRIORITY_ERROR_RETURN, which matches no level and so ends in
    // false too.
    const int priority = GetThreadPriority(record->handle);
    for (int level = 0; level < kPriorityLevels; ++level) {
        if (kWindowsPriorities[level] == priority) {
            *outLevel = level;
            return true;
        }
    }
    return false;
}

bool Thread::Sleep(uint32_t milliseconds) {
    ::Sleep(milliseconds);
    return true;
}

bool Thread::IsAlive(const Record* record) {
    // States 0 and 1 count as alive, so a thread not yet resumed does too, as does one still
    // running its thread-local destructors.
    return record && LoadRunState(record) >= 0;
}

bool Thread::WaitForExit(Record* record) {
    if (!record) {
        return false;
    }
    // A thread goes on a little after its procedure has returned (it drops its reference and
    // ends its platform thread, which may free memory), and callers shut down what it uses once
    // this returns, so a thread with a handle is waited for to its very end.
    if (record->handle) {
        // Must not be called by the record's own thread, which would wait for itself forever.
        return WaitForSingleObject(record->handle, INFINITE) == WAIT_OBJECT_0;
    }
    return LoadRunState(record) == kRunStateFinished;
}

uint32_t Thread::AffinityMask(const AffinitySettings& settings) {
    switch (settings.mode) {
    case 0:
        // The modulo keeps the shift within 32 bits: index 33 selects bit 1 (mask 2), and index -1
        // selects bit 31.
        return 1u << (static_cast<uint32_t>(settings.index) % 32);
    case 1: {
        const uint32_t count = LogicalProcessorCount();
        // 8 processors give 0xFF. Counts from 32 up are handled apart, because shifting a 32-bit
        // value by 32 is undefined.
        return count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
    }
    default:
        return 1;
    }
}

bool Thread::IsValidAffinity(const AffinitySettings& settings) {
    switch (settings.mode) {
    case 0:
        // AffinityMask folds an index instead of refusing it, so the range is checked here: with 8
        // processors, 0 to 7 pass.
        return settings.index >= 0 && static_cast<uint32_t>(settings.index) < LogicalProcessorCount();
    case 1:
        return true;
    default:
        return false;
    }
}
