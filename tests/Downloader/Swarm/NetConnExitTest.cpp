// A program that exits while the socket layer still runs, with a listener and a connection
// open: the layer is shut down by the module registry at exit, after every static object of the
// program may have gone, and the exit must stay clean (the C library aborts on a double free;
// the sanitizers' build checks every access).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Support/TempFolder.h"
#include "Swarm/NetConn.h"

namespace {

namespace Conn = Halvorix::Net::Conn;

std::atomic<int> g_connected{0};

bool CountConnected(Conn::ConnHandle, const sockaddr_in&, Conn::ConnEvent event, void*, const uint8_t*,
                    uint32_t* length) {
    if (event == Conn::Connected) {
        g_connected.fetch_add(1);
    }
    if (length) {
        *length = 0;
    }
    return true;
}

// Run as a child by the test below: leaves the layer running and ends the process through
// exit(), past the test framework's own clean-up.
TEST(NetConnExitChild, DISABLED_ExitWithTheLayerRunning) {
    ASSERT_TRUE(Conn::Init());
    // Not through the test helpers' free-port search: it keeps the socket library started to
    // the end, which would spare the layer's last clean-up.
    uint16_t port = 0;
    for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
        const uint16_t candidate = uint16_t(20000 + (getpid() * 7 + attempt * 131) % 40000);
        if (Conn::Listen(candidate, CountConnected, nullptr, false)) {
            port = candidate;
        }
    }
    ASSERT_NE(port, 0);
    Conn::AddImmediateConnects(1);
    ASSERT_NE(Conn::Connect(htonl(INADDR_LOOPBACK), port, CountConnected, nullptr), 0u);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g_connected.load() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(g_connected.load(), 2);  // both ends
    std::exit(0);
}

TEST(NetConnExit, AProgramExitingWithTheLayerRunningEndsCleanly) {
    TestSupport::TempFolder folder;
    const std::string log = folder.Join("child.log");
    const std::string command = "/proc/" + std::to_string(getpid()) +
                                "/exe --gtest_also_run_disabled_tests"
                                " --gtest_filter=NetConnExitChild.DISABLED_ExitWithTheLayerRunning >'" +
                                log + "' 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream in(log);
    std::stringstream output;
    output << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.str();
    EXPECT_EQ(output.str().find("ERROR: "), std::string::npos) << output.str();
}

}  // namespace
