#pragma once
// The process heap's treatment of large blocks, as the Windows heap's: a block of
// kLargeBlockBytes or more is mapped from the system by itself and unmapped when freed. The C
// library's allocator would otherwise raise that threshold after the first such free and carve
// later large blocks out of its per-thread heaps, which keep what was freed: a pipeline that
// passes buffers between threads then holds memory in proportion to the work it has done.
#include <cstddef>

namespace Platform {

constexpr size_t kLargeBlockBytes = 512 * 1024;

// Sets that threshold for the whole process; called once, before the first block is made.
void KeepLargeBlocksApart();

}  // namespace Platform
