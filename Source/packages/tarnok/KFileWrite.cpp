/*
 * Changes an archive in place: creates, replaces, removes and marks members, sets their times, and
 * writes the tables and header back. The first change goes through PrepareArchiveForWriting, which
 * sets up the protection described below and installs WriteArchiveChanges as the archive's close
 * hook. Later changes edit the block and hash tables in memory, and the tables reach the file only
 * when the hook runs. The known member names are shared state throughout: the hash table holds
 * hashes instead of names, so it cannot be rebuilt without them. The KFile functions at the end
 * resolve handles, views and folders, take the locks, and pass the work on.
 */
#include "packages/tarnok/KFileWrite.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "System/File/File.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/Compression.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/Md5Index.h"
#include "packages/tarnok/ReservedMembers.h"
#include "System/Debug/Check.h"
#include "packages/tarnok/TnkConstants.h"
#include "packages/tarnok/TnkSystem.h"
#include "packages/tarnok/TnkTables.h"
#include "packages/tarnok/WriteCacheBackup.h"

// Crash safety of a change to an archive file. A crash (or a failed write) at any point leaves
// the archive as it was or as it was meant to be, by these rules; the code says at each step
// which one it keeps, and builds with checks check rules 1, 2 and 4 on every write.
//  1. Before the first change touches the archive file, its write-cache backup (the header and
//     the tail from the smallest table position on) is complete and on disk.
//  2. While the backup protects the archive, nothing below the backup's tail is written but the
//     header: member data and tables go at or after it, so the backup can put back every byte
//     a change may touch.
//  3. The first write clears the header's magic: an archive whose change is under way shows it,
//     and its next open replays the backup.
//  4. The new tables and header are written and flushed before the backup is marked used up or
//     deleted.
//  5. A write-back that fails leaves the backup in place: the next open undoes the change.
//  6. The backup's record is written last, after the rest of it is on disk: a backup cut short
//     is never taken for a complete one (WriteCacheBackup.cpp).
//  7. A backup is replayed only when complete and only onto the archive it names; one that
//     cannot be used is kept aside, and none is deleted before its archive opens.

namespace Halvorix::Tarnok {

using namespace System_Tarnok;

namespace {

// Counted without the terminator and after the view prefix is added: a name of 259 characters is
// accepted, one of 260 refused.
constexpr size_t kMaxMemberName = 259;
// Floor for growth during inserts, so that a small table is rebuilt once and not at every
// doubling. The write-back picks its own size and ignores this floor.
constexpr uint32_t kMinGrownHashSize = 65536;
constexpr uint32_t kHashWarningSize = 1u << 20;
constexpr uint32_t kCreateNewFileMode = File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenTruncate;
constexpr uint32_t kFailIfExists = File::kOpenCreateNew;

bool HasLineBreak(const char* name) {
    return std::strpbrk(name, "\r\n") != nullptr;
}

// Member names are kept with backslashes, so "a/b.txt" and "a\b.txt" lead to one entry and one key
// in the name set.
std::string NormalisedName(const char* name) {
    std::string s = name;
    std::replace(s.begin(), s.end(), '/', '\\');
    return s;
}

HashSlot FindExact(KArchive* archive, const char* name) {
    return FindHashEntry(archive->hashTable.data(), uint32_t(archive->hashTable.size()), name, archive->locale,
                         archive->platform, false);
}

// Finds the lowest file offset a change may write to, apart from the header; the backup has to
// cover everything from there on. The header's table positions count from the archive's start, so
// archiveStart is added before they are compared.
uint64_t SmallestTailStart(KArchive* archive) {
    uint64_t tail = uint64_t(archive->appendPosition);
    const ArchiveHeader& h = archive->header;
    tail = std::min(tail, archive->archiveStart + h.HashTablePosition());
    tail = std::min(tail, archive->archiveStart + h.BlockTablePosition());
    // Zero means there is no extended block table. Counting it would pull the tail down to the
    // archive's own start.
    if (h.extBlockTablePos != 0)
        tail = std::min(tail, archive->archiveStart + h.extBlockTablePos);
    // PrepareArchiveForWriting removes these members, which can free their space for reuse, so the
    // tail has to begin no later than the first of them.
    for (const char* special : {kAttributesName, kListfileName, kSignatureName})
        tail = std::min(tail, FindBlockPosition(archive, special));
    return tail;
}

// Rule 3.
bool ClearHeaderMagic(KArchive* archive) {
    // Four bytes are enough: the rest of the old header stays as it is until WriteTablesAndHeader
    // replaces it whole.
    const uint32_t zero = 0;
    NoteArchiveWrite(archive, archive->archiveStart, sizeof(zero));
    return KFileWriteFileAt(archive->archiveFile, &zero, archive->archiveStart, sizeof(zero));
}

// Takes back the protection when the very first write fails. An archive without a path has no
// backup file to delete, but its state is reset all the same.
void ForgetBackup(KArchive* archive, const std::string& path) {
    if (!path.empty())
        DeleteWriteCacheBackup(path);
    WriteState(archive).backupSaved = false;
    WriteState(archive).protectedEnd = 0;
}

// Makes the folders of a disk path and creates the file.
bool CreateOnDisk(const std::string& path, uint32_t flags, KFileHandle** out) {
    const size_t cut = path.find_last_of("/\\");
    // For "a/b/c.txt" the folder is "a/b". A separator at position 0 is the root itself, which
    // needs no making.
    if (cut != std::string::npos && cut > 0) {
        const std::string folder = path.substr(0, cut);
        // A folder that cannot be made fails the create below, which reports it.
        if (File::GetKind(folder.c_str()) != File::kKindDirectory)
            (void)File::CreateDirectoryPath(folder.c_str(), true);
    }
    if (KFileCreateIOUnit(path.c_str(), flags & KFILE_CREATE_REPLACE, path.c_str(), 0, out))
        return true;
    KFileSetLastError(KFILE_ERROR_FILE_INVALID);
    return false;
}

// Returns true when the name was refused, with the error already set, so the caller just returns.
bool RefuseEscapingName(const char* function, const char* name) {
    if (IsContainedMemberPath(name))
        return false;
    FailWithPath(KFILE_ERROR_BAD_PATHNAME, (std::string(function) + " - KFILE_ERROR_BAD_PATHNAME").c_str(), name);
    return true;
}

}  // namespace

// Tells whether a name, joined to a folder, stays beneath it by its spelling alone. Empty names,
// leading separators and any colon are refused, then each part between separators is compared with
// "..". Links on disk are not looked at.
bool IsContainedMemberPath(const char* name) {
    if (name == nullptr || name[0] == 0)
        return false;
    if (name[0] == '/' || name[0] == '\\' || std::strchr(name, ':') != nullptr)
        return false;
    const char* part = name;
    for (const char* p = name;; ++p) {
        // The terminator ends a part just as a separator does, so "a/.." is refused like "a/../b".
        // A part such as "..b" is three characters long and passes.
        if (*p == '/' || *p == '\\' || *p == 0) {
            if (p - part == 2 && part[0] == '.' && part[1] == '.')
                return false;
            if (*p == 0)
                return true;
            part = p + 1;
        }
    }
}

// ---- First change ------------------------------------------------------------------------

bool PrepareArchiveForWriting(KArchive* archive) {
    // Can be called before every change: the full preparation runs once, and later calls return
    // true at the closeHook test. Returning false means the archive must not be changed.
    if ((archive->openFlags & KFILE_OPEN_WRITE) == 0)
        return false;
    // Without an archive file there are no tables to protect; with a hook in place the archive is
    // already prepared.
    if (archive->archiveFile == nullptr || archive->closeHook != nullptr)
        return true;
    if (!EnsureTablesLoaded(archive) || HasCompactIndex(archive))
        return false;
    // Must come before SmallestTailStart, which takes the append position as its starting value.
    GetRemainingSpace(archive);  // fixes the append position
    const std::string path = ArchiveFilePath(archive);
    // Rule 1: no change starts unprotected.
    if (!path.empty() && !SaveWriteCacheBackup(archive, SmallestTailStart(archive))) {
        PrintDiagnostic("*** Unable to save the write-cache backup of \"%s\"\n", archive->name.c_str());
        return false;
    }
    // The names are taken up while the listfile is still a member, since the loop below removes
    // it. This hold lasts until WriteArchiveChanges releases it, so the failure path here has to
    // release it itself.
    AcquireListfile(archive);
    if (!ClearHeaderMagic(archive)) {
        ReleaseListfile(archive);
        ForgetBackup(archive, path);
        return false;
    }
    // An archive may lack any of them; the write-back writes them anew.
    for (const char* special : {kAttributesName, kSignatureName, kListfileName})
        (void)RemoveEntry(archive, special);
    // Set last: it marks the archive as prepared and brings about the write-back. After an earlier
    // failure it stays unset, and the next change starts the preparation again.
    archive->closeHook = &WriteArchiveChanges;
    return true;
}

// ---- Hash table --------------------------------------------------------------------------

bool GrowHashTable(KArchive* archive, uint32_t size) {
    HX_INVARIANT_CHECK_WITH(*archive, CheckTablesInvariant);
    // Slots are found by masking with size - 1, which reaches every slot only when the size is a
    // power of two.
    if (size == 0 || (size & (size - 1)) != 0)
        return false;
    struct Named {
        uint32_t a, b;
        const std::string* name;
        bool operator<(const Named& o) const { return std::tie(a, b) < std::tie(o.a, o.b); }
    };
    const bool complete = AcquireListfile(archive);
    std::vector<Named> named;
    std::vector<std::string> names;
    if (complete) {
        // The names are copied out while the listfile is held, so nothing below depends on the
        // shared set after the release.
        const NameSet& set = WriteState(archive).names;
        names.reserve(set.size());
        for (const auto& entry : set)
            names.push_back(entry.first);
    }
    // Released whether or not the names were complete, to balance the acquire above.
    ReleaseListfile(archive);
    if (!complete)
        return false;
    // Each Named points into names, so that vector must not change from here on; a reallocation
    // would leave the pointers dangling.
    named.reserve(names.size());
    for (const std::string& name : names)
        named.push_back({HashName(name.c_str(), 1), HashName(name.c_str(), 2), &name});
    std::sort(named.begin(), named.end());

    // All bits set gives the highest possible block index, which the probing loop below reads as a
    // free slot.
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof(empty));
    std::vector<HashEntry> table(size, empty);
    for (const HashEntry& old : archive->hashTable) {
        // Free and deleted slots both lie at or above kHashDeleted. Leaving them behind clears out
        // the deleted markers that lengthen searches.
        if (old.blockIndex >= kHashDeleted)
            continue;
        const Named probe{old.nameA, old.nameB, nullptr};
        auto found = std::lower_bound(named.begin(), named.end(), probe);
        if (found == named.end() || found->a != old.nameA || found->b != old.nameB)
            return false;
        // Linear probing with wrap-around. With 65536 slots, a hash of 0x12345 starts at 0x2345
        // and moves to 0x2346 if that is taken. After size steps every slot has been tried and the
        // table is too small.
        uint32_t slot = HashName(found->name->c_str(), 0) & (size - 1);
        uint32_t steps = 0;
        while (table[slot].blockIndex < kHashDeleted) {
            slot = (slot + 1) & (size - 1);
            if (++steps == size)
                return false;
        }
        // The entry is copied whole, so its locale, platform and block index survive and only its
        // slot changes.
        table[slot] = old;
    }
    // The swap waits until every entry has found a place, so the failures above leave the
    // archive's table untouched.
    archive->hashTable.swap(table);
    CheckTables(archive);
    archive->header.hashCount = size;
    return true;
}

// Appends a block record and points a hash slot at it. It does not look for an existing entry of
// the same name; CreateArchiveFile does that first. If no slot is free, the table is grown and the
// insert tried once more.
bool KFileInsertHashEntry(KArchive* archive, const char* name, const BlockEntry& record) {
    HX_INVARIANT_CHECK_WITH(*archive, CheckTablesInvariant);
    for (int attempt = 0;; ++attempt) {
        const HashSlot slot = FindFreeHashSlot(archive->hashTable.data(), uint32_t(archive->hashTable.size()), name);
        if (slot.Within(archive->hashTable.size())) {
            HashEntry& e = archive->hashTable[slot.Value()];
            e.nameA = HashName(name, 1);
            e.nameB = HashName(name, 2);
            e.locale = archive->locale;
            e.platform = archive->platform;
            e.reserved = 0;
            // The record goes at the end of the list, so its index is the list's size before the
            // push. CreateArchiveFile works out the same number beforehand and relies on it.
            e.blockIndex = uint32_t(archive->blocks.size());
            archive->blocks.push_back(record);
            InvalidateMD5Index(archive);
            return true;
        }
        if (attempt > 0)
            break;
        // A table of 1024 slots goes straight to 65536, one of 65536 to 131072. Doubling keeps the
        // power of two that GrowHashTable demands.
        const uint32_t size = std::max<uint32_t>(uint32_t(archive->hashTable.size()) * 2, kMinGrownHashSize);
        if (size >= kHashWarningSize)
            PrintDiagnostic("KFileCreateFile: warning - hash table about to exceed 2^24 items!\n", nullptr);
        if (!GrowHashTable(archive, size))
            break;
    }
    PrintDiagnostic("KFileCreateFile: unable to insert an entry into the hash table!\n", nullptr);
    return false;
}

// Takes a member out of the name set, the block list and the hash table, and gives back its space
// where that is allowed. False means no such entry was found and nothing changed.
bool RemoveEntry(KArchive* archive, const char* name) {
    HX_INVARIANT_CHECK_WITH(*archive, CheckTablesInvariant);
    const HashSlot slot = FindHashEntry(archive->hashTable.data(), uint32_t(archive->hashTable.size()), name,
                                        archive->locale, archive->platform, true);
    if (slot.IsNone())
        return false;
    ArchiveWriteState& state = WriteState(archive);
    state.names.erase(name);
    const BlockIndex block = BlockOfSlot(archive->hashTable.data(), archive->hashTable.size(), slot);
    uint64_t position = 0, length = 0;
    if (block.Within(archive->blocks.size())) {
        // The record is emptied, not erased, because erasing it would shift the indexes held by
        // hash entries and open units. CompactBlocks drops it at the write-back. Its position and
        // length are saved first for the trim below.
        BlockEntry& removed = archive->blocks[block.Value()];
        position = removed.position;
        length = removed.storedSize;
        removed = BlockEntry{};
        InvalidateMD5Index(archive);
    }
    RemoveHashEntry(archive->hashTable.data(), uint32_t(archive->hashTable.size()), slot);
    // Bytes below the backup's tail are not saved in it: they are never written over.
    if (length > 0 && position >= state.protectedEnd)
        TrimSpace(archive, position, length, 0);
    return true;
}

// ---- Creating files ----------------------------------------------------------------------

bool CreateArchiveFile(KArchive* archive, const char* rawName, uint64_t size, uint32_t flags, KFileHandle** out) {
    *out = nullptr;
    // One flags word carries three things: options for the open handle, the create-only switches,
    // and the flags stored with the block. The switches are masked out so that they do not end up
    // in the block table.
    const uint32_t options = flags & KFILE_CREATE_OPEN_OPTIONS;
    const uint32_t blockFlags = flags & ~(KFILE_CREATE_OPEN_OPTIONS | KFILE_CREATE_REPLACE | KFILE_CREATE_ON_DISK);
    if (!PrepareArchiveForWriting(archive))
        return false;
    // Normalised before the search, the insert and the name set, so that all three use one
    // spelling.
    const std::string name = NormalisedName(rawName);
    if (name.empty() || name.size() > kMaxMemberName) {
        FailWithPath(KFILE_ERROR_BAD_PATHNAME, "KFileCreateFile - KFILE_ERROR_BAD_PATHNAME", rawName);
        return false;
    }
    if (!FindExact(archive, name.c_str()).IsNone()) {
        // A replaced member that stayed would be in the table twice.
        if ((flags & KFILE_CREATE_REPLACE) == 0 || !RemoveEntry(archive, name.c_str()))
            return false;
    }
    if (!ReserveSpace(archive, size))
        return false;
    BlockEntry record;
    // All ones because no place has been allotted yet; only the size has been reserved.
    record.position = ~0ull;
    record.fileSize = size;
    record.flags = blockFlags | kBlockExists;
    // Sector checksums go with compressed members that are split into sectors. A single-unit or
    // uncompressed member does not get the flag here.
    if ((blockFlags & (kBlockSingleUnit | kBlockCompressed)) == kBlockCompressed)
        record.flags |= kBlockSectorChecksums;
    // Read before the insert, which appends the record at exactly this index.
    const BlockIndex blockIndex(uint32_t(archive->blocks.size()));
    if (!KFileInsertHashEntry(archive, name.c_str(), record)) {
        BeginAllocation(archive);
        EndAllocation(archive, 0, size);  // hands the reservation back
        return false;
    }
    // The open unit works on its own copy. An empty or uncompressed member loses the single-unit
    // flag there, while the record already in the table keeps the flags as created.
    BlockEntry local = record;
    if (size == 0 || (local.flags & kBlockCompressionField) == 0)
        local.flags &= ~kBlockSingleUnit;
    // The entry layer is always present; the others are added on demand. Checksums are left out
    // when the caller deals in stored bytes, even if the archive asks for CRC32 or MD5.
    uint32_t mask = kLayerEntry;
    if ((archive->checksumFlags & (KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5)) != 0 &&
        (options & KFILE_FILE_READ_STORED) == 0)
        mask |= kLayerChecksum;
    if (options & KFILE_FILE_LOCKED)
        mask |= kLayerLock;
    if (record.flags & kBlockPatch)
        mask |= kLayerPatch;
    const uint32_t openFlags = options | 0x04;
    IOUnit* unit = CreateMemberUnit(mask, name.c_str(), local, archive->sectorSize, openFlags);
    // The owner link is how later calls on the handle, such as KFileSetFileTime, get back to the
    // archive and its record.
    unit->owner = archive;
    IOOpParams params{};
    params.name = name.c_str();
    params.openFlags = openFlags;
    params.entry = &local;
    params.blockIndex = blockIndex;
    *out = OpenUnit(unit, &params);
    if (*out == nullptr) {
        (void)RemoveEntry(archive, name.c_str());  // the entry just inserted: the failure below is what counts
        Fail(KFILE_ERROR_FILE_INVALID, "KFileCreateFile - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    // Recorded only once the open has succeeded. Without this name GrowHashTable could not place
    // the new entry, and the write-back's rebuild would fail.
    WriteState(archive).names[name] = int32_t(blockIndex.Value());
    return true;
}

// ---- Write-back --------------------------------------------------------------------------

uint16_t SectorShift(uint32_t sectorSize) {
    if (sectorSize < 1024)
        return 0;
    uint16_t shift = 1;
    for (uint32_t s = sectorSize / 1024; s > 1; s /= 2)
        ++shift;
    return shift;
}

// Picks the smallest power of two, at least 4, that keeps the table at most about three quarters
// full: 100 blocks need 133 slots and get 256.
uint32_t WriteBackHashSize(uint32_t blockCount) {
    // Within this range the table stays at 65536 slots even when fuller than that. The general
    // rule would jump to 131072 from 49153 blocks on; at 65535 blocks one slot is still free.
    if (blockCount >= 32768 && blockCount <= 65535)
        return 65536;
    const uint64_t least = uint64_t(blockCount) * 4 / 3;
    uint64_t size = 4;
    while (size < least)
        size <<= 1;
    return uint32_t(size);
}

namespace {

// Keeps the records of existing files, in order, and renumbers every reference to them.
void CompactBlocks(KArchive* archive) {
    HX_INVARIANT_CHECK_WITH(*archive, CheckTablesInvariant);
    // Maps old index to new. With the middle one of three records removed, the map reads 0,
    // deleted, 1.
    std::vector<uint32_t> map(archive->blocks.size(), kHashDeleted);
    std::vector<BlockEntry> kept;
    kept.reserve(archive->blocks.size());
    for (size_t i = 0; i < archive->blocks.size(); ++i) {
        if ((archive->blocks[i].flags & kBlockExists) == 0)
            continue;
        map[i] = uint32_t(kept.size());
        kept.push_back(archive->blocks[i]);
    }
    archive->blocks.swap(kept);
    InvalidateMD5Index(archive);
    // An entry whose record is gone, or whose index is out of range, becomes deleted and not free:
    // a free slot would end searches early for names placed beyond it.
    for (HashEntry& e : archive->hashTable)
        if (e.blockIndex < kHashDeleted)
            e.blockIndex = e.blockIndex < map.size() ? map[e.blockIndex] : kHashDeleted;
    // Negative values are not block indexes and stay as they are. A name whose block was dropped
    // is kept but marked kSpecialName, so it no longer points at a record that now belongs to
    // another member.
    for (auto& entry : WriteState(archive).names)
        if (entry.second >= 0 && size_t(entry.second) < map.size())
            entry.second =
                map[size_t(entry.second)] == kHashDeleted ? kSpecialName : int32_t(map[size_t(entry.second)]);
}

// Compresses (when asked and smaller), enciphers and writes a table at the append position.
bool WriteTable(KArchive* archive, const void* entries, uint32_t bytes, uint32_t key, bool compress, uint64_t* position,
                uint64_t* written) {
    std::vector<uint8_t> data(static_cast<const uint8_t*>(entries), static_cast<const uint8_t*>(entries) + bytes);
    if (compress && bytes > 0) {
        std::vector<uint8_t> packed(bytes);
        uint32_t size = bytes;
        uint8_t needsChecksum = 0;
        const uint16_t zlib = System_KComp::kZlib;
        // The packed form is used only if it is really smaller; otherwise the table is stored as
        // it came.
        if (System_KComp::Compress(packed.data(), &size, &needsChecksum, data.data(), bytes, 1, &zlib) &&
            size < bytes) {
            packed.resize(size);
            data.swap(packed);
        }
    }
    // Enciphering follows compression, since enciphered data would hardly shrink. Space is then
    // taken for the full size and trimmed to what is written.
    EncryptBlock(key, data.data(), data.size());
    *position = AllocateSpace(archive, bytes);
    *written = data.size();
    TrimSpace(archive, *position, bytes, data.size());
    NoteArchiveWrite(archive, *position, data.size());
    // An empty table, as in an archive with no blocks, counts as written without touching the
    // file.
    return data.empty() || KFileWriteFileAt(archive->archiveFile, data.data(), *position, uint32_t(data.size()));
}

// Writes the tables, then the header that holds their positions, then sets the file's length and
// flushes. A failed step clears ok and the rest still runs; WriteArchiveChanges then keeps the
// backup.
bool WriteTablesAndHeader(KArchive* archive) {
    CheckTables(archive);
    bool ok = true;
    const uint64_t start = archive->archiveStart;
    // Version 0 archives get plain tables, whatever compressedTables says.
    const bool compress = archive->header.version >= 1 && archive->compressedTables;
    const uint32_t hashCount = uint32_t(archive->hashTable.size());
    uint64_t hashPos = 0, hashBytes = 0;
    if (!WriteTable(archive, archive->hashTable.data(), hashCount * 16, Format::kHashTableKey, compress, &hashPos,
                    &hashBytes)) {
        PrintDiagnostic("*** WriteArchiveChanges: writing hash table failed\n", nullptr);
        ok = false;
    }
    const uint32_t blockCount = uint32_t(archive->blocks.size());
    std::vector<DiskBlockEntry> disk(blockCount);
    std::vector<uint16_t> high(blockCount);
    bool needsHigh = false;
    for (uint32_t i = 0; i < blockCount; ++i) {
        const BlockEntry& b = archive->blocks[i];
        // Positions are stored relative to the archive's start. One below the start, as in an
        // emptied record, becomes 0 instead of wrapping round to a huge number.
        const uint64_t relative = b.position >= start ? b.position - start : 0;
        disk[i] = {uint32_t(relative), uint32_t(b.storedSize), uint32_t(b.fileSize), b.flags};
        // The block table holds 32 bits of a position, and the next 16 go to the extended table. A
        // relative position of 0x120000000 is split into 0x20000000 and 1.
        high[i] = uint16_t(relative >> 32);
        needsHigh = needsHigh || (relative >> 32) != 0;
    }
    uint64_t blockPos = 0, blockBytes = 0;
    if (!WriteTable(archive, disk.data(), blockCount * 16, Format::kBlockTableKey, compress, &blockPos, &blockBytes)) {
        PrintDiagnostic("*** WriteArchiveChanges: writing block table failed\n", nullptr);
        ok = false;
    }
    uint64_t end = blockPos + blockBytes;
    uint64_t extPos = 0;
    // The extended table is written only when some position needs more than 32 bits, and it is
    // neither compressed nor enciphered.
    if (archive->header.version >= 1 && needsHigh) {
        extPos = AllocateSpace(archive, 2ull * blockCount);
        NoteArchiveWrite(archive, extPos, 2ull * blockCount);
        if (!KFileWriteFileAt(archive->archiveFile, high.data(), extPos, 2 * blockCount)) {
            PrintDiagnostic("*** WriteArchiveChanges: writing extended block table failed\n", nullptr);
            ok = false;
        }
        end = std::max<uint64_t>(end, extPos + 2ull * blockCount);
    }

    ArchiveHeader h;
    h.magic = kArchiveMagic;
    h.version = archive->header.version;
    h.headerSize = h.version == 0 ? kHeaderSizeV0 : kHeaderSizeV1;
    h.archiveSize = uint32_t(end - start);
    h.sectorShift = SectorShift(archive->sectorSize);
    h.hashTablePos = uint32_t(hashPos - start);
    h.hashTablePosHigh = uint16_t((hashPos - start) >> 32);
    h.blockTablePos = uint32_t(blockPos - start);
    h.blockTablePosHigh = uint16_t((blockPos - start) >> 32);
    h.hashCount = hashCount;
    h.blockCount = blockCount;
    h.extBlockTablePos = extPos != 0 ? extPos - start : 0;
    // Large enough for either version; only headerSize bytes of it are written.
    uint8_t bytes[kHeaderSizeV1];
    WriteArchiveHeader(h, bytes);
    // This write puts back the magic that ClearHeaderMagic zeroed.
    NoteArchiveWrite(archive, start, h.headerSize);
    if (!KFileWriteFileAt(archive->archiveFile, bytes, start, h.headerSize)) {
        PrintDiagnostic("*** WriteArchiveChanges: writing archive header failed\n", nullptr);
        ok = false;
    }
    archive->header = h;
    archive->archiveEnd = end;
    NoteArchiveWrite(archive, end, 0);
    // Cuts off whatever lies beyond the new end. It comes before the flush, so the flush follows
    // the last change to the file.
    if (!KFileSetFileSize(archive->archiveFile, int64_t(end)))
        ok = false;
    // Rule 4: on disk before the backup goes.
    if (!KFileFlushFile(archive->archiveFile)) {
        PrintDiagnostic("*** WriteArchiveChanges: flushing archive failed\n", nullptr);
        ok = false;
    } else {
        NoteArchiveFlushed(archive);
    }
    return ok;
}

}  // namespace

// Runs as the close hook, and the order matters. Blocks are compacted first so that the listfile
// and attributes see the final numbering. Those two may add blocks, so the hash table is sized
// after them. The tables and header come last because they describe all the rest.
bool WriteArchiveChanges(KArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    bool ok = true;
    // The listfile and attributes are written under locale and platform 0, not under whatever a
    // caller last set.
    archive->locale = 0;
    archive->platform = 0;
    archive->checksumFlags = 1;
    CompactBlocks(archive);
    // The call stands before "&& ok" so that it runs even after an earlier failure.
    ok = WriteArchiveListfile(archive) && ok;
    ok = WriteArchiveAttributes(archive) && ok;
    if (!GrowHashTable(archive, WriteBackHashSize(uint32_t(archive->blocks.size())))) {
        PrintDiagnostic("*** WriteArchiveChanges: rebuilding hash table failed\n", nullptr);
        ok = false;
    }
    ok = WriteTablesAndHeader(archive) && ok;
    ArchiveWriteState& state = WriteState(archive);
    // Balances the acquire in PrepareArchiveForWriting. A count still above zero means that some
    // other holder did not release.
    ReleaseListfile(archive);
    if (state.listfileAcquired > 0)
        PrintDiagnostic("*** WriteArchiveChanges: listfile was Acquired more than Released\n", nullptr);
    if (state.backupSaved) {
        // Rules 4 and 5: the backup goes only once the new tables are on disk; otherwise the next
        // open undoes the change from it.
        HX_CHECK(!ok || !state.unflushed.load(), "rule 4: the tables are on disk before the backup goes");
        // Failing to retire the backup counts as a failed write-back too, even though the tables
        // were written.
        if (ok)
            ok = CommitWriteCacheBackup(state.backupArchivePath);
        if (!ok)
            PrintDiagnostic("*** WriteArchiveChanges: write-back failed; \"%s\" is restored at its next open\n",
                            archive->name.c_str());
        state.backupSaved = false;
    }
    return ok;
}

}  // namespace Halvorix::Tarnok

using namespace Halvorix::Tarnok;
using namespace System_Tarnok;

bool KFileCreateIOUnit(const char* path, uint32_t flags, const char* value3, uint32_t, KFileHandle** out) {
    *out = nullptr;
    if (path == nullptr)
        return false;
    IOUnit* unit = CreatePlainUnit(kLayerFile | ((flags & KFILE_UNIT_LOCKED) ? uint32_t(kLayerLock) : 0u));
    IOOpParams params{};
    params.name = path;
    params.alternatePath = value3;
    // Without KFILE_CREATE_REPLACE an existing file makes the open fail; with it, the file is
    // emptied and reused.
    params.openFlags = kCreateNewFileMode | ((flags & KFILE_CREATE_REPLACE) ? 0 : kFailIfExists);
    *out = OpenUnit(unit, &params);
    return *out != nullptr;
}

// Sends the request to one of three places: a path on disk, a folder opened as an archive, or an
// archive file. A view is turned into its parent archive with the prefix put before the name.
bool KFileCreateFile(ArchiveHandle handle, const char* name, uint64_t size, uint32_t flags, KFileHandle** out) {
    *out = nullptr;
    if (name == nullptr || HasLineBreak(name))
        return false;
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    ref.Lock();
    if (flags & KFILE_CREATE_ON_DISK) {
        const std::string path = HasRootPart(name) ? std::string(name) : JoinPath(GetBasePath(), name);
        return CreateOnDisk(path, flags, out);
    }
    // Declared out here so that the parent's reference and lock last until CreateArchiveFile has
    // returned; target may point into it.
    ArchiveRef parent(0);
    KArchive* target = ref.get();
    std::string member = name;
    if (ref->archiveFile == nullptr) {
        if (RefuseEscapingName("KFileCreateFile", name))
            return false;
        return CreateOnDisk(JoinPath(ref->viewPrefix, name), flags, out);
    }
    if (ref->IsView()) {
        // Joined without a separator, so the prefix has to bring its own.
        member = ref->viewPrefix + name;
        parent.Reset(ref->parent);
        if (!parent)
            return false;
        parent.Lock();
        target = parent.get();
    }
    return CreateArchiveFile(target, member.c_str(), size, flags, out);
}

uint32_t KFileRemoveFile(ArchiveHandle handle, const char* name, uint32_t flags) {
    // With no handle, the caller must restrict the search to archives, so that a bare name cannot
    // lead to deleting a file on disk.
    if ((handle == 0 && (flags & KFILE_FILE_ARCHIVES_ONLY) == 0) || (flags & KFILE_FILE_DISK_BASE_FOLDER) ||
        name == nullptr) {
        Fail(KFILE_ERROR_INVALID_PARAMETER);
        return KFILE_REMOVE_FAILED;
    }
    {
        // The scope drops this reference before the lookup, which takes its own. The name is
        // checked here because in a folder archive it becomes part of a disk path.
        ArchiveRef ref(handle);
        if (ref && ref->archiveFile == nullptr && RefuseEscapingName("KFileRemoveFile", name))
            return KFILE_REMOVE_FAILED;
    }
    LocateResult located;
    const uint32_t found = LocateFileInternal(handle, name, nullptr, flags, &located, true);
    // A delete marker counts as absent, so a marker cannot be removed through this call.
    if (found == KFILE_LOCATE_NOT_FOUND || found == KFILE_LOCATE_DELETE_MARKER) {
        if (located.archive != nullptr)
            (void)ReleaseArchivePtr(
                located.archive);  // a lookup's own reference; the caller's handle keeps the archive
        KFileSetLastError(KFILE_ERROR_FILE_NOT_FOUND);
        return KFILE_REMOVE_FAILED;
    }
    if (found == KFILE_LOCATE_ARCHIVE) {
        KArchive* archive = located.archive;
        // The lock has a scope of its own because the release that follows may be the last and
        // close the archive the lock belongs to. The release stands first in its condition, so it
        // happens even when the removal failed.
        bool ok;
        {
            std::lock_guard<std::recursive_mutex> guard(archive->lock);
            ok = PrepareArchiveForWriting(archive) && RemoveEntry(archive, located.memberName.c_str());
        }
        // A last reference writes the archive back: a removal whose write-back failed did not happen.
        if (!ReleaseArchivePtr(archive) || !ok) {
            KFileSetLastError(KFILE_ERROR_CANNOT_OPEN);
            return KFILE_REMOVE_FAILED;
        }
        return KFILE_REMOVED_FROM_ARCHIVE;
    }
    if (located.archive != nullptr)
        (void)ReleaseArchivePtr(located.archive);  // a lookup's own reference; the caller's handle keeps the archive
    if (!File::Delete(located.path.c_str())) {
        KFileSetLastError(KFILE_ERROR_CANNOT_OPEN);
        return KFILE_REMOVE_FAILED;
    }
    return KFILE_DELETED_FROM_DISK;
}

// Creates an empty member and then flags it as a marker. Since KFILE_CREATE_REPLACE is not passed,
// it fails if the name is already in the archive under the current locale and platform.
bool KFileCreateDeleteMarker(ArchiveHandle handle, const char* name) {
    {
        ArchiveRef ref(handle);
        if (!ref || ref->archiveFile == nullptr)
            return false;
    }
    KFileHandle* file = nullptr;
    if (!KFileCreateFile(handle, name, 0, 0, &file))
        return false;
    IOUnit* unit = file->Unit();
    // The unit and the block table hold separate copies of the entry, so the flag is set in both.
    unit->entry.flags |= kBlockDeleteMarker;
    if (unit->owner != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(unit->owner->lock);
        if (BlockEntry* stored = BlockAt(unit->owner, unit->blockIndex))
            stored->flags |= kBlockDeleteMarker;
    }
    return KFileCloseFile(file);
}

// False covers both a missing name and an ordinary member; the two cannot be told apart here.
bool KFileIsDeleteMarker(ArchiveHandle handle, const char* name, uint32_t flags) {
    LocateResult located;
    const uint32_t found = LocateFileInternal(handle, name, nullptr, flags, &located, false);
    if (located.archive != nullptr)
        (void)ReleaseArchivePtr(located.archive);  // a lookup's own reference; the caller's handle keeps the archive
    return found == KFILE_LOCATE_DELETE_MARKER;
}

// Works only on handles that belong to an archive; a file on disk has no owner and gives false.
// Setting a time counts as a change, so it can be the call that starts the backup and the later
// write-back.
bool KFileSetFileTime(KFileHandle* file, uint32_t low, uint32_t high) {
    IOUnit* unit = file != nullptr ? file->Unit() : nullptr;
    if (unit == nullptr || unit->owner == nullptr)
        return false;
    KArchive* owner = unit->owner;
    std::lock_guard<std::recursive_mutex> guard(owner->lock);
    if (!PrepareArchiveForWriting(owner))
        return false;
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // With high 1 and low 2 the time is 0x100000002.
    unit->entry.fileTime = (uint64_t(high) << 32) | low;
    if (BlockEntry* stored = BlockAt(owner, unit->blockIndex))
        stored->fileTime = unit->entry.fileTime;
    return true;
}

bool KFileSetFileTimeEx(KFileHandle* file, uint32_t low, uint32_t high) {
    return KFileSetFileTime(file, low, high);
}
