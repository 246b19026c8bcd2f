/*
 * Answers questions about the system through Win32 calls and keeps no state of its own between
 * them. The version is first read into a struct, and the display name is formed from that struct
 * alone. The access check pairs a path's security descriptor with an impersonation token and lets
 * Windows decide, without opening the file for the requested access. For the identity, the
 * computer name, network address, processor summary and memory size go into one fixed record,
 * which is then hashed. Whatever changes a byte of that record therefore changes the machine's
 * identity.
 */
#include "Shared/SystemIdentity.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "Platform/Core/Handle.h"
#include "Platform/Core/Library.h"
#include "Platform/System/Machine.h"
#include "Platform/Core/Rpc.h"
#include "Platform/File/Security.h"
#include "Platform/Process/Thread.h"
#include "Platform/System/Version.h"
#include "System/Hardware/Hardware.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"

namespace {

// The whole record is hashed, so moving a field would give every machine a new identity. Bytes 262
// and 263, between the address and the summary, stay zero.
constexpr size_t kNameOffset = 0, kNameSize = 256;
constexpr size_t kAddressOffset = 256;
constexpr size_t kSummaryOffset = 264;
constexpr size_t kMemoryOffset = 280;

typedef RPC_STATUS (*UuidFunction)(UUID* uuid);

// The process's token duplicated for impersonation (the thread's own when it has one).
HANDLE GetImpersonationToken() {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, &token)) {
        // ERROR_NO_TOKEN means the thread is not impersonating, and only then does the process's
        // token stand in. After any other error it would answer for a possibly different user.
        if (GetLastError() != ERROR_NO_TOKEN ||
            !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token))
            return nullptr;
    }
    HANDLE duplicate = nullptr;
    // AccessCheck takes only impersonation tokens, and a process token is a primary one, hence the
    // duplicate. The caller closes it; the source token is closed here whether or not the
    // duplication worked.
    const BOOL made = DuplicateToken(token, SecurityImpersonation, &duplicate);
    CloseHandle(token);
    return made ? duplicate : nullptr;
}

bool AccessCheckWithToken(PSECURITY_DESCRIPTOR descriptor, HANDLE token, ACCESS_MASK desired) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    // AccessCheck refuses a mask that still has generic bits in it, so they are mapped to file
    // rights first.
    MapGenericMask(&desired, &mapping);
    // Room for a PRIVILEGE_SET with one entry: 4 bytes of count, 4 of control and 12 for the
    // privilege.
    BYTE privileges[20] = {};
    DWORD privilegesLength = sizeof(privileges);
    ACCESS_MASK granted = 0;
    BOOL status = FALSE;
    // The call's own result says whether the check could be made, status whether access is
    // granted; both must hold.
    return AccessCheck(descriptor, token, desired, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges),
                       &privilegesLength, &granted, &status) &&
           status;
}

}  // namespace

void OSVersionInfo::Clear() {
    major = minor = reserved = build = servicePackMajor = servicePackMinor = 0;
}

void GetOSVersionInfo(OSVersionInfo& info) {
    info.Clear();
    OSVERSIONINFOEXW version{};
    version.dwOSVersionInfoSize = sizeof(version);
    // On failure platform keeps whatever the caller had in it, since Clear does not touch it.
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)))
        return;
    // From Windows 8.1 on, this call reports the version the program's manifest declares support
    // for, so 6.2 may stand for a later system.
    info.major = version.dwMajorVersion;
    info.minor = version.dwMinorVersion;
    info.build = version.dwBuildNumber;
    info.servicePackMajor = version.wServicePackMajor;
    info.servicePackMinor = version.wServicePackMinor;
    // Platform ids 0 and 1 both count as Windows 9x; NT is 2, and anything above it is Other.
    info.platform = version.dwPlatformId == VER_PLATFORM_WIN32_NT        ? OSVersionInfo::kPlatformNT
                    : version.dwPlatformId <= VER_PLATFORM_WIN32_WINDOWS ? OSVersionInfo::kPlatformWindows9x
                                                                         : OSVersionInfo::kPlatformOther;
}

// Version 6.1 with service pack 1 gives "Windows 7 Service Pack 1". Versions without a name of
// their own show their numbers, as in "Windows 10.0", and a cleared struct gives "Windows NT 0.0".
std::string GetOSDisplayName(const OSVersionInfo& info) {
    char text[128];
    const int major = static_cast<int>(info.major), minor = static_cast<int>(info.minor);
    if (major < 5)
        std::snprintf(text, sizeof(text), "Windows NT %d.%d", major, minor);
    else if (major == 5 && minor == 0)
        std::snprintf(text, sizeof(text), "Windows 2000");
    else if (major == 5 && (minor == 1 || minor == 2))
        std::snprintf(text, sizeof(text), "Windows XP");
    else if (major == 6 && minor == 0)
        std::snprintf(text, sizeof(text), "Windows Vista");
    else if (major == 6 && minor == 1)
        std::snprintf(text, sizeof(text), "Windows 7");
    else
        std::snprintf(text, sizeof(text), "Windows %d.%d", major, minor);
    // Copied out here because text is reused for the suffixes.
    std::string name = text;
    if (info.servicePackMajor > 0) {
        std::snprintf(text, sizeof(text), " Service Pack %d", static_cast<int>(info.servicePackMajor));
        name += text;
        if (info.servicePackMinor > 0) {
            std::snprintf(text, sizeof(text), ".%d", static_cast<int>(info.servicePackMinor));
            name += text;
        }
    }
    return name;
}

bool CheckFileAccess(const char* path, uint32_t flags) {
    if (!path)
        return false;
    String::WideBuffer widePath(path);
    ACCESS_MASK desired = 0;
    if (flags & kAccessRead)
        desired |= FILE_GENERIC_READ;
    if (flags & kAccessWrite)
        desired |= FILE_GENERIC_WRITE;
    if (flags & kAccessExecute)
        desired |= FILE_GENERIC_EXECUTE;
    // AccessCheck fails on a descriptor without owner and group, so the DACL alone would not do.
    const SECURITY_INFORMATION wanted =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD needed = 0;
    // This call only asks for the size and is expected to fail for lack of a buffer. Any other
    // outcome, such as a missing path, means no access.
    if (GetFileSecurityW(widePath, wanted, nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    std::vector<BYTE> descriptor(needed, 0);
    if (!GetFileSecurityW(widePath, wanted, descriptor.data(), needed, &needed))
        return false;
    HANDLE token = GetImpersonationToken();
    if (!token)
        return false;
    const bool allowed = AccessCheckWithToken(descriptor.data(), token, desired);
    CloseHandle(token);
    return allowed;
}

void GetMacAddress(uint8_t address[6]) {
    UUID uuid{};
    (void)UuidCreate(&uuid);  // a random node when nothing better is found
    // Looked up at run time. Where the function is missing the random UUID stands, and the
    // address, and with it the machine identity, differs from call to call.
    if (HMODULE rpc = LoadLibraryA("rpcrt4.dll")) {
        if (UuidFunction sequential =
                Platform::FromFarProc<RPC_STATUS(UUID*)>(GetProcAddress(rpc, "UuidCreateSequential")))
            (void)sequential(&uuid);  // local-only still carries a node that stays the same
        (void)FreeLibrary(rpc);
    }
    // The node is the last 6 of the UUID's 16 bytes.
    std::memcpy(address, reinterpret_cast<const uint8_t*>(&uuid) + 10, 6);
}

bool BuildMachineRecord(MachineRecord& record) {
    // Gaps and the rest of the name field are hashed too, so leftover memory would change the
    // identity.
    std::memset(record.bytes, 0, sizeof(record.bytes));
    char name[kNameSize] = {};
    DWORD length = sizeof(name);
    if (!GetComputerNameA(name, &length))
        std::snprintf(name, sizeof(name), "<unknown>");
    std::memcpy(record.bytes + kNameOffset, name, std::strlen(name) + 1);
    GetMacAddress(record.bytes + kAddressOffset);
    Hardware::Summary summary{};
    Hardware::GetSummary(&summary);
    // Copied word by word, so the hashed layout does not depend on how Summary is laid out.
    const uint32_t words[4] = {summary.vendor, summary.features, summary.coreCount, summary.logicalProcessorCount};
    std::memcpy(record.bytes + kSummaryOffset, words, sizeof(words));
    const uint64_t memory = Memory::GetPhysicalMemorySize();
    std::memcpy(record.bytes + kMemoryOffset, &memory, sizeof(memory));
    return true;
}

bool GetMachineId(uint8_t id[16]) {
    MachineRecord record;
    if (!BuildMachineRecord(record))
        return false;
    // SHA-1 yields 20 bytes, more than id holds, so it needs a buffer of its own.
    uint8_t digest[Hash::kSHA1DigestSize];
    Hash::SHA1(digest, record.bytes, sizeof(record.bytes));
    std::memcpy(id, digest, 16);
    return true;
}
