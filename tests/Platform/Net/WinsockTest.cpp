/*
 * Checks the Winsock calls on loopback sockets, down to exact error numbers and the contents of
 * the sets select leaves behind. The WinsockTest fixture starts Winsock before a test and, after
 * it, closes the sockets the test tracked and cleans up. Most transfer tests get a connected pair
 * from Pair, which builds on Listener and the two wait helpers. The sockets of a pair do not
 * block, so a test waits with select before it reads data it expects. The start-up test stands
 * outside the fixture because it needs a process where Winsock has not been started.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/Net/Winsock.h"

namespace {

// Owns the start-up and the sockets of one test. A socket passed through Track is closed in
// TearDown even when an assertion ends the test early. A test that closes a tracked socket itself
// must call Forget afterwards.
class WinsockTest : public testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    }
    void TearDown() override {
        // Slots emptied by Forget hold INVALID_SOCKET. Closing that value just fails, and the
        // result is not looked at.
        for (SOCKET socket : m_open) {
            closesocket(socket);
        }
        // Comes after the sockets are closed, because closesocket needs a Winsock that is still
        // started.
        WSACleanup();
    }

    // Hands its argument back so that it can wrap the call that makes the socket. A failed call is
    // not recorded, but the caller still sees INVALID_SOCKET.
    SOCKET Track(SOCKET socket) {
        if (socket != INVALID_SOCKET) {
            m_open.push_back(socket);
        }
        return socket;
    }

    // Without this, TearDown would close the old value a second time, and by then the same number
    // may belong to a newer socket. The slot is overwritten, not erased, so m_open keeps its
    // length.
    void Forget(SOCKET socket) {
        for (SOCKET& open : m_open) {
            if (open == socket) {
                open = INVALID_SOCKET;
            }
        }
    }

    static sockaddr_in Loopback(u_short port) {
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // The port in host order, ready for Loopback. The socket must be bound or connected already;
    // getsockname fails on one that is neither.
    static u_short PortOf(SOCKET socket) {
        sockaddr_in address;
        int length = sizeof(address);
        EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
        return ntohs(address.sin_port);
    }

    static void SetNonBlocking(SOCKET socket, bool on) {
        u_long mode = on ? 1 : 0;
        // A failed ASSERT returns from this helper only. The test is marked as failed but its body
        // runs on.
        ASSERT_EQ(ioctlsocket(socket, FIONBIO, &mode), 0);
    }

    // A non-blocking listener on a free loopback port.
    SOCKET Listener(u_short port = 0) {
        SOCKET listener = Track(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        // EXPECT and not ASSERT here, because gtest's ASSERT macros can be used only in functions
        // that return void.
        EXPECT_NE(listener, INVALID_SOCKET);
        sockaddr_in address = Loopback(port);
        EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << WSAGetLastError();
        EXPECT_EQ(listen(listener, 4), 0) << WSAGetLastError();
        // Non-blocking, so that an accept with no connection waiting returns an error at once.
        // Sockets accepted from it take over this mode.
        SetNonBlocking(listener, true);
        return listener;
    }

    // True only when select finds the socket ready. A time-out gives 0 and an error SOCKET_ERROR,
    // and both come back as false.
    static bool WaitWritable(SOCKET socket, long seconds = 5) {
        fd_set writeSet;
        FD_ZERO(&writeSet);
        FD_SET(socket, &writeSet);
        timeval timeout = {seconds, 0};
        return select(0, nullptr, &writeSet, nullptr, &timeout) == 1;
    }

    // Readable can mean waiting data, a close or reset by the peer, or, on a listener, a
    // connection ready to be accepted. The caller finds out which with recv or accept.
    static bool WaitReadable(SOCKET socket, long seconds = 5) {
        fd_set readSet;
        FD_ZERO(&readSet);
        FD_SET(socket, &readSet);
        timeval timeout = {seconds, 0};
        return select(0, &readSet, nullptr, nullptr, &timeout) == 1;
    }

    // A port that was just free: bound, learnt and closed again.
    static u_short ClosedPort() {
        // The probe is bound but never listens, so no connection can reach it and closing it gives
        // the port back. It is not tracked, as it lives only inside this function.
        SOCKET probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(0);
        EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        u_short port = PortOf(probe);
        closesocket(probe);
        return port;
    }

    // A connected pair over loopback: a non-blocking client and the accepted server side.
    void Pair(SOCKET& client, SOCKET& server) {
        SOCKET listener = Listener();
        client = Track(socket(AF_INET, SOCK_STREAM, 0));
        SetNonBlocking(client, true);
        sockaddr_in address = Loopback(PortOf(listener));
        int result = connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (result != 0) {
            ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
        }
        // The two waits cover both ends: a writable client has finished connecting, and a readable
        // listener has a connection to accept. Without the second, the non-blocking accept could
        // come too early and fail with WSAEWOULDBLOCK.
        ASSERT_TRUE(WaitWritable(client));
        ASSERT_TRUE(WaitReadable(listener));
        sockaddr_in peer;
        int length = sizeof(peer);
        server = Track(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length));
        ASSERT_NE(server, INVALID_SOCKET) << WSAGetLastError();
        EXPECT_EQ(length, int(sizeof(peer)));
        EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(ntohs(peer.sin_port), PortOf(client));
    }

    std::vector<SOCKET> m_open;
};

TEST_F(WinsockTest, LoopbackPairCarriesDataBothWaysAndSeesTheOrderlyClose) {
    SOCKET client, server;
    Pair(client, server);

    ASSERT_EQ(send(client, "hello", 5, 0), 5);
    ASSERT_TRUE(WaitReadable(server));
    // Zero-filled, so the five bytes received are followed by a zero and can be compared as a
    // string.
    char buffer[16] = {};
    ASSERT_EQ(recv(server, buffer, sizeof(buffer), 0), 5);
    EXPECT_STREQ(buffer, "hello");

    ASSERT_EQ(send(server, "back", 4, 0), 4);
    ASSERT_TRUE(WaitReadable(client));
    ASSERT_EQ(recv(client, buffer, sizeof(buffer), 0), 4);
    // Compared by length, since the buffer still holds the end of the first message: after four
    // new bytes it reads "backo".
    EXPECT_EQ(std::string(buffer, 4), "back");

    // Everything sent to the client has been read, so this is an orderly close, and the server's
    // recv gives 0 and no error.
    ASSERT_EQ(closesocket(client), 0);
    Forget(client);
    ASSERT_TRUE(WaitReadable(server));
    EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), 0);
}

TEST_F(WinsockTest, PeekLeavesTheBytesQueuedAndSeesTheOrderlyClose) {
    SOCKET client, server;
    Pair(client, server);
    ASSERT_EQ(send(client, "ab", 2, 0), 2);
    ASSERT_TRUE(WaitReadable(server));
    char buffer[4] = {};
    // Takes a copy of the first of two bytes. The plain read after it must still get both; had the
    // peek consumed one, it would return 1.
    ASSERT_EQ(recv(server, buffer, 1, MSG_PEEK), 1);
    ASSERT_EQ(recv(server, buffer, sizeof(buffer), 0), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");

    // With the queue empty and the peer still open, a peek gives WSAEWOULDBLOCK. Only after the
    // close does it give 0, which is how a caller tells an idle connection from an ended one.
    EXPECT_EQ(recv(server, buffer, 1, MSG_PEEK), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ASSERT_EQ(closesocket(client), 0);
    Forget(client);
    ASSERT_TRUE(WaitReadable(server));
    EXPECT_EQ(recv(server, buffer, 1, MSG_PEEK), 0);
    EXPECT_EQ(recv(server, buffer, 1, 0), 0) << "the peek took nothing away";
}

TEST_F(WinsockTest, AcceptedSocketInheritsNonBlockingMode) {
    SOCKET client, server;
    Pair(client, server);
    char byte;
    // Nothing set this mode on server: it comes from the listener. A blocking socket would hang
    // here, as the client sends nothing.
    EXPECT_EQ(recv(server, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, AcceptWithoutPendingConnectionWouldBlock) {
    SOCKET listener = Listener();
    EXPECT_EQ(accept(listener, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST_F(WinsockTest, FullSendBufferWouldBlockUntilThePeerReads) {
    SOCKET client, server;
    Pair(client, server);
    // A small send buffer makes the loop below fill up sooner. The result of setsockopt is not
    // checked, because the test holds for other sizes too.
    int small = 4096;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&small), sizeof(small));
    std::vector<char> block(65536, 'x');
    long total = 0;
    int result;
    // A send may take only part of the block, so total adds up what was accepted and not the
    // number of calls. The limit of 64 MiB, 67108864 bytes, ends the test if the sends never stop
    // succeeding.
    while ((result = send(client, block.data(), int(block.size()), 0)) > 0) {
        total += result;
        ASSERT_LT(total, 64L * 1024 * 1024) << "the send buffer never filled";
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    timeval none = {0, 0};
    fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(client, &writeSet);
    // A zero timeout only asks for the present state. A full buffer is not writable, so the result
    // is 0 and the set comes back empty.
    EXPECT_EQ(select(0, nullptr, &writeSet, nullptr, &none), 0);
    EXPECT_EQ(writeSet.fd_count, 0u);

    long drained = 0;
    // Reads exactly as many bytes as were accepted, in whatever pieces they arrive. Afterwards
    // nothing is left in transit and the client must have room again. The block now serves as the
    // receive buffer.
    while (drained < total) {
        ASSERT_TRUE(WaitReadable(server));
        int got = recv(server, block.data(), int(block.size()), 0);
        ASSERT_GT(got, 0);
        drained += got;
    }
    EXPECT_TRUE(WaitWritable(client));
}

TEST_F(WinsockTest, NonBlockingConnectToClosedPortFailsThroughTheExceptionSet) {
    sockaddr_in address;
    u_short port = ClosedPort();

    SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
    SetNonBlocking(client, true);
    address = Loopback(port);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);

    fd_set writeSet, exceptSet;
    FD_ZERO(&writeSet);
    FD_ZERO(&exceptSet);
    FD_SET(client, &writeSet);
    FD_SET(client, &exceptSet);
    timeval timeout = {5, 0};
    // One socket in two sets, but a result of 1: the count covers the sets as they are left, and
    // only the exception set keeps the socket.
    ASSERT_EQ(select(0, nullptr, &writeSet, &exceptSet, &timeout), 1);
    EXPECT_EQ(writeSet.fd_count, 0u) << "a failed connect is never writable";
    ASSERT_EQ(exceptSet.fd_count, 1u);
    EXPECT_EQ(exceptSet.fd_array[0], client);

    // Starts at -1, so that neither the expected code nor the later 0 can be a leftover of the
    // initial value.
    int error = -1;
    int length = sizeof(error);
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, 0) << "reading SO_ERROR clears it";
}

TEST_F(WinsockTest, FailedConnectWatchedOnlyForWritingWaitsTheWholeTimeout) {
    sockaddr_in address;
    u_short port = ClosedPort();

    SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
    SetNonBlocking(client, true);
    address = Loopback(port);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fd_set writeSet;
    FD_ZERO(&writeSet);
    FD_SET(client, &writeSet);
    // 200000 microseconds, a fifth of a second. The refusal is known long before, yet without an
    // exception set select has nothing to report and must run into its time-out with 0.
    timeval timeout = {0, 200000};
    EXPECT_EQ(select(0, nullptr, &writeSet, nullptr, &timeout), 0);
    EXPECT_EQ(writeSet.fd_count, 0u);
}

TEST_F(WinsockTest, HardCloseIsSeenByThePeerAsReset) {
    SOCKET client, server;
    Pair(client, server);
    // Linger on with zero seconds: closesocket drops the connection with a reset and does not end
    // it in the orderly way.
    linger hard = {1, 0};
    ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof(hard)), 0);
    ASSERT_EQ(closesocket(client), 0);
    Forget(client);

    ASSERT_TRUE(WaitReadable(server)) << "a reset makes the socket readable";
    char buffer[4];
    // A reset must show as an error. An orderly close would give 0 here, so the two endings can be
    // told apart.
    EXPECT_EQ(recv(server, buffer, sizeof(buffer), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(WinsockTest, SendAfterShutdownReportsShutdownAndThePeerSeesTheEnd) {
    SOCKET client, server;
    Pair(client, server);
    ASSERT_EQ(shutdown(client, SD_SEND), 0);
    // The shut side is refused locally, before anything goes out, so the peer sees only the end of
    // the stream.
    EXPECT_EQ(send(client, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    ASSERT_TRUE(WaitReadable(server));
    char byte;
    EXPECT_EQ(recv(server, &byte, 1, 0), 0);
    // The other direction still works.
    ASSERT_EQ(send(server, "y", 1, 0), 1);
    ASSERT_TRUE(WaitReadable(client));
    EXPECT_EQ(recv(client, &byte, 1, 0), 1);
}

TEST_F(WinsockTest, SetHoldsAtMost64SocketsAndSelectWatchesOnlyThose) {
    std::vector<SOCKET> listeners;
    // Six more than FD_SETSIZE. FD_SET ignores a socket when the set is full, so indexes 0 to 63
    // get in and 64 to 69 are left out without an error.
    for (int i = 0; i < 70; ++i) {
        listeners.push_back(Listener());
    }
    fd_set readSet;
    FD_ZERO(&readSet);
    for (SOCKET listener : listeners) {
        FD_SET(listener, &readSet);
    }
    FD_SET(listeners[0], &readSet);  // already in: not added twice
    ASSERT_EQ(readSet.fd_count, u_int(FD_SETSIZE));
    EXPECT_EQ(FD_SETSIZE, 64);
    EXPECT_TRUE(FD_ISSET(listeners[63], &readSet));
    EXPECT_FALSE(FD_ISSET(listeners[64], &readSet));

    // Make one listener inside the set and one outside it readable.
    for (int index : {10, 66}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        SOCKET client = Track(socket(AF_INET, SOCK_STREAM, 0));
        SetNonBlocking(client, true);
        sockaddr_in address = Loopback(PortOf(listeners[index]));
        // No accept is needed: the connection completes into the listener's backlog, which makes
        // the listener readable. Waiting for the client to become writable makes sure this has
        // happened before select is called.
        connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ASSERT_TRUE(WaitWritable(client));
    }
    timeval timeout = {5, 0};
    // Listeners 10 and 66 both have a connection waiting, but only 10 is in the set, so the count
    // is 1 and it moves to the first slot.
    ASSERT_EQ(select(0, &readSet, nullptr, nullptr, &timeout), 1);
    ASSERT_EQ(readSet.fd_count, 1u);
    EXPECT_EQ(readSet.fd_array[0], listeners[10]);
}

TEST_F(WinsockTest, FdClrRemovesAndKeepsTheOrder) {
    // The set macros work on the array alone, so plain numbers do and no socket has to be open.
    // Clearing 6 from 5, 6, 7 moves 7 from slot 2 to slot 1, and clearing 9, which is not in the
    // set, changes nothing.
    fd_set set;
    FD_ZERO(&set);
    for (SOCKET s : {SOCKET(5), SOCKET(6), SOCKET(7)}) {
        FD_SET(s, &set);
    }
    FD_CLR(SOCKET(6), &set);
    ASSERT_EQ(set.fd_count, 2u);
    EXPECT_EQ(set.fd_array[0], SOCKET(5));
    EXPECT_EQ(set.fd_array[1], SOCKET(7));
    FD_CLR(SOCKET(9), &set);
    EXPECT_EQ(set.fd_count, 2u);
}

TEST_F(WinsockTest, SelectRejectsEmptySetsAndNegativeTimeouts) {
    fd_set empty;
    FD_ZERO(&empty);
    timeval zero = {0, 0};
    // Sets that are passed but empty count as no socket at all. Winsock's select cannot be used as
    // a plain sleep.
    EXPECT_EQ(select(0, &empty, &empty, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    SOCKET listener = Listener();
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(listener, &readSet);
    timeval negative = {-1, 0};
    EXPECT_EQ(select(0, &readSet, nullptr, nullptr, &negative), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

    // The same set as in the rejected call. It must still hold the listener, for an empty set
    // would give SOCKET_ERROR here and not 0.
    EXPECT_EQ(select(0, &readSet, nullptr, nullptr, &zero), 0);
    EXPECT_EQ(readSet.fd_count, 0u);
}

TEST_F(WinsockTest, SelectOnAValueThatIsNoSocketFails) {
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(SOCKET(0), &readSet);  // standard input: a descriptor, but not one of our sockets
    timeval zero = {0, 0};
    EXPECT_EQ(select(0, &readSet, nullptr, nullptr, &zero), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, ErrorsHaveTheirWindowsNumbers) {
    SOCKET listener = Listener();
    // Shared by all rows and never bound: each bind in the table has to fail, and the rows for
    // listen and getsockname before bind depend on that.
    SOCKET plain = Track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in taken = Loopback(PortOf(listener));
    sockaddr_in wrongFamily = Loopback(0);
    wrongFamily.sin_family = 23;
    u_long on = 1;
    int value = 1;
    struct Expect {
        const char* what;
        // One signature for all rows, because only lambdas without captures convert to a function
        // pointer. Whatever a row needs is passed in, and unused parameters stay unnamed.
        int (*call)(SOCKET plain, const sockaddr_in& taken, const sockaddr_in& wrongFamily, u_long* on, int* value);
        int error;
    };
    const Expect table[] = {
        {"bind to a port with a listener",
         [](SOCKET s, const sockaddr_in& a, const sockaddr_in&, u_long*, int*) {
             return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
         },
         WSAEADDRINUSE},
        {"bind with another family",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in& a, u_long*, int*) {
             // Here a is the address with the wrong family, the second of the two; in the other
             // bind rows it is the taken one.
             return bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof(a));
         },
         WSAEAFNOSUPPORT},
        {"bind with a short address",
         [](SOCKET s, const sockaddr_in& a, const sockaddr_in&, u_long*, int*) {
             // Eight bytes are half of a sockaddr_in. The length has to be refused before the port
             // in use is considered.
             return bind(s, reinterpret_cast<const sockaddr*>(&a), 8);
         },
         WSAEFAULT},
        {"listen before bind",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int*) { return listen(s, 1); }, WSAEINVAL},
        {"send with flags",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int*) { return send(s, "x", 1, 1); },
         WSAEOPNOTSUPP},
        {"receive with flags other than a peek",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int*) {
             char byte;
             return recv(s, &byte, 1, 1);
         },
         WSAEOPNOTSUPP},
        {"unknown option",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int* v) {
             return setsockopt(s, SOL_SOCKET, 0x7777, reinterpret_cast<const char*>(v), sizeof(*v));
         },
         WSAENOPROTOOPT},
        {"option of another level",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int* v) {
             // The option is known, but only at SOL_SOCKET, so the error differs from that of the
             // unknown option above.
             return setsockopt(s, IPPROTO_TCP, SO_RCVBUF, reinterpret_cast<const char*>(v), sizeof(*v));
         },
         WSAEINVAL},
        {"option value too short",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int* v) {
             return setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(v), 2);
         },
         WSAEFAULT},
        {"unknown ioctl",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long* on, int*) { return ioctlsocket(s, 0x1234, on); },
         WSAEINVAL},
        {"getsockname before bind",
         [](SOCKET s, const sockaddr_in&, const sockaddr_in&, u_long*, int*) {
             sockaddr_in out;
             int length = sizeof(out);
             return getsockname(s, reinterpret_cast<sockaddr*>(&out), &length);
         },
         WSAEINVAL},
        {"close a value that is no socket",
         [](SOCKET, const sockaddr_in&, const sockaddr_in&, u_long*, int*) { return closesocket(SOCKET(0)); },
         WSAENOTSOCK},
        {"ioctl on INVALID_SOCKET",
         [](SOCKET, const sockaddr_in&, const sockaddr_in&, u_long* on, int*) {
             return ioctlsocket(INVALID_SOCKET, FIONBIO, on);
         },
         WSAENOTSOCK},
    };
    for (const Expect& row : table) {
        // Cleared for each row, so an error left by the row before cannot pass for this one's.
        WSASetLastError(0);
        EXPECT_EQ(row.call(plain, taken, wrongFamily, &on, &value), SOCKET_ERROR) << row.what;
        EXPECT_EQ(WSAGetLastError(), row.error) << row.what;
    }
}

TEST_F(WinsockTest, SocketRefusesWhatIsNotIpv4TcpOrUdp) {
    // The rows go from family to type to protocol. In the last two, family and type are fine on
    // their own and only the protocol does not match the type.
    const struct {
        int family, type, protocol, error;
    } table[] = {
        {23, SOCK_STREAM, 0, WSAEAFNOSUPPORT},
        {AF_INET, 3, 0, WSAESOCKTNOSUPPORT},
        {AF_INET, SOCK_STREAM, IPPROTO_UDP, WSAEPROTONOSUPPORT},
        {AF_INET, SOCK_DGRAM, IPPROTO_TCP, WSAEPROTONOSUPPORT},
    };
    for (const auto& row : table) {
        // The row number comes from the distance between addresses, so the loop variable must be a
        // reference into the table; a copy would give a meaningless number.
        SCOPED_TRACE("row " + std::to_string(&row - &table[0]));
        EXPECT_EQ(socket(row.family, row.type, row.protocol), INVALID_SOCKET);
        EXPECT_EQ(WSAGetLastError(), row.error) << row.family << " " << row.type << " " << row.protocol;
    }
}

// A datagram socket's connect sends nothing and fixes the way: getsockname then names the local
// address the system would send from.
TEST_F(WinsockTest, AConnectedDatagramSocketNamesTheLocalAddressOfTheWayThere) {
    SOCKET s = Track(socket(AF_INET, SOCK_DGRAM, 0));
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(9);
    remote.sin_addr.s_addr = inet_addr("127.0.0.1");
    // No one has to listen on the remote port: connecting a datagram socket only records the
    // address, so it succeeds at once.
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)), 0) << WSAGetLastError();
    sockaddr_in local{};
    int length = sizeof(local);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), 0) << WSAGetLastError();
    EXPECT_EQ(local.sin_addr.s_addr, inet_addr("127.0.0.1"));
    // The connect also bound the socket to a port chosen by the system. Zero is the same in both
    // byte orders, so no ntohs is needed.
    EXPECT_NE(local.sin_port, 0);
}

TEST_F(WinsockTest, BufferSizesReportWhatWasSet) {
    SOCKET s = Track(socket(AF_INET, SOCK_STREAM, 0));
    for (int option : {SO_RCVBUF, SO_SNDBUF}) {
        SCOPED_TRACE(testing::Message() << "option " << option);
        int wanted = 16384;
        ASSERT_EQ(setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&wanted), sizeof(wanted)), 0);
        int got = 0;
        int length = sizeof(got);
        ASSERT_EQ(getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&got), &length), 0);
        // The size must come back as it was set, for both buffers. A host that reports twice the
        // size, as Linux does, would give 32768.
        EXPECT_EQ(got, 16384) << option;
        EXPECT_EQ(length, int(sizeof(int)));
    }
}

TEST_F(WinsockTest, SecondListenerOnAPortIsRefusedEvenWithReuseAddress) {
    SOCKET first = Listener();
    SOCKET second = Track(socket(AF_INET, SOCK_STREAM, 0));
    int on = 1;
    ASSERT_EQ(setsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof(on)), 0);
    int got = 0;
    int length = sizeof(got);
    ASSERT_EQ(getsockopt(second, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&got), &length), 0);
    // The option is accepted and reads back as set, yet it does not let the bind below take a port
    // that still has a listener.
    EXPECT_EQ(got, 1);
    sockaddr_in address = Loopback(PortOf(first));
    EXPECT_EQ(bind(second, reinterpret_cast<sockaddr*>(&address), sizeof(address)), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
}

TEST_F(WinsockTest, ListenerBindsItsPortAgainWhileOldConnectionsLinger) {
    SOCKET client, server;
    Pair(client, server);
    // An accepted socket has the same local port as its listener, so this is the port to bind
    // again later.
    u_short port = PortOf(server);
    // The server closes first, so its side of the connection waits in TIME_WAIT.
    closesocket(server);
    Forget(server);
    // Waits until the server's close has arrived before the client closes. If both closed at once,
    // it would not be certain which side is left waiting.
    ASSERT_TRUE(WaitReadable(client));
    closesocket(client);
    Forget(client);
    // Also closes the listener made inside Pair. Otherwise the bind below would be refused because
    // of a live listener, and the test would say nothing about old connections.
    for (SOCKET& open : m_open) {
        closesocket(open);
        open = INVALID_SOCKET;
    }
    SOCKET again = Track(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(bind(again, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << WSAGetLastError();
    EXPECT_EQ(listen(again, 1), 0);
}

TEST_F(WinsockTest, NamesAndDottedAddressesResolve) {
    hostent* host = gethostbyname("127.0.0.1");
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->h_addrtype, AF_INET);
    EXPECT_EQ(host->h_length, 4);
    ASSERT_NE(host->h_addr_list[0], nullptr);
    in_addr first;
    // Entries are plain char pointers with no promise of alignment, so the four bytes are copied
    // into an in_addr.
    std::memcpy(&first, host->h_addr_list[0], 4);
    EXPECT_STREQ(inet_ntoa(first), "127.0.0.1");
    EXPECT_EQ(host->h_addr_list[1], nullptr);

    host = gethostbyname("localhost");
    ASSERT_NE(host, nullptr);
    bool loopback = false;
    // The name may have several addresses in any order, so the whole list is searched up to its
    // closing null pointer.
    for (char** entry = host->h_addr_list; *entry; ++entry) {
        in_addr address;
        std::memcpy(&address, *entry, 4);
        loopback = loopback || address.s_addr == htonl(INADDR_LOOPBACK);
    }
    EXPECT_TRUE(loopback);

    // The .invalid domain is reserved and never resolves. Which error comes back depends on the
    // resolver and on whether it can be reached, so three are accepted.
    EXPECT_EQ(gethostbyname("no-such-host.invalid"), nullptr);
    int error = WSAGetLastError();
    EXPECT_TRUE(error == WSAHOST_NOT_FOUND || error == WSATRY_AGAIN || error == WSANO_DATA) << error;
}

TEST_F(WinsockTest, InetAddrParsesDottedAddressesOnly) {
    // inet_addr gives network order, so the expected values go through htonl. INADDR_NONE has all
    // bits set and needs no conversion.
    EXPECT_EQ(inet_addr("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(inet_addr("10.1.2.3"), htonl(0x0A010203u));
    EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
    EXPECT_EQ(inet_addr(nullptr), INADDR_NONE);
    // The swapped value assumes a little-endian host.
    EXPECT_EQ(htons(0x1234), 0x3412);
    EXPECT_EQ(ntohl(htonl(0x01020304u)), 0x01020304u);
}

// A plain TEST, because the fixture's SetUp would already have started Winsock and the first
// socket call would succeed.
TEST(WinsockStartupTest, SocketsNeedStartupAndTheLastCleanupClosesThem) {
    EXPECT_EQ(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

    WSADATA data;
    EXPECT_EQ(WSAStartup(0, &data), WSAVERNOTSUPPORTED);
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 0), nullptr), WSAEFAULT);
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 0), &data), 0);
    // wVersion is the version agreed on, wHighVersion the highest one supported. The major number
    // is in the low byte, so 2.0 is 0x0002 and 2.2 is 0x0202.
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 0));
    EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    // Asking for more than is supported is no error: a request for 3.0 is answered with 2.2. It
    // also raises the count to 2, which the clean-ups below rely on.
    ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));

    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(WSACleanup(), 0);
    u_long on = 1;
    EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), 0) << "still open after the first of two clean-ups";
    // Brings the count from 1 to 0 and closes s, although the test never called closesocket. The
    // value then no longer names a socket, hence WSAENOTSOCK below.
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(ioctlsocket(s, FIONBIO, &on), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

}  // namespace
