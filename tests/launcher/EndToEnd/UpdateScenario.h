#pragma once
// One whole update as a player meets it, on loopback: the sample medium installed by Installer,
// the game's first version of the patch fixture beside it, the Launcher (its skin appended) as
// the game's program, the downloader program and Installer in "Support". The patch server
// reports one update; its archive comes from nginx, and the patch it names from the web server
// that its torrent names beside the swarm of opentracker and a transmission-cli seed, since the
// launcher's downloader takes no peers. A row of the failure table changes one piece before the
// run.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Installer/Patching/PatchedGame.h"
#include "LoopbackSwarm.h"
#include "LoopbackWeb.h"
#include "System/URL/HttpServers.h"

namespace LauncherTest {

// What a run changes from the sound update.
struct ScenarioFaults {
    bool serverDown = false;       // nothing listens where the realm list points
    std::string serverAnswer;      // the patch server's broken answer ("garbage", "close")
    bool wrongUpdateMd5 = false;   // the server names another MD5 for the update archive
    bool wrongPayloadMd5 = false;  // the response names another MD5 for the downloaded patch
    bool unsignedArchive = false;  // the update archive carries no signature
    bool badlySigned = false;      // signed over another tag
    bool brokenResponse = false;   // the response file is no torrent: the downloader fails
    bool unsignedPatch = false;    // the patch is not signed: Installer refuses it
    std::string downloaderScript;  // a Python script in the downloader program's place
    std::string localPath;         // where the server says the update goes (empty: "Updates/")
    std::string md5;               // the MD5 the server names (empty: the archive's own)
    std::string inFront;           // bytes in front of the signed archive, padded to its 512-byte step
};

class UpdateScenario {
public:
    explicit UpdateScenario(const std::string& root) : m_root(root), m_game(root + "/patched") {}
    ~UpdateScenario();

    // Everything up to the Launcher's start; false (with a test failure or skip) when a piece
    // could not be made. padding: bytes of bulk the patch carries; threeSeeds: aria2c and
    // python3-libtorrent seed beside transmission-cli.
    bool Prepare(const ScenarioFaults& faults = ScenarioFaults(), size_t padding = 0, bool threeSeeds = false);
    // The Launcher's exit code; its arguments follow the launch target.
    int RunLauncher(const std::vector<std::string>& arguments = {});

    // The launch target's arguments, waiting (bounded) for them; empty when it never started.
    std::vector<std::string> Started() const;
    // The launcher log, the downloader's log and what the run wrote to its error stream.
    std::string Log() const;
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

    // Every file of the game folder (size and digest) but the launcher's logs and downloads.
    std::map<std::string, std::string> GameFiles() const;
    // Whether every file is its second version's (the patch fixture's and the medium's files).
    bool IsSecondVersion(std::string& why) const;
    // The version reports the patch server received, in order.
    std::vector<std::string> Reports() const;
    // The version the game's component file reports.
    std::string ComponentVersion() const;

    const std::string& Game() const { return m_game.Game(); }
    const PatchFixtures::PatchedGame& Fixture() const { return m_game; }
    const std::string& TorrentPath() const { return m_swarm.torrentPath; }
    size_t PayloadSize() const { return m_swarm.payload.size(); }
    const std::string& Root() const { return m_root; }
    int ReportPort() const { return m_reportPort; }

private:
    bool InstallSampleMedium();
    bool LayOutGame();
    bool MakePatch(const ScenarioFaults& faults, size_t padding, std::string& patch);
    bool MakeUpdateArchive(const ScenarioFaults& faults, const std::string& response, std::string& archive);
    bool StartServers(const ScenarioFaults& faults, const std::string& archive);

    // The launcher's notes page names the publisher's host: its requests go to a dead loopback
    // proxy, the scenario's own servers on 127.0.0.1 are reached directly.
    LauncherTests::LoopbackWeb m_web;
    std::string m_root;
    PatchFixtures::PatchedGame m_game;
    std::map<std::string, std::string> m_sampleFiles;
    LoopbackSwarm m_swarm;
    TestSupport::NginxServer m_nginx;
    TestSupport::ChildProcess m_reportServer;
    int m_reportPort = 0;
};

}  // namespace LauncherTest
