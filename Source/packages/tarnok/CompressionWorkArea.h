#pragma once
// The per-thread work area of the zlib and LZMA glue: a fixed arena from which a codec's state
// is carved for one call, so that sector-sized work stays off the heap. Requests that do not fit
// go to the core allocator. Every zlib and LZMA call resets the arena before it begins, so arena
// blocks live for one call; freeing one does nothing.
#include <cstddef>
#include <cstdint>

constexpr size_t kKCompArenaSize = 300000;

struct KCompWorkArea {
    alignas(16) uint8_t arena[kKCompArenaSize];
    uint8_t* next;  // the first free byte of the arena
};

// The calling thread's area, created on first use and freed when the thread ends.
KCompWorkArea* KCompGetWorkArea();
void KCompResetWorkArea(KCompWorkArea* area);

// items * size bytes, rounded up to keep every block 16-byte aligned.
void* KCompStackAlloc(KCompWorkArea* area, size_t items, size_t size);
// Nothing for a block of the arena or null; other blocks go back to the core allocator.
void KCompStackFree(KCompWorkArea* area, void* block);
