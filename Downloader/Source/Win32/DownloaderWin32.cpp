/*
 * Wraps Windows calls for random bytes, user and computer names, free disk space, named events and
 * the TCP table. The functions share no state, and each reports failure through its return value:
 * false, a placeholder text, 0 or null.
 */
#include "Win32/DownloaderWin32.h"

#include <cstring>
#include <memory>

#include "Platform/Crypto/Crypt.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Core/LastError.h"
#include "Platform/System/Machine.h"
#include "Platform/Process/Sync.h"
#include "Platform/System/UserInfo.h"
#include "Platform/Net/Winsock.h"
#include "System/File/File.h"

namespace Downloader {

namespace {

constexpr DWORD kNameCapacity = 256;
constexpr size_t kMaxTcpRows = 1024;
const char kUnknownName[] = "<unknown>";

}  // namespace

bool FillSystemRandom(void* buffer, size_t length) {
    HCRYPTPROV provider = 0;
    // The length is tested first because CryptGenRandom takes a DWORD; a longer request fails
    // before a provider is acquired instead of being cut short by the cast.
    if (length > UINT32_MAX ||
        !CryptAcquireContextA(&provider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    const bool filled = CryptGenRandom(provider, DWORD(length), static_cast<BYTE*>(buffer)) != FALSE;
    (void)CryptReleaseContext(provider, 0);  // a context of no container: nothing to keep
    return filled;
}

std::string GetUserNameText() {
    char buffer[kNameCapacity];
    DWORD size = kNameCapacity;
    // A name that does not fit the buffer with its terminator makes the call fail, so it also
    // gives the placeholder.
    if (!GetUserNameA(buffer, &size) || buffer[0] == 0) {
        return kUnknownName;
    }
    return buffer;
}

std::string GetComputerNameText() {
    char buffer[kNameCapacity];
    DWORD size = kNameCapacity;
    if (!GetComputerNameA(buffer, &size) || buffer[0] == 0) {
        return kUnknownName;
    }
    return buffer;
}

uint64_t GetFreeDiskSpace(const char* path) {
    std::string folder = path ? path : ".";
    const size_t separator = folder.find_last_of("\\/");
    if (separator != std::string::npos) {
        // Cuts the file name off, so C:\dl\a.bin becomes C:\dl. A separator in first place is
        // kept, since removing it would leave an empty path instead of the root.
        folder.erase(separator == 0 ? 1 : separator);
    }
    const int64_t free = File::GetFreeSpace(folder.c_str());
    return free > 0 ? static_cast<uint64_t>(free) : 0;
}

HANDLE CreateNamedEventOnce(const char* name) {
    std::string objectName = name ? name : "";
    for (char& c : objectName) {
        // Windows reads a backslash in an object name as a namespace separator, so a path could
        // not serve as a name unchanged.
        if (c == '\\') {
            c = '$';
        }
    }
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, objectName.c_str());
    // The last error has to be read directly after CreateEventA, before another call can overwrite
    // it. On success the caller owns the handle, and the name stays taken while a handle to it is
    // open.
    if (event && GetLastError() == ERROR_ALREADY_EXISTS) {
        (void)CloseHandle(event);  // only our extra reference to the other holder's event
        return nullptr;
    }
    return event;
}

bool GetTcpTableSnapshot(std::vector<TcpTableRow>& rows) {
    DWORD size = 0;
    // The first call only asks for the size. If the table outgrows that buffer before the second
    // call, the result is false and the caller may try again.
    if (GetTcpTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
        return false;
    }
    std::unique_ptr<uint8_t[]> buffer(new uint8_t[size]);
    PMIB_TCPTABLE table = reinterpret_cast<PMIB_TCPTABLE>(buffer.get());
    if (GetTcpTable(table, &size, FALSE) != 0 || table->dwNumEntries > kMaxTcpRows) {
        return false;
    }
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW& row = table->table[i];
        const bool listening = row.dwState == MIB_TCP_STATE_LISTEN;
        // Windows puts the port in the low 16 bits in network order, hence the cast before ntohs.
        // Rows are appended, so the caller clears the vector when it wants a fresh snapshot.
        rows.push_back(TcpTableRow{row.dwState, row.dwLocalAddr, ntohs(static_cast<uint16_t>(row.dwLocalPort)),
                                   listening ? 0 : row.dwRemoteAddr,
                                   listening ? 0u : uint32_t(ntohs(static_cast<uint16_t>(row.dwRemotePort)))});
    }
    return true;
}

}  // namespace Downloader
