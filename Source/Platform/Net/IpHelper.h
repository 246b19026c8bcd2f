#pragma once
// iphlpapi.dll: the IPv4 TCP connection table, read from the host's /proc/net/tcp.
#include <string>
#include <vector>

#include "Platform/Core/Types.h"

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

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8
#define MIB_IF_TYPE_ETHERNET 6
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_NO_DATA 232u

typedef struct _IP_ADDRESS_STRING {
    char String[16];
} IP_ADDRESS_STRING, IP_MASK_STRING;

typedef struct _IP_ADDR_STRING {
    struct _IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
} IP_ADDR_STRING;

typedef struct _IP_ADAPTER_INFO {
    struct _IP_ADAPTER_INFO* Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    LONGLONG LeaseObtained;
    LONGLONG LeaseExpires;
} IP_ADAPTER_INFO, *PIP_ADAPTER_INFO;

// The host's network interfaces that have a hardware address (loopback left out), in the
// host's order, each with its first IPv4 address ("0.0.0.0" without one). When *size is too
// small the answer is ERROR_BUFFER_OVERFLOW with *size the size needed; ERROR_NO_DATA without
// adapters.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);

namespace Platform {

struct NetworkAdapterFacts {
    std::string name;
    std::vector<BYTE> address;  // at most 8 bytes
    std::string ip;             // dotted IPv4
};

// The adapters GetAdaptersInfo reports from now on; null goes back to the host's.
void SetNetworkAdapterFixture(const std::vector<NetworkAdapterFacts>* adapters);

// Whether process pid holds the established connection with the row's sides (its state is not
// read), from the host's own table and that process's descriptors alone, without a scan of every
// process. False when the table has no such established row.
bool TcpConnectionFound(const MIB_TCPROW& sides, DWORD pid, bool& held);

// The file read in place of /proc/net/tcp (tests give tables of their own); null restores it.
void SetTcpTableSource(const char* path);

}  // namespace Platform
