#include "packages/tarnok/CompressionWorkArea.h"

#include <memory>

#include "System/Memory/Memory.h"

namespace {

constexpr size_t kAlignment = 16;
constexpr char kAllocationName[] = "KCompWorkArea";

// The arena holds codec state with pointers in it: blocks keep the native alignment.
size_t RoundedSize(size_t items, size_t size) {
    if (size != 0 && items > (SIZE_MAX - kAlignment) / size)
        return SIZE_MAX;
    return (items * size + kAlignment - 1) & ~(kAlignment - 1);
}

bool InArena(const KCompWorkArea* area, const void* block) {
    const auto* p = static_cast<const uint8_t*>(block);
    return p >= area->arena && p < area->arena + kKCompArenaSize;
}

}  // namespace

KCompWorkArea* KCompGetWorkArea() {
    // A thread_local owner frees the area when its thread ends.
    thread_local std::unique_ptr<KCompWorkArea> area;
    if (!area) {
        area.reset(new KCompWorkArea);  // no need to clear the arena
        KCompResetWorkArea(area.get());
    }
    return area.get();
}

void KCompResetWorkArea(KCompWorkArea* area) {
    area->next = area->arena;
}

void* KCompStackAlloc(KCompWorkArea* area, size_t items, size_t size) {
    const size_t bytes = RoundedSize(items, size);
    const size_t left = size_t(area->arena + kKCompArenaSize - area->next);
    if (bytes < left) {
        void* block = area->next;
        area->next += bytes;
        return block;
    }
    return Memory::Allocate(bytes, 0, __FILE__, __LINE__, kAllocationName);
}

void KCompStackFree(KCompWorkArea* area, void* block) {
    if (block == nullptr || InArena(area, block))
        return;
    Memory::Free(block, 0, __FILE__, __LINE__, kAllocationName);
}
