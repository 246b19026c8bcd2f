#pragma once
// IPv4 TCP over Windows Sockets: start-up, sockets with buffer sizes, listening, connecting,
// accepting, blocking mode, orderly or hard close, waiting with select, name resolution.
//
// Failures inside this layer leave a code in one process-wide last-network-error word
// (GetLastNetworkError; the last writer wins, nothing clears it). Failures of Winsock calls
// that callers make themselves are read with TranslateLastError.
#include <cstdint>

#include "Platform/Net/Winsock.h"

namespace Net {

// Codes of the last-network-error word.
constexpr int32_t kErrorCreateSocket = 8000;
constexpr int32_t kErrorSetNonBlocking = 8001;
constexpr int32_t kErrorSetBlocking = 8002;
constexpr int32_t kErrorReuseAddress = 8005;
constexpr int32_t kErrorBind = 8007;
constexpr int32_t kErrorListen = 8008;
constexpr int32_t kErrorConnect = 8009;
constexpr int32_t kErrorStartup = 8010;

// Operations of TranslateLastError, and what a would-block becomes during them.
constexpr int kOperationConnect = 7000;  // accept or connect
constexpr int kOperationSend = 7001;
constexpr int kOperationReceive = 7002;
constexpr int kWouldBlockConnect = 9000;
constexpr int kWouldBlockTransfer = 9001;

// Readiness flags of SelectWithErrors.
constexpr int kReadable = 1;
constexpr int kWritable = 2;
constexpr int kError = 4;

// Buffer sizes: -1 keeps the system's, 0 means kDefaultBufferSize.
constexpr int kDefaultBufferSize = 16384;
constexpr int kKeepBufferSize = -1;
// How many sockets one select watches per set.
constexpr int kMaxSelectSockets = 64;

// Bind addresses, network byte order: loopback for listeners that serve only this machine,
// any for listeners that accept peers from the network.
constexpr ULONG kLoopbackAddress = __builtin_bswap32(INADDR_LOOPBACK);
constexpr ULONG kAnyAddress = INADDR_ANY;

int32_t GetLastNetworkError();

// WSAStartup for version 2.0; a failure leaves kErrorStartup.
void Startup();
// WSACleanup.
[[nodiscard]] bool Shutdown();

[[nodiscard]] bool CreateTcpSocket(int receiveBufferSize, int sendBufferSize, SOCKET& socket);
// A non-blocking listener on the port (host byte order) of the bind address. On failure the
// socket is closed and left INVALID_SOCKET.
[[nodiscard]] bool Listen(u_short port, SOCKET& socket, bool reuseAddress, int backlog, int receiveBufferSize,
                          int sendBufferSize, ULONG bindAddress = kLoopbackAddress);
// Sets the address's family to AF_INET, creates the socket in the wanted mode and connects.
[[nodiscard]] bool Connect(sockaddr_in& address, SOCKET& socket, int receiveBufferSize, int sendBufferSize,
                           bool blocking);
// True when connected at once. False with the socket still open while the connection is in
// progress (it completes when the socket becomes writable); any other failure closes the
// socket, leaves kErrorConnect and keeps the Winsock error for WSAGetLastError.
[[nodiscard]] bool ConnectSocket(const sockaddr_in& address, SOCKET& socket);
[[nodiscard]] bool Accept(SOCKET listening, SOCKET& socket, sockaddr_in& address);
[[nodiscard]] bool SetNonBlocking(SOCKET socket);
[[nodiscard]] bool SetBlocking(SOCKET socket);
// Nothing for INVALID_SOCKET. Otherwise back to blocking mode, with hardClose a reset instead
// of an orderly close, closed and set to INVALID_SOCKET; the thread's Winsock error survives.
[[nodiscard]] bool CloseSocket(SOCKET& socket, bool hardClose);

// Each list ends with INVALID_SOCKET (either may be null); only the first kMaxSelectSockets
// of each are watched. The lists are rewritten with the ready sockets. With no sockets at all
// it sleeps the timeout and returns false.
[[nodiscard]] bool Select(SOCKET* readList, SOCKET* writeList, int64_t timeoutMicroseconds);
// Watches the first kMaxSelectSockets of the sockets for reading, writing and errors; flags[i]
// gets the readiness flags of sockets[i] and count the number of sockets with any.
[[nodiscard]] bool SelectWithErrors(const SOCKET* sockets, int* flags, int& count, int64_t timeoutMicroseconds);
// -1 with kError, else 1 with kWritable, else 0.
int GetSocketFlags(int flags);
// WSAGetLastError, with a would-block during the operation translated.
int TranslateLastError(int operation);

// Compares the IPv4 addresses as numbers in host byte order.
int CompareAddresses(const sockaddr_in& a, const sockaddr_in& b);
// Up to count IPv4 addresses of the host (null: this machine), each entry holding only its
// address, in an order shuffled afresh on every call; count becomes the number found.
[[nodiscard]] bool ResolveHostAddresses(const char* host, sockaddr_in* addresses, int& count);
// One address of the host, chosen at random, into the address field; the rest is kept.
[[nodiscard]] bool ResolveHostAddress(const char* host, sockaddr_in& address);

// The address (network byte order) of this machine's interface that the system routes datagrams
// to the destination through; nothing is sent. False when no route leads there.
[[nodiscard]] bool GetRouteSourceAddress(const sockaddr_in& destination, ULONG& address);

// The downloader's names for the two: one IPv4 address (network byte order) of the host or of
// this machine, and up to count of them.
[[nodiscard]] inline bool GetLocalAddress(const char* host, ULONG& address) {
    sockaddr_in found{};
    if (!ResolveHostAddress(host, found)) {
        return false;
    }
    address = found.sin_addr.s_addr;
    return true;
}
[[nodiscard]] inline bool GetLocalAddresses(const char* host, sockaddr_in* addresses, int& count) {
    return ResolveHostAddresses(host, addresses, count);
}

}  // namespace Net
