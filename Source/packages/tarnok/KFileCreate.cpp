/*
 * Builds a new, empty archive in a file and hands back its handle. KFileCreateArchive creates the
 * file and passes it to KFileCreateArchiveOnIOUnit, which makes the archive record, lets
 * SetUpArchive fill it and write the first headers, and then registers it. SetUpArchive writes an
 * optional user data header and an archive header, while the hash table is set up in memory only.
 * The close hook, installed near the end of the setup, also tells the failure path how far the
 * setup got.
 */
#include "packages/tarnok/KFileCreate.h"

#include <cstring>
#include <string>

#include "System/File/File.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/ArchiveWriteState.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/Md5Index.h"
#include "packages/tarnok/TnkTables.h"
#include "packages/tarnok/WriteCacheBackup.h"

using namespace Halvorix::Tarnok;

namespace {

constexpr uint32_t kDefaultSectorSize = 4096;
constexpr uint32_t kCreatedHashSize = 65536;

// Sector sizes the header can name: 512 times a power of two up to 2^15.
bool IsValidSectorSize(uint32_t size) {
    // The steps run from 512 to 512 << 15, which is 16 MiB: 4096 passes as 512 << 3, while 0 and
    // 1000 match no step.
    for (uint32_t shift = 0; shift <= 15; ++shift)
        if (size == (512u << shift))
            return true;
    return false;
}

bool WriteAt(KArchive* archive, const void* data, uint64_t position, uint32_t size) {
    return KFileWriteFileAt(archive->archiveFile, data, position, size);
}

// Needs sectorSize and archiveStart to be set already. Table positions count from the archive's
// start, not the file's, so both are the header size even when user data comes first.
bool WriteEmptyHeader(KArchive* archive) {
    ArchiveHeader& h = archive->header;
    h = ArchiveHeader{};
    h.magic = kArchiveMagic;
    h.headerSize = kHeaderSizeV1;
    h.version = 1;
    h.archiveSize = kHeaderSizeV1;
    h.sectorShift = SectorShift(archive->sectorSize);
    h.hashTablePos = kHeaderSizeV1;
    h.blockTablePos = kHeaderSizeV1;
    uint8_t bytes[kHeaderSizeV1];
    WriteArchiveHeader(h, bytes);
    return WriteAt(archive, bytes, archive->archiveStart, kHeaderSizeV1);
}

bool SetUpArchive(KArchive* archive, uint32_t userDataSize, const ArchiveCreateSettings* settings) {
    archive->sectorSize = settings != nullptr ? settings->sectorSize : kDefaultSectorSize;
    archive->compressedTables = settings != nullptr && settings->compressTables != 0;
    // Checked before the first write, so a refused size leaves the file's bytes alone.
    if (!IsValidSectorSize(archive->sectorSize))
        return false;
    archive->checksumFlags = 1;
    archive->compressionMasks.assign(1, System_KComp::kZlib);
    if (userDataSize > 0) {
        archive->userDataPosition = kUserDataHeaderSize;
        archive->userDataSize = userDataSize;
        // Rounded up because the search in KFileOpen.cpp walks the file in alignment steps; even
        // one byte of user data moves the archive at least one whole step.
        archive->archiveStart = (uint64_t(userDataSize) + kUserDataHeaderSize + kArchiveAlignment - 1) /
                                kArchiveAlignment * kArchiveAlignment;
        // The search adds this offset to jump to the archive header. Only the user data header is
        // written here, not the user data itself.
        const UserDataHeader user{kUserDataMagic, userDataSize, uint32_t(archive->archiveStart)};
        if (!WriteAt(archive, &user, 0, sizeof(user)))
            return false;
    }
    archive->archiveEnd = archive->archiveStart + kHeaderSizeV1;
    if (!WriteEmptyHeader(archive))
        return false;
    if (!ArchiveFilePath(archive).empty() && !SaveWriteCacheBackup(archive, archive->archiveEnd))
        return false;
    ResetTables(archive);
    HashEntry empty;
    std::memset(&empty, 0xFF, sizeof(empty));
    // The header went to disk before this table and its count were set, so they exist only in
    // memory for now.
    archive->hashTable.assign(kCreatedHashSize, empty);
    archive->header.hashCount = kCreatedHashSize;
    MarkMD5IndexBuilt(archive);
    ArchiveWriteState& state = WriteState(archive);
    // An archive without members has no name that could be missing, so its name set starts out
    // complete.
    state.listfileComplete = true;
    state.listfileAcquired = 1;
    // Installed after the last step that can return false: a null hook means that the setup
    // stopped early.
    archive->closeHook = &WriteArchiveChanges;
    GetRemainingSpace(archive);  // fixes the append position
    return true;
}

}  // namespace

bool KFileCreateArchiveOnIOUnit(KFileHandle* file, const char* name, uint32_t value, uint32_t userDataSize,
                                ArchiveHandle* out, const ArchiveCreateSettings* settings) {
    *out = 0;
    if (file == nullptr || file->Unit() == nullptr)
        return false;
    KArchive* archive = CreateArchiveRecord(value, KFILE_OPEN_WRITE, name);
    // A handle of the archive's own on the same unit; the caller keeps its handle and closes it
    // itself.
    archive->archiveFile = new KFileHandle(file->Unit());
    if (!SetUpArchive(archive, userDataSize, settings) || !RegisterArchive(archive)) {
        // A hook in place means that the setup finished and only the registration failed, so the
        // backup saved during the setup must go as well.
        if (archive->closeHook != nullptr)
            DeleteWriteCacheBackup(ArchiveFilePath(archive));
        archive->closeHook = nullptr;
        archive->openCount.fetch_sub(1);
        (void)ReleaseArchivePtr(archive);  // a creation that failed: its close hook was taken away
        return false;
    }
    *out = archive->handle;
    return true;
}

bool KFileCreateArchive(const char* path, uint32_t value, uint32_t userDataSize, ArchiveHandle* out,
                        const ArchiveCreateSettings* settings) {
    *out = 0;
    static const char* kMessage = "KFileCreateArchive - KFILE_ERROR_INVALID_PARAMETERS";
    KFileHandle* file = nullptr;
    if (path == nullptr || !KFileCreateIOUnit(path, 0, path, 0, &file)) {
        FailWithPath(KFILE_ERROR_INVALID_PARAMETERS, kMessage, path);
        return false;
    }
    const bool created = KFileCreateArchiveOnIOUnit(file, path, value, userDataSize, out, settings);
    (void)KFileCloseFile(file);  // an archive made on it holds a reference of its own
    if (created)
        return true;
    // The file was closed above, before it is deleted. When the unit could not be created at all,
    // the function has already returned and deletes nothing.
    FailWithPath(KFILE_ERROR_INVALID_PARAMETERS, kMessage, path);
    (void)File::Delete(path);  // the failure above is reported; at worst the partial file stays
    return false;
}
