#pragma once
// Thin wrappers over the Windows calls the downloader makes. Texts are UTF-8.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Core/Types.h"

// One row of the system's TCP table. Addresses as Windows gives them (network byte order);
// ports in host byte order.
struct TcpTableRow {
    uint32_t state;  // 2 listening, 3 SYN sent, 4 SYN received, 5 established, ...
    uint32_t localAddress;
    uint32_t localPort;
    uint32_t remoteAddress;
    uint32_t remotePort;
};

namespace Downloader {

// Fills the buffer from the system's random source (CryptGenRandom); false when it fails.
[[nodiscard]] bool FillSystemRandom(void* buffer, size_t length);

// "<unknown>" when the call fails or gives an empty name.
std::string GetUserNameText();
std::string GetComputerNameText();

// Bytes free to the caller on the drive of the path's folder (the current folder for null);
// 0 when that cannot be found.
uint64_t GetFreeDiskSpace(const char* path);

// An auto-reset event of that name ('\' becomes '$'), or null when one of that name lives
// already: another download holds it.
HANDLE CreateNamedEventOnce(const char* name);

// The system's TCP table; false (and nothing appended) when it cannot be read or holds more than
// 1,024 rows. Listening rows carry no remote end.
[[nodiscard]] bool GetTcpTableSnapshot(std::vector<TcpTableRow>& rows);

}  // namespace Downloader
