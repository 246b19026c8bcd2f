// New archives with their settings, and copies between archives, fast and slow.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Support/TempFolder.h"
#include "System/File/File.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/WriteTestSupport.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// Uses EXPECT because ASSERT needs a function that returns void. If creation fails, the caller
// gets the 0 the handle started with, unless the call changed it.
ArchiveHandle Create(const std::string& path, uint32_t sectorSize) {
    ArchiveCreateSettings settings{sectorSize, 0, 0};
    ArchiveHandle archive = 0;
    EXPECT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, &settings));
    return archive;
}

TEST(ArchiveCreate, UserDataPutsTheHeaderOnTheNextBoundary) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("u.tnk");
    ArchiveHandle archive = 0;
    // Asks for 100 bytes of user data, which push the archive header to the next multiple of 512.
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 100, &archive, nullptr));
    ASSERT_TRUE(AddMember(archive, "x", MakeData(50, 1), kBlockCompressed));
    ASSERT_TRUE(KFileCloseArchive(archive));
    std::ifstream in(path, std::ios::binary);
    // 512 bytes up to the header, and 4 more for its magic.
    uint8_t bytes[516];
    in.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
    const UserDataHeader user = ParseUserDataHeader(bytes);
    EXPECT_EQ(user.magic, kUserDataMagic);
    EXPECT_EQ(user.userDataSize, 100u);
    EXPECT_EQ(user.headerOffset, 512u);
    uint32_t magic;
    std::memcpy(&magic, bytes + 512, 4);
    EXPECT_EQ(magic, kArchiveMagic);
    ExpectArchiveHolds(path, {{"x", MakeData(50, 1)}});
}

TEST(ArchiveCreate, BadSettingsOrAnExistingFileFailAndLeaveNothing) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("bad.tnk");
    // The sector size of 1000 is the bad setting; the sizes that work in these tests are 4096,
    // 8192 and 16384.
    ArchiveCreateSettings settings{1000, 0, 0};
    ArchiveHandle archive = 0;
    EXPECT_FALSE(KFileCreateArchive(path.c_str(), 0, 0, &archive, &settings));
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETERS);
    // The refusal must come before anything is created, or be undone: neither the archive nor a
    // backup may remain.
    EXPECT_EQ(File::GetKind(path.c_str()), File::kKindNone);
    EXPECT_FALSE(BackupExists(path));
    // Three bytes that are no archive: creation must refuse because the file exists, whatever it
    // holds.
    WriteFile(path, {1, 2, 3});
    EXPECT_FALSE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    EXPECT_EQ(std::filesystem::file_size(path), 3u);  // the existing file is left alone
}

TEST(ArchiveCreate, CompressedTablesAndLargeSectorsRoundTrip) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("c.tnk");
    ArchiveCreateSettings settings{16384, 0, 1};
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, &settings));
    std::map<std::string, Bytes> members;
    for (int i = 0; i < 50; ++i) {
        // Sizes run from 0 to 49000 bytes, so the set includes an empty member, members within one
        // sector and members of up to three sectors.
        members["m" + std::to_string(i)] = MakeData(size_t(i) * 1000, uint32_t(i));
        ASSERT_TRUE(AddMember(archive, "m" + std::to_string(i), members["m" + std::to_string(i)], kBlockCompressed));
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
    ExpectArchiveHolds(path, members);
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    // The tables are loaded explicitly before the header and settings are looked at.
    ASSERT_TRUE(KFileLoadArchiveTables(archive));
    {
        // The inner block ends the reference before the archive is closed.
        ArchiveRef ref(archive);
        EXPECT_EQ(ref->sectorSize, 16384u);
        EXPECT_TRUE(ref->compressedTables);
        // An uncompressed hash table takes 16 bytes per entry from its position on. A file that
        // ends before that point must hold it compressed.
        EXPECT_LT(std::filesystem::file_size(path), ref->header.HashTablePosition() + 16ull * ref->header.hashCount);
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Each case tries both ways into the same target: the fast-only call must succeed exactly when the
// conditions allow it, while the general copy has to succeed in all four. The target is then
// closed and reopened, so the checks see what was written to disk.
TEST(ArchiveCopy, FastAndSlowCopiesAsTheirConditionsAllow) {
    struct Case {
        const char* label;
        uint32_t sourceFlags;
        uint32_t targetSectorSize;
        uint32_t copyFlags;
        bool fast;
    } cases[] = {
        {"same sectors", kBlockCompressed, 4096, 0, true},
        {"stored member", 0, 4096, 0, true},
        {"other sector size", kBlockCompressed, 8192, 0, false},
        {"encrypted", 0x00010000 | kBlockCompressed, 4096, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TestSupport::TempFolder folder;
        const Bytes data = MakeData(20000, 3);
        const std::string sourcePath = folder.Join("s.tnk");
        WriteFile(sourcePath, BuildArchive({{"dir\\src.bin", data, c.sourceFlags, {0x02}}}).bytes);
        ArchiveHandle source = 0;
        ASSERT_TRUE(KFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
        ArchiveHandle target = Create(folder.Join("t.tnk"), c.targetSectorSize);
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(source, "dir\\src.bin", 0, &file), 1u);
        EXPECT_EQ(CanCopyFileFast(file, target, c.copyFlags, 0, 0), c.fast);
        // A patch or a start offset rules out the fast copy even in the cases that otherwise allow
        // it.
        EXPECT_FALSE(CanCopyFileFast(file, target, c.copyFlags | 0x00100000, 0, 0));  // a patch
        EXPECT_FALSE(CanCopyFileFast(file, target, c.copyFlags, 1, 0));               // a start offset
        // Where a fast copy isn't possible this call fails; it doesn't fall back to the slow one.
        EXPECT_EQ(KFileCopyFileFastOnly(file, target, "fast.bin", c.copyFlags | kBlockCompressed, 0, 0), c.fast);
        ASSERT_TRUE(KFileCopyFile(file, target, "any.bin", c.copyFlags | kBlockCompressed, 0, 0));
        // Read while the source file is open, for the comparison after both archives are closed.
        const uint64_t sourceStored = file->Unit()->entry.storedSize;
        EXPECT_TRUE(KFileCloseFile(file));
        uint32_t checksumFlags = 0;
        ASSERT_TRUE(KFileGetChecksumFlags(target, &checksumFlags));
        EXPECT_EQ(checksumFlags, 1u);  // restored after the copy
        ASSERT_TRUE(KFileCloseArchive(target));
        EXPECT_TRUE(KFileCloseArchive(source));

        std::map<std::string, Bytes> expected = {{"any.bin", data}};
        // The fast-only copy adds its member just in the cases where it succeeded.
        if (c.fast)
            expected["fast.bin"] = data;
        ExpectArchiveHolds(folder.Join("t.tnk"), expected);
        if (c.fast) {
            ArchiveHandle copied = 0;
            ASSERT_TRUE(KFileOpenArchive(folder.Join("t.tnk").c_str(), 0, 0, &copied));
            ASSERT_EQ(KFileOpenFileEx(copied, "fast.bin", 0, &file), 1u);
            EXPECT_EQ(file->Unit()->entry.storedSize, sourceStored);  // the stored bytes moved as they were
            // The copy asked for kBlockCompressed, but a fast copy keeps the source's flags: the
            // "stored member" case stays at 0. kBlockExists is masked out because the case table
            // doesn't list it.
            EXPECT_EQ(file->Unit()->entry.flags & ~kBlockExists, c.sourceFlags);
            EXPECT_TRUE(KFileCloseFile(file));
            EXPECT_TRUE(KFileCloseArchive(copied));
        }
    }
}

TEST(ArchiveCopy, CopyingToDiskTakesTheSlowPath) {
    TestSupport::TempFolder folder;
    const Bytes data = MakeData(9000, 4);
    const std::string sourcePath = folder.Join("s.tnk");
    WriteFile(sourcePath, BuildArchive({{"a.bin", data, kBlockCompressed, {0x02}}}).bytes);
    ArchiveHandle source = 0;
    ASSERT_TRUE(KFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
    ArchiveHandle target = Create(folder.Join("t.tnk"), 4096);
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(source, "a.bin", 0, &file), 1u);
    // The test doesn't create the "out" folder, so the copy has to.
    const std::string diskPath = folder.Join("out/a.bin");
    // A fast copy moves stored sectors into an archive, so a plain file on disk rules it out. The
    // target handle is passed all the same.
    EXPECT_FALSE(KFileCopyFileFastOnly(file, target, diskPath.c_str(), KFILE_CREATE_ON_DISK, 0, 0));
    ASSERT_TRUE(KFileCopyFile(file, target, diskPath.c_str(), KFILE_CREATE_ON_DISK, 0, 0));
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(source));
    EXPECT_TRUE(KFileCloseArchive(target));
    // The bytes on disk must be the decoded member, not its stored form.
    std::ifstream in(diskPath, std::ios::binary);
    Bytes back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back, data);
}

TEST(ArchiveCopy, AFailedSourceReadLeavesNoEntryInTheTarget) {
    TestSupport::TempFolder folder;
    // 30000 bytes fill more than three sectors of 8192, so the target may already have received
    // good data when the last source sector fails.
    const Bytes data = MakeData(30000, 5);
    BuiltArchive built = BuildArchive({{"a.bin", data, kBlockCompressed, {0x02}}});
    // Damage the last sector so that decoding it fails partway.
    built.bytes[size_t(built.dataPositions[0] + built.storedSizes[0] - 10)] ^= 0xFF;
    const std::string sourcePath = folder.Join("s.tnk");
    WriteFile(sourcePath, built.bytes);
    ArchiveHandle source = 0;
    // Opening succeeds, since the damage lies in the member's data and not in the header or
    // tables.
    ASSERT_TRUE(KFileOpenArchive(sourcePath.c_str(), 0, 0, &source));
    const std::string targetPath = folder.Join("t.tnk");
    ArchiveHandle target = Create(targetPath, 8192);  // forces the slow copy
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(source, "a.bin", 0, &file), 1u);
    EXPECT_FALSE(KFileCopyFile(file, target, "a.bin", kBlockCompressed, 0, 0));
    // The code tells a failed read of the source from a failed write to the target.
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_COPY_READ_FAILED);
    EXPECT_EQ(KFileLocateFile(target, "a.bin", 0, nullptr), KFILE_LOCATE_NOT_FOUND);
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_TRUE(KFileCloseArchive(source));
    ASSERT_TRUE(KFileCloseArchive(target));
    // Reopened from disk, the target must be a valid archive without members, so the half-made
    // copy wasn't saved at closing either.
    ExpectArchiveHolds(targetPath, {});
}

}  // namespace
