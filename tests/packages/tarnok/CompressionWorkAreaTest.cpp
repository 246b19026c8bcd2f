/*
 * Tests the per-thread work area: small blocks are laid out one after another in its arena, and
 * requests that do not fit come from the heap. The area outlives a single test, so the allocation
 * tests reset it before they rely on positions.
 */
#include <gtest/gtest.h>

#include <thread>

#include "packages/tarnok/CompressionWorkArea.h"

namespace {

bool InArena(const KCompWorkArea* area, const void* block) {
    const auto* p = static_cast<const uint8_t*>(block);
    return p >= area->arena && p < area->arena + kKCompArenaSize;
}

}  // namespace

TEST(CompressionWorkArea, SmallBlocksComeFromTheArenaAligned) {
    KCompWorkArea* area = KCompGetWorkArea();
    KCompResetWorkArea(area);
    // The request is 3 * 5 = 15 bytes and takes up 16, which puts the next block at offset 16.
    void* first = KCompStackAlloc(area, 3, 5);
    void* second = KCompStackAlloc(area, 1, 8);
    EXPECT_EQ(area->arena, first);
    EXPECT_EQ(area->arena + 16, second);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(second) % 16);
    KCompStackFree(area, first);  // does nothing: the next block still follows
    EXPECT_EQ(area->arena + 32, KCompStackAlloc(area, 1, 1));
    KCompResetWorkArea(area);
    EXPECT_EQ(area->arena, KCompStackAlloc(area, 1, 1));
}

TEST(CompressionWorkArea, WhatDoesNotFitComesFromTheHeap) {
    KCompWorkArea* area = KCompGetWorkArea();
    KCompResetWorkArea(area);
    void* big = KCompStackAlloc(area, 1, kKCompArenaSize);
    EXPECT_FALSE(InArena(area, big));
    void* most = KCompStackAlloc(area, 1, kKCompArenaSize - 64);
    EXPECT_TRUE(InArena(area, most));
    // At most 64 bytes are left, and this asks for 2 * 64 = 128.
    void* rest = KCompStackAlloc(area, 2, 64);
    EXPECT_FALSE(InArena(area, rest));
    KCompStackFree(area, big);  // back to the core allocator (a leak would show under ASan)
    KCompStackFree(area, rest);
    KCompStackFree(area, nullptr);
}

TEST(CompressionWorkArea, EachThreadHasItsOwn) {
    KCompWorkArea* mine = KCompGetWorkArea();
    EXPECT_EQ(mine, KCompGetWorkArea());
    KCompWorkArea* other = nullptr;
    // After the join the other area may be gone, so just its address is compared.
    std::thread([&other] { other = KCompGetWorkArea(); }).join();
    EXPECT_NE(mine, other);
}
