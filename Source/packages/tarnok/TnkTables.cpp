#include "packages/tarnok/TnkTables.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/Compression.h"
#include "packages/tarnok/ReservedMembers.h"
#include "System/Debug/Check.h"
#include "packages/tarnok/TnkConstants.h"

namespace Halvorix::Tarnok {

// Whether `stored` bytes at `position` can hold a table of `want` bytes: plain, the bytes must
// lie inside the archive file; compressed, they must be able to decode to it. Checked before the
// table is allocated, so that a count the data cannot describe costs no memory.
bool TableFits(KArchive* archive, uint64_t position, uint64_t stored, uint64_t want) {
    const int64_t fileSize = archive->archiveFile != nullptr ? KFileGetFileSize(archive->archiveFile) : -1;
    if (fileSize < 0 || archive->archiveStart + position > uint64_t(fileSize))
        return false;
    if (stored > uint64_t(fileSize) - archive->archiveStart - position)
        return false;
    return stored == want || (stored != 0 && stored < want && want <= stored * kMaxTableExpansion + 65536);
}

// Without an extended table the archive's extent always reaches B + 16 x count, which would make
// a compressed block table look plain. The header's archive size (the end of the tables as
// written) tells a shorter, compressed block table apart; the decompression then checks it. The
// field is not trusted beyond that: when the table does not decode at its end, it is read plain
// at the extent.
uint64_t WrittenBlockTableEnd(const ArchiveHeader& h) {
    const uint64_t blockPos = h.BlockTablePosition();
    const uint64_t plainEnd = blockPos + 16ull * h.blockCount;
    if (h.version == 0)
        return plainEnd;
    const uint64_t written = (blockPos & ~0xFFFFFFFFull) | h.archiveSize;
    return written > blockPos && written < plainEnd ? written : plainEnd;
}

namespace {

bool ReadArchiveBytes(KArchive* archive, uint64_t relative, void* buffer, uint64_t size) {
    if (archive->archiveFile == nullptr || size > 0xFFFFFFFFull)
        return false;
    if (size == 0)
        return true;
    uint32_t got = 0;
    return KFileReadFileAt(archive->archiveFile, buffer, archive->archiveStart + relative, uint32_t(size), &got) &&
           got == size;
}

// Reads a table of `count` 16-byte entries stored in `stored` bytes: plain when the sizes match,
// otherwise enciphered over its stored length and then compressed.
template <typename Entry>
bool ReadTable(KArchive* archive, uint64_t position, uint64_t stored, uint32_t count, uint32_t key,
               std::vector<Entry>* out) {
    static_assert(sizeof(Entry) == 16);
    const uint64_t want = 16ull * count;
    if (count > kMaxTableEntries || !TableFits(archive, position, stored, want))
        return false;
    out->resize(count);
    if (stored == want) {
        if (!ReadArchiveBytes(archive, position, out->data(), want))
            return false;
        DecryptBlock(key, out->data(), size_t(want));
        return true;
    }
    std::vector<uint8_t> packed(stored);
    if (!ReadArchiveBytes(archive, position, packed.data(), stored))
        return false;
    DecryptBlock(key, packed.data(), packed.size());
    uint32_t produced = uint32_t(want);
    if (!System_KComp::Decompress(out->data(), &produced, packed.data(), uint32_t(stored)) || produced != want)
        return false;
    archive->compressedTables = true;
    return true;
}

bool LoadHashTable(KArchive* archive) {
    const ArchiveHeader& h = archive->header;
    const uint64_t stored = uint32_t(h.BlockTablePosition() - h.HashTablePosition());
    if (h.hashCount == 0 || (h.hashCount & (h.hashCount - 1)) != 0 || h.hashCount > kMaxTableEntries)
        return false;
    if (!ReadTable(archive, h.HashTablePosition(), stored, h.hashCount, Format::kHashTableKey, &archive->hashTable))
        return false;
    for (HashEntry& e : archive->hashTable) {
        e.reserved = 0;
        if (e.blockIndex != kHashEmpty && e.blockIndex != kHashDeleted && e.blockIndex >= h.blockCount)
            return false;
    }
    return true;
}

// The block table as stored, with the high position words of the extended table (empty
// without one).
struct DiskBlocks {
    std::vector<DiskBlockEntry> entries;
    std::vector<uint16_t> high;
};

bool LoadBlockTable(KArchive* archive, DiskBlocks* disk) {
    const ArchiveHeader& h = archive->header;
    const uint64_t blockPos = h.BlockTablePosition();
    if (h.blockCount > kMaxTableEntries)
        return false;
    const uint64_t plainEnd = blockPos + 16ull * h.blockCount;
    const uint64_t end = h.extBlockTablePos != 0 ? h.extBlockTablePos : WrittenBlockTableEnd(h);
    if (end < blockPos)
        return false;
    const bool read =
        ReadTable(archive, blockPos, end - blockPos, h.blockCount, Format::kBlockTableKey, &disk->entries);
    if (read && h.extBlockTablePos == 0 && end < plainEnd)
        archive->archiveEnd = archive->archiveStart + end;
    return read || (h.extBlockTablePos == 0 && end != plainEnd &&
                    ReadTable(archive, blockPos, plainEnd - blockPos, h.blockCount, Format::kBlockTableKey,
                              &disk->entries));
}

bool LoadExtendedBlockTable(KArchive* archive, DiskBlocks* disk) {
    const ArchiveHeader& h = archive->header;
    if (h.extBlockTablePos == 0)
        return true;
    disk->high.resize(h.blockCount);
    return ReadArchiveBytes(archive, h.extBlockTablePos, disk->high.data(), 2ull * h.blockCount);
}

BlockEntry Widen(const KArchive* archive, const DiskBlocks& disk, uint32_t i) {
    BlockEntry b;
    b.position = archive->archiveStart + disk.entries[i].position;
    if (!disk.high.empty())
        b.position += uint64_t(disk.high[i]) << 32;
    b.storedSize = disk.entries[i].storedSize;
    b.fileSize = disk.entries[i].fileSize;
    b.flags = disk.entries[i].flags;
    return b;
}

bool WantsCompactIndex(const KArchive* archive) {
    return (archive->openFlags & KFILE_OPEN_COMPACT) && (archive->openFlags & KFILE_OPEN_WRITE) == 0;
}

// The widened block table, or the compact one built straight from the disk entries.
void KeepBlockTable(KArchive* archive, const DiskBlocks& disk) {
    const uint32_t count = uint32_t(disk.entries.size());
    const auto widen = [archive, &disk](uint32_t i) { return Widen(archive, disk, i); };
    if (WantsCompactIndex(archive) && BuildCompactIndex(archive, count, widen))
        return;
    archive->blocks.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        archive->blocks[i] = widen(i);
}

bool LoadTables(KArchive* archive) {
    const char* name = archive->name.c_str();
    if (!LoadHashTable(archive)) {
        PrintDiagnostic("Unable to read archive hash table: \"%s\"\n", name);
        return false;
    }
    DiskBlocks disk;
    if (!LoadBlockTable(archive, &disk)) {
        PrintDiagnostic("Unable to read archive block table: \"%s\"\n", name);
        return false;
    }
    if (!LoadExtendedBlockTable(archive, &disk)) {
        PrintDiagnostic("Unable to read extended block table: \"%s\"\n", name);
        return false;
    }
    KeepBlockTable(archive, disk);
    return true;
}

// Runs inside the load, with the tables already marked loaded so that the members it opens do
// not load them again.
void CompleteLoad(KArchive* archive) {
    if (HasCompactIndex(archive))
        BuildNameTable(archive);
    if (!Options().suppressAttributes.load() && !ReadAttributes(archive))
        PrintDiagnostic("Unable to read extra attributes: \"%s\"\n", archive->name.c_str());
}

}  // namespace

bool ReadWholeTable(KArchive* archive, uint64_t position, uint64_t stored, uint32_t count, uint32_t key,
                    std::vector<HashEntry>* out) {
    return ReadTable(archive, position, stored, count, key, out);
}

bool ReadWholeTable(KArchive* archive, uint64_t position, uint64_t stored, uint32_t count, uint32_t key,
                    std::vector<DiskBlockEntry>* out) {
    return ReadTable(archive, position, stored, count, key, out);
}

void CheckTables([[maybe_unused]] const KArchive* archive) {
#if defined(HX_CHECKS) && HX_CHECKS
    const size_t size = archive->hashTable.size();
    HX_CHECK(size == 0 || (size & (size - 1)) == 0, "the hash table's size is a power of two");
    std::vector<std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>> names;
    for (const HashEntry& e : archive->hashTable) {
        if (e.blockIndex >= kHashDeleted)
            continue;
        HX_CHECK(e.blockIndex < archive->blocks.size(), "a live hash entry names an existing block");
        names.emplace_back(e.nameA, e.nameB, e.locale, e.platform);
    }
    std::sort(names.begin(), names.end());
    HX_CHECK(std::adjacent_find(names.begin(), names.end()) == names.end(), "no name is in the hash table twice");
#endif
}

void CheckTablesInvariant([[maybe_unused]] const KArchive& archive) {
    const size_t size = archive.hashTable.size();
    HX_CHECK((size & (size - 1)) == 0, "the hash table's size is 0 or a power of two");
    if (size > Debug::kInvariantWalkLimit)
        return;
    // A compact index keeps the blocks in its own table (counting them only reads it).
    const uint32_t blocks = BlockCount(const_cast<KArchive*>(&archive));
    for (const HashEntry& e : archive.hashTable)
        HX_CHECK(e.blockIndex >= kHashDeleted || e.blockIndex < blocks, "a live hash entry names an existing block");
}

void ResetTables(KArchive* archive) {
    DestroyCompactIndex(archive);
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof(empty));
    archive->hashTable.assign(1, empty);
    archive->blocks.clear();
    archive->tablesLoaded.store(true);
    CheckTablesInvariant(*archive);  // whatever a failed load left before
}

bool EnsureTablesLoaded(KArchive* archive) {
    if (archive->tablesLoaded.load(std::memory_order_acquire))
        return true;
    // The load opens members, which take the archive's lock: taken first here, as every writer
    // holding it may come to wait for the load.
    std::lock_guard<std::recursive_mutex> archiveGuard(archive->lock);
    std::lock_guard<std::mutex> guard(archive->tableLoadLock);
    if (archive->tablesLoaded.load(std::memory_order_acquire))
        return true;
    if (archive->archiveFile == nullptr) {
        ResetTables(archive);
        return true;
    }
    if (!LoadTables(archive)) {
        ResetTables(archive);
        return false;
    }
    CheckTablesInvariant(*archive);  // what the load checked
    archive->tablesLoaded.store(true, std::memory_order_release);
    CompleteLoad(archive);
    return true;
}

}  // namespace Halvorix::Tarnok

bool KFileLoadArchiveTables(ArchiveHandle handle) {
    using namespace Halvorix::Tarnok;
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    return EnsureTablesLoaded(ref.get());
}
