// The three repack targets: entries of one TNK archive, plain files, and the forks of plain files.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Services/ArchiveNames.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/InstallerStatus.h"
#include "Services/ProgressModel.h"
#include "Services/TextUtils.h"
#include "Patching/EngineJobs.h"
#include "ScriptEngine/InstallerFile.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/FileOperation.h"
#include "Services/Localization.h"
#include "System/Error/Error.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "Platform/Core/LastError.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

// Signed because a target may report a shrink: TNKTarget adds the difference between two archive
// sizes, while FileTarget adds the rounded size of each item it closes. Atomic because items close
// on worker threads while other threads may read the total.
std::atomic<int64_t> g_consumedDiskSpace{0};

constexpr uint32_t kReplaceEntry = 0x1;
constexpr uint32_t kCompressEntry = 0x200;
constexpr uint32_t kContainerUnitFlags = KFILE_UNIT_WRITE;
constexpr uint32_t kVerifyingUnitFlags = 0xC0;
constexpr uint32_t kArchiveValue = 2000;
constexpr uint32_t kSectorSize = 16384;
constexpr uint16_t kZlibFast = 0x0202;

// Tests for a non-empty value and ignores its content, so "0" turns the mode on just as "1" does.
bool IsNondestructive() {
    return !GetOptionString("nondestructive").empty();
}

// Empty for a null handle or a failed lookup, which DiscardLocked takes as a failure. The name is
// read through the handle, so callers that close the item must ask before they do. The buffer
// holds 260 characters and the terminator.
std::string ItemNameOf(KFileHandle* handle) {
    char name[261] = {};
    if (!handle || !KFileGetFileName(handle, name, sizeof(name))) {
        return std::string();
    }
    return name;
}

// Adds 4095 and clears the low 12 bits: 0 stays 0, 1 becomes 4096, 4096 stays 4096 and 4097
// becomes 8192.
uint64_t RoundUpTo4096(uint64_t bytes) {
    return (bytes + 4095) & ~uint64_t(4095);
}

// The '/'-separated options as key/value pairs, until the first empty key or value.
template <class Visit>
void ForEachOption(const std::string& options, Visit visit) {
    // Fields are read two at a time, so "delete_marker/1/type_and_creator/TEXTttxt" gives two
    // visits and ends at the empty fifth field. A key without a value also ends the walk:
    // "delete_marker" alone is not visited, and "a/1//2/b/3" gives just the pair a and 1.
    for (int k = 0;; k += 2) {
        const std::string key = GetDelimitedField(options.c_str(), '/', k);
        const std::string value = GetDelimitedField(options.c_str(), '/', k + 1);
        if (key.empty() || value.empty()) {
            return;
        }
        visit(key, value);
    }
}

// Without the dot, and empty when the last dot belongs to a folder: "x.tar.gz" gives "gz", "a.b/c"
// gives an empty string because its dot comes before the slash.
std::string ExtensionOf(const std::string& name) {
    const size_t slash = name.find_last_of("\\/");
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return std::string();
    }
    return name.substr(dot + 1);
}

// The first character lands in the highest byte, so "TEXT" gives 0x54455854. Reads exactly four
// bytes; the caller checks the length first.
uint32_t FourCharacters(const char* text) {
    return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 | uint32_t(uint8_t(text[2])) << 8 |
           uint32_t(uint8_t(text[3]));
}

// Depends on the pass number at the time of the call, so the same path can map to another place in
// another pass.
std::string StagedPath(const std::string& path) {
    return ::ConflictManager.GetObjectPath(::InstallerState.passNumber, path);
}

// A write into an archive that failed with the system's error: a full disk is said as such, with
// the bytes the write needed; any other failure as the caller words it.
InstallerStatus ArchiveWriteFailure(DWORD error, const std::string& name, uint64_t bytesNeeded, const char* where,
                                    const std::string& otherwise) {
    // The full-disk text replaces the caller's wording entirely, and only there is the place of
    // the failure appended, since the other texts already carry it. The error is passed in rather
    // than read here because the caller's own formatting may have changed the system's last error
    // by now.
    if (IsDiskFull(error)) {
        return InstallerStatus::Error(DiskFullText("the archive", name, bytesNeeded, error) +
                                      FormatString(" (%s)", where));
    }
    return InstallerStatus::Error(otherwise);
}

// ---- TNKTarget -------------------------------------------------------------------------------

class TNKTarget final : public RepackTarget {
public:
    // Opens nothing: the archive is opened by the first GetTNKArchive, so a block that writes no
    // item leaves the container untouched. The uninstall data is kept as a pointer and must
    // outlive the target.
    TNKTarget(const std::string& containerPath, const ConflictResolution& conflict, const UninstallInfo* uninstall)
        : RepackTarget(conflict, uninstall), m_containerPath(containerPath) {}

    bool CompressesItems() const override { return true; }
    // Entries live inside the container, which RegisterContainer records as one file, so there is
    // nothing to record for each of them.
    InstallerStatus RegisterItem(const std::string&) override { return ReturnEmptyStatus(); }
    InstallerStatus RegisterContainer() override {
        return ::ConflictManager.AddFileOptional(::InstallerState.passNumber, m_containerPath, *m_uninstall, m_conflict,
                                                 false);
    }
    uint32_t FileFlagsFor(const std::string& item, uint32_t flags) const override;
    RepackOpenResult Open(const std::string& item, const std::string& input, uint32_t size, const std::string& options,
                          uint32_t flags, const std::string& place) override;
    InstallerStatus Write(KFileHandle* item, const void* data, uint32_t size) override;
    InstallerStatus Close(KFileHandle* item) override;
    InstallerStatus DiscardItem(KFileHandle* item) override;
    InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, KFileHandle*& compressor) override;
    InstallerStatus PreflightItem(const std::string&) override { return ReturnEmptyStatus(); }
    InstallerStatus ReleaseTarget() override;
    float DurationFactor() const override { return 6.0f; }
    float DiskSpaceFactor() const override { return 0.5f; }
    InstallerStatus DoTNKCopy(KFileHandle* source, const std::string& name) override;
    InstallerStatus GetTNKArchive(ArchiveHandle& archive) override;

private:
    InstallerStatus WriteLocked(KFileHandle* item, const void* data, uint32_t size);
    InstallerStatus CloseLocked(KFileHandle* item);
    InstallerStatus DiscardLocked(KFileHandle* item);
    // For messages only; opening goes through the staged path, which may differ from the one shown
    // to the user.
    std::string ContainerText() const { return ToBackslashes(m_containerPath); }
    std::string EntryText(const std::string& item) const { return ToBackslashes(m_containerPath + " : " + item); }
    InstallerStatus OpenContainer();
    InstallerStatus ReportConsumedDiskSpace(KFileHandle* file);

    std::string m_containerPath;
    // Writes into the archive file. The library serialises the placing of compressed entries
    // (each holds its append lock while its sectors are written) but not that of stored ones,
    // which write past it into the same file cache: a stored entry's write, or a copy, takes the
    // lock alone, compressed ones share it and still compress side by side.
    std::unique_lock<std::shared_mutex> LockAlone() { return std::unique_lock<std::shared_mutex>(m_writeLock); }
    std::shared_lock<std::shared_mutex> LockShared() { return std::shared_lock<std::shared_mutex>(m_writeLock); }
    template <class Body>
    InstallerStatus Locked(KFileHandle* item, Body body) {
        // Compressed entries share the lock and stored ones exclude everybody. A null item has no
        // kind to ask for and takes the shared side.
        if (item && !KFileIsFileCompressed(item)) {
            auto hold = LockAlone();
            return body();
        }
        auto hold = LockShared();
        return body();
    }

    // An entry written in several writes (a streamed item) holds the archive's append lock from
    // its first sector to its close, so it holds the write lock as long: taken again between two
    // writes, it would be taken after the append lock, the other order than everyone's.
    struct ItemLock {
        std::unique_lock<std::shared_mutex> alone;
        std::shared_lock<std::shared_mutex> shared;
    };
    void HoldItemLock(KFileHandle* item);
    void DropItemLock(KFileHandle* item);
    template <class Body>
    InstallerStatus ItemLocked(KFileHandle* item, Body body, bool last) {
        if (!item) {
            // Without a handle there is no key to keep a lock under, so the lock covers just this
            // one call.
            return Locked(item, body);
        }
        HoldItemLock(item);
        // The lock stays held after a failed write too, since only a last call drops it. Whoever
        // gets a failure from Write must still end the item with Close or DiscardItem, and on the
        // same thread, because the lock is filed under the thread's id; otherwise a stored entry
        // would block every other writer of the archive.
        const InstallerStatus status = body();
        if (last) {
            DropItemLock(item);
        }
        return status;
    }

    std::mutex m_openLock;  // the first use may come from a worker and the install thread at once
    std::shared_mutex m_writeLock;
    // Guards the map alone and is held just for a lookup or a change, not while waiting for
    // m_writeLock.
    std::mutex m_itemLocksLock;
    // By item and thread: each item is used by one thread at a time, and a handle closed on one
    // thread may come back at the same address on another before its entry goes.
    std::map<std::pair<KFileHandle*, std::thread::id>, ItemLock> m_itemLocks;
    // Zero until the container is open and configured. Atomic because closing, discarding and
    // releasing read it without taking m_openLock.
    std::atomic<ArchiveHandle> m_archive{0};
    // The archive size already accounted for: set when the container opens, moved forward by
    // ReportConsumedDiskSpace.
    int64_t m_reportedSize = 0;
    std::atomic<uint64_t> m_bytesGiven{0};  // the new entries' bytes, written or copied in
};

uint32_t TNKTarget::FileFlagsFor(const std::string& item, uint32_t flags) const {
    const std::string extension = ExtensionOf(item);
    // These entries are left without the compress flag. The match ignores case, so "Intro.BIK"
    // keeps its flags, while a name with no extension gets the compress flag. Flags are only
    // added: a compress flag the caller already set stays, even for these extensions.
    for (const char* stored : {"tnk", "avi", "zip", "mp3", "smk", "bik"}) {
        if (String::CompareNoCase(extension.c_str(), stored) == 0) {
            return flags;
        }
    }
    return flags | kCompressEntry;
}

InstallerStatus TNKTarget::GetTNKArchive(ArchiveHandle& archive) {
    // Held across the whole opening, so a second thread waits and then finds the finished handle
    // instead of opening the same file twice. After a failed opening the handle is still zero, and
    // the next caller tries again.
    std::lock_guard<std::mutex> hold(m_openLock);
    if (m_archive.load() == 0) {
        InstallerStatus opened = OpenContainer();
        if (opened.IsFailure()) {
            return opened;
        }
    }
    archive = m_archive.load();
    return InstallerStatus();
}

InstallerStatus TNKTarget::OpenContainer() {
    const std::string path = StagedPath(m_containerPath);
    uint32_t unitFlags = kContainerUnitFlags;
    // Either option, "nondestructive" or "noverify", is enough to leave the verifying flags out.
    if (!IsNondestructive() && GetOptionString("noverify").empty()) {
        unitFlags |= kVerifyingUnitFlags;
    }
    KFileHandle* unit = nullptr;
    if (!KFileOpenIOUnit(path.c_str(), unitFlags, nullptr, 0, &unit)) {
        return InstallerStatus::Error(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (TNKTarget::Open/IOUnit)", ContainerText().c_str()));
    }
    // The size is needed for two decisions: whether to open or create the archive, and where
    // counting of added bytes starts. A negative size is a failure, and the unit must be closed
    // here because no archive holds it yet.
    const int64_t size = KFileGetFileSize(unit);
    if (size < 0) {
        (void)KFileCloseFile(unit);  // the size failure is what the caller is told
        return InstallerStatus::Error(FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (TNKTarget::Open)",
                                                      int(Error::GetLastError()), ContainerText().c_str()));
    }
    // Only growth from here on counts as consumed: an archive of 10 MB that ends at 14 MB adds 4
    // MB.
    m_reportedSize = size;
    ArchiveHandle archive = 0;
    bool opened;
    // A file with content is opened as an existing archive, an empty one gets a new archive built
    // on it. The sector size above applies to the new archive only.
    if (size > 0) {
        opened = KFileOpenArchiveFromIOUnit(unit, path.c_str(), kArchiveValue, KFILE_OPEN_WRITE, &archive);
    } else {
        const ArchiveCreateSettings settings{kSectorSize, 0, 0};
        opened = KFileCreateArchiveOnIOUnit(unit, path.c_str(), kArchiveValue, 0, &archive, &settings);
    }
    (void)KFileCloseFile(unit);  // the archive holds its own reference on the unit
    if (!opened) {
        return InstallerStatus::Error(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (TNKTarget::Open/KFile)", ContainerText().c_str()));
    }
    bool configured;
    // The nondestructive mode keeps CRC32 checksums alone and passes no compression method; the
    // normal mode adds MD5 and passes the kZlibFast method. If the first call of a pair fails, the
    // second is skipped and the opening fails.
    if (IsNondestructive()) {
        configured =
            KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32) && KFileSetArchiveCompression(archive, 0, nullptr);
    } else {
        configured = KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5) &&
                     KFileSetArchiveCompression(archive, 1, &kZlibFast);
    }
    if (!configured) {
        (void)KFileCloseArchiveDiscardChanges(archive);  // nothing was written yet
        return InstallerStatus::Error(FormatLocalized(
            "{CouldntOpenFile%s} {ContactTechSupport} (TNKTarget::Open/KFile)", ContainerText().c_str()));
    }
    // Stored last, so that a thread which sees a non-zero handle gets an archive whose checksums
    // and compression are already set.
    m_archive.store(archive);
    return InstallerStatus();
}

// The input name and the place are ignored, since an entry goes into the container under its item
// name. No lock on the entry is held on return; the first Write takes it, or Close when nothing
// was written.
RepackOpenResult TNKTarget::Open(const std::string& item, const std::string&, uint32_t size, const std::string& options,
                                 uint32_t flags, const std::string&) {
    RepackOpenResult result;
    ArchiveHandle archive = 0;
    result.status = GetTNKArchive(archive);
    if (result.status.IsFailure()) {
        return result;
    }
    // The replace flag goes into every entry made here, so an item may be written over one of the
    // same name from an earlier install.
    flags = FileFlagsFor(item, flags | kReplaceEntry);
    if (item.empty()) {
        result.status = InstallerStatus::Error(
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (TNKTarget::Open/path)", "<unknown>"));
        return result;
    }
    // Only the key counts, but it needs some value, as in "delete_marker/1", or ForEachOption does
    // not visit it. The marker has to be made before the entry is created, because the later of
    // the two stands under that name.
    ForEachOption(options, [&](const std::string& key, const std::string&) {
        if (key == "delete_marker") {
            (void)KFileCreateDeleteMarker(archive, item.c_str());  // the entry itself follows and replaces it
        }
    });
    KFileHandle* handle = nullptr;
    if (!KFileCreateFile(archive, item.c_str(), size, flags, &handle)) {
        result.status = InstallerStatus::Error(
            FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (TNKTarget::Write/KFileCreateFile)",
                            int(KFileGetLastError()), EntryText(item).c_str()));
        return result;
    }
    result.item = handle;
    return result;
}

// Does nothing when this thread already holds the item's lock, so a streamed item takes it at its
// first write and keeps it for the following ones. The map's lock is given up before waiting for
// the write lock: kept, it would stop the holder in DropItemLock, and both threads would wait
// forever. Nobody else can add the same entry in between, as the key contains this thread's id.
void TNKTarget::HoldItemLock(KFileHandle* item) {
    {
        std::lock_guard<std::mutex> guard(m_itemLocksLock);
        if (m_itemLocks.count({item, std::this_thread::get_id()}) != 0) {
            return;
        }
    }
    ItemLock held;
    // The same choice as in Locked, but the lock is moved into the map and outlives this call.
    if (!KFileIsFileCompressed(item)) {
        held.alone = LockAlone();
    } else {
        held.shared = LockShared();
    }
    std::lock_guard<std::mutex> guard(m_itemLocksLock);
    m_itemLocks.emplace(std::make_pair(item, std::this_thread::get_id()), std::move(held));
}

void TNKTarget::DropItemLock(KFileHandle* item) {
    // Declared before the guard on purpose: locals are destroyed in reverse order, so the map's
    // lock goes first and the write lock after it. An item without an entry in the map leaves this
    // empty and nothing is unlocked.
    ItemLock released;  // unlocked on return, outside the map's lock
    std::lock_guard<std::mutex> guard(m_itemLocksLock);
    auto found = m_itemLocks.find({item, std::this_thread::get_id()});
    if (found != m_itemLocks.end()) {
        released = std::move(found->second);
        m_itemLocks.erase(found);
    }
}

InstallerStatus TNKTarget::Write(KFileHandle* item, const void* data, uint32_t size) {
    // Not the last call on the item, so the lock stays in the map for the next write or the close.
    return ItemLocked(item, [&] { return WriteLocked(item, data, size); }, false);
}

InstallerStatus TNKTarget::WriteLocked(KFileHandle* item, const void* data, uint32_t size) {
    if (!KFileWriteFile(item, data, size)) {
        // Read at once, before the name lookup and the formatting make further calls that could
        // overwrite it.
        const DWORD error = GetLastError();
        const std::string entry = EntryText(ItemNameOf(item));
        return ArchiveWriteFailure(
            error, entry, size, "TNKTarget::Write/KFileWriteFile",
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (TNKTarget::Write/KFileWriteFile)", entry.c_str()));
    }
    // Counts the bytes handed over, before any compression, and only after a successful write.
    // ReleaseTarget uses the sum as the space needed when the final flush or close finds the disk
    // full.
    m_bytesGiven += size;
    return InstallerStatus();
}

InstallerStatus TNKTarget::Close(KFileHandle* item) {
    // A null handle means there is no entry to complete, and that counts as success here, whereas
    // DiscardItem reports it as a failure.
    if (!item) {
        return InstallerStatus();
    }
    return ItemLocked(item, [&] { return CloseLocked(item); }, true);
}

InstallerStatus TNKTarget::CloseLocked(KFileHandle* item) {
    // Name and size are fetched while the handle is still valid; after the close they could no
    // longer be read for the message or the removal.
    const std::string name = ItemNameOf(item);
    const int64_t size = KFileGetFileSize(item);
    if (KFileCloseFile(item)) {
        return InstallerStatus();
    }
    const DWORD error = GetLastError();
    const std::string entry = EntryText(name);
    // A size that could not be read is negative and is shown as 0 bytes needed; cast directly, -1
    // would become a huge unsigned number.
    const InstallerStatus failed = ArchiveWriteFailure(
        error, entry, uint64_t(std::max<int64_t>(size, 0)), "TNKTarget::Close",
        FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (TNKTarget::Close)", int(KFileGetLastError()),
                        entry.c_str()));
    // An entry whose completion failed must not stay in the archive as if it were whole.
    (void)KFileRemoveFile(m_archive.load(), name.c_str(), 0);
    return failed;
}

InstallerStatus TNKTarget::DiscardItem(KFileHandle* item) {
    return ItemLocked(item, [&] { return DiscardLocked(item); }, true);
}

InstallerStatus TNKTarget::DiscardLocked(KFileHandle* item) {
    // Taken before the close because the removal below works by name.
    const std::string name = ItemNameOf(item);
    if (item) {
        (void)KFileCloseFile(item);  // the entry is removed below, whatever its close gave
    }
    // An empty name fails without asking the library to remove anything. Of the library's answers
    // only KFILE_REMOVE_FAILED counts as an error.
    if (name.empty() || KFileRemoveFile(m_archive.load(), name.c_str(), 0) == KFILE_REMOVE_FAILED) {
        return InstallerStatus::Error(
            FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (TNKTarget::DiscardItem)",
                            int(KFileGetLastError()), EntryText(name).c_str()));
    }
    return InstallerStatus();
}

// Takes no write lock, since the compressor places nothing in the archive; it only needs the
// container open, which this call may cause.
InstallerStatus TNKTarget::OpenCompressor(uint32_t size, uint32_t flags, KFileHandle*& compressor) {
    ArchiveHandle archive = 0;
    InstallerStatus status = GetTNKArchive(archive);
    if (status.IsFailure()) {
        return status;
    }
    if (!KFileOpenTarnokCompressor(archive, size, flags | KFILE_FILE_WRITE, &compressor)) {
        return InstallerStatus::Error(
            FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (TNKTarget::OpenCompressor)",
                            int(KFileGetLastError()), ContainerText().c_str()));
    }
    return status;
}

InstallerStatus TNKTarget::DoTNKCopy(KFileHandle* source, const std::string& name) {
    ArchiveHandle archive = 0;
    InstallerStatus status = GetTNKArchive(archive);
    if (status.IsFailure()) {
        return status;
    }
    uint32_t size = 0;
    // The size is read before the copy because both outcomes use it: success adds it to the bytes
    // given, and a full disk reports it as the space needed.
    status.Merge(TNKFile::GetFileSize(source, size));
    if (status.IsFailure()) {
        return status;
    }
    bool copied;
    {
        // Taken alone whatever the entry's kind, and only for the copy itself, so other writers do
        // not wait while messages are built.
        auto hold = LockAlone();
        copied = KFileCopyFile(source, archive, name.c_str(), kCompressEntry, 0, 0);
    }
    if (copied) {
        m_bytesGiven += size;
        return status;
    }
    const DWORD error = GetLastError();
    const uint32_t code = KFileGetLastError();
    if (code == KFILE_ERROR_COPY_READ_FAILED) {
        const std::string display = ToBackslashes(GetArchiveDisplayName(archive));
        return InstallerStatus::Error(FormatLocalized(
            "{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (TNKTarget::DoTNKCopy)", int(code),
            ToBackslashes(ItemNameOf(source)).c_str(), display.c_str(), GetParentPath(display).c_str()));
    }
    const std::string entry = EntryText(name);
    if (code == KFILE_ERROR_COPY_WRITE_FAILED) {
        return ArchiveWriteFailure(
            error, entry, size, "TNKTarget::DoTNKCopy",
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (TNKTarget::DoTNKCopy)", entry.c_str()));
    }
    // Any other code still goes through the full-disk check, so a full disk gets its own text even
    // when the library did not call it a write failure.
    return ArchiveWriteFailure(error, entry, size, "TNKTarget::DoTNKCopy",
                               FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (TNKTarget::DoTNKCopy)",
                                               int(code), entry.c_str()));
}

InstallerStatus TNKTarget::ReportConsumedDiskSpace(KFileHandle* file) {
    const int64_t size = KFileGetFileSize(file);
    if (size < 0) {
        return InstallerStatus::Error(
            FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (TNKTarget::ReportConsumedDiskSpace)",
                            int(Error::GetLastError()), ContainerText().c_str()));
    }
    // The difference may be negative if the archive became smaller. With 1,000,000 bytes at the
    // opening and 1,600,000 now, 600,000 are added, and the new size becomes the base so that no
    // byte is counted twice.
    AddConsumedDiskSpace(size - m_reportedSize);
    m_reportedSize = size;
    return InstallerStatus();
}

// The display name's file part, cut right after its first ".tnk".
std::string ProgressNameOf(ArchiveHandle archive) {
    // For example "C:\Data\patch.tnk.tmp" is shown as "patch.tnk", and a name without ".tnk" is
    // shown whole.
    std::string name = GetArchiveDisplayName(archive);
    const size_t slash = name.find_last_of("\\/");
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    name = name.substr(0, 259);
    // The search runs on an upper-case copy, but the cut is made in the original, so the name
    // keeps its own case.
    const std::string upper = ToUpper(name);
    const size_t tnk = upper.find(".TNK");
    return tnk == std::string::npos ? name : name.substr(0, tnk + 4);
}

InstallerStatus TNKTarget::ReleaseTarget() {
    // The target deletes itself on every way out of this method, so the caller must not use or
    // delete the pointer afterwards.
    std::unique_ptr<TNKTarget> self(this);
    const ArchiveHandle archive = m_archive.load();
    if (archive == 0) {
        return InstallerStatus();
    }
    // Queued jobs may still be writing entries, and the archive must not be closed under them. A
    // failure among them is kept in the status, yet the steps below still run so that the archive
    // gets closed.
    InstallerStatus status = WaitForEngineJobs(false);
    PostProgressText(ProgressNameOf(archive), "{Installing%s}", 0);
    if (IsEngineCancelRequested()) {
        (void)KFileCloseArchiveDiscardChanges(archive);  // a cancelled install keeps nothing of it
        return status;
    }
    KFileHandle* file = nullptr;
    // Fetched before the close because the archive handle is gone afterwards, while the final size
    // can only be read from the file once the close has written everything.
    if (!KFileGetArchiveFileHandle(archive, &file)) {
        // The archive still has to go: the target ends here, so nothing else would close it.
        (void)KFileCloseArchiveDiscardChanges(archive);
        return InstallerStatus::Error(
            FormatLocalized("Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (TNKTarget::ReleaseTarget)",
                            ContainerText().c_str()));
    }
    // The flush stands first in the condition so that it runs even after an earlier failure; only
    // the reporting is skipped, which keeps the first error as the one the user sees. The close
    // below follows the same pattern.
    if (!KFileFlushArchive(archive) && !status.IsFailure()) {
        const DWORD error = GetLastError();
        status = ArchiveWriteFailure(error, ContainerText(), m_bytesGiven, "TNKTarget::ReleaseTarget",
                                     FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                     ContainerText().c_str(), GetParentPath(m_containerPath).c_str()));
    }
    if (!KFileCloseArchive(archive) && !status.IsFailure()) {
        const DWORD error = GetLastError();
        status = ArchiveWriteFailure(error, ContainerText(), m_bytesGiven, "TNKTarget::ReleaseTarget",
                                     FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                     int(KFileGetLastError()), ContainerText().c_str()));
    }
    // A failed or cancelled install leaves the total unchanged.
    if (!status.IsFailure() && !IsEngineCancelRequested()) {
        status.Merge(ReportConsumedDiskSpace(file));
    }
    (void)KFileCloseFile(file);  // a plain handle on the file: nothing to write
    return status;
}

// ---- FileTarget and ForkTarget -----------------------------------------------------------------

// One item open at a time: the item's open takes the lock and its close or discard gives it
// back, so a copy-patch job on the read pool waits for the write pool's item and the other way
// round. Open, write and close of an item run in one job, on one thread.
class FileTarget : public RepackTarget {
public:
    using RepackTarget::RepackTarget;

    InstallerStatus RegisterItem(const std::string& item) override {
        // The two parts are joined as they are, with no separator added, so the target path has to
        // end with one. PlaceOf, PreflightItem and ReleaseTarget build the path the same way and
        // must stay in step.
        const std::string path = ::InstallerState.targetPath + item;
        InstallerStatus status =
            ::ConflictManager.AddFileOptional(::InstallerState.passNumber, path, *m_uninstall, m_conflict, false);
        if (!status.IsFailure())
            ::ConflictManager.SetWrittenWhole(::InstallerState.passNumber, path);  // Open creates it
        return status;
    }
    InstallerStatus RegisterContainer() override { return ReturnEmptyStatus(); }
    // Empty from the base class, but real here, so that Open on a worker thread can use the path
    // without asking the conflict manager.
    std::string PlaceOf(const std::string& item) const override {
        return StagedPath(::InstallerState.targetPath + item);
    }
    RepackOpenResult Open(const std::string& item, const std::string& input, uint32_t size, const std::string& options,
                          uint32_t flags, const std::string& place) override;
    InstallerStatus Write(KFileHandle* item, const void* data, uint32_t size) override;
    InstallerStatus Close(KFileHandle* item) override;
    InstallerStatus DiscardItem(KFileHandle* item) override;
    InstallerStatus PreflightItem(const std::string& item) override;
    InstallerStatus ReleaseTarget() override;
    float DurationFactor() const override { return 1.0f; }
    float DiskSpaceFactor() const override { return 1.0f; }

protected:
    // The steps of Open, and the size counted by Close, that ForkTarget replaces; locking and
    // bookkeeping stay in this class.
    virtual InstallerStatus OpenItemFile(const std::string& path, const std::string& input, uint32_t size);
    virtual InstallerStatus ApplyOptions(const std::string& options);
    virtual uint64_t ConsumedBytes() const { return m_bytesWritten; }
    InstallerStatus WriteBytes(const void* data, uint32_t size);

    // The one file all items share in turn, guarded by m_itemLock from an item's open to its end.
    InstallerFile m_file;
    uint32_t m_bytesWritten = 0;

private:
    InstallerStatus EndItem(InstallerStatus status);

    std::mutex m_itemLock;
    std::vector<std::string> m_made;  // the items whose files Open made, told at the release
};

RepackOpenResult FileTarget::Open(const std::string& item, const std::string& input, uint32_t size,
                                  const std::string& options, uint32_t, const std::string& place) {
    // Locked by hand, not with a guard, because it has to stay locked after a successful return.
    // Close or DiscardItem unlocks it, on this same thread, as a mutex requires.
    m_itemLock.lock();
    RepackOpenResult result;
    const std::string path = place.empty() ? PlaceOf(item) : place;
    result.status = OpenItemFile(path, input, size);
    // Anything worse than a message means no item: the lock is given back here and the handle
    // stays null, so the caller must not close or discard it.
    if (result.status.GetLevel() > InstallerStatus::MESSAGE) {
        m_itemLock.unlock();
        return result;
    }
    // Still under the item lock, which protects the list as well as the file. ReleaseTarget reads
    // it later on the install thread.
    m_made.push_back(item);
    result.status.Merge(ApplyOptions(options));
    m_bytesWritten = 0;
    result.item = m_file.GetHandle();
    return result;
}

InstallerStatus FileTarget::OpenItemFile(const std::string& path, const std::string&, uint32_t) {
    // Created anew: an item written whole holds only what was written.
    return m_file.Create(path.c_str());
}

InstallerStatus FileTarget::ApplyOptions(const std::string& options) {
    InstallerStatus status;
    ForEachOption(options, [&](const std::string& key, const std::string& value) {
        // The value is the type followed by the creator, four characters each: "TEXTttxt" sets
        // type "TEXT" and creator "ttxt". A value of another length is passed over without an
        // error.
        if (key == "type_and_creator" && value.size() == 8) {
            status.Merge(m_file.SetTypeAndCreator(FourCharacters(value.c_str()), FourCharacters(value.c_str() + 4)));
        }
    });
    return status;
}

InstallerStatus FileTarget::WriteBytes(const void* data, uint32_t size) {
    // Both Write and ForkTarget's held-back tail end up here, so m_bytesWritten counts what really
    // reached the file.
    InstallerStatus status = m_file.Overwrite(size, data);
    if (!status.IsFailure()) {
        m_bytesWritten += size;
    }
    return status;
}

InstallerStatus FileTarget::Write(KFileHandle*, const void* data, uint32_t size) {
    return WriteBytes(data, size);
}

InstallerStatus FileTarget::EndItem(InstallerStatus status) {
    // The last act on an item, on success and failure alike. It must come after the file is closed
    // and its bytes are counted, since the next Open, perhaps waiting on another thread,
    // immediately reuses m_file and the counters.
    m_itemLock.unlock();
    return status;
}

InstallerStatus FileTarget::Close(KFileHandle*) {
    InstallerStatus status = m_file.Close();
    if (!status.IsFailure()) {
        // Counted in whole 4096-byte units: an item of 5000 bytes adds 8192, an empty one adds
        // nothing.
        AddConsumedDiskSpace(int64_t(RoundUpTo4096(ConsumedBytes())));
    }
    return EndItem(status);
}

InstallerStatus FileTarget::DiscardItem(KFileHandle*) {
    // Emptied first, since the close would otherwise keep the bytes written so far. The close and
    // the unlocking follow even when the resize fails.
    InstallerStatus status = m_file.Resize(0);
    status.Merge(m_file.Close());
    return EndItem(status);
}

InstallerStatus FileTarget::PreflightItem(const std::string& item) {
    const std::string path = ::InstallerState.targetPath + item;
    if (::ConflictManager.GetObjectKind(0, path) == 0) {
        return InstallerStatus();
    }
    bool waited = false;
    // A program that is running cannot be replaced, so this waits until the user closes it. Each
    // round lasts about a second, and a cancel is noticed at the end of a round, which ends the
    // wait with a cancel status instead of an error.
    while (Process::IsProgramRunning(path.c_str())) {
        waited = true;
        PostProgressText(FormatLocalized("{WaitingForFileClose}"), "", 0);
        (void)Thread::Sleep(500);  // the message blinks once a second
        PostProgressText("", "", 0);
        (void)Thread::Sleep(500);
        if (IsEngineCancelRequested()) {
            return InstallerStatus::Cancel(FormatLocalized("{FilesMustBeClosed}"));
        }
    }
    // The waiting message was cleared by the last blink, so the normal text is put back, but only
    // if it was ever replaced.
    if (waited) {
        PostProgressText(FormatLocalized("{PreparingToInstall}"), "", 0);
    }
    return InstallerStatus();
}

InstallerStatus FileTarget::ReleaseTarget() {
    // Declared before the lock below so that it is destroyed after it: the mutex is a member and
    // must be unlocked before the object goes. As with the archive target, the pointer is dead
    // once this returns.
    std::unique_ptr<FileTarget> self(this);
    if (IsEngineCancelRequested()) {
        m_file.CloseDiscardingCache();
    }
    // Every job of the block is done: the conflict manager is this thread's again.
    std::lock_guard<std::mutex> hold(m_itemLock);
    for (const std::string& item : m_made) {
        ::ConflictManager.NoteWritten(::InstallerState.passNumber, ::InstallerState.targetPath + item);
    }
    return InstallerStatus();
}

// Writes either fork of a file, chosen by the prefix of the input's name. A data fork may end in a
// 32-byte trailer with the file's type, creator and Finder flags; Write holds the end of the item
// back until EndTail can decide whether it is such a trailer. Locking, counting and closing come
// from FileTarget.
class ForkTarget final : public FileTarget {
public:
    using FileTarget::FileTarget;

    InstallerStatus Write(KFileHandle* item, const void* data, uint32_t size) override;
    InstallerStatus Close(KFileHandle* item) override;

private:
    static constexpr uint32_t kTrailerSize = 32;

    InstallerStatus OpenItemFile(const std::string& path, const std::string& input, uint32_t size) override;
    // Options are ignored for forks; type and creator come from the trailer instead.
    InstallerStatus ApplyOptions(const std::string&) override { return InstallerStatus(); }
    // The declared size counts, not the bytes written, so a trailer that is applied and left out
    // of the file is still included.
    uint64_t ConsumedBytes() const override { return m_declaredSize; }
    InstallerStatus EndTail();

    // 0 for the data fork, 1 for the resource fork.
    int m_fork = 0;
    uint32_t m_declaredSize = 0;
    // The data fork's last 32 bytes, which may come in more than one write, are held back until
    // all of them came, so that a trailer among them is seen whole.
    uint64_t m_received = 0;
    uint8_t m_tail[kTrailerSize] = {};
    uint32_t m_tailSize = 0;
    // Set once the tail has been handled; later writes of the item go straight to the file.
    bool m_tailDone = false;
};

InstallerStatus ForkTarget::OpenItemFile(const std::string& path, const std::string& input, uint32_t size) {
    // One object serves all items in turn, so everything kept about the previous item's tail is
    // reset here, including one left over from a discarded item.
    m_declaredSize = size;
    m_received = 0;
    m_tailSize = 0;
    m_tailDone = false;
    // Turned to backslashes first so that one search finds the last separator of either kind:
    // "art/DF.Icon" is judged by "DF.Icon". The prefix check ignores case.
    std::string name = ToBackslashes(input);
    const size_t slash = name.rfind('\\');
    if (slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    if (String::CompareNoCaseN(name.c_str(), "DF.", 3) == 0) {
        m_fork = 0;
        return m_file.Create(path.c_str());
    }
    if (String::CompareNoCaseN(name.c_str(), "RF.", 3) == 0) {
        m_fork = 1;
        return m_file.OpenRF(path.c_str());
    }
    // This failure makes FileTarget::Open give the lock back, so an unrecognised name does not
    // block the items after it.
    return InstallerStatus::Error(FormatLocalized(
        "Couldn't identify destination fork of \"%s\"; the destination filename wasn't prefixed with either \"DF.\" or "
        "\"RF.\" {ContactTechSupport} (ForkTarget::Open)",
        ToBackslashes(input).c_str()));
}

// The first byte is the lowest: 3A 56 45 52 gives 0x5245563A. FourCharacters reads the other way
// round. Built byte by byte, it does not depend on the alignment of the buffer or the byte order
// of the machine.
uint32_t LittleEndianWord(const uint8_t* bytes) {
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

constexpr uint32_t kTrailerMark = 0x5245563A;  // ":VER"

InstallerStatus ForkTarget::Write(KFileHandle*, const void* data, uint32_t size) {
    // The trailer sits at the end of the data fork's whole item.
    if (m_fork != 0 || m_declaredSize < kTrailerSize || m_tailDone) {
        // Passed through unchanged: resource forks, items too short to hold a trailer, and
        // whatever comes after the tail was handled.
        return WriteBytes(data, size);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Cannot wrap below zero, as shorter items left above. With 100 bytes declared the tail starts
    // at 68: a first write of 80 sends 68 to the file and holds 12 back, a second of 20 fills the
    // tail to 32 and EndTail runs.
    const uint64_t tailStart = m_declaredSize - kTrailerSize;
    InstallerStatus status;
    uint32_t done = 0;
    if (m_received < tailStart) {
        // Only the part before the tail, and 0 bytes remain for it once m_received has reached the
        // tail's start.
        done = uint32_t(std::min<uint64_t>(size, tailStart - m_received));
        status = WriteBytes(bytes, done);
        if (status.IsFailure()) {
            return status;
        }
        m_received += done;
    }
    // Limited by what is left of this write and by the room left in the tail, so the buffer cannot
    // overrun. It is 0 when the write ended before the tail.
    const uint32_t take = std::min(size - done, kTrailerSize - m_tailSize);
    std::memcpy(m_tail + m_tailSize, bytes + done, take);
    m_tailSize += take;
    m_received += take;
    done += take;
    if (m_tailSize == kTrailerSize) {
        status.Merge(EndTail());
    }
    if (done < size && !status.IsFailure()) {
        status.Merge(WriteBytes(bytes + done, size - done));  // beyond the declared size
    }
    return status;
}

// The held-back end of the item: a trailer is applied, anything else written as data.
InstallerStatus ForkTarget::EndTail() {
    // Set before anything can fail, so that Close does not handle the same tail a second time.
    m_tailDone = true;
    // A tail cut short cannot be a trailer, and its unfilled bytes may be left from an earlier
    // item, so only m_tailSize bytes are written.
    if (m_tailSize < kTrailerSize || LittleEndianWord(m_tail) != kTrailerMark) {
        return WriteBytes(m_tail, m_tailSize);
    }
    // The mark is at offset 0, the flags at 8, the type at 12 and the creator at 16. Bit 0x2
    // applies type and creator, 0x8 applies the upper 16 bits as Finder flags, and 0x1 keeps the
    // trailer out of the file. So 0x0400000B does all three with Finder flags 0x0400, while
    // 0x0400000A applies the same and also writes the 32 bytes.
    const uint32_t flags = LittleEndianWord(m_tail + 8);
    InstallerStatus status;
    if (flags & 0x2) {
        status.Merge(m_file.SetTypeAndCreator(LittleEndianWord(m_tail + 12), LittleEndianWord(m_tail + 16)));
    }
    if (flags & 0x8) {
        status.Merge(m_file.SetFinderFlags(uint16_t(flags >> 16)));
    }
    if (status.IsFailure() || (flags & 0x1)) {
        return status;
    }
    return status.Merge(WriteBytes(m_tail, kTrailerSize));
}

InstallerStatus ForkTarget::Close(KFileHandle* item) {
    // An item that ended before its declared size: what was held back is its plain end.
    InstallerStatus status;
    // With 100 bytes declared and only 80 received, 12 are still held back, and without this step
    // they would be missing from the file.
    if (m_fork == 0 && !m_tailDone && m_tailSize > 0) {
        status = EndTail();
    }
    // Runs even when writing the tail failed, because the base Close is what closes the file and
    // gives the item lock back.
    return status.Merge(FileTarget::Close(item));
}

}  // namespace

// ---- The base and the factory ------------------------------------------------------------------

InstallerStatus RepackTarget::PostflightItem(const std::string&) {
    return ReturnEmptyStatus();
}

InstallerStatus RepackTarget::OpenCompressor(uint32_t, uint32_t, KFileHandle*&) {
    // The default for targets without an archive: file and fork targets do not override these
    // three methods, so calling them there fails with a message instead of doing nothing.
    return InstallerStatus::Error("Current target is not an TNK archive. (RepackTarget::OpenCompressor)");
}

InstallerStatus RepackTarget::DoTNKCopy(KFileHandle*, const std::string&) {
    return InstallerStatus::Error("Current target is not an TNK archive. (RepackTarget::DoTNKCopy)");
}

InstallerStatus RepackTarget::GetTNKArchive(ArchiveHandle&) {
    return InstallerStatus::Error("Current target is not an TNK archive. (RepackTarget::GetTNKArchive)");
}

std::unique_ptr<RepackTarget> CreateRepackTarget(int32_t type, const std::string& containerPath,
                                                 const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                                 const std::string&) {
    // An unknown type gives null rather than an error, so the caller has to check. ReleaseTarget
    // deletes the object itself, so the unique_ptr must have given up ownership before that call.
    switch (type) {
    case 1:
        return std::make_unique<TNKTarget>(containerPath, conflict, uninstall);
    case 2:
        return std::make_unique<FileTarget>(conflict, uninstall);
    case 3:
        return std::make_unique<ForkTarget>(conflict, uninstall);
    default:
        return nullptr;
    }
}

int64_t GetConsumedDiskSpace() {
    return g_consumedDiskSpace.load();
}

void AddConsumedDiskSpace(int64_t bytes) {
    // Takes negative amounts too, for an archive that shrank.
    g_consumedDiskSpace.fetch_add(bytes);
}

void ResetConsumedDiskSpace() {
    // Does not wait for running jobs: an item closed after this point is counted in the new total.
    g_consumedDiskSpace.store(0);
}
