#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "ChannelTestSupport.h"

using namespace CommChannel;
using ChannelTest::RecordingClient;
using ChannelTest::RecordingServer;
using ChannelTest::Runner;
using ChannelTest::WaitUntil;

namespace {

bool HavePython() {
    return std::system("python3 -c pass >/dev/null 2>&1") == 0;
}

// Runs the hostile peer's case against the port; whether it saw what it expected.
bool RunPeer(const char* name, u_short port) {
    const std::string command = std::string("python3 '") + HX_HOSTILE_PEER + "' " + name + " " + std::to_string(port);
    return std::system(command.c_str()) == 0;
}

// A well-behaved tool that keeps connecting, registering and leaving while the hostile peer runs.
class Bystander {
public:
    explicit Bystander(u_short port)
        : m_runner([this, port] {
              while (!m_stop) {
                  RecordingClient client;
                  if (client.Connect(port) != 0 || client.Request(kCodeRegister, 1001) != 0) {
                      ++failures;
                  } else {
                      ++served;
                  }
                  // A departed tool's connection lingers for the receive's retries; keep them few.
                  (void)Thread::Sleep(100);
              }
          }) {}
    void Stop() {
        m_stop = true;
        m_runner.Join();
    }

    std::atomic<int> served{0};
    std::atomic<int> failures{0};

private:
    std::atomic<bool> m_stop{false};
    Runner m_runner;
};

class HostilePeer : public ChannelTest::SocketTest {};

// Each case leaves the server running and the other tools served.
TEST_F(HostilePeer, NeitherCrashesNorHangsNorConfusesTheServer) {
    if (!HavePython()) {
        if (std::getenv("CI")) {
            FAIL() << "python3 is needed for the hostile peer";
        }
        GTEST_SKIP() << "python3 is missing";
    }
    const char* const cases[] = {
        "short_header", "long_header",    "huge_payload", "payload_mismatch", "unterminated_text", "bad_hello",
        "silent",       "byte_at_a_time", "abrupt_close", "flood_unread",     "foreign_replies",
    };
    RecordingServer server;
    server.Start();
    for (const char* name : cases) {
        SCOPED_TRACE(name);
        Bystander bystander(server.Port());
        EXPECT_TRUE(RunPeer(name, server.Port()));
        ASSERT_TRUE(WaitUntil([&] { return bystander.served > 0; }));
        bystander.Stop();
        EXPECT_EQ(bystander.failures.load(), 0) << bystander.served.load() << " served";
    }
    EXPECT_TRUE(WaitUntil([&] { return server.Channel().GetConnectionCount() == 0; }));
    RecordingClient last;
    ASSERT_EQ(last.Connect(server.Port()), 0);
    EXPECT_EQ(last.Request(kCodeRegister, 1001), 0);
}

}  // namespace
