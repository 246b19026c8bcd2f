/*
 * Runs the message channel end to end over loopback sockets, with the server and its clients
 * inside the test process. A typical test sets the server's answer, starts it, connects a client
 * to the port the server got and sends. It then polls with WaitUntil, because handlers and
 * callbacks run while the test thread goes on. The tests cover numbering, payload size, the
 * matching of replies to requests, timeouts, shutdown while work is under way, routing and limits
 * on connections. A failed call returns -1, or INT64_MIN from Request, and the reason is then read
 * with GetLastError on the same channel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "Shared/CommChannel/InstallerEngine.h"
#include "ChannelTestSupport.h"
#include "Shared/CommChannel/CommClient.h"
#include "Shared/CommChannel/CommTransport.h"
#include "System/Thread/Sync.h"

using namespace CommChannel;
using ChannelTest::RecordingClient;
using ChannelTest::RecordingServer;
using ChannelTest::Runner;
using ChannelTest::WaitUntil;

namespace {

// The channels are locals of the test bodies, so they are destroyed before the fixture's TearDown
// runs and close while the socket library is still up.
class CommChannelTest : public ChannelTest::SocketTest {};

// Builds a header without payload; a test that needs one sets payload and payloadLength
// afterwards, and the channel fills in the id when the message is sent.
CommMessageHeader Message(uint16_t code, uint32_t word0 = 0) {
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = code;
    message.words[0] = word0;
    return message;
}

TEST_F(CommChannelTest, RegistrationIsAnsweredAndIdsCountFrom102) {
    RecordingServer server;
    server.Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0) << client.Channel().GetLastError();
    EXPECT_TRUE(client.Channel().IsConnected());

    EXPECT_EQ(client.Request(kCodeRegister, 1001), 0);
    CommMessageHeader progress = Message(kCodeProgress, 5);
    ASSERT_EQ(client.Channel().Send(progress, nullptr, nullptr), 0);
    // Send writes the number into the caller's header, so it is read after the call. The
    // registration took the number before 102.
    EXPECT_EQ(progress.id, 102u);
    CommMessageHeader next = Message(kCodeProgress, 6);
    ASSERT_EQ(client.Channel().Send(next, nullptr, nullptr), 0);
    EXPECT_EQ(next.id, 103u);

    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 3; }));
    const std::vector<ChannelTest::Received> got = server.Messages();
    EXPECT_EQ(got[0].header.code, kCodeRegister);
    // Request waits for an answer and therefore sets the reply flag. The progress reports pass a
    // null callback, so their flags stay 0 and nothing is kept pending for them.
    EXPECT_EQ(got[0].header.flags, kFlagReplyExpected);
    EXPECT_EQ(got[1].header.words[0], 5u);
    EXPECT_EQ(got[1].header.flags, 0);
    EXPECT_EQ(got[2].header.id, 103u);
    EXPECT_EQ(server.Channel().GetConnectionCount(), 1);
    EXPECT_TRUE(server.Channel().IsConnected(got[0].header.connection));
}

TEST_F(CommChannelTest, ThePayloadArrivesWholeUpToTheLimit) {
    RecordingServer server;
    server.Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    // One byte below kMaxPayloadLength is the longest payload that Send takes. The single 'q'
    // makes the content uneven, so a block that arrives shifted or in the wrong place fails the
    // comparison.
    std::string big(kMaxPayloadLength - 1, 'p');
    big[12345] = 'q';
    CommMessageHeader message = Message(kCodeProgress);
    message.payloadLength = uint32_t(big.size());
    message.payload = big.data();
    ASSERT_EQ(client.Channel().Send(message, nullptr, nullptr), 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
    EXPECT_EQ(server.Messages()[0].payload, big);

    // The pointer still refers to the shorter string, but a std::string is followed by its
    // terminating zero, so even a read of the one extra byte stays inside the buffer.
    message.payloadLength = kMaxPayloadLength;
    EXPECT_EQ(client.Channel().Send(message, nullptr, nullptr), -1);
    EXPECT_EQ(client.Channel().GetLastError(), kErrorSend);
}

TEST_F(CommChannelTest, TheHundredAndFirstPendingRequestFails) {
    RecordingServer server;
    server.answer = [](const CommMessageHeader&) { return RecordingServer::kNoAnswer; };
    server.Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    // A callback makes Send return at once while the request still takes a pending entry. With a
    // server that never answers, the entries pile up one per call.
    auto ignore = [](const CommMessageHeader&, void*) {};
    for (int i = 0; i < kPendingEntries; ++i) {
        CommMessageHeader message = Message(kCodeProgress, uint32_t(i));
        ASSERT_EQ(client.Channel().Send(message, ignore, nullptr), 0) << i;
    }
    EXPECT_EQ(client.Channel().GetPendingCount(), kPendingEntries);
    // With the table full, Send must fail with its own error code instead of overwriting an entry
    // whose reply may still come.
    CommMessageHeader one = Message(kCodeProgress);
    EXPECT_EQ(client.Channel().Send(one, ignore, nullptr), -1);
    EXPECT_EQ(client.Channel().GetLastError(), kErrorNoPendingEntry);
}

// A server that goes out of scope while its handler still runs keeps what the handler records
// until it returns (the handler here waits until the server's shutdown has let its connection go).
TEST_F(CommChannelTest, ARecordingServerOutlivesItsRunningHandler) {
    // Both flags stand outside the inner block because the handler still writes to them while the
    // server in that block is being destroyed.
    std::atomic<bool> entered{false};
    std::atomic<bool> returned{false};
    {
        RecordingServer server;
        server.answer = [](const CommMessageHeader&) { return RecordingServer::kNoAnswer; };
        server.onMessage = [&](const CommMessageHeader& message) {
            entered.store(true);
            (void)WaitUntil([&] { return !server.Channel().IsConnected(message.connection); });
            returned.store(true);
        };
        server.Start();
        RecordingClient client;
        ASSERT_EQ(client.Connect(server.Port()), 0);
        for (int i = 0; i < 2; ++i) {
            CommMessageHeader message = Message(kCodeProgress, uint32_t(i));
            ASSERT_EQ(client.Channel().Send(message, nullptr, nullptr), 0);
        }
        // The block may end only after the handler has been entered; otherwise the server could be
        // gone before there is a running handler to wait for.
        ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
    }
    // Read without polling: if the server's destructor returned before its handler did, this would
    // still be false.
    EXPECT_TRUE(returned.load());
}

TEST_F(CommChannelTest, ExpiredCallbackRequestsMakeRoom) {
    RecordingServer server;
    server.answer = [](const CommMessageHeader&) { return RecordingServer::kNoAnswer; };
    server.Start();
    RecordingClient client;
    // The requests expire after 50 ms and the sleep below lasts 120 ms, so the whole table is past
    // its time when the next request is sent.
    client.Channel().SetRequestTimeout(50);
    ASSERT_EQ(client.Connect(server.Port()), 0);
    auto ignore = [](const CommMessageHeader&, void*) {};
    for (int i = 0; i < kPendingEntries; ++i) {
        CommMessageHeader message = Message(kCodeProgress);
        ASSERT_EQ(client.Channel().Send(message, ignore, nullptr), 0);
    }
    (void)Thread::Sleep(120);  // past the request timeout
    CommMessageHeader one = Message(kCodeProgress);
    EXPECT_EQ(client.Channel().Send(one, ignore, nullptr), 0);
    // The count is 1 and not kPendingEntries, so the send cleared out all the expired entries and
    // not just the one it needed.
    EXPECT_EQ(client.Channel().GetPendingCount(), 1);
}

// Filled by the reply callback while the test thread polls it, hence the atomics. The callback
// raises calls last, so a reader that sees 1 also sees the status and id that belong to it.
struct CallbackLog {
    std::atomic<int> calls{0};
    std::atomic<uint32_t> status{0};
    std::atomic<uint32_t> id{0};
};

TEST_F(CommChannelTest, AReplyReachesTheRequestsCallback) {
    // Static, so the context stays valid however late the callback runs.
    static CallbackLog log;
    RecordingServer server;
    server.answer = [](const CommMessageHeader&) { return int64_t(-1); };
    server.Start();
    RecordingClient client;
    // The context given here is also the one the reply callback below receives; Send has no
    // context parameter of its own in this call.
    client.Channel().SetMessageHandler([](CommMessageHeader&, void*, Route&) { return 0; }, &log);
    ASSERT_EQ(client.Connect(server.Port()), 0);
    CommMessageHeader request = Message(kCodeRegister);
    ASSERT_EQ(client.Channel().Send(
                  request,
                  [](const CommMessageHeader& reply, void* context) {
                      auto* calls = static_cast<CallbackLog*>(context);
                      calls->status = reply.words[0];
                      calls->id = reply.id;
                      ++calls->calls;
                  },
                  nullptr),
              0);
    ASSERT_TRUE(WaitUntil([&] { return log.calls == 1; }));
    // The status travels as a 32-bit word, so the answer -1 arrives as 0xFFFFFFFF in the raw
    // header.
    EXPECT_EQ(log.status.load(), 0xFFFFFFFFu);
    EXPECT_EQ(log.id.load(), request.id);
    // Polled instead of read once, because the entry may be given back only after the callback has
    // returned.
    EXPECT_TRUE(WaitUntil([&] { return client.Channel().GetPendingCount() == 0; }));
}

// The server answers one request with replies that are not its answer first: other ids, the
// right id without the reply flag, then the true answer. Only the last one is the reply.
TEST_F(CommChannelTest, RepliesAreMatchedByIdReplyFlagAndConnection) {
    RecordingServer server;
    std::atomic<int> sent{0};
    server.answer = [&](const CommMessageHeader& request) -> int64_t {
        // Neighbours of the true id, small numbers and both ends of the range. The five constants
        // differ from one another, so at most one can equal the request's id and be skipped, which
        // leaves six or seven false replies.
        const uint32_t others[] = {request.id + 1, request.id - 1, 1, 2, 100, 0, 0xFFFFFFFFu};
        for (uint32_t id : others) {
            if (id == request.id) {
                continue;
            }
            CommMessageHeader fake;
            InitHeader(fake, nullptr);
            fake.code = kCodeReply;
            fake.flags = kFlagIsReply;
            fake.id = id;
            fake.words[0] = 99;
            // These go out from within the answer function, so they are on their way before the
            // true reply, which is sent for its return value.
            EXPECT_EQ(server.Channel().Send(fake, nullptr, nullptr, request.connection), 0);
            ++sent;
        }
        CommMessageHeader plain;
        InitHeader(plain, nullptr);
        plain.code = kCodeReply;
        plain.id = request.id;
        plain.words[0] = 98;
        plain.flags = 0;
        // Without the reply flag the channel numbers it as an ordinary message.
        EXPECT_EQ(server.Channel().Send(plain, nullptr, nullptr, request.connection), 0);
        // The false replies carry 99 and the plain message 98, so the value that Request returns
        // tells which message was taken as the answer.
        return 7;
    };
    server.Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    EXPECT_EQ(client.Request(kCodeRegister), 7);
    // Exactly one message reaches the client's handler: the plain one. The false replies must not
    // show up here either, since a reply without a waiting request is dropped.
    ASSERT_TRUE(WaitUntil([&] { return client.Messages().size() == 1; }));
    EXPECT_EQ(client.Messages()[0].header.words[0], 98u) << "a message without the reply flag is no reply";
    EXPECT_GE(sent.load(), 5);
}

// A reply that comes after its sender gave up finds nobody and is dropped: it reaches neither
// the gone sender's buffer nor the handler, nor the next request.
TEST_F(CommChannelTest, ALateReplyIsDropped) {
    RecordingServer server;
    server.answer = [](const CommMessageHeader&) { return RecordingServer::kNoAnswer; };
    server.Start();
    RecordingClient client;
    // Set before the first request so that the wait ends after 200 ms. The longer limit is
    // restored further down for the request that must succeed.
    client.Channel().SetRequestTimeout(200);
    ASSERT_EQ(client.Connect(server.Port()), 0);
    // INT64_MIN lies outside the range of a 32-bit status, so it can't be confused with an answer
    // such as -1.
    EXPECT_EQ(client.Request(kCodeRegister), INT64_MIN);
    EXPECT_EQ(client.Channel().GetLastError(), kErrorNoReply);
    EXPECT_EQ(client.Channel().GetPendingCount(), 0);

    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
    // The recorded header carries the connection and id of the abandoned request, which is what
    // SendReply needs to address the late reply.
    const CommMessageHeader stale = server.Messages()[0].header;
    ASSERT_EQ(server.Channel().SendReply(stale, 0), 0);
    server.answer = [](const CommMessageHeader&) { return int64_t(-1); };
    client.Channel().SetRequestTimeout(kRequestTimeoutMilliseconds);
    // The late reply says 0 and the new answer -1, so a 0 here would mean that the stale reply had
    // been given to the wrong request.
    EXPECT_EQ(client.Request(kCodeRegister), -1);
    EXPECT_TRUE(client.Messages().empty());
}

TEST_F(CommChannelTest, ConcurrentSendersEachGetTheirOwnReply) {
    RecordingServer server;
    server.answer = [](const CommMessageHeader& request) { return int64_t(request.words[0]); };
    server.Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    std::atomic<int> wrong{0};
    std::vector<std::unique_ptr<Runner>> senders;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes it while the runners
        // work; the rest is shared by reference and outlives them.
        senders.push_back(std::make_unique<Runner>([&, t] {
            for (int i = 0; i < 50; ++i) {
                // Unique for each request, since i stays below 1000: the last one of the last
                // thread is 3 * 1000 + 49 = 3049. A reply handed to the wrong sender therefore
                // always shows as a different value.
                const uint32_t value = uint32_t(t * 1000 + i);
                if (client.Request(kCodeRegister, value) != int64_t(value)) {
                    ++wrong;
                }
            }
        }));
    }
    // Destroying the runners ends their threads, so the counts below are final: 4 threads with 50
    // requests make 200.
    senders.clear();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(server.Count(), 200u);
}

TEST_F(CommChannelTest, AWaitEndedByShutdownIsAFailure) {
    RecordingServer server;
    server.answer = [](const CommMessageHeader&) { return RecordingServer::kNoAnswer; };
    server.Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    // Starts at 0, which is not the expected failure value, so the check also proves that Request
    // returned and stored its result.
    std::atomic<int64_t> result{0};
    Runner waiter([&] { result = client.Request(kCodeRegister); });
    // Once the server has the message, the request is certainly out, and the shutdown meets a
    // waiting sender instead of one that has not begun.
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
    client.Channel().Shutdown();
    waiter.Join();
    EXPECT_EQ(result.load(), INT64_MIN);
    EXPECT_EQ(client.Channel().GetLastError(), kErrorNoReply);
    EXPECT_FALSE(client.Channel().IsConnected());
}

TEST_F(CommChannelTest, AWaitFailsWhenTheConnectionGoes) {
    // Held by pointer so that the test can destroy the server while the client is waiting.
    auto server = std::make_unique<RecordingServer>();
    server->answer = [](const CommMessageHeader&) { return RecordingServer::kNoAnswer; };
    server->Start();
    RecordingClient client;
    ASSERT_EQ(client.Connect(server->Port()), 0);
    std::atomic<int64_t> result{0};
    Runner waiter([&] { result = client.Request(kCodeRegister); });
    ASSERT_TRUE(WaitUntil([&] { return server->Count() == 1; }));
    server.reset();
    waiter.Join();
    EXPECT_EQ(result.load(), INT64_MIN);
    EXPECT_EQ(client.Channel().GetLastError(), kErrorNoReply);
    EXPECT_FALSE(client.Channel().IsConnected());
    CommMessageHeader after = Message(kCodeProgress);
    // After the loss the channel must refuse to send, with the code for a failed send and not the
    // one for a missing reply.
    EXPECT_EQ(client.Channel().Send(after, nullptr, nullptr), -1);
    EXPECT_EQ(client.Channel().GetLastError(), kErrorSend);
}

// The context of a handler that blocks until released. It lives as long as the process: the
// handler may still be returning when the test ends.
struct BlockingContext {
    HANDLE entered = nullptr;
    HANDLE release = nullptr;
    std::atomic<int> calls{0};
    std::atomic<bool> returned{false};
};

int BlockingHandler(CommMessageHeader& message, void* context, Route&) {
    auto* blocking = static_cast<BlockingContext*>(context);
    ++blocking->calls;
    if (message.code == kCodeToggleWindow) {
        // Signalled before the wait, so the test knows that the handler is inside when it starts
        // the shutdown.
        EXPECT_TRUE(Event::Set(blocking->entered));
        EXPECT_TRUE(Event::Wait(blocking->release));
        blocking->returned = true;
    }
    return 0;
}

// A handler that does not return must not hold up the shutdown, and nothing reaches the owner
// once the shutdown has begun.
TEST_F(CommChannelTest, ShutdownDoesNotWaitForABlockedHandler) {
    static BlockingContext blocking;
    ASSERT_TRUE(Event::Create(&blocking.entered));
    ASSERT_TRUE(Event::Create(&blocking.release));
    // A bare channel and not a RecordingServer, which waits for its running handler when it is
    // destroyed and would never finish here, as the handler is released only after that.
    auto server = std::make_unique<CServerChannel>();
    server->SetMessageHandler(BlockingHandler, &blocking);
    ASSERT_EQ(server->Listen(0, nullptr), 0);
    RecordingClient client;
    ASSERT_EQ(client.Connect(server->GetPort()), 0);
    CommMessageHeader block = Message(kCodeToggleWindow);
    ASSERT_EQ(client.Channel().Send(block, nullptr, nullptr), 0);
    ASSERT_TRUE(Event::Wait(blocking.entered));

    // Queued behind the blocked message. It must never reach the handler, since the shutdown
    // begins before the handler is free.
    CommMessageHeader more = Message(kCodeProgress);
    ASSERT_EQ(client.Channel().Send(more, nullptr, nullptr), 0);
    server->Shutdown();
    EXPECT_FALSE(blocking.returned.load()) << "the shutdown returned while the handler still runs";
    EXPECT_EQ(server->GetConnectionCount(), 0);
    // The channel object is gone while its handler still runs, so from here on the handler may
    // rely on nothing but its static context.
    server.reset();
    EXPECT_TRUE(Event::Set(blocking.release));
    ASSERT_TRUE(WaitUntil([&] { return blocking.returned.load(); }));
    (void)Thread::Sleep(100);  // let the message behind the blocked one arrive, if it could
    EXPECT_EQ(blocking.calls.load(), 1) << "no handler call after the shutdown began";
}

TEST_F(CommChannelTest, AChannelConnectsAgainAfterShutdown) {
    RecordingServer server;
    server.Start();
    {
        // Three ways to connect again follow: a new client after an earlier one left, the same
        // client after its own shutdown, and a new client after the server has shut down and
        // listened again.
        RecordingClient first;
        ASSERT_EQ(first.Connect(server.Port()), 0);
        EXPECT_EQ(first.Request(kCodeRegister), 0);
    }
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    EXPECT_EQ(client.Request(kCodeRegister), 0);
    client.Channel().Shutdown();
    EXPECT_FALSE(client.Channel().IsConnected());
    ASSERT_EQ(client.Connect(server.Port()), 0) << client.Channel().GetLastError();
    EXPECT_EQ(client.Request(kCodeRegister), 0);

    server.Channel().Shutdown();
    // Port 0 lets the system choose a free port, so the number may change and the next connect has
    // to ask the server for it again.
    ASSERT_EQ(server.Channel().Listen(0, nullptr), 0);
    RecordingClient later;
    ASSERT_EQ(later.Connect(server.Port()), 0);
    EXPECT_EQ(later.Request(kCodeRegister), 0);
}

// The context is an array of two sums: this handler adds to the second and RoutingHandler to the
// first, so the totals show which of them got a message.
int RoutedHandler(CommMessageHeader& message, void* context, Route&) {
    static_cast<std::atomic<int>*>(context)[1] += int(message.words[0]);
    return 0;
}

int RoutingHandler(CommMessageHeader& message, void* context, Route& route) {
    static_cast<std::atomic<int>*>(context)[0] += int(message.words[0]);
    if (message.code == kCodeRegister) {
        // The handler is handed over in route and takes effect through the return value
        // kResultRoute. The context stays the same, which is why RoutedHandler can use the same
        // array.
        route.handler = RoutedHandler;
        return kResultRoute;
    }
    return 0;
}

TEST_F(CommChannelTest, AHandlerRoutesItsConnectionThroughTheOutParameter) {
    std::atomic<int> sums[2] = {{0}, {0}};
    CServerChannel server;
    server.SetMessageHandler(RoutingHandler, sums);
    ASSERT_EQ(server.Listen(0, nullptr), 0);
    RecordingClient routed, plain;
    ASSERT_EQ(routed.Connect(server.GetPort()), 0);
    ASSERT_EQ(plain.Connect(server.GetPort()), 0);
    CommMessageHeader first = Message(kCodeRegister, 1);
    first.words[1] = 0xDEADBEEF;  // a peer's word is never called
    ASSERT_EQ(routed.Channel().Send(first, nullptr, nullptr), 0);
    // Makes sure the registration went through the first handler before its successors are sent.
    ASSERT_TRUE(WaitUntil([&] { return sums[0] == 1; }));
    for (uint32_t value : {10u, 100u}) {
        CommMessageHeader later = Message(kCodeProgress, value);
        ASSERT_EQ(routed.Channel().Send(later, nullptr, nullptr), 0);
    }
    CommMessageHeader other = Message(kCodeProgress, 1000);
    ASSERT_EQ(plain.Channel().Send(other, nullptr, nullptr), 0);
    // The routed connection adds 10 + 100 = 110 to the second sum. The plain one adds 1000 to the
    // 1 of the registration, giving 1001, so the route holds for one connection and not for the
    // whole server.
    ASSERT_TRUE(WaitUntil([&] { return sums[1] == 110 && sums[0] == 1001; }));
}

// The string is not atomic. It is written before calls goes up and read after the test has seen
// calls at 1, and this order keeps the two threads apart.
struct AcceptLog {
    std::atomic<int> calls{0};
    std::string peer;
};

TEST_F(CommChannelTest, TheAcceptCallbackCanRefuseAConnection) {
    static AcceptLog log;
    RecordingServer server;
    // The accept callback gets the same context as the message handler, so the log is passed in
    // here.
    server.Channel().SetMessageHandler([](CommMessageHeader&, void*, Route&) { return 0; }, &log);
    server.Start([](const AcceptedPeer& peer, void* context) {
        auto* accepts = static_cast<AcceptLog*>(context);
        accepts->peer = peer.peerText;
        ++accepts->calls;
        // A negative result refuses the peer, and the connection is not kept.
        return -1;
    });
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0) << "the hello is answered before the callback";
    ASSERT_TRUE(WaitUntil([&] { return log.calls == 1; }));
    EXPECT_EQ(log.peer, "127.0.0.1");
    EXPECT_EQ(server.Channel().GetConnectionCount(), 0);
}

TEST_F(CommChannelTest, TheCountdownEndsListening) {
    // Serves one connection and then stops listening, so the second client already fails while
    // opening its connection.
    RecordingServer server(1);
    server.Start();
    RecordingClient first;
    ASSERT_EQ(first.Connect(server.Port()), 0);
    EXPECT_EQ(first.Request(kCodeRegister), 0);
    RecordingClient second;
    second.Channel().SetConnectTimeout(600000);
    EXPECT_EQ(second.Connect(server.Port()), -1);
    EXPECT_EQ(second.Channel().GetLastError(), kErrorOpen);
}

// Raw peers that said hello hold their connections; past the limit a peer is closed at once, and
// once the others leave a tool is served again.
TEST_F(CommChannelTest, AServerServesABoundedNumberOfConnections) {
    RecordingServer server;
    server.Start();
    // Does the hello exchange by hand, without a client channel. The socket is returned through
    // the parameter even when the exchange fails, so the caller can close it.
    auto helloFrom = [&](SOCKET& socket) {
        socket = ConnectWithTimeout("127.0.0.1", server.Port(), 2000000);
        if (socket == INVALID_SOCKET) {
            return false;
        }
        CommMessageHeader hello;
        InitHeader(hello, nullptr);
        hello.code = kCodeHello;
        uint8_t wire[kHeaderSize];
        // The buffer holds the outgoing header and is then overwritten with the answer, of which
        // just the length is checked.
        EncodeHeader(hello, wire);
        return SendFrame(socket, wire, kHeaderSize) == int32_t(kHeaderSize) &&
               ReceiveFrame(socket, wire, kHeaderSize) == int32_t(kHeaderSize);
    };
    std::vector<SOCKET> peers(kMaxServerConnections, INVALID_SOCKET);
    for (SOCKET& peer : peers) {
        ASSERT_TRUE(helloFrom(peer));
    }
    // A peer has its answer before the server necessarily counts it, so the test waits until the
    // server is really full.
    ASSERT_TRUE(WaitUntil([&] { return server.Channel().GetConnectionCount() == kMaxServerConnections; }));
    SOCKET extra = INVALID_SOCKET;
    EXPECT_FALSE(helloFrom(extra)) << "no answer past the limit";
    (void)Net::CloseSocket(extra, false);  // always true
    for (SOCKET& peer : peers) {
        (void)Net::CloseSocket(peer, false);
    }
    // The places become free only when the server has noticed the closed sockets; connecting
    // earlier could still meet a full server.
    ASSERT_TRUE(WaitUntil([&] { return server.Channel().GetConnectionCount() == 0; }));
    RecordingClient client;
    ASSERT_EQ(client.Connect(server.Port()), 0);
    EXPECT_EQ(client.Request(kCodeRegister), 0);
}

// A server whose peers must register, as the launcher's: a registration is accepted and routes
// the connection to a handler that counts progress reports.
class RegisteringServer {
public:
    explicit RegisteringServer(int64_t limitMs) {
        m_channel.SetMessageHandler(OnRegister, this);
        m_channel.RequireRegistration(limitMs);
    }
    // The handlers use this object through the context pointer, so the channel is stopped and
    // running handlers are waited for before the members are destroyed.
    ~RegisteringServer() { m_running.StopAndWait(m_channel); }
    void Start() { ASSERT_EQ(m_channel.Listen(0, nullptr), 0); }
    CServerChannel& Channel() { return m_channel; }

    std::atomic<int> registered{0};
    std::atomic<int> progress{0};

private:
    // First handler of every connection. The Scope object lives as long as the call and pairs with
    // StopAndWait in the destructor, so the object stays alive until the handler has finished with
    // it.
    static int OnRegister(CommMessageHeader& message, void* context, Route& route) {
        auto* self = static_cast<RegisteringServer*>(context);
        ChannelTest::RunningHandlers::Scope running(self->m_running);
        const bool accepted = message.code == kCodeRegister;
        // Counted before the reply: the client's connect returns as soon as the reply arrives.
        self->registered += accepted ? 1 : 0;
        (void)self->m_channel.SendReply(message, accepted ? kStatusAccepted : kStatusRefused);
        if (!accepted) {
            return 0;
        }
        // Later messages of this connection go to OnReport, so a second registration on it would
        // not be counted.
        route.handler = OnReport;
        return kResultRoute;
    }
    static int OnReport(CommMessageHeader& message, void* context, Route&) {
        auto* self = static_cast<RegisteringServer*>(context);
        ChannelTest::RunningHandlers::Scope running(self->m_running);
        self->progress += message.code == kCodeProgress ? 1 : 0;
        return 0;
    }

    CServerChannel m_channel;
    ChannelTest::RunningHandlers m_running;
};

// CommClient needs an engine to connect; a cancel request has no effect in these tests.
class RecordingEngine : public InstallerEngine {
public:
    void RequestCancel() override {}
};

// 64 peers that say hello and then sit idle would fill the server's connections: only a few of
// them are held at a time, the installer's client registers at once, and after the time to
// register the idle ones are closed and hold nothing, so the next installer gets in too.
TEST_F(CommChannelTest, IdlePeersThatNeverRegisterLockNoToolOut) {
    constexpr int64_t kLimitMs = 2000;
    RegisteringServer server(kLimitMs);
    server.Start();
    std::vector<SOCKET> idle(kMaxServerConnections, INVALID_SOCKET);
    for (SOCKET& peer : idle) {
        peer = ConnectWithTimeout("127.0.0.1", server.Channel().GetPort(), 2000000);
        ASSERT_NE(peer, INVALID_SOCKET);
        CommMessageHeader hello = Message(kCodeHello);
        uint8_t wire[kHeaderSize];
        EncodeHeader(hello, wire);
        ASSERT_EQ(SendFrame(peer, wire, kHeaderSize), int32_t(kHeaderSize));
        ASSERT_EQ(ReceiveFrame(peer, wire, kHeaderSize), int32_t(kHeaderSize)) << "each idle peer is answered";
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Channel().GetUnregisteredCount() <= kMaxUnregisteredConnections; }));
    RecordingEngine engine;
    // The token must have the right length and digits, because CommClient does not even connect
    // with a malformed one. This server doesn't compare its value.
    const std::string token(kChannelTokenLength, 'a');
    {
        CommClient installer(server.Channel().GetPort());
        ASSERT_TRUE(installer.Connect(kProgramKindInstaller, &engine, token));
        EXPECT_TRUE(installer.SendProgress(1, 2));
        EXPECT_TRUE(WaitUntil([&] { return server.progress.load() == 1; }));
        // Registered, it stays past the time to register; the idle peers go.
        EXPECT_TRUE(WaitUntil([&] { return server.Channel().GetUnregisteredCount() == 0; }, int(kLimitMs) + 5000));
        // Just the installer is left: it registered in time, and the time limit no longer applies
        // to it.
        EXPECT_EQ(server.Channel().GetConnectionCount(), 1);
        EXPECT_TRUE(installer.SendProgress(2, 2));
        EXPECT_TRUE(WaitUntil([&] { return server.progress.load() == 2; }));
    }
    for (SOCKET& peer : idle) {
        char byte = 0;
        // A result of 0 from recv means that the server closed the connection in an orderly way; a
        // reset would give -1.
        EXPECT_EQ(recv(peer, &byte, 1, 0), 0) << "an idle peer was closed";
        (void)Net::CloseSocket(peer, false);  // always true
    }
    CommClient next(server.Channel().GetPort());
    EXPECT_TRUE(next.Connect(kProgramKindInstaller, &engine, token));
    // The two installers. The idle peers said hello but never registered, so they don't count.
    EXPECT_EQ(server.registered.load(), 2);
}

TEST_F(CommChannelTest, MisuseFailsWithItsCode) {
    CServerChannel server;
    EXPECT_EQ(server.Listen(0, nullptr), -1);
    EXPECT_EQ(server.GetLastError(), kErrorNoHandler);
    CClientChannel client;
    // The missing handler is noticed before the port matters, so nothing needs to listen on port
    // 1.
    EXPECT_EQ(client.Connect(1, "127.0.0.1", nullptr), -1);
    EXPECT_EQ(client.GetLastError(), kErrorNoHandler);
    client.SetMessageHandler([](CommMessageHeader&, void*, Route&) { return 0; }, nullptr);
    EXPECT_EQ(client.Connect(1, nullptr, nullptr), -1);
    EXPECT_EQ(client.GetLastError(), kErrorNoHost);

    RecordingServer listening;
    listening.Start();
    CommMessageHeader message = Message(kCodeProgress);
    // A server has many connections, so a send that names none has no target, and this fails
    // although the server is listening.
    EXPECT_EQ(listening.Channel().Send(message, nullptr, nullptr), -1);
    EXPECT_EQ(listening.Channel().GetLastError(), kErrorNoConnection);
    EXPECT_EQ(client.Send(message, nullptr, nullptr), -1) << "a client that never connected";
    EXPECT_EQ(client.GetLastError(), kErrorSend);

    // Listening briefly on port 0 yields a port number that nothing uses once the socket is
    // closed, so the connect below finds no listener.
    SOCKET closed = ListenOn(0);
    const u_short port = GetLocalPort(closed);
    ASSERT_TRUE(Net::CloseSocket(closed, false));
    client.SetConnectTimeout(300000);
    EXPECT_EQ(client.Connect(port, "127.0.0.1", nullptr), -1);
    EXPECT_EQ(client.GetLastError(), kErrorOpen);
}

TEST_F(CommChannelTest, ShutdownOfAnUnusedChannelReturnsAtOnce) {
    CClientChannel client;
    client.Shutdown();
    // The second call shows that a shutdown may be repeated, even on a channel that never
    // connected.
    client.Shutdown();
    EXPECT_FALSE(client.IsConnected());
}

}  // namespace
