/*
 * Wraps the archive library's C-style calls in owning objects and turns their failures into status
 * values with localized text. Disk files are opened or created by path, changed through one handle
 * and flushed on close if anything was altered; archive files are looked up by name and optional
 * digest and only read. The whole-file readers drive open, size, read and close through one shared
 * template, so both kinds of file follow the same steps. The last function picks the archive or
 * disk path a repack input comes from. Each object holds a single handle, so a second open is
 * either refused or closes the first.
 */
#include "ScriptEngine/InstallerFile.h"

#include <algorithm>
#include <cstring>

#include "Services/ArchiveNames.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "Platform/Core/LastError.h"
#include "System/Error/Error.h"
#include "packages/tarnok/KFileEnum.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

// Passed where a lookup goes by name alone, with no digest to match.
constexpr FileLookupKey kAnyKey = {};
// Sizes are carried in 32 bits, so 0xFFFFFFFF bytes is the largest that fits and this value is the
// first that does not.
constexpr uint64_t k4GiB = uint64_t(1) << 32;

// Disk-only opens: test the disk first, skip the archives.
constexpr uint32_t kOpenDiskReadWrite = KFILE_FILE_DISK_FIRST | KFILE_UNIT_WRITE | KFILE_FILE_ARCHIVES_ONLY;
constexpr uint32_t kOpenDiskRead = KFILE_FILE_DISK_FIRST | KFILE_FILE_ARCHIVES_ONLY;
// Script archives are only read; a mode with the write bit would create a missing archive.
constexpr uint32_t kScriptArchiveUnitMode = KFILE_UNIT_ARCHIVE;

// Two error sources are kept apart: this one serves reads, flushes and sizes of files, while
// ArchiveError serves the opening, closing and lookup calls of the archive library.
int CoreError() {
    return int(Error::GetLastError());
}
int ArchiveError() {
    return int(KFileGetLastError());
}

// Used mainly for error texts, so a null handle or a failed query gives an empty name instead of a
// second error.
std::string FileNameOf(KFileHandle* handle) {
    char name[261] = {};
    if (!handle || !KFileGetFileName(handle, name, sizeof(name))) {
        return std::string();
    }
    return name;
}

// The tag names the calling method and ends the text, so that a reported message leads back to its
// source.
InstallerStatus AlreadyOpen(const std::string& path, const std::string& current, const char* tag) {
    return InstallerStatus::Error(
        FormatLocalized("{File%sAlreadyOpenedAs%s} {ContactTechSupport} (%s)", path.c_str(), current.c_str(), tag));
}

InstallerStatus NotOpen(const char* tag) {
    return InstallerStatus::Error(FormatLocalized("{CouldntOpenFile} {ContactTechSupport} (%s)", tag));
}

}  // namespace

// ---- InstallerFile ---------------------------------------------------------------------------

InstallerFile::~InstallerFile() {
    (void)Close();
}

// Refuses while another file is held, because replacing the handle would lose it. After
// CloseDiscardingCache the name is still set, so Close is needed before the object can open again.
InstallerStatus InstallerFile::Open(const char* path) {
    const std::string p = ToBackslashes(path ? path : "");
    if (IsOpen()) {
        return AlreadyOpen(p, m_name, "InstallerFile::Open");
    }
    KFileHandle* handle = nullptr;
    // An empty path must fail here: the name doubles as the open flag, so a handle stored with an
    // empty name would count as closed and not be released. Read and write is tried first, and the
    // read-only open runs only when that is denied.
    if (p.empty() || (!KFileOpenFileWithKey(0, p.c_str(), &kAnyKey, kOpenDiskReadWrite, &handle) &&
                      !KFileOpenFileWithKey(0, p.c_str(), &kAnyKey, kOpenDiskRead, &handle))) {
        return InstallerStatus::Error(
            FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (InstallerFile::Open)", p.c_str()));
    }
    m_handle = handle;
    m_name = p;
    return InstallerStatus();
}

// Both paths fail; the open check comes first only so that the message names the file already
// held.
InstallerStatus InstallerFile::OpenRF(const char* path) {
    if (IsOpen()) {
        return AlreadyOpen(path ? path : "", m_name, "InstallerFile::OpenRF");
    }
    return InstallerStatus::Error(FormatLocalized(
        "Resource forks are not supported on this platform. {ContactTechSupport} (InstallerFile::OpenRF)"));
}

// Follows the same rules as Open: a held file is refused, an empty path fails, and the members
// change only once the library has returned a handle.
InstallerStatus InstallerFile::Create(const char* path) {
    const std::string p = ToBackslashes(path ? path : "");
    if (IsOpen()) {
        return AlreadyOpen(p, m_name, "InstallerFile::Create");
    }
    KFileHandle* handle = nullptr;
    if (p.empty() || !KFileCreateIOUnit(p.c_str(), KFILE_CREATE_REPLACE, p.c_str(), 0, &handle)) {
        return InstallerStatus::Error(
            FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (InstallerFile::Create)", p.c_str()));
    }
    m_handle = handle;
    m_name = p;
    m_written = true;  // a new file is a change in itself
    return InstallerStatus();
}

// Sets the length, then asks for it again; the call succeeds only if that second query works and
// reports less than 4 GiB.
InstallerStatus InstallerFile::Resize(uint32_t size) {
    // Both tests are needed: after CloseDiscardingCache the name remains but the handle is null.
    if (!IsOpen() || !m_handle) {
        return NotOpen("InstallerFile::Resize");
    }
    // Set before the attempt, since a resize that fails may still have touched the file and the
    // close must then flush it.
    m_written = true;
    if (KFileSetFileSize(m_handle, int64_t(size))) {
        const int64_t back = KFileGetFileSize(m_handle);
        if (back >= 0 && uint64_t(back) < k4GiB) {
            return InstallerStatus();
        }
    }
    return InstallerStatus::Error(
        FormatLocalized("{Error%dCreating%sWith%dBytes} {ContactTechSupport} (InstallerFile::Resize)", CoreError(),
                        m_name.c_str(), int(size)));
}

// On a failed query size is left as it was. On an oversized file it is set to 0xFFFFFFFF with a
// warning, so callers must look at the status too: a file of exactly 4 GiB less one byte gives the
// same number with success.
InstallerStatus InstallerFile::GetFileSize(uint32_t& size) {
    if (!IsOpen() || !m_handle) {
        return NotOpen("InstallerFile::GetFileSize");
    }
    const int64_t bytes = KFileGetFileSize(m_handle);
    if (bytes < 0) {
        return InstallerStatus::Error(FormatLocalized(
            "{Error%dGettingSizeOf%s} {ContactTechSupport} (InstallerFile::GetFileSize)", CoreError(), m_name.c_str()));
    }
    if (uint64_t(bytes) >= k4GiB) {
        size = 0xFFFFFFFFu;
        return InstallerStatus::Warning(
            FormatLocalized("{File%sIsOver4GB} {ContactTechSupport} (InstallerFile::GetFileSize)", m_name.c_str()));
    }
    size = uint32_t(bytes);
    return InstallerStatus();
}

InstallerStatus InstallerFile::Read(uint32_t size, void* buffer) {
    if (!IsOpen() || !m_handle) {
        return NotOpen("InstallerFile::Read");
    }
    uint32_t read = 0;
    // A short read is a failure even when the library call succeeds, as at the end of the file.
    // The buffer may then be partly filled, and its contents must not be used.
    if (!KFileReadFile(m_handle, buffer, size, &read) || read != size) {
        return InstallerStatus::Error(
            FormatLocalized("{MediaError%dReading%sonDisk%s} {ContactTechSupport} (InstallerFile::Read)", CoreError(),
                            m_name.c_str(), GetParentPath(m_name).c_str()));
    }
    return InstallerStatus();
}

// Marks the file as changed before writing, so that even a partial write is flushed on close. The
// position and error handling are in WriteToFileHandle.
InstallerStatus InstallerFile::Overwrite(uint32_t size, const void* buffer) {
    if (!IsOpen() || !m_handle) {
        return NotOpen("InstallerFile::Overwrite");
    }
    m_written = true;
    return WriteToFileHandle(m_handle, size, buffer);
}

// Ignores its arguments; only the open check remains, so a call on a closed file still shows as an
// error.
InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t, uint32_t) {
    return IsOpen() ? InstallerStatus() : NotOpen("InstallerFile::SetTypeAndCreator");
}

InstallerStatus InstallerFile::SetFinderFlags(uint16_t) {
    return IsOpen() ? InstallerStatus() : NotOpen("InstallerFile::SetFinderFlags");
}

InstallerStatus InstallerFile::Close() {
    // A close that reports success promises the bytes are on the disk, not in a cache. A staged
    // file's bytes get there with its whole volume, before the commit places it.
    return CloseFlushing(!IsUnderStagingName(m_name.c_str()));
}

InstallerStatus InstallerFile::CloseUnflushed() {
    return CloseFlushing(false);
}

// Shared by both ways of closing. Whatever fails, the object ends closed and reusable, so a failed
// close cannot be tried again; the returned status is the only trace of it.
InstallerStatus InstallerFile::CloseFlushing(bool flush) {
    InstallerStatus status;
    if (!IsOpen()) {
        return status;
    }
    // The handle is null here after CloseDiscardingCache; then only the name and the flag remain
    // to be cleared, and the close succeeds.
    if (m_handle) {
        // True also when no flush was needed, so below it means "no flush failed" and not "a flush
        // was done".
        const bool flushed = !m_written || !flush || KFileFlushFile(m_handle);
        // Both error codes are taken at once, because the size query and the close that follow can
        // overwrite them.
        const int flushError = CoreError();
        const DWORD systemError = GetLastError();
        // The size is needed only for the disk-full text, and must be asked for while the handle
        // is still open.
        const int64_t bytes = flushed ? 0 : KFileGetFileSize(m_handle);
        // Runs even after a failed flush, so that the handle is not leaked.
        const bool closed = KFileCloseFile(m_handle);
        // A full disk gets its own text with the size of the file. A negative size from a failed
        // query is raised to 0 before the cast, which would otherwise turn -1 into a huge number.
        if (!flushed && IsDiskFull(systemError)) {
            status.Merge(InstallerStatus::Error(DiskFullText("the file", m_name, uint64_t(std::max<int64_t>(bytes, 0)),
                                                             systemError) +
                                                " (InstallerFile::Close)"));
        } else if (!flushed || !closed) {
            // When both steps failed, the flush error is reported, as it came first; the current
            // error is read only if the close alone failed.
            status.Merge(
                InstallerStatus::Error(FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (InstallerFile::Close)",
                                                       flushed ? CoreError() : flushError, m_name.c_str())));
        }
        m_handle = nullptr;
    }
    m_written = false;
    m_name.clear();
    return status;
}

// Leaves the name in place, so IsOpen stays true while reads, writes and size queries fail on the
// null handle. A later Close clears the name without flushing.
void InstallerFile::CloseDiscardingCache() {
    if (IsOpen() && m_handle) {
        (void)KFileCloseFileDiscardCache(m_handle);  // the data is being abandoned on purpose
        m_handle = nullptr;
    }
}

InstallerStatus WriteToFileHandle(KFileHandle* handle, uint32_t size, const void* buffer) {
    // The system copies a write into its file cache many times faster in pieces that stay in a
    // core's own cache: a 1 MiB write cost ten times what eight of 128 KiB do.
    constexpr uint32_t kPiece = 128 * 1024;
    // Remembered so that a failure in a later piece can rewind over the pieces already written.
    // The rewind restores the position only, not the bytes that were overwritten.
    const int64_t start = KFileGetFilePointer(handle);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    uint32_t at = 0;
    bool written = false;
    uint32_t piece = 0;
    // The test is at the end, so a size of 0 makes one write of zero bytes and its result decides
    // the status. For 300 KiB the pieces are 128, 128 and 44 KiB.
    do {
        piece = std::min(kPiece, size - at);
        written = KFileWriteFile(handle, bytes + at, piece);
        // Advances even when the write failed, so after a failure the bytes known to be written
        // are at minus piece.
        at += piece;
    } while (written && at < size);
    if (written) {
        return InstallerStatus();
    }
    // Taken before the pointer is moved back, since that call can replace the error.
    const DWORD error = GetLastError();
    (void)KFileSetFilePointer(handle, start, nullptr, 0);  // a failed write leaves the position as it was
    const std::string name = ToBackslashes(FileNameOf(handle));
    if (IsDiskFull(error)) {
        // The size given is what was still to be written, including the failed piece. If the
        // second piece of 300 KiB fails, at is 256 and piece 128, so 300 - 128 = 172 KiB are
        // reported.
        return InstallerStatus::Error(DiskFullText("the file", name, size - (at - piece), error) +
                                      " (InstallerFile::Overwrite)");
    }
    return InstallerStatus::Error(
        FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (InstallerFile::Overwrite)", name.c_str()));
}

// ---- TNKFile ---------------------------------------------------------------------------------

InstallerStatus TNKFile::OpenFromArchive(const char* name, const FileLookupKey& key, ArchiveHandle archive,
                                         uint32_t flags, KFileHandle*& handle) {
    // Cleared at the start and again on failure, so the caller gets either an open handle or null.
    handle = nullptr;
    // Without an archive the disk is tested first; the caller's other flags are kept.
    if (archive == 0) {
        flags |= KFILE_FILE_DISK_FIRST;
    }
    if (name && KFileOpenFileWithKey(archive, name, &key, flags, &handle)) {
        return InstallerStatus();
    }
    handle = nullptr;
    return InstallerStatus::Error(FormatLocalized(
        "{Error%dOpening%sInArchive%s} {ContactTechSupport} (TNKFile::OpenFromArchive)", ArchiveError(),
        ToBackslashes(name ? name : "").c_str(), ToBackslashes(GetArchiveDisplayName(archive)).c_str()));
}

// Unlike InstallerFile, a file already held is closed and replaced. If the new open fails, the
// object is left closed and does not fall back to the old file.
InstallerStatus TNKFile::OpenInArchive(const char* name, const FileLookupKey& key, ArchiveHandle archive) {
    (void)Close();  // always SUCCESS
    InstallerStatus status = OpenFromArchive(name, key, archive, 0, m_handle);
    if (!status.IsFailure()) {
        // Records the archive that was asked for, not the one the file was found in. After a
        // search with archive 0 it stays 0, and GetArchiveName then answers "<unknown>".
        m_archive = archive;
    }
    return status;
}

InstallerStatus TNKFile::Open(const char* name, ArchiveHandle archive) {
    return OpenInArchive(name, kAnyKey, archive);
}

// Needs 16 readable bytes at md5. Passing archive 0 leaves the search open to the disk and the
// open archives, with the digest choosing among files of the same name.
InstallerStatus TNKFile::OpenWithMD5(const char* name, const uint8_t md5[16]) {
    FileLookupKey key;
    memcpy(key.md5, md5, sizeof(key.md5));
    return OpenInArchive(name, key, 0);
}

// The caller owns the returned handle and must close it. Nothing is released when the open fails,
// as the handle is then null.
InstallerStatus TNKFile::OpenDetached(const char* name, const FileLookupKey& key, ArchiveHandle archive, uint32_t flags,
                                      KFileHandle*& handle) {
    InstallerStatus status = OpenFromArchive(name, key, archive, flags, handle);
    if (!status.IsFailure()) {
        // Fails only when the archive's last reference could not be written back: a read-only
        // open leaves nothing to write.
        (void)KFileReleaseFileArchive(handle);
    }
    return status;
}

// Size is written only on success, so a caller can rely on its earlier value after either error.
InstallerStatus TNKFile::GetFileSize(KFileHandle* handle, uint32_t& size) {
    const int64_t bytes = KFileGetFileSize(handle);
    if (bytes < 0) {
        return InstallerStatus::Error(FormatLocalized("{Error%dGettingSizeOf%s} (TNKFile::GetFileSize)", ArchiveError(),
                                                      ToBackslashes(FileNameOf(handle)).c_str()));
    }
    if (uint64_t(bytes) >= k4GiB) {
        return InstallerStatus::Error(
            FormatLocalized("{File%sIsOver4GB} (TNKFile::GetFileSize)", ToBackslashes(FileNameOf(handle)).c_str()));
    }
    size = uint32_t(bytes);
    return InstallerStatus();
}

InstallerStatus TNKFile::GetFileSize(uint32_t& size) const {
    return GetFileSize(m_handle, size);
}

// A null handle, a failed call and a short read share one error. With no file open, the text has
// an empty file name and "<unknown>" as the archive.
InstallerStatus TNKFile::Read(uint32_t size, void* buffer) {
    uint32_t read = 0;
    if (m_handle && KFileReadFile(m_handle, buffer, size, &read) && read == size) {
        return InstallerStatus();
    }
    const std::string archiveName = ToBackslashes(GetArchiveName());
    return InstallerStatus::Error(
        FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (TNKFile::Read)", CoreError(),
                        ToBackslashes(GetName()).c_str(), archiveName.c_str(), GetParentPath(archiveName).c_str()));
}

std::string TNKFile::GetName() const {
    return FileNameOf(m_handle);
}

std::string TNKFile::GetArchiveName() const {
    char name[261] = {};
    if (m_archive == 0 || !KFileGetArchiveName(m_archive, name, sizeof(name))) {
        return "<unknown>";
    }
    return name;
}

// Clears the archive along with the handle, so a later error text cannot name an archive from an
// earlier open. The archive itself is not closed here, as its handle belongs to someone else.
InstallerStatus TNKFile::Close() {
    if (m_handle) {
        (void)KFileCloseFile(m_handle);  // opened for reading: nothing of ours to lose
    }
    m_handle = nullptr;
    m_archive = 0;
    return InstallerStatus();
}

// ---- TNKArchive ------------------------------------------------------------------------------

InstallerStatus TNKArchive::CheckNotHeld(const char* path) const {
    // Guards both ways of opening: the object owns its handle, and overwriting it would leave that
    // archive open with nobody to close it.
    if (m_handle == 0) {
        return InstallerStatus();
    }
    return AlreadyOpen(ToBackslashes(path ? path : ""), GetName(), "TNKArchive::Open");
}

InstallerStatus TNKArchive::Open(const char* path, uint32_t tag, uint32_t flags) {
    InstallerStatus held = CheckNotHeld(path);
    if (held.IsFailure()) {
        return held;
    }
    ArchiveHandle handle = 0;
    if (!path || !KFileOpenArchive(path, tag, flags, &handle)) {
        return InstallerStatus::Error(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (TNKArchive::Open)",
                                                      ArchiveError(), ToBackslashes(path ? path : "").c_str()));
    }
    // Stored only after success, so a failed open leaves the object empty and ready for another
    // try.
    m_handle = handle;
    return InstallerStatus();
}

// Opens the file as a unit first and then the archive on top of it. The unit handle is local and
// is closed on success and failure alike; only the archive handle outlives the call.
InstallerStatus TNKArchive::OpenUnit(const char* path, uint32_t tag, uint32_t flags) {
    InstallerStatus held = CheckNotHeld(path);
    if (held.IsFailure()) {
        return held;
    }
    KFileHandle* unit = nullptr;
    ArchiveHandle handle = 0;
    const bool opened = path && KFileOpenArchiveIOUnit(path, kScriptArchiveUnitMode, path, 0, &unit) &&
                        KFileOpenArchiveFromIOUnit(unit, path, tag, flags, &handle);
    // Saved before the unit is closed, because that close can change the last error.
    const uint32_t error = KFileGetLastError();
    if (unit) {
        (void)KFileCloseFile(unit);  // read-only; the archive holds its own reference
    }
    if (!opened) {
        return InstallerStatus::Error(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (TNKArchive::Open)",
                                                      int(error), ToBackslashes(path ? path : "").c_str()));
    }
    m_handle = handle;
    return InstallerStatus();
}

std::string TNKArchive::GetName() const {
    return GetArchiveDisplayName(m_handle);
}

InstallerStatus TNKArchive::Close() {
    InstallerStatus status;
    if (m_handle != 0) {
        // Fetched while the handle is still valid, as the error text needs it after the close.
        const std::string name = GetName();
        if (!KFileCloseArchive(m_handle)) {
            status = InstallerStatus::Error(
                FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (TNKArchive::Close/KFileCloseArchive)",
                                ArchiveError(), name.c_str()));
        }
    }
    // Cleared even when the close failed, so the destructor or a second Close does not pass the
    // same handle again.
    m_handle = 0;
    return status;
}

// ---- TNKEnumerator ---------------------------------------------------------------------------

TNKEnumerator::~TNKEnumerator() {
    if (m_enumerator) {
        (void)KFileCloseEnumerator(m_enumerator);  // a write-back failure belongs to the archive's closer
    }
}

// An object serves one walk: the enumerator is closed only in the destructor, so a second Open is
// refused even after the end was reached. The archive handle is borrowed and kept for error texts.
InstallerStatus TNKEnumerator::Open(ArchiveHandle archive, const char* mask, uint32_t flags) {
    if (m_enumerator) {
        return AlreadyOpen(GetArchiveDisplayName(archive), GetArchiveDisplayName(m_archive), "TNKEnumerator::Open");
    }
    // A null mask and an empty one are both passed as null, so callers may use either for no
    // filter.
    if (!KFileOpenArchiveEnumerator(archive, mask && *mask ? mask : nullptr, flags, &m_enumerator)) {
        m_enumerator = nullptr;
        return InstallerStatus::Error(FormatLocalized("{ErrorReading%s} {ContactTechSupport} (TNKEnumerator::Open)",
                                                      GetArchiveDisplayName(archive).c_str()));
    }
    m_archive = archive;
    return InstallerStatus();
}

InstallerStatus TNKEnumerator::Enumerate(std::string& name, bool& isMarker) {
    char buffer[260] = {};
    // An object that was not opened acts like a finished walk: an empty name with success.
    const uint32_t result = m_enumerator ? KFileEnumeratorNext(m_enumerator, buffer, sizeof(buffer)) : KFILE_ENUM_END;
    switch (result) {
    case KFILE_ENUM_END:
        // The empty name is the end signal, so loops must test it as well as the status. isMarker
        // is not written here or on an error and keeps its earlier value.
        name.clear();
        return InstallerStatus();
    case KFILE_ENUM_FILE:
    case KFILE_ENUM_DELETE_MARKER:
        name = buffer;
        isMarker = result == KFILE_ENUM_DELETE_MARKER;
        return InstallerStatus();
    default:
        name.clear();
        return InstallerStatus::Error(
            FormatLocalized("{Error%dReading%s} {ContactTechSupport} (TNKEnumerator::Enumerate)", int(result),
                            GetArchiveDisplayName(m_archive).c_str()));
    }
}

// Drops the marker flag, so with marker listing turned on the caller cannot tell a deleted name
// from a real file.
InstallerStatus TNKEnumerator::Next(std::string& name) {
    bool isMarker = false;
    return Enumerate(name, isMarker);
}

// ---- Whole files -----------------------------------------------------------------------------

namespace {

// Takes the status of the open as an argument, so the caller opens the file in the call itself and
// a failed open returns before the buffer is touched.
template <class FileType>
InstallerStatus ReadWhole(FileType& file, InstallerStatus status, Halvorix::Util::Buffer<0, unsigned char>& buffer) {
    if (status.IsFailure()) {
        return status;
    }
    uint32_t size = 0;
    status.Merge(file.GetFileSize(size));
    // Only InstallerFile gets here with this size: its warning is raised to an error with the same
    // text. TNKFile reports an oversized file as an error and leaves size at 0, so the next check
    // returns it. A file of 0xFFFFFFFF bytes has no warning and passes on.
    if (status.GetLevel() >= InstallerStatus::WARNING && size == 0xFFFFFFFFu) {
        // Over 4 GiB: no buffer of that size is attempted.
        return InstallerStatus::Error(status.GetMessage());
    }
    if (status.IsFailure()) {
        return status;
    }
    buffer.Resize(size);
    status.Merge(file.Read(size, buffer.Data()));
    if (status.IsFailure()) {
        // A partly read file must not be taken for a whole one.
        buffer.Release();
    }
    return status;
}

}  // namespace

InstallerStatus ReadInstallerFile(const char* path, Halvorix::Util::Buffer<0, unsigned char>& buffer) {
    InstallerFile file;
    InstallerStatus status = ReadWhole(file, file.Open(path), buffer);
    // The explicit close lets a close failure reach the caller, which the destructor would drop.
    // Nothing was written, so no flush takes place.
    return status.Merge(file.Close());
}

InstallerStatus ReadTNKFile(const char* name, ArchiveHandle archive, Halvorix::Util::Buffer<0, unsigned char>& buffer) {
    TNKFile file;
    // The destructor closes the file; its Close has only success to report, so nothing is lost by
    // not merging it.
    return ReadWhole(file, file.Open(name, archive), buffer);
}

InstallerStatus ReadTNKFile(const char* name, Halvorix::Util::Buffer<0, unsigned char>& buffer) {
    return ReadTNKFile(name, 0, buffer);
}

// ---- Repack inputs ---------------------------------------------------------------------------

InstallerStatus LocateInput(const std::string& inputPath, const FileLookupKey& md5,
                            const std::vector<const ArchiveListEntry*>& searchList, ArchiveHandle& archive,
                            std::string& path) {
    // With no archives to search, the input is a disk file: the full path is built and then mapped
    // to where it stood before the current pass.
    if (searchList.empty()) {
        path = ConflictManager.GetPathBeforePass(InstallerState.passNumber,
                                                 InstallerState.sourcePath + InstallerState.basePath + inputPath);
        return InstallerStatus();
    }
    path = InstallerState.basePath + inputPath;
    // True when the caller gave no digest, so a match would rest on the name alone.
    const bool anyDigest = memcmp(md5.md5, kAnyKey.md5, sizeof(md5.md5)) == 0;
    // Walks from the back, where the newest entries are, and stops at the first hit. For a list A,
    // B, S1, S2 with S1 and S2 from the stack, a digest tries S2, S1, B, A; without one only B and
    // then A are tried.
    for (auto it = searchList.rbegin(); it != searchList.rend(); ++it) {
        const ArchiveListEntry& entry = **it;
        // A zero handle stands for an archive that was not used, so it is passed over. Stack
        // entries are skipped without a digest, since a file of the same name there could have
        // other contents.
        if (entry.handle == 0 || (anyDigest && entry.sequence == InstallerState::kStackSequence)) {
            continue;
        }
        // A delete marker counts as not found.
        if (KFileLocateFileEx(entry.handle, path.c_str(), &md5, 0, nullptr) != KFILE_LOCATE_NOT_FOUND) {
            archive = entry.handle;
            break;
        }
    }
    return InstallerStatus();
}
