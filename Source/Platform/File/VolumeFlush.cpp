/*
 * Finds the volume behind an existing path and flushes it as a whole. Both calls first resolve the
 * path and fail if nothing is there. One then climbs the host's folders until the device changes,
 * and the other has the host sync the file system that holds the entry.
 */
#include "Platform/File/VolumeFlush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/File/FileHost.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"

using namespace Platform;

namespace {

BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// A null path is treated as an empty one. On false the last error is already set, so callers just
// return FALSE.
[[nodiscard]] bool ResolveExisting(LPCWSTR path, HostPath& resolved) {
    resolved = ResolvePath(path ? path : u"");
    const DWORD error = resolved.error ? resolved.error : resolved.exists ? 0 : ERROR_FILE_NOT_FOUND;
    if (error)
        SetLastError(error);
    return error == 0;
}

// An entry directly under the root, such as "/tmp", has its slash at 0 and yields "/" instead of
// an empty string.
std::string ParentOf(const std::string& host) {
    const size_t slash = host.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : host.substr(0, slash);
}

// The host folder the volume of the entry is mounted on: the last folder up from it that is
// still on the same device.
std::string MountFolderOf(const HostPath& entry) {
    std::string mount = S_ISDIR(entry.status.st_mode) ? entry.host : ParentOf(entry.host);
    while (mount != "/") {
        const std::string parent = ParentOf(mount);
        struct stat status;
        // A parent that cannot be read ends the climb as well, leaving the last folder confirmed.
        if (stat(parent.c_str(), &status) != 0 || status.st_dev != entry.status.st_dev)
            break;
        mount = parent;
    }
    return mount;
}

}  // namespace

BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePathName, DWORD bufferLength) {
    HostPath resolved;
    if (!ResolveExisting(fileName, resolved))
        return FALSE;
    WideString root = HostToWindowsPath(MountFolderOf(resolved));
    if (root.empty() || root.back() != u'\\')
        root.push_back(u'\\');
    // The extra unit is for the terminator: a root of 3 units needs a bufferLength of at least 4.
    if (!volumePathName || root.size() + 1 > bufferLength)
        return Fail(ERROR_FILENAME_EXCED_RANGE);
    root.copy(volumePathName, root.size());
    volumePathName[root.size()] = 0;
    return TRUE;
}

BOOL FlushVolumeBuffersW(LPCWSTR path) {
    HostPath resolved;
    if (!ResolveExisting(path, resolved))
        return FALSE;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    const int descriptor = open(resolved.host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return Fail(ErrnoToWin32(errno));
    const int result = syncfs(descriptor);
    // Saved first, because close may overwrite errno.
    const int error = errno;
    (void)close(descriptor);  // only read
    if (result == 0)
        return TRUE;
    return Fail(error == ENOSYS || error == EPERM ? ERROR_NOT_SUPPORTED : ErrnoToWin32(error));
}
