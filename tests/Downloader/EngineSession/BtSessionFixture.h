// The engine's runs end to end on loopback: the torrents, web servers, trackers and seeds they
// download from, and the fixture that makes them.
#pragma once
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <random>
#include <thread>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Engine/EngineRun.h"
#include "Downloader/Engine/StreamedFolder.h"
#include "Downloader/Swarm/RealClients.h"
#include "Downloader/Engine/TrackerServers.h"
#include "Downloader/Glue/TestNetworks.h"
#include "Engine/BtSession.h"
#include "Glue/DownloaderUtil.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "Swarm/HttpGet.h"
#include "Swarm/NetConn.h"
#include "System/URL/HttpServers.h"

namespace BtSessionTests {

using namespace StorageTest;
using Clock = std::chrono::steady_clock;
using EngineTest::EngineRun;
using EngineTest::WaitFor;

constexpr const char* kAria2Address = "127.0.0.3";
// The large download: 200 MiB in the plain build, less where the sanitizers slow every byte.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kLargeSize = 24 << 20;
#else
constexpr size_t kLargeSize = 200 << 20;
#endif

// Free space the file stack reports while not negative.
inline std::atomic<int64_t> g_freeSpace{-1};

inline bool FakeFreeSpace(File::Layer* layer, File::OpParams* params) {
    if (g_freeSpace >= 0) {
        params->value = g_freeSpace;
        return true;
    }
    return layer->below->ops[params->op](layer->below, params);
}

inline void UseFreeSpaceLayer() {
    static File::Layer* layer = TestSupport::PushFileLayer({{File::kOpGetFreeSpace, FakeFreeSpace}});
    (void)layer;
}

// A multi-file torrent over random files, made by mktorrent with the tracker's address.
struct TestTorrent {
    std::string source;  // the payload, file after file
    std::string path;    // the torrent file
    TorrentInfo info;
    std::string infoHash;

    bool Make(const std::string& folder, const std::string& announce, std::string& error) {
        const std::string data = folder + "/data/game";
        std::filesystem::create_directories(data + "/sub");
        source.clear();
        const std::pair<const char*, size_t> files[] = {{"a.bin", 2500000}, {"sub/b.bin", 1700001}};
        uint32_t seed = 7;
        for (const auto& [name, size] : files) {
            const std::string bytes = Content(size, seed++);
            WriteBytes(data + "/" + name, bytes);
            source += bytes;
        }
        return MakeTorrent(folder, announce, "game", 15, error);
    }

    // Three files of the size together below "big", in pieces of 1 MiB.
    bool MakeLarge(const std::string& folder, const std::string& announce, size_t size, std::string& error) {
        const std::string data = folder + "/data/big";
        std::filesystem::create_directories(data + "/sub");
        source.clear();
        const size_t first = size / 2;
        const size_t second = size * 3 / 10;
        const std::pair<const char*, size_t> files[] = {
            {"a.bin", first}, {"sub/b.bin", second}, {"sub/c.bin", size - first - second + 1}};
        uint32_t seed = 21;
        for (const auto& [name, length] : files) {
            const std::string bytes = Content(length, seed++);
            WriteBytes(data + "/" + name, bytes);
            source += bytes;
        }
        names = {"big/a.bin", "big/sub/b.bin", "big/sub/c.bin"};
        return MakeTorrent(folder, announce, "big", 20, error);
    }

    // A single file "game.dat" of the size, in pieces of 32 KiB.
    bool MakeFile(const std::string& folder, const std::string& announce, size_t size, std::string& error) {
        std::filesystem::create_directories(folder + "/data");
        source = Content(size, 11);
        WriteBytes(folder + "/data/game.dat", source);
        return MakeTorrent(folder, announce, "game.dat", 15, error);
    }

    bool MakeTorrent(const std::string& folder, const std::string& announce, const std::string& target, int pieceLog,
                     std::string& error) {
        path = folder + "/t.torrent";
        std::filesystem::remove(path);  // mktorrent writes no file over another
        const std::string program = TestSupport::FindProgram("mktorrent");
        if (program.empty()) {
            error = "mktorrent is not installed";
            return false;
        }
        if (std::system(("cd '" + folder + "/data' && '" + program + "' -l " + std::to_string(pieceLog) + " -a '" +
                         announce + "' -o '" + path + "' " + target + " >/dev/null 2>&1")
                            .c_str()) != 0) {
            error = "mktorrent failed";
            return false;
        }
        const std::string bytes = ReadBytes(path);
        info.Reset();
        if (!TorrentInfo::Read(bytes.data(), bytes.size(), info)) {
            error = "the torrent does not read";
            return false;
        }
        infoHash = TorrentInfo::InfoHash(info);
        return true;
    }

    std::string Payload(const std::string& folder) const {
        std::string bytes;
        for (const std::string& name : names) {
            bytes += ReadBytes(folder + "/" + name);
        }
        return bytes;
    }

    std::vector<std::string> names = {"game/a.bin", "game/sub/b.bin"};
};

using RealClients::TransmissionSeed;

class BtSessionTest : public ::testing::Test {
protected:
    bool StartTracker(const TestTorrent& torrent, std::string& error) {
        m_tracker = std::make_unique<TestSupport::Opentracker>();
        if (!m_tracker->Start(m_folder.Join("opentracker"),
                              {Downloader::ToLower(Downloader::HexEncode(torrent.infoHash.data(), 20))}, error,
                              m_trackerPort)) {
            return false;
        }
        // The port found free may have gone to another server before the tracker bound it.
        std::string body;
        (void)TrackerNames(torrent, 1, body);
        error = "another server took the tracker's port";
        return body.find("8:interval") != std::string::npos;
    }
    // The torrent with the tracker's address (the multi-file one, or a single file of fileSize
    // bytes); the tracker running.
    bool Prepare(TestTorrent& torrent, size_t fileSize = 0, bool large = false) {
        std::string error;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // The tracker's port must be in the torrent before the tracker can be told its hash.
            m_trackerPort = TestSupport::FreeLoopbackPort();
            const std::string announce = "http://127.0.0.1:" + std::to_string(m_trackerPort) + "/announce";
            const std::string source = m_folder.Join("source");
            const bool made = large      ? torrent.MakeLarge(source, announce, kLargeSize, error)
                              : fileSize ? torrent.MakeFile(source, announce, fileSize, error)
                                         : torrent.Make(source, announce, error);
            if (!made) {
                break;
            }
            if (StartTracker(torrent, error)) {
                return true;
            }
        }
        TestSupport::Unavailable(error);
        return false;
    }
    bool StartNginx() {
        std::string error;
        if (!m_nginx.Start(m_folder.Join("nginx"), false, error)) {
            TestSupport::Unavailable(error);
            return false;
        }
        return true;
    }
    // Per-piece files under nginx; their URL.
    std::string ServePieces(const TestTorrent& torrent) {
        const std::string folder = m_nginx.Files() + "/pieces";
        std::filesystem::create_directories(folder);
        const size_t length = size_t(torrent.info.pieceLength);
        for (size_t i = 0, offset = 0; offset < torrent.source.size(); ++i, offset += length) {
            WriteBytes(folder + "/" + std::to_string(i), torrent.source.substr(offset, length));
        }
        return m_nginx.Url("/pieces");
    }
    // aria2c seeding the torrent (after checking its data), once the tracker names it.
    bool StartAria2Seed(std::unique_ptr<RealClients::Background>& seed, const TestTorrent& torrent, int uploadKb) {
        const int port = TestSupport::FreeLoopbackPort();
        const std::string folder = m_folder.Join("aria2");
        std::filesystem::create_directories(folder);
        if (!RealClients::HaveTool("aria2c")) {
            TestSupport::Unavailable("aria2c is not installed");
            return false;
        }
        std::filesystem::copy_file(torrent.path, folder + "/t.torrent");
        // From an address of its own: transmission-cli counts every peer of an address that a
        // seed came from as a seed, and on loopback all would share 127.0.0.1.
        seed = std::make_unique<RealClients::Background>(
            RealClients::Aria2Seed(folder, m_folder.Join("source/data"), port) + " --interface=" + kAria2Address +
                " --max-overall-upload-limit=" + std::to_string(uploadKb) + "K",
            folder, 290);
        std::string body;
        const bool named = seed->Started() && WaitFor([&] { return TrackerNames(torrent, port, body, kAria2Address); });
        EXPECT_TRUE(named) << seed->Log();
        return named;
    }
    // transmission-cli seeding the torrent (it announces while it still checks its data, and sends
    // pieces only once it seeds), once the tracker names it; false (failed or skipped) otherwise.
    bool StartSeed(TransmissionSeed& seed, const TestTorrent& torrent, int uploadKb) {
        if (!RealClients::HaveTool("transmission-cli")) {
            TestSupport::Unavailable("transmission-cli is not installed");
            return false;
        }
        const int port = TestSupport::FreeLoopbackPort();
        std::string body;
        const bool named =
            seed.Start(m_folder.Join("seed"), torrent.path, m_folder.Join("source/data"), port, uploadKb) &&
            WaitFor([&] { return TrackerNames(torrent, port, body); });
        EXPECT_TRUE(named) << Downloader::PrintableEscape(body, false) << seed.Log();
        return named;
    }
    // The tracker's peers for the torrent hold 127.0.0.1 with the port.
    bool TrackerNames(const TestTorrent& torrent, int port, std::string& body, const char* address = "127.0.0.1") {
        EXPECT_TRUE(Halvorix::Net::Conn::Init());
        const std::string probe = m_tracker->AnnounceUrl() +
                                  "?info_hash=" + Downloader::EscapeUrl(torrent.infoHash.data(), 20) +
                                  "&peer_id=probe-probe-probe-12&port=1&uploaded=0&downloaded=0&left=1&compact=1";
        const uint32_t ip = ntohl(inet_addr(address));
        const std::string entry = {char(ip >> 24), char(ip >> 16),  char(ip >> 8),
                                   char(ip),       char(port >> 8), char(port & 255)};
        return Downloader::HttpGetClient::HttpGet(probe, body) && body.find(entry) != std::string::npos;
    }
    DownloaderSettings Settings(const std::string& folder) {
        DownloaderSettings settings;
        settings.installFolder = folder;
        settings.settleFolder = 0;
        settings.listenPort = uint32_t(TestSupport::FreeLoopbackPort());
        settings.firstPort = settings.lastPort = 0;
        settings.trackerText = m_tracker ? m_tracker->AnnounceUrl() : "http://127.0.0.1:1/announce";
        settings.statusPeriodMs = 20;
        return settings;
    }

    // Ends a run that completed: the bytes the web servers sent, the files checked.
    uint64_t FinishComplete(EngineRun& run, const TestTorrent& torrent) {
        double rate = 0;
        uint64_t httpBytes = 0;
        std::string url;
        run.engine.GetHttpDirectState(rate, httpBytes, url);
        run.Finish();
        EXPECT_EQ(run.result, 2);
        EXPECT_TRUE(torrent.Payload(m_folder.Join("download")) == torrent.source);
        return httpBytes;
    }

    TestSupport::TempFolder m_folder;
    std::unique_ptr<TestSupport::Opentracker> m_tracker;
    TestSupport::NginxServer m_nginx;
    int m_trackerPort = 0;
};

}  // namespace BtSessionTests
