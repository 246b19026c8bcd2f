#pragma once
// Restarting the machine: the shutdown privilege of the process token and ExitWindowsEx. The
// stand-in never restarts the host; a restart that Windows would begin is recorded in the
// machine's state instead, where a test or a later start can see it.
#include "Platform/File/Security.h"
#include "Platform/Core/Types.h"

typedef struct _LUID {
    DWORD LowPart;
    LONG HighPart;
} LUID, *PLUID;

typedef struct _LUID_AND_ATTRIBUTES {
    LUID Luid;
    DWORD Attributes;
} LUID_AND_ATTRIBUTES;

typedef struct _TOKEN_PRIVILEGES {
    DWORD PrivilegeCount;
    LUID_AND_ATTRIBUTES Privileges[1];
} TOKEN_PRIVILEGES, *PTOKEN_PRIVILEGES;

#define TOKEN_ADJUST_PRIVILEGES 0x0020u
#define SE_PRIVILEGE_ENABLED 0x00000002u
#define SE_SHUTDOWN_NAME u"SeShutdownPrivilege"
#define EWX_LOGOFF 0x00000000u
#define EWX_SHUTDOWN 0x00000001u
#define EWX_REBOOT 0x00000002u

#define ERROR_NOT_ALL_ASSIGNED 1300u
#define ERROR_NO_SUCH_PRIVILEGE 1313u
#define ERROR_PRIVILEGE_NOT_HELD 1314u

// Only the shutdown privilege is known; the system name must be null (this machine).
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);
// Enables or disables the privileges of the list on the process token (tokens of one process
// share them). TRUE with last error 0 when every one was known, TRUE with ERROR_NOT_ALL_ASSIGNED
// when one was not; disableAll and the previous state are not supported.
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD bufferLength,
                           PTOKEN_PRIVILEGES previousState, LPDWORD returnLength);
// Needs the shutdown privilege enabled (ERROR_PRIVILEGE_NOT_HELD otherwise).
BOOL ExitWindowsEx(UINT flags, DWORD reason);

namespace Platform {

// The flags of the last ExitWindowsEx that succeeded, kept in the machine's state; -1 for none.
int GetRequestedShutdown();
// Forgets it, and the shutdown privilege is disabled again.
void ClearRequestedShutdown();

}  // namespace Platform
