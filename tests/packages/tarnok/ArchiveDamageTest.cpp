// Damaged archives: every length read from an archive is checked before it is used, a failure
// carries its code, and the archive stays usable for its other members.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkErrorHandler.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// Copying with memcpy allows any offset, aligned or not, and reads the word in the machine's own
// byte order. Nothing checks the range, so at + 4 must not pass the end of the bytes.
uint32_t Get32(const Bytes& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
void Set32(Bytes& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

// Changes one word of an entry of the (plain) block or hash table in place.
void PatchTableWord(Bytes& bytes, uint64_t tablePos, uint32_t entries, uint32_t key, uint32_t entry, uint32_t word,
                    uint32_t value) {
    // An entry is 16 bytes, four words. The table is decrypted and encrypted again as one block
    // under the same key, so its other entries keep their values. entries must be the table's real
    // count, entry must be below it and word below 4; none of this is checked here.
    uint8_t* table = bytes.data() + tablePos;
    KFileDecryptBlock(key, table, entries * 16);
    std::memcpy(table + entry * 16 + word * 4, &value, 4);
    KFileEncryptBlock(key, table, entries * 16);
}

// A damaged member "bad.bin" (three 4096-byte sectors) and an intact "good.bin".
struct Fixture {
    // Assigned in the constructor's body, not in its initialiser list, because building needs
    // goodData and badData, which are declared later and so initialised later.
    BuiltArchive built;
    Bytes goodData = MakeData(6000, 9);
    Bytes badData;

    // bad.bin is passed first, so it owns dataPositions[0] and block table entry 0, and the block
    // table has two entries. The tests that patch the block table rely on both numbers.
    explicit Fixture(uint32_t badFlags, Bytes bad, std::vector<uint16_t> masks = {0x02}) : badData(std::move(bad)) {
        built = BuildArchive({{"bad.bin", badData, badFlags, masks}, {"good.bin", goodData, kBlockCompressed, {0x02}}});
    }
    // For a member stored in sectors this is also where its sector offset table starts, and the
    // offsets in that table count from here.
    size_t BadAt() const { return size_t(built.dataPositions[0]); }

    // Run on the same archive handle after the failed reads, so it also shows that a refused
    // member leaves nothing behind that disturbs the next one.
    void ExpectGoodStillReads(ArchiveHandle archive) const {
        Bytes got;
        EXPECT_TRUE(ReadMember(archive, "good.bin", &got));
        EXPECT_EQ(got, goodData);
    }
};

// Reads the bad member through its own handle and gives the read's result and the last error.
bool ReadBad(ArchiveHandle archive, uint32_t options, uint32_t* code, std::vector<uint32_t>* damaged = nullptr,
             uint32_t chunk = 0, Bytes* read = nullptr) {
    KFileHandle* file = nullptr;
    // Cleared first, so a code left by an earlier call cannot pass for the result of this one.
    KFileSetLastError(0);
    // A refusal at open gives false and a code just as a failed read does, but leaves damaged and
    // read untouched.
    if (KFileOpenFileEx(archive, "bad.bin", options, &file) == 0) {
        *code = KFileGetLastError();
        return false;
    }
    Bytes buffer(size_t(KFileGetFileSize(file)));
    bool ok = true;
    // With chunk 0 the whole member is asked for at once. With chunk 1000 a member of 12288 bytes
    // takes twelve reads of 1000 and one of 288, so reads start and end inside sectors.
    for (size_t done = 0; ok && done < buffer.size();) {
        const uint32_t want =
            chunk == 0 ? uint32_t(buffer.size()) : uint32_t(std::min<size_t>(chunk, buffer.size() - done));
        uint32_t got = 0;
        // A short read counts as a failure too, which also ends the loop when no bytes come back.
        ok = KFileReadFile(file, buffer.data() + done, want, &got) && got == want;
        done += got;
    }
    *code = KFileGetLastError();
    // The list belongs to the handler of the open file's unit, so it is fetched before the close.
    // The error code was taken earlier still, so the close cannot change it.
    if (damaged != nullptr)
        file->Unit()->errorHandler->GetDamagedSectors(damaged);
    EXPECT_TRUE(KFileCloseFile(file));
    if (read != nullptr)
        *read = buffer;
    return ok;
}

TEST(ArchiveDamage, DamagedSectorFailsAndTheRepairHandlerNamesIt) {
    for (uint32_t flags : {uint32_t(kBlockCompressed), kBlockSectorChecksums | uint32_t(kBlockCompressed)}) {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        Fixture f(flags, MakeData(3 * 4096, 5));
        Bytes bytes = f.built.bytes;
        // Damage the middle of sector 1's stored bytes.
        const size_t table = f.BadAt();
        // Entries 1 and 2 are the start and the end of sector 1. With offsets 1000 and 1800, say,
        // the byte at 1400 is changed, well inside the sector and clear of the table.
        const uint32_t s1 = Get32(bytes, table + 4), s2 = Get32(bytes, table + 8);
        bytes[table + (s1 + s2) / 2] ^= 0x5A;
        MemoryArchive archive(bytes);
        ASSERT_TRUE(archive.IsOpen());

        uint32_t code = 0;
        EXPECT_FALSE(ReadBad(archive.Handle(), 0, &code)) << flags;
        EXPECT_EQ(code, KFILE_ERROR_FILE_INVALID);

        // The 99 must be gone afterwards: the handler replaces the list it is given and does not
        // append to it.
        std::vector<uint32_t> damaged = {99};
        EXPECT_TRUE(ReadBad(archive.Handle(), KFILE_FILE_REPAIR, &code, &damaged)) << flags;
        EXPECT_EQ(damaged, std::vector<uint32_t>{1});
        f.ExpectGoodStillReads(archive.Handle());
    }
}

TEST(ArchiveDamage, OrdinaryHandlerReportsNoSectors) {
    Halvorix::Tarnok::TnkErrorHandler ordinary;
    // The 7 shows that the ordinary handler leaves the caller's list alone when it returns false.
    std::vector<uint32_t> list = {7};
    EXPECT_FALSE(ordinary.OnSectorDamaged(3));
    EXPECT_FALSE(ordinary.GetDamagedSectors(&list));
    EXPECT_EQ(list, std::vector<uint32_t>{7});
    Halvorix::Tarnok::TnkRepairErrorHandler repair;
    EXPECT_TRUE(repair.OnSectorDamaged(3));
    // The same sector reported twice is listed twice. The handler does not drop duplicates, so it
    // is up to the reader to report a sector once.
    EXPECT_TRUE(repair.OnSectorDamaged(3));
    // Repair covers sectors whose content is wrong, not stored bytes that could not be read at
    // all.
    EXPECT_FALSE(repair.OnStoredReadFailed(nullptr, nullptr, 0, 0));
    EXPECT_TRUE(repair.GetDamagedSectors(&list));
    EXPECT_EQ(list, (std::vector<uint32_t>{3, 3}));
}

TEST(ArchiveDamage, SectorChecksumMismatchOfARawSector) {
    // Noise does not compress, so the sectors are stored raw and only the checksum sees damage.
    Fixture f(kBlockSectorChecksums | kBlockCompressed, MakeNoise(3 * 4096, 3), {0x20});
    Bytes bytes = f.built.bytes;
    const size_t table = f.BadAt();
    // The table's third word is the start of sector 2. A raw sector has no packing, so stored byte
    // 100 is also decoded byte 100.
    bytes[table + Get32(bytes, table + 8) + 100] ^= 1;  // inside sector 2
    MemoryArchive archive(bytes);
    uint32_t code = 0;
    EXPECT_FALSE(ReadBad(archive.Handle(), 0, &code));
    // The repair handler reads on with the damaged sector's bytes as they are.
    Bytes expected = f.badData;
    // Byte 8292 of the member, the one flipped in the archive.
    expected[2 * 4096 + 100] ^= 1;
    // In chunks of 1000, sector 2 (bytes 8192 to 12287) is touched by five reads, yet it must be
    // listed once.
    for (uint32_t chunk : {0u, 1000u}) {
        std::vector<uint32_t> damaged;
        Bytes read;
        EXPECT_TRUE(ReadBad(archive.Handle(), KFILE_FILE_REPAIR, &code, &damaged, chunk, &read)) << chunk;
        EXPECT_EQ(damaged, std::vector<uint32_t>{2}) << chunk;
        EXPECT_EQ(read, expected) << chunk;
    }
    f.ExpectGoodStillReads(archive.Handle());
}

// Sector offset tables that must be refused before anything is read into the caller's buffer.
TEST(ArchiveDamage, SectorOffsetTablesAreChecked) {
    struct Case {
        const char* label;
        uint32_t entry;  // 0..4 of the 5-entry table
        int64_t delta;
    } cases[] = {
        {"entries not increasing", 2, -5000},
        {"entry equal to the previous", 2, 0},
        {"last entry past the member", 3, 100000},
        {"sector span larger than its sector", 1, 8},
        {"first sector empty", 1, 0},
    };
    // The spans start out as 4096 bytes. Taking 5000 off entry 2 puts it 904 bytes below entry 1,
    // and adding 8 to entry 1 makes the first span 4104, over the limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Raw sectors of exactly 4096 bytes: each span is as large as a sector may be.
        Fixture f(kBlockCompressed, MakeNoise(3 * 4096, 11), {0x02});
        Bytes bytes = f.built.bytes;
        const size_t table = f.BadAt();
        uint32_t value = Get32(bytes, table + 4 * c.entry);
        // These two cases copy the entry before, giving a span of zero bytes; their delta is not
        // used. The entry number must therefore be at least 1.
        if (std::string(c.label) == "entry equal to the previous" || std::string(c.label) == "first sector empty")
            value = Get32(bytes, table + 4 * (c.entry - 1));
        else
            value = uint32_t(int64_t(value) + c.delta);
        Set32(bytes, table + 4 * c.entry, value);
        MemoryArchive archive(bytes);
        ASSERT_TRUE(archive.IsOpen());
        // The table has to be refused both when the whole member is read at once and when a read
        // covers less than a sector.
        for (uint32_t chunk : {0u, 1000u}) {
            uint32_t code = 0;
            EXPECT_FALSE(ReadBad(archive.Handle(), 0, &code, nullptr, chunk)) << c.label;
            EXPECT_EQ(code, KFILE_ERROR_FILE_INVALID) << c.label;
            EXPECT_FALSE(ReadBad(archive.Handle(), KFILE_FILE_REPAIR, &code, nullptr, chunk))
                << c.label << ": not even for repair";
        }
        f.ExpectGoodStillReads(archive.Handle());
    }
}

TEST(ArchiveDamage, OversizedChecksumBlockIsRefused) {
    Fixture f(kBlockSectorChecksums | kBlockCompressed, MakeData(3 * 4096, 2), {0x20});
    Bytes bytes = f.built.bytes;
    const size_t table = f.BadAt();
    // Entry n + 1 claims a checksum block larger than n x 4 bytes (but inside the member).
    const uint32_t n3 = Get32(bytes, table + 12);
    // Three sectors need 3 x 4 = 12 bytes of checksums, so a block of 13 is one byte too long.
    Set32(bytes, table + 16, n3 + 13);
    // The stored size grows to the same end, so the last entry still lies inside the member and
    // the length of the checksum block is what gets it refused.
    PatchTableWord(bytes, f.built.blockTablePos, 2, Format::kBlockTableKey, 0, 1, n3 + 13);
    MemoryArchive archive(bytes);
    uint32_t code = 0;
    EXPECT_FALSE(ReadBad(archive.Handle(), 0, &code));
    EXPECT_EQ(code, KFILE_ERROR_FILE_INVALID);
    f.ExpectGoodStillReads(archive.Handle());
}

TEST(ArchiveDamage, BlockEntriesPastTheFileAreRefusedAtOpen) {
    struct Case {
        const char* label;
        uint32_t word;  // 0 position, 1 stored size
        uint32_t value;
    } cases[] = {
        {"position past the end", 0, 0x7FFFFFF0},
        {"stored size past the end", 1, 0x10000000},
    };
    for (const Case& c : cases) {
        Fixture f(0, MakeData(5000, 1));
        SCOPED_TRACE(c.label);
        Bytes bytes = f.built.bytes;
        PatchTableWord(bytes, f.built.blockTablePos, 2, Format::kBlockTableKey, 0, c.word, c.value);
        // The member is stored uncompressed, so word 2 is raised along with the stored size. The
        // two still agree, and the fault left to find is that the data runs past the file.
        if (c.word == 1)
            PatchTableWord(bytes, f.built.blockTablePos, 2, Format::kBlockTableKey, 0, 2, c.value);
        MemoryArchive archive(bytes);
        // A bad block entry costs its own member, not the archive: the archive itself must still
        // open.
        ASSERT_TRUE(archive.IsOpen());
        uint32_t code = 0;
        EXPECT_FALSE(ReadBad(archive.Handle(), 0, &code)) << c.label;
        EXPECT_EQ(code, KFILE_ERROR_FILE_INVALID) << c.label;
        f.ExpectGoodStillReads(archive.Handle());
    }
}

TEST(ArchiveDamage, BlocksThatCannotHoldTheirDataAreRefusedAtOpen) {
    struct Case {
        const char* label;
        uint32_t flags;
        uint32_t storedSize;
    } cases[] = {
        {"sector member too small for its offset table", kBlockCompressed, 15},
        {"single unit stored larger than decoded", kBlockSingleUnit | kBlockCompressed, 10001},
    };
    for (const Case& c : cases) {
        Fixture f(c.flags, MakeData(10000, 3));
        Bytes bytes = f.built.bytes;
        // 10000 bytes fill three sectors, whose four offsets take 16 bytes, so 15 is one too few.
        // For the single unit, 10001 is one more than its decoded size.
        PatchTableWord(bytes, f.built.blockTablePos, 2, Format::kBlockTableKey, 0, 1, c.storedSize);
        MemoryArchive archive(bytes);
        uint32_t code = 0;
        EXPECT_FALSE(ReadBad(archive.Handle(), 0, &code)) << c.label;
        EXPECT_EQ(code, KFILE_ERROR_FILE_INVALID) << c.label;
        f.ExpectGoodStillReads(archive.Handle());
    }
}

TEST(ArchiveDamage, UnreadableSectorTableFailsTheFirstReadForBothHandlers) {
    Fixture f(kBlockCompressed, MakeData(10000, 3));
    Bytes bytes = f.built.bytes;
    // The member claims 16 stored bytes at the file's very end: its 20-byte table cannot be read.
    PatchTableWord(bytes, f.built.blockTablePos, 2, Format::kBlockTableKey, 0, 0, uint32_t(bytes.size() - 16));
    // Position plus stored size now equals the file size, so the entry itself stays within the
    // file. The failure comes from reading the table, hence the end-of-file code and not the
    // invalid-file one.
    PatchTableWord(bytes, f.built.blockTablePos, 2, Format::kBlockTableKey, 0, 1, 16);
    MemoryArchive archive(bytes);
    for (uint32_t options : {0u, uint32_t(KFILE_FILE_REPAIR)}) {
        uint32_t code = 0;
        EXPECT_FALSE(ReadBad(archive.Handle(), options, &code)) << options;
        EXPECT_EQ(code, KFILE_ERROR_HANDLE_EOF) << options;
    }
    f.ExpectGoodStillReads(archive.Handle());
}

TEST(ArchiveDamage, HashEntryOutOfRangeLeavesAnEmptyUsableArchive) {
    Fixture f(0, MakeData(100, 1));
    Bytes bytes = f.built.bytes;
    // The block table follows the hash table directly, so the distance between them divided by 16
    // gives the entry count. The mask on the next line needs that count to be a power of two: 16
    // entries give mask 15.
    const uint32_t hashCount = uint32_t((f.built.blockTablePos - f.built.hashTablePos) / 16);
    const uint32_t slot = KFileHashName("good.bin", 0) & (hashCount - 1);
    // Word 3 is the block index. The archive has blocks 0 and 1, so 7 points past the table.
    PatchTableWord(bytes, f.built.hashTablePos, hashCount, Format::kHashTableKey, slot, 3, 7);
    MemoryArchive archive(bytes, 0x800);
    ASSERT_TRUE(archive.IsOpen()) << "the archive stays open";
    EXPECT_EQ(KFileLocateFile(archive.Handle(), "good.bin", 0, nullptr), 0u);
    // The block entry of bad.bin was not touched, yet one bad hash entry hides both files.
    EXPECT_EQ(KFileLocateFile(archive.Handle(), "bad.bin", 0, nullptr), 0u) << "and shows no files";
    EXPECT_TRUE(KFileSetArchiveTag(archive.Handle(), 5));
    EXPECT_EQ(KFileGetArchiveTag(archive.Handle()), 5u);
}

TEST(ArchiveDamage, HeadersThatDoNotFitAreNotArchives) {
    const Bytes good = BuildArchive({{"a", MakeData(10, 1), 0, {}}}).bytes;
    struct Case {
        const char* label;
        size_t at;
        uint32_t value;
    } cases[] = {
        {"hash table past the file", 16, 0x00FFFFFF},
        {"block table before the hash table", 20, 1},
        {"header size of a version-0 header in version 1", 4, 32},
        {"sector shift out of range", 14, 40},
        {"no magic", 0, 0x1A4B4E55},
    };
    // Each case starts from a fresh copy of the good archive, so a single header field is wrong at
    // a time.
    for (const Case& c : cases) {
        Bytes bytes = good;
        // A whole word written at 14 would run on into offset 16, the hash table position, and the
        // case would no longer test the shift alone.
        if (c.at == 14)
            bytes[14] = uint8_t(c.value);
        else
            Set32(bytes, c.at, c.value);
        MemoryArchive archive(bytes);
        EXPECT_FALSE(archive.IsOpen()) << c.label;
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_NOT_ARCHIVE) << c.label;
    }
}

}  // namespace
