#pragma once
// Access checks on files: a file's security descriptor, the caller's access token and AccessCheck.
// The stand-in's descriptor of a file records its host owner, group and permission bits; a token
// records the process's effective user and groups (there is no impersonation, so a thread has no
// token of its own: OpenThreadToken fails with ERROR_NO_TOKEN). AccessCheck answers as the host
// answers that user: owner, group or other bits, and for the superuser everything but executing a
// file that no one may execute.
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

typedef DWORD SECURITY_INFORMATION;
typedef DWORD ACCESS_MASK;
typedef HANDLE* PHANDLE;
typedef BOOL* LPBOOL;

#define OWNER_SECURITY_INFORMATION 0x00000001u
#define GROUP_SECURITY_INFORMATION 0x00000002u
#define DACL_SECURITY_INFORMATION 0x00000004u

#define TOKEN_DUPLICATE 0x0002u
#define TOKEN_IMPERSONATE 0x0004u
#define TOKEN_QUERY 0x0008u

#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_EA 0x0008u
#define FILE_WRITE_EA 0x0010u
#define FILE_EXECUTE 0x0020u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define FILE_GENERIC_READ 0x00120089u
#define FILE_GENERIC_WRITE 0x00120116u
#define FILE_GENERIC_EXECUTE 0x001200A0u
#define FILE_ALL_ACCESS 0x001F01FFu
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#define ERROR_NO_TOKEN 1008u

typedef enum _SECURITY_IMPERSONATION_LEVEL {
    SecurityAnonymous,
    SecurityIdentification,
    SecurityImpersonation,
    SecurityDelegation
} SECURITY_IMPERSONATION_LEVEL;

typedef struct _GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
} GENERIC_MAPPING, *PGENERIC_MAPPING;

typedef struct _PRIVILEGE_SET {
    DWORD PrivilegeCount;
    DWORD Control;
    DWORD Privilege[3];  // one LUID_AND_ATTRIBUTES
} PRIVILEGE_SET, *PPRIVILEGE_SET;

// With a buffer too small (or none), fails with ERROR_INSUFFICIENT_BUFFER and *needed set.
BOOL GetFileSecurityW(LPCWSTR path, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor, DWORD length,
                      LPDWORD needed);
BOOL OpenThreadToken(HANDLE thread, DWORD access, BOOL openAsSelf, PHANDLE token);
BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token);
BOOL DuplicateToken(HANDLE existing, SECURITY_IMPERSONATION_LEVEL level, PHANDLE duplicate);
void MapGenericMask(ACCESS_MASK* access, const GENERIC_MAPPING* mapping);
// A desired access of 0 is granted nothing: *status FALSE with ERROR_ACCESS_DENIED.
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, ACCESS_MASK desired, const GENERIC_MAPPING* mapping,
                 PPRIVILEGE_SET privileges, LPDWORD privilegesLength, ACCESS_MASK* granted, LPBOOL status);

namespace Platform {

// Whether the handle is an access token of OpenProcessToken or DuplicateToken.
bool IsTokenHandle(HANDLE handle);

// Whether the entry itself, a link not followed, belongs to the calling user or to the
// administrator (on the host: its owner is the effective user or root). False when it is missing.
bool IsOwnedByCallerOrAdministrator(LPCWSTR path);

}  // namespace Platform
