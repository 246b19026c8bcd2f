// The global operator new and delete in every standard form, routed to the stacked allocator.
// Blocks come from the size-header layer with 16 bytes of alignment; stricter alignments are
// served from a larger block whose start is kept just below the aligned address.
#include "System/Memory/New.h"

#include <new>

#include "System/Memory/StackedAllocator.h"

namespace {

constexpr char kNew[] = "new";
constexpr char kNewArray[] = "new[]";
constexpr char kDelete[] = "delete";
constexpr char kDeleteArray[] = "delete[]";

// The tag names this file and this line for every standard form, not the place of the new
// expression; only the name tells single objects from arrays. No fill flag is passed, so the bytes
// are left as allocated.
void* ObjectNew(size_t size, const char* name) {
    return Memory::Allocate(size, Memory::kFlagObject, __FILE__, __LINE__, name);
}

void ObjectDelete(void* block, const char* name) {
    if (block) {
        Memory::Free(block, Memory::kFlagObject, __FILE__, __LINE__, name);
    }
}

// New and delete both decide by this test whether a start address is stored before the block, so
// they must be given the same alignment.
bool NeedsRealignment(std::align_val_t alignment) {
    return static_cast<size_t>(alignment) > Memory::kSizeHeaderBytes;
}

void* AlignedNew(size_t size, std::align_val_t alignment, const char* name) {
    if (!NeedsRealignment(alignment)) {
        return ObjectNew(size, name);
    }
    const size_t align = static_cast<size_t>(alignment);
    // A sum that wraps asks for more than any block can hold, which ends the program.
    const size_t total = size > SIZE_MAX - align ? SIZE_MAX : size + align;
    auto* start = static_cast<unsigned char*>(ObjectNew(total, name));
    // Leaves room for one pointer, then rounds up; the mask needs a power of two. For alignment 64
    // and a start of 0x1010, adding 8 and 63 gives 0x1057, which is cut to 0x1040. As starts are
    // multiples of 16, the shift is at least 16 and at most the alignment, so the enlarged total
    // covers it.
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(start) + sizeof(void*) + align - 1) & ~(align - 1);
    // In the example the start goes to 0x1038, where AlignedDelete finds it again.
    reinterpret_cast<void**>(aligned)[-1] = start;
    return reinterpret_cast<void*>(aligned);
}

void AlignedDelete(void* block, std::align_val_t alignment, const char* name) {
    // Null is tested first because the stored start is read from just before the block.
    if (block && NeedsRealignment(alignment)) {
        block = static_cast<void**>(block)[-1];
    }
    ObjectDelete(block, name);
}

}  // namespace

// A request that cannot be served ends the program inside Memory::Allocate, so std::bad_alloc is
// not thrown from here.
void* operator new(std::size_t size) {
    return ObjectNew(size, kNew);
}
void* operator new[](std::size_t size) {
    return ObjectNew(size, kNewArray);
}
// The allocator never reports failure, so the nothrow forms are the plain ones.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ObjectNew(size, kNew);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ObjectNew(size, kNewArray);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AlignedNew(size, alignment, kNew);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AlignedNew(size, alignment, kNewArray);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AlignedNew(size, alignment, kNew);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AlignedNew(size, alignment, kNewArray);
}

void operator delete(void* block) noexcept {
    ObjectDelete(block, kDelete);
}
void operator delete[](void* block) noexcept {
    ObjectDelete(block, kDeleteArray);
}
// The size is ignored, as the allocator keeps the requested size in a header of its own.
void operator delete(void* block, std::size_t) noexcept {
    ObjectDelete(block, kDelete);
}
void operator delete[](void* block, std::size_t) noexcept {
    ObjectDelete(block, kDeleteArray);
}
// The language calls this form when a constructor throws after a nothrow new.
void operator delete(void* block, const std::nothrow_t&) noexcept {
    ObjectDelete(block, kDelete);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    ObjectDelete(block, kDeleteArray);
}
void operator delete(void* block, std::align_val_t alignment) noexcept {
    AlignedDelete(block, alignment, kDelete);
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
    AlignedDelete(block, alignment, kDeleteArray);
}
// The alignment alone leads back to the start of the block, so the size is not needed here either.
void operator delete(void* block, std::size_t, std::align_val_t alignment) noexcept {
    AlignedDelete(block, alignment, kDelete);
}
void operator delete[](void* block, std::size_t, std::align_val_t alignment) noexcept {
    AlignedDelete(block, alignment, kDeleteArray);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    AlignedDelete(block, alignment, kDelete);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    AlignedDelete(block, alignment, kDeleteArray);
}

// Flags belong to one request and are not kept with the block: an object made with kFlagDebugFill
// and released by a plain delete is not overwritten with 0xBB.
void* operator new(std::size_t size, uint32_t flags, const char* sourceFile, int line, const char* name) {
    return Memory::Allocate(size, flags | Memory::kFlagObject, sourceFile, line, name);
}
void* operator new[](std::size_t size, uint32_t flags, const char* sourceFile, int line, const char* name) {
    return Memory::Allocate(size, flags | Memory::kFlagObject, sourceFile, line, name);
}
// A delete expression cannot pass these arguments, so an explicit use has to call the operator by
// name, after running the destructor itself.
void operator delete(void* block, uint32_t flags, const char* sourceFile, int line, const char* name) noexcept {
    if (block) {
        Memory::Free(block, flags | Memory::kFlagObject, sourceFile, line, name);
    }
}
void operator delete[](void* block, uint32_t flags, const char* sourceFile, int line, const char* name) noexcept {
    if (block) {
        Memory::Free(block, flags | Memory::kFlagObject, sourceFile, line, name);
    }
}
