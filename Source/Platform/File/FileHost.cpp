/*
 * Supplies what Windows callers expect of a file and the host does not keep in that form: error
 * codes, attributes, creation times, share modes and deletion on last close. Attributes and
 * creation times are stored in extended attributes, or in a process table keyed by device and
 * inode where the file system has none, and reads merge them with the mode bits and host times.
 * Opens are recorded by AddOpen and taken out by RemoveOpen with the same owner. DeleteWhenClosed
 * marks a file that is open, and the RemoveOpen that drops its last open deletes it. Each of the
 * two tables has its own mutex.
 */
#include "Platform/File/FileHost.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/Core/LastError.h"

namespace Platform {

// Several host errors share one Windows code, so the result cannot be mapped back. Anything not
// listed becomes ERROR_INVALID_FUNCTION.
DWORD ErrnoToWin32(int error) {
    switch (error) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        // Some part of the path before the last name is not a folder, hence the path error and not
        // the file error.
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

namespace {

const char kAttributesName[] = "user.hx.attributes";
const char kCreatedName[] = "user.hx.created";

// Host file systems without extended attributes keep the bits here instead, by file identity.
struct SideTable {
    // Guards both maps.
    std::mutex lock;
    // Hosts reuse inode numbers, so a record must go with its file or a later file would inherit
    // it; ForgetEntry does that.
    std::map<std::pair<dev_t, ino_t>, DWORD> attributes;
    std::map<std::pair<dev_t, ino_t>, uint64_t> created;
};

SideTable& Side() {
    static SideTable* table = new SideTable;  // never destroyed: used from static destructors
    return *table;
}

// Only this failure sends a caller to the side table. Another failure, such as no value being
// stored, gives the default on a read and an error on a write.
bool NoExtendedAttributes(int error) {
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Identity and not path, so a record outlives a rename and is shared by hard links.
std::pair<dev_t, ino_t> Key(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

DWORD DefaultStored(const struct stat& status) {
    return S_ISDIR(status.st_mode) ? 0 : FILE_ATTRIBUTE_ARCHIVE;
}

// The bits other than directory (and a file's read-only) as stored, from what getxattr gave
// (length, bytes); defaults when none are.
DWORD StoredAttributes(ssize_t length, const unsigned char* bytes, const struct stat& status) {
    // Lowest byte first, as SetEntryAttributes writes it: 06 00 00 00 is 0x6, hidden and system.
    if (length == 4)
        return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<DWORD>(bytes[3]) << 24;
    // Relies on errno from the caller's getxattr or fgetxattr, so no other library call may come
    // between that call and this test.
    if (length < 0 && NoExtendedAttributes(errno)) {
        SideTable& side = Side();
        std::lock_guard<std::mutex> hold(side.lock);
        auto found = side.attributes.find(Key(status));
        if (found != side.attributes.end())
            return found->second;
    }
    return DefaultStored(status);
}

DWORD WithHostBits(DWORD attributes, const struct stat& status, bool isLink) {
    if (S_ISDIR(status.st_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else {
        // For files the mode decides, whatever was stored: 0444 is read-only, 0644 is not. One
        // write bit, even for group or others, is enough to count as writable.
        attributes &= ~FILE_ATTRIBUTE_READONLY;
        if ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (isLink)
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // FILE_ATTRIBUTE_NORMAL stands only alone, in place of 0.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// What a caller may set. The directory, reparse and normal bits are worked out on reading, so
// setting FILE_ATTRIBUTE_NORMAL alone stores 0.
const DWORD kStoredBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// 1970 counted from 1601 in units of 100 ns: 11,644,473,600 seconds times 10,000,000.
const uint64_t kUnixEpochTicks = 116444736000000000ull;

}  // namespace

// getxattr follows links, so a link shows its target's stored bits plus the reparse bit.
DWORD GetEntryAttributes(const std::string& host, const struct stat& status, bool isLink) {
    unsigned char bytes[4];
    const ssize_t length = getxattr(host.c_str(), kAttributesName, bytes, sizeof(bytes));
    return WithHostBits(StoredAttributes(length, bytes, status), status, isLink);
}

DWORD GetEntryAttributes(int descriptor, const struct stat& status) {
    unsigned char bytes[4];
    const ssize_t length = fgetxattr(descriptor, kAttributesName, bytes, sizeof(bytes));
    return WithHostBits(StoredAttributes(length, bytes, status), status, false);
}

// Gives the defaults without asking the host for stored bits, so it suits only an entry just made.
DWORD GetNewEntryAttributes(const struct stat& status) {
    ForgetEntry(status);  // what the process kept for an earlier entry of the same number
    return WithHostBits(DefaultStored(status), status, false);
}

bool SetEntryAttributes(const std::string& host, const struct stat& status, DWORD attributes) {
    DWORD stored = attributes & kStoredBits;
    if (!S_ISDIR(status.st_mode)) {
        const mode_t writable = (status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0;
        const bool readOnly = (stored & FILE_ATTRIBUTE_READONLY) != 0;
        // Equal values mean that the mode contradicts the request: read-only wanted but writable,
        // or the reverse. Otherwise chmod is not needed.
        if (readOnly == writable) {
            // Going read-only drops all three write bits, and coming back restores the owner's
            // alone: 0664 becomes 0444, then 0644.
            const mode_t mode = readOnly ? status.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) : status.st_mode | S_IWUSR;
            // st_mode also carries the file type, which the mask removes.
            if (chmod(host.c_str(), mode & 07777) != 0)
                return false;
        }
        // A file's read-only state lives in its mode alone, so two copies cannot disagree. A
        // folder keeps the bit among the stored ones.
        stored &= ~FILE_ATTRIBUTE_READONLY;
    }
    const unsigned char bytes[4] = {static_cast<unsigned char>(stored), static_cast<unsigned char>(stored >> 8),
                                    static_cast<unsigned char>(stored >> 16), static_cast<unsigned char>(stored >> 24)};
    if (setxattr(host.c_str(), kAttributesName, bytes, sizeof(bytes), 0) == 0)
        return true;
    if (!NoExtendedAttributes(errno))
        return false;
    SideTable& side = Side();
    std::lock_guard<std::mutex> hold(side.lock);
    side.attributes[Key(status)] = stored;
    return true;
}

// Does nothing when the entry has no record, so callers need not know whether the side table was
// used.
void ForgetEntry(const struct stat& status) {
    SideTable& side = Side();
    std::lock_guard<std::mutex> hold(side.lock);
    side.attributes.erase(Key(status));
    side.created.erase(Key(status));
}

FILETIME ToFileTime(const struct timespec& time) {
    // Fractions below 100 ns are cut off. One second after the start of 1970 gives
    // 116444736010000000, and times before 1601 become 0 on the next line.
    const int64_t ticks = static_cast<int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 + kUnixEpochTicks;
    const uint64_t value = ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
    return {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

struct timespec FromFileTime(const FILETIME& time) {
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime) - kUnixEpochTicks);
    int64_t seconds = ticks / 10000000;
    int64_t rest = ticks % 10000000;
    // Division rounds toward zero, but tv_nsec must not be negative. One tick before 1970 gives 0
    // seconds and rest -1, corrected to -1 seconds and 9999999 ticks, which is 999999900 ns.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    struct timespec result;
    result.tv_sec = static_cast<time_t>(seconds);
    result.tv_nsec = static_cast<long>(rest * 100);
    return result;
}

bool IsZero(const FILETIME& time) {
    return time.dwLowDateTime == 0 && time.dwHighDateTime == 0;
}

namespace {

FILETIME FromTicks(uint64_t ticks) {
    return {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

FILETIME HostCreationTime(int directory, const char* path, int flags, const struct stat& status) {
    struct statx extended;
    // statx can succeed without knowing the birth time, so the mask has to be tested as well.
    if (statx(directory, path, flags, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME)) {
        struct timespec birth;
        birth.tv_sec = extended.stx_btime.tv_sec;
        birth.tv_nsec = extended.stx_btime.tv_nsec;
        return ToFileTime(birth);
    }
    // Without a birth time the last write stands in for it.
    return ToFileTime(status.st_mtim);
}

bool StoredCreation(ssize_t length, const unsigned char* bytes, const struct stat& status, FILETIME& result) {
    if (length == 8) {
        uint64_t ticks = 0;
        // Starts at the highest byte because SetCreationTime stores the lowest first.
        for (int i = 7; i >= 0; --i)
            ticks = ticks << 8 | bytes[i];
        result = FromTicks(ticks);
        return true;
    }
    // As with the attributes, errno must still be the one from the caller's read.
    if (length < 0 && NoExtendedAttributes(errno)) {
        SideTable& side = Side();
        std::lock_guard<std::mutex> hold(side.lock);
        auto found = side.created.find(Key(status));
        if (found != side.created.end()) {
            result = FromTicks(found->second);
            return true;
        }
    }
    return false;
}

}  // namespace

FILETIME GetCreationTime(int descriptor, const struct stat& status) {
    unsigned char bytes[8];
    FILETIME result;
    if (StoredCreation(fgetxattr(descriptor, kCreatedName, bytes, sizeof(bytes)), bytes, status, result))
        return result;
    // With AT_EMPTY_PATH and an empty path, statx describes the descriptor itself.
    return HostCreationTime(descriptor, "", AT_EMPTY_PATH, status);
}

FILETIME GetCreationTime(const std::string& host, const struct stat& status) {
    unsigned char bytes[8];
    FILETIME result;
    if (StoredCreation(getxattr(host.c_str(), kCreatedName, bytes, sizeof(bytes)), bytes, status, result))
        return result;
    // Flags of 0 follow links, as getxattr does, so both sources speak of the target.
    return HostCreationTime(AT_FDCWD, host.c_str(), 0, status);
}

// The stored value takes precedence from then on, because GetCreationTime looks for it before it
// asks the host.
bool SetCreationTime(int descriptor, const FILETIME& time) {
    const uint64_t ticks = static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(ticks >> (8 * i));
    if (fsetxattr(descriptor, kCreatedName, bytes, sizeof(bytes), 0) == 0)
        return true;
    if (!NoExtendedAttributes(errno))
        return false;
    // Needed only for the device and inode that key the side table.
    struct stat status;
    if (fstat(descriptor, &status) != 0)
        return false;
    SideTable& side = Side();
    std::lock_guard<std::mutex> hold(side.lock);
    side.created[Key(status)] = ticks;
    return true;
}

// ---- Open files -----------------------------------------------------------------------------

namespace {

struct Open {
    // Only compared, to find the open that RemoveOpen is to drop.
    const void* owner;
    // Written in the FILE_SHARE_ bits, not as access rights, so that it can be tested against a
    // share mode directly. An open with 0 refuses nothing but still counts as open and holds back
    // a pending deletion.
    DWORD access;
    DWORD share;
};

struct OpenFile {
    std::vector<Open> opens;
    // Empty means that no deletion is pending.
    std::string pendingDelete;  // the host path to delete when the last open goes
};

struct OpenTable {
    std::mutex lock;
    std::map<std::pair<dev_t, ino_t>, OpenFile> files;
};

OpenTable& Opens() {
    static OpenTable* table = new OpenTable;  // never destroyed: handles may close at exit
    return *table;
}

std::pair<dev_t, ino_t> Key(FileId file) {
    return {file.device, file.inode};
}

// Checks both directions. If the earlier open shares only reading (1) and the new one writes (2),
// 2 & ~1 leaves 2, a conflict; so does an earlier writer when the new open shares only reading.
bool Conflicts(const Open& earlier, DWORD access, DWORD share) {
    if (earlier.access == 0 || access == 0)
        return false;
    return (access & ~earlier.share) != 0 || (earlier.access & ~share) != 0;
}

bool RefusesDelete(const OpenFile& file) {
    for (const Open& open : file.opens) {
        if (open.access != 0 && (open.share & FILE_SHARE_DELETE) == 0)
            return true;
    }
    return false;
}

}  // namespace

// Checks and records under one lock, so two opens that exclude each other cannot both succeed.
// Returns 0 or a Windows error code; after an error nothing was recorded and no RemoveOpen is due.
DWORD AddOpen(FileId file, DWORD access, DWORD share, const void* owner) {
    OpenTable& table = Opens();
    std::lock_guard<std::mutex> hold(table.lock);
    // Creates the entry when there is none. A new one has no pending deletion and no earlier
    // opens, so it passes both tests and gets its first open; a refusal leaves no empty entry
    // behind.
    OpenFile& entry = table.files[Key(file)];
    if (!entry.pendingDelete.empty())
        return ERROR_ACCESS_DENIED;
    for (const Open& earlier : entry.opens) {
        if (Conflicts(earlier, access, share))
            return ERROR_SHARING_VIOLATION;
    }
    entry.opens.push_back({owner, access, share});
    return 0;
}

void RemoveOpen(FileId file, const void* owner) {
    // Copied out so that the host calls below run after the lock is released.
    std::string doomed;
    {
        OpenTable& table = Opens();
        std::lock_guard<std::mutex> hold(table.lock);
        auto found = table.files.find(Key(file));
        if (found == table.files.end())
            return;
        std::vector<Open>& opens = found->second.opens;
        for (auto it = opens.begin(); it != opens.end(); ++it) {
            // Drops one record per call, so each successful AddOpen needs its own RemoveOpen.
            if (it->owner == owner) {
                opens.erase(it);
                break;
            }
        }
        if (!opens.empty())
            return;
        doomed = found->second.pendingDelete;
        // Removes the entry with its pending mark, so a table entry exists only while the file has
        // opens.
        table.files.erase(found);
    }
    // Only when the name still leads to the same file: it may have been replaced meanwhile.
    struct stat status;
    // ForgetEntry runs only after a successful unlink, since the inode number may then pass to a
    // new file.
    if (!doomed.empty() && lstat(doomed.c_str(), &status) == 0 && status.st_dev == file.device &&
        status.st_ino == file.inode && unlink(doomed.c_str()) == 0)
        ForgetEntry(status);
}

// Only asks and marks nothing. A file that is not open gives 0.
DWORD CheckShareDelete(FileId file) {
    OpenTable& table = Opens();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.files.find(Key(file));
    return found != table.files.end() && RefusesDelete(found->second) ? ERROR_SHARING_VIOLATION : 0;
}

// Has three outcomes: 0 with deferred false means the file is not open and the caller must delete
// it; 0 with deferred true means the last RemoveOpen will; an error means that some open does not
// share deletion.
DWORD DeleteWhenClosed(FileId file, const std::string& host, bool& deferred) {
    deferred = false;
    OpenTable& table = Opens();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.files.find(Key(file));
    if (found == table.files.end())
        return 0;
    if (RefusesDelete(found->second))
        return ERROR_SHARING_VIOLATION;
    // From here AddOpen refuses the file. A second call replaces the path.
    found->second.pendingDelete = host;
    deferred = true;
    return 0;
}

// Opens without access count too. The answer holds only for the moment of the call, as the lock is
// released on return.
bool IsOpen(FileId file) {
    OpenTable& table = Opens();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.files.find(Key(file));
    return found != table.files.end() && !found->second.opens.empty();
}

// True from DeleteWhenClosed until the last open is removed.
bool IsDeletePending(FileId file) {
    OpenTable& table = Opens();
    std::lock_guard<std::mutex> hold(table.lock);
    auto found = table.files.find(Key(file));
    return found != table.files.end() && !found->second.pendingDelete.empty();
}

}  // namespace Platform
