#pragma once
// On-disk layout of TNK archives: headers, hash and block tables, block flags, the name hash, the
// table cipher, hash-table probing and the table extent check. Pure functions over bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "packages/tarnok/TnkIndex.h"

namespace Halvorix::Tarnok {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "tables are copied to and from disk as they lie");

constexpr uint32_t kArchiveMagic = 0x1A4B4E54;   // "TNK" 0x1A
constexpr uint32_t kUserDataMagic = 0x1B4B4E54;  // "TNK" 0x1B
constexpr uint32_t kHeaderSizeV0 = 32;
constexpr uint32_t kHeaderSizeV1 = 44;
constexpr uint32_t kUserDataHeaderSize = 12;
constexpr uint32_t kArchiveAlignment = 512;

constexpr uint32_t kHashEmpty = 0xFFFFFFFF;
constexpr uint32_t kHashDeleted = 0xFFFFFFFE;

constexpr uint64_t kMaxPositionV0 = 0xFFFFFFFFull;
constexpr uint64_t kMaxPositionV1 = 0xFFFFFFFFFFFFull;

// Block flags.
enum : uint32_t {
    kBlockExists = 0x80000000,
    kBlockSectorChecksums = 0x04000000,
    kBlockDeleteMarker = 0x02000000,
    kBlockSingleUnit = 0x01000000,
    kBlockPatch = 0x00100000,
    kBlockPatchBits = 0x00F00000,
    kBlockEncrypted = 0x000F0000,
    kBlockKeyAdjusted = 0x00020000,
    kBlockCompressionField = 0x0000FF00,
    kBlockCompressed = 0x00000200,
    kBlockUsableDataBits = 0x001FFF00,
};

// In-memory form of the archive header; version-0 headers leave the last three fields zero.
struct ArchiveHeader {
    uint32_t magic = 0;
    uint32_t headerSize = 0;
    uint32_t archiveSize = 0;
    uint16_t version = 0;
    uint16_t sectorShift = 0;
    uint32_t hashTablePos = 0;
    uint32_t blockTablePos = 0;
    uint32_t hashCount = 0;
    uint32_t blockCount = 0;
    uint64_t extBlockTablePos = 0;
    uint16_t hashTablePosHigh = 0;
    uint16_t blockTablePosHigh = 0;

    uint64_t HashTablePosition() const { return hashTablePos | (uint64_t(hashTablePosHigh) << 32); }
    uint64_t BlockTablePosition() const { return blockTablePos | (uint64_t(blockTablePosHigh) << 32); }
};

struct UserDataHeader {
    uint32_t magic;
    uint32_t userDataSize;
    uint32_t headerOffset;
};

struct HashEntry {
    uint32_t nameA;
    uint32_t nameB;
    uint16_t locale;
    uint8_t platform;
    uint8_t reserved;
    uint32_t blockIndex;
};
static_assert(sizeof(HashEntry) == 16);

// The block a live slot names; kNoBlock for no slot or an empty or deleted one. A damaged
// archive's entry may still name a block beyond its block table.
inline BlockIndex BlockOfSlot(const HashEntry* table, size_t count, HashSlot slot) {
    if (!slot.Within(count) || table[slot.Value()].blockIndex >= kHashDeleted)
        return kNoBlock;
    return BlockIndex(table[slot.Value()].blockIndex);
}

struct DiskBlockEntry {
    uint32_t position;
    uint32_t storedSize;
    uint32_t fileSize;
    uint32_t flags;
};
static_assert(sizeof(DiskBlockEntry) == 16);

// The widened block record every other part of the library works with.
struct BlockEntry {
    uint64_t position = 0;  // absolute position in the archive file
    uint64_t storedSize = 0;
    uint64_t fileSize = 0;
    uint32_t flags = 0;
    uint64_t fileTime = 0;
    uint32_t crc32 = 0;
    uint8_t md5[16] = {};
    uint8_t verifyPending = 0;
    uint8_t deltaFlag = 0;
};

// Reads 44 header bytes (version-0 fields beyond 32 bytes are cleared).
ArchiveHeader ParseArchiveHeader(const uint8_t bytes[kHeaderSizeV1]);
void WriteArchiveHeader(const ArchiveHeader& header, uint8_t out[kHeaderSizeV1]);
UserDataHeader ParseUserDataHeader(const uint8_t bytes[kUserDataHeaderSize]);

// Header size rule: 32 for version 0, 44 for version 1, at least 44 above.
bool IsHeaderSizeValid(const ArchiveHeader& header);
// Table extent check against the bytes available behind the archive start; gives the archive's
// extent (end of its last table) when the tables fit.
bool CheckTableExtent(const ArchiveHeader& header, uint64_t available, uint64_t* extent);

// Name folding: ASCII letters to upper case, '/' to '\'.
inline uint8_t FoldNameByte(uint8_t ch) {
    if (ch >= 'a' && ch <= 'z')
        return uint8_t(ch - 'a' + 'A');
    if (ch == '/')
        return '\\';
    return ch;
}

uint32_t HashName(const char* name, uint32_t type);
// The file key of an encrypted member (hash type 3 of the name without its folder), adjusted by
// position and size when the block asks for it.
uint32_t MemberFileKey(const char* name, uint32_t blockFlags, uint64_t relativePosition, uint64_t fileSize);

void EncryptBlock(uint32_t key, void* data, size_t length);
void DecryptBlock(uint32_t key, void* data, size_t length);
// The cipher runs on from each word to the next: a table read in pieces is deciphered piece
// after piece from the state the one before left.
struct CipherState {
    uint32_t key;
    uint32_t c;
};
CipherState StartCipher(uint32_t key);
void DecryptWords(CipherState* state, void* data, size_t length);

// What one entry of a name's probe order tells the search: the probe ends (an empty slot), the
// entry is the name's, or, with the fallback, a neutral entry of the name to take when no exact
// one follows.
enum class ProbeStep { kGoOn, kEnd, kFound, kCandidate };
inline ProbeStep ProbeHashEntry(const HashEntry& e, uint32_t a, uint32_t b, uint16_t locale, uint8_t platform,
                                bool allowFallback) {
    if (e.blockIndex == kHashEmpty)
        return ProbeStep::kEnd;
    if (e.nameA != a || e.nameB != b || e.blockIndex == kHashDeleted)
        return ProbeStep::kGoOn;
    if (e.locale == locale && e.platform == platform)
        return ProbeStep::kFound;
    if (allowFallback && (e.locale == 0 || e.locale == locale) && (e.platform == 0 || e.platform == platform))
        return ProbeStep::kCandidate;
    return ProbeStep::kGoOn;
}

// Hash-table search; gives the slot of the match or kNoHashSlot.
HashSlot FindHashEntry(const HashEntry* table, uint32_t count, const char* name, uint16_t locale, uint8_t platform,
                       bool allowFallback);
// First free (empty or deleted) slot in the name's probe order, or kNoHashSlot when the table is
// full.
HashSlot FindFreeHashSlot(const HashEntry* table, uint32_t count, const char* name);
// Empties a slot of the table: empty when the next slot of the probe order is empty, deleted
// otherwise.
void RemoveHashEntry(HashEntry* table, uint32_t count, HashSlot slot);

// n = (file size - 1) / sector size + 1; a file of size 0 has no sectors.
inline uint32_t SectorCount(uint64_t fileSize, uint32_t sectorSize) {
    return fileSize == 0 ? 0 : uint32_t((fileSize - 1) / sectorSize + 1);
}

}  // namespace Halvorix::Tarnok
