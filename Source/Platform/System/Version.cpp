/*
 * Fills the Windows version records from a stored setting, or from the defaults of OSVersion while
 * none is set. Both public calls go through one template that tells the plain from the extended
 * record by its size field. The setting, the host name override and their flags share one mutex,
 * and readers work on copies taken under it.
 */
#include "Platform/System/Version.h"

#include <sys/utsname.h>

#include <cstring>
#include <mutex>

#include "Platform/Core/LastError.h"

namespace {

struct StoredVersion {
    Platform::OSVersion numbers;
    // Owns the service pack text, because the pointer in numbers belongs to whoever called
    // SetOSVersion.
    char servicePack[128];
};

std::mutex g_versionLock;
StoredVersion g_version;
bool g_versionSet = false;
std::string g_hostName;  // a test's machine
bool g_hostNameSet = false;

StoredVersion Current() {
    std::lock_guard<std::mutex> hold(g_versionLock);
    if (!g_versionSet) {
        StoredVersion defaults;
        std::memset(defaults.servicePack, 0, sizeof(defaults.servicePack));
        // Copies at most 127 bytes; the memset before it supplies the terminator.
        std::strncpy(defaults.servicePack, defaults.numbers.servicePack, sizeof(defaults.servicePack) - 1);
        return defaults;
    }
    return g_version;
}

template <typename Info, typename Extended, typename Char>
BOOL Fill(Info* info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The caller's size tells how much memory lies behind info, so the extended fields may be
    // written only when it equals the extended size.
    const DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(Info) && size != sizeof(Extended)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    const StoredVersion version = Current();
    info->dwMajorVersion = version.numbers.major;
    info->dwMinorVersion = version.numbers.minor;
    info->dwBuildNumber = version.numbers.build;
    info->dwPlatformId = version.numbers.platformId;
    for (size_t i = 0; i < 128; ++i)
        info->szCSDVersion[i] = Char(static_cast<unsigned char>(version.servicePack[i]));
    if (size == sizeof(Extended)) {
        // Works because the extended record begins with the same fields in the same order as the
        // plain one.
        auto* extended = reinterpret_cast<Extended*>(info);
        extended->wServicePackMajor = version.numbers.servicePackMajor;
        extended->wServicePackMinor = version.numbers.servicePackMinor;
        extended->wSuiteMask = version.numbers.suiteMask;
        extended->wProductType = version.numbers.productType;
        extended->wReserved = 0;
    }
    return TRUE;
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA* info) {
    return Fill<OSVERSIONINFOA, OSVERSIONINFOEXA, CHAR>(info);
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
    return Fill<OSVERSIONINFOW, OSVERSIONINFOEXW, WCHAR>(info);
}

namespace Platform {

void SetOSVersion(const OSVersion& version) {
    std::lock_guard<std::mutex> hold(g_versionLock);
    g_version.numbers = version;
    std::memset(g_version.servicePack, 0, sizeof(g_version.servicePack));
    if (version.servicePack)
        std::strncpy(g_version.servicePack, version.servicePack, sizeof(g_version.servicePack) - 1);
    // The caller's string may be gone after this call, so the pointer is dropped and only the
    // copied text is used.
    g_version.numbers.servicePack = nullptr;
    g_versionSet = true;
}

std::string HostSystemName() {
    {
        std::lock_guard<std::mutex> hold(g_versionLock);
        if (g_hostNameSet)
            return g_hostName;
    }
    utsname name{};
    if (uname(&name) != 0)
        return std::string();
    const std::string release = name.release;
    // "6.1.0-13-amd64" becomes "6.1.0"; without a dash find returns npos and substr keeps the
    // whole release.
    return std::string(name.sysname) + " " + release.substr(0, release.find('-'));  // without the build's tag
}

void SetHostSystemName(const std::string& name) {
    std::lock_guard<std::mutex> hold(g_versionLock);
    g_hostName = name;
    g_hostNameSet = true;
}

void ResetOSVersion() {
    std::lock_guard<std::mutex> hold(g_versionLock);
    // Clearing the flags is enough: the stored values are not read again until a setter replaces
    // them.
    g_versionSet = false;
    g_hostNameSet = false;
}

}  // namespace Platform
