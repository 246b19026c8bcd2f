// The compact table index of read-only archives: field widths, lookups by name key and the
// fallback to the hash table.
#include <gtest/gtest.h>

#include <cstring>

#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// Each field is as wide as its largest value over all blocks needs, whichever block holds it:
// 100000 lies between 2^16 and 2^17 and takes 17 bits, 4096 takes 13, both from the first block,
// while 2048 from the second takes 12. The record width is the sum 17 + 13 + 12 + 2 + 1 = 45.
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
    // The second block's position and file size are much smaller than the fields they are stored
    // in, and must come back without bits of their neighbours.
    BlockEntry back;
    ASSERT_TRUE(GetBlockRecord(archive, BlockIndex(1), &back));
    EXPECT_EQ(back.position, 5u);
    EXPECT_EQ(back.storedSize, 2048u);
    EXPECT_EQ(back.flags, 0x80000000u);
    EXPECT_EQ(back.verifyPending, 1);
    // The flag is changed in the packed record itself, so a later read has to show it cleared.
    ClearVerifyPending(archive, 1);
    ASSERT_TRUE(GetBlockRecord(archive, BlockIndex(1), &back));
    EXPECT_EQ(back.verifyPending, 0);
    // With two blocks, index 2 is the first one outside the table.
    EXPECT_FALSE(GetBlockRecord(archive, BlockIndex(2), &back));
    archive->openCount.fetch_sub(1);
    EXPECT_TRUE(ReleaseArchivePtr(archive));
}

// In 20 bits, a field of 17 at bit 3 ends exactly at the end and is accepted; at bit 4 it would
// end at 21 and is refused, as is a read of 21 bits from the start. The value 0x1ABCD has bit 16
// set, so it uses all 17 bits.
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

// `nameTable` tells whether the name table is expected to replace the hash table, which is then
// empty.
struct Listed {
    const char* label;
    std::string listfile;
    bool nameTable;
};

// The hash table is dropped only when the listfile's names match blocks one to one. A name without
// a block, or the same name again in other case, keeps it, while the missing names of the two
// special members do no harm. The compact block table is built either way.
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
            // The inner block gives the reference back before members are read through the handle.
            ArchiveRef ref(archive.Handle());
            EXPECT_TRUE(HasCompactIndex(ref.get()));
            EXPECT_EQ(ref->hashTable.empty(), c.nameTable);
        }
        // Lookups must give the same answers in all three cases, whether names go through the name
        // table or the hash table.
        Bytes back;
        EXPECT_TRUE(ReadMember(archive.Handle(), "data/one.BIN", &back));  // case and separator ignored
        EXPECT_EQ(back, one);
        EXPECT_TRUE(ReadMember(archive.Handle(), "TWO.bin", &back));
        EXPECT_EQ(back, two);
        EXPECT_FALSE(ReadMember(archive.Handle(), "three.bin", &back));
    }
}

}  // namespace

namespace {

// The compact table is built from the stored tables without a widened one: every block's record
// must come back as the widened table has it, whatever form the tables were stored in.
TEST(CompactIndex, RecordsMatchTheWidenedTableForEveryStoredForm) {
    const std::string listfile = "a.bin\r\nb.bin\r\n";
    // The file holds an 8-byte header, then 4 CRCs, 4 file times and 4 MD5s, 8 + 16 + 32 + 64 =
    // 120 bytes. There is an entry for each of the four members, this one included. The values are
    // patterns that differ from block to block, not real checksums, so a record that picks up
    // another block's entry is noticed.
    Bytes attributes = {100, 0, 0, 0, 0x07, 0, 0, 0};  // CRCs, file times and MD5s of four blocks
    for (uint32_t i = 0; i < 4; ++i)
        for (uint8_t byte : {uint8_t(0x10 + i), uint8_t(0xC0), uint8_t(0xFF), uint8_t(i)})
            attributes.push_back(byte);
    for (uint32_t i = 0; i < 4; ++i)
        for (int k = 0; k < 8; ++k)
            attributes.push_back(uint8_t(0x20 + i + k));
    for (uint32_t i = 0; i < 4; ++i)
        for (int k = 0; k < 16; ++k)
            attributes.push_back(uint8_t(0x40 + 16 * i + k));
    const std::vector<Member> members = {{"a.bin", MakeData(5000, 1), kBlockCompressed, {0x02}},
                                         {"b.bin", MakeData(100, 2), 0, {}},
                                         {"(listfile)", Bytes(listfile.begin(), listfile.end()), 0, {}},
                                         {"(attributes)", attributes, 0, {}}};
    struct Case {
        const char* label;
        bool compressTables, extendedTable;
    } cases[] = {
        {"plain tables", false, false},
        {"compressed tables", true, false},
        {"extended table with a high position word", false, true},
        {"compressed tables and extended table", true, true},
    };
    const uint32_t keep = kKeepCRC | kKeepFileTime | kKeepMD5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveOptions options;
        options.compressTables = c.compressTables;
        options.extendedTable = c.extendedTable;
        options.hashCount = 256;
        Bytes bytes = BuildArchive(members, options).bytes;
        if (c.extendedTable) {
            uint64_t extended = 0;
            // The 8 bytes at offset 32 give the place of the extended table, which holds a 16-bit
            // high position word per block. Offset 2 is thus the low byte of block 1's word, and 1
            // there adds 2^32 to the position. The change has to come before the archives are
            // opened from these bytes.
            std::memcpy(&extended, bytes.data() + 32, 8);
            ASSERT_NE(extended, 0u);
            bytes[size_t(extended) + 2] = 0x01;  // b.bin now lies 4 GiB further on
        }
        // Both archives open the same bytes and differ only in KFILE_OPEN_COMPACT, so the widened
        // table serves as the reference for the packed one.
        MemoryArchive widened(bytes, 0x800 | keep);
        MemoryArchive compact(bytes, 0x800 | KFILE_OPEN_COMPACT | keep);
        ASSERT_TRUE(widened.IsOpen());
        ASSERT_TRUE(compact.IsOpen());
        ArchiveRef plain(widened.Handle()), packed(compact.Handle());
        ASSERT_FALSE(HasCompactIndex(plain.get()));
        ASSERT_TRUE(HasCompactIndex(packed.get()));
        EXPECT_TRUE(packed->blocks.empty()) << "no widened table is kept beside the compact one";
        EXPECT_TRUE(packed->hashTable.empty()) << "names are found through the name table";
        ASSERT_EQ(BlockCount(plain.get()), 4u);
        ASSERT_EQ(BlockCount(packed.get()), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            BlockEntry a, b;
            ASSERT_TRUE(GetBlockRecord(plain.get(), BlockIndex(i), &a));
            ASSERT_TRUE(GetBlockRecord(packed.get(), BlockIndex(i), &b));
            EXPECT_EQ(a.position, b.position);
            EXPECT_EQ(a.storedSize, b.storedSize);
            EXPECT_EQ(a.fileSize, b.fileSize);
            EXPECT_EQ(a.flags, b.flags);
            EXPECT_EQ(a.crc32, b.crc32);
            EXPECT_EQ(a.fileTime, b.fileTime);
            EXPECT_EQ(std::memcmp(a.md5, b.md5, 16), 0);
            // Comparing the two archives alone would also pass if both had ignored the attributes.
            // For block 2 the stored bytes 12 C0 FF 02 read as 0x02FFC012.
            EXPECT_EQ(a.crc32, (i << 24 | 0x00FFC010u) + i) << "the attributes were read";
        }
        BlockEntry moved;
        ASSERT_TRUE(GetBlockRecord(packed.get(), BlockIndex(1), &moved));
        // Checks both directions: the position passes 4 GiB with the extended table and stays
        // below it without.
        EXPECT_EQ(moved.position >= (uint64_t(1) << 32), c.extendedTable);
        plain.Release();
        packed.Release();
        Bytes back;
        // The hash table is empty here, so this read depends on the name table, and on its
        // ignoring case. Only a.bin is read, because b.bin's position was moved in the extended
        // cases.
        EXPECT_TRUE(ReadMember(compact.Handle(), "A.BIN", &back));
        EXPECT_EQ(back, MakeData(5000, 1));
    }
}

}  // namespace
