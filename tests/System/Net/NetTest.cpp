/*
 * Exercises the socket layer against real Winsock sockets on the loopback address, so the tests
 * need no outside peer. The fixture starts the network for each test, keeps the sockets handed to
 * it and closes them before shutting the network down. Most connection tests open a listener on a
 * free port, connect a non-blocking client and wait for readiness before they accept or read. The
 * code tests at the end of the select group need no sockets and check pure translation and
 * comparison.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "System/Net/Net.h"

namespace {

class NetTest : public testing::Test {
protected:
    void SetUp() override { Net::Startup(); }
    void TearDown() override {
        // The loop takes references because CloseSocket writes INVALID_SOCKET back. Entries a test
        // has already closed, or never filled, hold that value and close successfully without
        // effect.
        for (SOCKET& socket : m_open) {
            EXPECT_TRUE(Net::CloseSocket(socket, false));
        }
        EXPECT_TRUE(Net::Shutdown());
    }

    // Returns the stored slot, not the argument. A test can track INVALID_SOCKET first and let
    // Connect fill the slot, so the socket is closed at the end even if a later assertion leaves
    // the test.
    SOCKET& Track(SOCKET socket) {
        m_open.push_back(socket);
        return m_open.back();
    }

    static u_short PortOf(SOCKET socket) {
        sockaddr_in address;
        int length = sizeof(address);
        EXPECT_EQ(getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
        return ntohs(address.sin_port);
    }

    // The family stays 0 here; Connect is expected to fill it in, which Pair checks.
    static sockaddr_in Loopback(u_short port) {
        sockaddr_in address;
        std::memset(&address, 0, sizeof(address));
        address.sin_port = htons(port);
        address.sin_addr.s_addr = Net::kLoopbackAddress;
        return address;
    }

    SOCKET ListenAnywhere() {
        SOCKET listener = INVALID_SOCKET;
        // Port 0 lets the system pick a free port, so tests do not collide over a fixed number;
        // PortOf reads back the choice.
        EXPECT_TRUE(Net::Listen(0, listener, false, 4, 0, 0)) << Net::GetLastNetworkError();
        return Track(listener);
    }

    static int BufferSize(SOCKET socket, int option) {
        int size = 0;
        int length = sizeof(size);
        EXPECT_EQ(getsockopt(socket, SOL_SOCKET, option, reinterpret_cast<char*>(&size), &length), 0);
        return size;
    }

    // Waits for one socket alone; its flags.
    static int WaitFor(SOCKET socket, int64_t timeout = 5000000) {
        // The timeout is in microseconds, so the default of 5000000 waits up to five seconds. It
        // only bounds a failing test, since the wait ends as soon as the socket is ready.
        int flags = 0;
        int count = 1;
        (void)Net::SelectWithErrors(&socket, &flags, count,
                                    timeout);  // a failed wait leaves flags 0, which callers check
        return flags;
    }

    // Connects a non-blocking client to the listener; the client and the accepted socket.
    void Pair(SOCKET listener, SOCKET*& client, SOCKET*& server) {
        sockaddr_in address = Loopback(PortOf(listener));
        // Cleared explicitly, so the AF_INET check below can pass only if Connect sets the family
        // in the caller's structure.
        address.sin_family = 0;
        SOCKET connecting = INVALID_SOCKET;
        bool connected = Net::Connect(address, connecting, 0, 0, false);
        EXPECT_EQ(address.sin_family, AF_INET);
        ASSERT_NE(connecting, INVALID_SOCKET);
        // Tracked before the remaining assertions, so a failed one does not leave the socket open.
        client = &Track(connecting);
        // A non-blocking connect may finish at once or still be in progress. Only in the second
        // case is a wait needed, and a result of 1 means writable without an error, which is how a
        // completed connect shows.
        if (!connected) {
            ASSERT_EQ(Net::GetSocketFlags(WaitFor(*client)), 1);
        }
        // The listener does not block, so Accept could fail if it were called before the
        // connection has arrived. A pending connection makes the listener readable.
        ASSERT_TRUE(WaitFor(listener) & Net::kReadable);
        sockaddr_in peer;
        SOCKET accepted = INVALID_SOCKET;
        ASSERT_TRUE(Net::Accept(listener, accepted, peer));
        EXPECT_EQ(peer.sin_addr.s_addr, Net::kLoopbackAddress);
        server = &Track(accepted);
    }

    std::deque<SOCKET> m_open;  // references into it stay valid
};

TEST_F(NetTest, BufferSizesFollowTheRequest) {
    SOCKET& reference = Track(INVALID_SOCKET);
    // Passing -1 leaves a buffer at the system's default. This socket supplies those defaults,
    // which differ between machines, for the table below.
    ASSERT_TRUE(Net::CreateTcpSocket(-1, -1, reference));
    const int systemReceive = BufferSize(reference, SO_RCVBUF);
    const int systemSend = BufferSize(reference, SO_SNDBUF);
    // Zero selects 16384, -1 the system's size and a positive number itself. Each direction is
    // decided separately: {-1, 0} keeps the system's receive buffer but sets the send buffer to
    // 16384.
    const struct {
        int receive, send, expectReceive, expectSend;
    } table[] = {
        {0, 0, 16384, 16384},
        {8192, 32768, 8192, 32768},
        {-1, 0, systemReceive, 16384},
        {3072, -1, 3072, systemSend},
    };
    for (const auto& row : table) {
        SCOPED_TRACE("row " + std::to_string(&row - &table[0]));
        SOCKET socket = INVALID_SOCKET;
        ASSERT_TRUE(Net::CreateTcpSocket(row.receive, row.send, socket));
        Track(socket);
        EXPECT_EQ(BufferSize(socket, SO_RCVBUF), row.expectReceive) << row.receive;
        EXPECT_EQ(BufferSize(socket, SO_SNDBUF), row.expectSend) << row.send;
    }
}

TEST_F(NetTest, ListenConnectAcceptAndTalk) {
    SOCKET listener = ListenAnywhere();
    SOCKET *client, *server;
    Pair(listener, client, server);
    EXPECT_EQ(BufferSize(*client, SO_RCVBUF), Net::kDefaultBufferSize);

    ASSERT_EQ(send(*client, "ping", 4, 0), 4);
    ASSERT_TRUE(WaitFor(*server) & Net::kReadable);
    char buffer[8];
    ASSERT_EQ(recv(*server, buffer, sizeof(buffer), 0), 4);
    EXPECT_EQ(std::memcmp(buffer, "ping", 4), 0);

    // Nothing more to read: the would-block of a receive is translated.
    EXPECT_EQ(recv(*server, buffer, sizeof(buffer), 0), SOCKET_ERROR);
    // The translation reads the thread's last Winsock error, so no other socket call may come
    // between it and the receive.
    EXPECT_EQ(Net::TranslateLastError(Net::kOperationReceive), Net::kWouldBlockTransfer);
}

TEST_F(NetTest, ListenerServesLoopbackOnlyByDefault) {
    SOCKET listener = ListenAnywhere();
    sockaddr_in address;
    int length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_addr.s_addr, Net::kLoopbackAddress);
    // And it accepts without blocking.
    SOCKET accepted = INVALID_SOCKET;
    sockaddr_in peer;
    EXPECT_FALSE(Net::Accept(listener, accepted, peer));
    EXPECT_EQ(accepted, INVALID_SOCKET);
    // A would-block from accepting is translated with the connect operation, which gives a
    // different code from the one for transfers.
    EXPECT_EQ(Net::TranslateLastError(Net::kOperationConnect), Net::kWouldBlockConnect);
}

TEST_F(NetTest, ListenOnAPortInUseFailsAtBindAndClosesTheSocket) {
    SOCKET listener = ListenAnywhere();
    SOCKET second = INVALID_SOCKET;
    // The first listener is still open and holds the port, so the second attempt gets as far as
    // bind and must close the socket it had created.
    EXPECT_FALSE(Net::Listen(PortOf(listener), second, true, 4, 0, 0));
    EXPECT_EQ(second, INVALID_SOCKET);
    EXPECT_EQ(Net::GetLastNetworkError(), Net::kErrorBind);
}

TEST_F(NetTest, NonBlockingConnectToClosedPortStaysInProgressThenReportsAnError) {
    SOCKET probe = ListenAnywhere();
    u_short port = PortOf(probe);
    // Opening and closing a listener yields a port nobody listens on. The close goes through the
    // tracked slot because probe is only a copy: closing the copy would leave the old handle in
    // m_open for TearDown to close again.
    EXPECT_TRUE(Net::CloseSocket(m_open.back(), false));

    sockaddr_in address = Loopback(port);
    SOCKET& client = Track(INVALID_SOCKET);
    EXPECT_FALSE(Net::Connect(address, client, 0, 0, false));
    ASSERT_NE(client, INVALID_SOCKET) << "a connect in progress keeps its socket";
    int flags = WaitFor(client);
    // The refusal arrives as the error flag alone, without readable or writable, and SO_ERROR then
    // gives the reason.
    EXPECT_EQ(flags, Net::kError);
    EXPECT_EQ(Net::GetSocketFlags(flags), -1);
    int error = 0;
    int length = sizeof(error);
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);
}

TEST_F(NetTest, BlockingConnectToClosedPortFailsAndKeepsTheWinsockError) {
    SOCKET probe = ListenAnywhere();
    u_short port = PortOf(probe);
    EXPECT_TRUE(Net::CloseSocket(m_open.back(), false));

    sockaddr_in address = Loopback(port);
    SOCKET client = INVALID_SOCKET;
    EXPECT_FALSE(Net::Connect(address, client, 0, 0, true));
    // Unlike a connect in progress, a failed blocking connect leaves no socket behind. The Winsock
    // error checked below must therefore survive the clean-up.
    EXPECT_EQ(client, INVALID_SOCKET);
    EXPECT_EQ(Net::GetLastNetworkError(), Net::kErrorConnect);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
}

TEST_F(NetTest, HardCloseResetsThePeer) {
    SOCKET listener = ListenAnywhere();
    SOCKET *client, *server;
    Pair(listener, client, server);
    // An arbitrary marker: closing makes Winsock calls of its own, which must not disturb the
    // error a caller is about to read.
    WSASetLastError(1234);
    EXPECT_TRUE(Net::CloseSocket(*client, true));
    EXPECT_EQ(*client, INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), 1234) << "the caller's Winsock error survives the close";

    // A reset also makes the socket readable; only the receive tells it from data or from an
    // orderly end.
    ASSERT_TRUE(WaitFor(*server) & Net::kReadable);
    char byte;
    EXPECT_EQ(recv(*server, &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST_F(NetTest, OrderlyCloseEndsThePeersStream) {
    SOCKET listener = ListenAnywhere();
    SOCKET *client, *server;
    Pair(listener, client, server);
    EXPECT_TRUE(Net::CloseSocket(*client, false));
    ASSERT_TRUE(WaitFor(*server) & Net::kReadable);
    char byte;
    // Zero bytes received marks the end of the stream, where a hard close would give
    // WSAECONNRESET.
    EXPECT_EQ(recv(*server, &byte, 1, 0), 0);
}

TEST_F(NetTest, CloseSocketOfInvalidSocketChangesNothing) {
    SOCKET none = INVALID_SOCKET;
    WSASetLastError(77);
    EXPECT_TRUE(Net::CloseSocket(none, true));
    EXPECT_EQ(none, INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), 77);
}

TEST_F(NetTest, SelectWatchesOnlyTheFirst64OfEachList) {
    std::vector<SOCKET> listeners;
    for (int i = 0; i < 70; ++i) {
        listeners.push_back(ListenAnywhere());
    }
    // Index 10 lies inside the first 64 entries and index 66 outside. Both listeners get a pending
    // connection, so only the limit can explain why one is missing from the result.
    for (int index : {10, 66}) {
        SCOPED_TRACE(testing::Message() << "index " << index);
        sockaddr_in address = Loopback(PortOf(listeners[index]));
        SOCKET& client = Track(INVALID_SOCKET);
        (void)Net::Connect(address, client, 0, 0, false);  // in progress: the wait below decides
        // The client becomes writable although nobody has called Accept, because the system
        // completes connections into the listener's backlog.
        ASSERT_EQ(Net::GetSocketFlags(WaitFor(client)), 1);
    }
    // Select rewrites its list in place, so it works on a copy and listeners stays intact for the
    // comparison.
    std::vector<SOCKET> list = listeners;
    list.push_back(INVALID_SOCKET);
    ASSERT_TRUE(Net::Select(list.data(), nullptr, 5000000));
    // Ready sockets are moved to the front and followed by INVALID_SOCKET. The listener from
    // position 10 ends up at 0, and the end mark at 1 shows that the one from position 66 was not
    // reported.
    EXPECT_EQ(list[0], listeners[10]);
    EXPECT_EQ(list[1], INVALID_SOCKET);
}

TEST_F(NetTest, SelectRewritesBothListsAndEndsAnEmptyResult) {
    SOCKET listener = ListenAnywhere();
    SOCKET *client, *server;
    Pair(listener, client, server);
    SOCKET readList[] = {*server, *client, INVALID_SOCKET};
    SOCKET writeList[] = {*client, INVALID_SOCKET};
    // A timeout of 0 polls. Nothing has been sent, so neither end is readable, but an idle
    // connection has room to send; one ready list is enough for success.
    ASSERT_TRUE(Net::Select(readList, writeList, 0));
    EXPECT_EQ(readList[0], INVALID_SOCKET) << "nothing to read yet";
    EXPECT_EQ(writeList[0], *client);
    EXPECT_EQ(writeList[1], INVALID_SOCKET);

    SOCKET idle[] = {*server, INVALID_SOCKET};
    // With no ready socket the call returns false, and the list is still rewritten to an empty one
    // instead of keeping its input.
    EXPECT_FALSE(Net::Select(idle, nullptr, 1000));
    EXPECT_EQ(idle[0], INVALID_SOCKET);
}

TEST_F(NetTest, SelectThatFailsReportsNothingReady) {
    SOCKET listener = ListenAnywhere();
    SOCKET readList[] = {listener, SOCKET(0), INVALID_SOCKET};  // the second is no socket
    EXPECT_FALSE(Net::Select(readList, nullptr, 0));
    // The valid listener must not remain in the list either, or a caller that ignores the return
    // value would take it for ready.
    EXPECT_EQ(readList[0], INVALID_SOCKET);
}

TEST_F(NetTest, SelectWithoutSocketsSleepsTheTimeout) {
    SOCKET empty[] = {INVALID_SOCKET};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Net::Select(empty, nullptr, 60000));
    EXPECT_FALSE(Net::Select(nullptr, nullptr, 60000));
    int count = 0;
    EXPECT_FALSE(Net::SelectWithErrors(nullptr, nullptr, count, 60000));
    // Three waits of 60000 microseconds make 180 milliseconds. Winsock's own select rejects a call
    // without sockets at once, so the delay has to come from the layer itself.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(180));
}

TEST_F(NetTest, SelectWithErrorsFlagsOnlyTheFirst64AndCountsThem) {
    SOCKET listener = ListenAnywhere();
    SOCKET *client, *server;
    Pair(listener, client, server);
    // 64 copies of the idle listener push the writable client out of the watched range.
    std::vector<SOCKET> sockets(64, listener);
    sockets.push_back(*client);
    std::vector<int> flags(sockets.size(), -1);
    // The count goes in as the number of sockets, 65 here, and comes back as the number of sockets
    // with a flag set.
    int count = int(sockets.size());
    EXPECT_FALSE(Net::SelectWithErrors(sockets.data(), flags.data(), count, 0));
    EXPECT_EQ(count, 0);
    // The flags began as -1, so a 0 in the last entry shows that entries beyond the watched 64 are
    // cleared too, not left as they were.
    EXPECT_EQ(flags.back(), 0);

    sockets = {listener, *client};
    flags.assign(2, -1);
    count = 2;
    EXPECT_TRUE(Net::SelectWithErrors(sockets.data(), flags.data(), count, 0));
    // Only the client is flagged. The flags keep the positions of their sockets, unlike the lists
    // of Select, which are packed to the front.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], Net::kWritable);
}

TEST_F(NetTest, SelectWithErrorsClearsEverythingWhenSelectFails) {
    SOCKET listener = ListenAnywhere();
    SOCKET sockets[] = {listener, SOCKET(0)};  // the second is no socket
    // Nonzero starting values make the clearing visible; zeros would pass even if the flags were
    // never written.
    int flags[] = {-1, -1};
    int count = 2;
    EXPECT_FALSE(Net::SelectWithErrors(sockets, flags, count, 0));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);
}

// The value 4 outranks the others and gives -1, then 2 gives 1, and 1 alone gives 0. So 3, which
// is 2 and 1 together, gives 1, while 6, which is 4 and 2, gives -1.
TEST(NetCodesTest, GetSocketFlags) {
    const struct {
        int flags, expected;
    } table[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, -1}, {5, -1}, {6, -1}, {7, -1}};
    for (const auto& row : table) {
        EXPECT_EQ(Net::GetSocketFlags(row.flags), row.expected) << row.flags;
    }
}

TEST(NetCodesTest, TranslateLastError) {
    // Only a would-block combined with a known operation is replaced. An unknown operation such as
    // 1234, no error at all, and other errors such as a reset come back unchanged.
    const struct {
        int error, operation, expected;
    } table[] = {
        {WSAEWOULDBLOCK, Net::kOperationConnect, 9000},
        {WSAEWOULDBLOCK, Net::kOperationSend, 9001},
        {WSAEWOULDBLOCK, Net::kOperationReceive, 9001},
        {WSAEWOULDBLOCK, 1234, WSAEWOULDBLOCK},
        {0, Net::kOperationSend, 0},
        {WSAECONNRESET, Net::kOperationReceive, WSAECONNRESET},
    };
    for (const auto& row : table) {
        WSASetLastError(row.error);
        EXPECT_EQ(Net::TranslateLastError(row.operation), row.expected) << row.error << " " << row.operation;
    }
}

TEST(NetCodesTest, CompareAddressesUsesHostOrder) {
    auto address = [](const char* text) {
        sockaddr_in a;
        std::memset(&a, 0, sizeof(a));
        a.sin_addr.s_addr = inet_addr(text);
        return a;
    };
    const struct {
        const char *a, *b;
        int expected;
    } table[] = {
        {"1.0.0.2", "2.0.0.1", -1},
        {"2.0.0.1", "1.0.0.2", 1},
        {"10.0.0.1", "10.0.0.1", 0},
        {"255.0.0.0", "127.255.255.255", 1},
    };
    for (const auto& row : table) {
        EXPECT_EQ(Net::CompareAddresses(address(row.a), address(row.b)), row.expected) << row.a << " " << row.b;
    }
}

TEST_F(NetTest, ResolveDottedAddressGivesOneBareEntry) {
    sockaddr_in found[4];
    // The filler makes the whole-structure comparison below meaningful: family, port and padding
    // must have been written as zero, not merely left alone.
    std::memset(found, 0xAB, sizeof(found));
    // On input the count is the room in the array, on output the number of entries found.
    int count = 4;
    ASSERT_TRUE(Net::ResolveHostAddresses("127.0.0.1", found, count));
    ASSERT_EQ(count, 1);
    sockaddr_in expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.sin_addr.s_addr = Net::kLoopbackAddress;
    EXPECT_EQ(std::memcmp(&found[0], &expected, sizeof(expected)), 0);
}

TEST_F(NetTest, ResolveFailsForUnknownNamesAndForNoRoom) {
    sockaddr_in found[1];
    int count = 1;
    // The .invalid domain is reserved and never resolves in the public DNS.
    EXPECT_FALSE(Net::ResolveHostAddresses("no-such-host.invalid", found, count));
    EXPECT_EQ(count, 0);
    // The address itself is valid, so only the missing room can make this call fail.
    count = 0;
    EXPECT_FALSE(Net::ResolveHostAddresses("127.0.0.1", found, count));
}

TEST_F(NetTest, ResolveThisMachineFindsWhatTheResolverKnows) {
    char name[256];
    ASSERT_EQ(gethostname(name, int(sizeof(name))), 0);
    std::set<ULONG> known;
    if (hostent* entry = gethostbyname(name)) {
        for (char** item = entry->h_addr_list; *item; ++item) {
            ULONG address;
            // Copied bytewise because the resolver hands out char pointers, which promise no
            // alignment for a ULONG.
            std::memcpy(&address, *item, sizeof(address));
            known.insert(address);
        }
    }
    sockaddr_in found[64];
    int count = 64;
    // A null name asks for this machine's own addresses.
    bool resolved = Net::ResolveHostAddresses(nullptr, found, count);
    // A machine whose name resolves to nothing is allowed: the call must then fail, and both sets
    // stay empty.
    ASSERT_EQ(resolved, !known.empty());
    std::set<ULONG> got;
    for (int i = 0; i < count; ++i) {
        got.insert(found[i].sin_addr.s_addr);
    }
    // Comparing sets ignores the order of the addresses and any duplicates.
    EXPECT_EQ(got, known);
}

TEST_F(NetTest, ResolveHostAddressReplacesOnlyTheAddress) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(9112);
    ASSERT_TRUE(Net::ResolveHostAddress("127.0.0.1", address));
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin_port), 9112);
    EXPECT_EQ(address.sin_addr.s_addr, Net::kLoopbackAddress);

    // A recognisable value that must survive the failed lookup, so a caller keeps its earlier
    // address when a name cannot be resolved.
    address.sin_addr.s_addr = 0x01020304;
    EXPECT_FALSE(Net::ResolveHostAddress("no-such-host.invalid", address));
    EXPECT_EQ(address.sin_addr.s_addr, 0x01020304u);
}

}  // namespace
