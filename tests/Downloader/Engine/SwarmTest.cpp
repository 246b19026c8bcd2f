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
#include "Glue/DownloaderLog.h"
#include "Glue/DownloaderUtil.h"
#include "Support/TempFolder.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace StorageTest;
using EngineTest::EngineRun;
using EngineTest::WaitFor;

constexpr int kPeers = 30;
// 64 MiB in pieces of 256 KiB in the plain build. Where the sanitizers slow every byte, 8 MiB in
// pieces of 64 KiB (each engine takes at least its first piece over HTTP, before its rate passes
// the web seed's threshold). The publisher sends at most kMostSent times the torrent: under the
// sanitizers the engines are several times slower and the publisher's caps are not, so the seed's
// share grows with the longer run; that bound still tells a swarm from HTTP alone (30 times).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSize = 8 << 20;
constexpr int kPieceBits = 16;
constexpr uint64_t kMostSent = 6;
#else
constexpr size_t kSize = 64 << 20;
constexpr int kPieceBits = 18;
constexpr uint64_t kMostSent = 3;
#endif
constexpr auto kRunLimit = std::chrono::seconds(150);
// The publisher's two levers, set as a publisher who ships a swarm would set them, in proportion
// to the torrent (64 KiB/s and 2 MiB/s for 64 MiB). Its web seed fills in only while the swarm
// gives an engine less than the threshold: with the default of 10 MiB/s nginx, answering at once
// on the bridge, kept every engine at that rate alone and sent about 23 times the torrent. Its own
// seed's upload is capped, as a publisher's line shared with its other swarms is: uncapped on the
// bridge it is as fast as the whole young swarm, and sent 1.6 to 2.8 times the torrent by itself.
constexpr uint32_t kWebSeedThreshold = uint32_t(kSize / 1024);
constexpr uint32_t kSeedUploadKb = uint32_t(kSize / 32768);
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
    // The engines log every block on every connection, which costs the sanitizer builds much of
    // their time: only with HX_SWARM_LOGS, where each keeps its own folder (the peer logs are
    // named after the remote address, which every engine meets).
    if (const char* logs = std::getenv("HX_SWARM_LOGS")) {
        const std::string own = std::string(logs) + "/" + std::filesystem::path(file).parent_path().filename().string() + "/";
        std::filesystem::create_directories(own);
        DownloaderLog::Instance().SetDirectory(own);
    } else {
        DownloaderLog::Instance().SetEnabled(false);
    }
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
    settings.directDownloadThreshold = kWebSeedThreshold;
    if (!*servers) {
        settings.uploadLimitKb = kSeedUploadKb;
    }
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

TEST(SwarmTest, ThirtyEnginesFromOneSeedAndAWebSeedSpareThePublisher) {
    // The run inside the network writes its figures where this run can print them.
    TestSupport::TempFolder outside;
    const std::string figures = outside.Join("figures");
    if (!std::getenv("HX_SWARM_FIGURES")) {
        setenv("HX_SWARM_FIGURES", figures.c_str(), 1);
    }
    bool inside = false;
    TestSupport::EnterSwarmNetwork(kPeers + 1, inside);  // the seed in the last namespace
    if (!inside) {
        unsetenv("HX_SWARM_FIGURES");
        if (std::filesystem::exists(figures)) {
            std::printf("%s", ReadBytes(figures).c_str());
        }
        return;
    }
    TestSupport::TempFolder folder;
    const std::string space = folder.Path();
    const std::filesystem::space_info free = std::filesystem::space(space);
    ASSERT_GT(free.available, (kPeers + 4) * uint64_t(kSize)) << "too little space in " << space;

    // One file.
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
    ASSERT_EQ(std::system(("cd '" + data + "' && '" + mktorrent + "' -l " + std::to_string(kPieceBits) + " -a http://" +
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
    char line[512];
    std::snprintf(line, sizeof line,
                  "torrent %zu bytes; the seed sent %llu, nginx sent %llu (the engines counted %llu from it, "
                  "%llu from each other): %.2f times the torrent\n",
                  kSize, static_cast<unsigned long long>(seedSent), static_cast<unsigned long long>(nginxSent),
                  static_cast<unsigned long long>(httpFetched), static_cast<unsigned long long>(fromPeers),
                  double(seedSent + nginxSent) / double(kSize));
    std::printf("%s", line);
    WriteBytes(std::getenv("HX_SWARM_FIGURES"), line);
    EXPECT_GE(nginxSent, httpFetched);
    EXPECT_LE(seedSent + nginxSent, kMostSent * uint64_t(kSize))
        << "the publisher sent more than " << kMostSent << " times the torrent";
}

}  // namespace
