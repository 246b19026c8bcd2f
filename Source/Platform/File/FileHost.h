#pragma once
// What the file functions of the stand-in share inside it: error numbers from errno, the
// attribute bits and creation times kept beside entries, FILETIME conversions, and the table of
// open files that carries share modes and pending deletes.
#include <sys/stat.h>

#include <string>

#include "Platform/Core/Types.h"

namespace Platform {

DWORD ErrnoToWin32(int error);

// ---- Attributes -----------------------------------------------------------------------------

// The attribute bits of an entry (status with links followed; isLink: the entry is a link).
DWORD GetEntryAttributes(const std::string& host, const struct stat& status, bool isLink);
// The same for the entry behind an open descriptor (status: its fstat).
DWORD GetEntryAttributes(int descriptor, const struct stat& status);
// Those of an entry this process has just made (nothing is stored beside it yet), without asking.
DWORD GetNewEntryAttributes(const struct stat& status);
// Stores them: a file's read-only bit is its host write permission, everything else is kept
// beside the entry. False with errno set on failure.
[[nodiscard]] bool SetEntryAttributes(const std::string& host, const struct stat& status, DWORD attributes);
// Drops what the process keeps for an entry that is gone (only used without extended attributes).
void ForgetEntry(const struct stat& status);

// ---- Security -------------------------------------------------------------------------------

// Records an entry's security descriptor (SDDL text) beside it; its host permissions stay.
[[nodiscard]] bool RecordSecurity(const std::string& host, const std::string& sddl);

// ---- Times ----------------------------------------------------------------------------------

FILETIME ToFileTime(const struct timespec& time);
struct timespec FromFileTime(const FILETIME& time);
[[nodiscard]] bool IsZero(const FILETIME& time);
// Kept beside the file once set; else the host's birth time, else the last write time.
FILETIME GetCreationTime(int descriptor, const struct stat& status);
FILETIME GetCreationTime(const std::string& host, const struct stat& status);
[[nodiscard]] bool SetCreationTime(int descriptor, const FILETIME& time);

// ---- Open files -----------------------------------------------------------------------------

// The data access of an open, in the bits of the share modes it is checked against.
constexpr DWORD kAccessRead = 0x1;
constexpr DWORD kAccessWrite = 0x2;
constexpr DWORD kAccessDelete = 0x4;

struct FileId {
    dev_t device;
    ino_t inode;
};
inline FileId IdOf(const struct stat& status) {
    return {status.st_dev, status.st_ino};
}

// Adds an open of the file unless it conflicts with an earlier one (ERROR_SHARING_VIOLATION) or
// the file waits to be deleted (ERROR_ACCESS_DENIED). Returns 0 on success.
DWORD AddOpen(FileId file, DWORD access, DWORD share, const void* owner);
// Removes it; the last open of a file that waits to be deleted deletes it.
void RemoveOpen(FileId file, const void* owner);
// Whether every open of the file shares delete (ERROR_SHARING_VIOLATION when not).
DWORD CheckShareDelete(FileId file);
// Marks an open file for deletion (deferred: the last open deletes host); deferred stays false
// when nothing holds it. ERROR_SHARING_VIOLATION when an open does not share delete.
DWORD DeleteWhenClosed(FileId file, const std::string& host, bool& deferred);
[[nodiscard]] bool IsDeletePending(FileId file);

// A duplicate of the descriptor behind a file handle (the caller closes it) and the handle's data
// access (kAccess... bits); -1 with the last error set when the handle names no open file.
int DuplicateFileDescriptor(HANDLE file, DWORD* access);
// Whether any handle of the process has the file open.
[[nodiscard]] bool IsOpen(FileId file);

}  // namespace Platform
