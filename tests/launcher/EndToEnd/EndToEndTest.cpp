// The launcher's update end to end, each run a real one: Launcher, the downloader program and
// Installer as separate processes, the patch server, nginx, opentracker and a transmission-cli
// seed on loopback, inside a network of the test's own (the downloader maps its port and looks
// for peers on the local network).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/LocalNetwork.h"
#include "Support/TempFolder.h"
#include "UpdateScenario.h"

namespace {

using LauncherTest::ScenarioFaults;
using LauncherTest::UpdateScenario;

TEST(LauncherUpdate, OneUpdateFromTheSwarmTakesTheGameToItsSecondVersionAndThenItStarts) {
    ENTER_LOCAL_NETWORK();
    TestSupport::TempFolder folder;
    UpdateScenario scenario(folder.Path());
    if (!scenario.Prepare())
        return;
    EXPECT_EQ(scenario.RunLauncher(), 0) << scenario.Log();
    EXPECT_EQ(scenario.Started(), std::vector<std::string>{"--patch=succeeded"}) << scenario.Log();
    std::string why;
    EXPECT_TRUE(scenario.IsSecondVersion(why)) << why << scenario.Log();
    // The progress the window would show, the downloader's and Installer's registrations, and
    // the check after the update that finds nothing more.
    for (const char* line :
         {"patch progress 1000", "patch registered 1000", "patch registered 1001", "payload written to"})
        EXPECT_TRUE(scenario.Logged(line)) << line << "\n" << scenario.Log();
}

// Holds a loopback port (listening, in a process of its own) while it lives.
class TakenPort {
public:
    explicit TakenPort(int port) {
        const std::string script =
            "import socket, time\ns = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\ns.bind(('127.0.0.1', " +
            std::to_string(port) + "))\ns.listen()\ntime.sleep(900)\n";
        EXPECT_TRUE(m_holder.Start(TestSupport::FindProgram("python3"), {"-c", script}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!TestSupport::CanConnect(port) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(TestSupport::CanConnect(port));
    }

private:
    TestSupport::ChildProcess m_holder;
};

// Each row is a whole run with one piece wrong: it ends with its message, the launch target
// hears "--patch=failed", and every file of the game is as it was. The channel's own port taken
// is no failure: the launcher falls back to another and the update goes through.
TEST(LauncherUpdate, EachFailureEndsWithItsMessageAndTheGameAsItWas) {
    ENTER_LOCAL_NETWORK();
    struct Row {
        const char* name;
        ScenarioFaults faults;
        std::vector<std::string> messages;
    };
    auto faults = [](auto change) {
        ScenarioFaults f;
        change(f);
        return f;
    };
    const Row rows[] = {
        {"the downloaded patch's MD5 is not the response's",
         faults([](ScenarioFaults& f) { f.wrongPayloadMd5 = true; }),
         {"patch error Download failed: the payload's MD5", "it was discarded"}},
        {"the update archive's MD5 is not the server's",
         faults([](ScenarioFaults& f) { f.wrongUpdateMd5 = true; }),
         {"Failed to verify MD5 for 'Updates/km2-frFR-1.0.0.3.tnk'.", "Unable to download update(s) from Kettlemoor."}},
        {"unsigned update archive",
         faults([](ScenarioFaults& f) { f.unsignedArchive = true; }),
         {"Failed to extract Downloader", "patch error Error: Unable to download update(s) from Kettlemoor."}},
        {"update archive signed for another use",
         faults([](ScenarioFaults& f) { f.badlySigned = true; }),
         {"Failed to extract Downloader", "Unable to download update(s) from Kettlemoor."}},
        {"the downloader fails",
         faults([](ScenarioFaults& f) { f.brokenResponse = true; }),
         {"patch error Download failed:"}},
        {"Installer fails",
         faults([](ScenarioFaults& f) { f.unsignedPatch = true; }),
         {"patch registered 1001", "patch error Halvorix Updater was unable to start up.", "(OpenDataArchive)"}},
        {"a stranger registers on the channel",
         faults([](ScenarioFaults& f) { f.downloaderScript = HX_STRANGER_DOWNLOADER; }),
         {"stranger answered with status -1", "Timeout, State = ready_downloader", "patch close"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::TempFolder folder;
        UpdateScenario scenario(folder.Path());
        if (!scenario.Prepare(row.faults))
            return;
        const auto before = scenario.GameFiles();
        EXPECT_EQ(scenario.RunLauncher(), 0) << scenario.Log();
        EXPECT_EQ(scenario.Started(), std::vector<std::string>{"--patch=failed"}) << scenario.Log();
        for (const std::string& message : row.messages)
            EXPECT_TRUE(scenario.Logged(message)) << message << "\n" << scenario.Log();
        EXPECT_TRUE(scenario.GameFiles() == before) << scenario.Log();
        EXPECT_EQ(scenario.ComponentVersion(), "1.0.0.2");
    }

    SCOPED_TRACE("the channel's port is taken");
    TestSupport::TempFolder folder;
    UpdateScenario scenario(folder.Path());
    if (!scenario.Prepare())
        return;
    TakenPort taken(9112);
    EXPECT_EQ(scenario.RunLauncher(), 0) << scenario.Log();
    EXPECT_EQ(scenario.Started(), std::vector<std::string>{"--patch=succeeded"}) << scenario.Log();
    EXPECT_TRUE(scenario.Logged("registered with the launcher on port 6999")) << scenario.Log();
    std::string why;
    EXPECT_TRUE(scenario.IsSecondVersion(why)) << why;
}

}  // namespace
