// Creating, replacing and removing members of archives on disk, the write-back of their tables
// and special members, and reopening them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"
#include "packages/tarnok/WriteTestSupport.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// A new empty archive "a.tnk" in a private folder, open for writing.
class ArchiveWriteNew : public testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so the tests can rely on a valid
    // handle.
    void SetUp() override { ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr)); }

    // Must stay declared before path, whose initializer calls folder.Join: members are initialized
    // in the order of their declaration.
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    // No TearDown closes the handle. Each test closes it itself and uses the same variable again
    // when it reopens the archive.
    ArchiveHandle archive = 0;
};

TEST(ArchiveWrite, EveryMethodAndFlagRoundTripsThroughCreateReplaceRemoveAndReopen) {
    // Each storage gets its own folder and archive, so a failure in one leaves nothing behind for
    // the next.
    for (const Storage& storage : CommonStorages()) {
        SCOPED_TRACE(storage.label);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("a.tnk");
        std::map<std::string, Bytes> expected;
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        ASSERT_TRUE(KFileSetArchiveCompression(archive, uint32_t(storage.masks.size()), storage.masks.data()));
        // The sizes cover an empty member, a single byte, the values just below, at and just above
        // 4096, and one that is several times as large.
        for (size_t size : {0u, 1u, 4095u, 4096u, 4097u, 20000u}) {
            SCOPED_TRACE(testing::Message() << "size " << size);
            const std::string name = "data/f" + std::to_string(size) + ".bin";
            // The member is added with a slash but expected under a backslash, so the comparison
            // also proves that separators are converted on the way in.
            expected["data\\f" + std::to_string(size) + ".bin"] = MakeData(size, uint32_t(size) + 7);
            ASSERT_TRUE(AddMember(archive, name, expected["data\\f" + std::to_string(size) + ".bin"], storage.flags));
        }
        ASSERT_TRUE(KFileCloseArchive(archive));
        ExpectArchiveHolds(path, expected);

        // Replace one, remove one, add one, through a writable open.
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
        ASSERT_TRUE(KFileSetArchiveCompression(archive, uint32_t(storage.masks.size()), storage.masks.data()));
        const Bytes replaced = MakeData(7000, 99);
        EXPECT_FALSE(AddMember(archive, "data\\f1.bin", replaced, storage.flags));  // exists, no replace flag
        // Lookup ignores case: this name reaches the member added as data/f1.bin, and the replace
        // flag turns the refusal of the line above into a success.
        ASSERT_TRUE(AddMember(archive, "DATA\\F1.BIN", replaced, storage.flags | KFILE_CREATE_REPLACE));
        expected.erase("data\\f1.bin");
        expected["DATA\\F1.BIN"] = replaced;  // the listfile keeps the name as given last
        // Removal takes either separator as well. The result tells where the member was removed
        // from, not just that it worked.
        EXPECT_EQ(KFileRemoveFile(archive, "data/f4096.bin", 0), KFILE_REMOVED_FROM_ARCHIVE);
        expected.erase("data\\f4096.bin");
        expected["new.txt"] = MakeData(300, 5);
        ASSERT_TRUE(AddMember(archive, "new.txt", expected["new.txt"], storage.flags));
        ASSERT_TRUE(KFileCloseArchive(archive));
        ExpectArchiveHolds(path, expected);
        // The backup that guards a change must be gone once the change has been closed
        // successfully.
        EXPECT_FALSE(BackupExists(path));
    }
}

// A single unit larger than a sector is one sector of the whole file, laid out as the reader
// expects it (an encrypted one enciphered with its file key) and read back.
TEST(ArchiveWrite, SingleUnitMembersAreOneSectorOfTheWholeFile) {
    // The three cases take different paths: data that shrinks, noise that is kept raw although
    // compression was asked for, and a unit that is enciphered. All are longer than 4096 bytes, so
    // a writer that wrongly split them into sectors would be noticed.
    struct Case {
        const char* label;
        uint32_t flags;
        Bytes data;
    } cases[] = {
        {"compressed", kBlockSingleUnit | kBlockCompressed, MakeData(20000, 4)},
        {"kept raw", kBlockSingleUnit | kBlockCompressed, MakeNoise(9000, 5)},
        {"encrypted", 0x00010000 | kBlockSingleUnit | kBlockCompressed, MakeData(3 * 4096, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("a.tnk");
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        ASSERT_TRUE(AddMember(archive, "unit.bin", c.data, c.flags, 1000));
        ASSERT_TRUE(KFileCloseArchive(archive));

        const Member byHand{"unit.bin", c.data, c.flags, {0x02}};
        // BuildArchive lays out the same member without going through the archive writer, so its
        // stored bytes are an independent answer. They are cut out at the first data position, for
        // the stored size.
        const BuiltArchive laidOut = BuildArchive({byHand});
        const Bytes expected(laidOut.bytes.begin() + long(laidOut.dataPositions[0]),
                             laidOut.bytes.begin() + long(laidOut.dataPositions[0] + laidOut.storedSizes[0]));
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(archive, "unit.bin", 0, &file), 1u);
        // Taken as a copy, because the handle is closed before the fields are checked.
        const BlockEntry entry = file->Unit()->entry;
        EXPECT_TRUE(KFileCloseFile(file));
        // The mask checks three things at once: the single unit bit is set, the sector checksum
        // bit is clear, and the encryption bits are those the case asked for.
        EXPECT_EQ(entry.flags & (kBlockSingleUnit | kBlockSectorChecksums | kBlockEncrypted),
                  kBlockSingleUnit | (c.flags & kBlockEncrypted));
        EXPECT_EQ(entry.fileSize, c.data.size());
        const Bytes disk = ReadDiskFile(path);
        // Has to be an ASSERT: the iterators formed below would run past the end of the file data
        // if the entry pointed outside it.
        ASSERT_LE(entry.position + entry.storedSize, disk.size());
        EXPECT_EQ(Bytes(disk.begin() + long(entry.position), disk.begin() + long(entry.position + entry.storedSize)),
                  expected);
        Bytes back;
        // Matching bytes on disk prove the layout; reading the member back proves that the reader
        // agrees with it.
        EXPECT_TRUE(ReadMember(archive, "unit.bin", &back, 4096));
        EXPECT_EQ(back, c.data);
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// An encrypted member is enciphered as it is written, with the key of its name and, when
// adjusted, of its place and final size, so that it reads back after a reopen; a member closed
// before its announced size is enciphered again with the key of the size it ends with.
TEST(ArchiveWrite, EncryptedMembersAreWrittenEncipheredAndReadBack) {
    // announced is the size given to KFileCreateFile and written is what really follows, so a case
    // with written below announced closes its member early. A piece of 0 writes everything in one
    // call.
    struct Case {
        const char* label;
        uint32_t flags;
        size_t announced;
        size_t written;
        uint32_t piece;
    } cases[] = {
        {"sectors", 0x00010000 | kBlockCompressed, 20000, 20000, 0},
        {"sectors in pieces", 0x00010000 | kBlockCompressed, 20000, 20000, 3000},
        {"key adjusted", 0x00030000 | kBlockCompressed, 20000, 20000, 4096},
        {"one sector", 0x00010000 | kBlockCompressed, 1000, 1000, 0},
        {"single unit", 0x00010000 | kBlockSingleUnit | kBlockCompressed, 12288, 12288, 0},
        {"closed early", 0x00010000 | kBlockCompressed, 30000, 20000, 4096},
        {"key adjusted, closed early", 0x00030000 | kBlockCompressed, 30000, 20000, 4096},
        {"key adjusted, closed inside a sector", 0x00030000 | kBlockCompressed, 30000, 10000, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("a.tnk");
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        ASSERT_TRUE(AddMember(archive, "other.bin", MakeData(5000, 2), kBlockCompressed));  // a place not at 0
        // Half of it does not compress: those sectors are stored as they are, before enciphering.
        Bytes data = MakeData(c.written / 2, 11);
        // The second half is noise. For 20000 written bytes, 0 to 9999 is compressible data and
        // 10000 to 19999 is noise, so one member holds both kinds.
        const Bytes noise = MakeNoise(c.written - data.size(), 12);
        data.insert(data.end(), noise.begin(), noise.end());
        KFileHandle* file = nullptr;
        // Created with a slash and opened further down with a backslash. Since the key comes from
        // the name, both spellings have to lead to the same key.
        ASSERT_TRUE(KFileCreateFile(archive, "dir/secret.bin", c.announced, c.flags, &file));
        // A piece of 3000 splits 20000 bytes into six full writes and a last one of 2000. A piece
        // of 0 gives a step as long as the data and so a single write.
        const size_t step = c.piece == 0 ? data.size() : c.piece;
        for (size_t done = 0; done < data.size(); done += step)
            ASSERT_TRUE(KFileWriteFile(file, data.data() + done, uint32_t(std::min(step, data.size() - done))));
        // For a member closed early this is the point where its final size becomes known, so the
        // close does more here than release the handle.
        ASSERT_TRUE(KFileCloseFile(file));
        ASSERT_TRUE(KFileCloseArchive(archive));

        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        ASSERT_EQ(KFileOpenFileEx(archive, "dir\\secret.bin", 0, &file), 1u);
        const BlockEntry entry = file->Unit()->entry;
        EXPECT_TRUE(KFileCloseFile(file));
        EXPECT_EQ(entry.flags & kBlockEncrypted, c.flags & kBlockEncrypted);
        // The entry must hold the size that was written: 20000 for a member announced with 30000.
        EXPECT_EQ(entry.fileSize, c.written);
        // No run of the data that was stored uncompressed shows through.
        const Bytes disk = ReadDiskFile(path);
        // Only the member's own stored range is searched, so other.bin and the tables cannot
        // influence the result.
        const Bytes stored(disk.begin() + long(entry.position), disk.begin() + long(entry.position + entry.storedSize));
        // The last 64 bytes are the best probe: in a 20000 byte member the noise starts at 10000,
        // so they lie deep in data that does not compress. If enciphering were left out, they
        // would stand in the file unchanged.
        const Bytes plainRun(noise.end() - 64, noise.end());
        EXPECT_EQ(std::search(stored.begin(), stored.end(), plainRun.begin(), plainRun.end()), stored.end());
        Bytes back;
        // The search above would also pass for garbled data; this read shows that the key can be
        // worked out again from the name and the entry.
        EXPECT_TRUE(ReadMember(archive, "dir\\secret.bin", &back, 4096));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// A stored member keeps its bytes as they are, whatever its encryption bits say: it is written
// and read back, also when closed early and after a reopen. The nameless compressor has no name
// to take a key from and refuses an encrypted member, leaving the archive as it was.
TEST_F(ArchiveWriteNew, EncryptedStoredMembersAreWrittenAndReadBack) {
    // As above, announced may exceed written: dir/c.bin announces 9000 bytes and closes after
    // 6000, written as 4096 and 1904. d.bin is announced and left empty.
    struct Case {
        const char* name;
        uint32_t flags;
        size_t announced, written;
        uint32_t piece;
    } cases[] = {
        {"a.bin", 0x00010000, 100, 100, 0},          {"dir/b.bin", 0x00020000, 5000, 5000, 1000},
        {"dir/c.bin", 0x00030000, 9000, 6000, 4096}, {"d.bin", 0x00010000, 0, 0, 0},
    };
    // The map grows along with the archive, so the last check compares each member made here,
    // including this one written before the encrypted ones.
    std::map<std::string, Bytes> expected{{"kept.bin", MakeData(100, 1)}};
    ASSERT_TRUE(AddMember(archive, "kept.bin", expected["kept.bin"], 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = MakeData(c.written, uint32_t(c.written) + 3);
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, c.name, c.announced, c.flags, &file));
        // The lower limit of 1 keeps the step above zero for the empty d.bin. Its loop makes no
        // write at all, so the member is just created and closed.
        const size_t step = c.piece == 0 ? std::max<size_t>(data.size(), 1) : c.piece;
        for (size_t done = 0; done < data.size(); done += step)
            ASSERT_TRUE(KFileWriteFile(file, data.data() + done, uint32_t(std::min(step, data.size() - done))));
        ASSERT_TRUE(KFileCloseFile(file));
        std::string name = c.name;
        // The expected names use the backslash form in which the archive lists them.
        std::replace(name.begin(), name.end(), '/', '\\');
        expected[name] = data;
        Bytes back;
        // Reads the member while the archive is still open for writing. The check after the close
        // covers the same data once the tables are written back.
        EXPECT_TRUE(ReadMember(archive, name, &back));
        EXPECT_TRUE(back == data);
    }
    KFileHandle* file = nullptr;
    // The flags ask for encryption, and this function takes no name. The refusal comes at the
    // opening, before any data is handed over.
    EXPECT_FALSE(KFileOpenTarnokCompressor(archive, 100, 0x00010000 | kBlockCompressed, &file));
    EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_FILE_INVALID));
    ASSERT_TRUE(KFileCloseArchive(archive));
    // Also shows that the refused member did no harm: the archive still closes and holds what was
    // added before it.
    ExpectArchiveHolds(path, expected);
}

// A member rewritten whole in place, smaller or the same size, reads back after the archive is
// written back and reopened: one already on disk before the change, and one made in the same
// change. A rewrite larger than the member, or in an archive not opened for writing, is refused.
TEST(ArchiveWrite, AMemberRewrittenInPlaceReadsBackWholeAfterAReopen) {
    // The member is first written with 50000 bytes; rewritten is the length that replaces it, so
    // 50000 tests the upper limit and 30000 a shrinking member.
    struct Case {
        const char* label;
        uint32_t flags;
        size_t rewritten;
    } cases[] = {
        {"stored, smaller", 0, 30000},
        {"stored, same size", 0, 50000},
        {"compressed, smaller", kBlockCompressed, 30000},
        {"compressed, same size", kBlockCompressed, 50000},
        {"encrypted, smaller", 0x00010000 | kBlockCompressed, 30000},
        {"key adjusted, smaller", 0x00030000 | kBlockCompressed, 30000},
        {"single unit, smaller", kBlockSingleUnit | kBlockCompressed, 30000},
        {"encrypted stored, smaller", 0x00010000, 30000},
    };
    const uint32_t inPlace = KFILE_FILE_IN_PLACE | KFILE_FILE_WRITE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("a.tnk");
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        // The members before and after the rewritten one are there to reveal a rewrite that spills
        // over into its neighbours.
        ASSERT_TRUE(AddMember(archive, "before.bin", MakeData(5000, 1), kBlockCompressed));
        ASSERT_TRUE(AddMember(archive, "dir/old.bin", MakeData(50000, 2), c.flags));
        ASSERT_TRUE(AddMember(archive, "after.bin", MakeData(7000, 3), kBlockCompressed));
        ASSERT_TRUE(KFileCloseArchive(archive));

        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        // In an archive opened without the write flag the refusal comes when the member is opened,
        // not at the first write.
        EXPECT_EQ(KFileOpenFileEx(archive, "dir\\old.bin", inPlace, &file), 0u);
        EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_ACCESS));
        ASSERT_TRUE(KFileCloseArchive(archive));

        // The two rewrites have the same length but different seeds, so data that ended up in the
        // wrong member would be noticed.
        const Bytes data = MakeData(c.rewritten, 40), fresh = MakeData(c.rewritten, 41);
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
        // Added in the same open as the rewrites, so its in-place rewrite happens before its first
        // write-back, while old.bin has been through one already.
        ASSERT_TRUE(AddMember(archive, "fresh.bin", MakeData(50000, 4), c.flags));
        // std::pair deduces const char* for both literals although they differ in length. That
        // gives the two elements one type, which the braced list needs. The data goes by pointer
        // to avoid copies.
        for (const auto& [name, bytes] : {std::pair{"dir\\old.bin", &data}, std::pair{"fresh.bin", &fresh}}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(KFileOpenFileEx(archive, name, inPlace, &file), 1u);
            // One byte more than the 50000 the member was made with, the smallest size that has to
            // be refused.
            const Bytes larger = MakeData(50001, 5);
            EXPECT_FALSE(KFileWriteFile(file, larger.data(), uint32_t(larger.size())));
            // Uses the same handle as the refused write, which therefore must leave the handle
            // usable and the write position where it was.
            ASSERT_TRUE(KFileWriteFile(file, bytes->data(), uint32_t(bytes->size())));
            ASSERT_TRUE(KFileCloseFile(file));
            Bytes back;
            // Checks the new content before the archive is closed, so a failure here points to the
            // rewrite and not to the write-back.
            EXPECT_TRUE(ReadMember(archive, name, &back));
            EXPECT_TRUE(back == *bytes);
        }
        ASSERT_TRUE(KFileCloseArchive(archive));
        ExpectArchiveHolds(path, {{"before.bin", MakeData(5000, 1)},
                                  {"dir\\old.bin", data},
                                  {"after.bin", MakeData(7000, 3)},
                                  {"fresh.bin", fresh}});
    }
}

TEST_F(ArchiveWriteNew, ListfileAndAttributesDescribeTheWrittenMembers) {
    const Bytes one = MakeData(5000, 1), two = MakeData(10, 2);
    // Added in the opposite order to the one expected in the listfile, so a listing in order of
    // creation would fail. The A of the second name also has to sort before the small b.
    ASSERT_TRUE(AddMember(archive, "b.bin", one, kBlockCompressed));
    ASSERT_TRUE(AddMember(archive, "A/c.bin", two, 0));
    ASSERT_TRUE(KFileCloseArchive(archive));

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    Bytes listfile;
    ASSERT_TRUE(ReadMember(archive, "(listfile)", &listfile));
    // Name order ignoring case, every line ended by CR LF.
    EXPECT_EQ(std::string(listfile.begin(), listfile.end()), "A\\c.bin\r\nb.bin\r\n");
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(archive, "b.bin", 0, &file), 1u);
    // The checksum is that of the original 5000 bytes, although the member is stored compressed.
    EXPECT_EQ(KFileGetFileCRC32(file), Hash::CRC32(one.data(), one.size(), 0));
    EXPECT_TRUE(KFileCloseFile(file));
    Bytes attributes;
    ASSERT_TRUE(ReadMember(archive, "(attributes)", &attributes));
    // Four blocks (two files, the listfile, the attributes): header and a CRC array only.
    ASSERT_EQ(attributes.size(), 8u + 4 * 4);
    // The size was asserted first, so these fixed indexes lie inside the 8 byte header.
    EXPECT_EQ(attributes[0], 100);
    EXPECT_EQ(attributes[4], 0x1);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// The cases fit one rule: the smallest power of two above the block count, and at least 4. So 3
// gives 4 but 4 gives 8, and 65535 still fits 65536 while 32768 already needs it. The table thus
// keeps at least one free entry.
TEST(ArchiveWrite, HashTableSizeFollowsTheBlockCount) {
    struct Case {
        uint32_t blocks;
        uint32_t size;
    } cases[] = {{0, 4},         {3, 4},         {4, 8},          {40000, 65536},
                 {32768, 65536}, {65535, 65536}, {70000, 131072}, {24576, 32768}};
    for (const Case& c : cases)
        EXPECT_EQ(WriteBackHashSize(c.blocks), c.size) << c.blocks;
}

// With the two special members, 40000 members make 40002 blocks and a table of 65536, and 70000
// make 70002 blocks and one of 131072. The second case goes beyond what a 16 bit block index could
// address.
TEST(ArchiveWrite, ManyMembersGetTheHashTableTheirCountNeeds) {
    struct Case {
        uint32_t members;
        uint32_t hashCount;
    } cases[] = {{40000, 65536}, {70000, 131072}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "members " << c.members);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("many.tnk");
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        // Three bytes per member keep the file small; the number of members is what matters here.
        const Bytes data = {1, 2, 3};
        for (uint32_t i = 0; i < c.members; ++i)
            ASSERT_TRUE(AddMember(archive, "m" + std::to_string(i), data, 0)) << i;
        ASSERT_TRUE(KFileCloseArchive(archive));
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        // Loads the tables explicitly, before the header counts are looked at.
        ASSERT_TRUE(KFileLoadArchiveTables(archive));
        {
            // Kept in a scope of its own, so that the reference is gone before the members are
            // read and the archive is closed.
            ArchiveRef ref(archive);
            EXPECT_EQ(ref->header.hashCount, c.hashCount);
            EXPECT_EQ(ref->header.blockCount, c.members + 2);  // plus listfile and attributes
        }
        // The first, a middle and the last member stand for the rest; the last one has the highest
        // block index of the added members.
        for (uint32_t i : {0u, c.members / 2, c.members - 1}) {
            SCOPED_TRACE(testing::Message() << "i " << i);
            Bytes back;
            ASSERT_TRUE(ReadMember(archive, "m" + std::to_string(i), &back));
            EXPECT_EQ(back, data);
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

TEST(ArchiveWrite, FullSmallTableGrowsToAtLeast65536) {
    // A table of 4 entries, all used.
    std::vector<Member> members;
    // Three files and the listfile below fill the four entries.
    for (int i = 0; i < 3; ++i)
        members.push_back({"f" + std::to_string(i), MakeData(100, uint32_t(i)), 0, {}});
    // The listfile names all three files. Growing the table needs those names, because an entry's
    // place depends on the name and on the table size.
    members.push_back({"(listfile)", {}, 0, {}});
    std::string text = "f0\r\nf1\r\nf2\r\n";
    members.back().data.assign(text.begin(), text.end());
    ArchiveOptions options;
    options.hashCount = 4;
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("small.tnk");
    WriteFile(path, BuildArchive(members, options).bytes);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    // The first change removes the listfile: one slot is free again.
    ASSERT_TRUE(AddMember(archive, "g0", MakeData(10, 1), 0));
    // g0 took the slot that the listfile left, so f0, f1, f2 and g0 fill the table again. This
    // addition is the one that forces it to grow.
    ASSERT_TRUE(AddMember(archive, "g1", MakeData(10, 2), 0));
    {
        ArchiveRef ref(archive);
        // Checked while the archive is still open, because this is the size of the table in use,
        // not the one chosen at write-back.
        EXPECT_EQ(ref->hashTable.size(), 65536u);
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    // The old members must be found as well as the new ones, which shows that they were placed
    // correctly in the grown table.
    ExpectArchiveHolds(path, {{"f0", members[0].data},
                              {"f1", members[1].data},
                              {"f2", members[2].data},
                              {"g0", MakeData(10, 1)},
                              {"g1", MakeData(10, 2)}});
}

TEST(ArchiveWrite, IncompleteListfileCannotGrowOrBeWrittenBackAndTheOldArchiveStays) {
    std::vector<Member> members = {{"named", MakeData(100, 1), 0, {}}, {"unnamed", MakeData(100, 2), 0, {}}};
    // Leaves out the second member on purpose: without its name, its place in a table of another
    // size cannot be worked out.
    const std::string text = "named\r\n";
    members.push_back({"(listfile)", Bytes(text.begin(), text.end()), 0, {}});
    ArchiveOptions options;
    options.hashCount = 4;
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("incomplete.tnk");
    WriteFile(path, BuildArchive(members, options).bytes);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    // Three of four entries are used at first. The first change drops the listfile, which leaves
    // two, and x1 and x2 bring the table back to four.
    ASSERT_TRUE(AddMember(archive, "x1", MakeData(10, 1), 0));
    ASSERT_TRUE(AddMember(archive, "x2", MakeData(10, 1), 0));   // fills the table
    EXPECT_FALSE(AddMember(archive, "x3", MakeData(10, 1), 0));  // cannot grow
    EXPECT_FALSE(KFileCloseArchive(archive));                    // the rebuild fails: reported
    // The failed close must leave the earlier archive in place, so the same path opens again.
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    Bytes back;
    EXPECT_TRUE(ReadMember(archive, "named", &back) && back == members[0].data);
    EXPECT_TRUE(ReadMember(archive, "unnamed", &back) && back == members[1].data);
    // The addition of x1 had succeeded, yet it belongs to the change that could not be written
    // back and must not appear.
    EXPECT_FALSE(ReadMember(archive, "x1", &back));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveWriteNew, NamesWithLineBreaksOrThatLeaveTheirFolderAreRefused) {
    // Starts as null so that the check further down can show that a refused creation does not set
    // it.
    KFileHandle* file = nullptr;
    // The listfile holds one name per line, so a line break within a name would read back as two
    // entries.
    EXPECT_FALSE(KFileCreateFile(archive, "bad\nname", 1, 0, &file));
    EXPECT_FALSE(KFileCreateFile(archive, "bad\rname", 1, 0, &file));
    EXPECT_EQ(file, nullptr);
    // The fixture's archive is done with here; the variable then holds the handle of a directory
    // archive.
    EXPECT_TRUE(KFileCloseArchive(archive));

    const std::string dir = folder.Join("dir");
    ASSERT_TRUE(File::CreateDirectoryPath(dir.c_str(), true));
    ASSERT_TRUE(KFileOpenDirectoryArchive(dir.c_str(), 0, 0, &archive));
    // The names cover a direct step to the parent, a path that goes down one folder and up two,
    // rooted paths with either slash, and drive prefixes with and without a separator.
    for (const char* name : {"..\\outside.txt", "a/../../outside.txt", "/etc/x", "\\x", "C:x", "c:\\x"}) {
        SCOPED_TRACE(name);
        // Cleared in each round, so that the error checked below comes from this call and not from
        // the name before.
        KFileSetLastError(0);
        EXPECT_FALSE(KFileCreateFile(archive, name, 1, 0, &file));
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_BAD_PATHNAME);
        // Removing and locating must refuse these names too, since they would otherwise reach
        // files outside the folder.
        EXPECT_EQ(KFileRemoveFile(archive, name, 0), KFILE_REMOVE_FAILED);
        EXPECT_EQ(KFileLocateFile(archive, name, 0, nullptr), KFILE_LOCATE_NOT_FOUND);
    }
    // dir lies directly in the temporary folder, so both outside.txt names would have created
    // their file at this place.
    EXPECT_EQ(File::GetKind(folder.Join("outside.txt").c_str()), File::kKindNone);
    // An ordinary name inside the folder works, sub-folders are made.
    ASSERT_TRUE(KFileCreateFile(archive, "sub/ok.txt", 3, 0, &file));
    ASSERT_TRUE(KFileWriteFile(file, "abc", 3));
    ASSERT_TRUE(KFileCloseFile(file));
    EXPECT_EQ(KFileLocateFile(archive, "sub/ok.txt", 0, nullptr), KFILE_LOCATE_DIRECTORY_ARCHIVE);
    // The result differs from that of a member removed from an archive file, because here a real
    // file is deleted.
    EXPECT_EQ(KFileRemoveFile(archive, "sub/ok.txt", 0), KFILE_DELETED_FROM_DISK);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveWriteNew, DeleteMarkersAreFoundAsMarkersAndHideNothingElse) {
    ASSERT_TRUE(AddMember(archive, "kept.bin", MakeData(100, 1), kBlockCompressed));
    ASSERT_TRUE(KFileCreateDeleteMarker(archive, "gone.bin"));
    // Checked before the close and again after the reopen, to cover the tables in memory as well
    // as those read from disk.
    EXPECT_TRUE(KFileIsDeleteMarker(archive, "gone.bin", 0));
    ASSERT_TRUE(KFileCloseArchive(archive));

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    EXPECT_TRUE(KFileIsDeleteMarker(archive, "gone.bin", 0));
    EXPECT_FALSE(KFileIsDeleteMarker(archive, "kept.bin", 0));
    // A marker answers to its own query alone: locating, opening and removing treat the name as
    // not found.
    EXPECT_EQ(KFileLocateFile(archive, "gone.bin", 0, nullptr), KFILE_LOCATE_NOT_FOUND);
    KFileHandle* file = nullptr;
    EXPECT_EQ(KFileOpenFileEx(archive, "gone.bin", 0, &file), 0u);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(KFileRemoveFile(archive, "gone.bin", 0), KFILE_REMOVE_FAILED);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveWriteNew, RemovingNeedsAValidRequestAndAnExistingMember) {
    EXPECT_EQ(KFileRemoveFile(0, "x", 0), KFILE_REMOVE_FAILED);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    // The name x does not exist either, yet the error is about the parameter: the flags are
    // checked before the name is looked up.
    EXPECT_EQ(KFileRemoveFile(archive, "x", 0x02), KFILE_REMOVE_FAILED);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
    // With a valid handle and flags the lookup is reached, and the error changes to file not
    // found.
    EXPECT_EQ(KFileRemoveFile(archive, "missing", 0), KFILE_REMOVE_FAILED);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(KFileCloseArchive(archive));
    // A read-only archive cannot be changed.
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    KFileHandle* file = nullptr;
    EXPECT_FALSE(KFileCreateFile(archive, "x", 1, 0, &file));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST_F(ArchiveWriteNew, FileTimeIsKeptThroughTheWriteBack) {
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "t.bin", 4, 0, &file));
    ASSERT_TRUE(KFileWriteFile(file, "abcd", 4));
    // The low half comes first and the high half second: 0x89ABCDEF and 0x01234567 join to
    // 0x0123456789ABCDEF. Halves that differ reveal a swap.
    ASSERT_TRUE(KFileSetFileTime(file, 0x89ABCDEF, 0x01234567));
    ASSERT_TRUE(KFileCloseFile(file));
    ASSERT_TRUE(KFileCloseArchive(archive));
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    ASSERT_EQ(KFileOpenFileEx(archive, "t.bin", 0, &file), 1u);
    EXPECT_EQ(file->Unit()->entry.fileTime, 0x0123456789ABCDEFull);
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_FALSE(KFileSetFileTime(nullptr, 1, 2));
}

TEST_F(ArchiveWriteNew, DiscardedChangesAreUndoneAtTheNextOpen) {
    ASSERT_TRUE(AddMember(archive, "old.bin", MakeData(3000, 1), kBlockCompressed));
    ASSERT_TRUE(KFileCloseArchive(archive));
    // The first member is already written back, so this open gives a change with an earlier state
    // to return to.
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    ASSERT_TRUE(AddMember(archive, "new.bin", MakeData(3000, 2), kBlockCompressed));
    // The backup is there as soon as a member has been added, before any close.
    EXPECT_TRUE(BackupExists(path));
    // Success here means that the changes were dropped as asked; the earlier content is brought
    // back by the next open.
    EXPECT_TRUE(KFileCloseArchiveDiscardChanges(archive));
    ExpectArchiveHolds(path, {{"old.bin", MakeData(3000, 1)}});
    // Has to follow the content check, whose opening of the archive restores the old state and
    // uses up the backup.
    EXPECT_FALSE(BackupExists(path));
}

}  // namespace

TEST(ArchiveWrite, RemainingSpaceCountsTheBlockAndTheNameOfEveryNewMember) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("space.tnk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    uint64_t before = 0;
    {
        // The lock is taken before the space is read, and the scope ends before KFileCreateFile
        // works on the same archive.
        ArchiveRef ref(archive);
        ref.Lock();
        before = GetRemainingSpace(ref.get());
    }
    // An empty member moves no data: it costs its block record (58) and its listfile line (262).
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileCreateFile(archive, "empty.bin", 0, 0, &file));
    {
        ArchiveRef ref(archive);
        ref.Lock();
        // The cost is 320 bytes in all, and it is due once the member is created, while its handle
        // is still open.
        EXPECT_EQ(before - GetRemainingSpace(ref.get()), 58u + 262u);
        // A reservation of everything left succeeds; one byte more does not.
        const uint64_t left = GetRemainingSpace(ref.get());
        // The request that is too large comes first. After the one that takes everything, any
        // further request would fail and prove nothing about the limit.
        EXPECT_FALSE(ReserveSpace(ref.get(), left + 1));
        EXPECT_TRUE(ReserveSpace(ref.get(), left));
        EXPECT_EQ(GetRemainingSpace(ref.get()), 0u);
        // Gives the test's own reservation back by subtraction, leaving whatever else is reserved
        // in place. Until then the archive counts as full, and the close still has its tables and
        // special members to write.
        ref->reserved -= left;
    }
    ASSERT_TRUE(KFileCloseFile(file));
    ASSERT_TRUE(KFileCloseArchive(archive));
    ExpectArchiveHolds(path, {{"empty.bin", {}}});
}
