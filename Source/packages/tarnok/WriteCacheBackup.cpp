#include "packages/tarnok/WriteCacheBackup.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/IOUnit.h"

namespace Halvorix::Tarnok {

namespace {

constexpr const char* kBackupSuffix = ".writeCacheBackup";
constexpr const char* kKeptSuffix = ".kept";
constexpr uint32_t kIdentityMagic = 0x574B4E54;  // "TNKW"
constexpr uint32_t kStatePending = 1;
constexpr uint32_t kStateUsedUp = 2;
constexpr uint32_t kSampleBytes = 4096;
constexpr uint32_t kOpenReadWriteExisting = File::kOpenRead | File::kOpenWrite | File::kOpenExisting;

struct BackupRecord {
    uint64_t archiveStart;
    uint32_t headerSize;
    uint32_t reserved0;
    uint64_t tailStart;
    uint32_t tailLength;
    uint32_t reserved1;
};
static_assert(sizeof(BackupRecord) == 32);

// Behind the saved tail. It names the archive the backup belongs to: the file size at the first
// change and a CRC-32 sample of the member data below the tail, which no change rewrites.
struct BackupIdentity {
    uint32_t magic;
    uint32_t size;
    uint64_t archiveFileSize;
    uint32_t sampleCrc;
    uint32_t savedCrc;  // of the saved header and tail
    uint32_t selfCrc;   // of the record and the fields above
    uint32_t state;     // pending, or used up once the write-back is on disk
};
static_assert(sizeof(BackupIdentity) == 32);

constexpr uint64_t kStateOffsetInIdentity = offsetof(BackupIdentity, state);

uint32_t SelfCrc(const BackupRecord& record, const BackupIdentity& identity) {
    uint32_t crc = Hash::CRC32(&record, sizeof(record), 0);
    return Hash::CRC32(&identity, offsetof(BackupIdentity, selfCrc), crc);
}

// Reads `count` bytes at `position` of something readable.
using ReadAt = bool (*)(void* source, void* buffer, uint64_t position, uint32_t count);

bool ReadArchiveAt(void* source, void* buffer, uint64_t position, uint32_t count) {
    uint32_t got = 0;
    return KFileReadFileAt(static_cast<KFileHandle*>(source), buffer, position, count, &got) && got == count;
}

bool ReadDiskAt(void* source, void* buffer, uint64_t position, uint32_t count) {
    uint32_t got = count;
    return File::ReadFromOffset(static_cast<File::Handle>(source), buffer, int64_t(position), got, 0) && got == count;
}

// CRC-32 of the first and the last bytes of [start, end).
bool SampleCrc(ReadAt read, void* source, uint64_t start, uint64_t end, uint32_t* crc) {
    *crc = 0;
    if (end <= start)
        return true;
    const uint64_t length = end - start;
    std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(length, kSampleBytes)));
    if (!read(source, bytes.data(), start, uint32_t(bytes.size())))
        return false;
    *crc = Hash::CRC32(bytes.data(), bytes.size(), *crc);
    if (!read(source, bytes.data(), end - bytes.size(), uint32_t(bytes.size())))
        return false;
    *crc = Hash::CRC32(bytes.data(), bytes.size(), *crc);
    return true;
}

bool WriteAt(File::Handle file, const void* data, uint64_t position, size_t size) {
    uint32_t count = uint32_t(size);
    return size == 0 || (File::WriteToOffset(file, data, int64_t(position), count, 0) && count == size);
}

bool IsLiveBackupPath(const std::string& path) {
    bool live = false;
    ForEachArchive(0, [&](KArchive* archive) {
        ArchiveWriteState* state = archive->writeState.load(std::memory_order_acquire);
        live = state != nullptr && state->backupSaved && state->backupArchivePath == path;
        return live;
    });
    return live;
}

struct LoadedBackup {
    BackupRecord record{};
    BackupIdentity identity{};
    std::vector<uint8_t> saved;  // header, then tail
    uint64_t identityOffset = 0;
};

// A backup is used only when it was written completely: its record comes last and the CRCs
// cover record, identity and the saved bytes.
bool LoadBackup(File::Handle file, LoadedBackup* out) {
    File::Info info{};
    if (!File::GetFileInfoByHandle(file, info) || info.size < sizeof(BackupRecord))
        return false;
    BackupRecord& r = out->record;
    if (!ReadDiskAt(file, &r, 0, sizeof(r)))
        return false;
    if (r.headerSize < kHeaderSizeV0 || r.headerSize > kArchiveAlignment || r.tailStart < r.archiveStart)
        return false;
    const uint64_t savedSize = uint64_t(r.headerSize) + r.tailLength;
    out->identityOffset = sizeof(BackupRecord) + savedSize;
    if (info.size < out->identityOffset + sizeof(BackupIdentity))
        return false;
    BackupIdentity& id = out->identity;
    if (!ReadDiskAt(file, &id, out->identityOffset, sizeof(id)))
        return false;
    if (id.magic != kIdentityMagic || id.size != sizeof(id) || id.selfCrc != SelfCrc(r, id))
        return false;
    if (id.state != kStatePending && id.state != kStateUsedUp)
        return false;
    out->saved.resize(size_t(savedSize));
    if (!ReadDiskAt(file, out->saved.data(), sizeof(BackupRecord), uint32_t(savedSize)))
        return false;
    return Hash::CRC32(out->saved.data(), out->saved.size(), 0) == id.savedCrc;
}

bool BelongsTo(const LoadedBackup& backup, File::Handle archive) {
    File::Info info{};
    if (!File::GetFileInfoByHandle(archive, info) || info.size < backup.record.tailStart)
        return false;
    uint32_t crc = 0;
    const uint64_t dataStart = backup.record.archiveStart + backup.record.headerSize;
    return SampleCrc(&ReadDiskAt, archive, std::min(dataStart, backup.record.tailStart), backup.record.tailStart,
                     &crc) &&
           crc == backup.identity.sampleCrc;
}

// A backup of the plain layout, exactly the record, the saved header and the saved tail, as
// other writers of the format lay it down. Without an identity block it is trusted only when
// its record fits its own size and describes a header that could lie where it says.
bool LoadPlainBackup(File::Handle file, LoadedBackup* out) {
    File::Info info{};
    if (!File::GetFileInfoByHandle(file, info) || info.size < sizeof(BackupRecord))
        return false;
    BackupRecord& r = out->record;
    if (!ReadDiskAt(file, &r, 0, sizeof(r)))
        return false;
    if ((r.headerSize != kHeaderSizeV0 && r.headerSize != kHeaderSizeV1) || r.reserved0 != 0 || r.reserved1 != 0 ||
        r.archiveStart % kArchiveAlignment != 0 || r.tailStart < r.archiveStart + r.headerSize)
        return false;
    const uint64_t savedSize = uint64_t(r.headerSize) + r.tailLength;
    if (info.size != sizeof(BackupRecord) + savedSize || savedSize > 0xFFFFFFFFull)
        return false;
    out->saved.resize(size_t(savedSize));
    if (!ReadDiskAt(file, out->saved.data(), sizeof(BackupRecord), uint32_t(savedSize)))
        return false;
    uint32_t magic = 0;
    std::memcpy(&magic, out->saved.data(), sizeof(magic));
    return magic == kArchiveMagic;
}

// The first change clears the header's magic before anything else of the archive is touched: a
// cleared magic where the record puts the header is the sign that a change was under way.
bool ChangeWasUnderWay(const LoadedBackup& backup, File::Handle archive) {
    File::Info info{};
    const BackupRecord& r = backup.record;
    if (!File::GetFileInfoByHandle(archive, info) || info.size < r.tailStart ||
        info.size < r.archiveStart + r.headerSize)
        return false;
    uint32_t magic = 1;
    return ReadDiskAt(archive, &magic, r.archiveStart, sizeof(magic)) && magic == 0;
}

bool Replay(const LoadedBackup& backup, File::Handle archive) {
    const BackupRecord& r = backup.record;
    const uint8_t* header = backup.saved.data();
    const uint8_t* tail = header + r.headerSize;
    return WriteAt(archive, tail, r.tailStart, r.tailLength) &&
           WriteAt(archive, header, r.archiveStart, r.headerSize) &&
           File::SetSize(archive, int64_t(r.tailStart + r.tailLength), 0) && File::Flush(archive);
}

// Moves a backup that cannot be used out of the way of the next change, under a name of its own
// beside the archive, and says so: it may still be all that is left of the archive's old state.
BackupFinding KeepAside(const std::string& backupPath, const char* why) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const std::string kept = backupPath + kKeptSuffix + (attempt == 0 ? "" : std::to_string(attempt));
        if (File::GetKind(kept.c_str()) != File::kKindNone)
            continue;
        if (!File::Move(backupPath.c_str(), kept.c_str()))
            break;
        std::fprintf(stderr, "Write-cache backup \"%s\" %s; kept as \"%s\"\n", backupPath.c_str(), why, kept.c_str());
        return BackupFinding::kKeptAside;
    }
    std::fprintf(stderr, "Write-cache backup \"%s\" %s; left in place\n", backupPath.c_str(), why);
    return BackupFinding::kPending;
}

// Replays onto the archive when `usable` says the backup is its own.
BackupFinding ReplayOnto(const char* archivePath, const std::string& backupPath, const LoadedBackup& backup,
                         bool (*usable)(const LoadedBackup&, File::Handle), const char* refusal) {
    File::Handle archive = nullptr;
    if (!File::Open(archivePath, kOpenReadWriteExisting, archive))
        return BackupFinding::kPending;
    if (!usable(backup, archive)) {
        (void)File::Close(archive);  // nothing written to it
        return KeepAside(backupPath, refusal);
    }
    const bool replayed = Replay(backup, archive);
    const bool closed = File::Close(archive);
    return replayed && closed ? BackupFinding::kReplayed : BackupFinding::kPending;
}

}  // namespace

std::string MakeWriteCacheBackupName(const std::string& archivePath) {
    return archivePath + kBackupSuffix;
}

std::string ArchiveFilePath(KArchive* archive) {
    if (archive->archiveFile == nullptr || archive->archiveFile->Unit() == nullptr)
        return {};
    System_Tarnok::IOUnit* unit = archive->archiveFile->Unit();
    if (unit->name == nullptr || unit->file == nullptr)
        return {};
    return unit->name;
}

bool SaveWriteCacheBackup(KArchive* archive, uint64_t tailStart) {
    const std::string path = ArchiveFilePath(archive);
    if (path.empty())
        return false;
    const int64_t fileSize = KFileGetFileSize(archive->archiveFile);
    if (fileSize < 0)
        return false;
    BackupRecord record{};
    record.archiveStart = archive->archiveStart;
    record.headerSize = archive->header.version == 0 ? kHeaderSizeV0 : kHeaderSizeV1;
    const uint64_t tailEnd = std::max<uint64_t>(archive->archiveEnd, uint64_t(fileSize));
    record.tailStart = std::min(tailStart, tailEnd);
    if (tailEnd - record.tailStart > 0xFFFFFFFFull)
        return false;
    record.tailLength = uint32_t(tailEnd - record.tailStart);

    std::vector<uint8_t> saved(size_t(record.headerSize) + record.tailLength);
    if (!ReadArchiveAt(archive->archiveFile, saved.data(), record.archiveStart, record.headerSize) ||
        !ReadArchiveAt(archive->archiveFile, saved.data() + record.headerSize, record.tailStart, record.tailLength))
        return false;
    BackupIdentity identity{};
    identity.magic = kIdentityMagic;
    identity.size = sizeof(identity);
    identity.archiveFileSize = uint64_t(fileSize);
    identity.state = kStatePending;
    identity.savedCrc = Hash::CRC32(saved.data(), saved.size(), 0);
    const uint64_t dataStart = record.archiveStart + record.headerSize;
    if (!SampleCrc(&ReadArchiveAt, archive->archiveFile, std::min(dataStart, record.tailStart), record.tailStart,
                   &identity.sampleCrc))
        return false;
    identity.selfCrc = SelfCrc(record, identity);

    const std::string backupPath = MakeWriteCacheBackupName(path);
    File::Handle file = nullptr;
    if (!File::Open(backupPath.c_str(), File::kOpenReadWriteNew, file))
        return false;
    // Rule 6 of the write-back (KFileWrite.cpp): everything but the record first, on disk, then
    // the record, so that a backup cut short is never taken for a complete one.
    const bool ok = WriteAt(file, saved.data(), sizeof(record), saved.size()) &&
                    WriteAt(file, &identity, sizeof(record) + saved.size(), sizeof(identity)) && File::Flush(file) &&
                    WriteAt(file, &record, 0, sizeof(record)) && File::Flush(file);
    const bool closed = File::Close(file);
    if (ok && closed) {
        ArchiveWriteState& state = WriteState(archive);
        state.backupSaved = true;
        state.backupArchivePath = path;
        state.protectedEnd = record.tailStart;
        return true;
    }
    (void)File::Delete(backupPath.c_str());  // one left behind is incomplete, and the next open discards it
    return false;
}

bool CommitWriteCacheBackup(const std::string& archivePath) {
    const std::string backupPath = MakeWriteCacheBackupName(archivePath);
    File::Handle file = nullptr;
    bool usedUp = false;
    if (File::Open(backupPath.c_str(), kOpenReadWriteExisting, file)) {
        LoadedBackup backup;
        if (LoadBackup(file, &backup)) {
            const uint32_t state = kStateUsedUp;
            usedUp = WriteAt(file, &state, backup.identityOffset + kStateOffsetInIdentity, sizeof(state)) &&
                     File::Flush(file);
        }
        usedUp = File::Close(file) && usedUp;
    }
    // Either one keeps the next open from undoing the change.
    return DeleteWriteCacheBackup(archivePath) || usedUp;
}

bool DeleteWriteCacheBackup(const std::string& archivePath) {
    const std::string backupPath = MakeWriteCacheBackupName(archivePath);
    return File::GetKind(backupPath.c_str()) == File::kKindNone || File::Delete(backupPath.c_str());
}

BackupFinding RestoreWriteCacheBackup(const char* archivePath) {
    if (archivePath == nullptr)
        return BackupFinding::kNone;
    const std::string backupPath = MakeWriteCacheBackupName(archivePath);
    if (File::GetKind(backupPath.c_str()) != File::kKindFile)
        return BackupFinding::kNone;
    // An archive changed by an open record of this process is not undone under its feet.
    if (IsLiveBackupPath(archivePath))
        return BackupFinding::kNone;
    File::Handle file = nullptr;
    if (!File::Open(backupPath.c_str(), File::kOpenReadExisting, file))
        return BackupFinding::kPending;
    LoadedBackup backup;
    const bool own = LoadBackup(file, &backup);
    LoadedBackup plain;
    const bool isPlain = !own && LoadPlainBackup(file, &plain);
    (void)File::Close(file);  // only read from
    if (own && backup.identity.state == kStateUsedUp)
        return BackupFinding::kUsedUp;
    if (own)
        return ReplayOnto(archivePath, backupPath, backup, &BelongsTo, "does not belong to its archive");
    if (isPlain)
        return ReplayOnto(archivePath, backupPath, plain, &ChangeWasUnderWay, "describes no change under way");
    return KeepAside(backupPath, "is incomplete");
}

void SettleWriteCacheBackup(const char* archivePath, BackupFinding finding) {
    if (finding != BackupFinding::kReplayed && finding != BackupFinding::kUsedUp)
        return;
    // One left behind is harmless: the next change replaces it, and replaying it again restores
    // the same state.
    const std::string backupPath = MakeWriteCacheBackupName(archivePath);
    if (!File::Delete(backupPath.c_str()))
        PrintDiagnostic("Unable to delete the write-cache backup \"%s\"\n", backupPath.c_str());
}

}  // namespace Halvorix::Tarnok
