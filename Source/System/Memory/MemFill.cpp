/*
 * Fills and copies raw bytes: the two flag-driven fills end the program for sizes above
 * kMaxBlockSize and otherwise write through MemSet, while MemCopy chooses its routine by whether
 * the ranges overlap.
 */
#include <cstring>

#include "System/Memory/StackedAllocator.h"

void MemFill(void* block, uint64_t size, uint32_t flags) {
    if (size > Memory::kMaxBlockSize) {
        Memory::FatalAllocationError(Memory::kMemFillTooBig);
    }
    if (flags & Memory::kFlagZero) {
        MemSet(block, size, 0);
    } else if (flags & Memory::kFlagDebugFill) {
        MemSet(block, size, 0xDD);
    }
}

void MemFillOnFree(void* block, uint64_t size, uint32_t flags) {
    if (size > Memory::kMaxBlockSize) {
        Memory::FatalAllocationError(Memory::kMemFillTooBig);
    }
    if (flags & Memory::kFlagDebugFill) {
        MemSet(block, size, 0xBB);
    }
}

void MemSet(void* destination, size_t count, unsigned char byteValue) {
    if (count) {
        std::memset(destination, byteValue, count);
    }
}

void MemCopy(void* destination, const void* source, size_t count) {
    if (!count) {
        return;
    }
    const auto to = reinterpret_cast<uintptr_t>(destination);
    const auto from = reinterpret_cast<uintptr_t>(source);
    // Copying 16 bytes from address 100 to 108 overlaps and needs memmove; to 116 the ranges only
    // touch, so memcpy will do.
    const bool overlap = to < from + count && from < to + count;
    if (overlap) {
        std::memmove(destination, source, count);
    } else {
        std::memcpy(destination, source, count);
    }
}
