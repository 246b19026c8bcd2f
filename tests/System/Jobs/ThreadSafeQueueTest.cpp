/*
 * Checks the queue first from one thread, for order, empty behaviour, stable element addresses and
 * destruction, and then with several threads pushing and popping at once. Front shows the oldest
 * element without removing it, Pop drops it and TryPop moves it out to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "System/Util/ThreadSafeQueue.h"

namespace {

using Halvorix::Util::ThreadSafeQueue;

TEST(ThreadSafeQueueTest, KeepsFirstInFirstOutOrder) {
    ThreadSafeQueue<std::string> queue;
    for (const char* text : {"a", "b", "c"}) {
        queue.Push(text);
    }
    // Front leaves "a" in place, so the Pop after it removes "a" and not "b".
    EXPECT_EQ(*queue.Front(), "a");
    ASSERT_TRUE(queue.Pop());
    std::string out;
    ASSERT_TRUE(queue.TryPop(&out));
    EXPECT_EQ(out, "b");
    ASSERT_TRUE(queue.TryPop(&out));
    EXPECT_EQ(out, "c");
    EXPECT_TRUE(queue.IsEmpty());
}

TEST(ThreadSafeQueueTest, EmptyQueueRefusesAndLeavesTheOutputAlone) {
    ThreadSafeQueue<int> queue;
    EXPECT_FALSE(queue.Pop());
    int out = 42;
    EXPECT_FALSE(queue.TryPop(&out));
    EXPECT_EQ(out, 42);
}

TEST(ThreadSafeQueueTest, FrontStaysValidWhileOthersArePushed) {
    ThreadSafeQueue<int> queue;
    queue.Push(7);
    // The pointer must survive 10000 pushes, so the queue may not move its elements when it grows.
    int* front = queue.Front();
    for (int i = 0; i < 10000; ++i) {
        queue.Push(i);
    }
    EXPECT_EQ(*front, 7);
    EXPECT_EQ(queue.Size(), 10001u);
}

TEST(ThreadSafeQueueTest, DestroysTheElementsItStillHolds) {
    auto shared = std::make_shared<int>(1);
    {
        ThreadSafeQueue<std::shared_ptr<int>> queue;
        queue.Push(shared);
        queue.Push(shared);
        // One owner here and two in the queue.
        EXPECT_EQ(shared.use_count(), 3);
    }
    EXPECT_EQ(shared.use_count(), 1);
}

TEST(ThreadSafeQueueTest, ConcurrentProducersAndConsumersLoseNothing) {
    ThreadSafeQueue<int> queue;
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    std::atomic<long long> sum{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&queue, p] {
            for (int i = 1; i <= kPerProducer; ++i) {
                // The four ranges join without overlap, so every number from 1 to 80000 is pushed
                // exactly once.
                queue.Push(p * kPerProducer + i);
            }
        });
    }
    for (int c = 0; c < 3; ++c) {
        threads.emplace_back([&] {
            int value;
            // An empty queue just means another try. The consumers stop when all 80000 values are
            // taken, so a lost one would keep them looping.
            while (taken.load() < kProducers * kPerProducer) {
                if (queue.TryPop(&value)) {
                    sum += value;
                    ++taken;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // The sum is 3200040000, too large for 32 bits with a sign, hence the wider type. A value
    // taken twice in place of another would change it.
    const long long n = kProducers * kPerProducer;
    EXPECT_EQ(sum.load(), n * (n + 1) / 2);
    EXPECT_TRUE(queue.IsEmpty());
}

}  // namespace
