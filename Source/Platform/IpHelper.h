#pragma once
// iphlpapi.dll: the IPv4 TCP connection table, read from the host's /proc/net/tcp.
#include "Platform/Types.h"

#define MIB_TCP_STATE_CLOSED 1
#define MIB_TCP_STATE_LISTEN 2
#define MIB_TCP_STATE_SYN_SENT 3
#define MIB_TCP_STATE_SYN_RCVD 4
#define MIB_TCP_STATE_ESTAB 5
#define MIB_TCP_STATE_FIN_WAIT1 6
#define MIB_TCP_STATE_FIN_WAIT2 7
#define MIB_TCP_STATE_CLOSE_WAIT 8
#define MIB_TCP_STATE_CLOSING 9
#define MIB_TCP_STATE_LAST_ACK 10
#define MIB_TCP_STATE_TIME_WAIT 11

// Addresses in network byte order; ports in network byte order in the low 16 bits.
typedef struct _MIB_TCPROW {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
} MIB_TCPROW, *PMIB_TCPROW;

typedef struct _MIB_TCPTABLE {
    DWORD dwNumEntries;
    MIB_TCPROW table[1];
} MIB_TCPTABLE, *PMIB_TCPTABLE;

// *size is the buffer's size in bytes; when it is too small (or the table null) the answer is
// ERROR_INSUFFICIENT_BUFFER with *size the size needed. order sorts by local address and port,
// then remote address and port. NO_ERROR (0) on success.
DWORD GetTcpTable(PMIB_TCPTABLE table, LPDWORD size, BOOL order);

namespace Platform {

// The file read in place of /proc/net/tcp (tests give tables of their own); null restores it.
void SetTcpTableSource(const char* path);

}  // namespace Platform
