/*
 * Exercises the socket helpers over real loopback connections, with both ends in one process. Pair
 * listens, connects and accepts; most tests then send on near and observe far. Sockets handed to
 * Track are closed in TearDown, also when an assertion ends a test early. Where one end must act
 * while the other is blocked in a call, a Runner carries the second side.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "ChannelTestSupport.h"
#include "Shared/CommChannel/CommTransport.h"

using namespace CommChannel;
using ChannelTest::Runner;

namespace {

class CommTransport : public ChannelTest::SocketTest {
protected:
    void TearDown() override {
        // Track also stores failed results, so an entry can be INVALID_SOCKET; the outcome of each
        // close is ignored.
        for (SOCKET& socket : m_open) {
            (void)Net::CloseSocket(socket, false);
        }
        SocketTest::TearDown();
    }

    SOCKET Track(SOCKET socket) {
        m_open.push_back(socket);
        return socket;
    }

    // A connected pair over loopback: our end and the accepted end (both non-blocking).
    void Pair(SOCKET& near, SOCKET& far) {
        // Port 0 lets the system pick a free port, which GetLocalPort then reads back for the
        // connect.
        const SOCKET listener = Track(ListenOn(0));
        ASSERT_NE(listener, INVALID_SOCKET);
        near = Track(ConnectWithTimeout("127.0.0.1", GetLocalPort(listener), 2000000));
        ASSERT_NE(near, INVALID_SOCKET);
        // A listening socket becomes readable when a connection is pending, so the accept below
        // has one to take.
        ASSERT_TRUE(WaitReadableFor(listener, 2000000, nullptr));
        char peer[kPeerTextSize];
        far = Track(AcceptPeer(listener, peer));
        ASSERT_NE(far, INVALID_SOCKET);
        EXPECT_STREQ(peer, "127.0.0.1");
    }

    // The order matters: each Pair appends listener, near and far, and some tests find near by its
    // index.
    std::vector<SOCKET> m_open;
};

TEST_F(CommTransport, ListensOnLoopbackOnly) {
    const SOCKET listener = Track(ListenOn(0));
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address;
    int length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    EXPECT_EQ(address.sin_addr.s_addr, Net::kLoopbackAddress);
    EXPECT_NE(GetLocalPort(listener), 0);
}

TEST_F(CommTransport, FrameRoundTrip) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    const char body[] = "frame body";
    // The size includes the terminator, 11 bytes in all, which is why the receiver can compare the
    // buffer as a string.
    ASSERT_EQ(SendFrame(near, body, sizeof(body)), int32_t(sizeof(body)));
    char buffer[64];
    ASSERT_EQ(ReceiveFrame(far, buffer, sizeof(buffer)), int32_t(sizeof(body)));
    EXPECT_STREQ(buffer, body);
}

TEST_F(CommTransport, FrameAboveCapacityFailsAndLeavesTheBodyUnread) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    std::vector<char> body(100, 'b');
    ASSERT_EQ(SendFrame(near, body.data(), int32_t(body.size())), 100);
    char buffer[kHeaderSize];
    EXPECT_EQ(ReceiveFrame(far, buffer, sizeof(buffer)), -1);
    std::vector<char> rest(100);
    // Only the count has been consumed by the refused frame; the 100 body bytes are still next in
    // the stream.
    EXPECT_EQ(ReceiveAll(far, rest.data(), 100), 100);
    EXPECT_EQ(rest, body);
}

// A frame far larger than the socket buffers to a peer that reads slowly: the sender waits for
// room instead of giving up after a few would-block results.
TEST_F(CommTransport, SendWaitsForASlowReader) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    std::vector<uint8_t> body(4 << 20);
    for (size_t i = 0; i < body.size(); ++i) {
        // The pattern repeats every 256 bytes, so a loss or repetition that is not a multiple of
        // 256 shifts everything after it.
        body[i] = uint8_t(i * 7);
    }
    std::vector<uint8_t> received(body.size());
    std::atomic<int32_t> got{0};
    Runner reader([&] {
        uint8_t count[4];
        // Takes the count by hand, because ReceiveFrame would read the body in one go without the
        // pauses. The 4 MiB body then takes 64 chunks.
        if (ReceiveAll(far, count, 4) != 4) {
            return;
        }
        int32_t done = 0;
        while (done < int32_t(received.size())) {
            const int32_t chunk = std::min<int32_t>(65536, int32_t(received.size()) - done);
            if (ReceiveAll(far, received.data() + done, chunk) != chunk) {
                return;
            }
            done += chunk;
            (void)Thread::Sleep(2);  // pacing only
        }
        got = done;
    });
    EXPECT_EQ(SendFrame(near, body.data(), int32_t(body.size())), int32_t(body.size()));
    // Joining first makes the reader's writes to the plain vector visible here. If the reader
    // returned early, got is still 0.
    reader.Join();
    EXPECT_EQ(got.load(), int32_t(body.size()));
    EXPECT_EQ(received, body);
}

TEST_F(CommTransport, SendToAPeerThatNeverReadsGivesUpAtItsTimeout) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    // Has to be more than the socket buffers of both ends can hold, or the send would complete
    // without any reader.
    std::vector<uint8_t> body(16 << 20);
    EXPECT_EQ(SendFrame(near, body.data(), int32_t(body.size()), 200), -1);
}

TEST_F(CommTransport, SendGivesUpWhenStopped) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    std::vector<uint8_t> body(16 << 20);
    // Set before the send begins; the long timeout leaves the flag as the reason for giving up.
    StopFlag stop{true};
    EXPECT_EQ(SendFrame(near, body.data(), int32_t(body.size()), 60000, &stop), -1);
}

TEST_F(CommTransport, OneByteAtATimeArrivesWhole) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    // The count 5 and its body, written out by hand because SendAll adds no count. Even the count
    // arrives in pieces, so the receiver must gather that too.
    std::vector<uint8_t> frame = {5, 0, 0, 0, 'a', 'b', 'c', 'd', 'e'};
    Runner writer([&] {
        for (uint8_t byte : frame) {
            EXPECT_EQ(SendAll(near, &byte, 1, 1000, nullptr), 1);
            (void)Thread::Sleep(5);  // pacing only
        }
    });
    // Zero-filled because the frame carries no terminator; buffer[5] ends the string.
    char buffer[16] = {};
    EXPECT_EQ(ReceiveFrame(far, buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "abcde");
}

TEST_F(CommTransport, ReceiveGivesUpOnAClosedPeer) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    const char half[2] = {'x', 'y'};
    ASSERT_EQ(SendAll(near, half, 2, 1000, nullptr), 2);
    // Entry 1 is near, after the listener at 0. Two of the eight bytes have arrived, and the
    // result is still -1, not a partial count.
    ASSERT_TRUE(Net::CloseSocket(m_open[1], false));
    char buffer[8];
    EXPECT_EQ(ReceiveAll(far, buffer, 8), -1);
}

// A peer's close or reset shows at once, without taking anything from the stream; data not yet
// read is no close.
TEST_F(CommTransport, APeerThatClosedOrResetIsSeenAtOnce) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
        Pair(near, far);
        // Near sits just before far at the end: index 1 in the first round, 4 in the second. The
        // reference stays valid because nothing is added to m_open later in the round.
        SOCKET& ours = m_open[m_open.size() - 2];
        EXPECT_FALSE(HasPeerClosed(far));
        ASSERT_EQ(SendAll(near, "ab", 2, 1000, nullptr), 2);
        // Without this wait the look below might come before the bytes arrive and would not test
        // unread data.
        ASSERT_TRUE(WaitReadableFor(far, 2000000, nullptr));
        EXPECT_FALSE(HasPeerClosed(far)) << "unread data";
        char buffer[2];
        ASSERT_EQ(ReceiveAll(far, buffer, 2), 2);
        EXPECT_FALSE(HasPeerClosed(far));

        ASSERT_TRUE(Net::CloseSocket(ours, reset));
        ASSERT_TRUE(WaitReadableFor(far, 2000000, nullptr));
        EXPECT_TRUE(HasPeerClosed(far));
        EXPECT_TRUE(HasPeerClosed(far)) << "a second look";
    }
}

TEST_F(CommTransport, ReceiveGivesUpWhenStopped) {
    SOCKET near = INVALID_SOCKET, far = INVALID_SOCKET;
    Pair(near, far);
    // Nothing is sent, the peer stays open and no timeout is passed, so the flag has to end the
    // wait.
    StopFlag stop{false};
    Runner stopper([&] {
        (void)Thread::Sleep(100);  // let the receive start waiting
        stop = true;
    });
    char buffer[8];
    EXPECT_EQ(ReceiveAll(far, buffer, 8, &stop), -1);
}

TEST_F(CommTransport, ConnectToAPortWithoutListenerFailsAtItsTimeout) {
    SOCKET listener = ListenOn(0);
    ASSERT_NE(listener, INVALID_SOCKET);
    const u_short port = GetLocalPort(listener);
    // Closing the listener leaves a port number that was just valid but has nobody listening on
    // it.
    ASSERT_TRUE(Net::CloseSocket(listener, false));
    EXPECT_EQ(ConnectWithTimeout("127.0.0.1", port, 700000), INVALID_SOCKET);
    EXPECT_EQ(ConnectWithTimeout(nullptr, port, 700000), INVALID_SOCKET);
}

}  // namespace
