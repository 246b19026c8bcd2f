// Patches written into an archive as members: stored as they are behind their 28-byte member
// header, read back patched against the base in another archive, or raw.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "Support/TempFolder.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkTables.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/WriteTestSupport.h"

using namespace TnkTest;

namespace {

// Used alone, this flag has the patch stored as it is; the refusal test adds 0x200 to it and
// expects the create to fail.
constexpr uint32_t kPatchMember = 0x00100000;

const Bytes kOld = MakeData(30000, 11);
// The lambda reads kOld, so kOld has to stay defined above it: globals of one file are initialized
// in the order they stand. Old and new agree in their first 9000 bytes and differ in size, so
// neither the base nor a read of the base's length passes for the patched file.
const Bytes kNew = [] {
    Bytes data = MakeData(34000, 12);
    std::memcpy(data.data(), kOld.data(), 9000);
    return data;
}();

// EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns one.
// A failed creation is recorded and the handle still goes back to the caller.
ArchiveHandle CreateArchive(const std::string& path) {
    ArchiveCreateSettings settings{4096, 0, 0};
    ArchiveHandle archive = 0;
    EXPECT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, &settings)) << path;
    return archive;
}

// Reads the file's plain bytes by path, past the archive layer. The result is cut to what was
// read, so callers check its size before they slice it.
Bytes ReadFileAt(const std::string& path, uint64_t position, size_t count) {
    KFileHandle* file = nullptr;
    Bytes out(count);
    uint32_t got = 0;
    EXPECT_TRUE(KFileOpenIOUnit(path.c_str(), 0x1001, nullptr, 0, &file));
    EXPECT_TRUE(KFileReadFileAt(file, out.data(), position, uint32_t(count), &got));
    out.resize(got);
    EXPECT_TRUE(KFileCloseFile(file));
    return out;
}

struct Archives {
    // Must stay the first member: the two paths below are built from it, and members are
    // initialized in declaration order.
    TestSupport::TempFolder folder;
    std::string basePath = folder.Join("base.tnk");
    std::string patchPath = folder.Join("patch.tnk");
};

// The base archive with the old file (its digest recorded by the writer's checksums).
void WriteBase(const Archives& archives) {
    ArchiveHandle base = CreateArchive(archives.basePath);
    // Set before the member is added, since the digest is recorded as the writer goes. A failed
    // ASSERT here leaves only this function, and the calling test continues.
    ASSERT_TRUE(KFileSetChecksumFlags(base, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    ASSERT_TRUE(AddMember(base, "game.bin", kOld, 0));
    ASSERT_TRUE(KFileCloseArchive(base));
}

}  // namespace

TEST(PatchMemberWrite, WrittenPatchReadsAsThePatchedFile) {
    Archives archives;
    WriteBase(archives);
    const Bytes patch = MakePatch(kOld, kNew);
    ArchiveHandle target = CreateArchive(archives.patchPath);
    ASSERT_TRUE(AddMember(target, "game.bin", patch, kPatchMember, 100));  // the first piece holds both chunks
    // A plain member behind the patch: it reads back whole only if the 28 header bytes were
    // counted when its place was chosen.
    ASSERT_TRUE(AddMember(target, "readme.txt", MakeData(500, 3), 0));
    ASSERT_TRUE(KFileCloseArchive(target));

    // Nothing ties the two archives together except that both are open when the patch member is
    // opened.
    ArchiveHandle base = 0, patched = 0;
    ASSERT_TRUE(KFileOpenArchive(archives.basePath.c_str(), 0, 0, &base));
    ASSERT_TRUE(KFileOpenArchive(archives.patchPath.c_str(), 0, 0, &patched));
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(patched, "game.bin", 0, &file), 1u);
    // The handle gives the patched size, 34000, not the length of the stored patch.
    EXPECT_EQ(KFileGetFileSize(file), int64_t(kNew.size()));
    // On a handle opened for reading, the offset is that of the 28-byte header, so the disk check
    // below starts there. The compressor's handle in a later test gives the offset behind the
    // header instead.
    const uint64_t position = KFileGetFileArchiveOffset(file);
    ASSERT_TRUE(KFileCloseFile(file));
    Bytes out;
    // Pieces of 5000 make six full reads and a last one of 4000, so the patched data is also taken
    // from the middle.
    ASSERT_TRUE(ReadMember(patched, "game.bin", &out, 5000));
    EXPECT_TRUE(out == kNew);
    ASSERT_TRUE(ReadMember(patched, "readme.txt", &out));
    EXPECT_TRUE(out == MakeData(500, 3));
    ASSERT_TRUE(KFileCloseArchive(patched));
    ASSERT_TRUE(KFileCloseArchive(base));

    // On disk: the header (length, flags, patched size, patched digest), then the patch.
    const Bytes stored = ReadFileAt(archives.patchPath, position, 28 + patch.size());
    ASSERT_EQ(stored.size(), 28 + patch.size());
    // Little-endian words: length 28, then flags 0x80000000, whose only set byte comes last. The
    // size 34000 is 0x84D0 and follows as D0 84 00 00; with the 16 digest bytes that makes 4 + 4 +
    // 4 + 16 = 28.
    Bytes header = {28, 0, 0, 0, 0, 0, 0, 0x80};
    for (int i = 0; i < 4; ++i)
        header.push_back(uint8_t(kNew.size() >> (8 * i)));
    const Bytes digest = MD5Of(kNew);
    header.insert(header.end(), digest.begin(), digest.end());
    EXPECT_TRUE(Bytes(stored.begin(), stored.begin() + 28) == header);
    EXPECT_TRUE(Bytes(stored.begin() + 28, stored.end()) == patch);

    // The base is closed by now, and raw mode does without it: the member reads as the patch
    // itself, with the 28-byte header left out.
    ASSERT_TRUE(KFileOpenArchive(archives.patchPath.c_str(), 0, KFILE_OPEN_RAW_PATCHES, &patched));
    ASSERT_TRUE(ReadMember(patched, "game.bin", &out));
    EXPECT_TRUE(out == patch);
    ASSERT_TRUE(KFileCloseArchive(patched));
}

// What cannot be stored as a patch is refused before anything is placed.
TEST(PatchMemberWrite, RefusesWhatIsNoPatch) {
    Archives archives;
    ArchiveHandle target = CreateArchive(archives.patchPath);
    const Bytes patch = MakePatch(kOld, kNew);
    KFileHandle* file = nullptr;
    // The declared size equals the length of the data below, so the refusal comes from the content
    // and not from a wrong length.
    ASSERT_TRUE(KFileCreateFile(target, "plain.bin", 5000, kPatchMember, &file));
    const Bytes notAPatch = MakeData(5000, 4);
    EXPECT_FALSE(KFileWriteFile(file, notAPatch.data(), uint32_t(notAPatch.size())));
    // 20 bytes end before the patched file's digest, at offset 16 + 8 + 16 = 40, which the member
    // header needs.
    EXPECT_FALSE(KFileWriteFile(file, patch.data(), 20));  // the "MD5_" chunk cut off
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_FALSE(KFileCreateFile(target, "packed.bin", uint32_t(patch.size()), kPatchMember | 0x200, &file));
    EXPECT_EQ(KFileGetLastError(), uint32_t(KFILE_ERROR_FILE_INVALID));
    // The refusals must leave the archive usable: a proper patch still goes in and reads back
    // below.
    ASSERT_TRUE(AddMember(target, "game.bin", patch, kPatchMember));
    ASSERT_TRUE(KFileCloseArchive(target));

    ArchiveHandle patched = 0;
    ASSERT_TRUE(KFileOpenArchive(archives.patchPath.c_str(), 0, KFILE_OPEN_RAW_PATCHES, &patched));
    Bytes out;
    ASSERT_TRUE(ReadMember(patched, "game.bin", &out));
    EXPECT_TRUE(out == patch);
    EXPECT_FALSE(ReadMember(patched, "packed.bin", &out));
    ASSERT_TRUE(KFileCloseArchive(patched));
}

// The repack target's nameless writer stores a patch the same way.
TEST(PatchMemberWrite, CompressorWritesTheHeaderInFront) {
    Archives archives;
    ArchiveHandle target = CreateArchive(archives.patchPath);
    const Bytes patch = MakePatch(kOld, kNew);
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileOpenTarnokCompressor(target, uint32_t(patch.size()), kPatchMember, &file));
    ASSERT_TRUE(KFileWriteFile(file, patch.data(), uint32_t(patch.size())));
    // Taken while the writer is open, as a nameless member cannot be looked up later. It points at
    // the patch, so the read below starts 28 bytes earlier.
    const uint64_t position = KFileGetFileArchiveOffset(file);
    ASSERT_TRUE(KFileCloseFile(file));
    KFileHandle* archiveFile = nullptr;
    ASSERT_TRUE(KFileGetArchiveFileHandle(target, &archiveFile));
    Bytes stored(28 + patch.size());
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(archiveFile, stored.data(), position - 28, uint32_t(stored.size()), &got));
    ASSERT_EQ(got, stored.size());
    ASSERT_TRUE(KFileCloseFile(archiveFile));
    EXPECT_EQ(stored[0], 28);
    EXPECT_EQ(stored[7], 0x80);
    EXPECT_TRUE(Bytes(stored.begin() + 12, stored.begin() + 28) == MD5Of(kNew));
    EXPECT_TRUE(Bytes(stored.begin() + 28, stored.end()) == patch);
    ASSERT_TRUE(KFileCloseArchive(target));
}

// A digest check above the patch layer checks the patched file, not the stored patch.
TEST(PatchMemberWrite, DigestCheckSeesThePatchedFile) {
    Archives archives;
    WriteBase(archives);
    ArchiveHandle target = CreateArchive(archives.patchPath);
    Bytes edited = kOld;  // a few bytes changed and some added: a small patch
    // Changes six bytes, at 100, 5100 and so on to 25100; with the 2000 added, the file is 32000
    // bytes long.
    for (size_t i = 100; i < edited.size(); i += 5000)
        edited[i] ^= 0x5A;
    edited.resize(edited.size() + 2000, 'x');
    const Bytes patch = MakePackedPatch(kOld, edited);
    // The reads below depend on this: even the first one, of 7000 bytes, is longer than the stored
    // patch, so a check that counted stored bytes would judge too early.
    ASSERT_LT(patch.size(), 5000u);
    ASSERT_TRUE(AddMember(target, "game.bin", patch, kPatchMember));
    ASSERT_TRUE(KFileCloseArchive(target));

    // Static, so the callback can count without a capture.
    static int mismatches = 0;
    auto& options = Halvorix::Tarnok::Options();
    options.digestCheck.store(true);
    options.digestMismatch = [](const char*) { ++mismatches; };
    for (const bool rightDigest : {true, false}) {
        mismatches = 0;
        ArchiveHandle base = 0, patched = 0;
        ASSERT_TRUE(KFileOpenArchive(archives.basePath.c_str(), 0, 0, &base));
        ASSERT_TRUE(KFileOpenArchive(archives.patchPath.c_str(), 0, 0, &patched));
        {
            Halvorix::Tarnok::ArchiveRef ref(patched);
            // The block entries are edited in memory only, so the tables have to be loaded first;
            // the archive file keeps its digests.
            ASSERT_TRUE(Halvorix::Tarnok::EnsureTablesLoaded(ref.get()));
            ASSERT_FALSE(ref->blocks.empty());
            for (auto& block : ref->blocks) {
                block.verifyPending = 1;
                if (!rightDigest)
                    block.md5[3] ^= 1;
            }
        }
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(patched, "game.bin", 0, &file), 1u);
        Bytes out(edited.size());
        bool read = true;
        // Five reads, four of 7000 and one of 4000. The loop stops at the first failure, so the
        // flag tells whether the whole file came through.
        for (uint32_t done = 0; read && done < out.size(); done += 7000) {
            uint32_t got = 0;
            const uint32_t want = std::min<uint32_t>(7000, uint32_t(out.size()) - done);
            read = KFileReadFileAt(file, out.data() + done, done, want, &got) && got == want;
        }
        EXPECT_EQ(read, rightDigest);
        EXPECT_EQ(mismatches, rightDigest ? 0 : 1);
        ASSERT_TRUE(KFileCloseFile(file));
        // Read again with its one retry: a member that did not match stays failed.
        for (auto& block : Halvorix::Tarnok::ArchiveRef(patched)->blocks)
            block.verifyPending = 1;
        EXPECT_EQ(ReadMember(patched, "game.bin", &out, 7000), rightDigest);

        // Part of the patched file read, more than the stored patch holds: no verdict yet, at
        // the close neither.
        mismatches = 0;
        for (auto& block : Halvorix::Tarnok::ArchiveRef(patched)->blocks)
            block.verifyPending = 1;
        ASSERT_EQ(KFileOpenFileEx(patched, "game.bin", 0, &file), 1u);
        uint32_t got = 0;
        // Leaves 2000 of the 32000 bytes unread, so even the round with the wrong digest reads
        // without an error here.
        ASSERT_TRUE(KFileReadFileAt(file, out.data(), 0, 30000, &got));
        ASSERT_TRUE(KFileCloseFile(file));
        EXPECT_EQ(mismatches, 0);
        ASSERT_TRUE(KFileCloseArchive(patched));
        ASSERT_TRUE(KFileCloseArchive(base));
    }
    // The options outlive this test, so both are put back for the tests that run after it in the
    // same process.
    options.digestCheck.store(false);
    options.digestMismatch = nullptr;
}
