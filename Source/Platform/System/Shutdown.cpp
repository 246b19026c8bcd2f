/*
 * Gives a program the calls it needs to restart the machine: look up the privilege's LUID, enable
 * it on the token, then call ExitWindowsEx. The enabled state is one flag for the whole process,
 * so a restart request is refused until AdjustTokenPrivileges has set it. An accepted request is
 * written as a number to a file under the root folder, where GetRequestedShutdown finds it even
 * after the process has ended.
 */
#include "Platform/System/Shutdown.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/Core/Root.h"

namespace {

constexpr DWORD kShutdownPrivilege = 19;  // its number on Windows
std::atomic<bool> g_shutdownEnabled{false};

std::string RequestPath() {
    return std::string(Platform::GetRootFolder()) + "/shutdown-requested";
}

}  // namespace

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
    if (systemName || !name || !luid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (std::u16string(name) != SE_SHUTDOWN_NAME) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
    }
    *luid = LUID{kShutdownPrivilege, 0};
    return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAll, PTOKEN_PRIVILEGES newState, DWORD, PTOKEN_PRIVILEGES previous,
                           LPDWORD) {
    if (!Platform::IsTokenHandle(token)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (disableAll || previous || !newState) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD result = ERROR_SUCCESS;
    // An unknown entry does not stop the loop: the known ones are still applied, and the call
    // returns TRUE with the shortfall only in the last error.
    for (DWORD i = 0; i < newState->PrivilegeCount; ++i) {
        const LUID_AND_ATTRIBUTES& entry = newState->Privileges[i];
        if (entry.Luid.LowPart == kShutdownPrivilege && entry.Luid.HighPart == 0)
            g_shutdownEnabled = (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0;
        else
            result = ERROR_NOT_ALL_ASSIGNED;
    }
    SetLastError(result);
    return TRUE;
}

BOOL ExitWindowsEx(UINT flags, DWORD) {
    if (!g_shutdownEnabled) {
        SetLastError(ERROR_PRIVILEGE_NOT_HELD);
        return FALSE;
    }
    FILE* file = std::fopen(RequestPath().c_str(), "w");
    bool written = file && std::fprintf(file, "%u\n", flags) > 0;
    // The text may still sit in the stdio buffer, so a full disk can show up only in fclose. It
    // stands left of && so that the file is closed even when the print failed.
    if (file)
        written = std::fclose(file) == 0 && written;
    if (!written) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

namespace Platform {

int GetRequestedShutdown() {
    FILE* file = std::fopen(RequestPath().c_str(), "r");
    if (!file)
        return -1;
    unsigned flags = 0;
    const bool read = std::fscanf(file, "%u", &flags) == 1;
    std::fclose(file);
    // An empty or unreadable number counts as no request. Zero cannot mean that, because it is
    // EWX_LOGOFF.
    return read ? int(flags) : -1;
}

void ClearRequestedShutdown() {
    (void)std::remove(RequestPath().c_str());
    g_shutdownEnabled = false;
}

}  // namespace Platform
