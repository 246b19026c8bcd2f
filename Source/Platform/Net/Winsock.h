#pragma once
// Windows Sockets 2 for IPv4 TCP: start-up and clean-up, sockets and their options, blocking
// mode, bind, listen, connect, accept, send and receive, select, and name resolution.
//
// Behaviour follows Windows where the host differs: would-block results (also a connect still in
// progress) report WSAEWOULDBLOCK; a non-blocking connect that fails shows in select's exception
// set (never as writable) and its error is read with SO_ERROR; an accepted socket inherits the
// listener's blocking mode; sending never raises a signal; a listener can be bound again while
// old connections of its port linger; SO_RCVBUF and SO_SNDBUF report what was set.
// Errors are the WSAE* numbers of Platform/Net/WinsockError.h, kept in the thread's last error
// (WSAGetLastError is GetLastError).
//
// The host's C library already declares an fd_set, FD_SETSIZE, the FD_* macros, timeval and
// gethostname in every translation unit; this header replaces the first three with the Windows
// ones (a count and an array of at most 64 sockets) and reuses the host's timeval. Do not include
// the host's socket headers beside this one.
#include <sys/select.h>
#include <sys/types.h>

#include "Platform/Core/Types.h"
#include "Platform/Net/WinsockError.h"

typedef UINT_PTR SOCKET;
#define INVALID_SOCKET (~static_cast<SOCKET>(0))
#define SOCKET_ERROR (-1)

#ifndef MAKEWORD
#define MAKEWORD(low, high) \
    (static_cast<WORD>((static_cast<BYTE>(low)) | (static_cast<WORD>(static_cast<BYTE>(high)) << 8)))
#endif

#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

// Host byte order, as on Windows.
#define INADDR_ANY 0x00000000u
#define INADDR_LOOPBACK 0x7F000001u
#define INADDR_NONE 0xFFFFFFFFu

#define SOL_SOCKET 0xFFFF
#define SO_REUSEADDR 0x0004
#define SO_LINGER 0x0080
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_ERROR 0x1007

#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

#define MSG_PEEK 0x2

#define FIONBIO (static_cast<long>(0x8004667Eu))

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
    char szDescription[WSADESCRIPTION_LEN + 1];
    char szSystemStatus[WSASYS_STATUS_LEN + 1];
} WSADATA, *LPWSADATA;

typedef struct in_addr {
    union {
        struct {
            u_char s_b1, s_b2, s_b3, s_b4;
        } S_un_b;
        struct {
            u_short s_w1, s_w2;
        } S_un_w;
        ULONG S_addr;  // network byte order
    } S_un;
} IN_ADDR;
#define s_addr S_un.S_addr

typedef struct sockaddr {
    u_short sa_family;
    char sa_data[14];
} SOCKADDR;

typedef struct sockaddr_in {
    short sin_family;
    u_short sin_port;  // network byte order
    struct in_addr sin_addr;
    char sin_zero[8];
} SOCKADDR_IN;

struct linger {
    u_short l_onoff;
    u_short l_linger;  // seconds
};

struct hostent {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    char** h_addr_list;  // ends with null
};
#define h_addr h_addr_list[0]

#undef FD_SETSIZE
#define FD_SETSIZE 64
struct WinsockFdSet {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
};
#define fd_set WinsockFdSet

namespace Platform {
// Adds a socket not yet in the set while there is room.
void FdSetAdd(SOCKET socket, fd_set* set);
void FdSetRemove(SOCKET socket, fd_set* set);
int FdSetContains(SOCKET socket, const fd_set* set);

// A descriptor that another stand-in opened (the DNS-SD service's connection to its daemon)
// becomes a socket that select and the other socket functions know, as every socket of a Windows
// process is; its owner forgets it before it closes the descriptor.
SOCKET AdoptHostSocket(int fd);
void ForgetHostSocket(int fd);
}  // namespace Platform

#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_ZERO(set) ((set)->fd_count = 0)
#define FD_SET(socket, set) Platform::FdSetAdd((socket), (set))
#define FD_CLR(socket, set) Platform::FdSetRemove((socket), (set))
#define FD_ISSET(socket, set) Platform::FdSetContains((socket), (set))

// 0 or an error number (WSAVERNOTSUPPORTED below version 1.0, WSAEFAULT without data). Every
// start-up needs its clean-up; sockets and resolution fail with WSANOTINITIALISED outside them.
int WSAStartup(WORD versionRequested, LPWSADATA data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// AF_INET only: SOCK_STREAM (protocol 0 or IPPROTO_TCP), or SOCK_DGRAM (protocol 0 or
// IPPROTO_UDP), whose connect only fixes the peer and so the local address getsockname gives.
// The socket starts blocking.
SOCKET socket(int family, int type, int protocol);
int closesocket(SOCKET socket);
int shutdown(SOCKET socket, int how);

// SOL_SOCKET with SO_REUSEADDR, SO_RCVBUF, SO_SNDBUF (int values), SO_LINGER (struct linger)
// and, for getsockopt, SO_ERROR (the pending error as a WSAE* number, cleared by reading it).
int setsockopt(SOCKET socket, int level, int option, const char* value, int length);
int getsockopt(SOCKET socket, int level, int option, char* value, int* length);
// FIONBIO only: a non-zero *argument makes the socket non-blocking.
int ioctlsocket(SOCKET socket, long command, u_long* argument);

int bind(SOCKET socket, const struct sockaddr* address, int length);
int listen(SOCKET socket, int backlog);
int connect(SOCKET socket, const struct sockaddr* address, int length);
SOCKET accept(SOCKET socket, struct sockaddr* address, int* length);
int getsockname(SOCKET socket, struct sockaddr* address, int* length);
int getpeername(SOCKET socket, struct sockaddr* address, int* length);

// A send's flags must be 0; a receive's 0 or MSG_PEEK.
int send(SOCKET socket, const char* data, int length, int flags);
int recv(SOCKET socket, char* buffer, int length, int flags);

// The number of ready memberships; the sets keep only the ready sockets. The first argument is
// ignored; a null timeout waits without limit. With every set empty (or null) it fails with
// WSAEINVAL, as on Windows; so does a negative timeout field.
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const struct timeval* timeout);

// Pass the length as an int: a size_t picks the host's function of the same name.
int gethostname(char* name, int length);
// The IPv4 addresses of a name or a dotted address; null asks for this machine. The record
// belongs to the calling thread and stays valid until its next call.
struct hostent* gethostbyname(const char* name);

ULONG inet_addr(const char* text);
// The calling thread's buffer, valid until its next call.
char* inet_ntoa(struct in_addr address);

inline u_short htons(u_short value) {
    return static_cast<u_short>(__builtin_bswap16(value));
}
inline u_short ntohs(u_short value) {
    return htons(value);
}
inline ULONG htonl(ULONG value) {
    return __builtin_bswap32(value);
}
inline ULONG ntohl(ULONG value) {
    return htonl(value);
}
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte-order helpers assume a little-endian host");
static_assert(sizeof(sockaddr_in) == 16, "sockaddr_in is 16 bytes");
