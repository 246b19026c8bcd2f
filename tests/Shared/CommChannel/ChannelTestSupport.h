#pragma once
// What the channel tests share: a server on a port the system picks that records what it gets
// and answers requests, a client connected to it, and a bounded wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Shared/CommChannel/HXcc.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"

namespace ChannelTest {

// Polls the condition every 10 ms for at most the time; whether it came true.
inline bool WaitUntil(const std::function<bool()>& condition, int milliseconds = 10000) {
    for (int waited = 0; waited < milliseconds; waited += 10) {
        if (condition()) {
            return true;
        }
        (void)Thread::Sleep(10);  // a sleep reports nothing useful
    }
    return condition();
}

// Counts the handlers running on a channel's threads. An owner stops its channel and then waits
// for them before its members go: a shutdown that runs out of time leaves a running handler
// behind, and members destroyed before the channel would be written to by a late message.
class RunningHandlers {
public:
    class Scope {
    public:
        explicit Scope(RunningHandlers& handlers) : m_handlers(handlers) { ++m_handlers.m_count; }
        ~Scope() { --m_handlers.m_count; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        RunningHandlers& m_handlers;
    };

    void StopAndWait(CommChannel::CCommChannel& channel) {
        channel.Shutdown();
        EXPECT_TRUE(WaitUntil([this] { return m_count.load() == 0; })) << "a handler still runs";
    }

private:
    std::atomic<int> m_count{0};
};

// A received message with its own copy of the payload.
struct Received {
    CommMessageHeader header;
    std::string payload;
};

// Records every message; a request is answered with the status that Answer gives (no answer for
// nullopt-like kNoAnswer).
class RecordingServer {
public:
    static constexpr int64_t kNoAnswer = INT64_MIN;

    explicit RecordingServer(uint32_t countdown = CommChannel::kUnlimitedConnections) : m_channel(countdown) {
        m_channel.SetMessageHandler(OnMessage, this);
    }
    ~RecordingServer() { m_running.StopAndWait(m_channel); }
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Listens on a port the system picks.
    void Start(CommChannel::AcceptCallback accept = nullptr) {
        ASSERT_EQ(m_channel.Listen(0, accept), 0) << m_channel.GetLastError();
        ASSERT_NE(m_channel.GetPort(), 0);
    }

    CommChannel::CServerChannel& Channel() { return m_channel; }
    u_short Port() const { return m_channel.GetPort(); }

    // Decides the status of the reply to each request; the default accepts everything.
    std::function<int64_t(const CommMessageHeader&)> answer = [](const CommMessageHeader&) { return int64_t(0); };
    // Answers that could not be sent.
    std::atomic<int> replyFailures{0};
    // Runs in the handler before the answer (on the receive thread).
    std::function<void(const CommMessageHeader&)> onMessage;

    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages.size();
    }
    // The connection the last message came in on.
    SOCKET LastConnection() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages.empty() ? INVALID_SOCKET : m_messages.back().header.connection;
    }

private:
    static int OnMessage(CommMessageHeader& message, void* context, CommChannel::Route&) {
        auto* self = static_cast<RecordingServer*>(context);
        RunningHandlers::Scope running(self->m_running);
        Received copy{message, std::string()};
        if (message.payload) {
            copy.payload.assign(static_cast<const char*>(message.payload), message.payloadLength);
        }
        {
            std::lock_guard<std::mutex> guard(self->m_lock);
            self->m_messages.push_back(copy);
        }
        if (self->onMessage) {
            self->onMessage(message);
        }
        const int64_t status = self->answer(message);
        if (status != kNoAnswer && self->m_channel.SendReply(message, int32_t(status)) != 0) {
            ++self->replyFailures;  // a peer may leave before its answer goes out
        }
        return 0;
    }

    CommChannel::CServerChannel m_channel;
    std::mutex m_lock;
    std::vector<Received> m_messages;
    RunningHandlers m_running;
};

// A client channel that records the messages that reach its handler.
class RecordingClient {
public:
    RecordingClient() { m_channel.SetMessageHandler(OnMessage, this); }
    ~RecordingClient() { m_running.StopAndWait(m_channel); }
    RecordingClient(const RecordingClient&) = delete;
    RecordingClient& operator=(const RecordingClient&) = delete;

    int Connect(u_short port) { return m_channel.Connect(port, "127.0.0.1", nullptr); }
    CommChannel::CClientChannel& Channel() { return m_channel; }

    std::vector<Received> Messages() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_messages;
    }

    // A request with a reply buffer; the reply's status, or the send's -1 as INT64_MIN.
    int64_t Request(uint16_t code, uint32_t word0 = 0) {
        CommMessageHeader message;
        CommChannel::InitHeader(message, nullptr);
        message.code = code;
        message.words[0] = word0;
        CommMessageHeader reply;
        if (m_channel.Send(message, nullptr, &reply) != 0) {
            return INT64_MIN;
        }
        EXPECT_EQ(reply.code, CommChannel::kCodeReply);
        EXPECT_EQ(reply.id, message.id);
        return int32_t(reply.words[0]);
    }

private:
    static int OnMessage(CommMessageHeader& message, void* context, CommChannel::Route&) {
        auto* self = static_cast<RecordingClient*>(context);
        RunningHandlers::Scope running(self->m_running);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_messages.push_back({message, std::string()});
        return 0;
    }

    CommChannel::CClientChannel m_channel;
    std::mutex m_lock;
    std::vector<Received> m_messages;
    RunningHandlers m_running;
};

// Starts the socket library for a test and stops it afterwards.
class SocketTest : public testing::Test {
protected:
    void SetUp() override { Net::Startup(); }
    void TearDown() override { (void)Net::Shutdown(); }
};

// Runs a function on a core thread; Join waits for it.
class Runner {
public:
    explicit Runner(std::function<void()> body) : m_body(std::move(body)) {
        EXPECT_TRUE(Thread::Create(Run, this, &m_record, "test runner", 0, 0));
    }
    ~Runner() { Join(); }
    void Join() {
        if (m_record) {
            (void)Thread::WaitForExit(m_record);  // a finished thread is all we need
            (void)Thread::Release(m_record);
            m_record = nullptr;
        }
    }

private:
    static uint32_t Run(void* self) {
        static_cast<Runner*>(self)->m_body();
        return 0;
    }
    std::function<void()> m_body;
    Thread::Record* m_record = nullptr;
};

}  // namespace ChannelTest
