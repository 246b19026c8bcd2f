#pragma once
// The compact table index of large read-only archives: a bit-packed block table, kept attribute
// arrays and a name table from 64-bit name keys to block indices. The accessors below serve both
// this form and the widened tables, so the rest of the library need not know which one is used.
#include <cstdint>
#include <functional>
#include <vector>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

// Fields of w bits at bit offset b, least significant bit first; out-of-range fields fail.
class BitArray {
public:
    void Create(uint64_t bits, bool ones);
    bool Read(uint64_t offset, uint32_t width, uint64_t* value) const;
    bool Write(uint64_t offset, uint32_t width, uint64_t value);
    uint64_t Bits() const { return m_bits; }

private:
    std::vector<uint8_t> m_data;
    uint64_t m_bits = 0;
};

// Bits needed to write the value (0 for 0).
uint32_t BitLength(uint64_t value);

struct CompactBlockTable {
    enum Field { kPosition, kFileSize, kStoredSize, kFlagsIndex, kVerify, kFieldCount };

    std::vector<uint32_t> flagValues;  // in order of first occurrence
    uint32_t recordWidth = 0;
    uint32_t offsets[kFieldCount] = {};
    uint32_t widths[kFieldCount] = {};
    uint32_t remainderRecordWidth = 0;
    uint32_t remainderWidth = 0;
    BitArray remainders;
    BitArray records;
    uint32_t count = 0;
    std::vector<uint64_t> fileTimes;  // open flag 0x100
    std::vector<uint32_t> crcs;       // 0x80
    std::vector<uint8_t> md5s;        // 0x40, 16 bytes per block
    std::vector<uint8_t> deltaBits;   // 0x1000
    uint32_t options = 0;
};

struct CompactNameTable {
    uint32_t indexWidth = 0;
    std::vector<uint8_t> tags;  // 0: empty slot
    BitArray slots;
    uint64_t capacity = 0;
    uint32_t hashWidth = 64;
    uint64_t mask = ~0ull;
    uint64_t topBit = 1ull << 63;

    void Create(uint32_t blockCount);
    bool Insert(uint64_t key, uint32_t blockIndex, CompactBlockTable& blocks);
    BlockIndex Find(uint64_t key, const CompactBlockTable& blocks) const;
};

// Open flags that keep attribute arrays and the verify bit.
enum : uint32_t {
    kKeepMD5 = 0x40,
    kKeepCRC = 0x80,
    kKeepFileTime = 0x100,
    kKeepVerify = 0x200,
    kKeepDeltaFlag = 0x1000,
};

uint64_t NameKey64(const char* name);
// The 64-bit hash of the name cut to 259 characters with 'A'-'Z' lower-cased and, when asked,
// '/' turned into '\\'.
uint64_t FoldedNameHash(const char* name, bool slashToBackslash);

// Run by the table load of a read-only archive opened with the compact flag, over the widened
// records that `record` gives for the blocks 0 to count - 1 (each is asked for twice): the load
// widens each disk entry when asked, so that no widened table is held beside the compact one.
bool BuildCompactIndex(KArchive* archive, uint32_t count, const std::function<BlockEntry(uint32_t)>& record);
// The same over the archive's widened table, which it then frees.
bool BuildCompactIndex(KArchive* archive);
bool BuildNameTable(KArchive* archive);
void DestroyCompactIndex(KArchive* archive);
bool HasCompactIndex(KArchive* archive);

uint32_t BlockCount(KArchive* archive);
// The widened record of a block from whichever form the archive keeps; false beyond the table.
bool GetBlockRecord(KArchive* archive, BlockIndex block, BlockEntry* out);
// The block index of a name (hash table with fallback, or the name table), -1 when absent.
BlockIndex FindBlockIndex(KArchive* archive, const char* name);
// The data position of the named block, 0x7FFFFFFFFFFFFFFF when absent.
uint64_t FindBlockPosition(KArchive* archive, const char* name);

void SetBlockCRC(uint32_t blockIndex, KArchive* archive, uint32_t value);
void SetBlockFileTime(uint32_t blockIndex, KArchive* archive, uint64_t value);
void SetBlockMD5(uint32_t blockIndex, KArchive* archive, const uint8_t value[16]);
void SetBlockDeltaFlag(uint32_t blockIndex, KArchive* archive, uint8_t value);
void ClearVerifyPending(KArchive* archive, uint32_t blockIndex);

}  // namespace Halvorix::Tarnok
