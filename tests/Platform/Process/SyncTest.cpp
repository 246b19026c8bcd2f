/*
 * Checks critical sections, interlocked operations, events, mutexes and the wait functions, first
 * on one thread and then with threads competing. Competing threads are joined before their results
 * are judged, so plain variables can carry those results back. Timeouts of 0 poll a state without
 * blocking, while long ones only keep a broken wake-up from hanging the run. Named objects are
 * visible throughout the process, so a test has to close all its handles to a name before that
 * name counts as new again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"

namespace {

// The section is entered twice, so it takes two leaves before another thread can have it. The
// tries that matter run on other threads, because the owner's own try succeeds at any depth.
TEST(CriticalSection, IsReentrantAndExcludesOtherThreads) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    bool otherGotIt = true;
    std::thread other([&] { otherGotIt = TryEnterCriticalSection(&section) != FALSE; });
    other.join();
    EXPECT_FALSE(otherGotIt);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    std::thread after([&] {
        otherGotIt = TryEnterCriticalSection(&section) != FALSE;
        if (otherGotIt) {
            LeaveCriticalSection(&section);
        }
    });
    after.join();
    EXPECT_TRUE(otherGotIt);
    DeleteCriticalSection(&section);
    // Deleting the section leaves DebugInfo null.
    EXPECT_EQ(nullptr, section.DebugInfo);
}

TEST(CriticalSection, SerialisesIncrementsUnderContention) {
    // Without a spin count a waiter sleeps at once; with one it tries again first.
    for (const DWORD spins : {0u, 1000u}) {
        CRITICAL_SECTION section;
        InitializeCriticalSectionAndSpinCount(&section, spins);
        // A plain long on purpose: only the section protects it, so an increment lost to a race
        // leaves the total below 160000.
        long counter = 0;
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 20000; ++i) {
                    EnterCriticalSection(&section);
                    // The nested entry checks that the inner leave does not let a waiter in while
                    // the outer one still holds.
                    EnterCriticalSection(&section);
                    ++counter;
                    LeaveCriticalSection(&section);
                    LeaveCriticalSection(&section);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(8 * 20000, counter) << spins << " spins";
        DeleteCriticalSection(&section);
    }
}

TEST(CriticalSection, AWaiterThatSpunOutStillWaitsForTheHolder) {
    CRITICAL_SECTION section;
    InitializeCriticalSectionAndSpinCount(&section, 100);
    EnterCriticalSection(&section);
    // The flag is set before the section is left, so a waiter that enters in its turn sees it as
    // true. Set after the leave, it could still be false for a waiter that entered correctly.
    std::atomic<bool> released{false};
    std::atomic<bool> enteredBeforeRelease{false};
    std::thread waiter([&] {
        EnterCriticalSection(&section);
        enteredBeforeRelease = !released.load();
        LeaveCriticalSection(&section);
    });
    // Far longer than a hundred tries take.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    released = true;
    LeaveCriticalSection(&section);
    waiter.join();
    EXPECT_FALSE(enteredBeforeRelease);
    DeleteCriticalSection(&section);
}

// Increment and decrement return the new value, the exchange calls the old one. The value goes 5,
// 6, 5, then 9, then 12 after adding 3. Comparing with 7 leaves 12 in place, and comparing with 12
// stores 1; both return 12.
TEST(Interlocked, ReturnValuesFollowWindows) {
    volatile LONG value = 5;
    EXPECT_EQ(6, InterlockedIncrement(&value));
    EXPECT_EQ(5, InterlockedDecrement(&value));
    EXPECT_EQ(5, InterlockedExchange(&value, 9));
    EXPECT_EQ(9, InterlockedExchangeAdd(&value, 3));
    EXPECT_EQ(12, InterlockedCompareExchange(&value, 1, 7));
    EXPECT_EQ(12, value);
    EXPECT_EQ(12, InterlockedCompareExchange(&value, 1, 12));
    EXPECT_EQ(1, value);
    // A value above 32 bits would expose an operation that cuts it to a LONG.
    volatile LONGLONG wide = 1LL << 40;
    EXPECT_EQ((1LL << 40) + 1, InterlockedIncrement64(&wide));
    EXPECT_EQ((1LL << 40) + 1, InterlockedCompareExchange64(&wide, 3, (1LL << 40) + 1));
    EXPECT_EQ(3, wide);
    int a = 0, b = 0;
    void* volatile pointer = &a;
    // The new value comes before the expected one: the pointer holds &a, so &b is stored and &a
    // returned.
    EXPECT_EQ(&a, InterlockedCompareExchangePointer(&pointer, &b, &a));
    EXPECT_EQ(&b, InterlockedExchangePointer(&pointer, nullptr));
    EXPECT_EQ(nullptr, pointer);
}

TEST(Interlocked, CountsUnderContention) {
    volatile LONG counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                InterlockedIncrement(&counter);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(8 * 50000, counter);
}

// The successful wait consumes the signal, so the next wait times out although nobody reset the
// event.
TEST(Event, AutoResetReleasesOneWaitPerSignal) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 10));
    EXPECT_TRUE(CloseHandle(event));
}

// The third argument makes the event start out signalled, and both waits succeed because neither
// consumes the signal.
TEST(Event, ManualResetStaysSignalledUntilReset) {
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    ResetEvent(event);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    CloseHandle(event);
}

TEST(Event, SignalFromAnotherThreadWakesTimedWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::thread setter([&] {
        Sleep(20);
        SetEvent(event);
    });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    setter.join();
    CloseHandle(event);
}

// Every signal of an auto-reset event is consumed by exactly one waiter.
TEST(Event, AutoResetHandsEachSignalToOneOfManyWaiters) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 6; ++t) {
        waiters.emplace_back([&] {
            // The order matters: event at index 0 gives WAIT_OBJECT_0 and keeps the loop going,
            // while done at index 1 ends it. As a manual-reset event, done stays signalled and
            // releases all six waiters.
            HANDLE handles[2] = {event, done};
            while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) {
                woken.fetch_add(1);
            }
        });
    }
    const int signals = 300;
    for (int i = 0; i < signals; ++i) {
        SetEvent(event);
        // Setting an event that is already signalled adds nothing, so two quick signals would
        // merge into one. Each signal is therefore seen to be consumed before the next is sent.
        while (woken.load() <= i) {
            SwitchToThread();
        }
    }
    SetEvent(done);
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(signals, woken.load());
    CloseHandle(event);
    CloseHandle(done);
}

// The narrow and the wide name reach the same event through two different handles, and the last
// error tells a new event from one found. Closing both handles drops the event, so the third
// creation starts unsignalled although the first one was set.
TEST(Event, NamedEventsAreSharedWhileOpen) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "Hx.Test.Shared");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"Hx.Test.Shared");
    EXPECT_EQ(ERROR_ALREADY_EXISTS, GetLastError());
    ASSERT_NE(first, second);
    SetEvent(first);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0));
    CloseHandle(first);
    CloseHandle(second);
    HANDLE fresh = CreateEventA(nullptr, TRUE, FALSE, "Hx.Test.Shared");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError());
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(fresh, 0));
    CloseHandle(fresh);
}

TEST(Wait, AllNeedsEverySignalAndAnyReportsTheFirstIndex) {
    HANDLE events[3];
    for (HANDLE& event : events) {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    SetEvent(events[2]);
    // A wait for any object returns the lowest signalled index: 2 while only the last event is
    // set, 0 once all of them are.
    EXPECT_EQ(WAIT_OBJECT_0 + 2, WaitForMultipleObjects(3, events, FALSE, 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForMultipleObjects(3, events, TRUE, 0));
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, events, FALSE, 0));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(3, events, TRUE, 0));
    ResetEvent(events[1]);
    // The array starts at events[1], which was just reset, so the signalled events[2] has index 1.
    // Index 2, the count of handles, would report waiting input instead.
    EXPECT_EQ(WAIT_OBJECT_0 + 1, MsgWaitForMultipleObjects(2, events + 1, FALSE, INFINITE, QS_ALLINPUT));
    for (HANDLE event : events) {
        CloseHandle(event);
    }
}

TEST(Wait, BadHandlesFailTheWait) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    CloseHandle(event);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    // A wait on no handles fails because of its count, so the error is a bad parameter and not a
    // bad handle.
    EXPECT_EQ(WAIT_FAILED, WaitForMultipleObjects(0, nullptr, FALSE, 0));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(SetEvent(nullptr));
}

// A wait holds its own reference: closing the last handle meanwhile must not free the event.
TEST(Wait, ObjectOutlivesItsHandleWhileWaitedOn) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE copy = nullptr;
    // The copy keeps the event reachable for SetEvent once the handle used by the waiter is
    // closed.
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    std::atomic<DWORD> result{WAIT_FAILED};
    std::thread waiter([&] { result = WaitForSingleObject(event, 10000); });
    // Gives the waiter time to begin its wait; it has to find the handle open before the next line
    // closes it.
    Sleep(20);
    CloseHandle(event);
    SetEvent(copy);
    waiter.join();
    EXPECT_EQ(WAIT_OBJECT_0, result.load());
    CloseHandle(copy);
}

}  // namespace

namespace {

TEST(Mutex, NamedMutexesAreFoundWhileHeldAndOwnedOnlyByTheirThread) {
    HANDLE first = CreateMutexA(nullptr, TRUE, "hx-test-mutex");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    HANDLE second = CreateMutexA(nullptr, FALSE, "hx-test-mutex");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, "Local\\hx-test-mutex");
    ASSERT_NE(opened, nullptr);

    BOOL releasedElsewhere = TRUE;
    // Ownership belongs to the thread and not to the handle, so another thread cannot release
    // through the same handle.
    std::thread other([&] { releasedElsewhere = ReleaseMutex(first); });
    other.join();
    EXPECT_FALSE(releasedElsewhere);
    EXPECT_TRUE(ReleaseMutex(first));
    // Initial ownership counts once, and the release above used it up.
    EXPECT_FALSE(ReleaseMutex(first));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(opened));
    // The name lives as long as some handle to the mutex, so it is gone after the third close.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "hx-test-mutex"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE again = CreateMutexA(nullptr, FALSE, "hx-test-mutex");
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the name was given back";
    EXPECT_TRUE(CloseHandle(again));
    // A backslash is accepted only after a known namespace prefix; any other one makes the name a
    // missing path.
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "Other\\name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
