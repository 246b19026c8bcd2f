// Threads, their handles, priorities and thread-local storage as Windows has them. Builds for the
// stand-in and for wine.
#include "wine/Win32Check.h"

#ifdef _WIN32
#include <process.h>
#endif
#ifndef _WIN32
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "Platform/System/Time.h"
#endif

using namespace Win32Check;

namespace {

// Runs real threads through the Win32 calls and checks exit codes, suspend counts, priorities,
// affinity, sleeps and thread-local slots. A test fills a Start on its own stack and passes its
// address to the new thread, which writes back what it saw. The test waits on the thread handle
// before it reads a finished thread's results, and that wait also keeps the Start alive while the
// thread uses it. Exit codes are picked so that they cannot be mistaken for STILL_ACTIVE.
struct Start {
    HANDLE go;
    DWORD seenId;
    LPVOID slotValue;
    DWORD slot;
};

DWORD WINAPI WaitThenReturn(LPVOID parameter) {
    Start* start = static_cast<Start*>(parameter);
    start->seenId = GetCurrentThreadId();
    // A null event means return at once; the suspend test passes none and holds the thread back
    // with CREATE_SUSPENDED instead.
    if (start->go)
        WaitForSingleObject(start->go, INFINITE);
    return 42;
}

// Reads before it writes, so slotValue is what a new thread finds in the slot. The write then
// gives this thread a value of its own, which must not show up in the creating thread.
DWORD WINAPI ReadSlot(LPVOID parameter) {
    Start* start = static_cast<Start*>(parameter);
    start->slotValue = TlsGetValue(start->slot);
    TlsSetValue(start->slot, parameter);
    return 0;
}

unsigned RuntimeStart(void* parameter) {
    *static_cast<int*>(parameter) = 1;
    return 5;
}

}  // namespace

WIN32_TEST(Win32Thread, ExitCodesIdsAndHandles) {
    // The unsignalled event keeps the thread alive, so the STILL_ACTIVE and WAIT_TIMEOUT checks
    // below cannot race with its end.
    Start start = {CreateEventW(nullptr, TRUE, FALSE, nullptr), 0, nullptr, 0};
    DWORD id = 0;
    SetLastError(0xDEAD);
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, &start, 0, &id);
    WIN32_REQUIRE(thread != nullptr);
    WIN32_CHECK(id != 0);
    WIN32_CHECK(id != GetCurrentThreadId());
    WIN32_CHECK_EQ(GetThreadId(thread), id);
    DWORD code = 0;
    WIN32_CHECK(GetExitCodeThread(thread, &code));
    WIN32_CHECK_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SetEvent(start.go);
    // The limit of 5000 ms turns a thread that never ends into a failed check rather than a hung
    // run.
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    WIN32_CHECK(GetExitCodeThread(thread, &code));
    WIN32_CHECK_EQ(code, 42u);
    WIN32_CHECK_EQ(start.seenId, id);
    // An ended thread's handle stays signalled.
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    WIN32_CHECK(CloseHandle(thread));
    CloseHandle(start.go);
    // GetCurrentThread gives a pseudo handle, which needs no CloseHandle; both calls must resolve
    // it to the calling thread.
    WIN32_CHECK_EQ(GetThreadId(GetCurrentThread()), GetCurrentThreadId());
    WIN32_CHECK(GetExitCodeThread(GetCurrentThread(), &code));
    WIN32_CHECK_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));
    WIN32_CHECK(!GetExitCodeThread(bogus, &code));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    WIN32_CHECK_EQ(GetThreadId(bogus), 0u);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

WIN32_TEST(Win32Thread, SuspendedThreadsRunWhenResumed) {
    Start start = {nullptr, 0, nullptr, 0};
    HANDLE thread = CreateThread(nullptr, 0, WaitThenReturn, &start, CREATE_SUSPENDED, nullptr);
    WIN32_REQUIRE(thread != nullptr);
    // The 30 ms give a thread that wrongly started time to end or to store its identifier.
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 30), static_cast<DWORD>(WAIT_TIMEOUT));
    WIN32_CHECK_EQ(start.seenId, 0u);
    // ResumeThread returns the count before the call: created suspended it is 1, drops to 0, and
    // the thread runs.
    WIN32_CHECK_EQ(ResumeThread(thread), 1u);
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    WIN32_CHECK_EQ(start.seenId, GetThreadId(thread));
    // A running (or ended) thread has a suspend count of 0.
    WIN32_CHECK_EQ(ResumeThread(thread), 0u);
    CloseHandle(thread);
    WIN32_CHECK_EQ(ResumeThread(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234))), 0xFFFFFFFFu);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // A stack size of its own.
    thread = CreateThread(nullptr, 1 << 20, WaitThenReturn, &start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    WIN32_REQUIRE(thread != nullptr);
    // start can be used again because the first thread has ended, and its null event lets this one
    // return at once.
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

WIN32_TEST(Win32Thread, RuntimeThreads) {
    int ran = 0;
    unsigned id = 0;
    // Returns 0 on failure and leaves the handle to the caller, hence the CloseHandle at the end.
    const uintptr_t handle = _beginthreadex(nullptr, 0, RuntimeStart, &ran, 0, &id);
    WIN32_REQUIRE(handle != 0);
    HANDLE thread = reinterpret_cast<HANDLE>(handle);
    WIN32_CHECK_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    WIN32_CHECK(GetExitCodeThread(thread, &code));
    WIN32_CHECK_EQ(code, 5u);
    WIN32_CHECK_EQ(ran, 1);
    WIN32_CHECK_EQ(GetThreadId(thread), static_cast<DWORD>(id));
    CloseHandle(thread);
}

WIN32_TEST(Win32Thread, PrioritiesAndAffinity) {
    HANDLE self = GetCurrentThread();
    WIN32_CHECK_EQ(GetThreadPriority(self), THREAD_PRIORITY_NORMAL);
    // Ends on the normal priority, so the thread running the tests is left as it was found.
    for (int priority :
         {THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_LOWEST, THREAD_PRIORITY_IDLE, THREAD_PRIORITY_NORMAL}) {
        WIN32_CHECK(SetThreadPriority(self, priority));
        WIN32_CHECK_EQ(GetThreadPriority(self), priority);
    }
    WIN32_CHECK(!SetThreadPriority(self, 7));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x1234));
    // The error value is not 0, since 0 is THREAD_PRIORITY_NORMAL.
    WIN32_CHECK_EQ(GetThreadPriority(bogus), THREAD_PRIORITY_ERROR_RETURN);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The previous mask comes back; a mask naming no processor of the process fails.
    const DWORD_PTR previous = SetThreadAffinityMask(self, 1);
    WIN32_CHECK(previous != 0);
    // Getting 1 back proves the first call took effect, and the same call restores the old mask.
    WIN32_CHECK_EQ(SetThreadAffinityMask(self, previous), static_cast<DWORD_PTR>(1));
    WIN32_CHECK_EQ(SetThreadAffinityMask(self, 0), static_cast<DWORD_PTR>(0));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

WIN32_TEST(Win32Thread, SleepsAndYields) {
    LARGE_INTEGER frequency, before, after;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    Sleep(30);
    QueryPerformanceCounter(&after);
    // Multiplying first keeps the integer division from losing the fraction: 300000 ticks at
    // 10000000 per second give 30 ms. The bound of 25 allows for a slightly early wake; there is
    // no upper bound, as a busy machine may sleep longer.
    WIN32_CHECK((after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart >= 25);
    Sleep(0);
    // 0 means the time ran out; no asynchronous call is queued that could end the alertable sleep
    // early.
    WIN32_CHECK_EQ(SleepEx(1, TRUE), 0u);
    WIN32_CHECK_EQ(SleepEx(0, FALSE), 0u);
    SwitchToThread();
}

WIN32_TEST(Win32Thread, LocalStorageSlots) {
    const DWORD slot = TlsAlloc();
    WIN32_REQUIRE(slot != TLS_OUT_OF_INDEXES);
    // A successful read clears the last error: null is a value.
    SetLastError(0xDEAD);
    WIN32_CHECK(TlsGetValue(slot) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), 0u);
    int value = 0;
    WIN32_CHECK(TlsSetValue(slot, &value));
    WIN32_CHECK(TlsGetValue(slot) == &value);
    // Every thread has its own value, null at first.
    Start start = {nullptr, 0, &value, slot};
    HANDLE thread = CreateThread(nullptr, 0, ReadSlot, &start, 0, nullptr);
    WIN32_REQUIRE(thread != nullptr);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    // slotValue began as &value, so null can only have come from the thread's own read.
    WIN32_CHECK(start.slotValue == nullptr);
    WIN32_CHECK(TlsGetValue(slot) == &value);
    // A freed slot takes a value still, but handed out again it reads null.
    WIN32_CHECK(TlsFree(slot));
    WIN32_CHECK(!TlsFree(slot));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WIN32_CHECK(TlsSetValue(slot, &value));
    const DWORD again = TlsAlloc();
    WIN32_REQUIRE(again != TLS_OUT_OF_INDEXES);
    // If the same index came back, the &value stored after the free would still be here had
    // TlsAlloc not cleared it.
    WIN32_CHECK(TlsGetValue(again) == nullptr);
    WIN32_CHECK(TlsFree(again));
    // Slots never handed out.
    const DWORD unknown = 5000;
    SetLastError(0);
    // Null is also what an empty slot reads, so the last error, set to 0 before, tells the failure
    // apart.
    WIN32_CHECK(TlsGetValue(unknown) == nullptr);
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WIN32_CHECK(!TlsSetValue(unknown, &value));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WIN32_CHECK(!TlsFree(unknown));
    WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}
