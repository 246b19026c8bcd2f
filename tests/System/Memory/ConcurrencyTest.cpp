/*
 * Loads the global allocator stack from several threads at once, first in steady use, then across
 * its shutdown. In the steady test each worker keeps to its own blocks and failure counter, and
 * the main thread reads the counters only after joining the workers. In the shutdown test a child
 * process fills one list of blocks per thread, waits on a shared count of frees, shuts the
 * allocator down, and must still join the threads and exit with its message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "System/Memory/Memory.h"

namespace {

// Threads allocate, grow, check and free blocks at once; every request runs under the
// allocator's lock, so no block is handed out twice or corrupted.
TEST(AllocatorConcurrency, ThreadsShareTheStack) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 4000;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Marks run from 1 to 8, so a byte tells its owner and never passes for the zero fill
            // checked below.
            const unsigned char mark = static_cast<unsigned char>(t + 1);
            std::vector<unsigned char*> live;
            for (int round = 0; round < kRounds; ++round) {
                // Sizes stay within 1 to 300 and differ between threads in the same round: round
                // 10 of thread 2 gives 1 + (370 + 22) % 300 = 93.
                const size_t size = 1 + (round * 37 + t * 11) % 300;
                auto* block = static_cast<unsigned char*>(
                    Memory::Allocate(size, round % 3 == 0 ? Memory::kFlagZero : 0, __FILE__, __LINE__, "worker"));
                std::memset(block, mark, size);
                block = static_cast<unsigned char*>(
                    Memory::Reallocate(block, size * 2, Memory::kFlagZero, __FILE__, __LINE__, "worker"));
                // Growing must keep the marked first half, zero the added half and report exactly
                // the size asked for.
                if (std::count(block, block + size, mark) != static_cast<long>(size) ||
                    std::count(block + size, block + 2 * size, 0) != static_cast<long>(size) ||
                    Memory::GetSize(block) != 2 * size) {
                    ++failures[t];
                }
                live.push_back(block);
                // The oldest block goes once a 17th is held, so blocks of many sizes and threads
                // stay live side by side.
                if (live.size() > 16) {
                    Memory::Free(live.front(), round % 2 ? Memory::kFlagDebugFill : 0, __FILE__, __LINE__, "worker");
                    live.erase(live.begin());
                }
                delete new int(round);
            }
            for (unsigned char* block : live) {
                Memory::FreeUntagged(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

// Threads keep freeing while the allocator shuts down: a free that began before the shutdown
// still finds the layers it runs through (also the size query of the debug fill), and every
// later one does nothing.
TEST(AllocatorConcurrencyDeathTest, FreesUnderWayOnOtherThreadsOutliveTheShutdown) {
    constexpr int kThreads = 4;
    constexpr int kBlocksPerThread = 20000;
    for (int round = 0; round < 10; ++round) {
        EXPECT_EXIT(
            {
                std::vector<std::vector<void*>> blocks(kThreads, std::vector<void*>(kBlocksPerThread));
                for (std::vector<void*>& list : blocks) {
                    for (void*& block : list) {
                        block = Memory::AllocateUntagged(16);
                    }
                }
                std::atomic<int> freed{0};
                std::vector<std::thread> freers;
                for (std::vector<void*>& list : blocks) {
                    freers.emplace_back([&list, &freed] {
                        for (void* block : list) {
                            Memory::Free(block, Memory::kFlagDebugFill, __FILE__, __LINE__, "freer");
                            // Relaxed order is enough: the counter only paces the shutdown and
                            // publishes no other data.
                            freed.fetch_add(1, std::memory_order_relaxed);
                        }
                    });
                }
                while (freed.load() < kThreads * kBlocksPerThread / 4) {
                    // The wait ends at 4 * 20000 / 4 = 20000 frees, leaving up to 60000 to meet
                    // the shutdown.
                    std::this_thread::yield();
                }
                Memory::Shutdown();
                for (std::thread& freer : freers) {
                    freer.join();
                }
                std::fputs("frees returned", stderr);
                std::fflush(stderr);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "frees returned")
            << "round " << round;
    }
}

}  // namespace
