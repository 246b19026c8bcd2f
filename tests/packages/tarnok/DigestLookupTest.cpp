// Finding blocks by the MD5 digest of their data, and the expected digests registered by name.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "Support/TempFolder.h"
#include "System/Hash/Hash.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/ExpectedDigests.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/Md5Index.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"
#include "packages/tarnok/WriteTestSupport.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// Sets the two outer bytes of the digest, enough to tell whether a comparison reaches from the
// first byte to the last.
BlockEntry BlockWithDigest(uint8_t first, uint8_t last) {
    BlockEntry e;
    e.flags = kBlockExists;
    e.md5[0] = first;
    e.md5[15] = last;
    return e;
}

TEST(Md5Index, FindsTheFirstBlockOfEachDigest) {
    KArchive* archive = CreateArchiveRecord(0, 0, "x");
    // Digests that differ only in a byte above 0x7F must not be confused with those below it.
    archive->blocks = {BlockWithDigest(0x01, 0x00), BlockWithDigest(0x80, 0x00), BlockWithDigest(0x01, 0x00),
                       BlockWithDigest(0xFF, 0x7F), BlockWithDigest(0xFF, 0x80)};
    // Blocks 0 and 2 share a digest and the lower index is expected. The last two rows, absent
    // from the table, fall between and beside stored digests and must not match a neighbour.
    struct Case {
        uint8_t first, last;
        BlockIndex block;
    } cases[] = {{0x01, 0x00, BlockIndex(0)}, {0x80, 0x00, BlockIndex(1)}, {0xFF, 0x7F, BlockIndex(3)},
                 {0xFF, 0x80, BlockIndex(4)}, {0x02, 0x00, kNoBlock},      {0x7F, 0x00, kNoBlock}};
    for (const Case& c : cases) {
        const BlockEntry key = BlockWithDigest(c.first, c.last);
        EXPECT_EQ(FindBlockByMD5(archive, key.md5), c.block) << int(c.first) << " " << int(c.last);
    }
    // No handle was opened for this record, so the test lowers the open count itself before it
    // expects the release to succeed.
    archive->openCount.fetch_sub(1);
    EXPECT_TRUE(ReleaseArchivePtr(archive));
}

TEST(Md5Index, FollowsMembersAddedAndRemovedAfterItWasBuilt) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("md5.tnk");
    const Bytes one = MakeData(3000, 1), two = MakeData(5000, 2);
    uint8_t digestOne[16], digestTwo[16];
    Hash::MD5(one.size(), one.data(), digestOne);
    Hash::MD5(two.size(), two.data(), digestTwo);

    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    // The flags are set before any member is added, so that every member gets an MD5 to be found
    // by.
    ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    ASSERT_TRUE(AddMember(archive, "one", one, kBlockCompressed));
    {
        // The reference lives in this block alone, so it is gone before the archive is changed
        // again. The lookups here come first and make the archive build its index, which the later
        // additions and the removal must then keep up to date.
        ArchiveRef ref(archive);
        ref.Lock();
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestOne), FindBlockIndex(ref.get(), "one"));
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestTwo), kNoBlock);
    }
    ASSERT_TRUE(AddMember(archive, "two", two, kBlockCompressed));
    // The same data stored with other flags has the same digest, because the digest is taken over
    // the plain bytes.
    ASSERT_TRUE(AddMember(archive, "copy of one", one, 0));
    {
        ArchiveRef ref(archive);
        ref.Lock();
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestTwo), FindBlockIndex(ref.get(), "two"));
        // Two members now carry this digest, and the one earlier in block order is still the
        // answer.
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestOne), FindBlockIndex(ref.get(), "one"));
    }
    ASSERT_EQ(KFileRemoveFile(archive, "one", 0), KFILE_REMOVED_FROM_ARCHIVE);
    {
        ArchiveRef ref(archive);
        ref.Lock();
        // With the first holder removed, the lookup must move on to the remaining copy and not
        // return the removed block or nothing.
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestOne), FindBlockIndex(ref.get(), "copy of one"));
    }
    ASSERT_TRUE(KFileCloseArchive(archive));

    // Reopened, the index is built from the stored attributes.
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    // The tables, attributes included, have to be loaded before the digests can be looked up.
    ASSERT_TRUE(KFileLoadArchiveTables(archive));
    {
        ArchiveRef ref(archive);
        ref.Lock();
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestOne), FindBlockIndex(ref.get(), "copy of one"));
        EXPECT_EQ(FindBlockByMD5(ref.get(), digestTwo), FindBlockIndex(ref.get(), "two"));
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(Md5Index, FindsAMemberByTheDigestStoredWhenItWasFinished) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("open.tnk");
    const Bytes data = MakeData(6000, 3);
    uint8_t digest[16];
    Hash::MD5(data.size(), data.data(), digest);

    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    KFileHandle* file = nullptr;
    // The full size is declared here, while the data arrives in two writes of 2000 and 4000 bytes.
    ASSERT_TRUE(KFileCreateFile(archive, "fresh", data.size(), kBlockCompressed, &file));
    ASSERT_TRUE(KFileWriteFile(file, data.data(), 2000));
    {
        // A lookup while the member is open builds the index before its digest is known.
        ArchiveRef ref(archive);
        ref.Lock();
        EXPECT_EQ(FindBlockByMD5(ref.get(), digest), kNoBlock);
    }
    ASSERT_TRUE(KFileWriteFile(file, data.data() + 2000, uint32_t(data.size() - 2000)));
    ASSERT_TRUE(KFileCloseFile(file));
    {
        ArchiveRef ref(archive);
        ref.Lock();
        // The index built during the first lookup had no entry for this digest, so closing the
        // member must have made it known to the index.
        EXPECT_EQ(FindBlockByMD5(ref.get(), digest), FindBlockIndex(ref.get(), "fresh"));
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(Md5Index, AnEmptyMemberGetsTheDigestOfNoBytes) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("empty.tnk");
    uint8_t digest[16];
    Hash::MD5(0, nullptr, digest);
    // Runs once for a plain member and once for a compressed one; neither has data, and both must
    // store the same digest.
    for (uint32_t flags : {0u, uint32_t(kBlockCompressed)}) {
        SCOPED_TRACE(flags);
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, "empty", 0, flags, &file));
        ASSERT_TRUE(KFileCloseFile(file));
        {
            ArchiveRef ref(archive);
            ref.Lock();
            const BlockIndex index = FindBlockIndex(ref.get(), "empty");
            // The check stops the test before the index is used on the block list, since kNoBlock
            // is no valid position.
            ASSERT_TRUE(index.Within(ref->blocks.size()));
            EXPECT_EQ(std::memcmp(ref->blocks[index.Value()].md5, digest, 16), 0);
            EXPECT_EQ(FindBlockByMD5(ref.get(), digest), index);
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
        // Clears the path for the second round, which creates its archive under the same name.
        std::filesystem::remove(path);
    }
}

// A compact table keeps no widened block records: the digest lookup must read the kept digests.
TEST(Md5Index, MembersOfACompactArchiveAreOpenedByDigestAlone) {
    const Bytes one = MakeData(5000, 1), two = MakeData(700, 2);
    // One digest for each of the three members, in block order; the row of the attributes member
    // itself stays zero.
    uint8_t digests[3][16] = {};
    Hash::MD5(one.size(), one.data(), digests[0]);
    Hash::MD5(two.size(), two.data(), digests[1]);
    // Two little-endian words come first, then the digests: 8 + 3 * 16 = 56 bytes in all.
    Bytes attributes = {100, 0, 0, 0, 4, 0, 0, 0};  // the MD5 block only
    for (const auto& d : digests)
        attributes.insert(attributes.end(), d, d + 16);
    std::vector<Member> members = {
        {"one.bin", one, kBlockCompressed, {0x02}}, {"two.bin", two, 0, {}}, {"(attributes)", attributes, 0, {}}};
    MemoryArchive archive(BuildArchive(members).bytes, KFILE_OPEN_COMPACT | KFILE_OPEN_LOAD_TABLES | kKeepMD5);
    ASSERT_TRUE(archive.IsOpen());
    {
        ArchiveRef ref(archive.Handle());
        // Without this check the test could pass on an ordinary index and prove nothing about the
        // compact one.
        ASSERT_TRUE(HasCompactIndex(ref.get()));
    }
    const Bytes* expected[] = {&one, &two};
    for (int i = 0; i < 2; ++i) {
        FileLookupKey key;
        std::memcpy(key.md5, digests[i], 16);
        KFileHandle* file = nullptr;
        ASSERT_NE(KFileOpenFileWithKey(archive.Handle(), nullptr, &key, 0, &file), 0u) << i;
        // One byte more than expected, so that a member that reads too long shows up in the
        // comparison; got then trims the buffer to what was read.
        Bytes back(expected[i]->size() + 1);
        uint32_t got = 0;
        EXPECT_TRUE(KFileReadFile(file, back.data(), uint32_t(back.size()), &got));
        back.resize(got);
        EXPECT_EQ(back, *expected[i]) << i;
        EXPECT_TRUE(KFileCloseFile(file));
    }
    // A digest that no member has: 1, 2, 3 and then zeros. The open must return 0 and not settle
    // for some other member.
    FileLookupKey unknown = {{1, 2, 3}};
    KFileHandle* file = nullptr;
    EXPECT_EQ(KFileOpenFileWithKey(archive.Handle(), nullptr, &unknown, 0, &file), 0u);
}

// An enciphered member's key comes from its name: a lookup by digest opens the member of the name
// it was given, and one by digest alone never deciphers with a key it does not have.
TEST(Md5Index, ADigestLookupNeverGivesBytesDecipheredWithAnotherNamesKey) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("keys.tnk");
    const Bytes shared = MakeData(3000, 5), unit = MakeData(2500, 6), sectors = MakeData(20000, 7);
    const uint32_t encrypted = 0x00010000 | kBlockCompressed;
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    // The enciphered copy comes first in block order, so a digest finds it before the plain one.
    ASSERT_TRUE(AddMember(archive, "dir/hidden.bin", shared, encrypted | kBlockSingleUnit));
    // Has the same data as the enciphered member before it, so the two share a digest and differ
    // in whether a name is needed to read them.
    ASSERT_TRUE(AddMember(archive, "plain.bin", shared, kBlockCompressed));
    ASSERT_TRUE(AddMember(archive, "dir/unit.bin", unit, encrypted | kBlockSingleUnit));
    ASSERT_TRUE(AddMember(archive, "dir/sectors.bin", sectors, encrypted));
    ASSERT_TRUE(KFileCloseArchive(archive));

    const Bytes none;
    // With no name, the digest of shared must skip the enciphered copy and open plain.bin, while
    // unit and sectors exist only enciphered and must fail. A name that does not belong to the
    // member, as in the last row, fails too. The names use backslashes although the members were
    // added with slashes.
    struct Case {
        const char* name;
        // A reference to one of the vectors above, which outlive the table.
        const Bytes& digestOf;
        const Bytes* expected;  // null: fails with KFILE_ERROR_FILE_INVALID
    } cases[] = {
        {"plain.bin", shared, &shared},    {"dir\\hidden.bin", shared, &shared}, {nullptr, shared, &shared},
        {"dir\\unit.bin", unit, &unit},    {nullptr, unit, nullptr},             {"dir\\sectors.bin", sectors, &sectors},
        {nullptr, sectors, nullptr},       {"other.bin", unit, nullptr},
    };
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.name != nullptr ? c.name : "(no name)") << ", digest of "
                                        << c.digestOf.size() << " bytes");
        FileLookupKey key;
        Hash::MD5(c.digestOf.size(), c.digestOf.data(), key.md5);
        KFileHandle* file = nullptr;
        const uint32_t opened = KFileOpenFileWithKey(archive, c.name, &key, 0, &file);
        if (c.expected == nullptr) {
            EXPECT_EQ(opened, 0u);
            // Read straight after the failed open, before another call can change the last error.
            EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_FILE_INVALID));
            continue;
        }
        // Compared with 1 exactly, where the compact test accepts any value but 0.
        ASSERT_EQ(opened, 1u);
        Bytes back(c.expected->size() + 1);
        uint32_t got = 0;
        EXPECT_TRUE(KFileReadFile(file, back.data(), uint32_t(back.size()), &got));
        back.resize(got);
        EXPECT_TRUE(back == *c.expected);
        EXPECT_TRUE(KFileCloseFile(file));
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// The registered digests belong to no object a test could own, so they are shared by the whole
// process. Clearing them after each test keeps one test's names out of the next.
class ExpectedDigests : public ::testing::Test {
protected:
    void TearDown() override { ClearExpectedDigests(); }
};

TEST_F(ExpectedDigests, KeysFoldLetterCaseAndTheLengthButNotSeparators) {
    // Longer than the part of a name that counts: 300 letters and their first 259 give the same
    // key, while 258 and 259 letters give different ones.
    const std::string longName(300, 'a');
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {
        {"Data\\Model.M2", "data\\model.m2", true},
        {longName, longName.substr(0, 259), true},
        {longName.substr(0, 258), longName.substr(0, 259), false},
        {"data/model.m2", "data\\model.m2", false},
        {"data\\model.m2", "data\\model.m3", false},
    };
    for (const Case& c : cases) {
        // The row number stands in for a label, found from the element's place in the array.
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        const uint64_t a = ExpectedDigestKey(c.a.c_str()), b = ExpectedDigestKey(c.b.c_str());
        // The low six bits are set in every key, so they carry nothing about the name, and hashes
        // that differ in those bits alone give one key.
        EXPECT_EQ(a & 0x3F, 0x3Fu);
        EXPECT_EQ(a == b, c.same) << c.a << " / " << c.b;
    }
    // The same hash as the name keys of the compact index, with the low bits set.
    EXPECT_EQ(ExpectedDigestKey("Sound\\Music.MP3"), NameKey64("sound\\music.mp3") | 0x3F);
}

TEST_F(ExpectedDigests, RegisteredDigestsAreFoundReplacedAndCleared) {
    uint8_t digest[16];
    // Asked before anything is registered, so the lookup must cope with a table that has no
    // entries yet.
    EXPECT_FALSE(FindExpectedDigest("anything", digest));  // an empty table
    // Enough names to grow the table several times.
    for (uint32_t i = 0; i < 1000; ++i) {
        uint8_t d[16] = {};
        // Each digest begins with the number of its name, so a lookup that lands on the wrong
        // entry after the table has grown gives itself away.
        std::memcpy(d, &i, sizeof(i));
        AddExpectedDigest(("File" + std::to_string(i)).c_str(), d);
    }
    for (uint32_t i = 0; i < 1000; ++i) {
        // Registered as "File" and looked up as "file", which checks the case folding along with
        // the search.
        ASSERT_TRUE(FindExpectedDigest(("file" + std::to_string(i)).c_str(), digest)) << i;
        uint32_t back = 0;
        std::memcpy(&back, digest, sizeof(back));
        EXPECT_EQ(back, i);
    }
    EXPECT_FALSE(FindExpectedDigest("file1000", digest));
    const uint8_t replaced[16] = {9, 9, 9};
    // A third spelling of the same name must replace the entry: a second entry beside it could
    // leave the old digest, which begins with 7, to be found.
    AddExpectedDigest("FILE7", replaced);
    ASSERT_TRUE(FindExpectedDigest("file7", digest));
    EXPECT_EQ(std::memcmp(digest, replaced, 16), 0);
    ClearExpectedDigests();
    EXPECT_FALSE(FindExpectedDigest("file7", digest));
}

}  // namespace
