/*
 * Packs an archive's block table and name lookup into bit fields just wide enough for their
 * values, and gives access to blocks in either form. BuildCompactIndex measures the records, packs
 * them and frees archive->blocks. BuildNameTable has to come after it, because it stores part of
 * each name's hash in the packed block table; on success it frees the hash table. The getters and
 * setters ask CompactOf for the packed table and fall back to the plain vector when there is none.
 * The functions here take no lock of their own.
 */
#include "packages/tarnok/CompactIndex.h"

#include <algorithm>
#include <cstring>

#include "System/Hash/Hash.h"
#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/ReservedMembers.h"

namespace Halvorix::Tarnok {

// ---- BitArray ----------------------------------------------------------------------------

void BitArray::Create(uint64_t bits, bool ones) {
    m_bits = bits;
    m_data.assign(size_t((bits + 7) / 8), ones ? 0xFF : 0x00);
}

// Bits count from the least significant bit of byte 0. Reading 5 bits at offset 6 takes 2 bits
// from byte 0, then 3 from byte 1, which become bits 2 to 4 of the result. A width of 0 succeeds
// with the value 0, and a failed read leaves value as it was.
bool BitArray::Read(uint64_t offset, uint32_t width, uint64_t* value) const {
    if (width > 64 || offset + width > m_bits)
        return false;
    uint64_t result = 0;
    uint32_t done = 0;
    while (done < width) {
        const uint64_t at = offset + done;
        const uint32_t bit = uint32_t(at % 8);
        const uint32_t take = std::min(8 - bit, width - done);
        const uint64_t part = (uint64_t(m_data[size_t(at / 8)]) >> bit) & ((1u << take) - 1);
        result |= part << done;
        done += take;
    }
    *value = result;
    return true;
}

bool BitArray::Write(uint64_t offset, uint32_t width, uint64_t value) {
    if (width > 64 || offset + width > m_bits)
        return false;
    uint32_t done = 0;
    while (done < width) {
        const uint64_t at = offset + done;
        const uint32_t bit = uint32_t(at % 8);
        const uint32_t take = std::min(8 - bit, width - done);
        // The mask leaves neighbouring fields in a shared byte intact and drops value bits above
        // width.
        const uint8_t fieldMask = uint8_t(((1u << take) - 1) << bit);
        uint8_t& byte = m_data[size_t(at / 8)];
        byte = uint8_t((byte & ~fieldMask) | ((uint8_t(value >> done) << bit) & fieldMask));
        done += take;
    }
    return true;
}

// The number of bits that hold the value: 0 gives 0, 5 gives 3 and 8 gives 4.
uint32_t BitLength(uint64_t value) {
    uint32_t bits = 0;
    while (value != 0) {
        ++bits;
        value >>= 1;
    }
    return bits;
}

// ---- Name keys and the name table --------------------------------------------------------

uint64_t FoldedNameHash(const char* name, bool slashToBackslash) {
    char folded[260];
    size_t length = 0;
    // Only the first 259 characters count, so longer names that agree in them get the same hash.
    // folded has no terminator; its length is passed along.
    for (; name[length] != 0 && length < 259; ++length) {
        char ch = name[length];
        if (ch >= 'A' && ch <= 'Z')
            ch = char(ch - 'A' + 'a');
        if (slashToBackslash && ch == '/')
            ch = '\\';
        folded[length] = ch;
    }
    uint32_t primary = 2, secondary = 1;
    Hash::Lookup3(folded, length, &primary, &secondary);
    return (uint64_t(secondary) << 32) | primary;
}

uint64_t NameKey64(const char* name) {
    return FoldedNameHash(name, true);
}

namespace {

struct SlotKey {
    uint64_t start;
    uint8_t tag;
    uint64_t remainder;
};

// Splits a key into the slot where probing starts, a tag of 8 bits and the remainder below it.
// Insert and Find read tag 0 as a free slot, which is why topBit is set in h before the tag is cut
// from it.
SlotKey SlotOf(const CompactNameTable& t, uint64_t key) {
    const uint64_t h = (key & t.mask) | t.topBit;
    return {h % t.capacity, uint8_t(h >> (t.hashWidth - 8)), h & (t.mask >> 8)};
}

// The slot holds only a block index; the remainder lies in the block table under that index, so
// this takes two reads.
bool StoredRemainder(const CompactNameTable& t, const CompactBlockTable& blocks, uint64_t slot, uint64_t* out) {
    uint64_t block = 0;
    if (!t.slots.Read(slot * t.indexWidth, t.indexWidth, &block))
        return false;
    return blocks.remainders.Read(block * blocks.remainderRecordWidth, blocks.remainderWidth, out);
}

}  // namespace

void CompactNameTable::Create(uint32_t blockCount) {
    // The width fits blockCount itself, so the all-ones pattern that fills the slots is never a
    // valid index: 5 blocks take 3 bits, and 7 lies above the last index, 4.
    indexWidth = BitLength(blockCount);
    // 3 blocks get 4 slots and 100 get 133, but 1 or 2 blocks get no spare slot, so probing must
    // also stop when it is back at its start.
    capacity = uint64_t(blockCount) * 100 / 75;
    tags.assign(size_t(capacity), 0);
    slots.Create(capacity * indexWidth, true);
}

bool CompactNameTable::Insert(uint64_t key, uint32_t blockIndex, CompactBlockTable& blocks) {
    // SlotOf takes a remainder by capacity, so a table without slots has to be turned away first.
    if (capacity == 0)
        return false;
    const SlotKey k = SlotOf(*this, key);
    uint64_t slot = k.start;
    while (tags[size_t(slot)] != 0) {
        uint64_t stored = 0;
        // An equal tag and remainder mean that the key is already present, and a second entry is
        // refused.
        if (tags[size_t(slot)] == k.tag && StoredRemainder(*this, blocks, slot, &stored) && stored == k.remainder)
            return false;
        slot = (slot + 1) % capacity;
        if (slot == k.start)
            return false;
    }
    if (!slots.Write(slot * indexWidth, indexWidth, blockIndex))
        return false;
    if (!blocks.remainders.Write(uint64_t(blockIndex) * blocks.remainderRecordWidth, blocks.remainderWidth,
                                 k.remainder))
        return false;
    // The tag is written last, so a slot counts as used only once its index and remainder are in
    // place.
    tags[size_t(slot)] = k.tag;
    return true;
}

BlockIndex CompactNameTable::Find(uint64_t key, const CompactBlockTable& blocks) const {
    if (capacity == 0)
        return kNoBlock;
    const SlotKey k = SlotOf(*this, key);
    uint64_t slot = k.start;
    do {
        const uint8_t tag = tags[size_t(slot)];
        // Insert takes the first free slot on the same path, so reaching a free one here shows
        // that the key is absent.
        if (tag == 0)
            return kNoBlock;
        uint64_t stored = 0;
        if (tag == k.tag && StoredRemainder(*this, blocks, slot, &stored) && stored == k.remainder) {
            uint64_t block = 0;
            return slots.Read(slot * indexWidth, indexWidth, &block) ? BlockIndex(uint32_t(block)) : kNoBlock;
        }
        slot = (slot + 1) % capacity;
    } while (slot != k.start);
    return kNoBlock;
}

// ---- Building ----------------------------------------------------------------------------

bool BuildCompactIndex(KArchive* archive, uint32_t count, const std::function<BlockEntry(uint32_t)>& record) {
    // record is called twice for each block, first to measure and then to pack, so it must give
    // the same values both times; a larger one in the second pass would not fit its field.
    auto table = std::make_unique<CompactBlockTable>();
    CompactBlockTable& t = *table;
    t.count = count;
    t.options = archive->openFlags;
    const size_t n = t.count;
    // These optional tables are filled only for options that are set; the getters and setters take
    // an empty one to mean that the value is not kept.
    if (t.options & kKeepFileTime)
        t.fileTimes.assign(n, 0);
    if (t.options & kKeepCRC)
        t.crcs.assign(n, 0);
    if (t.options & kKeepMD5)
        t.md5s.assign(n * 16, 0);
    if (t.options & kKeepDeltaFlag)
        t.deltaBits.assign((n + 7) / 8, 0);

    uint64_t maxPosition = 0, maxFileSize = 0, maxStoredSize = 0;
    for (uint32_t i = 0; i < t.count; ++i) {
        const BlockEntry b = record(i);
        maxPosition = std::max(maxPosition, b.position);
        maxFileSize = std::max(maxFileSize, b.fileSize);
        maxStoredSize = std::max(maxStoredSize, b.storedSize);
        if (std::find(t.flagValues.begin(), t.flagValues.end(), b.flags) == t.flagValues.end())
            t.flagValues.push_back(b.flags);
    }
    t.widths[CompactBlockTable::kPosition] = BitLength(maxPosition);
    t.widths[CompactBlockTable::kFileSize] = BitLength(maxFileSize);
    t.widths[CompactBlockTable::kStoredSize] = BitLength(maxStoredSize);
    // A single flags value needs no bits, as GetBlockRecord then takes flagValues[0]; 3 values
    // take 2 bits for the indexes 0 to 2.
    t.widths[CompactBlockTable::kFlagsIndex] = t.flagValues.size() >= 2 ? BitLength(t.flagValues.size()) : 0;
    t.widths[CompactBlockTable::kVerify] = (t.options & kKeepVerify) ? 1 : 0;
    uint32_t offset = 0;
    for (int f = 0; f < CompactBlockTable::kFieldCount; ++f) {
        // Each field starts where the one before it ends: widths of 10, 8 and 7 bits start at 0,
        // 10 and 18. The final sum is the record width.
        t.offsets[f] = offset;
        offset += t.widths[f];
    }
    t.recordWidth = offset;
    t.records.Create(uint64_t(t.recordWidth) * n, false);

    for (uint32_t i = 0; i < t.count; ++i) {
        const BlockEntry b = record(i);
        const uint64_t base = uint64_t(t.recordWidth) * i;
        t.records.Write(base + t.offsets[CompactBlockTable::kPosition], t.widths[CompactBlockTable::kPosition],
                        b.position);
        t.records.Write(base + t.offsets[CompactBlockTable::kFileSize], t.widths[CompactBlockTable::kFileSize],
                        b.fileSize);
        t.records.Write(base + t.offsets[CompactBlockTable::kStoredSize], t.widths[CompactBlockTable::kStoredSize],
                        b.storedSize);
        if (t.widths[CompactBlockTable::kFlagsIndex] > 0) {
            const auto index = std::find(t.flagValues.begin(), t.flagValues.end(), b.flags) - t.flagValues.begin();
            t.records.Write(base + t.offsets[CompactBlockTable::kFlagsIndex], t.widths[CompactBlockTable::kFlagsIndex],
                            uint64_t(index));
        }
        if (t.widths[CompactBlockTable::kVerify] > 0)
            t.records.Write(base + t.offsets[CompactBlockTable::kVerify], 1, b.verifyPending ? 1 : 0);
    }
    // Swapping with an empty vector gives the memory back, which clear() would not do. It has to
    // wait until the second pass is over, as record may read from archive->blocks.
    std::vector<BlockEntry>().swap(archive->blocks);
    WriteState(archive).compactBlocks = std::move(table);
    return true;
}

bool BuildCompactIndex(KArchive* archive) {
    const std::vector<BlockEntry>& blocks = archive->blocks;
    return BuildCompactIndex(archive, uint32_t(blocks.size()), [&blocks](uint32_t i) { return blocks[i]; });
}

namespace {

// Enters the names of the listfile, finding the block of each through the hash table, which must
// therefore still be loaded. A name without a block, or one that Insert refuses, ends the walk
// with false.
bool FillNameTable(KArchive* archive, CompactNameTable& names, CompactBlockTable& blocks) {
    void* text = nullptr;
    uint64_t size = 0;
    // The archive has no handle-open restriction here: the load runs inside its own open.
    const bool loaded = KFileLoadFileData(archive->handle, kListfileName, &text, &size, 1, KFILE_FILE_CLOSED_ARCHIVES);
    ListfileLineReader reader(static_cast<char*>(text), loaded ? size_t(size) : 0);
    const char* line = nullptr;
    bool special = false;
    bool ok = true;
    while (ok && reader.Next(&line, &special)) {
        const HashSlot slot = FindHashEntry(archive->hashTable.data(), uint32_t(archive->hashTable.size()), line,
                                            archive->locale, archive->platform, true);
        const BlockIndex block = BlockOfSlot(archive->hashTable.data(), archive->hashTable.size(), slot);
        ok = !block.IsNone() && names.Insert(NameKey64(line), block.Value(), blocks);
    }
    KFileFreeFileData(text);
    return ok;
}

}  // namespace

bool BuildNameTable(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    if (!state.compactBlocks)
        return false;
    CompactBlockTable& blocks = *state.compactBlocks;
    blocks.remainderWidth = 64 - 8;
    blocks.remainderRecordWidth = blocks.remainderWidth;
    blocks.remainders.Create(uint64_t(blocks.count) * blocks.remainderWidth, false);
    auto names = std::make_unique<CompactNameTable>();
    names->Create(blocks.count);
    // On failure the hash table stays, and FindBlockIndex goes on using it.
    if (!FillNameTable(archive, *names, blocks))
        return false;
    state.compactNames = std::move(names);
    std::vector<HashEntry>().swap(archive->hashTable);
    return true;
}

// Does not refill archive->blocks or the hash table, which the build functions emptied; BlockCount
// goes back to the size of archive->blocks.
void DestroyCompactIndex(KArchive* archive) {
    ArchiveWriteState& state = WriteState(archive);
    state.compactBlocks.reset();
    state.compactNames.reset();
}

bool HasCompactIndex(KArchive* archive) {
    // Reads the pointer directly, since WriteState would create a state just to answer the
    // question.
    ArchiveWriteState* state = archive->writeState.load(std::memory_order_acquire);
    return state != nullptr && state->compactBlocks != nullptr;
}

// ---- Accessors ---------------------------------------------------------------------------

namespace {

CompactBlockTable* CompactOf(KArchive* archive) {
    ArchiveWriteState* state = archive->writeState.load(std::memory_order_acquire);
    return state != nullptr ? state->compactBlocks.get() : nullptr;
}

uint64_t FieldOf(const CompactBlockTable& t, uint32_t i, int field) {
    uint64_t value = 0;
    t.records.Read(uint64_t(t.recordWidth) * i + t.offsets[field], t.widths[field], &value);
    return value;
}

}  // namespace

uint32_t BlockCount(KArchive* archive) {
    const CompactBlockTable* t = CompactOf(archive);
    return t != nullptr ? t->count : uint32_t(archive->blocks.size());
}

// Unpacks the record field by field. out is written only on success, and values the index does not
// keep are left as a new BlockEntry has them.
bool GetBlockRecord(KArchive* archive, BlockIndex block, BlockEntry* out) {
    const CompactBlockTable* t = CompactOf(archive);
    if (t == nullptr) {
        if (!block.Within(archive->blocks.size()))
            return false;
        *out = archive->blocks[block.Value()];
        return true;
    }
    if (!block.Within(t->count))
        return false;
    const uint32_t i = block.Value();
    BlockEntry e;
    e.position = FieldOf(*t, i, CompactBlockTable::kPosition);
    e.fileSize = FieldOf(*t, i, CompactBlockTable::kFileSize);
    e.storedSize = FieldOf(*t, i, CompactBlockTable::kStoredSize);
    if (t->flagValues.size() == 1) {
        e.flags = t->flagValues[0];
    } else if (t->widths[CompactBlockTable::kFlagsIndex] > 0) {
        const uint64_t index = FieldOf(*t, i, CompactBlockTable::kFlagsIndex);
        if (index < t->flagValues.size())
            e.flags = t->flagValues[size_t(index)];
    }
    if (t->options & kKeepVerify)
        e.verifyPending = uint8_t(FieldOf(*t, i, CompactBlockTable::kVerify));
    if (!t->crcs.empty())
        e.crc32 = t->crcs[i];
    if (!t->md5s.empty())
        std::memcpy(e.md5, &t->md5s[size_t(i) * 16], 16);
    if (!t->fileTimes.empty())
        e.fileTime = t->fileTimes[i];
    // Block 10 has its flag in bit 2 of byte 1.
    if (!t->deltaBits.empty())
        e.deltaFlag = (t->deltaBits[i / 8] >> (i % 8)) & 1;
    *out = e;
    return true;
}

BlockIndex FindBlockIndex(KArchive* archive, const char* name) {
    // The hash table answers while it is loaded; once BuildNameTable has emptied it, the name
    // table does.
    if (!archive->hashTable.empty()) {
        const HashSlot slot = FindHashEntry(archive->hashTable.data(), uint32_t(archive->hashTable.size()), name,
                                            archive->locale, archive->platform, true);
        return BlockOfSlot(archive->hashTable.data(), archive->hashTable.size(), slot);
    }
    ArchiveWriteState* state = archive->writeState.load(std::memory_order_acquire);
    if (state == nullptr || !state->compactNames || !state->compactBlocks)
        return kNoBlock;
    return state->compactNames->Find(NameKey64(name), *state->compactBlocks);
}

uint64_t FindBlockPosition(KArchive* archive, const char* name) {
    BlockEntry e;
    // An unknown name gives the largest signed 64-bit value, which compares above ordinary
    // positions.
    if (!GetBlockRecord(archive, FindBlockIndex(archive, name), &e))
        return 0x7FFFFFFFFFFFFFFFull;
    return e.position;
}

// In the packed form the value is dropped when CRCs are not kept or the index is out of range, and
// the caller is not told. The setters below treat their own tables the same way.
void SetBlockCRC(uint32_t i, KArchive* archive, uint32_t value) {
    if (CompactBlockTable* t = CompactOf(archive)) {
        if (!t->crcs.empty() && i < t->count)
            t->crcs[i] = value;
    } else if (i < archive->blocks.size()) {
        archive->blocks[i].crc32 = value;
    }
}

void SetBlockFileTime(uint32_t i, KArchive* archive, uint64_t value) {
    if (CompactBlockTable* t = CompactOf(archive)) {
        if (!t->fileTimes.empty() && i < t->count)
            t->fileTimes[i] = value;
    } else if (i < archive->blocks.size()) {
        archive->blocks[i].fileTime = value;
    }
}

void SetBlockMD5(uint32_t i, KArchive* archive, const uint8_t value[16]) {
    if (CompactBlockTable* t = CompactOf(archive)) {
        if (!t->md5s.empty() && i < t->count)
            std::memcpy(&t->md5s[size_t(i) * 16], value, 16);
    } else if (i < archive->blocks.size()) {
        std::memcpy(archive->blocks[i].md5, value, 16);
    }
}

void SetBlockDeltaFlag(uint32_t i, KArchive* archive, uint8_t value) {
    if (CompactBlockTable* t = CompactOf(archive)) {
        // The bit can only be set.
        if (value != 0 && !t->deltaBits.empty() && i < t->count)
            t->deltaBits[i / 8] |= uint8_t(1u << (i % 8));
    } else if (i < archive->blocks.size()) {
        archive->blocks[i].deltaFlag = value;
    }
}

void ClearVerifyPending(KArchive* archive, uint32_t i) {
    if (CompactBlockTable* t = CompactOf(archive)) {
        // Without this option the field is 0 bits wide, and writing 1 bit at its offset could
        // change the data that follows it.
        if ((t->options & kKeepVerify) && i < t->count)
            t->records.Write(uint64_t(t->recordWidth) * i + t->offsets[CompactBlockTable::kVerify], 1, 0);
    } else if (i < archive->blocks.size()) {
        archive->blocks[i].verifyPending = 0;
    }
}

}  // namespace Halvorix::Tarnok
