// Windows Sockets over loopback TCP as Windows has them: start-up, sockets and options, blocking
// and non-blocking transfers, select, and the address helpers. Builds for the stand-in and for
// wine.
#ifdef _WIN32
#include <winsock2.h>
#endif

#include <cstring>

#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/Net/Winsock.h"
#endif

using namespace Win32Check;

namespace {

// Holds one start-up for the length of a scope, so sockets work until the test's block is left by
// whatever path. Declared first in a test, it is destroyed last. Tests must ask Ok() before they
// go on, since a constructor has no result to report a failed start-up with.
class Started {
public:
    Started() { m_ok = WSAStartup(MAKEWORD(2, 2), &m_data) == 0; }
    ~Started() {
        // Start-ups are counted, so a failed one must not be paired with a clean-up: that would
        // end a start-up held by someone else.
        if (m_ok)
            WSACleanup();
    }
    bool Ok() const { return m_ok; }

private:
    WSADATA m_data;
    bool m_ok;
};

// Takes the port in host order and stores it in network order. Port 0 makes a later bind choose a
// free port. The memset also clears the padding bytes of sockaddr_in.
sockaddr_in Loopback(u_short port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A listener on a port of loopback chosen by the system.
SOCKET Listen(u_short& port) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(0);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 4) != 0)
        return INVALID_SOCKET;
    // Having bound port 0, only the system knows the number, so it is read back from the socket.
    // The caller's port is written only here, after bind and listen have worked; on failure it
    // keeps its old value.
    int length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

// Connects in blocking mode, so the socket returned is already connected. When the connect fails,
// the socket is closed here and the caller has nothing to release.
SOCKET Connect(u_short port) {
    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

// A port on which nothing listens.
u_short ClosedPort() {
    // Lets the system pick a free port through Listen, then closes the listener again, so that a
    // connect made soon afterwards meets no listener and is refused.
    u_short port = 0;
    SOCKET listener = Listen(port);
    closesocket(listener);
    return port;
}

// FIONBIO reads a u_long through the pointer: non-zero turns non-blocking mode on, zero would turn
// it off.
bool SetNonBlocking(SOCKET socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

WIN32_TEST(Win32Winsock, StartUpAndCleanUp) {
    // Needs a process in which no start-up is outstanding, or this first socket call would
    // succeed.
    WIN32_CHECK(socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET);
    WIN32_CHECK_EQ(WSAGetLastError(), WSANOTINITIALISED);
    WIN32_CHECK_EQ(WSACleanup(), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSANOTINITIALISED);
    WSADATA data;
    // Neither this refused version nor the null pointer below may count as a start-up; the two
    // clean-ups at the end would otherwise not bring the count back to zero.
    WIN32_CHECK_EQ(WSAStartup(MAKEWORD(0, 0), &data), WSAVERNOTSUPPORTED);
    WIN32_CHECK_EQ(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT);
    WIN32_REQUIRE(WSAStartup(MAKEWORD(2, 2), &data) == 0);
    WIN32_CHECK_EQ(data.wVersion, MAKEWORD(2, 2));
    WIN32_CHECK_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // Start-ups are counted: each needs its clean-up.
    WIN32_REQUIRE(WSAStartup(MAKEWORD(1, 1), &data) == 0);
    WIN32_CHECK_EQ(data.wVersion, MAKEWORD(1, 1));
    WIN32_CHECK_EQ(WSACleanup(), 0);
    // Two start-ups and one clean-up leave a count of 1, so a socket can still be made. The next
    // clean-up takes it to 0 and the same call fails.
    SOCKET still = socket(AF_INET, SOCK_STREAM, 0);
    WIN32_CHECK(still != INVALID_SOCKET);
    closesocket(still);
    WIN32_CHECK_EQ(WSACleanup(), 0);
    WIN32_CHECK(socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET);
    WIN32_CHECK_EQ(WSAGetLastError(), WSANOTINITIALISED);
    // The error is the thread's last error.
    WSASetLastError(WSAECONNRESET);
    WIN32_CHECK_EQ(GetLastError(), static_cast<DWORD>(WSAECONNRESET));
}

WIN32_TEST(Win32Winsock, BlockingTransfers) {
    Started started;
    WIN32_REQUIRE(started.Ok());
    u_short port = 0;
    SOCKET listener = Listen(port);
    WIN32_REQUIRE(listener != INVALID_SOCKET && port != 0);
    // The connection completes into the listener's backlog, so a single thread can connect first
    // and accept afterwards without blocking itself.
    SOCKET client = Connect(port);
    WIN32_REQUIRE(client != INVALID_SOCKET);
    sockaddr_in peer;
    int length = sizeof(peer);
    SOCKET server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    WIN32_REQUIRE(server != INVALID_SOCKET);
    WIN32_CHECK_EQ(length, static_cast<int>(sizeof(peer)));
    WIN32_CHECK_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    sockaddr_in mine;
    length = sizeof(mine);
    WIN32_CHECK_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length), 0);
    // The address accept reported is the client's own local end. Both ports are in network order
    // and compare without conversion.
    WIN32_CHECK_EQ(mine.sin_port, peer.sin_port);
    length = sizeof(peer);
    WIN32_CHECK_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    WIN32_CHECK_EQ(ntohs(peer.sin_port), port);

    WIN32_CHECK_EQ(send(client, "hello", 5, 0), 5);
    char buffer[16];
    int got = 0;
    // TCP is a stream and may deliver the five bytes in pieces. If the first recv gives 2, the
    // next writes at buffer + 2 with room for 14, until got reaches 5. A result of 0 or
    // SOCKET_ERROR would never end the loop, hence the check inside it.
    while (got < 5) {
        const int now = recv(server, buffer + got, sizeof(buffer) - got, 0);
        WIN32_REQUIRE(now > 0);
        got += now;
    }
    WIN32_CHECK_EQ(std::string(buffer, 5), std::string("hello"));
    // After the peer's shutdown a read finds the end; sending on a shut side fails.
    WIN32_CHECK_EQ(shutdown(client, SD_SEND), 0);
    WIN32_CHECK_EQ(recv(server, buffer, sizeof(buffer), 0), 0);
    WIN32_CHECK_EQ(send(client, "x", 1, 0), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAESHUTDOWN);
    // Only the client's sending side was shut, so data still flows from server to client.
    WIN32_CHECK_EQ(send(server, "bye", 3, 0), 3);
    WIN32_CHECK_EQ(recv(client, buffer, sizeof(buffer), 0), 3);
    closesocket(server);
    closesocket(client);
    closesocket(listener);

    // Nothing listens: refused.
    SOCKET refused = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in closed = Loopback(ClosedPort());
    WIN32_CHECK_EQ(connect(refused, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAECONNREFUSED);
    closesocket(refused);
}

WIN32_TEST(Win32Winsock, NonBlockingSocketsAndSelect) {
    Started started;
    WIN32_REQUIRE(started.Ok());
    u_short port = 0;
    SOCKET listener = Listen(port);
    WIN32_REQUIRE(listener != INVALID_SOCKET);
    WIN32_REQUIRE(SetNonBlocking(listener));
    // The address and length may both be null when the caller does not want the peer's address.
    WIN32_CHECK(accept(listener, nullptr, nullptr) == INVALID_SOCKET);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    SOCKET client = socket(AF_INET, SOCK_STREAM, 0);
    WIN32_REQUIRE(SetNonBlocking(client));
    sockaddr_in address = Loopback(port);
    // On loopback the connect may finish at once or go on in the background. Both are accepted
    // here, and the select below waits for the end in either case.
    const int connected = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    WIN32_CHECK(connected == 0 || WSAGetLastError() == WSAEWOULDBLOCK);
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(client, &writable);
    timeval wait = {5, 0};
    // Winsock ignores the first argument, so it is 0 throughout. A connecting socket becomes
    // writable once connected; five seconds is only the upper limit of the wait.
    WIN32_CHECK_EQ(select(0, nullptr, &writable, nullptr, &wait), 1);
    WIN32_CHECK(FD_ISSET(client, &writable));

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    // A listener counts as readable when a connection is waiting, so the accept that follows finds
    // one at once.
    WIN32_CHECK_EQ(select(0, &readable, nullptr, nullptr, &wait), 1);
    SOCKET server = accept(listener, nullptr, nullptr);
    WIN32_REQUIRE(server != INVALID_SOCKET);
    // An accepted socket is as blocking as its listener.
    char buffer[8];
    WIN32_CHECK_EQ(recv(server, buffer, sizeof(buffer), 0), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    WIN32_CHECK_EQ(recv(client, buffer, sizeof(buffer), 0), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    // Nothing to read: select times out and empties the set.
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    timeval none = {0, 0};
    WIN32_CHECK_EQ(select(0, &readable, nullptr, nullptr, &none), 0);
    WIN32_CHECK_EQ(readable.fd_count, 0u);
    WIN32_CHECK_EQ(send(client, "ab", 2, 0), 2);
    // The timed-out select left the set empty, so server can be added again without another
    // FD_ZERO.
    FD_SET(server, &readable);
    WIN32_CHECK_EQ(select(0, &readable, nullptr, nullptr, &wait), 1);
    WIN32_CHECK_EQ(recv(server, buffer, sizeof(buffer), 0), 2);
    closesocket(server);
    closesocket(client);
    closesocket(listener);

    // A connect that fails shows in the exception set, and SO_ERROR tells why.
    SOCKET failing = socket(AF_INET, SOCK_STREAM, 0);
    WIN32_REQUIRE(SetNonBlocking(failing));
    sockaddr_in closed = Loopback(ClosedPort());
    // A non-blocking connect does not tell of the refusal itself. It reports WSAEWOULDBLOCK, and
    // the outcome has to be fetched later through select and SO_ERROR.
    WIN32_CHECK_EQ(connect(failing, reinterpret_cast<sockaddr*>(&closed), sizeof(closed)), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    fd_set failed, written;
    FD_ZERO(&failed);
    FD_ZERO(&written);
    FD_SET(failing, &failed);
    FD_SET(failing, &written);
    // The result counts sockets over all sets. It is 1 because the failed socket stays in the
    // exception set and is taken out of the write set.
    WIN32_CHECK_EQ(select(0, nullptr, &written, &failed, &wait), 1);
    WIN32_CHECK(FD_ISSET(failing, &failed));
    WIN32_CHECK(!FD_ISSET(failing, &written));
    int error = 0;
    int length = sizeof(error);
    WIN32_CHECK_EQ(getsockopt(failing, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    WIN32_CHECK_EQ(error, WSAECONNREFUSED);
    closesocket(failing);

    // select wants at least one socket.
    fd_set empty;
    FD_ZERO(&empty);
    WIN32_CHECK_EQ(select(0, &empty, nullptr, nullptr, &none), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEINVAL);
}

WIN32_TEST(Win32Winsock, OptionsAndBadSockets) {
    Started started;
    WIN32_REQUIRE(started.Ok());
    SOCKET socket1 = socket(AF_INET, SOCK_STREAM, 0);
    WIN32_REQUIRE(socket1 != INVALID_SOCKET);
    int size = 65536;
    WIN32_CHECK_EQ(setsockopt(socket1, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof(size)), 0);
    int read = 0;
    int length = sizeof(read);
    WIN32_CHECK_EQ(getsockopt(socket1, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&read), &length), 0);
    // The exact size must come back. Linux, for one, reports double the size that was set, so
    // passing its 131072 straight through would fail here.
    WIN32_CHECK_EQ(read, 65536);
    WIN32_CHECK_EQ(setsockopt(socket1, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof(size)), 0);
    WIN32_CHECK_EQ(getsockopt(socket1, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&read), &length), 0);
    WIN32_CHECK_EQ(read, 65536);
    const int on = 1;
    WIN32_CHECK_EQ(setsockopt(socket1, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)), 0);
    WIN32_CHECK_EQ(getsockopt(socket1, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&read), &length), 0);
    // Any non-zero value means on, so the test does not insist on 1.
    WIN32_CHECK(read != 0);
    linger lingering = {1, 3};
    WIN32_CHECK_EQ(
        setsockopt(socket1, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lingering), sizeof(lingering)), 0);
    linger back = {0, 0};
    // length is read as the size of the buffer and written as the size of the result, so it is set
    // anew for a value of another type.
    length = sizeof(back);
    WIN32_CHECK_EQ(getsockopt(socket1, SOL_SOCKET, SO_LINGER, reinterpret_cast<char*>(&back), &length), 0);
    WIN32_CHECK(back.l_onoff != 0);
    WIN32_CHECK_EQ(back.l_linger, 3);
    // A value field too small.
    length = 2;
    WIN32_CHECK_EQ(getsockopt(socket1, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&read), &length), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEFAULT);
    // Unconnected: no peer, nothing to send on.
    sockaddr_in peer;
    length = sizeof(peer);
    WIN32_CHECK_EQ(getpeername(socket1, reinterpret_cast<sockaddr*>(&peer), &length), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAENOTCONN);
    // wine calls sending on it a reset.
    WIN32_CHECK_EQ(send(socket1, "x", 1, 0), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WindowsOrWine(WSAENOTCONN, WSAECONNRESET));
    WIN32_CHECK_EQ(closesocket(socket1), 0);
    // Closed or never opened.
    char buffer[4];
    // The same value is used again on purpose. No socket may be opened between the first close and
    // these calls, as a new one could be given the same number and the calls would then reach it.
    WIN32_CHECK_EQ(closesocket(socket1), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAENOTSOCK);
    WIN32_CHECK_EQ(recv(socket1, buffer, sizeof(buffer), 0), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAENOTSOCK);
    WIN32_CHECK(socket(AF_INET, 3, 0) == INVALID_SOCKET);
    WIN32_CHECK(socket(7, SOCK_STREAM, 0) == INVALID_SOCKET);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    // A port in use.
    u_short port = 0;
    SOCKET listener = Listen(port);
    SOCKET second = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(port);
    // The listener still holds this port on the same address, so the second bind must be refused.
    // The listener is closed only after the check.
    WIN32_CHECK_EQ(bind(second, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEADDRINUSE);
    closesocket(second);
    closesocket(listener);
}

WIN32_TEST(Win32Winsock, NamesAndAddresses) {
    Started started;
    WIN32_REQUIRE(started.Ok());
    struct Row {
        const char* text;
        ULONG address;  // host order
    };
    // With fewer than four parts, the last one fills all the bytes that are left: in 1.2.3 the 3
    // takes two bytes and gives 0x01020003, in 1.2 the 2 takes three and gives 0x01000002. A
    // leading 0x means hexadecimal and a leading 0 octal, so 010 is 8. The all-ones broadcast
    // address has the same value as INADDR_NONE and cannot be told from a failure.
    const Row rows[] = {
        {"1.2.3.4", 0x01020304u},   {"127.0.0.1", 0x7F000001u}, {"255.255.255.255", 0xFFFFFFFFu},
        {"1.2.3", 0x01020003u},     {"1.2", 0x01000002u},       {"0x7f.1", 0x7F000001u},
        {"010.0.0.1", 0x08000001u}, {"1.2.3.256", INADDR_NONE}, {"bad", INADDR_NONE},
        {"", INADDR_NONE},          {"1..2", INADDR_NONE},
    };
    for (const Row& row : rows)
        WIN32_CHECK_EQ(ntohl(inet_addr(row.text)), row.address);
    in_addr address;
    address.s_addr = htonl(0xC0A80102u);
    WIN32_CHECK_EQ(std::string(inet_ntoa(address)), std::string("192.168.1.2"));

    char name[256];
    WIN32_REQUIRE(gethostname(name, sizeof(name)) == 0);
    WIN32_CHECK(std::strlen(name) > 0);
    // A name of at least one character and its closing zero do not fit into one byte.
    WIN32_CHECK_EQ(gethostname(name, 1), SOCKET_ERROR);
    WIN32_CHECK_EQ(WSAGetLastError(), WSAEFAULT);

    // The hostent belongs to the library: it is not freed here, and the next lookup on this thread
    // may overwrite it. Everything needed from it is checked before localhost is looked up.
    hostent* host = gethostbyname("127.0.0.1");
    WIN32_REQUIRE(host != nullptr);
    WIN32_CHECK_EQ(host->h_addrtype, static_cast<short>(AF_INET));
    WIN32_CHECK_EQ(host->h_length, static_cast<short>(4));
    WIN32_REQUIRE(host->h_addr_list[0] != nullptr);
    // The address is four raw bytes in network order. Two of them are zero, so they are compared
    // with memcmp and not as a string.
    WIN32_CHECK_EQ(std::memcmp(host->h_addr_list[0], "\x7f\x00\x00\x01", 4), 0);
    // The list ends with a null pointer; a dotted address gives exactly one entry.
    WIN32_CHECK(host->h_addr_list[1] == nullptr);
    host = gethostbyname("localhost");
    WIN32_REQUIRE(host != nullptr);
    WIN32_CHECK(host->h_addr_list[0] != nullptr);
}
