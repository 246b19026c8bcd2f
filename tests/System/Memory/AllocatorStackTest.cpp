/*
 * Tests an allocator built as a stack of layers through which requests travel from the top down.
 * The first tests run an action between Start and Stop of a spy on top of the process's stack and
 * compare the recorded requests with a list. The next ones call the public entry points and check
 * sizes, alignment and fill bytes. The rest build a LocalStack, listed bottom layer first, and
 * send raw requests through it, often with a probe in the middle or a bottom layer defined here,
 * so that the work of a single layer shows. Those bottom layers keep their results in shared
 * buffers that later requests overwrite.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "LocalStack.h"
#include "SpyLayer.h"
#include "System/Memory/New.h"
#include "System/Memory/StackedAllocator.h"
#include "System/Sys/Allocator_STL.h"

namespace {

using Memory::AllocatorLayer;
using Memory::AllocatorRequest;
using TestSupport::LocalStack;
using TestSupport::SpyRecord;

// Keeps the compiler from eliding a new/delete pair.
template <class T>
void Escape(T* pointer) {
    // The empty instruction takes the pointer as input and claims to touch memory, so the compiler
    // must assume that the block is used. Without it a new/delete pair may legally vanish, and the
    // spy would record nothing.
    asm volatile("" : : "g"(pointer) : "memory");
}

// Source files are compared by suffix because __FILE__ can carry a folder that depends on the
// build. The length test comes first, as the subtraction would wrap for a text shorter than the
// suffix. An empty suffix matches any text.
bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct alignas(64) Aligned64 {
    unsigned char bytes[64];
};
// The size is rounded up to the alignment, so sizeof is 4096 although the array holds 100 bytes.
struct alignas(4096) AlignedPage {
    unsigned char bytes[100];
};
struct Widget {
    int value;
};

// --- The process's stack, seen from a spy on top -------------------------------------------

constexpr uint64_t kAnySize = ~uint64_t(0);
// Wildcards for ExpectRecords: kAnyLine skips the line, which shifts whenever the library source
// is edited, and kAnySize skips the size. Lines that a test passes in itself are compared exactly.
constexpr int kAnyLine = -1;

// One request as the spy should see it. The tables fill it by position, with name before file and
// line, while the tagged calls below take file and line before the name.
struct Expected {
    uint32_t operation;
    uint64_t size;
    uint32_t flags;
    const char* name;
    const char* fileSuffix;
    int line;
};

// An action and the requests it must cause, in order. An empty list states that no request reaches
// the spy.
struct TagCase {
    const char* what;
    std::function<void()> action;
    std::vector<Expected> expected;
};

void ExpectRecords(const std::vector<SpyRecord>& records, const std::vector<Expected>& expected) {
    // ASSERT_EQ leaves this function on a mismatch, which keeps the loop from indexing past the
    // shorter list. The caller still goes on with its next case.
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(records[i].operation, expected[i].operation);
        if (expected[i].size != kAnySize) {
            EXPECT_EQ(records[i].size, expected[i].size);
        }
        EXPECT_EQ(records[i].flags, expected[i].flags);
        EXPECT_EQ(records[i].name, expected[i].name);
        EXPECT_TRUE(EndsWith(records[i].sourceFile, expected[i].fileSuffix)) << records[i].sourceFile;
        if (expected[i].line != kAnyLine) {
            EXPECT_EQ(records[i].line, expected[i].line);
        }
    }
}

// The table is built before the spy starts, so the allocations of its vectors and functions are
// not recorded.
TEST(AllocatorSpy, SeesEveryRequestWithItsTag) {
    using namespace Memory;
    const std::vector<TagCase> cases = {
        {"new and delete",
         [] {
             int* value = new int(1);
             Escape(value);
             delete value;
         },
         {{kAllocate, sizeof(int), kFlagObject, "new", "New.cpp", kAnyLine},
          {kFree, kAnySize, kFlagObject, "delete", "New.cpp", kAnyLine}}},
        {"new[] and delete[]",
         [] {
             int* values = new int[3];
             Escape(values);
             delete[] values;
         },
         {{kAllocate, 3 * sizeof(int), kFlagObject, "new[]", "New.cpp", kAnyLine},
          {kFree, kAnySize, kFlagObject, "delete[]", "New.cpp", kAnyLine}}},
        {"nothrow new",
         [] {
             int* value = new (std::nothrow) int(2);
             Escape(value);
             delete value;
         },
         {{kAllocate, sizeof(int), kFlagObject, "new", "New.cpp", kAnyLine},
          {kFree, kAnySize, kFlagObject, "delete", "New.cpp", kAnyLine}}},
        {"over-aligned new asks for room to align",
         [] {
             // The request is for 64 + 64 = 128 bytes: the object plus enough room to move its
             // start up to a multiple of 64.
             auto* value = new Aligned64;
             Escape(value);
             delete value;
         },
         {{kAllocate, sizeof(Aligned64) + 64, kFlagObject, "new", "New.cpp", kAnyLine},
          {kFree, kAnySize, kFlagObject, "delete", "New.cpp", kAnyLine}}},
        {"tagged new and delete add the object flag to the caller's tag",
         [] {
             Widget* widget = new (kFlagZero, "caller.cpp", 42, "Widget") Widget;
             Escape(widget);
             // A delete expression cannot pass a tag, so the operator is called directly. That
             // skips the destructor, which does nothing for Widget.
             operator delete(widget, kFlagDebugFill, "caller.cpp", 43, "Widget");
         },
         {{kAllocate, sizeof(Widget), kFlagObject | kFlagZero, "Widget", "caller.cpp", 42},
          {kFree, kAnySize, kFlagObject | kFlagDebugFill, "Widget", "caller.cpp", 43},
          // The fill layer asks the top of the stack for the size before it overwrites the block.
          {kGetSize, kAnySize, 0, "", "StackedAllocator.cpp", kAnyLine}}},
        {"tagged new[] and delete[]",
         [] {
             // An array of a trivial type needs no hidden element count, so the request is for
             // exactly 10 bytes.
             auto* bytes = new (0, "caller.cpp", 50, "bytes") unsigned char[10];
             Escape(bytes);
             operator delete[](bytes, 0, "caller.cpp", 51, "bytes");
         },
         {{kAllocate, 10, kFlagObject, "bytes", "caller.cpp", 50},
          {kFree, kAnySize, kFlagObject, "bytes", "caller.cpp", 51}}},
        {"malloc",
         [] {
             void* block = Malloc(10, "options.c", 7);
             Memory::Free(block, 0, "options.c", 8, "free");
         },
         {{kAllocate, 10, 0, "malloc", "options.c", 7}, {kFree, kAnySize, 0, "free", "options.c", 8}}},
        {"calloc zeroes count times size",
         [] { FreeUntagged(Calloc(3, 4, "options.c", 9)); },
         {{kAllocate, 12, kFlagZero, "calloc", "options.c", 9},
          {kFree, kAnySize, 0, "", "StackedAllocator.cpp", kAnyLine}}},
        {"realloc carries the option parser's source",
         [] {
             // A null block still travels as a reallocation and not as an allocation. The caller
             // gives just the size and the line; the name and the file in the tag come from
             // Realloc.
             void* block = Realloc(nullptr, 20, 11);
             block = Realloc(block, 40, 12);
             FreeUntagged(block);
         },
         {{kReallocate, 20, 0, "realloc", "popt.c", 11},
          {kReallocate, 40, 0, "realloc", "popt.c", 12},
          {kFree, kAnySize, 0, "", "StackedAllocator.cpp", kAnyLine}}},
        {"untagged",
         [] { FreeUntagged(AllocateUntagged(5)); },
         {{kAllocate, 5, 0, "", "StackedAllocator.cpp", kAnyLine},
          {kFree, kAnySize, 0, "", "StackedAllocator.cpp", kAnyLine}}},
        {"standard container",
         [] {
             // The first push_back makes room for one int. The vector must die inside the action,
             // or its free would come after Stop.
             std::vector<int, StlAllocator<int>> values;
             values.push_back(1);
         },
         {{kAllocate, sizeof(int), 0, "StlAllocator", "Allocator_STL.h", kAnyLine},
          {kFree, kAnySize, 0, "StlAllocator", "Allocator_STL.h", kAnyLine}}},
        {"null frees reach no layer",
         [] {
             // Null is tried through each kind of free. The last one carries the debug fill flag,
             // which for a real block leads to a size query as well; for null not even that may be
             // sent.
             int* none = nullptr;
             Escape(none);
             delete none;
             delete[] none;
             Memory::Free(nullptr, 0, "caller.cpp", 60, "free");
             FreeUntagged(nullptr);
             operator delete(nullptr, kFlagDebugFill, "caller.cpp", 61, "Widget");
         },
         {}},
    };

    TestSupport::Spy& spy = TestSupport::TopSpy();
    for (const TagCase& tagCase : cases) {
        SCOPED_TRACE(tagCase.what);
        // The trace text is made before Start, and Stop runs before the comparison, so that
        // strings made by the test do not show up as requests.
        spy.Start();
        tagCase.action();
        ExpectRecords(spy.Stop(), tagCase.expected);
    }
}

// An over-aligned object may begin some way into its block, so delete has to find the original
// block again. Records 0 and 1 are the two allocations, and 2 and 3 are their frees in the same
// order. Nothing else may allocate between Start and Stop, as exactly four records are wanted.
TEST(AllocatorSpy, OverAlignedDeleteFreesTheBlockThatWasAllocated) {
    TestSupport::Spy& spy = TestSupport::TopSpy();
    spy.Start();
    auto* page = new AlignedPage;
    auto* line = new Aligned64[3];
    Escape(page);
    Escape(line);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % alignof(AlignedPage), 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(line) % alignof(Aligned64), 0u);
    // Fills both objects to their last byte, 4096 and 192 bytes. Bookkeeping for the original
    // block that lay inside them would be destroyed, and the frees below would show it.
    std::memset(page, 0x11, sizeof(AlignedPage));
    std::memset(line, 0x22, 3 * sizeof(Aligned64));
    delete page;
    delete[] line;
    const std::vector<SpyRecord> records = spy.Stop();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[2].block, records[0].result);
    EXPECT_EQ(records[3].block, records[1].result);
}

// --- Sizes and alignment of the process's stack ------------------------------------------

TEST(AllocatorSizes, GetSizeReturnsTheRequestedSize) {
    // Zero is a valid size: the block must report 0 and then grow to 7. The reallocation may move
    // the block, so its result replaces the pointer.
    for (size_t size : {size_t(0), size_t(1), size_t(10), size_t(4095), size_t(65539)}) {
        SCOPED_TRACE(size);
        void* block = Memory::AllocateUntagged(size);
        EXPECT_EQ(Memory::GetSize(block), size);
        block = Memory::Reallocate(block, size + 7, 0, __FILE__, __LINE__, "grow");
        EXPECT_EQ(Memory::GetSize(block), size + 7);
        Memory::FreeUntagged(block);
    }
}

// The bytes are not touched (no fill flag), so only address space is taken.
TEST(AllocatorSizes, BlocksOfTwoGigabytesAndMoreKnowTheirSize) {
    // The first size is 2^31 + 1, which a signed 32-bit field would turn negative. The second is
    // 2^32 + 16, which a 32-bit field would cut to 16.
    for (uint64_t size : {uint64_t(0x80000001), uint64_t(0x100000010)}) {
        SCOPED_TRACE(size);
        auto* block = static_cast<unsigned char*>(Memory::AllocateUntagged(size));
        block[0] = 1;
        // Writing the first and last byte shows that the block really spans its size, while the
        // pages between them stay untouched.
        block[size - 1] = 2;
        EXPECT_EQ(Memory::GetSize(block), size);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        Memory::FreeUntagged(block);
    }
}

TEST(AllocatorSizes, EveryEntryKeepsSixteenByteAlignment) {
    // The ways to get a block, each brought to the same signature. Whichever is used, the block
    // goes back through FreeUntagged. The reallocation starts from a 3-byte block, so it covers
    // growing and, for 0 and 1, shrinking.
    const std::vector<std::pair<const char*, std::function<void*(size_t)>>> entries = {
        {"Allocate", [](size_t size) { return Memory::Allocate(size, 0, __FILE__, __LINE__, "t"); }},
        {"Malloc", [](size_t size) { return Memory::Malloc(size, __FILE__, __LINE__); }},
        {"Calloc", [](size_t size) { return Memory::Calloc(size, 1, __FILE__, __LINE__); }},
        {"Reallocate", [](size_t size) { return Memory::Realloc(Memory::AllocateUntagged(3), size, __LINE__); }},
        {"new[]", [](size_t size) { return static_cast<void*>(new char[size]); }},
    };
    for (const auto& [what, allocate] : entries) {
        // The sizes lie on and next to multiples of 8 and 16, where a rounding mistake would show.
        for (size_t size : {0, 1, 7, 8, 15, 16, 17, 31, 100, 4096, 65537}) {
            SCOPED_TRACE(std::string(what) + " of " + std::to_string(size));
            void* block = allocate(size);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
            Memory::FreeUntagged(block);
        }
    }
    // The header stands in front of the caller's bytes. Because it is as long as the default
    // alignment, stepping over it keeps an aligned block aligned; a header of half that length
    // would shift each block by half.
    EXPECT_EQ(__STDCPP_DEFAULT_NEW_ALIGNMENT__, Memory::kSizeHeaderBytes);
}

TEST(AllocatorFill, NewBlocksOfTheProcessStackAreFilledByTheirFlags) {
    for (uint32_t flags : {Memory::kFlagZero, Memory::kFlagDebugFill}) {
        SCOPED_TRACE(flags);
        const unsigned char expected = flags == Memory::kFlagZero ? 0x00 : 0xDD;
        // 333 is odd, so a fill that worked in whole words and forgot the remaining bytes would be
        // noticed.
        auto* block = static_cast<unsigned char*>(Memory::Allocate(333, flags, __FILE__, __LINE__, "fill"));
        EXPECT_EQ(std::count(block, block + 333, expected), 333);
        Memory::Free(block, flags, __FILE__, __LINE__, "fill");
    }
}

// --- Layer by layer, on stacks of the test's own -----------------------------------------

bool SlotA0(AllocatorLayer*, AllocatorRequest*) {
    return true;
}
bool SlotA2(AllocatorLayer*, AllocatorRequest*) {
    return true;
}
bool SlotB1(AllocatorLayer*, AllocatorRequest*) {
    return true;
}
bool SlotB4(AllocatorLayer*, AllocatorRequest*) {
    return true;
}

// The slot functions of these layers are there to be told apart by address; the test below
// compares them and does not call them. A layer template carries its own address as identity, no
// layer below, and one slot for each of the five operations.
extern const AllocatorLayer kLayerA;
const AllocatorLayer kLayerA = {&kLayerA, nullptr, {SlotA0, nullptr, SlotA2, nullptr, nullptr}};
extern const AllocatorLayer kLayerB;
const AllocatorLayer kLayerB = {&kLayerB, nullptr, {nullptr, SlotB1, nullptr, nullptr, SlotB4}};
extern const AllocatorLayer kLayerC;
const AllocatorLayer kLayerC = {&kLayerC, nullptr, {nullptr, nullptr, nullptr, nullptr, nullptr}};

// B leaves slots 0, 2 and 3 empty and takes A0, A2 and A's empty slot 3. C is wholly empty and
// takes B's merged row, so it reaches A0 without looking further down than B. Slot 3 is empty in
// all three and stays so.
TEST(AllocatorPushLayer, EmptySlotsTakeTheOperationsOfTheLayerDirectlyBelow) {
    LocalStack stack({&kLayerA, &kLayerB, &kLayerC});
    AllocatorLayer* c = stack.Top();
    AllocatorLayer* b = c->below;
    AllocatorLayer* a = b->below;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->below, nullptr);

    EXPECT_EQ(a->identity, &kLayerA);
    EXPECT_EQ(b->identity, &kLayerB);
    EXPECT_EQ(c->identity, &kLayerC);
    EXPECT_NE(a, &kLayerA);  // a copy, not the template

    using Slots = std::vector<Memory::LayerOperation>;
    // With no layer below, empty slots stay empty.
    EXPECT_EQ(Slots(a->slots, a->slots + 5), (Slots{SlotA0, nullptr, SlotA2, nullptr, nullptr}));
    EXPECT_EQ(Slots(b->slots, b->slots + 5), (Slots{SlotA0, SlotB1, SlotA2, nullptr, SlotB4}));
    EXPECT_EQ(Slots(c->slots, c->slots + 5), (Slots{SlotA0, SlotB1, SlotA2, nullptr, SlotB4}));
}

TEST(AllocatorPushLayer, StandardTemplatesLeaveTheSlotsTheyDoNotChangeEmpty) {
    // By the rule tested above, an empty slot means that such requests go straight to the function
    // of the layer below.
    EXPECT_EQ(Memory::FillLayer.slots[Memory::kGetSize], nullptr);
    EXPECT_EQ(Memory::FillLayer.slots[Memory::kShutdown], nullptr);
    EXPECT_EQ(Memory::SizeHeaderLayer.slots[Memory::kShutdown], nullptr);
    // These three fill all five slots themselves, so they do not depend on a layer below for any
    // operation.
    for (const AllocatorLayer* full : {&Memory::LockingLayer, &Memory::CLibraryLayer, &Memory::BootstrapLayer}) {
        EXPECT_EQ(std::count(full->slots, full->slots + 5, nullptr), 0);
    }
    for (uint32_t slot = 0; slot < Memory::kOperationCount; ++slot) {
        EXPECT_EQ(Memory::BootstrapLayer.slots[slot], &Memory::BootstrapOp);
    }
}

TEST(AllocatorLayers, ProcessStackIsLockingFillSizeHeaderCLibrary) {
    // Layers on a stack are copies, so they are recognised by identity and not by address. If the
    // locking layer were not found, the walk would end at null and the comparison would fail with
    // an empty list.
    const AllocatorLayer* layer = Memory::TopLayer();
    // Tests may have pushed their spy on top.
    while (layer && layer->identity != &Memory::LockingLayer) {
        layer = layer->below;
    }
    std::vector<const AllocatorLayer*> kinds;
    for (; layer; layer = layer->below) {
        kinds.push_back(layer->identity);
    }
    EXPECT_EQ(kinds, (std::vector<const AllocatorLayer*>{&Memory::LockingLayer, &Memory::FillLayer,
                                                         &Memory::SizeHeaderLayer, &Memory::CLibraryLayer}));
}

TEST(AllocatorLayers, SizeHeaderLayerAddsItsHeaderAndStepsBackOverIt) {
    TestSupport::Spy& probe = TestSupport::ProbeSpy();
    // The probe sits below the size-header layer, so it records what that layer passes down, while
    // Send returns what the caller gets back.
    LocalStack stack({&Memory::CLibraryLayer, probe.Template(), &Memory::SizeHeaderLayer});

    probe.Start();
    AllocatorRequest allocated = stack.Send(Memory::kAllocate, 10, nullptr, 0);
    std::vector<SpyRecord> below = probe.Stop();
    ASSERT_EQ(below.size(), 1u);
    // With a header of 16 bytes, the 10 bytes asked for become 26 below, and the caller's pointer
    // is the lower block plus 16.
    EXPECT_EQ(below[0].size, 10 + Memory::kSizeHeaderBytes);
    EXPECT_EQ(allocated.size, 10u);  // restored for the layers above
    EXPECT_EQ(allocated.block, static_cast<unsigned char*>(below[0].result) + Memory::kSizeHeaderBytes);
    std::memset(allocated.block, 0x42, 10);

    EXPECT_EQ(stack.Send(Memory::kGetSize, 0, allocated.block, 0).size, 10u);

    probe.Start();
    // The caller's pointer is moved back over the header before it goes down, and the size becomes
    // 100 plus the header. The old size of 10 is read from the header, since the C library layer
    // below does not know it.
    AllocatorRequest grown = stack.Send(Memory::kReallocate, 100, allocated.block, 0);
    below = probe.Stop();
    ASSERT_EQ(below.size(), 1u);
    EXPECT_EQ(below[0].block, static_cast<unsigned char*>(allocated.block) - Memory::kSizeHeaderBytes);
    EXPECT_EQ(below[0].size, 100 + Memory::kSizeHeaderBytes);
    EXPECT_EQ(grown.previousPointer, allocated.block);
    EXPECT_EQ(grown.previousSize, 10);
    EXPECT_EQ(grown.size, 100u);
    // The old bytes must keep their place behind the header, also when the block moves.
    EXPECT_EQ(std::count(static_cast<unsigned char*>(grown.block), static_cast<unsigned char*>(grown.block) + 10, 0x42),
              10);
    EXPECT_EQ(stack.Send(Memory::kGetSize, 0, grown.block, 0).size, 100u);

    probe.Start();
    AllocatorRequest freed = stack.Send(Memory::kFree, 0, grown.block, 0);
    below = probe.Stop();
    ASSERT_EQ(below.size(), 1u);
    // Just the pointer values are compared here; the block itself is already freed.
    EXPECT_EQ(below[0].block, static_cast<unsigned char*>(grown.block) - Memory::kSizeHeaderBytes);
    EXPECT_EQ(freed.block, grown.block);  // the caller's pointer again
    EXPECT_EQ(freed.previousSize, 100);

    // Without an old block there is no header to read, so the previous size is 0 and not the -1
    // that stands for an unknown size.
    AllocatorRequest fresh = stack.Send(Memory::kReallocate, 8, nullptr, 0);
    EXPECT_EQ(fresh.previousSize, 0);
    EXPECT_EQ(fresh.previousPointer, nullptr);
    stack.Send(Memory::kFree, 0, fresh.block, 0);
}

TEST(AllocatorLayers, CLibraryLayerRecordsNoSizes) {
    LocalStack stack({&Memory::CLibraryLayer});
    AllocatorRequest allocated = stack.Send(Memory::kAllocate, 24, nullptr, 0);
    ASSERT_NE(allocated.block, nullptr);
    EXPECT_EQ(stack.Send(Memory::kGetSize, 0, allocated.block, 0).size, Memory::kSizeUnknown);
    AllocatorRequest grown = stack.Send(Memory::kReallocate, 48, allocated.block, 0);
    // This layer keeps no record of sizes, so it reports -1 as the previous size and kSizeUnknown
    // to a size query.
    EXPECT_EQ(grown.previousSize, -1);
    EXPECT_EQ(grown.previousPointer, allocated.block);
    bool served = false;
    AllocatorRequest freed = stack.Send(Memory::kFree, 0, grown.block, 0, &served);
    EXPECT_TRUE(served);
    EXPECT_EQ(freed.previousSize, -1);
    // served is true from the free above, so the check sees it change: a free of null is reported
    // as not served.
    stack.Send(Memory::kFree, 0, nullptr, 0, &served);
    EXPECT_FALSE(served);
}

// A bottom layer that hands out the same small arena for any size: the size-header layer only
// writes its header, so huge sizes can be tried without the memory behind them.
alignas(16) unsigned char g_arena[64];

// Ignores the size. The arena needs to hold no more than the header, so the tests must not write
// to the bytes behind it.
bool ArenaAllocate(AllocatorLayer*, AllocatorRequest* request) {
    request->block = g_arena;
    return true;
}
bool ArenaReallocate(AllocatorLayer*, AllocatorRequest* request) {
    // The old pointer has to be saved before the block is replaced. The size is given as unknown,
    // and the size-header layer above puts in the one from its header.
    request->previousPointer = request->block;
    request->previousSize = -1;
    request->block = g_arena;
    return true;
}
// Reports success and changes nothing. As the free operation of the arena it leaves the header in
// place, so it can still be read afterwards.
bool ArenaDone(AllocatorLayer*, AllocatorRequest*) {
    return true;
}

extern const AllocatorLayer kArenaLayer;
const AllocatorLayer kArenaLayer = {
    &kArenaLayer, nullptr, {ArenaAllocate, nullptr, ArenaDone, ArenaReallocate, ArenaDone}};

TEST(AllocatorLayers, SizeHeaderKeepsSizesOfTwoGigabytesAndMore) {
    LocalStack stack({&kArenaLayer, &Memory::SizeHeaderLayer});
    // The sizes surround the limits of signed and unsigned 32-bit numbers. The last, 0x140000003,
    // would become 0x40000003 if its upper half were lost.
    const uint64_t sizes[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFC, 0xFFFFFFFF, 0x100000000, 0x140000003};
    uint64_t previous = 0;
    void* block = nullptr;
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        AllocatorRequest grown = stack.Send(Memory::kReallocate, size, block, 0);
        // All blocks share the arena, whose header survives the free of the round before. The
        // previous size is therefore the one from that round, and 0 in the first round, where the
        // block is null.
        EXPECT_EQ(grown.previousSize, static_cast<int64_t>(previous));
        block = grown.block;
        EXPECT_EQ(stack.Send(Memory::kGetSize, 0, block, 0).size, size);
        EXPECT_EQ(stack.Send(Memory::kFree, 0, block, 0).previousSize, static_cast<int64_t>(size));
        EXPECT_EQ(stack.Send(Memory::kGetSize, 0, stack.Send(Memory::kAllocate, size, nullptr, 0).block, 0).size, size);
        previous = size;
    }
}

TEST(AllocatorLayers, SizeHeaderPassesAnOverflowingSumOnAsTooBig) {
    TestSupport::Spy& probe = TestSupport::ProbeSpy();
    LocalStack stack({&kArenaLayer, probe.Template(), &Memory::SizeHeaderLayer});
    // The second size plus the header is kSizeUnknown + 1. A sum that wrapped would reach the
    // layer below as a small number, and the caller would get a far too small block for a huge
    // request.
    for (uint64_t size : {Memory::kSizeUnknown, Memory::kSizeUnknown - Memory::kSizeHeaderBytes + 1}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        probe.Start();
        stack.Send(Memory::kAllocate, size, nullptr, 0);
        std::vector<SpyRecord> below = probe.Stop();
        ASSERT_EQ(below.size(), 1u);
        EXPECT_GT(below[0].size, Memory::kMaxBlockSize);
    }
}

// A bottom layer whose new bytes are garbage (0x5A) and which keeps a copy of every block it
// frees, so fills and the overwrite of freed blocks can be seen. It knows the size header.
unsigned char g_freedBytes[256];
// How many bytes of g_freedBytes the last free has filled, at most 256. The next free overwrites
// both.
size_t g_freedCount;

// Reads the size from the first eight bytes of a header; a null block counts as size 0.
uint64_t StoredSize(void* header) {
    return header ? *static_cast<uint64_t*>(header) : 0;
}

bool DirtyAllocate(AllocatorLayer*, AllocatorRequest* request) {
    request->block = std::malloc(request->size);
    // The size already includes the header, so the garbage covers that too until the size-header
    // layer writes it.
    std::memset(request->block, 0x5A, request->size);
    return true;
}
// Moves the block every time, so a test cannot pass merely because the block grew in place.
bool DirtyReallocate(AllocatorLayer*, AllocatorRequest* request) {
    void* fresh = std::malloc(request->size);
    std::memset(fresh, 0x5A, request->size);
    const uint64_t oldBytes = request->block ? StoredSize(request->block) + Memory::kSizeHeaderBytes : 0;
    // Growing from 16 to 64 bytes with a 16-byte header copies 32 of 80 bytes and leaves 48 bytes
    // of garbage. Shrinking is limited by the new size. For a null block the source is the new
    // block itself with a length of 0, so memcpy gets no null pointer.
    std::memcpy(fresh, request->block ? request->block : fresh, std::min<uint64_t>(oldBytes, request->size));
    std::free(request->block);
    request->previousPointer = request->block;
    request->previousSize = -1;
    request->block = fresh;
    return true;
}
bool DirtyFree(AllocatorLayer*, AllocatorRequest* request) {
    // The contents are saved before the block is freed, so tests can look at them without reading
    // freed memory. The header is left out of the copy.
    g_freedCount = std::min<uint64_t>(StoredSize(request->block), sizeof(g_freedBytes));
    std::memcpy(g_freedBytes, static_cast<unsigned char*>(request->block) + Memory::kSizeHeaderBytes, g_freedCount);
    std::free(request->block);
    return true;
}

extern const AllocatorLayer kDirtyLayer;
const AllocatorLayer kDirtyLayer = {
    &kDirtyLayer, nullptr, {DirtyAllocate, nullptr, DirtyFree, DirtyReallocate, ArenaDone}};

// Counts in the half-open range from, to; a result of to - from means that all bytes of the range
// have the value.
size_t CountOf(const void* block, size_t from, size_t to, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(block);
    return static_cast<size_t>(std::count(bytes + from, bytes + to, value));
}

// The flags of a request and the byte its new memory must then hold. 0x5A is the garbage of
// kDirtyLayer, so it means that nothing was filled.
struct FillCase {
    uint32_t flags;
    unsigned char newBytes;
};
const FillCase kFillCases[] = {
    {0, 0x5A},
    {Memory::kFlagZero, 0x00},
    {Memory::kFlagDebugFill, 0xDD},
    {Memory::kFlagZero | Memory::kFlagDebugFill, 0x00},  // zeroing wins
    {0x02 | Memory::kFlagObject, 0x5A},                  // flags no standard layer reads
};

TEST(AllocatorLayers, FillLayerFillsNewBlocksByTheFlags) {
    // The fill layer stands above the size-header layer, so it sees the caller's pointer and size,
    // and its fill does not touch the header.
    LocalStack stack({&kDirtyLayer, &Memory::SizeHeaderLayer, &Memory::FillLayer});
    for (const FillCase& fill : kFillCases) {
        SCOPED_TRACE(fill.flags);
        AllocatorRequest allocated = stack.Send(Memory::kAllocate, 40, nullptr, fill.flags);
        EXPECT_EQ(CountOf(allocated.block, 0, 40, fill.newBytes), 40u);
        // Freed without flags, so that this test does not depend on the overwriting of freed
        // blocks.
        stack.Send(Memory::kFree, 0, allocated.block, 0);
    }
}

TEST(AllocatorLayers, FillLayerFillsOnlyTheGrownTailOfAReallocation) {
    LocalStack stack({&kDirtyLayer, &Memory::SizeHeaderLayer, &Memory::FillLayer});
    for (const FillCase& fill : kFillCases) {
        SCOPED_TRACE(fill.flags);
        // Allocated without flags, so the flags of the reallocation alone decide what the new
        // bytes hold.
        void* block = stack.Send(Memory::kAllocate, 16, nullptr, 0).block;
        std::memset(block, 0xAA, 16);
        block = stack.Send(Memory::kReallocate, 64, block, fill.flags).block;
        EXPECT_EQ(CountOf(block, 0, 16, 0xAA), 16u);
        // 64 - 16 = 48 bytes are new. Filling just these needs the old size, which the bottom
        // layer reports as unknown and the size-header layer supplies.
        EXPECT_EQ(CountOf(block, 16, 64, fill.newBytes), 48u);
        // Shrinking fills nothing.
        block = stack.Send(Memory::kReallocate, 8, block, fill.flags).block;
        EXPECT_EQ(CountOf(block, 0, 8, 0xAA), 8u);
        stack.Send(Memory::kFree, 0, block, 0);
    }
}

TEST(AllocatorLayers, FillLayerOverwritesFreedBlocksOnlyWithDebugFill) {
    LocalStack stack({&kDirtyLayer, &Memory::SizeHeaderLayer, &Memory::FillLayer});
    for (const FillCase& fill : kFillCases) {
        SCOPED_TRACE(fill.flags);
        void* block = stack.Send(Memory::kAllocate, 24, nullptr, 0).block;
        std::memset(block, 0xAA, 24);
        stack.Send(Memory::kFree, 0, block, fill.flags);
        // The count comes from the stored header, so 24 also shows that the overwrite left the
        // header intact.
        ASSERT_EQ(g_freedCount, 24u);
        // The flag given with the free decides, as the block was allocated without flags. Zeroing
        // has no effect on a free: the old 0xAA bytes remain.
        const unsigned char expected = (fill.flags & Memory::kFlagDebugFill) ? 0xBB : 0xAA;
        EXPECT_EQ(CountOf(g_freedBytes, 0, 24, expected), 24u);
    }
}

}  // namespace
