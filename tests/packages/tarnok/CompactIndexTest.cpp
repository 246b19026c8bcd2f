// The compact table index of read-only archives: field widths, lookups by name key and the
// fallback to the hash table.
#include <gtest/gtest.h>

#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

TEST(CompactIndex, WidthsFollowTheLargestValues) {
    KArchive* archive = CreateArchiveRecord(0, 0x400 | 0x200, "x");
    BlockEntry a, b;
    a.position = 100000;
    a.fileSize = 4096;
    a.storedSize = 100;
    a.flags = 0x80000200;
    b.position = 5;
    b.fileSize = 10;
    b.storedSize = 2048;
    b.flags = 0x80000000;
    b.verifyPending = 1;
    archive->blocks = {a, b};
    ASSERT_TRUE(BuildCompactIndex(archive));
    const CompactBlockTable& t = *WriteState(archive).compactBlocks;
    EXPECT_EQ(t.widths[0], 17u);
    EXPECT_EQ(t.widths[1], 13u);
    EXPECT_EQ(t.widths[2], 12u);
    EXPECT_EQ(t.widths[3], 2u);
    EXPECT_EQ(t.widths[4], 1u);
    EXPECT_EQ(t.recordWidth, 45u);
    BlockEntry back;
    ASSERT_TRUE(GetBlockRecord(archive, BlockIndex(1), &back));
    EXPECT_EQ(back.position, 5u);
    EXPECT_EQ(back.storedSize, 2048u);
    EXPECT_EQ(back.flags, 0x80000000u);
    EXPECT_EQ(back.verifyPending, 1);
    ClearVerifyPending(archive, 1);
    ASSERT_TRUE(GetBlockRecord(archive, BlockIndex(1), &back));
    EXPECT_EQ(back.verifyPending, 0);
    EXPECT_FALSE(GetBlockRecord(archive, BlockIndex(2), &back));
    archive->openCount.fetch_sub(1);
    EXPECT_TRUE(ReleaseArchivePtr(archive));
}

TEST(CompactIndex, BitFieldsOutsideTheArrayFail) {
    BitArray bits;
    bits.Create(20, false);
    EXPECT_TRUE(bits.Write(3, 17, 0x1ABCD));
    uint64_t v = 0;
    EXPECT_TRUE(bits.Read(3, 17, &v));
    EXPECT_EQ(v, 0x1ABCDu);
    EXPECT_FALSE(bits.Write(4, 17, 1));
    EXPECT_FALSE(bits.Read(0, 21, &v));
}

struct Listed {
    const char* label;
    std::string listfile;
    bool nameTable;
};

TEST(CompactIndex, NameTableServesListedNamesOrLeavesTheHashTable) {
    const Listed cases[] = {
        {"complete", "Data\\One.bin\r\ntwo.bin\r\n", true},
        {"listed twice", "Data\\One.bin\r\ntwo.bin\r\ndata\\one.bin\r\n", false},
        {"unknown name", "Data\\One.bin\r\ntwo.bin\r\nghost\r\n", false},
    };
    for (const Listed& c : cases) {
        SCOPED_TRACE(c.label);
        const Bytes one = MakeData(5000, 1), two = MakeData(10, 2);
        std::vector<Member> members = {{"Data\\One.bin", one, kBlockCompressed, {0x02}},
                                       {"two.bin", two, 0, {}},
                                       {"(listfile)", Bytes(c.listfile.begin(), c.listfile.end()), 0, {}},
                                       {"(attributes)", Bytes{100, 0, 0, 0, 0, 0, 0, 0}, 0, {}}};
        MemoryArchive archive(BuildArchive(members).bytes, 0x400 | 0x800);
        ASSERT_TRUE(archive.IsOpen());
        {
            ArchiveRef ref(archive.Handle());
            EXPECT_TRUE(HasCompactIndex(ref.get()));
            EXPECT_EQ(ref->hashTable.empty(), c.nameTable);
        }
        Bytes back;
        EXPECT_TRUE(ReadMember(archive.Handle(), "data/one.BIN", &back));  // case and separator ignored
        EXPECT_EQ(back, one);
        EXPECT_TRUE(ReadMember(archive.Handle(), "TWO.bin", &back));
        EXPECT_EQ(back, two);
        EXPECT_FALSE(ReadMember(archive.Handle(), "three.bin", &back));
    }
}

}  // namespace
