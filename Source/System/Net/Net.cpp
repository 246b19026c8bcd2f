/*
 * Opens, connects, polls and closes TCP sockets and resolves host names. Listen and Connect both
 * begin with CreateTcpSocket, then set the blocking mode, and leave through CloseAndFail when a
 * later step of their own fails. Select and SelectWithErrors write their results over the lists or
 * the count passed in, so a caller refills these before waiting again. The shared state is
 * g_lastError, which is separate from the Winsock error that the system keeps per thread. Startup
 * has to succeed before the socket and name calls can work.
 */
#include "System/Net/Net.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Platform/Process/Thread.h"
#include "System/Time/Time.h"

namespace {

// Written from any thread without ordering: the last writer wins.
std::atomic<int32_t> g_lastError{0};

void SetLastNetworkError(int32_t code) {
    g_lastError.store(code, std::memory_order_relaxed);
}

// Stores its own code on failure. CloseSocket also comes through here, so a close can overwrite
// the error word; CloseAndFail therefore stores its code after closing.
bool SetMode(SOCKET socket, bool nonBlocking) {
    u_long mode = nonBlocking ? 1 : 0;
    if (ioctlsocket(socket, FIONBIO, &mode) != 0) {
        SetLastNetworkError(nonBlocking ? Net::kErrorSetNonBlocking : Net::kErrorSetBlocking);
        return false;
    }
    return true;
}

// Best effort: a size the system refuses is not reported, and the socket stays usable with the
// size it had. A request of 0 asks for 16384 bytes, and the option is left alone when the socket
// already reports that value.
void ApplyBufferSize(SOCKET socket, int option, int size) {
    if (size == Net::kKeepBufferSize) {
        return;
    }
    int wanted = size == 0 ? Net::kDefaultBufferSize : size;
    int current = 0;
    int length = sizeof(current);
    if (getsockopt(socket, SOL_SOCKET, option, reinterpret_cast<char*>(&current), &length) == 0 && current == wanted) {
        return;
    }
    setsockopt(socket, SOL_SOCKET, option, reinterpret_cast<const char*>(&wanted), sizeof(wanted));
}

// Closes the socket, then leaves the code (so a failure of the close cannot hide it).
bool CloseAndFail(SOCKET& socket, int32_t code) {
    (void)Net::CloseSocket(socket, false);  // the failure being reported is the one that counts
    SetLastNetworkError(code);
    return false;
}

// Splits into whole seconds and the remainder, because tv_usec is meant to stay below one million:
// 2500000 becomes 2 s and 500000 µs.
timeval SplitTimeout(int64_t microseconds) {
    timeval timeout;
    timeout.tv_sec = long(microseconds / 1000000);
    timeout.tv_usec = long(microseconds % 1000000);
    return timeout;
}

void SleepTimeout(int64_t microseconds) {
    if (microseconds > 0) {
        // Rounds down to milliseconds, so 1500 µs sleeps 1 ms and 999 µs becomes Sleep(0), which
        // merely yields. The cap keeps a huge timeout from becoming INFINITE, which would never
        // wake.
        int64_t milliseconds = std::min<int64_t>(microseconds / 1000, INFINITE - 1);
        Sleep(DWORD(milliseconds));
    }
}

// Puts the first kMaxSelectSockets of an INVALID_SOCKET-terminated list into the set.
void FillSet(const SOCKET* list, fd_set& set) {
    FD_ZERO(&set);
    for (int i = 0; list && list[i] != INVALID_SOCKET && i < Net::kMaxSelectSockets; ++i) {
        FD_SET(list[i], &set);
    }
}

// Relies on Winsock's fd_set being a counted array, which select compacts to the ready sockets.
// The result never outgrows the caller's list, since the set was filled from it, so the terminator
// fits too. A failed select leaves an empty list.
void RewriteList(SOCKET* list, const fd_set& set, bool failed) {
    if (!list) {
        return;
    }
    u_int kept = failed ? 0 : set.fd_count;
    for (u_int i = 0; i < kept; ++i) {
        list[i] = set.fd_array[i];
    }
    list[kept] = INVALID_SOCKET;
}

}  // namespace

int32_t Net::GetLastNetworkError() {
    return g_lastError.load(std::memory_order_relaxed);
}

void Net::Startup() {
    WSADATA data;
    // WSAStartup returns its error directly. Since Startup returns nothing, the error word is the
    // one sign of failure.
    if (WSAStartup(MAKEWORD(2, 0), &data) != 0) {
        SetLastNetworkError(kErrorStartup);
    }
}

bool Net::Shutdown() {
    WSACleanup();
    return true;
}

bool Net::CreateTcpSocket(int receiveBufferSize, int sendBufferSize, SOCKET& socket) {
    socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        SetLastNetworkError(kErrorCreateSocket);
        return false;
    }
    // Sizes are applied before the socket listens or connects, because TCP settles its window
    // scaling during the handshake.
    ApplyBufferSize(socket, SO_RCVBUF, receiveBufferSize);
    ApplyBufferSize(socket, SO_SNDBUF, sendBufferSize);
    return true;
}

bool Net::Listen(u_short port, SOCKET& socket, bool reuseAddress, int backlog, int receiveBufferSize,
                 int sendBufferSize, ULONG bindAddress) {
    if (!CreateTcpSocket(receiveBufferSize, sendBufferSize, socket)) {
        return false;
    }
    if (reuseAddress) {
        BOOL on = TRUE;
        if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)) != 0) {
            return CloseAndFail(socket, kErrorReuseAddress);
        }
    }
    // With a non-blocking listener, Accept returns at once when no connection is waiting.
    if (!SetMode(socket, true)) {
        return CloseAndFail(socket, kErrorSetNonBlocking);
    }
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = bindAddress;
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return CloseAndFail(socket, kErrorBind);
    }
    if (listen(socket, backlog) != 0) {
        return CloseAndFail(socket, kErrorListen);
    }
    return true;
}

bool Net::Connect(sockaddr_in& address, SOCKET& socket, int receiveBufferSize, int sendBufferSize, bool blocking) {
    // Filled in here because ResolveHostAddresses leaves the family zero; the caller still
    // supplies the port.
    address.sin_family = AF_INET;
    if (!CreateTcpSocket(receiveBufferSize, sendBufferSize, socket)) {
        return false;
    }
    if (!SetMode(socket, !blocking)) {
        return CloseAndFail(socket, blocking ? kErrorSetBlocking : kErrorSetNonBlocking);
    }
    return ConnectSocket(address, socket);
}

bool Net::ConnectSocket(const sockaddr_in& address, SOCKET& socket) {
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return true;
    }
    int error = TranslateLastError(kOperationConnect);
    // On a non-blocking socket, WSAEWOULDBLOCK arrives here translated to 9000 and means the
    // handshake is still running. The caller tells this from a real failure by the socket, which
    // CloseAndFail sets to INVALID_SOCKET.
    if (error == WSAEWOULDBLOCK || error == kWouldBlockConnect) {
        return false;  // in progress
    }
    return CloseAndFail(socket, kErrorConnect);
}

// False also covers a non-blocking listener with nobody waiting. No code goes into the error word;
// TranslateLastError with kOperationConnect tells the cases apart.
bool Net::Accept(SOCKET listening, SOCKET& socket, sockaddr_in& address) {
    int length = sizeof(address);
    socket = accept(listening, reinterpret_cast<sockaddr*>(&address), &length);
    return socket != INVALID_SOCKET;
}

bool Net::SetNonBlocking(SOCKET socket) {
    return SetMode(socket, true);
}

bool Net::SetBlocking(SOCKET socket) {
    return SetMode(socket, false);
}

bool Net::CloseSocket(SOCKET& socket, bool hardClose) {
    if (socket == INVALID_SOCKET) {
        return true;
    }
    // The calls below can change the thread's Winsock error. Saving it lets ConnectSocket's caller
    // still read why the connection failed after the socket is closed.
    int saved = WSAGetLastError();
    SetMode(socket, false);
    if (hardClose) {
        // Linger switched on with zero seconds makes closesocket drop unsent data and reset the
        // connection.
        linger reset = {1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof(reset));
    }
    closesocket(socket);
    socket = INVALID_SOCKET;
    WSASetLastError(saved);
    return true;
}

bool Net::Select(SOCKET* readList, SOCKET* writeList, int64_t timeoutMicroseconds) {
    fd_set readSet, writeSet;
    FillSet(readList, readSet);
    FillSet(writeList, writeSet);
    // Winsock's select fails at once when it has no socket to watch, so the wait is done by
    // sleeping; otherwise a polling loop would spin.
    if (readSet.fd_count == 0 && writeSet.fd_count == 0) {
        SleepTimeout(timeoutMicroseconds);
        return false;
    }
    timeval timeout = SplitTimeout(timeoutMicroseconds);
    int ready = select(0, readList ? &readSet : nullptr, writeList ? &writeSet : nullptr, nullptr, &timeout);
    // A failed select reports nothing ready (its sets then hold what was asked, not what is ready).
    RewriteList(readList, readSet, ready == SOCKET_ERROR);
    RewriteList(writeList, writeSet, ready == SOCKET_ERROR);
    return ready > 0;
}

bool Net::SelectWithErrors(const SOCKET* sockets, int* flags, int& count, int64_t timeoutMicroseconds) {
    if (count <= 0) {
        SleepTimeout(timeoutMicroseconds);
        count = 0;
        return false;
    }
    fd_set readSet, writeSet, exceptSet;
    FD_ZERO(&readSet);
    for (int i = 0; i < count && i < kMaxSelectSockets; ++i) {
        FD_SET(sockets[i], &readSet);
    }
    // Copied before the call because select overwrites each set with its own result.
    writeSet = readSet;
    exceptSet = readSet;
    timeval timeout = SplitTimeout(timeoutMicroseconds);
    const bool failed = select(0, &readSet, &writeSet, &exceptSet, &timeout) == SOCKET_ERROR;
    int withFlags = 0;
    // Runs over all the sockets, including those past the first 64. Those are in no set, so their
    // flags become 0.
    for (int i = 0; i < count; ++i) {
        flags[i] = 0;
        if (!failed) {
            flags[i] = (FD_ISSET(sockets[i], &readSet) ? kReadable : 0) |
                       (FD_ISSET(sockets[i], &writeSet) ? kWritable : 0) |
                       (FD_ISSET(sockets[i], &exceptSet) ? kError : 0);
        }
        withFlags += flags[i] != 0 ? 1 : 0;
    }
    // The flags keep their positions while count shrinks: three sockets with flags 0, 2 and 5 give
    // count 2. A caller must scan by its own number of sockets and restore count before the next
    // call.
    count = withFlags;
    return withFlags > 0;
}

int Net::GetSocketFlags(int flags) {
    // Tested first, so an error outweighs writability: flags 6 give -1, flags 3 give 1 and flags 1
    // give 0.
    if (flags & kError) {
        return -1;
    }
    return (flags & kWritable) ? 1 : 0;
}

// Must run before another Winsock call on this thread replaces the error. Errors other than a
// would-block pass through unchanged.
int Net::TranslateLastError(int operation) {
    int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
        return error;
    }
    if (operation == kOperationConnect) {
        return kWouldBlockConnect;
    }
    if (operation == kOperationSend || operation == kOperationReceive) {
        return kWouldBlockTransfer;
    }
    return error;
}

int Net::CompareAddresses(const sockaddr_in& a, const sockaddr_in& b) {
    // Converted first because in network order a little-endian machine would weigh the last byte
    // most. Ports are ignored.
    ULONG left = ntohl(a.sin_addr.s_addr);
    ULONG right = ntohl(b.sin_addr.s_addr);
    return left < right ? -1 : (left > right ? 1 : 0);
}

bool Net::ResolveHostAddresses(const char* host, sockaddr_in* addresses, int& count) {
    char localName[256];
    if (!host) {
        if (gethostname(localName, int(sizeof(localName))) != 0) {
            count = 0;
            return false;
        }
        host = localName;
    }
    hostent* entry = gethostbyname(host);
    if (!entry) {
        count = 0;
        return false;
    }
    int found = 0;
    // On entry count is the capacity of the array, so surplus addresses are dropped here, before
    // the sort and the shuffle. The copies matter because the hostent belongs to Winsock and a
    // later call may reuse it.
    for (char** item = entry->h_addr_list; *item && found < count; ++item) {
        std::memset(&addresses[found], 0, sizeof(addresses[found]));
        std::memcpy(&addresses[found].sin_addr.s_addr, *item, sizeof(ULONG));
        ++found;
    }
    count = found;
    if (found == 0) {
        return false;
    }
    // Sorted first, so that only the shuffle decides the order, not the resolver.
    std::sort(addresses, addresses + found,
              [](const sockaddr_in& a, const sockaddr_in& b) { return CompareAddresses(a, b) < 0; });
    // Reseeding replaces the state of the C library's generator, so later std::rand calls continue
    // from this seed. The first five values are thrown away; in simple generators they can stay
    // close together for neighbouring seeds.
    std::srand(unsigned(Time::GetMilliseconds()));
    for (int i = 0; i < 5; ++i) {
        std::rand();
    }
    // Each position takes a random entry from those not yet placed: with three addresses, i = 0
    // picks among indices 0 to 2 and i = 1 among 1 to 2. The last entry has no choice left.
    for (int i = 0; i < found - 1; ++i) {
        std::swap(addresses[i], addresses[i + std::rand() % (found - i)]);
    }
    return true;
}

bool Net::ResolveHostAddress(const char* host, sockaddr_in& address) {
    constexpr int kMaxAddresses = 64;
    sockaddr_in found[kMaxAddresses];
    int count = kMaxAddresses;
    if (!ResolveHostAddresses(host, found, count)) {
        return false;
    }
    // The list is already shuffled, so its first entry is the random choice. On failure the
    // caller's address stays untouched.
    address.sin_addr.s_addr = found[0].sin_addr.s_addr;
    return true;
}

bool Net::GetRouteSourceAddress(const sockaddr_in& destination, ULONG& address) {
    // Connecting a datagram socket sends nothing: it only asks the routing table for the way.
    const SOCKET probe = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (probe == INVALID_SOCKET) {
        return false;
    }
    sockaddr_in local{};
    int length = int(sizeof(local));
    // The order matters: connect makes the system choose a local address, which getsockname can
    // then read. A zero address counts as no route, and the output is written only on success.
    const bool routed =
        connect(probe, reinterpret_cast<const sockaddr*>(&destination), int(sizeof(destination))) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_addr.s_addr != 0;
    closesocket(probe);  // a probe that never carried data closes cleanly
    if (routed) {
        address = local.sin_addr.s_addr;
    }
    return routed;
}
