// The allocator never returns a failure: each of these ends the process with its message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>

#include "System/Memory/StackedAllocator.h"
#include "System/Sys/Allocator_STL.h"

namespace {

using Memory::AllocatorLayer;
using Memory::AllocatorRequest;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// False reports the request as not served; neither the layer below nor the block is touched.
bool Refuse(AllocatorLayer*, AllocatorRequest*) {
    return false;
}

// Refuses to allocate, reallocate or tell sizes; frees pass through.
extern const AllocatorLayer kRefusingLayer;
// A null slot hands its request to the layer below, so shutdown passes through as well as frees.
const AllocatorLayer kRefusingLayer = {&kRefusingLayer, nullptr, {Refuse, Refuse, nullptr, Refuse, nullptr}};

// Sizes the compiler must not see, or it warns about the requests that are meant to fail.
size_t Hidden(size_t value) {
    // The empty assembly claims to read and change the value, so the compiler can no longer treat
    // it as a known constant.
    asm volatile("" : "+r"(value));
    return value;
}

// Keeps the compiler from dropping an allocation whose result is not used.
void Escape(void* block) {
    // Passing the pointer in and declaring memory clobbered makes the block count as used.
    asm volatile("" : : "g"(block) : "memory");
}

// Puts the refusing layer on top of the global stack, where it meets each request first. Nothing
// removes it again, so this may only run in a death test's child process, whose stack ends with
// it.
void PushRefusingLayer() {
    Memory::PushLayer(&kRefusingLayer, &Memory::TopLayer());
}

// One row of the table below: the name shown when the case fails, the call that must not return,
// and the text expected on stderr without its line end.
struct FatalCase {
    const char* what;
    std::function<void()> action;
    const char* message;
};

TEST(AllocatorFatalDeathTest, EachFailureEndsTheProgramWithItsMessage) {
    // With 64 bits this is 2^64 - 1, and several cases sit just where careless arithmetic would
    // wrap to a small, servable size. Adding an alignment of 64 to kAll - 10 gives 53, and (kAll /
    // 2 + 1) * 2 gives 0. The request has to be turned down as too big instead of yielding a block
    // shorter than the caller believes.
    constexpr size_t kAll = SIZE_MAX;
    const FatalCase cases[] = {
        {"allocation after shutdown",
         [] {
             Memory::Shutdown();
             Memory::AllocateUntagged(8);
         },
         "allocation failed"},
        {"operator new after shutdown",
         [] {
             Memory::Shutdown();
             Escape(::operator new(8));
         },
         "allocation failed"},
        {"allocation refused below",
         [] {
             PushRefusingLayer();
             Memory::AllocateUntagged(8);
         },
         "allocation failed"},
        {"reallocation after shutdown",
         [] {
             Memory::Shutdown();
             // A null block still makes this a reallocation, so it has to end with the
             // reallocation message.
             Memory::Reallocate(nullptr, 8, 0, __FILE__, __LINE__, "t");
         },
         "reallocation failed"},
        {"reallocation refused below",
         [] {
             // The block must exist before the refusing layer is pushed; otherwise this allocation
             // would be the call that dies, not the reallocation under test.
             void* block = Memory::AllocateUntagged(4);
             PushRefusingLayer();
             Memory::Realloc(block, 8, __LINE__);
         },
         "reallocation failed"},
        {"size query after shutdown",
         [] {
             // Taken while the stack still stands, so that the size query is the first request to
             // fail.
             void* block = Memory::AllocateUntagged(4);
             Memory::Shutdown();
             Memory::GetSize(block);
         },
         "get size failed"},
        {"size query refused below",
         [] {
             PushRefusingLayer();
             // Null will do here, because the refusing layer answers without looking at the block.
             Memory::GetSize(nullptr);
         },
         "get size failed"},
        {"all bits set", [] { Memory::AllocateUntagged(kAll); }, "malloc cannot allocate a block this big"},
        {"size plus header wraps", [] { Memory::AllocateUntagged(kAll - 8); },
         "malloc cannot allocate a block this big"},
        {"larger than any block", [] { Memory::AllocateUntagged(Memory::kMaxBlockSize); },
         "malloc cannot allocate a block this big"},
        {"operator new[]", [] { Escape(::operator new[](Hidden(kAll - 1))); },
         "malloc cannot allocate a block this big"},
        {"over-aligned new", [] { Escape(::operator new(Hidden(kAll - 10), std::align_val_t(64))); },
         "malloc cannot allocate a block this big"},
        {"calloc product overflows", [] { Memory::Calloc(kAll / 2 + 1, 2, __FILE__, __LINE__); },
         "malloc cannot allocate a block this big"},
        // 2^32 * 2^32 wraps to exactly 0 in 64 bits.
        {"calloc product wraps to zero",
         [] { Memory::Calloc(uint64_t(1) << 32, uint64_t(1) << 32, __FILE__, __LINE__); },
         "malloc cannot allocate a block this big"},
        {"container element count overflows", [] { StlAllocator<int>().allocate(kAll / 2); },
         "malloc cannot allocate a block this big"},
        {"reallocation too big", [] { Memory::Realloc(Memory::AllocateUntagged(4), kAll, __LINE__); },
         "realloc cannot allocate a block this big"},
        {"reallocation of null too big", [] { Memory::Realloc(nullptr, Memory::kMaxBlockSize + 1, __LINE__); },
         "realloc cannot allocate a block this big"},
        {"fill beyond any block",
         [] {
             // One byte is enough of a target: the size has to be rejected before anything is
             // written.
             static unsigned char byte;
             MemFill(&byte, uint64_t(1) << 63, Memory::kFlagZero);
         },
         "MemFill currently cannot handle a block this big"},
        {"release fill of an unknown size",
         [] {
             static unsigned char byte;
             // The unknown-size marker must not be taken for a length to fill; it ends in the same
             // message as an oversized fill.
             MemFillOnFree(&byte, Memory::kSizeUnknown, Memory::kFlagDebugFill);
         },
         "MemFill currently cannot handle a block this big"},
    };
    for (const FatalCase& fatal : cases) {
        // All cases share one assertion, so the trace is what names the failing one. The matcher
        // wants the message directly followed by a line end, so extra text after it on the line
        // fails the case.
        SCOPED_TRACE(fatal.what);
        // A statement that returned would only die later, in the test framework's own
        // allocations; the marker tells the two apart.
        EXPECT_DEATH(
            {
                fatal.action();
                std::fputs("statement returned", stderr);
            },
            AllOf(HasSubstr(std::string(fatal.message) + "\n"), Not(HasSubstr("statement returned"))));
    }
}

TEST(AllocatorFatalDeathTest, FreesAfterShutdownDoNothing) {
    // Both blocks are made before the shutdown, then released through the untagged, the tagged and
    // the operator delete path. Reaching the printed text with exit code 0 proves that each call
    // returned, and _Exit leaves without running exit handlers or static destructors that could
    // change the result.
    EXPECT_EXIT(
        {
            void* block = Memory::AllocateUntagged(16);
            int* object = new int(3);
            Memory::Shutdown();
            if (Memory::TopLayer() != nullptr) {
                // The exit code carries this failure, since a message built by the test framework
                // would need allocations, which end the process after a shutdown.
                std::_Exit(1);
            }
            Memory::FreeUntagged(block);
            Memory::Free(block, Memory::kFlagDebugFill, __FILE__, __LINE__, "t");
            delete object;
            Memory::Shutdown();  // a second shutdown finds nothing to do
            std::fputs("frees returned", stderr);
            std::fflush(stderr);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "frees returned");
}

}  // namespace
