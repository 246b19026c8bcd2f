// The socket layer over real loopback connections: its worker connects, accepts, receives, sends
// and closes, and every event reaches its owner once, from the worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Swarm/NetConn.h"
#include "System/URL/HttpServers.h"

namespace {

namespace Conn = Halvorix::Net::Conn;

constexpr auto kWait = std::chrono::seconds(20);
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// An owner that records every event it receives. consume decides how much of a Data event it
// takes (everything by default); onEvent runs on the worker for each event.
class Recorder {
public:
    struct Event {
        Conn::ConnHandle handle;
        Conn::ConnEvent event;
        std::string data;
    };

    static bool Callback(Conn::ConnHandle handle, const sockaddr_in&, Conn::ConnEvent event, void* owner,
                         const uint8_t* data, uint32_t* length) {
        auto* self = static_cast<Recorder*>(owner);
        std::string bytes = data ? std::string(reinterpret_cast<const char*>(data), *length) : std::string();
        if (self->onEvent)
            self->onEvent(handle, event);
        std::lock_guard<std::mutex> guard(self->m_lock);
        if (length)
            *length = std::min<uint32_t>(*length, self->consume);
        self->m_events.push_back({handle, event, bytes});
        self->m_changed.notify_all();
        return true;
    }

    // Waits until pred holds over the events; false after kWait.
    bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, kWait, [&] { return pred(m_events); });
    }
    size_t Count(Conn::ConnEvent event, Conn::ConnHandle handle = 0) {
        std::lock_guard<std::mutex> guard(m_lock);
        size_t count = 0;
        for (const Event& e : m_events)
            count += e.event == event && (handle == 0 || e.handle == handle) ? 1 : 0;
        return count;
    }
    bool WaitCount(Conn::ConnEvent event, size_t count, Conn::ConnHandle handle = 0) {
        return WaitFor([&](const std::vector<Event>& events) {
            size_t seen = 0;
            for (const Event& e : events)
                seen += e.event == event && (handle == 0 || e.handle == handle) ? 1 : 0;
            return seen >= count;
        });
    }
    // Until the bytes of every Data event so far, joined, satisfy pred.
    bool WaitReceived(const std::function<bool(const std::string&)>& pred) {
        return WaitFor([&](const std::vector<Event>& events) {
            std::string all;
            for (const Event& e : events)
                all += e.data;
            return pred(all);
        });
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    // The handle of the first Connected event.
    Conn::ConnHandle FirstConnected() {
        for (const Event& e : Events())
            if (e.event == Conn::Connected)
                return e.handle;
        return 0;
    }

    uint32_t consume = UINT32_MAX;
    std::function<void(Conn::ConnHandle, Conn::ConnEvent)> onEvent;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Connections of a test may still report after it ended (the peer's end closing, a lingering
// record): owners live to the end of the process.
Recorder& NewRecorder() {
    static std::vector<Recorder*>* all = new std::vector<Recorder*>;
    all->push_back(new Recorder);
    return *all->back();
}

class NetConnTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(Conn::Init()); }

    // A listener of this recorder on a free port.
    uint16_t ListenOn(Recorder& recorder) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const uint16_t port = uint16_t(TestSupport::FreeLoopbackPort());
            if (port != 0 && Conn::Listen(port, Recorder::Callback, &recorder, false)) {
                m_ports.push_back(port);
                return port;
            }
        }
        ADD_FAILURE() << "no port to listen on";
        return 0;
    }
    // Connects at once (skipping the connect queue).
    Conn::ConnHandle ConnectNow(uint16_t port, Recorder& recorder) {
        Conn::AddImmediateConnects(1);
        const Conn::ConnHandle handle = Conn::Connect(kLoopback, port, Recorder::Callback, &recorder);
        Conn::AddImmediateConnects(-1);
        return handle;
    }
    // Connects at once and waits until both ends are connected; 0 when they are not.
    Conn::ConnHandle ConnectBoth(uint16_t port, Recorder& server, Recorder& client) {
        const Conn::ConnHandle handle = ConnectNow(port, client);
        const bool both = client.WaitCount(Conn::Connected, 1) && server.WaitCount(Conn::Connected, 1);
        return both ? handle : 0;
    }
    void TearDown() override {
        for (uint16_t port : m_ports)
            Conn::SetListening(port, false, true);
    }

    std::vector<uint16_t> m_ports;
};

TEST_F(NetConnTest, UnconsumedBytesComeFirstInTheNextDataEvent) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    server.consume = 5;
    const uint16_t port = ListenOn(server);
    const Conn::ConnHandle handle = ConnectNow(port, client);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(client.WaitCount(Conn::Connected, 1));
    ASSERT_TRUE(server.WaitCount(Conn::Connected, 1));
    Conn::Send(handle, "hello world", 11);
    ASSERT_TRUE(server.WaitFor([](const auto& events) { return events.back().event == Conn::Data; }));
    server.consume = UINT32_MAX;
    Conn::Send(handle, "!", 1);
    ASSERT_TRUE(server.WaitReceived([](const std::string& all) { return all.find('!') != std::string::npos; }));
    std::vector<Recorder::Event> data;
    for (const auto& e : server.Events())
        if (e.event == Conn::Data)
            data.push_back(e);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0].data.substr(0, 5), "hello");
    // Whatever came after: it starts with the six bytes left and ends with the new one.
    EXPECT_EQ(data.back().data, std::string(" world!").substr(7 - data.back().data.size()));
    EXPECT_EQ(data[1].data.substr(0, 6), " world");
    Conn::Close(handle);
}

// More than a pass reads: the bytes come whole and in order, each owner's leftover first, and
// the peer's close only after the last of them.
TEST_F(NetConnTest, AMegabyteAndTheSendersCloseArriveInOrder) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    const Conn::ConnHandle handle = ConnectBoth(ListenOn(server), server, client);
    ASSERT_NE(handle, 0u);
    const Conn::ConnHandle accepted = server.FirstConnected();
    std::string payload(1 << 20, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char((i * 131) >> 7);
    Conn::Send(accepted, payload.data(), uint32_t(payload.size()));
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (Conn::GetQueuedBytes(accepted) > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(Conn::GetQueuedBytes(accepted), 0);
    Conn::Close(accepted);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 1, handle));
    std::string received;
    bool closed = false;
    for (const Recorder::Event& e : client.Events()) {
        EXPECT_FALSE(closed && e.event == Conn::Data) << "data after the close";
        received += e.data;
        closed = closed || e.event == Conn::Closed;
    }
    EXPECT_TRUE(received == payload) << received.size() << " bytes";
}

// A peer that sends and closes at once: its bytes and its close are both waiting when the worker
// first reads the accepted socket, and the bytes are offered before the Closed event.
TEST_F(NetConnTest, BytesWaitingBeforeThePeersCloseAreOffered) {
    Recorder& server = NewRecorder();
    const uint16_t port = ListenOn(server);
    const std::string command = "python3 -c 'import socket; s = socket.create_connection((\"127.0.0.1\", " +
                                std::to_string(port) + ")); s.sendall(b\"x\" * 8192); s.close()'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(server.WaitCount(Conn::Closed, 1));
    std::string received;
    for (const Recorder::Event& e : server.Events())
        received += e.data;
    EXPECT_EQ(received, std::string(8192, 'x'));
}

TEST_F(NetConnTest, AConnectToAClosedPortFailsWithoutAClosedEvent) {
    Recorder& owner = NewRecorder();
    const uint16_t port = uint16_t(TestSupport::FreeLoopbackPort());
    const Conn::ConnHandle handle = ConnectNow(port, owner);
    ASSERT_NE(handle, 0u);
    ASSERT_TRUE(owner.WaitCount(Conn::ConnectFailed, 1));
    Conn::Close(handle);  // an owner's close after the failure changes nothing
    uint32_t code = 0;
    int64_t time = 0;
    ASSERT_TRUE(Conn::GetAddressHistory(kLoopback, port, code, time));
    EXPECT_EQ(code, uint32_t(Conn::kFailed));
    // A later connection's Closed event shows the worker has wound the failed one down by then.
    Recorder& server = NewRecorder();
    Recorder& other = NewRecorder();
    const uint16_t open = ListenOn(server);
    const Conn::ConnHandle second = ConnectNow(open, other);
    ASSERT_TRUE(other.WaitCount(Conn::Connected, 1));
    Conn::Close(second);
    ASSERT_TRUE(other.WaitCount(Conn::Closed, 1));
    EXPECT_EQ(owner.Count(Conn::Closed), 0u);
    EXPECT_EQ(owner.Count(Conn::ConnectFailed), 1u);
}

TEST_F(NetConnTest, CloseGivesOneClosedEventAndLeavesTheHandleStale) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    const uint16_t port = ListenOn(server);
    const Conn::ConnHandle handle = ConnectBoth(port, server, client);
    ASSERT_NE(handle, 0u);
    uint32_t code = 0;
    int64_t time = 0;
    ASSERT_TRUE(Conn::GetAddressHistory(kLoopback, port, code, time));
    EXPECT_EQ(code, uint32_t(Conn::kConnected));
    Conn::Close(handle);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 1));
    // The peer sees the close as its own Closed event.
    ASSERT_TRUE(server.WaitCount(Conn::Closed, 1));
    EXPECT_TRUE(Conn::IsClosed(handle));
    Conn::Close(handle);
    Conn::Send(handle, "late", 4);
    // A new record is not the closed one while it lingers.
    const Conn::ConnHandle next = ConnectNow(port, client);
    EXPECT_NE(next, handle);
    ASSERT_TRUE(client.WaitCount(Conn::Connected, 2));
    Conn::Close(next);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 2));
    EXPECT_EQ(client.Count(Conn::Closed, handle), 1u);
}

TEST_F(NetConnTest, TheLocalAddressIsKnownWhileTheConnectIsStillUnderWay) {
    // A listener whose accept queue is full drops further connection requests, so the last
    // connect below stays under way.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address{};
    Conn::MakeAddress(kLoopback, 0, address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int length = sizeof address;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const uint16_t port = ntohs(address.sin_port);
    Recorder& client = NewRecorder();
    std::vector<Conn::ConnHandle> opened;
    for (size_t filled = 1; filled <= 2; ++filled) {
        opened.push_back(ConnectNow(port, client));
        ASSERT_TRUE(client.WaitCount(Conn::Connected, filled));
    }
    const Conn::ConnHandle pending = ConnectNow(port, client);
    opened.push_back(pending);
    sockaddr_in remote{}, local{};
    ASSERT_TRUE(Conn::GetAddresses(pending, remote, local));
    EXPECT_EQ(client.Count(Conn::Connected, pending), 0u);
    EXPECT_EQ(local.sin_addr.s_addr, kLoopback);
    EXPECT_NE(local.sin_port, 0);
    EXPECT_EQ(remote.sin_port, htons(port));
    for (Conn::ConnHandle handle : opened)
        Conn::Close(handle);
    EXPECT_EQ(closesocket(listener), 0);
}

TEST_F(NetConnTest, StaleHandlesReferToNothing) {
    const Conn::ConnHandle stale = 0x7FFF0003;
    EXPECT_TRUE(Conn::IsClosed(stale));
    EXPECT_EQ(Conn::GetQueuedBytes(stale), -1);
    sockaddr_in remote, local;
    EXPECT_FALSE(Conn::GetAddresses(stale, remote, local));
    Conn::Send(stale, "x", 1);
    Conn::Close(stale);
}

TEST_F(NetConnTest, TheTableGrowsPastSixtyFourRecordsAndKeepsEveryHandle) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    const uint16_t port = ListenOn(server);
    std::vector<Conn::ConnHandle> handles;
    for (int i = 0; i < 40; ++i)
        handles.push_back(ConnectNow(port, client));
    ASSERT_TRUE(client.WaitCount(Conn::Connected, 40));
    ASSERT_TRUE(server.WaitCount(Conn::Connected, 40));
    // With the listener and both ends of each connection, the first table is full by now.
    for (Conn::ConnHandle handle : handles) {
        ASSERT_NE(handle, 0u);
        EXPECT_FALSE(Conn::IsClosed(handle));
        Conn::Send(handle, "x", 1);
    }
    ASSERT_TRUE(server.WaitReceived([](const std::string& all) { return all.size() == 40; }));
    for (Conn::ConnHandle handle : handles)
        Conn::Close(handle);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 40));
}

// A callback that opens connections while the table is full gets them at once: growing the table
// never waits for the worker that runs the callback.
TEST_F(NetConnTest, ACallbackConnectsWhileTheTableIsFull) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    Recorder& trigger = NewRecorder();
    const uint16_t port = ListenOn(server);
    std::vector<Conn::ConnHandle> opened;
    std::mutex openedLock;
    trigger.onEvent = [&](Conn::ConnHandle, Conn::ConnEvent event) {
        if (event != Conn::Connected)
            return;
        std::lock_guard<std::mutex> guard(openedLock);
        for (int i = 0; i < 140; ++i)
            opened.push_back(Conn::Connect(kLoopback, port, Recorder::Callback, &client));
    };
    const Conn::ConnHandle first = ConnectNow(port, trigger);
    ASSERT_TRUE(trigger.WaitCount(Conn::Connected, 1));
    std::lock_guard<std::mutex> guard(openedLock);
    ASSERT_EQ(opened.size(), 140u);
    for (Conn::ConnHandle handle : opened) {
        EXPECT_NE(handle, 0u);
        Conn::Close(handle);  // queued connects: each ends with a Closed event
    }
    Conn::Close(first);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 140));
}

TEST_F(NetConnTest, ListenTwiceIsRefusedAndSwitchingKeepsTheOwner) {
    Recorder& owner = NewRecorder();
    Recorder& other = NewRecorder();
    Recorder& client = NewRecorder();
    const uint16_t port = ListenOn(owner);
    EXPECT_FALSE(Conn::Listen(port, Recorder::Callback, &other, false));
    EXPECT_TRUE(Conn::SetListening(port, true, false));
    EXPECT_TRUE(Conn::SetListening(port, false, true));
    EXPECT_TRUE(Conn::SetListening(port, false, true));
    EXPECT_TRUE(Conn::SetListening(port, true, true));
    const Conn::ConnHandle handle = ConnectNow(port, client);
    ASSERT_TRUE(client.WaitCount(Conn::Connected, 1));
    ASSERT_TRUE(owner.WaitCount(Conn::Connected, 1));
    EXPECT_EQ(other.Count(Conn::Connected), 0u);
    Conn::Close(handle);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 1));
}

TEST_F(NetConnTest, SendsBeforeTheConnectAreQueuedAndGoOutAfterIt) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    const uint16_t port = ListenOn(server);
    // Through the connect queue: the connect starts on the worker, later.
    const Conn::ConnHandle handle = Conn::Connect(kLoopback, port, Recorder::Callback, &client, "first ", 6);
    ASSERT_NE(handle, 0u);
    Conn::Send(handle, "second", 6);
    EXPECT_EQ(Conn::GetQueuedBytes(handle), 12);
    ASSERT_TRUE(server.WaitReceived([](const std::string& all) { return all == "first second"; }));
    EXPECT_EQ(Conn::GetQueuedBytes(handle), 0);
    sockaddr_in remote, local;
    ASSERT_TRUE(Conn::GetAddresses(handle, remote, local));
    uint16_t remotePort = 0;
    EXPECT_EQ(Conn::SplitAddress(remote, remotePort), kLoopback);
    EXPECT_EQ(remotePort, port);
    EXPECT_NE(local.sin_port, 0);
    Conn::Close(handle);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 1));
}

TEST_F(NetConnTest, SilencedOwnersHearNothingUntilUnsilenced) {
    Recorder& server = NewRecorder();
    Recorder& quiet = NewRecorder();
    const uint16_t port = ListenOn(server);
    Conn::SilenceOwner(&quiet);
    const Conn::ConnHandle first = ConnectNow(port, quiet);
    ASSERT_TRUE(server.WaitCount(Conn::Connected, 1));
    Conn::Close(first);
    ASSERT_TRUE(server.WaitCount(Conn::Closed, 1));
    EXPECT_EQ(quiet.Events().size(), 0u);
    Conn::UnsilenceOwner(&quiet);
    EXPECT_FALSE(Conn::IsSilenced(&quiet));
    const Conn::ConnHandle second = ConnectNow(port, quiet);
    ASSERT_TRUE(quiet.WaitCount(Conn::Connected, 1));
    Conn::Close(second);
    ASSERT_TRUE(quiet.WaitCount(Conn::Closed, 1));
}

TEST_F(NetConnTest, StatsListTheRecordsByGroup) {
    Recorder& server = NewRecorder();
    Recorder& client = NewRecorder();
    const uint16_t port = ListenOn(server);
    const Conn::ConnHandle handle = ConnectNow(port, client);
    // Each side counts as connected once the layer has told its owner: the two come in any order.
    ASSERT_TRUE(server.WaitCount(Conn::Connected, 1));
    ASSERT_TRUE(client.WaitCount(Conn::Connected, 1));
    Conn::NetStats first, second;
    ASSERT_TRUE(Conn::GetStats(first));
    ASSERT_TRUE(Conn::GetStats(second));
    EXPECT_EQ(second.listingSequence, first.listingSequence + 1);
    EXPECT_GE(first.listening, 1u);
    EXPECT_GE(first.outgoingConnected, 1u);
    EXPECT_GE(first.incomingConnected, 1u);
    EXPECT_NE(first.listing.find("[L:6] 0.0.0.0:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_NE(first.listing.find("-> 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos);
    EXPECT_GE(first.historyCount, 1u);
    Conn::Close(handle);
    ASSERT_TRUE(client.WaitCount(Conn::Closed, 1));
}

TEST(NetConnAddresses, FormatAndResolve) {
    sockaddr_in address;
    Conn::MakeAddress(htonl(0x0A000102), 6881, address);
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(Conn::FormatAddress(address), "10.0.1.2:6881");
    ASSERT_TRUE(Conn::Init());
    EXPECT_EQ(Conn::ResolveHost("127.0.0.1"), kLoopback);
}

}  // namespace
