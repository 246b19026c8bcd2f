/*
 * Checks when, how often and on which thread per-thread values are destroyed. Values stored by
 * threads made with Thread::Create go when the procedure returns; values stored by std::thread
 * threads enter a watch table and are destroyed by a separate destructor thread. The tests share
 * global slots and the table's count, so the fixture waits for an empty table before and after
 * each test. Process-exit cases run in child processes and report through the exit code or through
 * lines on stderr.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "System/Thread/Thread.h"
#include "System/Thread/ThreadInternal.h"
#include "System/Thread/ThreadLocalStorage.h"

namespace {

// A value that records how often, and on which thread, it was destroyed.
struct Tracked {
    // Atomic because the tests poll it while another thread may be destroying the value.
    std::atomic<int> destroyed{0};
    std::atomic<DWORD> destroyerId{0};
    std::string destroyerName;
};

// The count is raised last. A test that has seen it reach 1 can then read the plain string
// destroyerName without racing against this thread.
void DestroyTracked(void* value) {
    Tracked* tracked = static_cast<Tracked*>(value);
    Thread::Record* record = Thread::GetCurrentRecord();
    tracked->destroyerName = record ? record->name : "(no record)";
    tracked->destroyerId = GetCurrentThreadId();
    tracked->destroyed.fetch_add(1);
}

// Polls up to 5000 times with 2 ms sleeps, so about 10 seconds at least before it gives up. The
// final load decides the result, which also covers a change during the last sleep.
bool WaitUntil(const std::atomic<int>& value, int wanted) {
    for (int i = 0; i < 5000 && value.load() != wanted; ++i) {
        Sleep(2);
    }
    return value.load() == wanted;
}

bool WaitForEmptyWatchTable() {
    for (int i = 0; i < 5000 && Thread::WatchedValueCount() != 0; ++i) {
        Sleep(2);
    }
    return Thread::WatchedValueCount() == 0;
}

ThreadLocalStorage::Slot g_slotA;
ThreadLocalStorage::Slot g_slotB;
ThreadLocalStorage::Slot g_plainSlot;

class ThreadLocalStorageTest : public testing::Test {
protected:
    // Runs before every test, yet the slots are global: from the second test on, Alloc finds them
    // allocated and keeps their index and destructor. The wait keeps entries of an earlier test
    // out of this test's counts.
    void SetUp() override {
        ASSERT_TRUE(ThreadLocalStorage::Alloc(&g_slotA, DestroyTracked));
        ASSERT_TRUE(ThreadLocalStorage::Alloc(&g_slotB, DestroyTracked));
        ASSERT_TRUE(ThreadLocalStorage::Alloc(&g_plainSlot, nullptr));
        ASSERT_TRUE(WaitForEmptyWatchTable());
    }
    void TearDown() override { EXPECT_TRUE(WaitForEmptyWatchTable()); }
};

using ThreadLocalStorageDeathTest = ThreadLocalStorageTest;

// A thread the core did not start, holding a value in slot A until it is ended.
class HeldForeignThread {
public:
    // The event is manual-reset, so it stays signalled even if End runs before the thread reaches
    // its wait. It is created in the initialiser list, before the thread that uses it starts.
    explicit HeldForeignThread(Tracked* value) : m_release(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        m_thread = std::thread([this, value] {
            ThreadLocalStorage::SetValue(&g_slotA, value);
            WaitForSingleObject(m_release, INFINITE);
        });
        // Returns once the value is watched. Any entry ends this loop, so the table has to be
        // empty beforehand, which SetUp ensures.
        while (Thread::WatchedValueCount() == 0) {
            Sleep(1);
        }
    }
    // The thread must be joined before the event is closed, since it may still be waiting on it.
    ~HeldForeignThread() {
        End();
        CloseHandle(m_release);
    }
    // May be called more than once: after the first join the thread is no longer joinable, so the
    // destructor's call merely sets the event again.
    void End() {
        SetEvent(m_release);
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }

private:
    HANDLE m_release;
    std::thread m_thread;
};

struct CoreValues {
    Tracked* a;
    Tracked* b;
};

uint32_t StoreOnCoreThread(void* argument) {
    CoreValues* values = static_cast<CoreValues*>(argument);
    ThreadLocalStorage::SetValue(&g_slotA, values->a);
    ThreadLocalStorage::SetValue(&g_slotB, values->b);
    // This slot has no destructor. The pointer stored here is not a Tracked, so passing it to
    // DestroyTracked would be an error.
    ThreadLocalStorage::SetValue(&g_plainSlot, values);
    return 0;
}

TEST_F(ThreadLocalStorageTest, AllocKeepsTheFirstIndexAndDestructor) {
    const uint32_t index = g_slotA.complementedIndex;
    // A second Alloc with another destructor still reports success but changes neither the index
    // nor the destructor.
    EXPECT_TRUE(ThreadLocalStorage::Alloc(&g_slotA, nullptr));
    EXPECT_EQ(index, g_slotA.complementedIndex);
    EXPECT_EQ(&DestroyTracked, g_slotA.destructor);
    // A zeroed slot counts as unallocated: reading gives null and storing fails, without
    // allocating an index on the way.
    ThreadLocalStorage::Slot fresh{};
    EXPECT_FALSE(ThreadLocalStorage::IsAllocated(&fresh));
    EXPECT_EQ(nullptr, ThreadLocalStorage::GetValue(&fresh));
    EXPECT_FALSE(ThreadLocalStorage::SetValue(&fresh, &fresh));
}

TEST_F(ThreadLocalStorageTest, CoreThreadValuesAreDestroyedOnceWhenTheProcedureReturns) {
    Tracked a, b;
    CoreValues values{&a, &b};
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(StoreOnCoreThread, &values, &record, "Core values", 0, 0));
    ASSERT_TRUE(Thread::WaitForExit(record));
    // Copied before Release, which may free the record. The checks below do not poll, because the
    // destructors have already run when WaitForExit returns.
    const DWORD id = record->threadId;
    Thread::Release(record);
    EXPECT_EQ(1, a.destroyed.load());
    EXPECT_EQ(1, b.destroyed.load());
    EXPECT_EQ(id, a.destroyerId.load());
    EXPECT_EQ("Core values", a.destroyerName);
    EXPECT_EQ(0, Thread::WatchedValueCount());
}

TEST_F(ThreadLocalStorageTest, RunningDestructorsTwiceDestroysOnce) {
    Tracked a;
    // On this (main) thread nothing is watched.
    ThreadLocalStorage::SetValue(&g_slotA, &a);
    EXPECT_EQ(0, Thread::WatchedValueCount());
    // The first run destroys the value and leaves the slot null, so the second finds nothing to
    // destroy.
    ThreadLocalStorage::RunDestructors();
    ThreadLocalStorage::RunDestructors();
    EXPECT_EQ(1, a.destroyed.load());
    EXPECT_EQ(nullptr, ThreadLocalStorage::GetValue(&g_slotA));
}

TEST_F(ThreadLocalStorageTest, ForeignThreadValuesAreDestroyedByTheDestructorThread) {
    Tracked a, b;
    DWORD foreignId = 0;
    std::thread foreign([&] {
        foreignId = GetCurrentThreadId();
        ThreadLocalStorage::SetValue(&g_slotA, &a);
        ThreadLocalStorage::SetValue(&g_slotB, &b);
        // Entries are counted per value, not per thread: one thread with two slots filled gives 2.
        EXPECT_EQ(2, Thread::WatchedValueCount());
    });
    foreign.join();
    ASSERT_TRUE(WaitUntil(a.destroyed, 1));
    ASSERT_TRUE(WaitUntil(b.destroyed, 1));
    // The name comes from the record of the thread that ran the destructor, which shows that the
    // watching thread did it and not the ending one.
    EXPECT_EQ("Halvorix TLS Destructor", a.destroyerName);
    EXPECT_EQ("Halvorix TLS Destructor", b.destroyerName);
    EXPECT_NE(foreignId, a.destroyerId.load());
    EXPECT_TRUE(WaitForEmptyWatchTable());
    // Leaves time for a mistaken second destruction to happen before the counts are checked again.
    Sleep(20);
    EXPECT_EQ(1, a.destroyed.load());
    EXPECT_EQ(1, b.destroyed.load());
}

TEST_F(ThreadLocalStorageTest, ValuesOfALiveForeignThreadWait) {
    Tracked a;
    HeldForeignThread foreign(&a);
    // Gives the destructor thread time to act too early; the value has to survive while its thread
    // is alive.
    Sleep(30);
    EXPECT_EQ(0, a.destroyed.load());
    foreign.End();
    EXPECT_TRUE(WaitUntil(a.destroyed, 1));
}

TEST_F(ThreadLocalStorageTest, NullOrPlainValuesAreNeverWatched) {
    std::thread foreign([&] {
        ThreadLocalStorage::SetValue(&g_slotA, nullptr);
        ThreadLocalStorage::SetValue(&g_plainSlot, &g_plainSlot);
        EXPECT_EQ(0, Thread::WatchedValueCount());
    });
    foreign.join();
}

TEST_F(ThreadLocalStorageTest, SeventeenthWatchedThreadIsLeftUnwatched) {
    const int watched = Thread::kMaxWatchedValues;
    // One more than the table holds, for the thread that finds it full. Tracked has atomic members
    // and cannot be moved, so the vector gets its full size here and is never resized.
    std::vector<Tracked> values(watched + 1);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < watched; ++i) {
        threads.emplace_back([&, i] {
            ThreadLocalStorage::SetValue(&g_slotA, &values[i]);
            stored.fetch_add(1);
            WaitForSingleObject(release, INFINITE);
        });
    }
    // All the holders must have stored their values first, otherwise the extra thread could still
    // find a free entry.
    ASSERT_TRUE(WaitUntil(stored, watched));
    EXPECT_EQ(watched, Thread::WatchedValueCount());
    threads.emplace_back([&] {
        ThreadLocalStorage::SetValue(&g_slotA, &values[watched]);
        EXPECT_EQ(watched, Thread::WatchedValueCount());
    });
    threads.back().join();
    // The event is manual-reset, so one call releases every waiting thread.
    SetEvent(release);
    for (int i = 0; i < watched; ++i) {
        threads[i].join();
    }
    for (int i = 0; i < watched; ++i) {
        EXPECT_TRUE(WaitUntil(values[i].destroyed, 1)) << i;
    }
    EXPECT_TRUE(WaitForEmptyWatchTable());
    // The value that found no entry is not destroyed at all, even though its thread has ended.
    EXPECT_EQ(0, values[watched].destroyed.load());
    CloseHandle(release);
}

TEST_F(ThreadLocalStorageTest, NoEntryStaysWhenTheDestructorThreadCannotStart) {
    Tracked a;
    std::thread foreign([&] {
        // Makes the next thread start fail. That start belongs to the store below, which must then
        // take its table entry back, or the fixture's wait for an empty table would time out.
        Platform::FailThreadStarts(1);
        ThreadLocalStorage::SetValue(&g_slotA, &a);
        EXPECT_EQ(0, Thread::WatchedValueCount());
    });
    foreign.join();
    Sleep(20);
    EXPECT_EQ(0, a.destroyed.load());
}

// The shutdown does not wait for a watched thread to end: it wakes the destructor thread. It
// runs in a child, since nothing is watched after it.
TEST_F(ThreadLocalStorageDeathTest, ShutdownDestroysTheValuesOfLiveWatchedThreads) {
    // The child judges itself through its exit code. It ends with _Exit, which skips exit handlers
    // and static destructors, so only the explicit shutdown can have destroyed the value.
    EXPECT_EXIT(
        {
            Tracked a;
            HeldForeignThread foreign(&a);
            Thread::Internal::ShutdownThreadLocalStorage();
            const bool destroyedOnce = a.destroyed.load() == 1;
            const bool tableEmpty = Thread::WatchedValueCount() == 0;
            foreign.End();
            std::_Exit(destroyedOnce && tableEmpty ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Runs in a child process whose memory the test cannot see, so each destruction is reported as a
// line on stderr, which the exit matcher receives.
void DestroyAtExit(void* value) {
    delete static_cast<int*>(value);
    std::fputs("value destroyed\n", stderr);
}

ThreadLocalStorage::Slot g_exitSlot;

// Counts occurrences that do not overlap, as the search resumes behind each match: "aa" occurs
// twice in "aaaa". The part must not be empty, or the search would never advance.
size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

bool DestroyedOnce(int values, const std::string& output) {
    return CountOf(output, "value destroyed") == static_cast<size_t>(values);
}

// The process ends right after foreign threads stored their values, while their destructor
// threads are still starting: each value is destroyed exactly once before the allocator goes,
// and no destructor thread is left running into the allocator's shutdown (which the address
// sanitizer reports as a leak or a use after free, or which hangs).
TEST_F(ThreadLocalStorageDeathTest, ExitDestroysTheValuesOfDestructorThreadsStillStarting) {
    // Threads 1, 3, 5 and 7 sleep on, while 0, 2, 4 and 6 end at once. Several rounds vary the
    // timing between the exit and the starting destructor threads.
    constexpr int kThreads = 8;
    for (int round = 0; round < 5; ++round) {
        EXPECT_EXIT(
            {
                ThreadLocalStorage::Alloc(&g_exitSlot, DestroyAtExit);
                std::atomic<int> stored{0};
                for (int i = 0; i < kThreads; ++i) {
                    // Half end at once, half are still running when the process ends.
                    std::thread([&stored, i] {
                        ThreadLocalStorage::SetValue(&g_exitSlot, new int(i));
                        // Raised after the store, so once the main thread counts 8, every value is
                        // in its slot.
                        stored.fetch_add(1);
                        if (i % 2) {
                            Sleep(INFINITE);
                        }
                    }).detach();
                }
                while (stored.load() != kThreads) {
                    SwitchToThread();
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0),
            testing::Truly([](const std::string& output) { return DestroyedOnce(kThreads, output); }))
            << "round " << round;
    }
}

// A foreign thread that ends the process: its value was handed to its destructor thread, so the
// exit's own cleanup of the calling thread must not destroy it a second time.
TEST_F(ThreadLocalStorageDeathTest, ExitFromAForeignThreadDestroysItsValueOnce) {
    EXPECT_EXIT(
        {
            ThreadLocalStorage::Alloc(&g_exitSlot, DestroyAtExit);
            std::thread([] {
                // The child's main thread sleeps for good, so this thread is the one that runs the
                // exit handling while its own slot is still filled.
                ThreadLocalStorage::SetValue(&g_exitSlot, new int(1));
                std::exit(0);
            }).detach();
            Sleep(INFINITE);
        },
        testing::ExitedWithCode(0), testing::Truly([](const std::string& output) { return DestroyedOnce(1, output); }));
}

std::atomic<int> g_factoryCalls{0};

void* MakeCounter(void* argument) {
    ++g_factoryCalls;
    return new int(*static_cast<int*>(argument));
}

void DeleteCounter(void* value) {
    delete static_cast<int*>(value);
}

ThreadLocalStorage::Slot g_lazySlot;

// Returns 1 if both calls gave the same pointer to a value of 5. The seed can live on the stack
// because MakeCounter copies it.
uint32_t UseLazyValue(void*) {
    int seed = 5;
    void* first = ThreadLocalStorage::GetOrCreate(&g_lazySlot, MakeCounter, &seed, DeleteCounter);
    void* second = ThreadLocalStorage::GetOrCreate(&g_lazySlot, MakeCounter, &seed, DeleteCounter);
    return first && first == second && *static_cast<int*>(first) == 5;
}

TEST_F(ThreadLocalStorageTest, GetOrCreateMakesOneValuePerThread) {
    g_factoryCalls = 0;
    Thread::Record* records[2] = {};
    for (Thread::Record*& record : records) {
        ASSERT_TRUE(Thread::Create(UseLazyValue, nullptr, &record, "Lazy", 0, 0));
    }
    for (Thread::Record* record : records) {
        Thread::WaitForExit(record);
        EXPECT_EQ(1u, record->result);
        Thread::Release(record);
    }
    // Two threads with two calls each, but one factory call per thread.
    EXPECT_EQ(2, g_factoryCalls);
    EXPECT_EQ(&DeleteCounter, g_lazySlot.destructor);
}

TEST_F(ThreadLocalStorageTest, GetOrCreateGivesNullWithoutSlots) {
    std::vector<DWORD> taken;
    // Uses up every TLS index of the process, so the fresh slot below cannot get one. They are
    // freed at the end, as later tests in this process need them.
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) {
        taken.push_back(index);
    }
    ThreadLocalStorage::Slot slot{};
    int seed = 1;
    g_factoryCalls = 0;
    EXPECT_EQ(nullptr, ThreadLocalStorage::GetOrCreate(&slot, MakeCounter, &seed, DeleteCounter));
    // The slot is secured before the factory runs; otherwise a value would be made with nowhere to
    // keep it.
    EXPECT_EQ(0, g_factoryCalls);
    EXPECT_FALSE(ThreadLocalStorage::IsAllocated(&slot));
    for (DWORD index : taken) {
        TlsFree(index);
    }
}

}  // namespace
