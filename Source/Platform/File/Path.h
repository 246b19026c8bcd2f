#pragma once
// Paths as Windows has them, on the host's file system.
//
// '\' and '/' both separate. A full path starts at a drive ("C:\") or a share ("\\server\share").
// - Drive Z: is the host's own file system: "Z:\tmp\x" is /tmp/x. A path that starts with one
//   separator ("\tmp\x", "/tmp/x") is taken on Z: whatever the current drive (Windows would take
//   the current drive), so that host paths keep working everywhere.
// - Drive C: is the folder drives/c under the machine root (Root.h), made on first use; any other
//   letter exists once its folder drives/<letter> has been made there.
// - The share \\server\share is the folder unc/server/share under the machine root when it exists
//   (else ERROR_BAD_NETPATH).
// - A drive-relative path ("C:x") is taken in the current folder when that is on the drive, else at
//   the drive's root. "\\?\" before a path is dropped.
// Each name is found without regard to ASCII case: when it does not exist as written, an entry
// that differs from it only in case is taken (the first in byte order when there are several).
// As on Windows, a name on the way loses one trailing dot, the last name all its trailing dots and
// blanks. Names with control characters or any of < > : " | ? *, and names of more than 255 units,
// are invalid (ERROR_INVALID_NAME). Unlike Windows, full paths of MAX_PATH units and more need no
// "\\?\" before them: the file layer above relies on longer paths.
//
// The current folder starts as the host's working folder and moves the host's along with it.
#include <string>

#include <sys/stat.h>

#include "Platform/Core/Types.h"

// Both return the length without the terminator, or the capacity needed with it when the buffer
// is too small; 0 on failure (a name of nothing but blanks, or none: the last error stays as it
// was). A "\\?\" prefix is kept. filePart (may be null) receives the last name in the buffer, or null
// when the path ends with a separator or names a server alone ("\\server").
DWORD GetFullPathNameW(LPCWSTR path, DWORD capacity, LPWSTR buffer, LPWSTR* filePart);
DWORD GetCurrentDirectoryW(DWORD capacity, LPWSTR buffer);
BOOL SetCurrentDirectoryW(LPCWSTR path);

// The C run-time's full path: null or empty names the current folder; a null buffer gets one from
// malloc (at least capacity units); a result that does not fit gives null (errno ERANGE).
WCHAR* _wfullpath(WCHAR* buffer, const WCHAR* path, size_t capacity);

// Every name of an existing path spelled as it is on disk (there are no 8.3 names, so long names
// stay long); separators and relative parts stay as given. Return values as GetFullPathNameW.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD capacity);

namespace Platform {

typedef std::basic_string<WCHAR> WideString;

// Where a Windows path lies on the host.
struct HostPath {
    DWORD error = 0;                 // non-zero: nothing can be there (ERROR_PATH_NOT_FOUND when a folder
                                     // on the way is missing, ERROR_INVALID_NAME, ERROR_BAD_NETPATH, ...)
    WideString full;                 // the full Windows path
    std::string host;                // the host path (names found by case as they are on disk)
    bool exists = false;             // the entry exists (a dangling link counts)
    bool isRoot = false;             // a drive's or a share's root
    bool isLink = false;             // the entry itself is a symbolic link
    bool trailingSeparator = false;  // the path ended with a separator
    struct stat status {};           // of the entry, links followed (the link's own when dangling)
};

HostPath ResolvePath(LPCWSTR path);

// The full Windows path of a host path (under a drive folder of the machine root: that drive;
// anywhere else: Z:).
WideString HostToWindowsPath(const std::string& hostPath);

// UTF-8 and UTF-16 copies (unpaired surrogates and malformed bytes become U+FFFD).
std::string ToUtf8(const WideString& text);
WideString ToWide(const std::string& text);

}  // namespace Platform
