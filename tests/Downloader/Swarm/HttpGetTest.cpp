// The GET client over the socket layer against a real HTTP/1.0 server on loopback (the Python
// server beside this file), one exchange per test row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Support/PeakMemory.h"
#include "Swarm/HttpGet.h"
#include "Swarm/NetConn.h"
#include "System/Thread/Thread.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace Downloader::HttpGetClient;
namespace Conn = Halvorix::Net::Conn;

std::string Pattern(size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i)
        bytes[i] = char(i % 256);
    return bytes;
}

class HttpGetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Conn::Init());
        const std::string python = TestSupport::FindProgram("python3");
        ASSERT_FALSE(python.empty());
        s_port = TestSupport::FreeLoopbackPort();
        s_server = new TestSupport::ChildProcess;
        ASSERT_TRUE(
            s_server->Start(python, {std::string(HX_SWARM_SCRIPTS) + "/http_server.py", std::to_string(s_port)}));
        // Until it answers, at most 10 s.
        std::string body;
        for (int i = 0; i < 100 && !HttpGet(Url("/status/204"), body); ++i)
            Thread::Sleep(100);
    }
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(s_port) + path; }

    static int s_port;
    static TestSupport::ChildProcess* s_server;
};
int HttpGetTest::s_port = 0;
TestSupport::ChildProcess* HttpGetTest::s_server = nullptr;

TEST_F(HttpGetTest, ExchangesEndAsTheServerLeavesThem) {
    struct Row {
        const char* path;
        size_t limit;
        bool ok;
        uint32_t status;
        std::string body;
    };
    const Row rows[] = {
        {"/body?n=100000", 1 << 20, true, 200, Pattern(100000)},
        {"/chunked", 1 << 20, true, 200, "abcdefghi"},
        {"/status/404", 1 << 20, true, 404, ""},
        {"/redirect/5", 1 << 20, true, 200, "arrived"},
        {"/redirect/6", 1 << 20, false, 0, ""},     // a sixth redirect is not followed
        {"/redirect-ftp", 1 << 20, false, 0, ""},   // only to http
        {"/redirect-none", 1 << 20, false, 0, ""},  // nothing to follow: a failure, not a wait
        {"/body?n=4096", 4096, true, 200, Pattern(4096)},
        {"/body?n=4097", 4096, false, 0, ""},     // past the limit of this use
        {"/endless?n=3000", 2048, false, 0, ""},  // no length, past the limit
        {"/endless?n=3000", 4096, true, 200, Pattern(3000)},
        {"/lie-length", 1 << 20, false, 0, ""},  // a length past the limit fails at once
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.path) + " limit " + std::to_string(row.limit));
        std::string body = "old";
        uint32_t status = 7;
        const bool ok = HttpGet(Url(row.path), body, nullptr, &status, nullptr, nullptr, row.limit);
        EXPECT_EQ(ok, row.ok);
        if (row.ok) {
            EXPECT_EQ(status, row.status);
            EXPECT_TRUE(body == row.body) << body.size() << " bytes";
        }
    }
}

TEST_F(HttpGetTest, ALengthFromTheNetworkSizesNothing) {
    TestSupport::PeakMemory peak;
    std::string body;
    EXPECT_FALSE(HttpGet(Url("/lie-length"), body));
    EXPECT_TRUE(body.empty());
    EXPECT_LT(peak.Peak(), uint64_t(4) << 20);
}

TEST_F(HttpGetTest, TheRequestIsSentAsFormattedAndTheHookMayRewriteIt) {
    std::string body;
    uint32_t status = 0;
    uint32_t connectMs = 99999;
    const PreSendHook hook = [](Conn::ConnHandle handle, std::string& request) {
        EXPECT_NE(handle, 0u);
        const size_t at = request.find("&ip=TBD");
        if (at != std::string::npos)
            request.replace(at, 7, "&ip=10.1.2.3");
    };
    ASSERT_TRUE(HttpGet(Url("/echo?a=1&ip=TBD"), body, nullptr, &status, &connectMs, hook));
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body,
              "GET /echo?a=1&ip=10.1.2.3 HTTP/1.0\r\nConnection: Close\r\nUser-Agent: Halvorix Downloader 2.2\r\n"
              "Host: 127.0.0.1\r\nAccept: */*\r\n\r\n");
    EXPECT_LT(connectMs, 20000u);
}

TEST_F(HttpGetTest, AFailedConnectAnswersFalse) {
    std::string body;
    uint32_t status = 7;
    const int closedPort = TestSupport::FreeLoopbackPort();
    EXPECT_FALSE(HttpGet("http://127.0.0.1:" + std::to_string(closedPort) + "/x", body, nullptr, &status));
    EXPECT_EQ(status, 0u);
    EXPECT_TRUE(body.empty());
}

TEST_F(HttpGetTest, TheCancelFlagEndsAStalledExchange) {
    std::atomic<uint8_t> cancel{0};
    std::thread canceller([&] {
        Thread::Sleep(300);
        cancel = 1;
    });
    std::string body;
    EXPECT_FALSE(HttpGet(Url("/stall"), body, &cancel));
    canceller.join();
    // The next exchange is not disturbed by the abandoned one.
    ASSERT_TRUE(HttpGet(Url("/body?n=10"), body));
    EXPECT_EQ(body, Pattern(10));
}

// The server sends until the client goes: the exchange ends as soon as the body is past the
// limit (or announced past it), not when a guard's cancel stops it.
TEST_F(HttpGetTest, ABodyPastTheLimitEndsTheExchangeAtOnce) {
    for (const char* path : {"/flood", "/flood?length=1"}) {
        SCOPED_TRACE(path);
        std::atomic<uint8_t> cancel{0};
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
        std::thread guard([&] {
            std::unique_lock<std::mutex> hold(lock);
            if (!changed.wait_for(hold, std::chrono::seconds(60), [&] { return done; }))
                cancel = 1;
        });
        std::string body;
        EXPECT_FALSE(HttpGet(Url(path), body, &cancel, nullptr, nullptr, nullptr, 64 * 1024));
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        changed.notify_all();
        guard.join();
        EXPECT_EQ(cancel.load(), 0) << "the exchange ran until the guard cancelled it";
        EXPECT_TRUE(body.empty());
    }
}

// Callers on several threads (announces of several engines) each wait for their own exchange.
TEST_F(HttpGetTest, CallersOnSeveralThreadsGetTheirOwnReplies) {
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                const size_t n = size_t(100 * (t + 1) + i);
                std::string body;
                if (HttpGet(Url("/body?n=" + std::to_string(n)), body) && body == Pattern(n))
                    ++right;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(right, 20);
}

}  // namespace
