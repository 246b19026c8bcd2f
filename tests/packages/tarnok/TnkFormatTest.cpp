/*
 * Checks the archive format's building blocks on buffers in memory, without opening an archive.
 * Constants and known hash and cipher results come first, because the table tests build their
 * entries with the same name hash. Hash table tests fill slots by hand and then search them, so
 * each test decides where the probe starts, what it meets and where it ends. The header and sector
 * tests feed chosen sizes and positions to the layout checks at the edges where the answer
 * changes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkFormat.h"

using namespace Halvorix::Tarnok;

namespace {

// Every archive depends on these numbers: a change here means archives can no longer be read.
TEST(TnkConstants, AreTheFormatsFixedValues) {
    using namespace Format;
    // Samples three entries of different rows; the hash and cipher results further down also
    // depend on the table and would change with the entries they use.
    EXPECT_EQ(T[0][0], 0x79C41323u);
    EXPECT_EQ(T[1][255], 0xF4596C3Fu);
    EXPECT_EQ(T[4][7], 0x8CD2BAF1u);
    EXPECT_EQ(kHashSeed1, 0x791566C8u);
    EXPECT_EQ(kHashSeed2, 0x83E93A80u);
    EXPECT_EQ(kHashM, 0xE13FB0C5u);
    EXPECT_EQ(kHashA, 234u);
    EXPECT_EQ(kCipherC, 0x9899B92Fu);
    EXPECT_EQ(kCipherM2, 0x29848E49u);
    EXPECT_EQ(kCipherA2, 28587u);
    EXPECT_EQ(kKeyAddend, 0xAABB8B1Au);
    EXPECT_EQ(kKeyShiftLeft, 18u);
    EXPECT_EQ(kKeyShiftRight, 17u);
    EXPECT_EQ(kHashTableKey, 0x70AF4355u);
    EXPECT_EQ(kBlockTableKey, 0x7E7BECBCu);

    // Known results pin the algorithm as well as its constants: a changed order of operations
    // would pass the checks above and fail here. Each hash type from 0 to 3 is covered once.
    EXPECT_EQ(KFileHashName("(listfile)", 0), 0xCB27713Au);
    EXPECT_EQ(KFileHashName("(listfile)", 1), 0x20CCC438u);
    EXPECT_EQ(KFileHashName("(listfile)", 2), 0x7D92F495u);
    EXPECT_EQ(KFileHashName("Data\\Skin.tnk", 3), 0x6517CBCEu);
    uint8_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Eight bytes are two 32-bit words. Comparing the result byte by byte also fixes the byte
    // order in which the words are stored.
    KFileEncryptBlock(0x12345678, block, 8);
    const uint8_t expected[8] = {0x27, 0xFB, 0xEE, 0xF2, 0x7B, 0xD0, 0x01, 0x3C};
    EXPECT_EQ(std::memcmp(block, expected, 8), 0);
}

TEST(TnkNameHash, FoldsCaseAndSeparatorsOnly) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"Data\\Skin.tnk", "data/skin.TNK", true},
        {"a/b/c", "A\\B\\C", true},
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", false},  // only ASCII letters fold
        {"ab", "ba", false},
        {"name", "name ", false},
    };
    // Each pair runs through all four types, so a pair marked the same must agree in every type
    // and a pair marked different must differ in every type. In the accented row t and T fold, but
    // the bytes 0xA9 and 0x89 do not, which keeps the names apart.
    for (const Case& c : cases)
        for (uint32_t type = 0; type < 4; ++type)
            EXPECT_EQ(KFileHashName(c.a, type) == KFileHashName(c.b, type), c.same) << c.a << " / " << c.b;
    // With no character to mix in, the hash stays at its first seed, whatever the type.
    for (uint32_t type = 0; type < 4; ++type)
        EXPECT_EQ(KFileHashName("", type), Format::kHashSeed1);
    EXPECT_NE(KFileHashName("x", 1), KFileHashName("x", 2));
}

TEST(TnkCipher, RoundTripsAndLeavesTrailingBytes) {
    // The lengths cover no data, less than one word, exact words and words with a tail; 66 is 16
    // words and 2 trailing bytes.
    for (size_t length : {0u, 1u, 3u, 4u, 5u, 7u, 64u, 66u}) {
        SCOPED_TRACE(testing::Message() << "length " << length);
        std::vector<uint8_t> clear(length);
        for (size_t i = 0; i < length; ++i)
            clear[i] = uint8_t(i * 37 + 1);
        std::vector<uint8_t> data = clear;
        KFileEncryptBlock(0xDEADBEEF, data.data(), data.size());
        // Rounding the length down to a multiple of 4 gives the first byte outside a whole word.
        // For length 7 that is 4, so bytes 4 to 6 must be untouched; for length 3 it is 0, so no
        // byte may change.
        for (size_t i = length & ~size_t(3); i < length; ++i)
            EXPECT_EQ(data[i], clear[i]) << "trailing byte " << i;
        // Below 4 bytes there is no whole word to encipher and the data rightly stays equal to the
        // clear bytes.
        if (length >= 4) {
            EXPECT_NE(data, clear);
        }
        KFileDecryptBlock(0xDEADBEEF, data.data(), data.size());
        EXPECT_EQ(data, clear) << length;
    }
    // The key schedule and the feedback make every word depend on what came before it.
    std::vector<uint32_t> zeros(4, 0);
    // Four equal words go in, so any difference between the results comes from the cipher's state
    // and not from the data.
    KFileEncryptBlock(1, zeros.data(), 16);
    EXPECT_NE(zeros[0], zeros[1]);
    EXPECT_NE(zeros[2], zeros[3]);
}

// Fills every field with ones. The tests rely on a block index of all ones being read as the empty
// mark.
std::vector<HashEntry> EmptyTable(uint32_t n) {
    std::vector<HashEntry> t(n);
    std::memset(t.data(), 0xFF, n * sizeof(HashEntry));
    return t;
}

// Writes the entry straight into the given slot, replacing whatever was there and without probing.
// Types 1 and 2 identify the name in the entry; type 0 only selects the start slot, so a test can
// place a name away from its start.
void Put(std::vector<HashEntry>& t, uint32_t slot, const char* name, uint32_t block, uint16_t locale = 0) {
    t[slot] = HashEntry{HashName(name, 1), HashName(name, 2), locale, 0, 0, block};
}

TEST(TnkHashTable, SearchFollowsTheProbeOrder) {
    auto t = EmptyTable(8);
    // The mask serves as a modulo because the table size is a power of two. It also wraps the
    // later slots: a start of 7 is followed by 0 and 1.
    const uint32_t start = HashName("file.txt", 0) & 7;
    // A deleted slot and another name between the start slot and the entry do not hide it.
    t[start].blockIndex = kHashDeleted;
    Put(t, (start + 1) & 7, "other", 5);
    Put(t, (start + 2) & 7, "file.txt", 3);
    EXPECT_EQ(FindHashEntry(t.data(), 8, "FILE.TXT", 0, 0, true), HashSlot((start + 2) & 7));
    // An empty slot ends the probe.
    t[(start + 1) & 7].blockIndex = kHashEmpty;
    // The entry two slots on is still in the table but can no longer be reached. This is why
    // removal has to leave a deleted mark when later entries may depend on the slot.
    EXPECT_EQ(FindHashEntry(t.data(), 8, "file.txt", 0, 0, true), kNoHashSlot);
}

TEST(TnkHashTable, OneEntryTableAndFullTable) {
    auto one = EmptyTable(1);
    // With one entry the mask is 0, so every name starts at slot 0, and a missing name must end
    // the search after a single step.
    Put(one, 0, "only", 0);
    EXPECT_EQ(FindHashEntry(one.data(), 1, "only", 0, 0, true), HashSlot(0));
    EXPECT_EQ(FindHashEntry(one.data(), 1, "missing", 0, 0, true), kNoHashSlot);
    EXPECT_EQ(FindFreeHashSlot(one.data(), 1, "missing"), kNoHashSlot);

    // A full table without an empty slot: the probe wraps and stops after n entries.
    auto full = EmptyTable(4);
    for (uint32_t i = 0; i < 4; ++i)
        Put(full, i, ("n" + std::to_string(i)).c_str(), i);
    // The names were placed by index and not by their start slots, so finding "n2" may need the
    // probe to wrap; visiting all four slots reaches it from any start.
    EXPECT_EQ(FindHashEntry(full.data(), 4, "absent", 0, 0, true), kNoHashSlot);
    EXPECT_EQ(FindHashEntry(full.data(), 4, "n2", 0, 0, true), HashSlot(2));
}

TEST(TnkHashTable, LocaleFallbackAndRemoval) {
    auto t = EmptyTable(4);
    const uint32_t start = HashName("x", 0) & 3;
    Put(t, start, "x", 1, 0x409);
    EXPECT_EQ(FindHashEntry(t.data(), 4, "x", 0, 0, true), kNoHashSlot) << "a localized entry is no neutral fallback";
    EXPECT_EQ(FindHashEntry(t.data(), 4, "x", 0x409, 0, false), HashSlot(start));
    // The same slot now holds the neutral locale 0. A search for 0x409 misses it while the last
    // argument is false and finds it once that argument allows the fallback.
    Put(t, start, "x", 1, 0);
    EXPECT_EQ(FindHashEntry(t.data(), 4, "x", 0x409, 0, false), kNoHashSlot);
    EXPECT_EQ(FindHashEntry(t.data(), 4, "x", 0x409, 0, true), HashSlot(start));

    // Removal leaves a deleted mark only where a later entry may follow in the probe order.
    Put(t, (start + 1) & 3, "y", 2);
    RemoveHashEntry(t.data(), 4, HashSlot(start));
    EXPECT_EQ(t[start].blockIndex, kHashDeleted);
    // The slot after this one was never filled, so no probe needs to pass through and it can
    // become empty again. The slot before it keeps its deleted mark.
    RemoveHashEntry(t.data(), 4, HashSlot((start + 1) & 3));
    EXPECT_EQ(t[(start + 1) & 3].blockIndex, kHashEmpty);
}

TEST(TnkHeader, ExtentCheck) {
    // Table entries take 16 bytes: 4 hash entries from 100 end at 164, and 2 block entries from
    // there end at 196. The extended table adds 2 bytes a block, so from 196 it ends at 200, while
    // from 198 it would end at 202, past the 200 available.
    struct Case {
        uint64_t hashPos, blockPos, extPos;
        uint32_t hashCount, blockCount;
        uint64_t available;
        bool ok;
        uint64_t extent;
    } cases[] = {
        {100, 164, 0, 4, 2, 196, true, 196},
        {0, 64, 0, 4, 2, 196, false, 0},      // no hash table position
        {100, 164, 0, 4, 2, 195, true, 196},  // block table end is not checked against the file, its start is
        {100, 170, 0, 4, 2, 500, false, 0},   // block table beyond the hash table's bytes
        {100, 90, 0, 4, 2, 500, false, 0},    // block table before the hash table
        {100, 164, 196, 4, 2, 200, true, 200},
        {100, 164, 150, 4, 2, 500, false, 0},  // extended table before the block table
        {100, 164, 198, 4, 2, 200, false, 0},  // extended table past the file
        {600, 664, 0, 4, 2, 500, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        ArchiveHeader h;
        h.version = 1;
        h.hashTablePos = uint32_t(c.hashPos);
        h.hashTablePosHigh = uint16_t(c.hashPos >> 32);
        h.blockTablePos = uint32_t(c.blockPos);
        h.extBlockTablePos = c.extPos;
        h.hashCount = c.hashCount;
        h.blockCount = c.blockCount;
        uint64_t extent = 0;
        EXPECT_EQ(CheckTableExtent(h, c.available, &extent), c.ok) << c.hashPos << " " << c.blockPos << " " << c.extPos;
        // The extent is compared only for accepted headers; the 0 in the refused rows is not an
        // expected output.
        if (c.ok) {
            EXPECT_EQ(extent, c.extent);
        }
    }
}

TEST(TnkHeader, VersionZeroIgnoresTheLongFields) {
    uint8_t raw[kHeaderSizeV1];
    ArchiveHeader h;
    h.magic = kArchiveMagic;
    h.headerSize = 44;
    h.version = 1;
    h.extBlockTablePos = 0x123456789Aull;
    h.hashTablePosHigh = 7;
    WriteArchiveHeader(h, raw);
    // Byte 12 is the low byte of the version. The long fields are still present in the raw bytes,
    // so the zeros below show that the parser drops them because of the version.
    raw[12] = 0;  // now version 0
    const ArchiveHeader parsed = ParseArchiveHeader(raw);
    EXPECT_EQ(parsed.extBlockTablePos, 0u);
    EXPECT_EQ(parsed.hashTablePosHigh, 0u);
    EXPECT_FALSE(IsHeaderSizeValid(parsed)) << "version 0 needs a 32-byte header";
    struct SizeCase {
        uint16_t version;
        uint32_t size;
        bool ok;
    } sizes[] = {{0, 32, true}, {0, 44, false}, {1, 44, true}, {1, 48, false},
                 {2, 44, true}, {2, 64, true},  {2, 40, false}};
    // In these rows versions 0 and 1 accept one exact size, while version 2 accepts 44 as well as
    // 64 and refuses 40.
    for (const SizeCase& c : sizes) {
        ArchiveHeader x;
        x.version = c.version;
        x.headerSize = c.size;
        EXPECT_EQ(IsHeaderSizeValid(x), c.ok) << c.version << "/" << c.size;
    }
}

TEST(TnkSectors, EmptyFileHasNoSectors) {
    // The count rounds up: 4096 bytes fill one sector exactly, and one byte more needs a second.
    EXPECT_EQ(SectorCount(0, 4096), 0u);
    EXPECT_EQ(SectorCount(1, 4096), 1u);
    EXPECT_EQ(SectorCount(4096, 4096), 1u);
    EXPECT_EQ(SectorCount(4097, 4096), 2u);
}

}  // namespace
