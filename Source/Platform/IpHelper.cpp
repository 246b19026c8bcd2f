/*
 * Builds the Windows TCP table from text in the layout of Linux's /proc/net/tcp. Each GetTcpTable
 * call parses the source afresh, sorts the rows if asked, then reports the size needed or copies
 * them out. Nothing is kept between calls, so the table may grow after a size query and the caller
 * must be ready to retry.
 */
#include "Platform/IpHelper.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "Platform/LastError.h"

namespace {

std::mutex g_sourceLock;
std::string g_source = "/proc/net/tcp";

// Linux's state numbers (include/net/tcp_states.h) to Windows'.
DWORD WindowsState(unsigned linuxState) {
    // Indexed by Linux's number: 0x0A gives LISTEN, while 0 and anything from 12 up give CLOSED.
    static const DWORD states[] = {
        MIB_TCP_STATE_CLOSED,     MIB_TCP_STATE_ESTAB,     MIB_TCP_STATE_SYN_SENT,  MIB_TCP_STATE_SYN_RCVD,
        MIB_TCP_STATE_FIN_WAIT1,  MIB_TCP_STATE_FIN_WAIT2, MIB_TCP_STATE_TIME_WAIT, MIB_TCP_STATE_CLOSED,
        MIB_TCP_STATE_CLOSE_WAIT, MIB_TCP_STATE_LAST_ACK,  MIB_TCP_STATE_LISTEN,    MIB_TCP_STATE_CLOSING,
    };
    return linuxState < sizeof states / sizeof states[0] ? states[linuxState] : MIB_TCP_STATE_CLOSED;
}

std::vector<MIB_TCPROW> ReadRows() {
    std::string source;
    {
        // Held only for the copy, so reading the file does not block SetTcpTableSource.
        std::lock_guard<std::mutex> hold(g_sourceLock);
        source = g_source;
    }
    std::vector<MIB_TCPROW> rows;
    std::ifstream in(source);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        unsigned slot, localAddress, localPort, remoteAddress, remotePort, state;
        // The kernel prints each address as the 32-bit value in memory, which is network order.
        if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X", &slot, &localAddress, &localPort, &remoteAddress,
                        &remotePort, &state) != 6) {
            continue;
        }
        // Ports are printed as plain numbers, unlike addresses, so they need swapping: 1F90 is
        // 8080.
        rows.push_back(MIB_TCPROW{WindowsState(state), localAddress, htons(static_cast<uint16_t>(localPort)),
                                  remoteAddress, htons(static_cast<uint16_t>(remotePort))});
    }
    return rows;
}

}  // namespace

DWORD GetTcpTable(PMIB_TCPTABLE table, LPDWORD size, BOOL order) {
    if (!size) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<MIB_TCPROW> rows = ReadRows();
    if (order) {
        auto key = [](const MIB_TCPROW& row) {
            return std::make_tuple(ntohl(row.dwLocalAddr), ntohs(static_cast<uint16_t>(row.dwLocalPort)),
                                   ntohl(row.dwRemoteAddr), ntohs(static_cast<uint16_t>(row.dwRemotePort)));
        };
        std::sort(rows.begin(), rows.end(), [&](const MIB_TCPROW& a, const MIB_TCPROW& b) { return key(a) < key(b); });
    }
    // Room for one row is required even when there are none: 4 + 20 = 24 bytes for zero or one
    // row, 64 for three.
    const DWORD needed =
        static_cast<DWORD>(offsetof(MIB_TCPTABLE, table) + sizeof(MIB_TCPROW) * std::max<size_t>(rows.size(), 1));
    if (!table || *size < needed) {
        *size = needed;
        return ERROR_INSUFFICIENT_BUFFER;
    }
    table->dwNumEntries = static_cast<DWORD>(rows.size());
    if (!rows.empty()) {
        std::memcpy(table->table, rows.data(), rows.size() * sizeof(MIB_TCPROW));
    }
    return 0;
}

namespace Platform {

void SetTcpTableSource(const char* path) {
    std::lock_guard<std::mutex> hold(g_sourceLock);
    g_source = path ? path : "/proc/net/tcp";
}

}  // namespace Platform
