// The small accessors of the API: archive settings and whole-member loading.
#include <cstring>

#include "System/Memory/Memory.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ArchiveSpace.h"
#include "packages/tarnok/IOUnit.h"

using namespace Halvorix::Tarnok;
using namespace System_Tarnok;

namespace {

// The library's notification record; nothing installs a function in it.
struct NotificationRecord {
    void* data = nullptr;
};
NotificationRecord g_notification;

}  // namespace

bool KFileSetArchiveTag(ArchiveHandle handle, uint32_t value) {
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    // The handle is checked before locking, since a handle that names no open archive gives
    // nothing to lock. The other settings accessors below follow the same order.
    ref.Lock();
    ref->tag = value;
    return true;
}

// A result of 0 is ambiguous: an archive whose tag is 0 gives the same value as a stale handle.
uint32_t KFileGetArchiveTag(ArchiveHandle handle) {
    ArchiveRef ref(handle);
    if (!ref)
        return 0;
    ref.Lock();
    return ref->tag;
}

bool KFileSetArchiveCompression(ArchiveHandle handle, uint32_t count, const uint16_t* masks) {
    ArchiveRef ref(handle);
    // Null masks are accepted only together with a count of 0, which empties the list.
    if (!ref || (count != 0 && masks == nullptr))
        return false;
    ref.Lock();
    // Replaces the whole list instead of adding to it: setting two masks after three leaves two.
    ref->compressionMasks.assign(masks, masks + count);
    return true;
}

bool KFileSetChecksumFlags(ArchiveHandle handle, uint32_t flags) {
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    ref.Lock();
    ref->checksumFlags = flags;
    return true;
}

bool KFileGetChecksumFlags(ArchiveHandle handle, uint32_t* flags) {
    ArchiveRef ref(handle);
    if (!ref || flags == nullptr)
        return false;
    ref.Lock();
    *flags = ref->checksumFlags;
    return true;
}

bool KFileGetArchiveFileHandle(ArchiveHandle handle, KFileHandle** out) {
    *out = nullptr;
    ArchiveRef ref(handle);
    // An archive without a file of its own fails here too, with out already null. On success the
    // new box takes its own reference on the unit, so closing it leaves the archive's handle
    // intact.
    if (!ref || ref->archiveFile == nullptr)
        return false;
    *out = new KFileHandle(ref->archiveFile->Unit());
    return true;
}

bool KFileFlushArchive(ArchiveHandle handle) {
    ArchiveRef ref(handle);
    if (!ref)
        return false;
    return ref->archiveFile == nullptr || KFileFlushFile(ref->archiveFile);
}

void KFileReopenArchive(ArchiveHandle handle) {
    ArchiveRef ref(handle);
    if (!ref || ref->archiveFile == nullptr)
        return;
    IOOpParams params{};
    params.selector = kOpReopen;
    // The result is dropped, so a caller cannot learn from this function that the reopen failed.
    SendOp(ref->archiveFile->Unit(), &params);
}

bool KFileLoadFileData(ArchiveHandle handle, const char* name, void** buffer, uint64_t* size, uint32_t extra,
                       uint32_t flags) {
    *buffer = nullptr;
    *size = 0;
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(handle, name, flags, &file) == 0)
        return false;
    const int64_t fileSize = KFileGetFileSize(file);
    // A size of -1 stops at the first test. The sum is taken in 64 bits, so it cannot wrap:
    // 0xFFFFFFF0 bytes with 15 extra just pass, with 16 they are refused. The limit also keeps the
    // 32-bit cast of the read size below lossless.
    bool ok = fileSize >= 0 && uint64_t(fileSize) + extra <= 0xFFFFFFFFull;
    uint8_t* data = nullptr;
    if (ok) {
        data = static_cast<uint8_t*>(
            Memory::Allocate(size_t(fileSize) + extra, 0, __FILE__, __LINE__, "KFileLoadFileData"));
        uint32_t got = 0;
        // A short read still returns true, so the count must be compared as well.
        ok = KFileReadFile(file, data, uint32_t(fileSize), &got) && got == uint64_t(fileSize);
    }
    (void)KFileCloseFile(file);  // only read from; what was read is checked above
    if (!ok) {
        // data is still null when the size was refused, which the free function accepts.
        KFileFreeFileData(data);
        return false;
    }
    // The extra bytes are not counted in size: a 10-byte member with extra 1 gets 11 bytes, byte
    // 10 is zero and size is 10.
    std::memset(data + fileSize, 0, extra);
    *buffer = data;
    *size = uint64_t(fileSize);
    return true;
}

void KFileFreeFileData(void* buffer) {
    if (buffer != nullptr)
        Memory::Free(buffer, 0, __FILE__, __LINE__, "KFileLoadFileData");
}

void KFileSetCallbackData(void* data) {
    g_notification.data = data;
}

// Copies only the fields listed, no content; the target keeps its own block index. If either
// handle is null or empty, nothing changes.
void KFileCopyFileInfo(KFileHandle* target, KFileHandle* source) {
    IOUnit* to = target != nullptr ? target->Unit() : nullptr;
    IOUnit* from = source != nullptr ? source->Unit() : nullptr;
    if (to == nullptr || from == nullptr)
        return;
    to->entry.storedSize = from->entry.storedSize;
    to->entry.fileSize = from->entry.fileSize;
    to->entry.flags = from->entry.flags;
    to->entry.fileTime = from->entry.fileTime;
    to->entry.crc32 = from->entry.crc32;
    std::memcpy(to->entry.md5, from->entry.md5, 16);
    to->entry.verifyPending = from->entry.verifyPending;
    to->entry.deltaFlag = from->entry.deltaFlag;
    // With an owner, the updated entry is also stored in the archive under the target's block
    // index; otherwise only the unit's own copy changes.
    if (to->owner != nullptr)
        SetBlockRecord(to->owner, to->blockIndex, to->entry);
}
