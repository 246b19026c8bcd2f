#pragma once
// The allocator of the core's standard containers: every element block goes through the stacked
// allocator with this header's tag.
//
//   std::vector<int, StlAllocator<int>> values;
#include <cstddef>

#include "System/Memory/StackedAllocator.h"

template <class T>
class StlAllocator {
    static_assert(alignof(T) <= Memory::kSizeHeaderBytes, "blocks are aligned to 16 bytes");

public:
    using value_type = T;

    StlAllocator() noexcept = default;
    template <class U>
    StlAllocator(const StlAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        std::size_t bytes = 0;
        if (__builtin_mul_overflow(count, sizeof(T), &bytes)) {
            Memory::FatalAllocationError(Memory::kMallocTooBig);
        }
        return static_cast<T*>(Memory::Allocate(bytes, 0, __FILE__, __LINE__, "StlAllocator"));
    }
    void deallocate(T* block, std::size_t) noexcept { Memory::Free(block, 0, __FILE__, __LINE__, "StlAllocator"); }
};

template <class T, class U>
bool operator==(const StlAllocator<T>&, const StlAllocator<U>&) noexcept {
    return true;
}
template <class T, class U>
bool operator!=(const StlAllocator<T>&, const StlAllocator<U>&) noexcept {
    return false;
}
