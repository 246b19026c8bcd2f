#include "Platform/Net/IpHelper.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/Core/LastError.h"

namespace {

std::mutex g_sourceLock;
std::string g_source = "/proc/net/tcp";

// Linux's state numbers (include/net/tcp_states.h) to Windows'.
DWORD WindowsState(unsigned linuxState) {
    static const DWORD states[] = {
        MIB_TCP_STATE_CLOSED,     MIB_TCP_STATE_ESTAB,     MIB_TCP_STATE_SYN_SENT,  MIB_TCP_STATE_SYN_RCVD,
        MIB_TCP_STATE_FIN_WAIT1,  MIB_TCP_STATE_FIN_WAIT2, MIB_TCP_STATE_TIME_WAIT, MIB_TCP_STATE_CLOSED,
        MIB_TCP_STATE_CLOSE_WAIT, MIB_TCP_STATE_LAST_ACK,  MIB_TCP_STATE_LISTEN,    MIB_TCP_STATE_CLOSING,
    };
    return linuxState < sizeof states / sizeof states[0] ? states[linuxState] : MIB_TCP_STATE_CLOSED;
}

struct HostRow {
    MIB_TCPROW row;
    unsigned long inode;  // 0 when the line has none
};

// Calls visit for every row of the host's table, in the kernel's order, and holds none of them:
// a busy host has tens of thousands of sockets (most in TIME-WAIT), and every connect asks.
template <typename Visit>
void ForEachHostRow(Visit visit) {
    std::string source;
    {
        std::lock_guard<std::mutex> hold(g_sourceLock);
        source = g_source;
    }
    // Read in large pieces: the kernel writes the table afresh for each read, and rows that move
    // between two reads can be missed.
    std::vector<char> buffer(1 << 20);
    std::ifstream in;
    in.rdbuf()->pubsetbuf(buffer.data(), std::streamsize(buffer.size()));
    in.open(source);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        unsigned slot, localAddress, localPort, remoteAddress, remotePort, state;
        unsigned queues[2], timer[2], retransmits, uid, timeout;
        unsigned long inode = 0;
        // The kernel prints each address as the 32-bit value in memory, which is network order.
        const int fields = std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %8X:%8X %2X:%8X %8X %u %u %lu", &slot,
                                       &localAddress, &localPort, &remoteAddress, &remotePort, &state, &queues[0],
                                       &queues[1], &timer[0], &timer[1], &retransmits, &uid, &timeout, &inode);
        if (fields < 6) {
            continue;
        }
        visit(HostRow{MIB_TCPROW{WindowsState(state), localAddress, htons(static_cast<uint16_t>(localPort)),
                                 remoteAddress, htons(static_cast<uint16_t>(remotePort))},
                      fields == 14 ? inode : 0});
    }
}

std::string ReadAt(int folder, const char* name) {
    std::string text;
    const int file = openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return text;
    }
    char piece[4096];
    ssize_t count;
    while ((count = read(file, piece, sizeof piece)) > 0) {
        text.append(piece, size_t(count));
    }
    close(file);
    return text;
}

// Whether the folder, read through its handle so that a number ended and given again meanwhile
// cannot be read as the same process, is process pid's. A thread's folder (its thread group is
// another number) is no process.
bool IsProcessFolder(int folder, unsigned long pid) {
    const std::string status = ReadAt(folder, "status");
    const size_t tgid = status.find("\nTgid:");
    return tgid != std::string::npos && std::strtoul(status.c_str() + tgid + 6, nullptr, 10) == pid;
}

// Whether the process's descriptors hold the socket; stops at the first that does.
bool HoldsSocket(int folder, unsigned long wanted) {
    const int descriptorsFolder = openat(folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptorsFolder < 0) {
        return false;  // another user's, or gone
    }
    DIR* descriptors = fdopendir(descriptorsFolder);
    if (!descriptors) {
        close(descriptorsFolder);
        return false;
    }
    bool held = false;
    while (dirent* descriptor = held ? nullptr : readdir(descriptors)) {
        char target[64];
        const ssize_t length = readlinkat(descriptorsFolder, descriptor->d_name, target, sizeof target - 1);
        unsigned long inode = 0;
        if (length > 0) {
            target[length] = '\0';
            held = std::sscanf(target, "socket:[%lu]", &inode) == 1 && inode == wanted;
        }
    }
    closedir(descriptors);
    return held;
}

// The order Windows sorts a table in: local address and port, then remote address and port.
template <typename Row>
std::tuple<uint32_t, uint16_t, uint32_t, uint16_t> OrderKey(const Row& row) {
    return std::make_tuple(ntohl(row.dwLocalAddr), ntohs(static_cast<uint16_t>(row.dwLocalPort)),
                           ntohl(row.dwRemoteAddr), ntohs(static_cast<uint16_t>(row.dwRemotePort)));
}

}  // namespace

DWORD GetTcpTable(PMIB_TCPTABLE table, LPDWORD size, BOOL order) {
    if (!size) {
        return ERROR_INVALID_PARAMETER;
    }
    // The rows go straight into the caller's table; the count goes on past its end so that a
    // table too small for them says how large it must be.
    const size_t room =
        table && *size >= offsetof(MIB_TCPTABLE, table) ? (*size - offsetof(MIB_TCPTABLE, table)) / sizeof(MIB_TCPROW) : 0;
    size_t count = 0;
    ForEachHostRow([&](const HostRow& host) {
        if (count < room) {
            table->table[count] = host.row;
        }
        ++count;
    });
    const DWORD needed =
        static_cast<DWORD>(offsetof(MIB_TCPTABLE, table) + sizeof(MIB_TCPROW) * std::max<size_t>(count, 1));
    if (!table || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    table->dwNumEntries = static_cast<DWORD>(count);
    if (order) {
        std::sort(table->table, table->table + count,
                  [](const MIB_TCPROW& a, const MIB_TCPROW& b) { return OrderKey(a) < OrderKey(b); });
    }
    return 0;
}

namespace Platform {

bool TcpConnectionFound(const MIB_TCPROW& sides, DWORD pid, bool& held) {
    unsigned long inode = 0;
    ForEachHostRow([&](const HostRow& host) {
        if (host.inode != 0 && host.row.dwState == MIB_TCP_STATE_ESTAB && host.row.dwLocalAddr == sides.dwLocalAddr &&
            uint16_t(host.row.dwLocalPort) == uint16_t(sides.dwLocalPort) &&
            host.row.dwRemoteAddr == sides.dwRemoteAddr &&
            uint16_t(host.row.dwRemotePort) == uint16_t(sides.dwRemotePort)) {
            inode = host.inode;
        }
    });
    if (inode == 0) {
        return false;
    }
    held = false;
    const int folder = open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return true;  // gone
    }
    held = pid != 0 && IsProcessFolder(folder, pid) && HoldsSocket(folder, inode);
    close(folder);
    return true;
}

void SetTcpTableSource(const char* path) {
    std::lock_guard<std::mutex> hold(g_sourceLock);
    g_source = path ? path : "/proc/net/tcp";
}

}  // namespace Platform

namespace {

struct AdapterFixture {
    std::mutex lock;
    std::optional<std::vector<Platform::NetworkAdapterFacts>> adapters;
};

AdapterFixture& Fixture() {
    static AdapterFixture fixture;
    return fixture;
}

std::vector<Platform::NetworkAdapterFacts> HostAdapters() {
    std::vector<Platform::NetworkAdapterFacts> adapters;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return adapters;
    }
    std::map<std::string, std::string> ips;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && !ips.count(entry->ifa_name)) {
            char text[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            ips[entry->ifa_name] = text;
        }
    }
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET || (entry->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen == 0) {
            continue;
        }
        Platform::NetworkAdapterFacts facts;
        facts.name = entry->ifa_name;
        facts.address.assign(link->sll_addr, link->sll_addr + std::min<size_t>(link->sll_halen, 8));
        const auto ip = ips.find(entry->ifa_name);
        facts.ip = ip == ips.end() ? "0.0.0.0" : ip->second;
        adapters.push_back(facts);
    }
    freeifaddrs(list);
    return adapters;
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
    if (!size) {
        return ERROR_INVALID_PARAMETER;
    }
    std::optional<std::vector<Platform::NetworkAdapterFacts>> fixed;
    {
        AdapterFixture& fixture = Fixture();
        std::lock_guard<std::mutex> hold(fixture.lock);
        fixed = fixture.adapters;
    }
    const std::vector<Platform::NetworkAdapterFacts> adapters = fixed ? *fixed : HostAdapters();
    if (adapters.empty()) {
        return ERROR_NO_DATA;
    }
    const ULONG needed = ULONG(adapters.size() * sizeof(IP_ADAPTER_INFO));
    if (!info || *size < needed) {
        *size = needed;
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(info, 0, needed);
    for (size_t index = 0; index < adapters.size(); ++index) {
        IP_ADAPTER_INFO& entry = info[index];
        entry.Next = index + 1 < adapters.size() ? &info[index + 1] : nullptr;
        entry.ComboIndex = entry.Index = DWORD(index + 1);
        std::snprintf(entry.AdapterName, sizeof entry.AdapterName, "%s", adapters[index].name.c_str());
        std::snprintf(entry.Description, sizeof entry.Description, "%s", adapters[index].name.c_str());
        entry.AddressLength = UINT(std::min<size_t>(adapters[index].address.size(), MAX_ADAPTER_ADDRESS_LENGTH));
        std::memcpy(entry.Address, adapters[index].address.data(), entry.AddressLength);
        entry.Type = MIB_IF_TYPE_ETHERNET;
        std::snprintf(entry.IpAddressList.IpAddress.String, sizeof entry.IpAddressList.IpAddress.String, "%s",
                      adapters[index].ip.c_str());
        entry.CurrentIpAddress = &entry.IpAddressList;
    }
    return 0;
}

void Platform::SetNetworkAdapterFixture(const std::vector<NetworkAdapterFacts>* adapters) {
    AdapterFixture& fixture = Fixture();
    std::lock_guard<std::mutex> hold(fixture.lock);
    fixture.adapters.reset();
    if (adapters) {
        fixture.adapters = *adapters;
    }
}
