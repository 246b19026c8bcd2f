#pragma once
// Files and folders under their Windows names, on the host's file system (paths as Path.h says).
//
// What Windows does and the stand-in keeps:
// - share modes between the handles of the process: an open whose access the earlier handles do
//   not share, or whose share mode refuses their access, fails with ERROR_SHARING_VIOLATION; an
//   open with no read, write or delete access takes no part. Deleting or moving a file needs every
//   open handle to share delete.
// - a file deleted while handles are open (all sharing delete) stays visible, refuses new opens
//   (ERROR_ACCESS_DENIED) and goes when the last handle closes.
// - the read-only attribute: such a file cannot be opened for writing, truncated, replaced or
//   deleted (ERROR_ACCESS_DENIED), even when the process runs as the host's superuser. For files
//   it is the host's write permission; for folders it is kept beside them like every other
//   attribute (hidden, system, archive, temporary, ...), which lives in an extended attribute of
//   the entry (or, on host file systems without them, in a table of the process).
// - reads and writes with an OVERLAPPED record act at its offset and leave the file pointer just
//   after the bytes transferred; a read at or past the end fails with ERROR_HANDLE_EOF; a write at
//   0xFFFFFFFF:0xFFFFFFFF goes to the end. A handle with FILE_APPEND_DATA but not FILE_WRITE_DATA
//   writes at the end whatever the pointer or offset.
// What it does not have: asynchronous handles, alternate data streams, 8.3 names, device names.
// FILE_FLAG_NO_BUFFERING imposes no alignment; FILE_FLAG_WRITE_THROUGH writes synchronously.
// A folder opened with FILE_FLAG_BACKUP_SEMANTICS neither reads nor writes: FlushFileBuffers on it
// makes the names made, moved or removed in it durable.
#include "Platform/Core/Handle.h"
#include "Platform/File/Path.h"
#include "Platform/Core/Types.h"

// Access rights.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#define DELETE 0x00010000u

// Share modes.
#define FILE_SHARE_READ 0x1u
#define FILE_SHARE_WRITE 0x2u
#define FILE_SHARE_DELETE 0x4u

// Creation dispositions.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

// Attributes.
#define FILE_ATTRIBUTE_READONLY 0x0001u
#define FILE_ATTRIBUTE_HIDDEN 0x0002u
#define FILE_ATTRIBUTE_SYSTEM 0x0004u
#define FILE_ATTRIBUTE_DIRECTORY 0x0010u
#define FILE_ATTRIBUTE_ARCHIVE 0x0020u
#define FILE_ATTRIBUTE_NORMAL 0x0080u
#define FILE_ATTRIBUTE_TEMPORARY 0x0100u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x0400u
#define FILE_ATTRIBUTE_OFFLINE 0x1000u
#define FILE_ATTRIBUTE_NOT_CONTENT_INDEXED 0x2000u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

// Flags of CreateFileW.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u  // opens an existing folder, for its flush

#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define MOVEFILE_REPLACE_EXISTING 0x1u
#define MOVEFILE_COPY_ALLOWED 0x2u
#define MOVEFILE_WRITE_THROUGH 0x8u

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;      // the status of the transfer (0, or 0xC0000011 at the end of file)
    ULONG_PTR InternalHigh;  // the bytes transferred
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        LPVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef struct _WIN32_FILE_ATTRIBUTE_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
} WIN32_FILE_ATTRIBUTE_DATA, *LPWIN32_FILE_ATTRIBUTE_DATA;

typedef enum _GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard, GetFileExMaxInfoLevel } GET_FILEEX_INFO_LEVELS;

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];  // always empty: there are no 8.3 names
} WIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

typedef struct _BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION, *LPBY_HANDLE_FILE_INFORMATION;

typedef enum _FILE_INFO_BY_HANDLE_CLASS { FileBasicInfo = 0, FileIdInfo = 18 } FILE_INFO_BY_HANDLE_CLASS;

// Times in FILETIME units. ChangeTime moves with every change of the file's data or attributes
// and, unlike the others, cannot be set.
typedef struct _FILE_BASIC_INFO {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    DWORD FileAttributes;
} FILE_BASIC_INFO;

typedef struct _FILE_ID_128 {
    BYTE Identifier[16];
} FILE_ID_128;

// The volume and the file on it: two handles with the same values name the same file.
typedef struct _FILE_ID_INFO {
    ULONGLONG VolumeSerialNumber;
    FILE_ID_128 FileId;
} FILE_ID_INFO;

// ---- Open files ----------------------------------------------------------------------------

// Security attributes and the template are ignored. On success the last error is
// ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS found the file, else 0. A new file gets
// the attributes of the flags (hidden, system, read-only, temporary, ...) and the archive bit.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);

// Without distanceHigh the distance is a signed 32-bit value and only the low word of the new
// position is returned. A result of
// INVALID_SET_FILE_POINTER is a failure only when GetLastError is not 0 (it is set to 0 when a
// successful move lands there); a move before the start fails with ERROR_NEGATIVE_SEEK.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method);
BOOL SetEndOfFile(HANDLE file);
// GetLastError is set to 0 when a successful result is INVALID_FILE_SIZE.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL FlushFileBuffers(HANDLE file);
// The file the handle has open, whatever its name leads to by now.
BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information);
// FileBasicInfo and FileIdInfo; any other class fails with ERROR_INVALID_PARAMETER, and so does a
// size smaller than the class's record.
BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS infoClass, LPVOID information, DWORD size);
// Null or zero times are left as they are. The creation time is kept beside the file.
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// ---- Entries by name ------------------------------------------------------------------------

DWORD GetFileAttributesW(LPCWSTR path);
BOOL GetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);
// FILE_ATTRIBUTE_NORMAL alone (or 0) clears every attribute; the directory bit is ignored.
BOOL SetFileAttributesW(LPCWSTR path, DWORD attributes);

// Refuses folders and read-only files (ERROR_ACCESS_DENIED).
BOOL DeleteFileW(LPCWSTR path);

// The security descriptor (FileSecurity.h) is recorded beside the folder and never widens its host
// permissions: no folder is created that every user of the host may write.
BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// A link to a folder is removed itself; a read-only folder is refused (ERROR_ACCESS_DENIED), and
// so is the current folder (ERROR_SHARING_VIOLATION: Windows holds it open).
BOOL RemoveDirectoryW(LPCWSTR path);

// Fails with ERROR_ALREADY_EXISTS when the destination exists (unless MOVEFILE_REPLACE_EXISTING;
// a folder, a read-only file or a file that is open is never replaced: ERROR_ACCESS_DENIED). A
// file moves to no name that ends with a separator (ERROR_DIRECTORY). Renaming to a spelling that differs only in
// case renames. Moves between host file systems fail with ERROR_NOT_SAME_DEVICE.
BOOL MoveFileW(LPCWSTR source, LPCWSTR destination);
BOOL MoveFileExW(LPCWSTR source, LPCWSTR destination, DWORD flags);

// Names in the order of their case-folded spelling, "." and ".." first in every folder but a
// drive's root. Patterns match as Windows matches them: "*.*" is every name, '?' also matches
// nothing before a dot or at the end, "*." takes names without a dot, and the DOS wildcards '<',
// '>' and '"' work as the file system has them.
HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data);
BOOL FindClose(HANDLE find);

// Any existing folder may be named (null: the current folder). A cluster is the host's fragment
// size, in sectors of 512 bytes; counts above 32 bits are cut to 0xFFFFFFFF.
BOOL GetDiskFreeSpaceExW(LPCWSTR folder, ULARGE_INTEGER* freeToCaller, ULARGE_INTEGER* total,
                         ULARGE_INTEGER* totalFree);
BOOL GetDiskFreeSpaceW(LPCWSTR folder, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters);
