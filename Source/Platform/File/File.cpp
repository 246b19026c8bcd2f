// Open files: CreateFileW and what works on the handles it returns.
#include "Platform/File/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/File/FileHost.h"
#include "Platform/Core/LastError.h"

namespace Platform {
namespace {

// Signalled, as a file with no transfer under way is.
class FileObject : public Waitable {
public:
    FileObject(int descriptor, FileId id, DWORD access, bool writesAttributes, bool appendsOnly)
        : m_descriptor(descriptor),
          m_id(id),
          m_access(access),
          m_writesAttributes(writesAttributes),
          m_appendsOnly(appendsOnly) {}

    ~FileObject() override {
        if (m_writingBehind && m_unwritten.load() != 0)
            StartWriteBack();
        close(m_descriptor);
        if (m_registered)
            RemoveOpen(m_id, this);
    }

    DWORD Register(DWORD share) {
        const DWORD error = AddOpen(m_id, m_access, share, this);
        m_registered = error == 0;
        return error;
    }

    // For transfers at an offset and queries: the descriptor's own position does not matter.
    int Descriptor() const { return m_descriptor; }
    // For what uses or moves the position: first gives it where the last transfer at an offset
    // left it, as Windows moves a handle's position with each of them.
    int PositionedDescriptor() {
        const int64_t left = m_left.exchange(kNoneLeft);
        if (left != kNoneLeft)
            (void)lseek(m_descriptor, static_cast<off_t>(left), SEEK_SET);
        return m_descriptor;
    }
    // A transfer at an offset ended at position: no seek until something asks for the position.
    void LeavePosition(uint64_t position) { m_left.store(static_cast<int64_t>(position)); }
    bool Reads() const { return (m_access & kAccessRead) != 0; }
    bool Writes() const { return (m_access & kAccessWrite) != 0; }
    bool WritesAttributes() const { return m_writesAttributes; }
    // Opened with FILE_APPEND_DATA but not FILE_WRITE_DATA: every write goes to the end.
    bool AppendsOnly() const { return m_appendsOnly; }
    bool IsSignalled() const override { return true; }
    // Windows' cache writes a large file's new bytes to the disk behind its writer, and the rest
    // when the handle closes; this system would keep them until a flush or its own timer (half a
    // minute), and a flush of the volume then waits for all of them at once. Small files are left
    // to the system: most are gone before it would write them.
    void Wrote(uint64_t bytes) {
        if (m_unwritten.fetch_add(bytes) + bytes < kWriteBehind)
            return;
        m_writingBehind = true;
        StartWriteBack();
    }

private:
    static constexpr uint64_t kWriteBehind = uint64_t(1) << 20;

    void StartWriteBack() {
        m_unwritten.store(0);
        (void)sync_file_range(m_descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);  // starts the writes, waits for none
    }

    std::atomic<uint64_t> m_unwritten{0};
    std::atomic<bool> m_writingBehind{false};

    static constexpr int64_t kNoneLeft = -1;

    int m_descriptor;
    std::atomic<int64_t> m_left{kNoneLeft};
    FileId m_id;
    DWORD m_access;
    bool m_writesAttributes;
    bool m_appendsOnly;
    bool m_registered = false;
};

HANDLE Fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

BOOL FailBool(DWORD error) {
    SetLastError(error);
    return FALSE;
}

bool AppendsOnly(DWORD access) {
    return (access & FILE_APPEND_DATA) && !(access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA));
}

DWORD DataAccess(DWORD access) {
    DWORD result = 0;
    if (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA))
        result |= kAccessRead;
    if (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA))
        result |= kAccessWrite;
    if (access & (DELETE | GENERIC_ALL))
        result |= kAccessDelete;
    return result;
}

const DWORD kCreationAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                  FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::shared_ptr<FileObject> FileOf(HANDLE file) {
    return ReferenceHandleAs<FileObject>(file);
}

// The file of a handle that may read (or write) count bytes at buffer; null with the last error.
std::shared_ptr<FileObject> Transferring(HANDLE file, bool writes, const void* buffer, DWORD count) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return nullptr;
    if (!(writes ? object->Writes() : object->Reads())) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!buffer && count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return object;
}

uint64_t OffsetOf(const OVERLAPPED& overlapped) {
    return static_cast<uint64_t>(overlapped.OffsetHigh) << 32 | overlapped.Offset;
}

// The offset that asks a write to go to the end of the file.
const uint64_t kEndOfFile = 0xFFFFFFFFFFFFFFFFull;

// Transfers until count bytes are done, the end of the file is reached or an error comes; the
// bytes done so far are kept in done either way.
template <class Transfer>
[[nodiscard]] bool TransferAll(Transfer transfer, DWORD count, DWORD& done) {
    done = 0;
    while (done < count) {
        const ssize_t result = transfer(done, count - done);
        if (result < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (result == 0)
            break;
        done += static_cast<DWORD>(result);
    }
    return true;
}

[[nodiscard]] bool Seek(int descriptor, int64_t distance, DWORD method, int64_t& position) {
    int64_t base;
    if (method == FILE_BEGIN) {
        base = 0;
    } else if (method == FILE_CURRENT) {
        base = lseek(descriptor, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        struct stat status;
        base = fstat(descriptor, &status) == 0 ? status.st_size : -1;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (base < 0) {
        SetLastError(ErrnoToWin32(errno));
        return false;
    }
    if (__builtin_add_overflow(base, distance, &position)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return false;
    }
    if (lseek(descriptor, position, SEEK_SET) < 0) {
        SetLastError(ErrnoToWin32(errno));
        return false;
    }
    return true;
}

// Emptying a file that is empty already only marks it written. ext4 writes back on its close
// every file truncated to nothing (a guard for programs that rewrite a file in place), which
// would cost an install one flush per file it fills; the commit flushes the volume once instead.
bool Truncate(int descriptor, const struct stat& status) {
    if (status.st_size != 0)
        return ftruncate(descriptor, 0) == 0;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    return futimens(descriptor, times) == 0;
}

// A folder's handle: its descriptor only flushes, as a read or write on it fails.
HANDLE OpenFolder(const HostPath& resolved, DWORD access, DWORD shareMode) {
    const int descriptor = open(resolved.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return Fail(ErrnoToWin32(errno));
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        const DWORD error = ErrnoToWin32(errno);
        close(descriptor);
        return Fail(error);
    }
    auto object = std::make_shared<FileObject>(descriptor, IdOf(status), DataAccess(access), false, false);
    if (const DWORD error = object->Register(shareMode))
        return Fail(error);
    return CreateHandle(std::move(object));
}

}  // namespace

int DuplicateFileDescriptor(HANDLE file, DWORD* access) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return -1;
    const int descriptor = dup(object->PositionedDescriptor());
    if (descriptor < 0) {
        SetLastError(ErrnoToWin32(errno));
        return -1;
    }
    *access = (object->Reads() ? kAccessRead : 0) | (object->Writes() ? kAccessWrite : 0);
    return descriptor;
}

}  // namespace Platform

using namespace Platform;

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE) {
    if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING)
        return Fail(ERROR_INVALID_PARAMETER);
    const HostPath resolved = ResolvePath(path);
    if (resolved.error)
        return Fail(resolved.error);
    if (resolved.exists && disposition == CREATE_NEW)
        return Fail(ERROR_FILE_EXISTS);
    const bool isFolder = resolved.exists && S_ISDIR(resolved.status.st_mode);
    if (isFolder)
        return (flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) && disposition == OPEN_EXISTING
                   ? OpenFolder(resolved, access, shareMode)
                   : Fail(ERROR_ACCESS_DENIED);
    if (resolved.trailingSeparator)
        return Fail(ERROR_INVALID_NAME);

    const DWORD dataAccess = DataAccess(access);
    const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    int flags = O_CLOEXEC | ((dataAccess & kAccessWrite) || truncates ? O_RDWR : O_RDONLY);
    if (flagsAndAttributes & FILE_FLAG_WRITE_THROUGH)
        flags |= O_DSYNC;
    if (AppendsOnly(access))
        flags |= O_APPEND;
    const DWORD requested = flagsAndAttributes & kCreationAttributes;

    int descriptor;
    DWORD lastError = 0;
    if (resolved.exists) {
        if (IsDeletePending(IdOf(resolved.status)))
            return Fail(ERROR_ACCESS_DENIED);
        // Opening changes nothing yet: the file is judged by what it is once open (below).
        descriptor = open(resolved.host.c_str(), flags);
        if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
            lastError = ERROR_ALREADY_EXISTS;
    } else {
        if (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)
            return Fail(ERROR_FILE_NOT_FOUND);
        // Windows lets a user run the files he writes (the execute right of the folders' inherited
        // permissions); here a program is a host file with execute permission, so new files have it.
        const mode_t mode = (requested & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
        descriptor = open(resolved.host.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (descriptor < 0 && errno == EEXIST)
            return Fail(ERROR_FILE_EXISTS);
    }
    if (descriptor < 0)
        return Fail(ErrnoToWin32(errno));

    // The file's identity decides its sharing: without it nothing may be opened.
    struct stat status;
    if (fstat(descriptor, &status) != 0) {
        const DWORD error = ErrnoToWin32(errno);
        close(descriptor);
        return Fail(error);
    }
    // A file just made has nothing stored beside it; one that was there is asked once.
    const DWORD attributes = resolved.exists ? GetEntryAttributes(descriptor, status) : GetNewEntryAttributes(status);
    const bool readOnlyRefuses = (attributes & FILE_ATTRIBUTE_READONLY) && ((dataAccess & kAccessWrite) || truncates);
    // Windows will not let a plain create replace a hidden or system file.
    const bool hiddenRefuses = resolved.exists && disposition == CREATE_ALWAYS &&
                               (attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM) & ~requested);
    if (resolved.exists && (readOnlyRefuses || hiddenRefuses)) {
        close(descriptor);
        return Fail(ERROR_ACCESS_DENIED);
    }
    auto object = std::make_shared<FileObject>(descriptor, IdOf(status), dataAccess,
                                               (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_ATTRIBUTES)) != 0,
                                               AppendsOnly(access));
    if (const DWORD error = object->Register(shareMode))
        return Fail(error);
    if (truncates && resolved.exists && !Truncate(descriptor, status))
        return Fail(ErrnoToWin32(errno));
    if (disposition == CREATE_ALWAYS || !resolved.exists) {
        const DWORD wanted = requested | FILE_ATTRIBUTE_ARCHIVE;
        // The file is made and open; attributes that cannot be stored read back as the defaults.
        if (wanted != attributes)
            (void)SetEntryAttributes(resolved.host, status, wanted);
    }
    HANDLE handle = CreateHandle(std::move(object));
    SetLastError(lastError);
    return handle;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
    if (read)
        *read = 0;
    std::shared_ptr<FileObject> object = Transferring(file, false, buffer, count);
    if (!object)
        return FALSE;
    char* bytes = static_cast<char*>(buffer);
    DWORD done = 0;
    if (!overlapped) {
        const int descriptor = object->PositionedDescriptor();
        const bool ok =
            TransferAll([&](DWORD at, DWORD size) { return ::read(descriptor, bytes + at, size); }, count, done);
        if (read)
            *read = done;
        return ok ? TRUE : FailBool(ErrnoToWin32(errno));
    }
    const int descriptor = object->Descriptor();
    const uint64_t offset = OffsetOf(*overlapped);
    const bool ok = TransferAll(
        [&](DWORD at, DWORD size) { return pread(descriptor, bytes + at, size, static_cast<off_t>(offset + at)); },
        count, done);
    const int transferError = errno;
    object->LeavePosition(offset + done);
    overlapped->InternalHigh = done;
    if (read)
        *read = done;
    if (!ok) {
        overlapped->Internal = 0xC0000185;  // an I/O error
        return FailBool(ErrnoToWin32(transferError));
    }
    if (done == 0 && count > 0) {
        overlapped->Internal = 0xC0000011;  // the end of the file
        return FailBool(ERROR_HANDLE_EOF);
    }
    overlapped->Internal = 0;
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    if (written)
        *written = 0;
    std::shared_ptr<FileObject> object = Transferring(file, true, buffer, count);
    if (!object)
        return FALSE;
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    bool ok;
    if (overlapped && !object->AppendsOnly()) {
        const int descriptor = object->Descriptor();
        uint64_t offset = OffsetOf(*overlapped);
        struct stat status;
        if (offset == kEndOfFile)
            offset = fstat(descriptor, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
        ok = TransferAll(
            [&](DWORD at, DWORD size) { return pwrite(descriptor, bytes + at, size, static_cast<off_t>(offset + at)); },
            count, done);
        const int transferError = errno;
        object->LeavePosition(offset + done);
        overlapped->Internal = ok ? 0 : 0xC0000185;
        overlapped->InternalHigh = done;
        errno = transferError;
    } else {
        const int descriptor = object->PositionedDescriptor();
        ok = TransferAll([&](DWORD at, DWORD size) { return ::write(descriptor, bytes + at, size); }, count, done);
        if (overlapped) {
            overlapped->Internal = ok ? 0 : 0xC0000185;
            overlapped->InternalHigh = done;
        }
    }
    if (written)
        *written = done;
    if (!ok)
        return FailBool(ErrnoToWin32(errno));
    object->Wrote(done);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return INVALID_SET_FILE_POINTER;
    const int64_t move = distanceHigh
                             ? static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(*distanceHigh)) << 32 |
                                                    static_cast<uint32_t>(distance))
                             : static_cast<int64_t>(distance);
    int64_t position;
    if (!Seek(object->PositionedDescriptor(), move, method, position))
        return INVALID_SET_FILE_POINTER;
    if (distanceHigh)
        *distanceHigh = static_cast<LONG>(position >> 32);
    const DWORD low = static_cast<DWORD>(position);
    if (low == INVALID_SET_FILE_POINTER)
        SetLastError(ERROR_SUCCESS);
    return low;
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    int64_t position;
    if (!Seek(object->PositionedDescriptor(), distance.QuadPart, method, position))
        return FALSE;
    if (newPosition)
        newPosition->QuadPart = position;
    return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    if (!object->Writes())
        return FailBool(ERROR_ACCESS_DENIED);
    const off_t position = lseek(object->PositionedDescriptor(), 0, SEEK_CUR);
    if (position < 0 || ftruncate(object->Descriptor(), position) != 0)
        return FailBool(ErrnoToWin32(errno));
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file, &size))
        return INVALID_FILE_SIZE;
    if (sizeHigh)
        *sizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    const DWORD low = static_cast<DWORD>(size.QuadPart);
    if (low == INVALID_FILE_SIZE)
        SetLastError(ERROR_SUCCESS);
    return low;
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    struct stat status;
    if (fstat(object->Descriptor(), &status) != 0)
        return FailBool(ErrnoToWin32(errno));
    if (size)
        size->QuadPart = status.st_size;
    return TRUE;
}

namespace {

LONGLONG Ticks(const struct timespec& time) {
    const FILETIME value = ToFileTime(time);
    return LONGLONG(ULONGLONG(value.dwHighDateTime) << 32 | value.dwLowDateTime);
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    if (!information)
        return FailBool(ERROR_INVALID_PARAMETER);
    struct stat status;
    if (fstat(object->Descriptor(), &status) != 0)
        return FailBool(ErrnoToWin32(errno));
    *information = BY_HANDLE_FILE_INFORMATION{};
    information->dwFileAttributes = GetEntryAttributes(object->Descriptor(), status);
    information->ftCreationTime = GetCreationTime(object->Descriptor(), status);
    information->ftLastAccessTime = ToFileTime(status.st_atim);
    information->ftLastWriteTime = ToFileTime(status.st_mtim);
    information->dwVolumeSerialNumber = static_cast<DWORD>(status.st_dev);
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    information->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    information->nFileSizeLow = static_cast<DWORD>(size);
    information->nNumberOfLinks = static_cast<DWORD>(status.st_nlink);
    const uint64_t inode = static_cast<uint64_t>(status.st_ino);
    information->nFileIndexHigh = static_cast<DWORD>(inode >> 32);
    information->nFileIndexLow = static_cast<DWORD>(inode);
    return TRUE;
}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID information, DWORD size) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    const bool basic = infoClass == FileBasicInfo && size >= sizeof(FILE_BASIC_INFO);
    const bool id = infoClass == FileIdInfo && size >= sizeof(FILE_ID_INFO);
    if (information == nullptr || (!basic && !id))
        return FailBool(ERROR_INVALID_PARAMETER);
    struct stat status;
    if (fstat(object->Descriptor(), &status) != 0)
        return FailBool(ErrnoToWin32(errno));
    if (id) {
        FILE_ID_INFO* out = static_cast<FILE_ID_INFO*>(information);
        *out = FILE_ID_INFO{};
        out->VolumeSerialNumber = ULONGLONG(status.st_dev);
        const ULONGLONG inode = ULONGLONG(status.st_ino);
        std::memcpy(out->FileId.Identifier, &inode, sizeof(inode));
        return TRUE;
    }
    FILE_BASIC_INFO* out = static_cast<FILE_BASIC_INFO*>(information);
    const FILETIME created = GetCreationTime(object->Descriptor(), status);
    out->CreationTime.QuadPart = LONGLONG(ULONGLONG(created.dwHighDateTime) << 32 | created.dwLowDateTime);
    out->LastAccessTime.QuadPart = Ticks(status.st_atim);
    out->LastWriteTime.QuadPart = Ticks(status.st_mtim);
    out->ChangeTime.QuadPart = Ticks(status.st_ctim);
    // The entry behind the descriptor, whatever name it has now.
    out->FileAttributes = GetEntryAttributes(object->Descriptor(), status);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    if (!object->Writes())
        return FailBool(ERROR_ACCESS_DENIED);
    if (fsync(object->Descriptor()) != 0 && errno != EINVAL)
        return FailBool(ErrnoToWin32(errno));
    return TRUE;
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    struct stat status;
    if (fstat(object->Descriptor(), &status) != 0)
        return FailBool(ErrnoToWin32(errno));
    if (creation)
        *creation = GetCreationTime(object->Descriptor(), status);
    if (lastAccess)
        *lastAccess = ToFileTime(status.st_atim);
    if (lastWrite)
        *lastWrite = ToFileTime(status.st_mtim);
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
    std::shared_ptr<FileObject> object = FileOf(file);
    if (!object)
        return FALSE;
    if (!object->WritesAttributes())
        return FailBool(ERROR_ACCESS_DENIED);
    // Zero leaves a time alone, and so does all ones (which asks Windows to stop updating it).
    auto given = [](const FILETIME* time) {
        return time && !IsZero(*time) && !(time->dwLowDateTime == 0xFFFFFFFFu && time->dwHighDateTime == 0xFFFFFFFFu);
    };
    struct timespec times[2];
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (given(lastAccess))
        times[0] = FromFileTime(*lastAccess);
    if (given(lastWrite))
        times[1] = FromFileTime(*lastWrite);
    if ((given(lastAccess) || given(lastWrite)) && futimens(object->Descriptor(), times) != 0)
        return FailBool(ErrnoToWin32(errno));
    if (given(creation) && !SetCreationTime(object->Descriptor(), *creation))
        return FailBool(ErrnoToWin32(errno));
    return TRUE;
}
