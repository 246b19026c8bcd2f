/*
 * Runs small tasks on worker pools and checks how workers are started, reused, put to sleep and
 * stopped. A task is a plain function with one pointer argument, so the tests pass a Gate, a Seen
 * or an atomic on their own stack and wait until the task has reported through it. A pool at its
 * maximum refuses a task instead of queueing it, which is why many hand-offs are retried through
 * WaitUntil. The last test leaves the pools aside and checks the affinity call itself.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "System/Jobs/ThreadPool.h"
#include "TestJobs.h"

namespace {

using JobsTest::WaitUntil;

// Blocks tasks until opened; counts how many wait at once.
struct Gate {
    std::atomic<bool> open{false};
    std::atomic<int> waiting{0};

    void Pass() {
        // Counted before the wait, so a test can see from outside that a worker is really held
        // here.
        ++waiting;
        while (!open.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --waiting;
    }
};

uint32_t PassGate(void* gate) {
    static_cast<Gate*>(gate)->Pass();
    return 0;
}

// What a task saw of its worker. Only the done flag is atomic: the other fields may be read once
// it is true, because the worker writes it last.
struct Seen {
    std::atomic<bool> done{false};
    std::string name;
    std::thread::id thread;
    int priority = -1;
    Thread::AffinitySettings affinity = {-1, -1};
};

uint32_t RecordWorker(void* argument) {
    Seen* seen = static_cast<Seen*>(argument);
    // The result is checked for null, and a thread without a record leaves an empty name and a
    // priority of -1.
    Thread::Record* self = Thread::GetCurrentRecord();
    seen->name = self ? self->name : "";
    seen->thread = std::this_thread::get_id();
    if (self) {
        Thread::GetPriority(self, &seen->priority);
        seen->affinity = self->affinity;
    }
    // Must stay the last access: as soon as the flag is set, the test may read the fields and let
    // the object go out of scope.
    seen->done = true;
    return 0;
}

TEST(ThreadPoolTest, RunDetachedRunsOnANamedWorkerOfTheDefaultPool) {
    Seen seen;
    // A null pool selects the default pool.
    ASSERT_TRUE(Thread::RunDetached(&RecordWorker, &seen, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return seen.done.load(); }));
    EXPECT_EQ(seen.name, "Halvorix Thread Pool Worker");
    EXPECT_NE(seen.thread, std::this_thread::get_id());
}

TEST(ThreadPoolTest, DefaultPoolGrowsWhenItsWorkerIsBusy) {
    // Two tasks that wait for each other finish only if the pool has no maximum.
    std::atomic<int> arrived{0};
    // The lambda captures nothing, so it converts to the plain function pointer a task needs, and
    // its state comes in through the argument.
    auto meet = [](void* counter) -> uint32_t {
        auto* count = static_cast<std::atomic<int>*>(counter);
        ++*count;
        while (count->load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The second count marks the way out. Two arrivals and two exits make 4, and by then
        // neither task touches the counter on the test's stack again.
        ++*count;
        return 0;
    };
    ASSERT_TRUE(Thread::RunDetached(meet, &arrived, nullptr));
    ASSERT_TRUE(Thread::RunDetached(meet, &arrived, nullptr));
    EXPECT_TRUE(WaitUntil([&] { return arrived.load() == 4; }));
}

TEST(ThreadPoolTest, PoolAtItsMaximumRefusesUntilAWorkerIsIdleAgain) {
    Thread::Pool pool;
    // The first two numbers are the workers started at once and the most the pool may have.
    pool.Create(2, 2, Thread::AffinitySettings{1, 0});
    EXPECT_EQ(pool.GetWorkerCount(), 2u);
    Gate gate;
    ASSERT_TRUE(Thread::RunDetached(&PassGate, &gate, &pool));
    ASSERT_TRUE(Thread::RunDetached(&PassGate, &gate, &pool));
    ASSERT_TRUE(WaitUntil([&] { return gate.waiting.load() == 2; }));
    EXPECT_FALSE(Thread::RunDetached(&PassGate, &gate, &pool));

    gate.open = true;
    Seen seen;
    // A worker is not idle the moment the gate opens, so the hand-off is repeated until one takes
    // it. WaitUntil stops at the first success, so the task is handed over once.
    ASSERT_TRUE(WaitUntil([&] { return Thread::RunDetached(&RecordWorker, &seen, &pool); }));
    ASSERT_TRUE(WaitUntil([&] { return seen.done.load(); }));
    EXPECT_EQ(pool.GetWorkerCount(), 2u) << "idle workers are reused, none added";
}

TEST(ThreadPoolTest, PoolStartsWorkersOnDemandUpToItsMaximum) {
    Thread::Pool pool;
    pool.Create(1, 3, Thread::AffinitySettings{1, 0});
    Gate gate;
    // The first task takes the worker that is there, and the other two make the pool start one
    // more each.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Thread::RunDetached(&PassGate, &gate, &pool)) << i;
    }
    EXPECT_EQ(pool.GetWorkerCount(), 3u);
    EXPECT_FALSE(Thread::RunDetached(&PassGate, &gate, &pool));
    gate.open = true;
}

TEST(ThreadPoolTest, WorkerAsleepOnItsEventWakesForTheNextTask) {
    Thread::Pool pool;
    pool.Create(1, 1, Thread::AffinitySettings{1, 0});
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // long past the spin
        Seen seen;
        // In later rounds the worker may have set the flag and still be on its way back to idle,
        // so a refusal is not yet an error.
        ASSERT_TRUE(WaitUntil([&] { return Thread::RunDetached(&RecordWorker, &seen, &pool); }));
        ASSERT_TRUE(WaitUntil([&] { return seen.done.load(); })) << round;
    }
}

TEST(ThreadPoolTest, NoTaskIsLostWhenHandOffsRaceWithSleepingWorkers) {
    Thread::Pool pool;
    pool.Create(2, 2, Thread::AffinitySettings{1, 0});
    std::atomic<int> ran{0};
    auto count = [](void* counter) -> uint32_t {
        auto* ran = static_cast<std::atomic<int>*>(counter);
        // Every seventh task, starting with the first, takes longer, so the two workers become
        // idle at changing moments.
        if (ran->fetch_add(1) % 7 == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return 0;
    };
    constexpr int kTasks = 2000;
    for (int i = 0; i < kTasks; ++i) {
        // With both workers busy the pool refuses, and the task is offered again until it is
        // taken. Each accepted task must then run.
        ASSERT_TRUE(WaitUntil([&] { return Thread::RunDetached(count, &ran, &pool); })) << i;
        // This makes 20 pauses in 2000 tasks, so the hand-offs meet sleeping workers as well as
        // busy ones.
        if (i % 100 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the workers fall asleep
        }
    }
    // A lost task would leave the count below 2000 and let the wait run out.
    EXPECT_TRUE(WaitUntil([&] { return ran.load() == kTasks; }));
}

TEST(ThreadPoolTest, TaskRecordCarriesStateAndResult) {
    Thread::Pool pool;
    pool.Create(1, 1, Thread::AffinitySettings{1, 0});
    Thread::Record* task = nullptr;
    auto answer = [](void*) -> uint32_t { return 17; };
    // Unlike RunDetached, this call hands back a record of the task, which the caller can ask for
    // state and result and must release.
    ASSERT_TRUE(Thread::Pool::Dispatch(&pool, answer, nullptr, &task));
    ASSERT_NE(task, nullptr);
    // The result is read only after the task has ended.
    ASSERT_TRUE(WaitUntil([&] { return !Thread::IsAlive(task); }));
    EXPECT_EQ(task->result, 17u);
    EXPECT_NE(task->poolWorker, nullptr);
    Thread::Release(task);
}

TEST(ThreadPoolTest, DispatchRefusesANullFunction) {
    Thread::Pool pool;
    pool.Create(1, 1, Thread::AffinitySettings{1, 0});
    // A deliberately wrong, non-null value that must never be followed. It shows that a refused
    // dispatch sets the output to null instead of leaving it as it was.
    Thread::Record* task = reinterpret_cast<Thread::Record*>(1);
    EXPECT_FALSE(Thread::Pool::Dispatch(&pool, nullptr, nullptr, &task));
    EXPECT_EQ(task, nullptr);
    // The worker is still there for real work.
    Seen seen;
    ASSERT_TRUE(Thread::RunDetached(&RecordWorker, &seen, &pool));
    EXPECT_TRUE(WaitUntil([&] { return seen.done.load(); }));
}

TEST(ThreadPoolTest, WorkerGetsItsPriorityAndAffinityBackAfterATask) {
    Thread::Pool pool;
    pool.Create(1, 1, Thread::AffinitySettings{1, 0});
    Seen before;
    ASSERT_TRUE(Thread::RunDetached(&RecordWorker, &before, &pool));
    ASSERT_TRUE(WaitUntil([&] { return before.done.load(); }));

    std::atomic<bool> changed{false};
    // Changes the priority and affinity of the worker it runs on, and puts neither back itself.
    auto meddle = [](void* flag) -> uint32_t {
        Thread::Record* self = Thread::GetCurrentRecord();
        Thread::SetPriority(self, 6);
        Thread::AffinitySettings one = {0, 0};
        Thread::SetAffinity(self, one);
        static_cast<std::atomic<bool>*>(flag)->store(true);
        return 0;
    };
    ASSERT_TRUE(WaitUntil([&] { return Thread::RunDetached(meddle, &changed, &pool); }));
    ASSERT_TRUE(WaitUntil([&] { return changed.load(); }));

    Seen after;
    ASSERT_TRUE(WaitUntil([&] { return Thread::RunDetached(&RecordWorker, &after, &pool); }));
    ASSERT_TRUE(WaitUntil([&] { return after.done.load(); }));
    // The comparison means something only if the same thread ran before and after. With one worker
    // as minimum and maximum, it must be.
    EXPECT_EQ(after.thread, before.thread) << "the one worker served all three tasks";
    EXPECT_EQ(after.priority, before.priority);
    EXPECT_EQ(after.affinity.mode, 1);
}

TEST(ThreadPoolTest, DestroyWaitsForTheRunningTask) {
    std::atomic<bool> finished{false};
    {
        Thread::Pool pool;
        pool.Create(1, 1, Thread::AffinitySettings{1, 0});
        // The flag is set only at the end of the sleep, so it would most likely still be false if
        // Destroy returned without waiting.
        auto slow = [](void* flag) -> uint32_t {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            static_cast<std::atomic<bool>*>(flag)->store(true);
            return 0;
        };
        ASSERT_TRUE(Thread::RunDetached(slow, &finished, &pool));
        pool.Destroy();
        EXPECT_TRUE(finished.load());
        EXPECT_FALSE(Thread::RunDetached(slow, &finished, &pool)) << "a destroyed pool runs nothing";
    }
}

TEST(ThreadPoolTest, SetAffinityRefusesInvalidSettings) {
    const int32_t processors = int32_t(std::thread::hardware_concurrency());
    Thread::Record* self = Thread::GetCurrentRecord();
    ASSERT_NE(self, nullptr);
    // In mode 0 the index names a processor, so the processor count is one past the last valid
    // index. Modes 2 and -1 do not exist.
    const struct { int32_t mode, index; } refused[] = {{0, processors}, {0, -1}, {2, 0}, {-1, 0}};
    for (const auto& row : refused) {
        EXPECT_FALSE(Thread::SetAffinity(self, Thread::AffinitySettings{row.mode, row.index}))
            << row.mode << " " << row.index;
    }
    EXPECT_FALSE(Thread::SetAffinity(nullptr, Thread::AffinitySettings{1, 0}));
    // A valid setting is still accepted after the refusals.
    ASSERT_TRUE(Thread::SetAffinity(self, Thread::AffinitySettings{1, 0}));
    EXPECT_EQ(self->affinity.mode, 1);
}

}  // namespace
