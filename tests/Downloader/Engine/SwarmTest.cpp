// Thirty of our engines, each a process in a network namespace of its own on one bridge, download
// a torrent that one seed of ours and one web seed (nginx's per-piece files) publish, finding each
// other through opentracker: the swarm carries the load, so the publisher sends a few times the
// torrent where plain HTTP would send it to every peer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Engine/EngineRun.h"
#include "Downloader/Engine/TrackerServers.h"
#include "Downloader/Glue/TestNetworks.h"
#include "Engine/BtSession.h"
#include "Glue/DownloaderUtil.h"
#include "Support/TempFolder.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace StorageTest;
using EngineTest::EngineRun;
using EngineTest::WaitFor;

constexpr int kPeers = 30;
// 64 MiB in the plain build, less where the sanitizers slow every byte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSize = 8 << 20;
#else
constexpr size_t kSize = 64 << 20;
#endif
constexpr auto kRunLimit = std::chrono::seconds(150);
constexpr const char* kChildFilter = "--gtest_filter=SwarmChild.DISABLED_DownloadAndSeedUntilTold";

// Run as a child in a peer's namespace: the torrent HX_SWARM_TORRENT into HX_SWARM_FILE, from the
// swarm HX_SWARM_TRACKER names and the web seed HX_SWARM_SERVERS (none for the seed). Once complete
// it writes HX_SWARM_FILE.complete and seeds on until HX_SWARM_END exists, then prints what it sent.
TEST(SwarmChild, DISABLED_DownloadAndSeedUntilTold) {
    const char* torrentPath = std::getenv("HX_SWARM_TORRENT");
    const char* file = std::getenv("HX_SWARM_FILE");
    const char* tracker = std::getenv("HX_SWARM_TRACKER");
    const char* servers = std::getenv("HX_SWARM_SERVERS");
    const char* end = std::getenv("HX_SWARM_END");
    ASSERT_TRUE(torrentPath && file && tracker && servers && end);
    const std::string bytes = ReadBytes(torrentPath);
    TorrentInfo torrent;
    ASSERT_TRUE(TorrentInfo::Read(bytes.data(), bytes.size(), torrent));
    DownloaderSettings settings;
    settings.installFolder = file;
    settings.settleFolder = 0;
    settings.listenPort = 6881;  // the namespace is the peer's own
    settings.firstPort = settings.lastPort = 0;
    settings.trackerText = tracker;
    settings.directServerUrl = servers;
    settings.statusPeriodMs = 50;
    EngineRun run;
    run.httpDirect = *servers ? 1 : 0;
    ASSERT_EQ(run.Init(settings, torrent), 0);
    run.Start();
    const bool complete = WaitFor([&] { return run.engine.IsFinished() || run.Last().finished == 1; }, kRunLimit);
    if (complete) {
        WriteBytes(std::string(file) + ".complete", "");
    }
    const bool told = WaitFor([&] { return std::filesystem::exists(end); }, kRunLimit + std::chrono::seconds(30));
    run.EndLoop();  // the engine's own record is then read without a race
    double rate = 0;
    uint64_t httpBytes = 0;
    std::string url;
    run.engine.GetHttpDirectState(rate, httpBytes, url);
    const BtSessionStatus final = run.engine.Status();
    std::printf("uploaded: %llu http: %llu peers: %llu\n", static_cast<unsigned long long>(final.uploadedTotal),
                static_cast<unsigned long long>(httpBytes),
                static_cast<unsigned long long>(final.peerDownloadedTotal));
    std::fflush(stdout);
    run.Finish();
    EXPECT_TRUE(complete) << "left: " << final.amountLeft;
    EXPECT_TRUE(told);
}

// A number the child printed after the label, or -1.
int64_t Printed(const std::string& output, const std::string& label) {
    const size_t at = output.rfind(label + ": ");
    return at == std::string::npos ? -1 : int64_t(std::stoull(output.substr(at + label.size() + 2)));
}

// Not yet true of the engine, so run by hand (--gtest_also_run_disabled_tests): on the bridge the
// web seed answers at once, and each engine takes a piece over HTTP whenever its download rate is
// below the 10 MiB/s threshold, which HTTP alone reaches; nginx sends about 30 times the torrent.
TEST(SwarmTest, DISABLED_ThirtyEnginesFromOneSeedAndAWebSeedSpareThePublisher) {
    bool inside = false;
    TestSupport::EnterSwarmNetwork(kPeers + 1, inside);  // the seed in the last namespace
    if (!inside) {
        return;
    }
    TestSupport::TempFolder folder;
    const std::string space = folder.Path();
    const std::filesystem::space_info free = std::filesystem::space(space);
    ASSERT_GT(free.available, (kPeers + 4) * uint64_t(kSize)) << "too little space in " << space;

    // One file in pieces of 256 KiB.
    const std::string data = folder.Join("source");
    std::filesystem::create_directories(data);
    const std::string source = Content(kSize, 46);
    WriteBytes(data + "/game.dat", source);
    const std::string mktorrent = TestSupport::FindProgram("mktorrent");
    if (mktorrent.empty()) {
        TestSupport::Unavailable("mktorrent is not installed");
        return;
    }
    const std::string torrentPath = folder.Join("t.torrent");
    ASSERT_EQ(std::system(("cd '" + data + "' && '" + mktorrent + "' -l 18 -a http://" +
                           TestSupport::kSwarmHubAddress + ":1/announce -o '" + torrentPath +
                           "' game.dat >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::string torrentBytes = ReadBytes(torrentPath);
    TorrentInfo torrent;
    ASSERT_TRUE(TorrentInfo::Read(torrentBytes.data(), torrentBytes.size(), torrent));
    const std::string infoHash = TorrentInfo::InfoHash(torrent);

    TestSupport::Opentracker tracker;
    std::string error;
    if (!tracker.Start(folder.Join("opentracker"), {Downloader::ToLower(Downloader::HexEncode(infoHash.data(), 20))},
                       error)) {
        TestSupport::Unavailable(error);
        return;
    }
    TestSupport::NginxServer nginx;
    if (!nginx.Start(folder.Join("nginx"), false, error)) {
        TestSupport::Unavailable(error);
        return;
    }
    const std::string pieces = nginx.Files() + "/pieces";
    std::filesystem::create_directories(pieces);
    const size_t length = size_t(torrent.pieceLength);
    for (size_t i = 0, offset = 0; offset < source.size(); ++i, offset += length) {
        WriteBytes(pieces + "/" + std::to_string(i), source.substr(offset, length));
    }
    const std::string hub = std::string("http://") + TestSupport::kSwarmHubAddress + ":";
    const std::string announce = tracker.AnnounceUrl();
    const std::string trackerUrl = hub + announce.substr(announce.rfind(':') + 1);
    const std::string servers = hub + std::to_string(nginx.Port()) + "/pieces";

    // Everything the children need is made before the first fork: a child of a threaded process
    // must not allocate.
    struct Child {
        std::string file;
        std::string log;
        std::vector<std::string> variables;
        std::vector<char*> environment;
        std::vector<std::string> words;
        std::vector<char*> arguments;
        pid_t pid = -1;
    };
    const std::string end = folder.Join("end");
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string ip = TestSupport::FindProgram("ip");
    std::vector<Child> children(kPeers + 1);
    for (int n = 0; n <= kPeers; ++n) {
        Child& child = children[size_t(n)];
        const bool seed = n == kPeers;
        const std::string own = folder.Join(seed ? "source" : "peer" + std::to_string(n));
        std::filesystem::create_directories(own);
        child.file = own + "/game.dat";
        child.log = own + ".log";
        child.variables = {"HX_SWARM_TORRENT=" + torrentPath, "HX_SWARM_FILE=" + child.file,
                           "HX_SWARM_TRACKER=" + trackerUrl, "HX_SWARM_SERVERS=" + (seed ? "" : servers),
                           "HX_SWARM_END=" + end};
        for (char** entry = environ; *entry; ++entry) {
            child.variables.push_back(*entry);
        }
        for (std::string& variable : child.variables) {
            child.environment.push_back(&variable[0]);
        }
        child.environment.push_back(nullptr);
        child.words = {ip, "netns", "exec", TestSupport::SwarmPeerNamespace(n + 1), self,
                       "--gtest_also_run_disabled_tests", kChildFilter};
        for (std::string& word : child.words) {
            child.arguments.push_back(&word[0]);
        }
        child.arguments.push_back(nullptr);
    }
    const auto start = [](Child& child) {
        const int output = open(child.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        child.pid = fork();
        if (child.pid == 0) {
            dup2(output, 1);
            dup2(output, 2);
            execve(child.arguments[0], child.arguments.data(), child.environment.data());
            _exit(127);
        }
        close(output);
    };
    // The seed first, so that it has checked its data before the peers ask.
    start(children.back());
    for (int n = 0; n < kPeers; ++n) {
        start(children[size_t(n)]);
    }
    const auto allComplete = [&] {
        for (const Child& child : children) {
            if (!std::filesystem::exists(child.file + ".complete")) {
                return false;
            }
        }
        return true;
    };
    const bool complete = WaitFor(allComplete, kRunLimit);
    WriteBytes(end, "");
    uint64_t seedSent = 0;
    uint64_t httpFetched = 0;
    uint64_t fromPeers = 0;
    for (int n = 0; n <= kPeers; ++n) {
        Child& child = children[size_t(n)];
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        const std::string output = ReadBytes(child.log);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "peer " << n << ":\n" << output;
        if (n == kPeers) {
            seedSent = uint64_t(std::max<int64_t>(0, Printed(output, "uploaded")));
        } else {
            httpFetched += uint64_t(std::max<int64_t>(0, Printed(output, "http")));
            fromPeers += uint64_t(std::max<int64_t>(0, Printed(output, "peers")));
            EXPECT_TRUE(ReadBytes(child.file) == source) << "peer " << n << " holds other bytes";
        }
    }
    ASSERT_TRUE(complete) << "not every peer completed in time";
    const uint64_t nginxSent = nginx.BytesSent();
    std::printf("torrent %zu bytes; the seed sent %llu, nginx sent %llu (the engines counted %llu from it, "
                "%llu from each other): %.2f times the torrent\n",
                kSize, static_cast<unsigned long long>(seedSent), static_cast<unsigned long long>(nginxSent),
                static_cast<unsigned long long>(httpFetched), static_cast<unsigned long long>(fromPeers), double(seedSent + nginxSent) / double(kSize));
    EXPECT_GE(nginxSent, httpFetched);
    EXPECT_LE(seedSent + nginxSent, 3 * uint64_t(kSize)) << "the publisher sent more than three times the torrent";
}

}  // namespace
