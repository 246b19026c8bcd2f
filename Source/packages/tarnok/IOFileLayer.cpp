// The disk file layer and the path services of the archive library, over the core file system.
#include <cstring>

#include "Platform/File/File.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/TnkSystem.h"

namespace Halvorix::Tarnok {

// The path is built in a local buffer, so *out keeps its old value when the working directory
// cannot be read.
bool GetCurrentDirectoryPath(std::string* out) {
    char buffer[File::kAbsolutePathCapacity];
    if (!File::GetWorkingDirectory(buffer, sizeof(buffer)))
        return false;
    *out = WithTrailingSeparator(buffer);
    return true;
}

bool ResolveFullPath(const char* path, std::string* out) {
    char buffer[File::kAbsolutePathCapacity];
    if (!File::MakeAbsolutePath(path, buffer))
        return false;
    *out = buffer;
    return true;
}

// A path that starts with a separator lies on the current drive's root, so it is rooted too.
bool HasRootPart(const char* path) {
    return path != nullptr && (path[0] == '/' || path[0] == '\\' || File::GetRootChars(path) != 0);
}

int GetPathKind(const char* path) {
    return int(File::GetKind(path));
}

}  // namespace Halvorix::Tarnok

namespace System_Tarnok {

namespace {

// With one of these flags in the open mode, FileOpen records a size of 0 instead of asking the
// file system.
constexpr uint32_t kEmptiedByOpen = File::kOpenCreateOrTruncate | File::kOpenTruncate | File::kOpenCreateNew;

// The alternate path wins over the name. Whichever is opened is also the one kept in the unit, so
// FileReopen goes back to the same file.
bool FileOpen(IOLayer*, IOOpParams* p) {
    const char* path = p->alternatePath != nullptr ? p->alternatePath : p->name;
    if (path == nullptr)
        return false;
    File::Handle file = nullptr;
    if (!File::Open(path, p->openFlags, file))
        return false;
    IOUnit* unit = p->unit;
    unit->file = file;
    // A file just made or emptied holds nothing: its record need not be read to learn that.
    File::Info info{};
    // If the size query fails, the open still succeeds and the entry keeps the sizes it had.
    if ((p->openFlags & kEmptiedByOpen) != 0)
        unit->entry.storedSize = unit->entry.fileSize = 0;
    else if (File::GetFileInfoByHandle(file, info))
        unit->entry.storedSize = unit->entry.fileSize = info.size;
    unit->name = String::Duplicate(path);
    unit->filePointer = 0;
    return true;
}

bool FileClose(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    // The tag names the call that allocated the string in FileOpen.
    Memory::Free(unit->name, 0, __FILE__, __LINE__, "String::Duplicate");
    unit->name = nullptr;
    if (unit->file == nullptr)
        return true;
    // A failed close leaves the handle in the unit, but the name is already gone, so FileReopen
    // then refuses.
    if (!File::Close(unit->file))
        return false;
    unit->file = nullptr;
    return true;
}

// The count goes in as the bytes wanted and comes back as the bytes read. It is updated only on
// success, and IOHandler::RawRead compares it to detect a short read.
bool FileRead(IOLayer*, IOOpParams* p) {
    uint32_t count = p->count;
    if (!File::ReadFromOffset(p->unit->file, p->buffer, int64_t(p->position), count, 0))
        return false;
    p->count = count;
    return true;
}

bool FileWrite(IOLayer*, IOOpParams* p) {
    uint32_t count = p->count;
    if (!File::WriteToOffset(p->unit->file, p->buffer, int64_t(p->position), count, 0))
        return false;
    p->count = count;
    return true;
}

bool FileFlush(IOLayer*, IOOpParams* p) {
    return File::Flush(p->unit->file);
}

// The size comes back in the position field of the parameters.
bool FileGetSize(IOLayer*, IOOpParams* p) {
    File::Info info{};
    if (!File::GetFileInfoByHandle(p->unit->file, info))
        return false;
    p->position = info.size;
    return true;
}

bool FileSetSize(IOLayer*, IOOpParams* p) {
    return File::SetSize(p->unit->file, int64_t(p->position), 0);
}

bool FileSetPosition(IOLayer*, IOOpParams* p) {
    return File::SetPosition(p->unit->file, int64_t(p->position), 0);
}

// Closes and opens the file again by its kept name (after a media error).
bool FileReopen(IOLayer*, IOOpParams* p) {
    IOUnit* unit = p->unit;
    if (unit->name == nullptr)
        return false;
    // The handle is being given up after a media error: its close cannot fail any worse.
    if (unit->file != nullptr)
        (void)File::Close(unit->file);
    unit->file = nullptr;
    File::Handle file = nullptr;
    // If the file cannot be opened in the reopen mode, the read mode is tried before giving up.
    if (!File::Open(unit->name, kUnitFileReopen, file) && !File::Open(unit->name, kUnitFileRead, file))
        return false;
    unit->file = file;
    return true;
}

}  // namespace

bool TrimDiskFile(const char* path, uint64_t size) {
    File::Handle file = nullptr;
    if (!File::Open(path, kUnitFileTrim, file))
        return false;
    const bool ok = File::SetSize(file, int64_t(size), 0);
    // Close stands first in the condition so that the handle is released even when setting the
    // size failed.
    return File::Close(file) && ok;
}

// Returns the volume's bytes per sector, or 0 for a null path, a failed conversion or a failed
// query.
uint32_t VolumeSectorSize(const char* path) {
    if (path == nullptr)
        return 0;
    const int rootChars = File::GetRootChars(path);
    // A path without a root is taken to lie on the current drive, so "\" is queried for it.
    std::string root = rootChars > 0 ? std::string(path, size_t(rootChars)) : std::string("\\");
    WCHAR wide[File::kAbsolutePathCapacity];
    if (String::Utf8ToWide(wide, File::kAbsolutePathCapacity, root.c_str(), -1, nullptr, nullptr) != 0)
        return 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
    if (!GetDiskFreeSpaceW(wide, &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
        return 0;
    return bytesPerSector;
}

// The functions are matched to operations by their place in this list, so reordering them would
// change which one runs. The last slot has no disk implementation.
const IOLayer kIOFileLayer = {kLayerFile,
                              nullptr,
                              {FileOpen, FileClose, FileRead, FileWrite, FileFlush, FileGetSize, FileSetSize,
                               FileSetPosition, FileReopen, nullptr}};

}  // namespace System_Tarnok
