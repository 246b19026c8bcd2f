/*
 * Checks the memory helpers one by one: raw copy and fill, the resizable buffer, the scope guard
 * and the allocator for standard containers. Results are compared with ones built from standard
 * containers, and the buffer's use of operator new is observed through the top spy. The guard
 * tests share two global counters.
 */
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "SpyLayer.h"
#include "System/Memory/Buffer.h"
#include "System/Memory/Memory.h"
#include "System/Memory/ScopeGuard.h"
#include "System/Sys/Allocator_STL.h"

namespace {

using Bytes = Halvorix::Util::Buffer<0, unsigned char>;

// Gives 1, 2, 3 and so on, so a shorter sequence is a prefix of a longer one. The buffer test
// relies on this: after shrinking to 4, the bytes must equal Sequence(4).
std::vector<unsigned char> Sequence(size_t count) {
    std::vector<unsigned char> bytes(count);
    std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(1));
    return bytes;
}

TEST(MemCopy, CopiesOverlappingRangesAsIfThroughATemporary) {
    struct Case {
        size_t from, to, count;
    };
    const Case cases[] = {
        {0, 4, 12},  // forward overlap
        {4, 0, 12},  // backward overlap
        {0, 0, 16},  // same range
        {0, 16, 8},  // apart
        {3, 4, 1},   // adjacent, no overlap
        {2, 9, 0},   // nothing
    };
    for (const Case& copy : cases) {
        SCOPED_TRACE(std::to_string(copy.from) + " -> " + std::to_string(copy.to));
        std::vector<unsigned char> bytes = Sequence(32);
        std::vector<unsigned char> expected = bytes;
        // This separate copy is the temporary of the test's name. For {0, 4, 12}, bytes 4 to 15
        // must become 1 to 12; a plain ascending byte loop would overwrite its own source and
        // repeat 1 to 4.
        const std::vector<unsigned char> source(bytes.begin() + copy.from, bytes.begin() + copy.from + copy.count);
        std::copy(source.begin(), source.end(), expected.begin() + copy.to);
        MemCopy(bytes.data() + copy.to, bytes.data() + copy.from, copy.count);
        EXPECT_EQ(bytes, expected);
    }
}

TEST(MemSet, FillsExactlyTheCount) {
    std::vector<unsigned char> bytes(10, 1);
    // Starting at index 2 with count 5, the fill covers indexes 2 to 6. The ones on both sides
    // reveal a write outside that range.
    MemSet(bytes.data() + 2, 5, 0x7E);
    EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 1, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 1, 1, 1}));
    // A null pointer must be accepted when the count is zero.
    MemSet(nullptr, 0, 0x7E);
}

TEST(Buffer, ResizeKeepsTheBytesThatStillFit) {
    Bytes buffer;
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);

    buffer.Resize(8);
    ASSERT_NE(buffer.Data(), nullptr);
    const std::vector<unsigned char> eight = Sequence(8);
    std::copy(eight.begin(), eight.end(), buffer.Data());

    buffer.Resize(4);
    EXPECT_EQ(buffer.Size(), 4u);
    EXPECT_EQ(std::vector<unsigned char>(buffer.Data(), buffer.Data() + 4), Sequence(4));

    buffer.Resize(8);
    EXPECT_EQ(buffer.Size(), 8u);
    // Only the first four bytes are compared, because the test expects no particular content in
    // the regrown part.
    EXPECT_EQ(std::vector<unsigned char>(buffer.Data(), buffer.Data() + 4), Sequence(4));

    const unsigned char* storage = buffer.Data();
    buffer.Resize(8);
    EXPECT_EQ(buffer.Data(), storage);  // the same size changes nothing

    buffer.Resize(0);
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_EQ(buffer.Data(), nullptr);
}

TEST(Buffer, StorageComesFromNewArrayAndIsFreedWithDeleteArray) {
    TestSupport::Spy& spy = TestSupport::TopSpy();
    spy.Start();
    {
        Bytes buffer;
        buffer.Resize(20);
        buffer.Resize(30);
        buffer.Release();
        EXPECT_EQ(buffer.Data(), nullptr);
        EXPECT_EQ(buffer.Size(), 0u);
        buffer.Resize(5);
    }
    const std::vector<TestSupport::SpyRecord> records = spy.Stop();
    std::vector<std::string> names;
    for (const TestSupport::SpyRecord& record : records) {
        names.push_back(record.name);
    }
    // Resize(20) allocates; Resize(30) allocates the new block before freeing the old one, since
    // the bytes must be carried over; Release frees; Resize(5) allocates again, and the destructor
    // frees that block at the end of the scope.
    EXPECT_EQ(names, (std::vector<std::string>{"new[]", "new[]", "delete[]", "delete[]", "new[]", "delete[]"}));
}

TEST(Buffer, MoveHandsTheStorageOver) {
    Bytes source;
    source.Resize(6);
    unsigned char* storage = source.Data();
    Bytes target(std::move(source));
    EXPECT_EQ(target.Data(), storage);
    EXPECT_EQ(target.Size(), 6u);
    EXPECT_EQ(source.Data(), nullptr);
    EXPECT_EQ(source.Size(), 0u);

    Bytes other;
    other.Resize(3);
    // The target already holds 3 bytes here, so this covers assignment over existing storage, not
    // just into an empty buffer.
    other = std::move(target);
    EXPECT_EQ(other.Data(), storage);
    EXPECT_EQ(other.Size(), 6u);
}

// Static storage outlives each test, so every guard test resets the count before using it.
int g_cleanups;
int g_lastArgument;

void CountCleanup(int argument) {
    ++g_cleanups;
    g_lastArgument = argument;
}

bool ThrowingCleanup(int argument) {
    // Counting comes before the throw, so the test can tell that the clean-up ran even though it
    // failed.
    CountCleanup(argument);
    throw std::runtime_error("clean-up failed");
}

TEST(ScopeGuard, RunsAtScopeExitUnlessDismissed) {
    g_cleanups = 0;
    {
        auto guard = MakeScopeGuard(CountCleanup, 5);
        EXPECT_EQ(g_cleanups, 0);
    }
    EXPECT_EQ(g_cleanups, 1);
    EXPECT_EQ(g_lastArgument, 5);
    {
        auto guard = MakeScopeGuard(CountCleanup, 6);
        guard.Dismiss();
    }
    EXPECT_EQ(g_cleanups, 1);
}

TEST(ScopeGuard, RunsWhenTheScopeIsLeftByAnExceptionAndSwallowsTheCleanupsOwn) {
    g_cleanups = 0;
    EXPECT_THROW(
        {
            auto guard = MakeScopeGuard(CountCleanup, 7);
            throw std::logic_error("leaving");
        },
        std::logic_error);
    EXPECT_EQ(g_cleanups, 1);
    // The scope ends normally here, so the clean-up's exception is the only one that could escape
    // the guard.
    EXPECT_NO_THROW({ auto guard = MakeScopeGuard(ThrowingCleanup, 8); });
    EXPECT_EQ(g_cleanups, 2);
    EXPECT_EQ(g_lastArgument, 8);
}

TEST(StlAllocator, ServesNodeAndStringContainers) {
    using Text = std::basic_string<char, std::char_traits<char>, StlAllocator<char>>;
    std::map<int, Text, std::less<int>, StlAllocator<std::pair<const int, Text>>> texts;
    for (int i = 0; i < 100; ++i) {
        // Fifty characters are too many for the usual in-object string buffer, so the text itself
        // also goes through the allocator. The letter repeats every 26 keys: key 27 holds 'b'.
        texts[i] = Text(50, static_cast<char>('a' + i % 26));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(texts[i].size(), 50u);
        EXPECT_EQ(texts[i][49], static_cast<char>('a' + i % 26));
    }
    // 50 characters plus the terminator make 51, so the size reported is the one requested,
    // without rounding.
    EXPECT_EQ(Memory::GetSize(texts[0].data()), 51u);
}

}  // namespace
