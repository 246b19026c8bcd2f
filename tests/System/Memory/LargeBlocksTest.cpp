#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Core/Heap.h"
#include "System/Memory/Memory.h"

namespace {

// The process's resident bytes, as the kernel counts them.
uint64_t ResidentBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

void* Touched(size_t bytes) {
    void* block = Memory::Allocate(bytes, 0, __FILE__, __LINE__, "test");
    std::memset(block, 0x5A, bytes);
    return block;
}

// A pipeline's buffers, each freed while small blocks made after it live on: freed, they must
// leave the process, not stay in the heap between the small ones.
TEST(LargeBlocks, FreedLargeBlocksLeaveTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed blocks in its quarantine";
#endif
    constexpr size_t kBuffer = 1 << 20;
    constexpr int kBuffers = 48;
    static_assert(kBuffer >= Platform::kLargeBlockBytes, "a large block");
    // One large block made and freed first: after it the C library's own threshold would rise
    // above the buffers' size.
    Memory::Free(Touched(4 * kBuffer), 0, __FILE__, __LINE__, "test");
    const uint64_t before = ResidentBytes();
    std::vector<void*> buffers, small;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(Touched(kBuffer));
        small.push_back(Touched(64));
    }
    EXPECT_GE(ResidentBytes(), before + kBuffers * kBuffer * 3 / 4) << "the buffers were resident";
    for (void* buffer : buffers) {
        Memory::Free(buffer, 0, __FILE__, __LINE__, "test");
    }
    EXPECT_LT(ResidentBytes(), before + 8 * kBuffer);
    for (void* block : small) {
        Memory::Free(block, 0, __FILE__, __LINE__, "test");
    }
}

}  // namespace
