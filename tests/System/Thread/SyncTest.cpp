/*
 * Exercises critical sections, auto-reset events, atomic counters and handle holders with real
 * threads and Win32 objects. The lock tests probe ownership from a second thread, or let six
 * threads add to one plain total. The event tests check what a timed wait returns, then use two
 * events as a strict hand-over between a producer and a consumer. Threads are joined before the
 * test reads their plain results, so those reads need no lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Core/Library.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "System/Thread/Sync.h"

namespace {

// A critical section lets its owner enter again, so a TryEnter on the calling thread would succeed
// even while it is held. The probe therefore runs on a fresh thread, which leaves again at once if
// it got in.
bool HeldElsewhere(CRITICAL_SECTION* section) {
    bool entered = false;
    std::thread other([&] {
        entered = CriticalSection::TryEnter(section);
        if (entered) {
            CriticalSection::Leave(section);
        }
    });
    other.join();
    return !entered;
}

TEST(SyncScopeLock, LeavesOnceWhetherLeftEarlyOrNot) {
    CRITICAL_SECTION section;
    CriticalSection::Init(&section);
    {
        CriticalSection::ScopeLock lock(&section);
        EXPECT_TRUE(HeldElsewhere(&section));
    }
    EXPECT_FALSE(HeldElsewhere(&section));
    // This outer Enter makes an extra leave visible: the scope lock raises the count to 2, its
    // early Leave drops it to 1, and a second leave in the destructor would drop it to 0.
    CriticalSection::Enter(&section);
    {
        CriticalSection::ScopeLock lock(&section);
        lock.Leave();
        // Still held once by the outer Enter; the destructor must not leave again.
        EXPECT_TRUE(HeldElsewhere(&section));
    }
    EXPECT_TRUE(HeldElsewhere(&section));
    CriticalSection::Leave(&section);
    EXPECT_FALSE(HeldElsewhere(&section));
    CriticalSection::Delete(&section);
    EXPECT_EQ(nullptr, section.DebugInfo);
}

TEST(SyncCriticalSection, CountsUnderContention) {
    CRITICAL_SECTION section;
    CriticalSection::Init(&section);
    // A plain long, so lost updates would show: 6 threads times 10000 additions must give exactly
    // 60000.
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CriticalSection::ScopeLock lock(&section);
                ++total;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(60000, total);
    CriticalSection::Delete(&section);
}

TEST(SyncCriticalSectionDeathTest, TryEnterWithoutTheKernelExportEndsTheProgram) {
    // The statement runs in a child process, so removing the export does not affect the other
    // tests.
    EXPECT_DEATH(
        {
            Platform::UnregisterLibraryExport("kernel32.dll", "TryEnterCriticalSection");
            CRITICAL_SECTION section;
            CriticalSection::Init(&section);
            CriticalSection::TryEnter(&section);
        },
        "MutexTryEnter unimplemented on Win9x");
}

TEST(SyncEvent, WaitTimeoutGivesTheHolderOnlyWhenSignalledInTime) {
    HANDLE event = nullptr;
    ASSERT_TRUE(Event::Create(&event));
    EXPECT_EQ(nullptr, Event::WaitTimeout(20, &event));
    std::thread setter([&] {
        Sleep(10);
        Event::Set(event);
    });
    // Success returns the address that was passed in, not the handle value stored there.
    EXPECT_EQ(&event, Event::WaitTimeout(10000, &event));
    setter.join();
    // Auto-reset: the signal was used up by the wait.
    EXPECT_EQ(nullptr, Event::WaitTimeout(0, &event));
    EXPECT_EQ(nullptr, Event::WaitTimeout(0, nullptr));
    EXPECT_TRUE(Event::Close(&event));
    EXPECT_EQ(nullptr, event);
    EXPECT_FALSE(Event::Close(&event));
}

TEST(SyncEvent, ProducerAndConsumerHandOverEveryItem) {
    HANDLE filled = nullptr;
    HANDLE emptied = nullptr;
    ASSERT_TRUE(Event::Create(&filled));
    ASSERT_TRUE(Event::Create(&emptied));
    // Neither slot nor sum is atomic; the alternating events keep the two threads from touching
    // them at the same time.
    int slot = 0;
    long sum = 0;
    std::thread consumer([&] {
        for (int i = 1; i <= 500; ++i) {
            Event::Wait(filled);
            sum += slot;
            Event::Set(emptied);
        }
    });
    for (int i = 1; i <= 500; ++i) {
        slot = i;
        Event::Set(filled);
        Event::Wait(emptied);
    }
    consumer.join();
    EXPECT_EQ(500L * 501 / 2, sum);
    Event::Close(&filled);
    Event::Close(&emptied);
}

TEST(SyncAtomic, ReturnsTheNewValueUnderContention) {
    volatile LONG counter = 0;
    std::atomic<int> sawZero{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                Atomic::Increment(&counter);
                // Each decrement follows the same thread's increment, so the old value is at least
                // 1. Only a returned new value can be 0, and the last decrement of all must
                // produce it.
                if (Atomic::Decrement(&counter) == 0) {
                    sawZero.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, counter);
    EXPECT_GT(sawZero.load(), 0);
    EXPECT_EQ(1, Atomic::Increment(&counter));
}

TEST(SyncHandle, FileHolderClosesOnlyAValidHandle) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    {
        Handle::FileHolder holder;
        EXPECT_EQ(INVALID_HANDLE_VALUE, holder.Get());
        holder.Reset(event);
        EXPECT_EQ(event, holder.Get());
    }
    EXPECT_FALSE(CloseHandle(event));
    { Handle::FileHolder untouched; }
    // Created after the check above, because Windows may give a freed handle value to a new
    // object.
    HANDLE other = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_TRUE(Handle::Close(&other));
    EXPECT_EQ(nullptr, other);
    EXPECT_FALSE(Handle::Close(&other));
}

}  // namespace
