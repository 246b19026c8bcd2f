/*
 * Carries out file operations through Win32 as the bottom of a stack of layers. A request arrives
 * as an OpParams whose op number picks a function from the table at the end; that function takes
 * its inputs from the struct and puts results such as value, count or handle back into it. Open
 * allocates an OpenFile record, which travels as the opaque handle until Close frees it. The
 * record caches the file's info: writes and size changes mark it stale, and Refresh reads it again
 * on demand. Copy, SetSize and recursive folder creation are built on the File module's own calls.
 */
#include "System/File/File_Win32.h"

#include <cstring>

#include "Platform/File/File.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "System/Error/Error.h"
#include "System/Memory/Memory.h"
#include "System/Module/Using.h"
#include "System/String/String.h"

namespace File_Win32 {
namespace {

using File::Layer;
using File::OpParams;

// Counts characters with the terminator, so the longest path is 1023. The same figure sizes the
// char buffers and the WCHAR ones.
constexpr size_t kPathCapacity = 1024;
constexpr size_t kPatternCapacity = 512;
constexpr size_t kShortPathCapacity = 260;
// 10 MiB, the most that CopyBytes holds in memory at once. It has to fit in 32 bits, because a
// transfer's count is a uint32_t.
constexpr uint32_t kCopyBlock = 10485760;
constexpr uint32_t kErrorLevel = 1;
// SDDL for a folder's access list: full access (GA) for Users, Administrators and the creator
// owner. OI and CI make files and folders created inside inherit the same entries.
const char kSecureFolder[] = "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)";
const char kTag[] = "File_Win32";

// Passed by reference as an array, not as a pointer, so sizeof in a callee still gives 1024.
// OpenStaging relies on that for its length check.
typedef char PathBuffer[kPathCapacity];

// The layer's error word and records are kept in thread storage, whose use resets the system's
// own last error: that is kept, so that the caller can still tell why (a full disk).
bool Fail(uint32_t code) {
    // Read before anything else is called, since the next call may overwrite it. Returning false
    // lets a caller fail in one statement: return Fail(code).
    const DWORD system = GetLastError();
    Error::SetLastError(code);
    SetLastError(system);
    return false;
}

// For failures that should also be logged with the file's name. A null name becomes an empty
// string. Fail runs last, so the code left for the caller is this one whatever the reporting did
// to the error word.
bool Report(const char* format, const char* name, uint32_t code) {
    const DWORD system = GetLastError();
    char text[kPathCapacity + 64];
    String::Format(text, sizeof(text), format, name ? name : "");
    Error::Report(text, code, kErrorLevel);
    SetLastError(system);
    return Fail(code);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The path with '\' for every separator; a path that does not fit fails, it is never cut.
bool BackslashPath(const char* path, PathBuffer& copy) {
    // The length is tested before copying: 1023 characters and the terminator just fit, 1024 are
    // refused. A null path is refused here too, so callers needn't test for it first.
    if (!path || String::Length(path) >= kPathCapacity)
        return Fail(File::kErrorBadArgument);
    String::CopyBackslashPathN(copy, path, kPathCapacity);
    return true;
}

// Only a cast: a null handle gives a null record, and each operation has to test for that before
// using it.
OpenFile* RecordOf(const OpParams* params) {
    return static_cast<OpenFile*>(params->handle);
}

// Takes a null record as well. A record can exist without an OS handle, for instance after Reopen
// has failed twice, so testing the record alone is not enough.
bool HasOsHandle(const OpenFile* record) {
    return record && record->osHandle != INVALID_HANDLE_VALUE;
}

// Anything that is not a directory also gets the normal bit, unlike in Win32, where that attribute
// stands alone. A read-only archive file thus becomes read-only, archive and normal, while a plain
// folder becomes just directory. FillInfo derives its regular flag from this bit.
uint32_t ToInfoAttributes(DWORD attributes) {
    uint32_t result = 0;
    if (attributes & FILE_ATTRIBUTE_READONLY)
        result |= File::kAttributeReadOnly;
    if (attributes & FILE_ATTRIBUTE_HIDDEN)
        result |= File::kAttributeHidden;
    if (attributes & FILE_ATTRIBUTE_SYSTEM)
        result |= File::kAttributeSystem;
    if (attributes & FILE_ATTRIBUTE_ARCHIVE)
        result |= File::kAttributeArchive;
    if (attributes & FILE_ATTRIBUTE_TEMPORARY)
        result |= File::kAttributeTemporary;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        result |= File::kAttributeDirectory;
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        result |= File::kAttributeLink;
    if ((attributes & FILE_ATTRIBUTE_NORMAL) || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        result |= File::kAttributeNormal;
    return result;
}

// Not an exact inverse of ToInfoAttributes: the link bit has no counterpart here and is dropped.
// The normal bit may come along with others, in which case Windows lets the others override it.
DWORD ToWin32Attributes(uint32_t attributes) {
    DWORD result = 0;
    if (attributes & File::kAttributeReadOnly)
        result |= FILE_ATTRIBUTE_READONLY;
    if (attributes & File::kAttributeHidden)
        result |= FILE_ATTRIBUTE_HIDDEN;
    if (attributes & File::kAttributeSystem)
        result |= FILE_ATTRIBUTE_SYSTEM;
    if (attributes & File::kAttributeArchive)
        result |= FILE_ATTRIBUTE_ARCHIVE;
    if (attributes & File::kAttributeTemporary)
        result |= FILE_ATTRIBUTE_TEMPORARY;
    if (attributes & File::kAttributeDirectory)
        result |= FILE_ATTRIBUTE_DIRECTORY;
    if (attributes & File::kAttributeNormal)
        result |= FILE_ATTRIBUTE_NORMAL;
    return result;
}

// Fills everything that comes from the system but not the name, which the caller has to set or
// clear.
void FillInfo(File::Info& info, const WIN32_FILE_ATTRIBUTE_DATA& data) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 5 give 4294967301.
    info.size = static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    info.attributes = ToInfoAttributes(data.dwFileAttributes);
    info.created = Time::FileTimeToTimestamp(data.ftCreationTime);
    info.modified = Time::FileTimeToTimestamp(data.ftLastWriteTime);
    info.accessed = Time::FileTimeToTimestamp(data.ftLastAccessTime);
    info.regular = (info.attributes & File::kAttributeNormal) != 0;
    info.kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? File::kKindDirectory : File::kKindFile;
}

// CreateFileW for open flags. A reopen takes the file that is there: it never creates or truncates.
HANDLE CreateFor(const char* path, uint32_t flags, bool reopening) {
    const DWORD access =
        ((flags & File::kOpenRead) ? GENERIC_READ : 0) | ((flags & File::kOpenWrite) ? GENERIC_WRITE : 0);
    // Delete sharing is not granted, so a file opened here can't be renamed or deleted until its
    // handle is closed. Copy depends on closing its output before moving it into place.
    const DWORD share = ((flags & File::kOpenShareRead) ? FILE_SHARE_READ : 0) |
                        ((flags & File::kOpenShareWrite) ? FILE_SHARE_WRITE : 0);
    // The order of the tests decides between combined flags. Create-new wins over truncation, so
    // an existing file is refused rather than emptied. Truncation without it also creates a
    // missing file, and with none of these flags the file is opened if there and created if not.
    DWORD disposition;
    if (reopening)
        disposition = OPEN_EXISTING;
    else if (flags & (File::kOpenCreateOrTruncate | File::kOpenTruncate))
        disposition = (flags & File::kOpenCreateNew) ? CREATE_NEW : CREATE_ALWAYS;
    else if (flags & File::kOpenCreateNew)
        disposition = CREATE_NEW;
    else if (flags & File::kOpenExisting)
        disposition = OPEN_EXISTING;
    else
        disposition = OPEN_ALWAYS;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    if (flags & File::kOpenTemporary)
        attributes |= FILE_ATTRIBUTE_TEMPORARY;
    // Unbuffered access brings Windows' own rule with it: offsets, counts and buffer addresses
    // must be aligned to the sector size.
    if (flags & File::kOpenWriteThrough)
        attributes |= FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING;
    const String::WideBuffer wide(path);
    return CreateFileW(wide, access, share, nullptr, disposition, attributes, nullptr);
}

// From the open file itself: its name may lead elsewhere by now, and a path costs a lookup.
void Refresh(OpenFile* record) {
    // Both other states, unread and stale, lead to a new query. If that query fails, the state and
    // the old info stay as they were, and GetFileInfo sees the failure from infoValid.
    if (record->infoValid == kInfoValid)
        return;
    BY_HANDLE_FILE_INFORMATION data;
    if (!GetFileInformationByHandle(record->osHandle, &data))
        return;
    // Copied into the structure that a lookup by path yields, so that FillInfo serves both ways of
    // asking.
    WIN32_FILE_ATTRIBUTE_DATA standard;
    standard.dwFileAttributes = data.dwFileAttributes;
    standard.ftCreationTime = data.ftCreationTime;
    standard.ftLastAccessTime = data.ftLastAccessTime;
    standard.ftLastWriteTime = data.ftLastWriteTime;
    standard.nFileSizeHigh = data.nFileSizeHigh;
    standard.nFileSizeLow = data.nFileSizeLow;
    FillInfo(record->info, standard);
    record->info.name = record->name;
    record->infoValid = kInfoValid;
}

// ---- Transfers ---------------------------------------------------------------------------------

bool ReadPrimitive(OpenFile* record, OpParams* params, OVERLAPPED* at) {
    // The handle is tested before the count, so a transfer of zero bytes on a closed or missing
    // file still fails.
    if (!HasOsHandle(record))
        return Fail(File::kErrorBadArgument);
    if (params->count == 0)
        return true;
    DWORD read = 0;
    const BOOL ok = ReadFile(record->osHandle, params->buffer, params->count, &read, at);
    // Count goes in as the bytes wanted and comes out as the bytes read, on failure too. At the
    // end of the file a plain read succeeds with a smaller count or 0, so callers must look at it.
    params->count = read;
    return ok ? true : Report("Win32 Read - %s", record->name, File::kErrorRead);
}

bool WritePrimitive(OpenFile* record, OpParams* params, OVERLAPPED* at) {
    if (!HasOsHandle(record))
        return Fail(File::kErrorBadArgument);
    // Marked before the write, because even one that fails may have changed the size or the time.
    // The next GetFileInfo then asks the system again.
    record->infoValid = kInfoStale;
    if (params->count == 0)
        return true;
    DWORD written = 0;
    const BOOL ok = WriteFile(record->osHandle, params->buffer, params->count, &written, at);
    params->count = written;
    return ok ? true : Report("Win32 Write - %s", record->name, File::kErrorWrite);
}

// Splits a 64-bit offset into the two halves Win32 wants: 4294967301 becomes Offset 5 and
// OffsetHigh 1. The zeroed rest matters too, as it leaves the event handle null.
OVERLAPPED At(int64_t offset) {
    OVERLAPPED at;
    std::memset(&at, 0, sizeof(at));
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    return at;
}

// ---- The operations ----------------------------------------------------------------------------

bool SetWorkingDirectory(Layer*, OpParams* params) {
    // The working directory belongs to the whole process, so this changes how relative paths
    // resolve on every thread.
    if (!params->path)
        return Fail(File::kErrorBadArgument);
    const String::WideBuffer wide(params->path);
    return SetCurrentDirectoryW(wide) != FALSE;
}

// The record is freed whether or not the OS handle closes cleanly, so the handle must not be used
// or closed again after a failure. A record without an OS handle counts as closed.
bool Close(Layer*, OpParams* params) {
    OpenFile* record = RecordOf(params);
    if (!record)
        return Fail(File::kErrorBadArgument);
    // A failed close may mean that written data did not reach the file: it is reported.
    const bool closed = !HasOsHandle(record) || CloseHandle(record->osHandle) != FALSE;
    Memory::Free(record, 0, __FILE__, __LINE__, kTag);
    return closed ? true : Fail(File::kErrorWrite);
}

bool Reserved(Layer*, OpParams*) {
    return Fail(File::kErrorNotSupported);
}

// Text that must fit a caller's buffer whole: a cut path would name something else.
bool CopyOutUtf8(const WCHAR* text, char* buffer, uint32_t capacity) {
    size_t written = 0;
    // A result other than 0 means the text did not convert or fit. The buffer is then emptied, so
    // the caller finds no partial path in it; that needs a capacity of at least 1, which both
    // callers check beforehand.
    if (String::WideToUtf8(buffer, capacity, text, -1, &written, nullptr) != 0) {
        buffer[0] = 0;
        return Fail(File::kErrorBadArgument);
    }
    return true;
}

bool GetWorkingDirectory(Layer*, OpParams* params) {
    if (!params->textBuffer || params->textCapacity == 0)
        return Fail(File::kErrorBadArgument);
    WCHAR current[kPathCapacity];
    const DWORD length = GetCurrentDirectoryW(kPathCapacity, current);
    // When the buffer is too small, the system returns the size it needs instead of failing with
    // 0, so both ends of the range are tested.
    if (length == 0 || length >= kPathCapacity)
        return Fail(File::kErrorBadArgument);
    return CopyOutUtf8(current, params->textBuffer, params->textCapacity);
}

bool EnumerateDirectory(Layer*, OpParams* params) {
    if (!params->path || !params->enumerationCallback)
        return Fail(File::kErrorBadArgument);
    char pattern[kPatternCapacity];
    // The pattern adds a separator and '*', then the terminator: a path of 509 characters fills
    // the 512 bytes exactly, and 510 is refused.
    if (String::Length(params->path) + 2 >= sizeof(pattern))
        return Fail(File::kErrorBadArgument);
    String::Format(pattern, sizeof(pattern), "%s\\*", params->path);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(String::WideBuffer(pattern), &data);
    if (find == INVALID_HANDLE_VALUE)
        return Fail(File::kErrorBadArgument);
    do {
        const WCHAR* name = data.cFileName;
        // Skips the entries for the folder itself and its parent; a callback that descends into
        // folders would otherwise go round in circles.
        if ((name[0] == u'.' && name[1] == 0) || (name[0] == u'.' && name[1] == u'.' && name[2] == 0))
            continue;
        char utf8[kPathCapacity];
        String::WideToUtf8Z(utf8, sizeof(utf8), name);
        // The entry and its name live on this stack frame and are reused for the next file, so a
        // callback that wants to keep them has to copy them.
        File::DirectoryEntry entry = {
            params->path, utf8, params->enumerationContext,
            static_cast<uint8_t>((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0),
            static_cast<uint8_t>((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)};
        // A false from the callback ends the walk and becomes the result. The search handle has to
        // be closed on this way out as well.
        if (!params->enumerationCallback(&entry)) {
            FindClose(find);
            return false;
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

bool GetKind(Layer*, OpParams* params) {
    PathBuffer path;
    if (!BackslashPath(params->path, path) || !params->info)
        return Fail(File::kErrorBadArgument);
    const DWORD attributes = GetFileAttributesW(String::WideBuffer(path));
    // The invalid value has all bits set, so it would pass the directory test and must be ruled
    // out first. A path that can't be looked up is an answer, kKindNone, and not a failure.
    params->info->kind = attributes == INVALID_FILE_ATTRIBUTES     ? File::kKindNone
                         : (attributes & FILE_ATTRIBUTE_DIRECTORY) ? File::kKindDirectory
                                                                   : File::kKindFile;
    return true;
}

bool FlushFolder(const char* path) {
    PathBuffer folder;
    if (!BackslashPath(path, folder))
        return Fail(File::kErrorBadArgument);
    // Windows opens a folder only with backup semantics, and FlushFileBuffers needs write access.
    // Sharing everything keeps this short-lived handle from getting in the way of others using the
    // folder.
    const HANDLE handle = CreateFileW(String::WideBuffer(folder), GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return Report("Win32 Flush - %s", path, File::kErrorWrite);
    const bool flushed = FlushFileBuffers(handle) != FALSE;
    (void)CloseHandle(handle);  // the flush was what mattered
    return flushed ? true : Report("Win32 Flush - %s", path, File::kErrorWrite);
}

bool Flush(Layer*, OpParams* params) {
    // A path counts only when there is no handle; with both given, the open file is flushed.
    if (!params->handle && params->path)
        return FlushFolder(params->path);
    OpenFile* record = RecordOf(params);
    if (!HasOsHandle(record))
        return Fail(File::kErrorBadArgument);
    return FlushFileBuffers(record->osHandle) != FALSE;
}

// Works in two ways, and a path takes precedence over a handle. By path, the caller's own info is
// filled. By handle, params->info is pointed at the record's copy, which later refreshes change in
// place and Close frees.
bool GetFileInfo(Layer*, OpParams* params) {
    if (params->path) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!params->info || !GetFileAttributesExW(String::WideBuffer(params->path), GetFileExInfoStandard, &data))
            return Fail(File::kErrorBadArgument);
        File::Info& info = *params->info;
        // Clears what FillInfo leaves alone, so the name is null in a lookup by path.
        std::memset(&info, 0, sizeof(info));
        FillInfo(info, data);
        return true;
    }
    OpenFile* record = RecordOf(params);
    if (!record)
        return Fail(File::kErrorBadArgument);
    Refresh(record);
    params->info = &record->info;
    if (!record->info.name)
        record->info.name = record->name;
    return record->infoValid == kInfoValid;
}

bool GetFreeSpace(Layer*, OpParams* params) {
    if (!params->path || !params->path[0])
        return Fail(File::kErrorBadArgument);
    const String::WideBuffer wide(params->path);
    // The short form only for a path that fits its buffer; any other goes as it is.
    WCHAR shortPath[kShortPathCapacity];
    const WCHAR* folder = wide;
    if (String::Length(params->path) < kShortPathCapacity) {
        const DWORD length = GetShortPathNameW(wide, shortPath, kShortPathCapacity);
        // 0 means the short name could not be had, and 260 or more is the size that would be
        // needed. In both cases the buffer is unusable and the long path stays in use.
        if (length >= 1 && length < kShortPathCapacity)
            folder = shortPath;
    }
    // The space open to the calling user, which a disk quota can make smaller than the free space
    // of the whole volume.
    ULARGE_INTEGER freeToCaller;
    if (!GetDiskFreeSpaceExW(folder, &freeToCaller, nullptr, nullptr))
        return Fail(File::kErrorBadArgument);
    params->value = static_cast<int64_t>(freeToCaller.QuadPart);
    return true;
}

bool GetPosition(Layer*, OpParams* params) {
    OpenFile* record = RecordOf(params);
    if (!HasOsHandle(record))
        return Fail(File::kErrorBadArgument);
    LONG high = 0;
    const DWORD low = SetFilePointer(record->osHandle, 0, &high, FILE_CURRENT);
    // A low half of 0xFFFFFFFF is also a valid position, for example 4294967295, so only the last
    // error tells it from a failure.
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS)
        return Fail(File::kErrorBadArgument);
    params->value = static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32 | low);
    return true;
}

// Counts the leading characters that make up the root: 3 for "C:\x", 2 for "C:x", 0 for a relative
// path or one with a single leading separator. For "\\srv\data\x" it is 11, through the separator
// after the share. Without that separator, "\\srv\data" gives its length plus one, also 11.
bool GetRootChars(Layer*, OpParams* params) {
    const char* path = params->path;
    params->value = 0;
    if (!path || !path[0])
        return true;
    if (path[1] == ':') {
        params->value = IsSeparator(path[2]) ? 3 : 2;
    } else if (IsSeparator(path[0]) && IsSeparator(path[1])) {
        const char* server = String::FindFirstSeparator(path + 2, String::kUnbounded);
        const char* share = server ? String::FindFirstSeparator(server + 1, String::kUnbounded) : nullptr;
        params->value = share ? share - path + 1 : static_cast<int64_t>(String::Length(path)) + 1;
    }
    return true;
}

// A root alone doesn't count: "C:\" and "\\" fail, "C:\a" and "\\s" pass. The tests run left to
// right and stop at the terminator, so a short path is not read past its end.
bool IsAbsolutePath(Layer*, OpParams* params) {
    const char* path = params->path;
    if (path && IsSeparator(path[0]) && IsSeparator(path[1]) && path[2])
        return true;
    const bool letter = path && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
    if (letter && path[1] == ':' && IsSeparator(path[2]) && path[3])
        return true;
    return Fail(File::kErrorBadArgument);
}

// False means either writable or failed; only in the second case is the error word set here.
bool IsReadOnly(Layer*, OpParams* params) {
    if (!params->path)
        return Fail(File::kErrorBadArgument);
    const DWORD attributes = GetFileAttributesW(String::WideBuffer(params->path));
    // With all its bits set, the invalid value would otherwise read as read-only.
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Fail(File::kErrorBadArgument);
    return (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Resolves a path against the working directory and returns it with '/' as separator. The result
// goes to textBuffer whole, or that buffer is left empty.
bool MakeAbsolutePath(Layer*, OpParams* params) {
    if (!params->path || !params->textBuffer || params->textCapacity == 0)
        return Fail(File::kErrorBadArgument);
    WCHAR full[kPathCapacity];
    if (!_wfullpath(full, String::WideBuffer(params->path), kPathCapacity))
        return Fail(File::kErrorBadArgument);
    char* text = params->textBuffer;
    if (!CopyOutUtf8(full, text, params->textCapacity))
        return false;
    // Safe to do byte by byte in UTF-8, where no byte of a multi-byte character can equal a
    // backslash.
    for (char* c = text; *c; ++c) {
        if (*c == '\\')
            *c = '/';
    }
    const size_t inputLength = String::Length(params->path);
    size_t length = String::Length(text);
    // A trailing '/' on the input marks a folder and is kept in the result. Adding it takes room
    // for two more bytes: "C:/a" has length 4 and needs a capacity of 6.
    if (inputLength > 0 && params->path[inputLength - 1] == '/' && (length == 0 || text[length - 1] != '/')) {
        if (length + 2 > params->textCapacity) {
            text[0] = 0;
            return Fail(File::kErrorBadArgument);
        }
        text[length] = '/';
        text[length + 1] = 0;
    }
    return true;
}

// One folder: made now, or already there as a folder. A refusal is a failure unless the folder
// exists, and a file of that name is no folder.
bool CreateOne(const char* path, SECURITY_ATTRIBUTES* security) {
    const String::WideBuffer wide(path);
    if (CreateDirectoryW(wide, security))
        return true;
    // Read at once, since the attribute lookup below may replace it. Access denied is looked into
    // as well, because Windows can give that answer for a folder that exists, such as the root of
    // a drive.
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_ACCESS_DENIED)
        return false;
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// For "C:\a\b" with neither folder there, the walk cuts at index 4, finds "C:\a" missing, cuts at
// 2 and finds "C:" there. It then makes "C:\a" and finally the whole path. The work buffer is cut
// and mended in place, and must hold backslashes only, since that is what the second loop puts
// back.
bool CreateRecursively(PathBuffer& work, SECURITY_ATTRIBUTES* security) {
    const size_t end = String::Length(work);
    // Walk up to the nearest folder that exists, noting every separator cut on the way.
    size_t cuts[kPathCapacity];
    size_t cutCount = 0;
    size_t length = end;
    for (;;) {
        size_t position = length;
        while (position > 0 && !IsSeparator(work[position - 1]))
            --position;
        // No separator is left. A relative path can start from the working directory, but an
        // absolute one has run out of parents, as with a drive that doesn't exist.
        if (position == 0) {
            if (File::IsAbsolutePath(work))
                return false;
            break;
        }
        const char saved = work[position - 1];
        work[position - 1] = 0;
        const uint32_t kind = File::GetKind(work);
        work[position - 1] = saved;
        if (kind == File::kKindDirectory)
            break;
        // A file in the middle of the path can't hold folders, so the walk stops before anything
        // is made.
        if (kind == File::kKindFile)
            return false;
        cuts[cutCount++] = position - 1;
        length = position - 1;
    }
    // Then make every longer prefix, the whole path last.
    while (cutCount > 0) {
        const size_t cut = cuts[--cutCount];
        work[cut] = 0;
        const bool made = CreateOne(work, security);
        work[cut] = '\\';
        if (!made)
            return false;
    }
    // With a trailing separator the last cut has already made this folder; CreateOne accepts one
    // that exists, so the repeat does no harm.
    return CreateOne(work, security);
}

// Three ways to create: recursive makes missing parents, kOpenCreateNew fails if the folder
// exists, and the default accepts an existing folder. Recursive is tested first, so the flag has
// no effect with it. An existing folder keeps the access list it has.
bool CreateDirectory(Layer*, OpParams* params) {
    PathBuffer path;
    if (!BackslashPath(params->path, path))
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes = {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (params->secure) {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(String::WideBuffer(kSecureFolder), SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            return Fail(File::kErrorBadArgument);
        attributes.lpSecurityDescriptor = descriptor;
    }
    // Null means the system's default security. Otherwise the attributes point at the descriptor,
    // which must stay allocated until the last folder is made and is released with LocalFree after
    // that.
    SECURITY_ATTRIBUTES* security = descriptor ? &attributes : nullptr;
    bool result;
    if (params->recursive) {
        result = CreateRecursively(path, security);
        if (!result)
            Error::SetLastError(File::kErrorBadArgument);
    } else if (params->openFlags & File::kOpenCreateNew) {
        result = CreateDirectoryW(String::WideBuffer(path), security) != FALSE;
    } else {
        result = CreateOne(path, security);
    }
    if (descriptor)
        LocalFree(descriptor);
    return result;
}

bool Move(Layer*, OpParams* params) {
    PathBuffer source, destination;
    if (!BackslashPath(params->path, source) || !BackslashPath(params->secondPath, destination))
        return false;
    // MoveFileW refuses a destination that exists. It can carry a file to another volume, but not
    // a folder.
    return MoveFileW(String::WideBuffer(source), String::WideBuffer(destination)) != FALSE;
}

// A free name beside the destination, which the copy fills before it replaces the destination.
bool OpenStaging(const char* destination, PathBuffer& staging, File::Handle& handle) {
    // Tries the suffixes .~copy0 to .~copy99, so a file left behind by an earlier copy costs one
    // attempt and is not overwritten.
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (String::Format(staging, sizeof(staging), "%s.~copy%d", destination, attempt) + 1 >= sizeof(staging))
            return false;
        if (File::Open(staging, File::kOpenWriteCreateOnly, handle))
            return true;
        // The name is free and still could not be created, so the trouble lies elsewhere, perhaps
        // a missing folder, and other numbers would not help.
        if (File::GetKind(staging) == File::kKindNone)
            return false;
    }
    return false;
}

bool CopyBytes(File::Handle source, File::Handle destination) {
    // Taken once, before the first block: bytes appended to the source during the copy are not
    // copied.
    const uint64_t size = File::GetFileInfoPtr(source)->size;
    if (size == ~0ull)
        return Fail(File::kErrorRead);
    if (size == 0)
        return true;
    // A small file gets a buffer of its own size. One of 26214400 bytes goes through in blocks of
    // 10485760, 10485760 and 5242880.
    const size_t blockSize = size < kCopyBlock ? static_cast<size_t>(size) : kCopyBlock;
    void* buffer = Memory::Allocate(blockSize, 0, __FILE__, __LINE__, kTag);
    bool ok = true;
    for (uint64_t offset = 0; ok && offset < size;) {
        const uint64_t remaining = size - offset;
        uint32_t read = remaining < kCopyBlock ? static_cast<uint32_t>(remaining) : kCopyBlock;
        // A source that ends early gives 0 bytes: the copy fails rather than waits forever.
        if (!File::ReadFromOffset(source, buffer, static_cast<int64_t>(offset), read, 0) || read == 0) {
            ok = Fail(File::kErrorRead);
            break;
        }
        uint32_t written = read;
        if (!File::WriteToOffset(destination, buffer, static_cast<int64_t>(offset), written, 0) || written != read) {
            ok = Fail(File::kErrorWrite);
            break;
        }
        // Advances by what was read, not by what was asked for, so a short read just makes the
        // next block start earlier.
        offset += read;
    }
    Memory::Free(buffer, 0, __FILE__, __LINE__, kTag);
    return ok;
}

// Without overwrite the destination is created directly and an existing one is refused. With it,
// the bytes go to a staging file in the same folder, which is then moved over the destination.
bool Copy(Layer*, OpParams* params) {
    PathBuffer source, destination, staging;
    if (!BackslashPath(params->path, source) || !BackslashPath(params->secondPath, destination))
        return false;
    File::Handle in = nullptr, out = nullptr;
    if (!File::Open(source, File::kOpenReadExisting, in))
        return Fail(File::kErrorCopySource);
    // With overwrite the old destination stays whole until the new one is complete.
    const bool opened = params->overwrite ? OpenStaging(destination, staging, out)
                                          : File::Open(destination, File::kOpenWriteCreateOnly, out);
    if (!opened) {
        (void)File::Close(in);  // only read from: nothing of it can be lost
        return Fail(File::kErrorOpen);
    }
    // The file this call created, and so the one to delete on failure. The staging buffer is
    // filled only when overwriting and isn't read otherwise.
    const char* target = params->overwrite ? staging : destination;
    bool ok = CopyBytes(in, out);
    (void)File::Close(in);  // only read from
    // A copy whose destination does not close cleanly may not hold what was written.
    if (!File::Close(out) && ok)
        ok = Fail(File::kErrorWrite);
    if (ok && params->overwrite &&
        !MoveFileExW(String::WideBuffer(staging), String::WideBuffer(destination), MOVEFILE_REPLACE_EXISTING))
        ok = Fail(File::kErrorOpen);
    // The failure is what the caller hears; a partial copy that will not go away stays behind.
    if (!ok)
        (void)File::Delete(target);
    return ok;
}

// Opens a file and hands back a record. If params already carries one, it is reused and keeps the
// name it was made with, and its old OS handle is closed only once the new one is open.
bool Open(Layer*, OpParams* params) {
    PathBuffer path;
    if (!BackslashPath(params->path, path))
        return false;
    HANDLE osHandle = CreateFor(path, params->openFlags, false);
    if (osHandle == INVALID_HANDLE_VALUE)
        return Report("Win32 Open - %s", path, File::kErrorOpen);
    OpenFile* record = RecordOf(params);
    const bool fresh = !record;
    if (fresh) {
        const size_t length = String::Length(path);
        // The name shares the record's allocation, so one Free releases both. Since record->name
        // points into the record itself, a record must not be copied or moved in memory.
        record = static_cast<OpenFile*>(
            Memory::Allocate(sizeof(OpenFile) + length, Memory::kFlagZero, __FILE__, __LINE__, kTag));
        std::memcpy(record->nameChars, path, length + 1);
        record->name = record->nameChars;
    } else if (HasOsHandle(record)) {
        CloseHandle(record->osHandle);
    }
    // Has to be stored before the append step below, which is given the record as its handle.
    record->osHandle = osHandle;
    record->openFlags = params->openFlags;
    // What the file's record says is read when it is first asked for: most files are written
    // and closed without that.
    record->infoValid = kInfoUnread;
    record->info.name = record->name;
    // From the end itself, not from a size that may be stale: an append never writes over data.
    if ((params->openFlags & File::kOpenAppend) && !File::SetPosition(record, 0, 2)) {
        CloseHandle(record->osHandle);  // nothing written through it yet
        record->osHandle = INVALID_HANDLE_VALUE;
        // Only a record made in this call is freed. One passed in still belongs to the caller and
        // stays behind without an OS handle.
        if (fresh)
            Memory::Free(record, 0, __FILE__, __LINE__, kTag);
        return Report("Win32 Open - %s", path, File::kErrorOpen);
    }
    params->handle = record;
    return true;
}

bool Read(Layer*, OpParams* params) {
    return ReadPrimitive(RecordOf(params), params, nullptr);
}

// The offset comes in params->value. The system still moves the file position past the bytes read,
// so a plain Read afterwards goes on from there.
bool ReadFromOffset(Layer*, OpParams* params) {
    OVERLAPPED at = At(params->value);
    return ReadPrimitive(RecordOf(params), params, &at);
}

bool RemoveDirectory(Layer*, OpParams* params) {
    if (params->recursive)
        return File::RemoveDirectoryRecursive(params->path, false);
    PathBuffer path;
    if (!BackslashPath(params->path, path))
        return false;
    // Removes an empty folder only; one with contents needs the recursive form above.
    return RemoveDirectoryW(String::WideBuffer(path)) != FALSE;
}

bool Reopen(Layer*, OpParams* params) {
    OpenFile* record = RecordOf(params);
    if (!record)
        return Fail(File::kErrorBadArgument);
    // Flags from the first open carry over and new ones are added, so a reopen can't take access
    // away. Write-through is the exception: it lapses unless asked for again.
    const uint32_t flags = (record->openFlags & ~File::kOpenWriteThrough) | params->openFlags;
    // Closed before the new open, because the old handle's share mode could refuse the access now
    // wanted. The new handle starts at offset 0.
    if (HasOsHandle(record))
        CloseHandle(record->osHandle);
    record->osHandle = CreateFor(record->name, flags, true);
    if (record->osHandle != INVALID_HANDLE_VALUE) {
        record->openFlags = flags;
        return true;
    }
    // The old handle is gone: take the file again as it was opened, else hold no handle at all,
    // so that nothing later uses a closed one.
    record->osHandle = CreateFor(record->name, record->openFlags, true);
    return Report("Win32 Close", nullptr, File::kErrorOpen);
}

// Windows sets the end of a file at its current position, so the position is saved, moved to the
// wanted end and put back. The value follows moveMethod: 0 with method 1 cuts the file where it
// stands. A saved position of 800 is restored even if the file now ends at 500.
bool SetSize(Layer*, OpParams* params) {
    OpenFile* record = RecordOf(params);
    int64_t saved = 0;
    if (!HasOsHandle(record) || !File::GetPosition(record, saved) ||
        !File::SetPosition(record, params->value, params->moveMethod))
        return Fail(File::kErrorBadArgument);
    const BOOL ok = SetEndOfFile(record->osHandle);
    // A position left at the new end would put the next write in the wrong place.
    const bool restored = File::SetPosition(record, saved, 0);
    // Set even on failure, when the size may or may not have changed.
    record->infoValid = kInfoStale;
    return ok != FALSE && restored;
}

// Handles one mask bit after another and clears each when done. A bit left over makes the result
// false, although the changes before it have been applied.
bool SetFileInfo(Layer*, OpParams* params) {
    uint32_t mask = params->setMask;
    OpenFile* record = RecordOf(params);
    if (mask & File::kSetModified) {
        if (!HasOsHandle(record) || !params->info)
            return Fail(File::kErrorBadArgument);
        if (record->infoValid == kInfoUnread)
            Refresh(record);  // the time set stands in the record until the next write, as it did
        const FILETIME modified = Time::TimestampToFILETIME(params->info->modified);
        if (!SetFileTime(record->osHandle, nullptr, nullptr, &modified))
            return Fail(File::kErrorBadArgument);
        record->info.modified = params->info->modified;
        mask &= ~File::kSetModified;
    }
    if (mask & File::kSetAttributes) {
        // Attributes are set by name, so no open file is needed; a given path goes before the
        // record's own name.
        const char* path = params->path ? params->path : record ? record->name : nullptr;
        if (!path || !params->info ||
            !SetFileAttributesW(String::WideBuffer(path), ToWin32Attributes(params->info->attributes)))
            return Fail(File::kErrorBadArgument);
        mask &= ~File::kSetAttributes;
    }
    return mask == 0;
}

bool SetPosition(Layer*, OpParams* params) {
    OpenFile* record = RecordOf(params);
    if (!HasOsHandle(record))
        return Fail(File::kErrorBadArgument);
    // 0 counts from the start, 1 from the current position, and any other value from the end.
    const DWORD method = params->moveMethod == 0 ? FILE_BEGIN : params->moveMethod == 1 ? FILE_CURRENT : FILE_END;
    // The high half carries the sign: -1 becomes high -1 and low 0xFFFFFFFF, which is how a move
    // backwards from the end is expressed.
    LONG high = static_cast<LONG>(params->value >> 32);
    const DWORD low = SetFilePointer(record->osHandle, static_cast<LONG>(params->value), &high, method);
    return low != INVALID_SET_FILE_POINTER || GetLastError() == ERROR_SUCCESS;
}

bool Delete(Layer*, OpParams* params) {
    PathBuffer path;
    if (!BackslashPath(params->path, path))
        return false;
    return DeleteFileW(String::WideBuffer(path)) != FALSE;
}

bool Write(Layer*, OpParams* params) {
    return WritePrimitive(RecordOf(params), params, nullptr);
}

// Writes at the offset in params->value, which also moves the file position to the end of the
// bytes written.
bool WriteToOffset(Layer*, OpParams* params) {
    OVERLAPPED at = At(params->value);
    return WritePrimitive(RecordOf(params), params, &at);
}

// Succeeds without doing anything, as open records belong to whoever holds their handles.
bool Shutdown(Layer*, OpParams*) {
    return true;
}

// Requests index this table by op number, so the order is fixed and must match the other layers.
// All entries have the same type, so the compiler won't notice two that are swapped. The throttle
// layer, for one, expects Read and ReadFromOffset at indexes 18 and 19. The layer below is null
// because this is the bottom.
const Layer kTemplate = {
    &kTemplate,
    nullptr,
    {SetWorkingDirectory,
     Close,
     Reserved,
     GetWorkingDirectory,
     EnumerateDirectory,
     GetKind,
     Flush,
     GetFileInfo,
     GetFreeSpace,
     GetPosition,
     GetRootChars,
     IsAbsolutePath,
     IsReadOnly,
     MakeAbsolutePath,
     CreateDirectory,
     Move,
     Copy,
     Open,
     Read,
     ReadFromOffset,
     RemoveDirectory,
     Reopen,
     SetSize,
     SetFileInfo,
     SetPosition,
     Delete,
     Write,
     WriteToOffset,
     Shutdown},
};

// The bottom layer keeps the file module up while anything can still reach it.
Using::ModuleUse g_fileUse("Halvorix::File");

}  // namespace

const File::Layer& Template() {
    return kTemplate;
}

// The OS handle stays the record's: a caller must not close it, and it is out of date after a
// Reopen or Close. A null handle gives INVALID_HANDLE_VALUE, the same as a record that holds none.
HANDLE GetOSHandle(File::Handle handle) {
    const auto* record = static_cast<const OpenFile*>(handle);
    return record != nullptr ? record->osHandle : INVALID_HANDLE_VALUE;
}

}  // namespace File_Win32
