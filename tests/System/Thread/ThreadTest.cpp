/*
 * Tests thread records from creation to release, together with priorities, affinity masks, joining
 * and one-time initialisation. A record is shared by its creator and its thread, and leaves the
 * registry when the last of them lets go. Several tests therefore duplicate the thread handle
 * first: waiting on the copy proves that the thread has really ended, even after the record is
 * gone. The registry is searched by pointer value, so a released record can still be looked up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Platform/Process/Sync.h"
#include "Platform/Process/Thread.h"
#include "System/Thread/Thread.h"

namespace {

// Compares addresses and never reads through the record, so it may be called with a pointer whose
// record has already been freed.
bool IsRegistered(Thread::Record* record) {
    struct Search {
        Thread::Record* wanted;
        bool found;
    } search{record, false};
    // The callback is a plain function pointer, so the lambda captures nothing and the search
    // state travels through the context argument.
    Thread::ForEachRecord(
        [](Thread::Record* candidate, void* context) {
            Search* s = static_cast<Search*>(context);
            s->found = s->found || candidate == s->wanted;
        },
        &search);
    return search.found;
}

size_t RegisteredCount() {
    size_t count = 0;
    Thread::ForEachRecord([](Thread::Record*, void* context) { ++*static_cast<size_t*>(context); }, &count);
    return count;
}

// The copy stays valid after the original handle is closed, and the caller must close it. If
// duplication fails, the result is null.
HANDLE Duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    return copy;
}

uint32_t Twice(void* argument) {
    return *static_cast<uint32_t*>(argument) * 2;
}

uint32_t WaitForEvent(void* event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 7;
}

TEST(ThreadRecord, RunsTheProcedureAndKeepsItsResult) {
    uint32_t input = 21;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(Twice, &input, &record, "Doubler", 0, 0));
    ASSERT_NE(nullptr, record);
    EXPECT_STREQ("Doubler", record->name);
    EXPECT_NE(nullptr, record->handle);
    EXPECT_NE(0u, record->threadId);
    EXPECT_TRUE(Thread::WaitForExit(record));
    EXPECT_FALSE(Thread::IsAlive(record));
    EXPECT_EQ(42u, record->result);
    EXPECT_EQ(Thread::kRunStateFinished, record->runState);
    // Waiting again for a thread that has finished also succeeds.
    EXPECT_TRUE(Thread::WaitForExit(record));
    EXPECT_TRUE(Thread::Release(record));
}

TEST(ThreadRecord, UnnamedThreadGetsAnEmptyName) {
    uint32_t input = 1;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(Twice, &input, &record, nullptr, 0, 64 * 1024));
    EXPECT_STREQ("", record->name);
    Thread::WaitForExit(record);
    EXPECT_EQ(2u, record->result);
    Thread::Release(record);
}

// The creator lets go first: the record lives on until the thread drops its own reference.
TEST(ThreadRecord, ThreadFreesTheRecordWhenItIsTheLastHolder) {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitForEvent, go, &record, "Last holder", 0, 0));
    // Taken while the creator still holds a reference, since the record and its handle may go at
    // any time after Release.
    HANDLE ended = Duplicate(record->handle);
    // One reference belongs to the creator and one to the thread, which is blocked on the event
    // and so cannot have dropped its own yet.
    EXPECT_EQ(2, record->referenceCount);
    Thread::Release(record);
    EXPECT_TRUE(IsRegistered(record));
    SetEvent(go);
    // By the time the thread's handle is signalled, the thread has dropped its reference, so the
    // registry check below does not race with it.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended, INFINITE));
    EXPECT_FALSE(IsRegistered(record));
    CloseHandle(ended);
    CloseHandle(go);
}

// The thread ends first: the creator's release frees the record.
TEST(ThreadRecord, CreatorFreesTheRecordWhenItIsTheLastHolder) {
    uint32_t input = 3;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(Twice, &input, &record, "Short", 0, 0));
    HANDLE ended = Duplicate(record->handle);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended, INFINITE));
    EXPECT_TRUE(IsRegistered(record));
    // The thread's reference is gone, and the creator's alone keeps the record readable.
    EXPECT_EQ(1, record->referenceCount);
    Thread::Release(record);
    EXPECT_FALSE(IsRegistered(record));
    CloseHandle(ended);
}

TEST(ThreadRecord, FailedStartIsReportedAndLeavesNothingBehind) {
    uint32_t input = 1;
    const size_t before = RegisteredCount();
    // Starts as a non-null dummy, so the null seen below must have been written by the failed
    // Create.
    Thread::Record* record = reinterpret_cast<Thread::Record*>(&input);
    Platform::FailThreadStarts(1);
    EXPECT_FALSE(Thread::Create(Twice, &input, &record, "Never", 0, 0));
    EXPECT_EQ(nullptr, record);
    EXPECT_EQ(before, RegisteredCount());

    Platform::FailThreadStarts(1);
    EXPECT_FALSE(Thread::CreateSimple(Twice, &input, "Never either"));
    EXPECT_EQ(before, RegisteredCount());

    // A missing procedure and a missing place for the record are both refused.
    EXPECT_FALSE(Thread::Create(nullptr, &input, &record, "No procedure", 0, 0));
    EXPECT_FALSE(Thread::Create(Twice, &input, nullptr, "Nowhere to put it", 0, 0));
}

std::atomic<int> g_suspendedRuns{0};

uint32_t CountRun(void*) {
    g_suspendedRuns.fetch_add(1);
    return 0;
}

TEST(ThreadRecord, SuspendedThreadWaitsForResumeAndRunState) {
    g_suspendedRuns = 0;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(CountRun, nullptr, &record, "Held", Thread::kCreateSuspended, 0));
    EXPECT_EQ(Thread::kRunStateSuspended, record->runState);
    EXPECT_TRUE(Thread::IsAlive(record));
    // Resuming is not enough: the thread then waits until runState says it may run. The sleep
    // gives it time to run the procedure too early.
    ResumeThread(record->handle);
    Sleep(30);
    EXPECT_EQ(0, g_suspendedRuns.load());
    // The second half of the release; without it the wait below would not end.
    InterlockedExchange(&record->runState, Thread::kRunStateRunning);
    EXPECT_TRUE(Thread::WaitForExit(record));
    EXPECT_EQ(1, g_suspendedRuns.load());
    Thread::Release(record);
}

Thread::Record* g_seenRecord;

uint32_t RememberCurrentRecord(void*) {
    g_seenRecord = Thread::GetCurrentRecord();
    return 0;
}

TEST(ThreadRecord, CurrentRecordIsSetOnCoreThreadsOnly) {
    // The main thread has a record too, although no procedure was started for it.
    Thread::Record* main = Thread::GetCurrentRecord();
    ASSERT_NE(nullptr, main);
    EXPECT_EQ(GetCurrentThreadId(), main->threadId);
    EXPECT_EQ(nullptr, main->procedure);
    EXPECT_EQ(Thread::kRunStateRunning, main->runState);

    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(RememberCurrentRecord, nullptr, &record, "Self", 0, 0));
    Thread::WaitForExit(record);
    EXPECT_EQ(record, g_seenRecord);
    Thread::Release(record);

    // Starts non-null, so the null checked below really came from the call on the other thread.
    Thread::Record* foreign = main;
    std::thread other([&] { foreign = Thread::GetCurrentRecord(); });
    other.join();
    EXPECT_EQ(nullptr, foreign);
}

TEST(ThreadRecord, ConcurrentCreatorsLeaveNoRecordBehind) {
    const size_t before = RegisteredCount();
    std::vector<std::thread> creators;
    std::atomic<int> finished{0};
    for (int c = 0; c < 4; ++c) {
        creators.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                uint32_t input = static_cast<uint32_t>(i);
                Thread::Record* record = nullptr;
                ASSERT_TRUE(Thread::Create(Twice, &input, &record, "Churn", 0, 0));
                // The thread reads input from this loop's stack, so it has to finish before the
                // iteration ends.
                Thread::WaitForExit(record);
                if (record->result == input * 2) {
                    finished.fetch_add(1);
                }
                Thread::Release(record);
            }
        });
    }
    for (std::thread& creator : creators) {
        creator.join();
    }
    // 4 creators times 25 threads give 100 correct results.
    EXPECT_EQ(100, finished.load());
    EXPECT_EQ(before, RegisteredCount());
}

// The middle levels 1 to 5 map to -2 to 2 in steps of one, while 0 and 6 jump to the Windows
// extremes -15 and 15.
TEST(ThreadPriority, LevelsMapToWindowsPriorities) {
    const struct {
        int level;
        int windows;
    } rows[] = {{0, -15}, {1, -2}, {2, -1}, {3, 0}, {4, 1}, {5, 2}, {6, 15}};
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(WaitForEvent, go, &record, "Priorities", 0, 0));
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "level " << row.level);
        EXPECT_TRUE(Thread::SetPriority(record, row.level)) << row.level;
        EXPECT_EQ(row.windows, GetThreadPriority(record->handle));
        int level = -1;
        EXPECT_TRUE(Thread::GetPriority(record, &level));
        EXPECT_EQ(row.level, level);
    }
    EXPECT_FALSE(Thread::SetPriority(record, 7));
    EXPECT_FALSE(Thread::SetPriority(record, -1));
    // The last row left the thread at 15, and the two refused levels must not have changed that.
    EXPECT_EQ(15, GetThreadPriority(record->handle));
    SetEvent(go);
    Thread::WaitForExit(record);
    Thread::Release(record);
    CloseHandle(go);
}

TEST(ThreadAffinity, MaskAndValidity) {
    const int32_t count = static_cast<int32_t>(std::thread::hardware_concurrency());
    // Shifting a 32-bit value by 32 is undefined, so 32 or more processors take the full mask
    // directly. With 8 processors the result is 0xFF.
    const uint32_t all = count >= 32 ? 0xFFFFFFFFu : (1u << count) - 1;
    // Mode 0 picks one processor, with its index wrapped into 32 bits: 33 gives bit 1, so mask 2,
    // and -1 gives bit 31. Mode 1 means all processors, and other modes fall back to mask 1. The
    // mask is computed even for invalid settings, so validity is checked separately.
    const struct {
        Thread::AffinitySettings settings;
        uint32_t mask;
        bool valid;
    } rows[] = {
        {{0, 0}, 1u, true},
        {{0, count - 1}, 1u << ((count - 1) % 32), true},
        {{0, count}, 1u << (count % 32), false},
        {{0, 33}, 2u, 33 < count},
        {{0, -1}, 1u << 31, false},
        {{1, 0}, all, true},
        {{2, 0}, 1u, false},
        {{-1, 0}, 1u, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.mask, Thread::AffinityMask(row.settings)) << row.settings.mode << "/" << row.settings.index;
        EXPECT_EQ(row.valid, Thread::IsValidAffinity(row.settings)) << row.settings.mode << "/" << row.settings.index;
    }
}

struct Joined {
    HANDLE stop;
    std::atomic<bool> sawStop{false};
};

uint32_t RunUntilStopped(void* argument) {
    Joined* joined = static_cast<Joined*>(argument);
    WaitForSingleObject(joined->stop, INFINITE);
    joined->sawStop = true;
    return 0;
}

TEST(ThreadJoinList, DestructionStopsAndJoinsEveryWaiter) {
    Joined joined[3];
    std::vector<HANDLE> ended;
    {
        Thread::JoinList list;
        for (Joined& entry : joined) {
            // Auto-reset, with one event per thread, so a signal wakes just the thread it is meant
            // for.
            entry.stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            HANDLE spare = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            Thread::Record* record = nullptr;
            ASSERT_TRUE(Thread::Create(RunUntilStopped, &entry, &record, "Joined", 0, 0));
            // Duplicated before the list takes the record, so the thread can still be checked
            // after the list is destroyed.
            ended.push_back(Duplicate(record->handle));
            list.Add(record, entry.stop, spare);
        }
    }
    for (size_t i = 0; i < 3; ++i) {
        // The flag is set after the wait returns, so it shows that the thread was signalled and
        // not merely abandoned.
        EXPECT_TRUE(joined[i].sawStop.load());
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ended[i], INFINITE));
        // The list closed the events it owned.
        EXPECT_FALSE(CloseHandle(joined[i].stop));
        CloseHandle(ended[i]);
    }
}

TEST(ThreadJoin, FinishedThreadIsNotWaitedFor) {
    uint32_t input = 2;
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(Twice, &input, &record, "Done", 0, 0));
    HANDLE ended = Duplicate(record->handle);
    Thread::WaitForExit(record);
    // Built by hand as an active waiter with one event. Nobody is left to react to that event, so
    // Join has to return without an answer; it then clears the fields and releases the record.
    Thread::JoinList::Waiter waiter{record, CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr, 1};
    Thread::Join(waiter);
    EXPECT_EQ(0, waiter.active);
    EXPECT_EQ(nullptr, waiter.thread);
    EXPECT_EQ(nullptr, waiter.eventA);
    // WaitForExit can return before the thread has dropped its own reference, so the end of the
    // thread is awaited before the registry is searched.
    WaitForSingleObject(ended, INFINITE);
    EXPECT_FALSE(IsRegistered(record));
    CloseHandle(ended);
}

std::atomic<int> g_initialiserRuns{0};

// The sleep keeps the initialiser running long enough for other threads to arrive in the middle of
// it.
void SlowInitialiser() {
    Sleep(20);
    g_initialiserRuns.fetch_add(1);
}

TEST(ThreadRunOnce, OneThreadInitialisesAndTheOthersWaitForIt) {
    g_initialiserRuns = 0;
    Thread::Once once{};
    std::atomic<int> sawDone{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            Thread::RunOnce(once, SlowInitialiser);
            // Checked right after RunOnce returns: a thread let through too early would still read
            // 0 here and be missing from the 8.
            if (g_initialiserRuns.load() == 1) {
                sawDone.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    Thread::RunOnce(once, SlowInitialiser);
    EXPECT_EQ(1, g_initialiserRuns.load());
    EXPECT_EQ(8, sawDone.load());
}

}  // namespace
