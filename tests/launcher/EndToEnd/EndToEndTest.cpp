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
    // The reports: the installed version, the one the update leads to (the count of rounds), and
    // the check after the update, which reports what is installed now and gets nothing more.
    const std::vector<std::string> reports = scenario.Reports();
    ASSERT_EQ(reports.size(), 3u) << testing::PrintToString(reports);
    EXPECT_NE(reports[0].find("version=\"1.0.0.2\""), std::string::npos) << reports[0];
    EXPECT_NE(reports[2].find("version=\"1.0.0.3\""), std::string::npos) << reports[2];
    EXPECT_EQ(scenario.Log().find("Update needed"), scenario.Log().rfind("Update needed"));
    // The progress the window would show, the downloader's and Installer's registrations, and
    // the check after the update that finds nothing more.
    for (const char* line :
         {"patch progress 1000", "patch registered 1000", "patch registered 1001", "payload written to"})
        EXPECT_TRUE(scenario.Logged(line)) << line << "\n" << scenario.Log();
}

// Holds loopback ports (listening, in a process of its own, as another user's program would)
// while it lives.
class TakenPorts {
public:
    explicit TakenPorts(const std::vector<int>& ports) {
        std::string list;
        for (int port : ports)
            list += std::to_string(port) + ",";
        const std::string script =
            "import socket, time\nheld = []\nfor port in [" + list +
            "]:\n    s = socket.socket()\n    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    s.bind(('127.0.0.1', port))\n    s.listen()\n    held.append(s)\ntime.sleep(900)\n";
        EXPECT_TRUE(m_holder.Start(TestSupport::FindProgram("python3"), {"-c", script}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!TestSupport::CanConnect(ports.back()) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (int port : ports)
            EXPECT_TRUE(TestSupport::CanConnect(port)) << port;
    }

private:
    TestSupport::ChildProcess m_holder;
};

// What a rogue server puts in front of a signed update: were it run, it would leave its mark
// beside itself, which the run's check of the game's files would see.
const char kLeadingScript[] = "#!/bin/sh\ntouch \"$(dirname \"$0\")/the-leading-text-ran\"\nexit 0\n";

// One piece wrong in a whole run.
struct FailureRow {
    const char* name;
    ScenarioFaults faults;
    std::vector<std::string> messages;
    // What the launch target hears.
    const char* patchResult = "--patch=failed";
};

ScenarioFaults Faults(void (*change)(ScenarioFaults&)) {
    ScenarioFaults faults;
    change(faults);
    return faults;
}

// Each row's run ends with its messages, the launch target hears its result, and every file of
// the game is as it was.
void ExpectFailedRuns(const std::vector<FailureRow>& rows) {
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.name);
        TestSupport::TempFolder folder;
        UpdateScenario scenario(folder.Path());
        if (!scenario.Prepare(row.faults))
            return;
        const auto before = scenario.GameFiles();
        EXPECT_EQ(scenario.RunLauncher(), 0) << scenario.Log();
        EXPECT_EQ(scenario.Started(), std::vector<std::string>{row.patchResult}) << scenario.Log();
        for (const std::string& message : row.messages)
            EXPECT_TRUE(scenario.Logged(message)) << message << "\n" << scenario.Log();
        EXPECT_TRUE(scenario.GameFiles() == before) << scenario.Log();
        EXPECT_EQ(scenario.ComponentVersion(), "1.0.0.2");
    }
}

// The failure table, in two halves so that each stays well inside a test's time under a loaded
// machine: what goes wrong with the server and the files, then what goes wrong with the programs.
TEST(LauncherUpdate, EachBadAnswerOrFileEndsWithItsMessageAndTheGameAsItWas) {
    ENTER_LOCAL_NETWORK();
    ExpectFailedRuns({
        {"the patch server is down",
         Faults([](ScenarioFaults& f) { f.serverDown = true; }),
         {"Failed to retrieve version information from Kettlemoor.", "Start-up ended: launch target started.",
          "Launcher could not check for Kelmspire II updates."}},
        {"the patch server's reply does not parse",
         Faults([](ScenarioFaults& f) { f.serverAnswer = "garbage"; }),
         {"Failed to retrieve version information from Kettlemoor.", "Start-up ended: launch target started.",
          "Launcher could not check for Kelmspire II updates."}},
        {"the downloaded patch's MD5 is not the response's",
         Faults([](ScenarioFaults& f) { f.wrongPayloadMd5 = true; }),
         {"patch error Download failed: the payload's MD5", "it was discarded"}},
        {"the update archive's MD5 is not the server's",
         Faults([](ScenarioFaults& f) { f.wrongUpdateMd5 = true; }),
         {"Failed to verify MD5 for 'Updates/km2-frFR-1.0.0.3.tnk'.", "Unable to download update(s) from Kettlemoor."}},
        {"unsigned update archive",
         Faults([](ScenarioFaults& f) { f.unsignedArchive = true; }),
         {"The update 'Updates/km2-frFR-1.0.0.3.tnk' is not an archive signed by the publisher",
          "Unable to download update(s) from Kettlemoor.",
          "patch failed The update Launcher downloaded is damaged"}},
        {"update archive signed for another use",
         Faults([](ScenarioFaults& f) { f.badlySigned = true; }),
         {"The update 'Updates/km2-frFR-1.0.0.3.tnk' is not an archive signed by the publisher",
          "Unable to download update(s) from Kettlemoor."}},
    });
}

TEST(LauncherUpdate, EachFailingProgramEndsWithItsMessageAndTheGameAsItWas) {
    ENTER_LOCAL_NETWORK();
    ExpectFailedRuns({
        {"the downloader fails",
         Faults([](ScenarioFaults& f) { f.brokenResponse = true; }),
         {"patch error Download failed:"}},
        {"Installer fails",
         Faults([](ScenarioFaults& f) { f.unsignedPatch = true; }),
         {"patch registered 1001", "patch error Setup was unable to start up.", "(OpenDataArchive)"}},
        {"the downloader never registers",
         Faults([](ScenarioFaults& f) { f.downloaderScript = HX_SILENT_DOWNLOADER; }),
         {"Timeout, State = ready_downloader", "patch failed Launcher lost the connection to its update tools"}},
        {"a stranger registers on the channel",
         Faults([](ScenarioFaults& f) { f.downloaderScript = HX_STRANGER_DOWNLOADER; }),
         {"stranger answered with status -1", "Timeout, State = ready_downloader",
          "patch failed Launcher lost the connection to its update tools"}},
    });
}

// A hostile patch server tells the launcher to put the update over the downloader program that
// the update then runs: refused, nothing fetched or run, the game as it was.
TEST(LauncherUpdate, AReplyAimedAtTheDownloaderProgramIsRefusedAndNothingRuns) {
    ENTER_LOCAL_NETWORK();
    ExpectFailedRuns({
        {"with the MD5 \"0\"",
         Faults([](ScenarioFaults& f) {
             f.localPath = "Support/HalvorixDownloader.exe";
             f.md5 = "0";
         }),
         {"names no MD5 digest ('0'); it is refused.", "Unable to download update(s) from Kettlemoor."}},
        {"with the signed archive's own MD5",
         Faults([](ScenarioFaults& f) { f.localPath = "Support/HalvorixDownloader.exe"; }),
         {"is not named as updates are", "Unable to download update(s) from Kettlemoor."}},
    });
}

// A rogue patch server sends a shell script followed by a signed update that the publisher once
// shipped, at the archive's 512-byte step, with its real MD5: under the update's own name it is
// refused for the bytes in front of the archive, under a script's name for its name; nothing of
// it is kept or run, and the game is as it was.
TEST(LauncherUpdate, AScriptCarryingASignedUpdateIsRefusedWhereverItIsToGo) {
    ENTER_LOCAL_NETWORK();
    ExpectFailedRuns({
        {"under the update's name",
         Faults([](ScenarioFaults& f) { f.inFront = kLeadingScript; }),
         {"The update 'Updates/km2-frFR-1.0.0.3.tnk' is not an archive signed by the publisher",
          "Unable to download update(s) from Kettlemoor."}},
        {"as a script beside the game",
         Faults([](ScenarioFaults& f) {
             f.inFront = kLeadingScript;
             f.localPath = "Kelmspire II.js";
         }),
         {"The update 'Kelmspire II.js' is not named as updates are", "Unable to download update(s) from Kettlemoor."}},
    });
}

// The channel's own port taken is no failure: the launcher falls back to another and the update
// goes through.
TEST(LauncherUpdate, WithTheChannelsPortTakenTheUpdateGoesThroughOnTheFallBackPort) {
    ENTER_LOCAL_NETWORK();
    TestSupport::TempFolder folder;
    UpdateScenario scenario(folder.Path());
    if (!scenario.Prepare())
        return;
    TakenPorts taken({9112});
    EXPECT_EQ(scenario.RunLauncher(), 0) << scenario.Log();
    EXPECT_EQ(scenario.Started(), std::vector<std::string>{"--patch=succeeded"}) << scenario.Log();
    EXPECT_TRUE(scenario.Logged("registered with the launcher on port 6999")) << scenario.Log();
    std::string why;
    EXPECT_TRUE(scenario.IsSecondVersion(why)) << why;
}

// Another program holds every port the channel knows, 9112 and 6999 down to 6881: the launcher
// listens on one the system chooses, hands it to the tools as it hands them the port always, and
// the update goes through.
TEST(LauncherUpdate, WithEveryPortOfTheChannelTakenTheUpdateGoesThroughOnAPortTheSystemChooses) {
    ENTER_LOCAL_NETWORK();
    TestSupport::TempFolder folder;
    UpdateScenario scenario(folder.Path());
    if (!scenario.Prepare())
        return;
    std::vector<int> ports{9112};
    for (int port = 6999; port >= 6881; --port)
        ports.push_back(port);
    TakenPorts taken(ports);
    EXPECT_EQ(scenario.RunLauncher(), 0) << scenario.Log();
    EXPECT_EQ(scenario.Started(), std::vector<std::string>{"--patch=succeeded"}) << scenario.Log();
    EXPECT_TRUE(scenario.Logged("the ports it knows are taken; it listens on port")) << scenario.Log();
    EXPECT_FALSE(scenario.Logged("Unable to start the launcher's channel")) << scenario.Log();
    std::string why;
    EXPECT_TRUE(scenario.IsSecondVersion(why)) << why;
}

}  // namespace
