// Copying an archived file into another archive: fast (the stored bytes as they are) or slow
// (decoded and written anew).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

using namespace Halvorix::Tarnok;

namespace {

// Upper bound of the buffer in both copy loops; a smaller file gets a buffer of its own size.
// 300000 bytes go over as 131072, 131072 and 37856.
constexpr uint64_t kCopyChunk = 131072;
// With this bit set KFileCopyFile goes straight to the slow copy and KFileCopyFileFastOnly returns
// false.
constexpr uint32_t kNoFastCopyFlags = 0x00100000;

// Ends nothing by itself: the caller still has to return false or clear its ok flag.
void Report(const char* diagnostic, uint32_t code, const char* message) {
    std::fputs(diagnostic, stderr);
    Fail(code, message);
}

void RemoveCopy(ArchiveHandle target, const char* name, uint32_t flags) {
    // The copy has failed already and says so; a member that will not go is what it left.
    const uint32_t lookup = (flags & KFILE_CREATE_ON_DISK) ? KFILE_FILE_DISK_FIRST | KFILE_FILE_ARCHIVES_ONLY : 0u;
    (void)KFileRemoveFile(target, name, lookup);
}

// The copy's block gets the source's sizes, flags, time and digests once its bytes are in place.
void AdoptSourceRecord(KArchive* owner, BlockIndex block, const BlockEntry& source) {
    // Lookup and update share one hold of the lock, so the entry cannot change in between through
    // code that takes the same lock.
    std::lock_guard<std::recursive_mutex> guard(owner->lock);
    BlockEntry* stored = BlockAt(owner, block);
    if (stored == nullptr)
        return;
    BlockEntry& b = *stored;
    // The block was created with the stored length as its size. A file of 100000 bytes stored in
    // 40000 was created with 40000 and gets its 100000 here.
    b.fileSize = source.fileSize;
    // Brings back the compression and single-unit bits that CopyFileFast masked out at creation;
    // without them the raw bytes would be taken for plain content. The position is not taken over,
    // since the copy lies at its own place.
    b.flags = source.flags | kBlockExists;
    b.fileTime = source.fileTime;
    b.crc32 = source.crc32;
    std::memcpy(b.md5, source.md5, 16);
    b.deltaFlag = source.deltaFlag;
}

}  // namespace

// Decides without reporting an error, as a refusal merely sends KFileCopyFile to the slow path.
bool CanCopyFileFast(KFileHandle* source, ArchiveHandle target, uint32_t flags, uint32_t offsetLow,
                     uint32_t offsetHigh) {
    // An offset counts decoded bytes, so it names no usable starting point in the stored form.
    if ((flags & kNoFastCopyFlags) || offsetLow != 0 || offsetHigh != 0)
        return false;
    System_Tarnok::IOUnit* unit = source != nullptr ? source->Unit() : nullptr;
    if (unit == nullptr || (unit->entry.flags & kBlockEncrypted) != 0)
        return false;
    KArchive* from = unit->owner;
    ArchiveRef to(target);
    if (from == nullptr || !to || from->archiveFile == nullptr || to->archiveFile == nullptr)
        return false;
    // The stored bytes keep the sector division of the source archive, while the copy will be read
    // by the sector size of the target.
    return from->sectorSize == to->sectorSize;
}

namespace System_Tarnok {

// Relies on the caller having asked CanCopyFileFast: encryption and sector sizes are not checked
// again here. The raw bytes are written as a plain file, and the source's record is put over the
// result after the close.
bool CopyFileFast(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags) {
    IOUnit* unit = source != nullptr ? source->Unit() : nullptr;
    KArchive* from = unit != nullptr ? unit->owner : nullptr;
    if (from == nullptr) {
        Report("System_Tarnok::CopyFileFast: sourceFile->GetOwnerArchive() returned NULL\n", KFILE_ERROR_NOT_ARCHIVE,
               "InternalCopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    const int64_t stored = KFileGetFileCompressedSize(source);
    if (stored < 0) {
        Report("System_Tarnok::CopyFileFast: sourceFile->GetFileCompressedSize() failed\n", KFILE_ERROR_INVALID_HANDLE,
               "System_Tarnok::CopyFileFast - KFILE_ERROR_INVALID_HANDLE");
        return false;
    }
    // Saved before the flags are cleared, so that each exit after the clearing can put them back.
    uint32_t checksumFlags = 0;
    if (!KFileGetChecksumFlags(target, &checksumFlags)) {
        Report("System_Tarnok::CopyFileFast: KFileGetChecksumFlags() failed\n", KFILE_ERROR_NOT_ARCHIVE,
               "System_Tarnok::CopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    // No checksums are computed over raw stored bytes.
    if (!KFileSetChecksumFlags(target, 0)) {
        Report("System_Tarnok::CopyFileFast: KFileSetChecksumFlags() failed\n", KFILE_ERROR_NOT_ARCHIVE,
               "System_Tarnok::CopyFileFast - KFILE_ERROR_NOT_ARCHIVE");
        return false;
    }
    KFileHandle* copy = nullptr;
    // Written as plain bytes: the stored form is copied, not encoded again.
    const uint32_t createFlags = flags & ~(kBlockSingleUnit | kBlockCompressed | kBlockCompressionField);
    if (!KFileCreateFile(target, name, uint64_t(stored), createFlags, &copy)) {
        Report("System_Tarnok::CopyFileFast: KFileCreateFile() failed\n", KFILE_ERROR_CANNOT_CREATE_COPY_FILE,
               "System_Tarnok::CopyFileFast - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        (void)KFileSetChecksumFlags(target, checksumFlags);  // restores what the same handle gave
        return false;
    }
    // Taken by value, so the reads below and the record adopted at the end come from the same
    // state of the source's entry.
    const BlockEntry entry = unit->entry;
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(uint64_t(stored), kCopyChunk)));
    bool ok = true;
    for (uint64_t done = 0; ok && done < uint64_t(stored);) {
        const uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), uint64_t(stored) - done));
        uint32_t got = 0;
        // Reads the source's archive file at the member's position, not the member itself, which
        // would deliver decoded bytes. A short read counts as a failure.
        if (!KFileReadFileAt(from->archiveFile, buffer.data(), entry.position + done, n, &got) || got != n) {
            Report("System_Tarnok::CopyFileFast: Read() failed\n", KFILE_ERROR_COPY_READ_FAILED,
                   "System_Tarnok::CopyFileFast - KFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!KFileWriteFile(copy, buffer.data(), n)) {
            Report("System_Tarnok::CopyFileFast: Write() failed\n", KFILE_ERROR_COPY_WRITE_FAILED,
                   "System_Tarnok::CopyFileFast - KFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
        done += n;
    }
    // Owner and block index are fetched while the handle is still open; after the close they could
    // not be asked for.
    KArchive* owner = copy->Unit()->owner;
    const BlockIndex blockIndex = copy->Unit()->blockIndex;
    // Keeps the target archive alive past the close. Otherwise the close could drop the last
    // reference, and the archive would be written back before the source's record is in place.
    if (owner != nullptr)
        AddArchiveReference(owner);
    const bool closed = KFileCloseFile(copy);
    // Reported only if the copying went well, so that an earlier read or write error stays the one
    // the caller sees.
    if (ok && !closed)
        Report("System_Tarnok::CopyFileFast: Release() failed\n", KFILE_ERROR_COPY_CLOSE_FAILED,
               "System_Tarnok::CopyFileFast - KFILE_ERROR_COPY_CLOSE_FAILED");
    if (ok && closed && owner != nullptr)
        AdoptSourceRecord(owner, blockIndex, entry);
    // The last reference writes the archive back; a copy whose write-back failed is not there.
    const bool released = owner == nullptr || ReleaseArchivePtr(owner);
    // A partial copy is taken out again, so the name does not lead to incomplete data.
    if (!ok || !closed)
        RemoveCopy(target, name, flags);
    (void)KFileSetChecksumFlags(target, checksumFlags);  // restores what the same handle gave
    return ok && closed && released;
}

}  // namespace System_Tarnok

// Reads through the source's handle, which decodes, and lets the new file encode by the caller's
// flags. That is why it also serves encrypted sources and differing sector sizes, and needs no
// record adopted afterwards.
bool InternalCopyFileSlow(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                          uint64_t offset) {
    const int64_t size = KFileGetFileSize(source);
    if (size < 0)
        return false;
    // 0xFFFFFFFF bytes is the largest size accepted; one more is refused before anything is
    // created.
    if (uint64_t(size) > 0xFFFFFFFFull) {
        Report("InternalCopyFileSlow: source file is too large\n", KFILE_ERROR_FILE_INVALID,
               "InternalCopyFileSlow - KFILE_ERROR_FILE_INVALID");
        return false;
    }
    KFileHandle* copy = nullptr;
    if (!KFileCreateFile(target, name, uint64_t(size), flags, &copy)) {
        Report("InternalCopyFileSlow: KFileCreateFile() failed\n", KFILE_ERROR_CANNOT_CREATE_COPY_FILE,
               "InternalCopyFileSlow - KFILE_ERROR_CANNOT_CREATE_COPY_FILE");
        return false;
    }
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(uint64_t(size), kCopyChunk)));
    bool ok = true;
    for (uint64_t p = uint32_t(offset); ok && p < uint64_t(size);) {
        const uint32_t n = uint32_t(std::min<uint64_t>(uint64_t(size) - p, buffer.size()));
        uint32_t got = 0;
        if (!KFileReadFileAt(source, buffer.data(), p, n, &got) || got != n) {
            Report("InternalCopyFileSlow: Read() failed\n", KFILE_ERROR_COPY_READ_FAILED,
                   "InternalCopyFileSlow - KFILE_ERROR_COPY_READ_FAILED");
            ok = false;
        } else if (!KFileWriteFile(copy, buffer.data(), n)) {
            Report("InternalCopyFileSlow: Write() failed\n", KFILE_ERROR_COPY_WRITE_FAILED,
                   "InternalCopyFileSlow - KFILE_ERROR_COPY_WRITE_FAILED");
            ok = false;
        }
        p += n;
    }
    // Closed after a failure too, so the handle is released before the partial copy is removed.
    const bool closed = KFileCloseFile(copy);
    if (ok && !closed)
        Report("InternalCopyFileSlow: Release() failed\n", KFILE_ERROR_COPY_CLOSE_FAILED,
               "InternalCopyFileSlow - KFILE_ERROR_COPY_CLOSE_FAILED");
    if (!ok || !closed)
        RemoveCopy(target, name, flags);
    return ok && closed;
}

// A fast copy that fails is followed by a slow one, so diagnostics on stderr do not mean the whole
// call failed; the return value decides. Copies to disk always go the slow way.
bool KFileCopyFile(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags, uint32_t offsetLow,
                   uint32_t offsetHigh) {
    if ((flags & KFILE_CREATE_ON_DISK) == 0 && CanCopyFileFast(source, target, flags, offsetLow, offsetHigh) &&
        System_Tarnok::CopyFileFast(source, target, name, flags))
        return true;
    return InternalCopyFileSlow(source, target, name, flags, (uint64_t(offsetHigh) << 32) | offsetLow);
}

// Has no slow fallback. False means either that the fast way was refused, with nothing reported
// here, or that it was tried and failed, which CopyFileFast has reported.
bool KFileCopyFileFastOnly(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                           uint32_t offsetLow, uint32_t offsetHigh) {
    if ((flags & KFILE_CREATE_ON_DISK) || !CanCopyFileFast(source, target, flags, offsetLow, offsetHigh))
        return false;
    return System_Tarnok::CopyFileFast(source, target, name, flags);
}
