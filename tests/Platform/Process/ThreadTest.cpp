/*
 * Checks threads and thread-local slots: start, suspension, exit codes, priority, processor
 * affinity and slot reuse. Small start functions hand their findings back as exit codes, which the
 * tests read after waiting on the thread handle. Threads that must be examined before they run are
 * created suspended, then resumed and waited for. Tests that change the priority of the test
 * thread or take slots put them back, since later tests share them.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <thread>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"

namespace {

// Returns the pointer's own value as the exit code, cut to 32 bits; the argument is never
// dereferenced.
DWORD ReturnArgument(LPVOID argument) {
    return static_cast<DWORD>(reinterpret_cast<uintptr_t>(argument));
}

TEST(PlatformThread, HandleIsSignalledWithTheExitCode) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, ReturnArgument, reinterpret_cast<LPVOID>(uintptr_t(42)), 0, &id);
    ASSERT_NE(nullptr, thread);
    EXPECT_NE(0u, id);
    EXPECT_EQ(id, GetThreadId(thread));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(42u, code);
    EXPECT_TRUE(CloseHandle(thread));
}

// CountRun gets no argument, so it counts here. The test sets it back to 0 first, which keeps
// repeated runs independent.
std::atomic<int> g_suspendedRuns{0};

DWORD CountRun(LPVOID) {
    g_suspendedRuns.fetch_add(1);
    return 0;
}

TEST(PlatformThread, SuspendedThreadRunsOnlyAfterResume) {
    g_suspendedRuns = 0;
    HANDLE thread = CreateThread(nullptr, 0, CountRun, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(nullptr, thread);
    // Time enough for a thread that wrongly started to finish and be noticed.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 30));
    EXPECT_EQ(0, g_suspendedRuns.load());
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(STILL_ACTIVE, code);
    // ResumeThread returns the suspend count from before the call: 1 for the suspended thread,
    // then 0 once it has run.
    EXPECT_EQ(1u, ResumeThread(thread));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, INFINITE));
    EXPECT_EQ(1, g_suspendedRuns.load());
    EXPECT_EQ(0u, ResumeThread(thread));
    CloseHandle(thread);
}

unsigned CrtStart(void* argument) {
    return *static_cast<unsigned*>(argument) * 2;
}

TEST(PlatformThread, CrtStartTakesAStackSize) {
    // The thread reads this local through a pointer, so the test waits for it before returning; 21
    // doubled gives the 42 expected below.
    unsigned input = 21;
    unsigned id = 0;
    uintptr_t thread = _beginthreadex(nullptr, 64 * 1024, CrtStart, &input, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    ASSERT_NE(0u, thread);
    HANDLE handle = reinterpret_cast<HANDLE>(thread);
    WaitForSingleObject(handle, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(handle, &code);
    EXPECT_EQ(42u, code);
    CloseHandle(handle);
}

TEST(PlatformThread, ImpossibleStackFailsTheStart) {
    // A stack of 2^62 bytes cannot be reserved, so the start fails with an error instead of
    // returning a handle.
    HANDLE thread = CreateThread(nullptr, SIZE_T(1) << 62, ReturnArgument, nullptr, 0, nullptr);
    EXPECT_EQ(nullptr, thread);
    EXPECT_EQ(ERROR_NOT_ENOUGH_MEMORY, GetLastError());
    EXPECT_EQ(nullptr, CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr));
}

// A thread the stand-in did not start still gets a handle, signalled when it ends.
TEST(PlatformThread, ForeignThreadHandleIsSignalledAtItsEnd) {
    HANDLE handle = nullptr;
    DWORD id = 0;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread foreign([&] {
        id = GetCurrentThreadId();
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The foreign
        // thread must duplicate it itself to get a real handle that works elsewhere.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        SetEvent(ready);
        WaitForSingleObject(release, INFINITE);
    });
    // Once ready is set, handle and id have been written and may be read here. The thread then
    // stays blocked on release, so the short wait below finds it still running.
    WaitForSingleObject(ready, INFINITE);
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(id, GetThreadId(handle));
    EXPECT_NE(GetCurrentThreadId(), id);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(handle, 10));
    SetEvent(release);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(handle, INFINITE));
    foreign.join();
    CloseHandle(handle);
    CloseHandle(ready);
    CloseHandle(release);
}

TEST(PlatformThread, PriorityAcceptsOnlyWindowsLevels) {
    const int levels[] = {THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,       THREAD_PRIORITY_BELOW_NORMAL,
                          THREAD_PRIORITY_NORMAL,       THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST,
                          THREAD_PRIORITY_TIME_CRITICAL};
    for (int level : levels) {
        SCOPED_TRACE(testing::Message() << "level " << level);
        EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), level)) << level;
        EXPECT_EQ(level, GetThreadPriority(GetCurrentThread()));
    }
    // 3 lies between the highest and the time-critical level and is none of them. The refused call
    // leaves the last level set by the loop in force.
    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 3));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(THREAD_PRIORITY_TIME_CRITICAL, GetThreadPriority(GetCurrentThread()));
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
}

TEST(PlatformThread, AffinityReturnsThePreviousMask) {
    HANDLE thread = CreateThread(nullptr, 0, ReturnArgument, nullptr, CREATE_SUSPENDED, nullptr);
    // Each call returns the mask it replaces: first the original, then the 1 set here. An empty
    // mask would allow no processor and is refused.
    DWORD_PTR original = SetThreadAffinityMask(thread, 1);
    EXPECT_NE(0u, original);
    EXPECT_EQ(1u, SetThreadAffinityMask(thread, original));
    EXPECT_EQ(0u, SetThreadAffinityMask(thread, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// Runs on the thread under test, where 0 means the calling thread, and returns its processor count
// as the exit code.
DWORD CountAllowedProcessors(LPVOID) {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return static_cast<DWORD>(CPU_COUNT(&set));
}

// The host confirms the binding from inside the thread.
TEST(PlatformThread, AffinityChosenBeforeTheStartBindsTheThread) {
    HANDLE thread = CreateThread(nullptr, 0, CountAllowedProcessors, nullptr, CREATE_SUSPENDED, nullptr);
    const DWORD_PTR original = SetThreadAffinityMask(thread, ~DWORD_PTR(0));
    // Adding 1 to the complement keeps just the lowest set bit: 1100 in binary gives 0100. The
    // chosen processor is thus one that the thread was allowed before.
    const DWORD_PTR lowest = original & (~original + 1);
    SetThreadAffinityMask(thread, lowest);
    ResumeThread(thread);
    WaitForSingleObject(thread, INFINITE);
    DWORD allowed = 0;
    GetExitCodeThread(thread, &allowed);
    EXPECT_EQ(1u, allowed);
    CloseHandle(thread);
}

TEST(PlatformTls, SlotsArePerThreadAndClearedWhenFreed) {
    DWORD slot = TlsAlloc();
    ASSERT_NE(TLS_OUT_OF_INDEXES, slot);
    int mine = 1;
    EXPECT_EQ(nullptr, TlsGetValue(slot));
    ASSERT_TRUE(TlsSetValue(slot, &mine));
    // Starts out non-null, so a null afterwards proves that the other thread read its own empty
    // slot.
    void* seenElsewhere = &mine;
    std::thread other([&] { seenElsewhere = TlsGetValue(slot); });
    other.join();
    EXPECT_EQ(nullptr, seenElsewhere);
    EXPECT_EQ(&mine, TlsGetValue(slot));
    ASSERT_TRUE(TlsFree(slot));
    EXPECT_FALSE(TlsFree(slot));
    // Windows lets a free slot take a value; handing the slot out again forgets it.
    EXPECT_TRUE(TlsSetValue(slot, &mine));
    DWORD again = TlsAlloc();
    // The freed slot is handed out again, which is needed to show that the value stored while it
    // was free is gone.
    ASSERT_EQ(slot, again);
    EXPECT_EQ(nullptr, TlsGetValue(again));
    TlsFree(again);
}

TEST(PlatformTls, RunsOutOfSlots) {
    std::vector<DWORD> taken;
    for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc()) {
        taken.push_back(slot);
    }
    EXPECT_GE(taken.size(), size_t(TLS_MINIMUM_AVAILABLE));
    // Other code in the process may already hold slots, so the count has an upper bound and no
    // exact value.
    EXPECT_LE(taken.size(), size_t(Platform::kTlsSlotCount));
    for (DWORD slot : taken) {
        TlsFree(slot);
    }
    // Shows that the freed slots can be taken again after running out.
    DWORD slot = TlsAlloc();
    EXPECT_NE(TLS_OUT_OF_INDEXES, slot);
    TlsFree(slot);
}

}  // namespace
