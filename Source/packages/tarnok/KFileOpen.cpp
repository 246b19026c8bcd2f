// Opening archives (files, archives inside larger files, directories, views), closing them, and
// locating and opening their members.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/IOHandler.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/Md5Index.h"
#include "packages/tarnok/TnkSystem.h"
#include "packages/tarnok/TnkTables.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/WriteCacheBackup.h"

namespace Halvorix::Tarnok {

using namespace System_Tarnok;

namespace {

// The search window starts small, as most archives start at their file's first byte, and grows
// while the search goes on: a program's archive lies behind megabytes of its code.
constexpr uint32_t kFirstSearchWindow = 4096;
constexpr uint32_t kLargestSearchWindow = 1 << 20;
constexpr uint32_t kMaxSectorShift = 15;
constexpr size_t kMaxPrefixedName = 260;

std::string ViewPrefixOf(const char* path) {
    std::string prefix = path != nullptr ? path : "";
    std::replace(prefix.begin(), prefix.end(), '/', '\\');
    if (prefix.size() > 258)
        prefix.resize(258);
    if (prefix.empty() || prefix.back() != '\\')
        prefix += '\\';
    return prefix;
}

// The bytes of the archive file around the search position.
class SearchWindow {
public:
    explicit SearchWindow(KFileHandle* file) : m_file(file), m_data(kFirstSearchWindow) {}

    // Bytes available at the position (at most the window), 0 when the read fails.
    uint32_t At(uint64_t position, const uint8_t** bytes) {
        if (!m_valid || position < m_start || position + kHeaderSizeV1 > m_start + m_length) {
            if (m_valid && position >= m_start && m_data.size() < kLargestSearchWindow)
                m_data.resize(m_data.size() * 2);
            m_start = position;
            m_length = 0;
            m_valid = KFileReadFileAt(m_file, m_data.data(), position, uint32_t(m_data.size()), &m_length);
            m_failed = !m_valid;
        }
        if (!m_valid || position >= m_start + m_length)
            return 0;
        *bytes = m_data.data() + (position - m_start);
        return uint32_t(m_start + m_length - position);
    }
    bool Failed() const { return m_failed; }

private:
    KFileHandle* m_file;
    std::vector<uint8_t> m_data;
    uint64_t m_start = 0;
    uint32_t m_length = 0;
    bool m_valid = false;
    bool m_failed = false;
};

// The archive header at the position, when it passes the header rules and the extent check.
bool AcceptHeader(const uint8_t* bytes, uint64_t position, uint64_t fileSize, ArchiveHeader* header, uint64_t* extent) {
    *header = ParseArchiveHeader(bytes);
    return IsHeaderSizeValid(*header) && header->sectorShift <= kMaxSectorShift &&
           CheckTableExtent(*header, fileSize - position, extent);
}

// Whether an acceptable archive header stands at the position.
bool LeadsToHeader(SearchWindow& window, uint64_t position, uint64_t fileSize) {
    const uint8_t* bytes = nullptr;
    if (position + kHeaderSizeV1 > fileSize || window.At(position, &bytes) < kHeaderSizeV1)
        return false;
    uint32_t magic;
    std::memcpy(&magic, bytes, 4);
    ArchiveHeader header;
    uint64_t extent = 0;
    return magic == kArchiveMagic && AcceptHeader(bytes, position, fileSize, &header, &extent);
}

// Where the search found the archive in a disk file, while the file is as it was then (path,
// size and time of its last write): the installer opens its own program again and again, and
// each search walks past the program's megabytes before it meets the archive behind them.
struct FoundArchive {
    std::string path;
    uint64_t size = 0;
    Time::Timestamp modified = 0;
    uint32_t searchFlags = 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t userDataPosition = 0;
    uint64_t userDataSize = 0;
};

constexpr size_t kRememberedSearches = 8;
constexpr uint32_t kSearchFlags = KFILE_OPEN_LAST_HEADER | KFILE_OPEN_HEADER_AT_START;

std::mutex g_foundLock;

std::vector<FoundArchive>& FoundArchives() {
    static auto* found = new std::vector<FoundArchive>;  // archives may be opened while the process exits
    return *found;
}

// The search's key for a disk file opened to be read; false for other files, whose bytes the
// process may change meanwhile.
bool SearchKey(const KArchive* archive, uint32_t openFlags, uint64_t size, FoundArchive* key) {
    const IOUnit* unit = archive->archiveFile->Unit();
    if ((openFlags & KFILE_OPEN_WRITE) || unit == nullptr || unit->file == nullptr || archive->name.empty())
        return false;
    const File::Info* info = File::GetFileInfoPtr(unit->file);
    if (info->size != size || info->modified == 0)
        return false;
    key->path = archive->name;
    key->size = size;
    key->modified = info->modified;
    key->searchFlags = openFlags & kSearchFlags;
    return true;
}

bool SameFile(const FoundArchive& a, const FoundArchive& b) {
    return a.size == b.size && a.modified == b.modified && a.searchFlags == b.searchFlags && a.path == b.path;
}

// The archive where the last search in the same file found it, when its header still stands there.
bool Recall(const FoundArchive& key, SearchWindow& window, KArchive* archive) {
    FoundArchive found;
    {
        std::lock_guard<std::mutex> hold(g_foundLock);
        const std::vector<FoundArchive>& all = FoundArchives();
        const auto match = std::find_if(all.begin(), all.end(), [&](const FoundArchive& f) { return SameFile(f, key); });
        if (match == all.end())
            return false;
        found = *match;
    }
    const uint8_t* bytes = nullptr;
    if (found.start + kHeaderSizeV1 > key.size || window.At(found.start, &bytes) < kHeaderSizeV1)
        return false;
    uint32_t magic;
    std::memcpy(&magic, bytes, 4);
    ArchiveHeader header;
    uint64_t extent = 0;
    if (magic != kArchiveMagic || !AcceptHeader(bytes, found.start, key.size, &header, &extent) ||
        found.start + extent != found.end)
        return false;
    archive->header = header;
    archive->archiveStart = found.start;
    archive->archiveEnd = found.end;
    archive->userDataPosition = found.userDataPosition;
    archive->userDataSize = found.userDataSize;
    return true;
}

void Remember(FoundArchive key, const KArchive& archive) {
    key.start = archive.archiveStart;
    key.end = archive.archiveEnd;
    key.userDataPosition = archive.userDataPosition;
    key.userDataSize = archive.userDataSize;
    std::lock_guard<std::mutex> hold(g_foundLock);
    std::vector<FoundArchive>& all = FoundArchives();
    all.erase(std::remove_if(all.begin(), all.end(), [&](const FoundArchive& f) { return SameFile(f, key); }),
              all.end());
    if (all.size() == kRememberedSearches)
        all.erase(all.begin());
    all.push_back(std::move(key));
}

// With KFILE_OPEN_HEADER_AT_START the archive header is the file's first byte: user data in front
// of it would be bytes that the archive's signature does not cover.
bool MayFollowUserData(uint32_t openFlags) {
    return (openFlags & KFILE_OPEN_HEADER_AT_START) == 0;
}

// Walks the file in archive-alignment steps to the first acceptable header (the last one with
// KFILE_OPEN_LAST_HEADER), past user data that leads to one.
bool SearchArchive(KArchive* archive, SearchWindow& window, uint32_t openFlags, uint64_t size) {
    bool findLast = (openFlags & KFILE_OPEN_LAST_HEADER) != 0;
    int64_t remembered = -1;
    uint64_t position = 0;
    for (;;) {
        const uint8_t* bytes = nullptr;
        const uint32_t available = position + kHeaderSizeV1 <= size ? window.At(position, &bytes) : 0;
        if (available < kHeaderSizeV1) {
            if (findLast && remembered >= 0) {
                position = uint64_t(remembered);
                findLast = false;
                continue;
            }
            if (window.Failed() && HasErrorRecord(21, 0xFFFFFFFF))
                FailWithPath(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - HTTP error", archive->name.c_str());
            else
                FailWithPath(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE", archive->name.c_str());
            return false;
        }
        uint32_t magic;
        std::memcpy(&magic, bytes, 4);
        if (magic == kUserDataMagic && MayFollowUserData(openFlags)) {
            const UserDataHeader user = ParseUserDataHeader(bytes);
            // A program's own bytes can hold the magic on a sector step: only user data that
            // leads to an archive header is taken as such, the rest is searched past.
            if (user.headerOffset != 0 && LeadsToHeader(window, position + user.headerOffset, size)) {
                archive->userDataPosition = position + kUserDataHeaderSize;
                archive->userDataSize = user.userDataSize;
                position += user.headerOffset;
                continue;
            }
        }
        ArchiveHeader header;
        uint64_t extent = 0;
        if (magic == kArchiveMagic && AcceptHeader(bytes, position, size, &header, &extent)) {
            if (!findLast) {
                archive->header = header;
                archive->archiveStart = position;
                archive->archiveEnd = position + extent;
                return true;
            }
            remembered = int64_t(position);
            position = (position + extent + kArchiveAlignment - 1) / kArchiveAlignment * kArchiveAlignment;
            continue;
        }
        if (openFlags & KFILE_OPEN_HEADER_AT_START) {
            FailWithPath(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE", archive->name.c_str());
            return false;
        }
        position += kArchiveAlignment;
    }
}

bool OpenArchive(KArchive* archive, uint32_t openFlags, ArchiveHandle* out) {
    const int64_t fileSize = KFileGetFileSize(archive->archiveFile);
    const uint64_t size = fileSize > 0 ? uint64_t(fileSize) : 0;
    auto window = std::make_unique<SearchWindow>(archive->archiveFile);
    FoundArchive key;
    const bool keyed = SearchKey(archive, openFlags, size, &key);
    if (!keyed || !Recall(key, *window, archive)) {
        if (!SearchArchive(archive, *window, openFlags, size))
            return false;
        if (keyed)
            Remember(std::move(key), *archive);
    }
    archive->sectorSize = 512u << archive->header.sectorShift;
    archive->checksumFlags = 1;
    archive->compressionMasks.assign(1, System_KComp::kZlib);
    if (!RegisterArchive(archive)) {
        FailWithPath(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE", archive->name.c_str());
        return false;
    }
    if (openFlags & KFILE_OPEN_LOAD_TABLES)
        EnsureTablesLoaded(archive);
    *out = archive->handle;
    return true;
}

// Drops the counts a record was created with; an unregistered record is destroyed.
void AbandonRecord(KArchive* archive) {
    archive->openCount.fetch_sub(1);
    (void)ReleaseArchivePtr(archive);  // an open that failed: nothing was written to write back
}

bool IsAllZero(const FileLookupKey* key) {
    if (key == nullptr)
        return true;
    for (uint8_t b : key->md5)
        if (b != 0)
            return false;
    return true;
}

// The block must describe a stored file whose bytes lie inside the archive file; a sector
// member's stored bytes must at least hold its sector offset table, and a single unit is never
// larger stored than decoded.
bool DescribesUsableData(const BlockEntry& e, uint32_t sectorSize, int64_t archiveFileSize) {
    if ((e.flags & kBlockExists) == 0)
        return false;
    if ((e.flags & kBlockUsableDataBits) == 0 && e.storedSize != e.fileSize)
        return false;
    if (archiveFileSize < 0 || e.position > uint64_t(archiveFileSize) ||
        e.storedSize > uint64_t(archiveFileSize) - e.position)
        return false;
    if ((e.flags & kBlockCompressionField) == 0)
        return true;
    if (e.flags & kBlockSingleUnit)
        return e.storedSize <= e.fileSize;
    return e.fileSize == 0 || e.storedSize >= (uint64_t(SectorCount(e.fileSize, sectorSize)) + 1) * 4;
}

bool IsDiskFile(const std::string& path) {
    return GetPathKind(path.c_str()) == 1;
}

bool HasDigest(KArchive* archive, BlockIndex block, const uint8_t md5[16]) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    BlockEntry entry;
    return !block.IsNone() && GetBlockRecord(archive, block, &entry) && std::memcmp(entry.md5, md5, 16) == 0;
}

// Only sectors are deciphered: stored bytes, and a read of the stored form, need no key.
bool NeedsMemberKey(const BlockEntry& entry, uint32_t options) {
    return (entry.flags & kBlockEncrypted) != 0 && (entry.flags & kBlockCompressionField) != 0 &&
           (options & KFILE_FILE_READ_STORED) == 0;
}

struct LocateState {
    const char* name;
    const FileLookupKey* key;
    uint32_t flags;
    LocateResult* result;
    bool wantName;  // the caller opens the member and needs its name
};

uint32_t LocateInArchive(KArchive* archive, const LocateState& s) {
    if ((s.flags & KFILE_FILE_CLOSED_ARCHIVES) == 0 && archive->openCount.load() <= 0)
        return 0;
    const bool keyed = !IsAllZero(s.key);
    KArchive* tables = archive;
    ArchiveRef parent(0);
    BlockIndex block = kNoBlock;
    BlockIndex namedBlock = kNoBlock;  // the block the name itself resolves to
    if (s.name != nullptr) {
        // Hashing folds '/' itself, so a name without prefix is searched as it is.
        std::string prefixed;
        const char* searched = s.name;
        if (!archive->viewPrefix.empty()) {
            prefixed = archive->viewPrefix + s.name;
            if (prefixed.size() > kMaxPrefixedName)
                prefixed.resize(kMaxPrefixedName);
            std::replace(prefixed.begin(), prefixed.end(), '/', '\\');
            searched = prefixed.c_str();
        }
        if (!prefixed.empty() && !IsContainedMemberPath(s.name))
            return 0;  // would leave its folder
        if (archive->archiveFile == nullptr) {
            if (prefixed.empty() || !IsDiskFile(prefixed))
                return 0;
            s.result->path = prefixed;
            s.result->archive = archive;
            return KFILE_LOCATE_DIRECTORY_ARCHIVE;
        }
        if (!prefixed.empty() && (s.flags & KFILE_FILE_DISK_FIRST) && IsDiskFile(prefixed)) {
            s.result->path = prefixed;
            return KFILE_LOCATE_DISK;
        }
        if (archive->IsView()) {
            parent.Reset(archive->parent);
            if (!parent)
                return 0;
            tables = parent.get();
        }
        EnsureTablesLoaded(tables);
        {
            std::lock_guard<std::recursive_mutex> guard(tables->lock);
            block = FindBlockIndex(tables, searched);
        }
        // The member of the name comes first: another member with the same bytes may be
        // enciphered under its own name, which this name's key does not open.
        if (keyed && !HasDigest(tables, block, s.key->md5))
            block = FindBlockByMD5(tables, s.key->md5);
        else
            namedBlock = block;
        if (!block.IsNone() && s.wantName) {
            s.result->memberName = searched;
            if (s.result->memberName.size() > kMaxPrefixedName)
                s.result->memberName.resize(kMaxPrefixedName);
            std::replace(s.result->memberName.begin(), s.result->memberName.end(), '/', '\\');
        }
    } else if (keyed) {
        EnsureTablesLoaded(tables);
        block = FindBlockByMD5(tables, s.key->md5);
    }
    if (block.IsNone())
        return 0;
    std::lock_guard<std::recursive_mutex> guard(tables->lock);
    BlockEntry entry;
    if (!GetBlockRecord(tables, block, &entry))
        return 0;
    if (keyed && std::memcmp(entry.md5, s.key->md5, 16) != 0)
        return 0;
    if (entry.flags & kBlockDeleteMarker)
        return KFILE_LOCATE_DELETE_MARKER;
    if (s.wantName && NeedsMemberKey(entry, s.flags) && block != namedBlock) {
        // Found by digest alone: its sectors are enciphered under a name this lookup does not know.
        s.result->keyUnknown = true;
        return 0;
    }
    s.result->archive = tables;
    // Only the view that holds the member is named: one searched in vain before must not be.
    s.result->viaView = tables != archive ? archive->handle : 0;
    s.result->blockIndex = block;
    s.result->entry = entry;
    return KFILE_LOCATE_ARCHIVE;
}

bool DiskTest(const char* name, uint32_t flags, std::string* path) {
    std::string candidate;
    if (flags & KFILE_FILE_DISK_BASE_FOLDER) {
        const char* base = name;
        for (const char* p = name; *p != 0; ++p)
            if (*p == '/' || *p == '\\')
                base = p + 1;
        candidate = JoinPath(GetBasePath(), base);
    } else if (HasRootPart(name)) {
        candidate = name;
    } else {
        candidate = JoinPath(GetBasePath(), name);
    }
    if (!IsDiskFile(candidate))
        return false;
    *path = candidate;
    return true;
}

// A member rewritten in place changes the archive: its record is written back at the close, under
// the change's backup, as for any other change.
bool PrepareForRewrite(KArchive* archive) {
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    if (PrepareArchiveForWriting(archive))
        return true;
    FailWithPath(KFILE_ERROR_ACCESS,
                 "KFileOpenFileEx - KFILE_ERROR_ACCESS - a member is rewritten only in an archive opened for writing",
                 archive->name.c_str());
    return false;
}

}  // namespace

uint32_t LocateFileInternal(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t flags,
                            LocateResult* result, bool wantName) {
    *result = LocateResult{};
    ArchiveRef ref(handle);
    if (handle != 0 && !ref)
        return 0;
    if (name != nullptr && (flags & (KFILE_FILE_DISK_FIRST | KFILE_FILE_DISK_BASE_FOLDER)) &&
        DiskTest(name, flags, &result->path))
        return KFILE_LOCATE_DISK;
    if (flags & KFILE_FILE_ARCHIVES_ONLY)
        return 0;
    LocateState state{name, key, flags, result, wantName};
    uint32_t found = 0;
    // The caller of an archive result gets its own reference on the archive, taken while the
    // archive searched still holds it.
    auto keepResult = [&] {
        if ((found == KFILE_LOCATE_ARCHIVE || found == KFILE_LOCATE_DIRECTORY_ARCHIVE) && result->archive != nullptr)
            AddArchiveReference(result->archive);
        else
            result->archive = nullptr;
    };
    if (handle == 0 || (flags & KFILE_FILE_ALL_FROM)) {
        ForEachArchive(handle, [&](KArchive* archive) {
            found = LocateInArchive(archive, state);
            if (found != 0)
                keepResult();
            return found != 0;
        });
        if (found == 0)
            result->archive = nullptr;
    } else {
        found = LocateInArchive(ref.get(), state);
        keepResult();
    }
    return found;
}

bool OpenMember(KArchive* archive, const LocateResult& located, uint32_t options, KFileHandle** out) {
    *out = nullptr;
    const BlockEntry& entry = located.entry;
    // The unit's size follows from the block: an unchecked block could ask for any amount.
    if (!DescribesUsableData(entry, archive->sectorSize, KFileGetFileSize(archive->archiveFile)))
        return false;
    uint32_t mask = kLayerEntry;
    if (options & KFILE_FILE_LOCKED)
        mask |= kLayerLock;
    if (entry.verifyPending && Options().digestCheck.load() && (options & KFILE_FILE_READ_STORED) == 0)
        mask |= kLayerChecksum;
    // A rewrite records the digests of its bytes, as a new member's write does.
    if ((options & KFILE_FILE_IN_PLACE) && (archive->checksumFlags & (KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5)))
        mask |= kLayerChecksum;
    if (entry.flags & kBlockPatchBits)
        mask |= kLayerDeferredPatch;
    IOUnit* unit = CreateMemberUnit(mask, located.memberName.c_str(), entry, archive->sectorSize, options);
    unit->owner = archive;
    unit->viewHandle = located.viaView;
    IOOpParams params{};
    params.name = located.memberName.c_str();
    params.openFlags = options;
    params.entry = &entry;
    params.blockIndex = located.blockIndex;
    *out = OpenUnit(unit, &params);
    return *out != nullptr;
}

}  // namespace Halvorix::Tarnok

using namespace Halvorix::Tarnok;
using namespace System_Tarnok;

bool KFileOpenIOUnit(const char* path, uint32_t fileFlags, const char* value3, uint32_t, KFileHandle** out) {
    *out = nullptr;
    uint32_t mask = kLayerFile;
    if (fileFlags & KFILE_UNIT_LOCKED)
        mask |= kLayerLock;
    if (fileFlags & KFILE_UNIT_UNBUFFERED)
        mask |= kLayerUnbuffered | kLayerUnbufferedAligned;
    if (fileFlags & KFILE_UNIT_PATCH_ON_DEMAND)
        mask |= kLayerPatchOnDemand;
    IOUnit* unit = CreatePlainUnit(mask);
    IOOpParams params{};
    params.name = path;
    params.alternatePath = value3;
    params.openFlags =
        ((fileFlags & KFILE_UNIT_WRITE) ? kUnitFileReadWrite : kUnitFileRead) | (fileFlags & KFILE_UNIT_UNBUFFERED);
    *out = OpenUnit(unit, &params);
    return *out != nullptr;
}

bool KFileOpenArchiveIOUnit(const char* path, uint32_t fileFlags, const char* value3, uint32_t, KFileHandle** out) {
    uint32_t mask = kLayerFile;
    if (fileFlags & KFILE_UNIT_UNBUFFERED)
        mask |= kLayerUnbuffered;
    IOUnit* unit = CreatePlainUnit(mask);
    *out = new KFileHandle(unit);
    IOOpParams params{};
    params.selector = kOpOpen;
    params.name = path;
    params.alternatePath = value3;
    params.openFlags =
        ((fileFlags & KFILE_UNIT_WRITE) ? kUnitFileReadWrite : kUnitFileRead) | (fileFlags & KFILE_UNIT_UNBUFFERED);
    return SendOp(unit, &params);
}

bool KFileOpenMemoryIOUnit(KFileHandle** out, void* buffer) {
    IOUnit* unit = CreatePlainUnit(kLayerMemory);
    IOOpParams params{};
    params.buffer = buffer;
    *out = OpenUnit(unit, &params);
    return *out != nullptr;
}

bool KFileOpenArchiveFromIOUnit(KFileHandle* file, const char* name, uint32_t value, uint32_t openFlags,
                                ArchiveHandle* out) {
    *out = 0;
    if (file == nullptr || file->Unit() == nullptr) {
        FailWithPath(KFILE_ERROR_NOT_ARCHIVE, "OpenArchive - KFILE_ERROR_NOT_ARCHIVE", name);
        return false;
    }
    KArchive* archive = CreateArchiveRecord(value, openFlags, name);
    archive->archiveFile = new KFileHandle(file->Unit());
    if (OpenArchive(archive, openFlags, out))
        return true;
    AbandonRecord(archive);
    return false;
}

bool KFileOpenDirectoryArchive(const char* path, uint32_t value, uint32_t openFlags, ArchiveHandle* out) {
    *out = 0;
    KArchive* archive = CreateArchiveRecord(value, openFlags, path);
    std::string full;
    const std::string prefix = ViewPrefixOf(path);
    archive->viewPrefix = ResolveFullPath(prefix.c_str(), &full) ? WithTrailingSeparator(full) : prefix;
    ResetTables(archive);
    if (!RegisterArchive(archive)) {
        AbandonRecord(archive);
        return false;
    }
    *out = archive->handle;
    return true;
}

bool KFileOpenArchive(const char* path, uint32_t value, uint32_t openFlags, ArchiveHandle* out) {
    *out = 0;
    if (path == nullptr)
        path = "";
    std::string resolved = path;
    int kind = GetPathKind(path);
    if (kind == 0 && !HasRootPart(path) && MakeAbsolutePath(path, &resolved))
        kind = GetPathKind(resolved.c_str());
    if (kind == 2)
        return KFileOpenDirectoryArchive(resolved.c_str(), value, openFlags, out);
    if (kind != 1) {
        FailWithPath(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND", path);
        return false;
    }
    // A change cut short by a crash or a failed write-back is undone first, whatever the mode.
    const BackupFinding backup = RestoreWriteCacheBackup(resolved.c_str());
    KFileHandle* unit = nullptr;
    const uint32_t fileFlags = KFILE_UNIT_ARCHIVE | ((openFlags & KFILE_OPEN_WRITE) ? KFILE_UNIT_WRITE : 0u);
    if (!KFileOpenIOUnit(resolved.c_str(), fileFlags, resolved.c_str(), 0, &unit)) {
        if (HasErrorRecord(1, 4))
            KFileSetLastError(KFILE_ERROR_ACCESS);
        else
            FailWithPath(KFILE_ERROR_FILE_NOT_FOUND, "KFileOpenArchive - KFILE_ERROR_FILE_NOT_FOUND", path);
        return false;
    }
    const bool ok = KFileOpenArchiveFromIOUnit(unit, path, value, openFlags, out);
    (void)KFileCloseFile(unit);  // an archive opened on it holds a reference of its own
    // A backup goes only once its archive opens again.
    if (ok)
        SettleWriteCacheBackup(resolved.c_str(), backup);
    return ok;
}

bool KFileOpenArchiveView(ArchiveHandle parentHandle, const char* subPath, uint32_t value, ArchiveHandle* out) {
    *out = 0;
    ArchiveRef parent(parentHandle);
    if (!parent)
        return false;
    const std::string sub = subPath != nullptr ? subPath : "";
    if (parent->archiveFile == nullptr)
        return KFileOpenArchive(JoinPath(parent->viewPrefix, sub).c_str(), value, parent->openFlags, out);
    if (parent->IsView()) {
        const ArchiveHandle root = parent->parent;
        const std::string joined = parent->viewPrefix + sub;
        parent.Release();
        return KFileOpenArchiveView(root, joined.c_str(), value, out);
    }
    KArchive* view = CreateArchiveRecord(value, parent->openFlags, parent->name.c_str());
    view->archiveFile = new KFileHandle(parent->archiveFile->Unit());
    view->parent = parentHandle;
    view->viewPrefix = ViewPrefixOf(sub.c_str());
    view->sectorSize = parent->sectorSize;
    view->archiveStart = parent->archiveStart;
    view->archiveEnd = parent->archiveEnd;
    {
        std::lock_guard<std::recursive_mutex> guard(RegistryLock());
        AddArchiveReference(parent.get());
        if (!RegisterArchive(view)) {
            (void)ReleaseArchivePtr(parent.get());  // the reference just taken; the caller's is still there
            AbandonRecord(view);
            return false;
        }
    }
    *out = view->handle;
    return true;
}

bool KFileCloseArchive(ArchiveHandle handle) {
    KArchive* archive = GetArchivePtr(handle, false);
    if (archive == nullptr)
        return false;
    // A handle closes once; a second close must not drop a reference someone else holds.
    int32_t open = archive->openCount.load();
    do {
        if (open <= 0) {
            Fail(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
            return false;
        }
    } while (!archive->openCount.compare_exchange_weak(open, open - 1));
    bool ok = true;
    if (archive->IsView()) {
        KArchive* parent = GetArchivePtr(archive->parent, false);
        ok = parent != nullptr && ReleaseArchivePtr(parent);
    }
    return ReleaseArchivePtr(archive) && ok;
}

bool KFileCloseArchiveDiscardChanges(ArchiveHandle handle) {
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    ref->closeHook = nullptr;
    KFileDiscardCache(ref->archiveFile);
    const bool ok = KFileCloseArchive(handle);
    ref.Release();
    return ok;
}

bool KFileGetArchiveName(ArchiveHandle handle, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0)
        buffer[0] = 0;
    ArchiveRef ref(handle);
    if (!ref || buffer == nullptr || size == 0)
        return false;
    const size_t length = std::min(ref->name.size(), size - 1);
    std::memcpy(buffer, ref->name.data(), length);
    buffer[length] = 0;
    return true;
}

uint32_t KFileLocateFileEx(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t flags,
                           ArchiveHandle* outArchive) {
    if (outArchive != nullptr)
        *outArchive = 0;
    LocateResult result;
    uint32_t found = LocateFileInternal(handle, name, key, flags, &result, false);
    if (found == KFILE_LOCATE_DELETE_MARKER)
        found = 0;
    if (result.archive != nullptr) {
        if (outArchive != nullptr)
            *outArchive = result.viaView != 0 ? result.viaView : result.archive->handle;
        (void)ReleaseArchivePtr(result.archive);  // a lookup's own reference; the caller's handle keeps the archive
    }
    return found;
}

uint32_t KFileLocateFile(ArchiveHandle handle, const char* name, uint32_t flags, ArchiveHandle* outArchive) {
    return KFileLocateFileEx(handle, name, nullptr, flags, outArchive);
}

uint32_t KFileOpenFileWithKey(ArchiveHandle handle, const char* name, const FileLookupKey* key, uint32_t options,
                              KFileHandle** out) {
    *out = nullptr;
    uint32_t code = KFILE_ERROR_CANNOT_OPEN;
    LocateResult located;
    const uint32_t found = LocateFileInternal(handle, name, key, options, &located, true);
    uint32_t result = 0;
    if (found == KFILE_LOCATE_NOT_FOUND && located.keyUnknown) {
        Fail(KFILE_ERROR_FILE_INVALID, "KFileOpenFileWithKey - KFILE_ERROR_FILE_INVALID - the member of this "
                                       "digest is enciphered under a name that was not given");
        return 0;
    }
    if (found == KFILE_LOCATE_NOT_FOUND || found == KFILE_LOCATE_DELETE_MARKER) {
        code = KFILE_ERROR_FILE_NOT_FOUND;
    } else if (found == KFILE_LOCATE_ARCHIVE) {
        KArchive* archive = located.archive;
        const BlockEntry& e = located.entry;
        if (!DescribesUsableData(e, archive->sectorSize, KFileGetFileSize(archive->archiveFile)))
            code = KFILE_ERROR_FILE_INVALID;
        else if ((options & KFILE_FILE_IN_PLACE) && !PrepareForRewrite(archive))
            code = KFILE_ERROR_ACCESS;
        else if (OpenMember(archive, located, options, out))
            result = 1;
    } else if (!located.path.empty()) {
        if (KFileOpenIOUnit(located.path.c_str(), options, located.path.c_str(), 0, out))
            result = 2;
    }
    if (located.archive != nullptr && !ReleaseArchivePtr(located.archive) && result != 0) {
        (void)KFileCloseFile(*out);  // not used yet: nothing of it to lose
        *out = nullptr;
        result = 0;
    }
    if (result == 0)
        KFileSetLastError(code);
    return result;
}

uint32_t KFileOpenFileEx(ArchiveHandle handle, const char* name, uint32_t options, KFileHandle** out) {
    return KFileOpenFileWithKey(handle, name, nullptr, options, out);
}

bool KFileOpenTarnokCompressor(ArchiveHandle handle, uint32_t size, uint32_t flags, KFileHandle** out) {
    *out = nullptr;
    // An encrypted member's key comes from its name, and the compressor's member has none.
    if (flags & kBlockEncrypted) {
        Fail(KFILE_ERROR_FILE_INVALID, "KFileOpenTarnokCompressor - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    ref.Lock();
    const uint32_t openFlags = (flags | KFILE_FILE_WRITE) & KFILE_CREATE_OPEN_OPTIONS;
    BlockEntry entry;
    entry.position = ~0ull;
    entry.fileSize = size;
    entry.flags =
        (flags & ~uint32_t(KFILE_CREATE_OPEN_OPTIONS | KFILE_CREATE_REPLACE | KFILE_CREATE_ON_DISK)) | kBlockExists;
    uint32_t mask = kLayerEntry;
    if (ref->checksumFlags & (KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5))
        mask |= kLayerChecksum;
    if (openFlags & KFILE_FILE_LOCKED)
        mask |= kLayerLock;
    if (entry.flags & kBlockPatch)
        mask |= kLayerPatch;
    IOUnit* unit = CreateMemberUnit(mask, "", entry, ref->sectorSize, openFlags);
    unit->owner = ref.get();  // the unit keeps its reference while it lives: its writer places data
    IOOpParams params{};
    params.name = "";
    params.openFlags = openFlags;
    params.entry = &entry;
    params.blockIndex = kNoBlock;
    *out = OpenUnit(unit, &params);
    if (*out != nullptr)
        return true;
    Fail(KFILE_ERROR_FILE_INVALID, "KFileOpenTarnokCompressor - KFILE_ERROR_FILE_INVALID");
    return false;
}
