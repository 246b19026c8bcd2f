// Entries by name: attributes, deleting, folders, moves and free space.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "Platform/File/File.h"
#include "Platform/File/FileHost.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"

using namespace Platform;

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Resolves a path that must name an existing entry; false with the last error set otherwise.
// "file\\" names nothing: a trailing separator asks for a folder (the error given for that
// differs between the calls).
[[nodiscard]] bool ResolveExisting(LPCWSTR path, HostPath& resolved, DWORD fileWithSeparator = ERROR_INVALID_NAME) {
    resolved = ResolvePath(path);
    if (resolved.error) {
        SetLastError(resolved.error);
        return false;
    }
    if (!resolved.exists) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (resolved.trailingSeparator && !S_ISDIR(resolved.status.st_mode)) {
        SetLastError(fileWithSeparator);
        return false;
    }
    return true;
}

// The status follows links, so a link to a folder counts as a folder too; callers that must tell
// them apart also look at isLink.
bool IsFolder(const HostPath& path) {
    return S_ISDIR(path.status.st_mode);
}

DWORD AttributesOf(const HostPath& path) {
    return GetEntryAttributes(path.host, path.status, path.isLink);
}

// The last name of a full path, also of one that ends in a separator ("C:\\d\\" is "d").
std::string LastName(WideString full) {
    if (full.size() > 1 && full.back() == u'\\')
        full.pop_back();
    const size_t slash = full.find_last_of(u'\\');
    return ToUtf8(full.substr(slash == WideString::npos ? 0 : slash + 1));
}

// Expects an absolute host path: "/a/b" gives "/a", and "/a" gives "/" rather than an empty
// string.
std::string Parent(const std::string& host) {
    const size_t slash = host.rfind('/');
    return slash == 0 ? "/" : host.substr(0, slash);
}

// rename without replacing, also on host file systems that lack the flag.
int RenameNoReplace(const std::string& source, const std::string& destination, bool isFolder) {
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // These two errors mean that the flag or the call is not supported. Others, such as EEXIST,
    // are the real answer and go back to the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (!isFolder) {
        // link fails when the destination exists, so nothing is replaced. Both names refer to the
        // file until unlink drops the old one.
        if (link(source.c_str(), destination.c_str()) != 0)
            return -1;
        return unlink(source.c_str());
    }
    // Folders cannot be hard-linked, so the destination is looked up instead; lstat also finds a
    // dangling link there. errno is set by hand so that callers translate this case like the
    // others.
    struct stat status;
    if (lstat(destination.c_str(), &status) == 0) {
        errno = EEXIST;
        return -1;
    }
    return rename(source.c_str(), destination.c_str());
}

// Compares device and inode rather than names, so the current folder is recognized under any
// spelling of its path.
[[nodiscard]] bool IsCurrentFolder(const HostPath& folder) {
    const HostPath current = ResolvePath(u".");
    return current.exists && current.status.st_dev == folder.status.st_dev &&
           current.status.st_ino == folder.status.st_ino;
}

[[nodiscard]] bool FreeSpace(LPCWSTR folder, struct statvfs& volume) {
    HostPath resolved;
    if (!ResolveExisting(folder ? folder : u".", resolved, ERROR_PATH_NOT_FOUND))
        return false;
    if (!IsFolder(resolved)) {
        SetLastError(ERROR_DIRECTORY);
        return false;
    }
    if (statvfs(resolved.host.c_str(), &volume) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return false;
    }
    return true;
}

// Saturates instead of wrapping: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would give 0.
DWORD Clamp(uint64_t value) {
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(value);
}

}  // namespace

DWORD GetFileAttributesW(LPCWSTR path) {
    HostPath resolved;
    if (!ResolveExisting(path, resolved, ERROR_PATH_NOT_FOUND))
        return INVALID_FILE_ATTRIBUTES;
    return AttributesOf(resolved);
}

BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
    if (level != GetFileExInfoStandard || !information)
        return Fail(ERROR_INVALID_PARAMETER);
    HostPath resolved;
    if (!ResolveExisting(path, resolved, ERROR_PATH_NOT_FOUND))
        return FALSE;
    WIN32_FILE_ATTRIBUTE_DATA* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
    data->dwFileAttributes = AttributesOf(resolved);
    data->ftCreationTime = GetCreationTime(resolved.host, resolved.status);
    data->ftLastAccessTime = ToFileTime(resolved.status.st_atim);
    data->ftLastWriteTime = ToFileTime(resolved.status.st_mtim);
    // For a folder, st_size is the host's own bookkeeping, so 0 is reported. A file of 5 GiB
    // (0x140000000) gives high 1 and low 0x40000000.
    const uint64_t size = IsFolder(resolved) ? 0 : static_cast<uint64_t>(resolved.status.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    return TRUE;
}

BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes) {
    HostPath resolved;
    if (!ResolveExisting(path, resolved))
        return FALSE;
    if (!SetEntryAttributes(resolved.host, resolved.status, attributes))
        return Fail(ErrnoToWin32(errno));
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
    HostPath resolved;
    if (!ResolveExisting(path, resolved))
        return FALSE;
    // A link goes by itself; a link to a folder is a folder's business.
    if (resolved.isLink) {
        if (IsFolder(resolved))
            return Fail(ERROR_ACCESS_DENIED);
        return unlink(resolved.host.c_str()) == 0 ? TRUE : Fail(ErrnoToWin32(errno));
    }
    // The read-only bit has to be tested here, because the host's unlink depends on the
    // permissions of the containing folder, not on those of the file.
    if (IsFolder(resolved) || (AttributesOf(resolved) & FILE_ATTRIBUTE_READONLY))
        return Fail(ERROR_ACCESS_DENIED);
    bool deferred = false;
    if (const DWORD error = DeleteWhenClosed(IdOf(resolved.status), resolved.host, deferred))
        return Fail(error);
    // The last RemoveOpen of the file deletes it in this case, so the name must stay and nothing
    // may be forgotten yet.
    if (deferred)
        return TRUE;
    if (unlink(resolved.host.c_str()) != 0)
        return Fail(ErrnoToWin32(errno));
    // The host can reuse the inode number for a new file, which must not inherit what was kept for
    // this one.
    ForgetEntry(resolved.status);
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    const HostPath resolved = ResolvePath(path);
    if (resolved.error)
        return Fail(resolved.error);
    if (resolved.exists)
        return Fail(ERROR_ALREADY_EXISTS);
    // Stays null when there is no descriptor or it does not carry the tag; the folder then gets
    // mode 0777 less the umask and no record.
    const WCHAR* descriptor = security ? GetSecurityDescriptorText(security->lpSecurityDescriptor) : nullptr;
    // A descriptor may grant every user full control: it is recorded, but the host folder is
    // never made writable for anyone but its owner.
    if (mkdir(resolved.host.c_str(), descriptor ? 0755 : 0777) != 0)
        return Fail(ErrnoToWin32(errno));
    if (descriptor) {
        (void)RecordSecurity(resolved.host, ToUtf8(descriptor));  // a host without the record keeps the folder
    }
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
    // Nothing or blanks is an invalid name here, where the calls that open a path find none.
    if (path && WideString(path).find_first_not_of(u' ') == WideString::npos)
        return Fail(ERROR_INVALID_NAME);
    HostPath resolved;
    if (!ResolveExisting(path, resolved))
        return FALSE;
    if (!IsFolder(resolved))
        return Fail(ERROR_DIRECTORY);
    // rmdir refuses a link, so the link itself is unlinked and the folder it points to keeps its
    // contents. The root, read-only and current-folder checks below therefore concern real
    // folders.
    if (resolved.isLink)
        return unlink(resolved.host.c_str()) == 0 ? TRUE : Fail(ErrnoToWin32(errno));
    if (resolved.isRoot || (AttributesOf(resolved) & FILE_ATTRIBUTE_READONLY))
        return Fail(ERROR_ACCESS_DENIED);
    // Linux would let a process remove its own current folder, so this is refused explicitly.
    if (IsCurrentFolder(resolved))
        return Fail(ERROR_SHARING_VIOLATION);
    // POSIX lets rmdir report a folder that is not empty as EEXIST or ENOTEMPTY. EEXIST is
    // translated here because from other calls it means that the name is taken.
    if (rmdir(resolved.host.c_str()) != 0)
        return Fail(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : ErrnoToWin32(errno));
    ForgetEntry(resolved.status);
    return TRUE;
}

// Without MOVEFILE_REPLACE_EXISTING, a destination that exists fails unless it is the source
// itself under another spelling.
BOOL MoveFileW(LPCWSTR source, LPCWSTR destination) {
    return MoveFileExW(source, destination, MOVEFILE_COPY_ALLOWED);
}

// Ends in one of three ways: respelling the source's own name, replacing an existing file, or
// moving to a free name. The source is checked first, so its error wins when both paths are bad.
BOOL MoveFileExW(LPCWSTR source, LPCWSTR destination, DWORD flags) {
    const HostPath from = ResolvePath(source);
    if (from.error)
        return Fail(from.error);
    if (!from.exists)
        return Fail(ERROR_FILE_NOT_FOUND);
    if (from.trailingSeparator && !IsFolder(from))
        return Fail(ERROR_INVALID_NAME);
    if (from.isRoot)
        return Fail(ERROR_ACCESS_DENIED);
    const HostPath to = ResolvePath(destination);
    if (to.error)
        return Fail(to.error);
    // A trailing separator asks for a folder, which a file cannot become. If that folder exists,
    // the case falls through to the checks for an existing destination below.
    if (to.trailingSeparator && !IsFolder(from) && !(to.exists && IsFolder(to)))
        return Fail(ERROR_DIRECTORY);
    // The status of a link describes its target, and opens of the target do not matter when the
    // link itself is renamed.
    if (!from.isLink) {
        if (const DWORD error = CheckShareDelete(IdOf(from.status)))
            return Fail(error);
    }

    if (to.exists && to.host == from.host) {
        // The same entry: at most a new spelling of its name.
        const std::string name = LastName(to.full);
        if (name == from.host.substr(from.host.rfind('/') + 1))
            return TRUE;
        // The destination resolved to the source's own entry, yet to.full keeps the name as the
        // caller spelled it. With "/x/readme" on the host and "README" asked for, the entry
        // becomes "/x/README"; the parent part stays as it is on the host.
        const std::string respelled = Parent(from.host) + "/" + name;
        return RenameNoReplace(from.host, respelled, IsFolder(from)) == 0 ? TRUE : Fail(ErrnoToWin32(errno));
    }
    if (to.exists) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING))
            return Fail(ERROR_ALREADY_EXISTS);
        // The host's rename would replace a read-only or open file without complaint, so both are
        // refused beforehand.
        if (IsFolder(to) || IsFolder(from) || (AttributesOf(to) & FILE_ATTRIBUTE_READONLY) || IsOpen(IdOf(to.status)))
            return Fail(ERROR_ACCESS_DENIED);
        if (rename(from.host.c_str(), to.host.c_str()) != 0)
            return Fail(ErrnoToWin32(errno));
        // Concerns the replaced file. The moved one keeps its inode, and with it whatever is kept
        // under that identity.
        ForgetEntry(to.status);
        return TRUE;
    }
    // Refuses to move a folder into itself. The added separator keeps siblings apart: from "/a/b",
    // the destination "/a/b/c" is refused but "/a/bc" is not.
    if (IsFolder(from) && to.host.compare(0, from.host.size() + 1, from.host + "/") == 0)
        return Fail(ERROR_INVALID_PARAMETER);
    // The no-replace form also covers an entry that appeared at the destination after it was
    // resolved.
    if (RenameNoReplace(from.host, to.host, IsFolder(from)) != 0)
        return Fail(ErrnoToWin32(errno));
    return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree) {
    struct statvfs volume;
    if (!FreeSpace(folder, volume))
        return FALSE;
    // f_bavail leaves out the blocks reserved for privileged processes, while f_bfree below
    // includes them. Widening before the multiplication keeps the product from overflowing where
    // the host's count type is 32 bits wide.
    if (freeToCaller)
        freeToCaller->QuadPart = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    if (total)
        total->QuadPart = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
    if (totalFree)
        totalFree->QuadPart = static_cast<uint64_t>(volume.f_bfree) * volume.f_frsize;
    return TRUE;
}

BOOL GetDiskFreeSpaceW(LPCWSTR folder, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
    struct statvfs volume;
    if (!FreeSpace(folder, volume))
        return FALSE;
    // One host fragment plays the part of a cluster: 4096 bytes give 8 sectors of 512. Fragments
    // below 512 bytes give 1, so callers never multiply or divide by 0.
    const DWORD sectors = volume.f_frsize >= 512 ? static_cast<DWORD>(volume.f_frsize / 512) : 1;
    if (sectorsPerCluster)
        *sectorsPerCluster = sectors;
    if (bytesPerSector)
        *bytesPerSector = 512;
    // statvfs counts these blocks in units of f_frsize, so they are already clusters and need no
    // conversion, just the 32-bit limit.
    if (freeClusters)
        *freeClusters = Clamp(volume.f_bavail);
    if (totalClusters)
        *totalClusters = Clamp(volume.f_blocks);
    return TRUE;
}
