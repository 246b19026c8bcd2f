#pragma once
// The registry: HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT as key trees kept in
// one file under the machine root (Root.h), "registry.reg", in REGEDIT4 text. Every change (or
// batch of changes, below) writes the whole tree to a new file renamed over the old one, so a
// crash leaves either the old or the new registry, never a half-written one; processes sharing a
// root see each other's changes (the file is read again when it changed, and changes are made
// under a lock file).
//
// As on Windows, a change is durable only lazily (the file system writes the new name back on its
// own, within seconds); RegFlushKey makes every change before it durable at once.
//
// Key names compare without letter case and keep the spelling of their creation; value names too.
// Narrow key names are in the active code page (CodePage.h). Data is stored as given: a REG_SZ
// holds what the caller wrote (UTF-16, normally with its terminating zero), a REG_DWORD its bytes.
//
// Results are Win32 error codes: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing key or value,
// ERROR_ACCESS_DENIED for a handle opened without the access asked for, a key that still has
// subkeys (RegDeleteKey) or a write below HKEY_LOCAL_MACHINE while machine writes are denied,
// ERROR_MORE_DATA when the buffer is too small, ERROR_INVALID_HANDLE, ERROR_INVALID_PARAMETER,
// ERROR_KEY_DELETED for a handle whose key is gone, and ERROR_CANTOPEN when the registry file
// cannot be read or written.
//
// Security descriptors given to RegCreateKeyEx are recorded with the key (as SDDL text, see
// FileSecurity.h) and shown in the export; they never become host permissions.
#include <string>

#include "Platform/File/FileSecurity.h"
#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef BYTE* LPBYTE;
typedef FILETIME* PFILETIME;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef READ_CONTROL
#define READ_CONTROL 0x00020000u
#endif
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u

#define ERROR_CANTOPEN 1011u
#define ERROR_KEY_DELETED 1018u

LONG RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                     LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition);
// A null or empty sub-key opens the key itself again.
LONG RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result);
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);
// With data null and size given, *size becomes the data's size. type and size may be null.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size);
// The data is stored with the size given; a null or empty value name is the key's default value.
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Fails with ERROR_ACCESS_DENIED when the key has subkeys.
LONG RegDeleteKeyA(HKEY key, LPCSTR subKey);
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Every out-parameter may be null. Lengths are in characters, without the terminator; the longest
// value's size is in bytes.
LONG RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                      LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values, LPDWORD maxValueNameLength,
                      LPDWORD maxValueLength, LPDWORD securityDescriptorSize, PFILETIME lastWriteTime);
// Writes the registry back to the disk: every change made before it, by any process, survives a
// power loss. The handle only has to be valid: the one file holds every key.
LONG RegFlushKey(HKEY key);
LONG RegCloseKey(HKEY key);

namespace Platform {

// False: the user has no administrator rights, and every change below HKEY_LOCAL_MACHINE (and every
// open of one of its keys for writing) fails with ERROR_ACCESS_DENIED. True at start.
void SetRegistryMachineWritable(bool writable);
// Whether the user has administrator rights in that sense.
bool IsRegistryMachineWritable();

// The whole registry as REGEDIT4 text: "REGEDIT4", a blank line, then per key "[ROOT\path]" and
// its values, one a line ("name"="text", "name"=dword:0000000a, "name"=hex(t):01,02,...; @ for the
// default value); a key's recorded security descriptor is a comment line ";security=..." after its
// header. Texts are UTF-8.
[[nodiscard]] bool ExportRegistry(std::string& text);
// Adds the keys and values of such a text to the registry ("[-ROOT\path]" deletes a key with all
// below it, "name"=- a value). False (ERROR_INVALID_DATA), with nothing changed, on a malformed text.
[[nodiscard]] bool ImportRegistry(const std::string& text);

// The SDDL text recorded for a key ("" when none), for tests and the export.
[[nodiscard]] bool GetRegistryKeySecurity(HKEY root, const char* path, std::string& sddl);

// A batch of changes: every change the process makes until the batch ends, from any thread, is
// made in memory under the lock file and written at the end as one new file, so that they reach
// the disk together (or, should that fail, not at all) at the cost of one write. Other processes
// see them only then, and wait for the end to make changes of their own. Batches may nest: the
// outermost end writes.
void BeginRegistryBatch();
// False when the batch's changes could not be written (ERROR_DISK_FULL when the disk had no room
// for them, else ERROR_CANTOPEN): none of them was made.
[[nodiscard]] bool EndRegistryBatch();
// The bytes the registry's file took, or would have taken, at its last write: what a full disk
// (ERROR_DISK_FULL) must have room for.
size_t GetRegistryBytesNeeded();

// Forgets every key (tests that share a process start each case from an empty registry).
void ClearRegistry();

}  // namespace Platform
