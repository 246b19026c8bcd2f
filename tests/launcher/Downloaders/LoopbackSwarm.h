#pragma once
// A swarm on loopback for the downloader programs: one payload file, its torrent (made by
// mktorrent, announcing to opentracker), opentracker told its info hash, and a transmission-cli
// seed that the tracker names; with webSeed, also nginx holding every piece as a file of its own,
// named by the torrent's "direct download" key: where a download without peers gets the payload.
// Everything ends with the object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BitTorrent/TorrentInfo.h"
#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Engine/TrackerServers.h"
#include "Downloader/Swarm/RealClients.h"
#include "Glue/DownloaderUtil.h"
#include "Swarm/HttpGet.h"
#include "Swarm/NetConn.h"
#include "System/Thread/Thread.h"
#include "System/URL/HttpServers.h"

namespace LauncherTest {

class LoopbackSwarm {
public:
    ~LoopbackSwarm() { StopSeed(); }

    // The payload of the size under folder/source, its torrent at folder/payload.torrent, the
    // tracker, and (with seed) the seed; false (after TestSupport::Unavailable) when a tool is
    // missing.
    bool Start(const std::string& folder, size_t size, bool seed = true) {
        return StartWith(folder, StorageTest::Content(size, 29), seed);
    }
    // The same with the payload given.
    bool StartWith(const std::string& folder, const std::string& bytes, bool seed = true) {
        m_folder = folder;
        std::filesystem::create_directories(folder + "/source");
        payload = bytes;
        StorageTest::WriteBytes(folder + "/source/payload.bin", payload);
        std::string error;
        // nginx takes its port before the tracker's is chosen: a port picked earlier and not yet
        // bound could be picked again by nginx.
        if (webSeed && !m_web.Start(m_folder + "/web", false, error)) {
            TestSupport::Unavailable(error);
            return false;
        }
        const int trackerPort = TestSupport::FreeLoopbackPort();
        m_announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
        torrentPath = folder + "/payload.torrent";
        const std::string mktorrent = TestSupport::FindProgram("mktorrent");
        if (mktorrent.empty() || std::system(("cd '" + folder + "/source' && '" + mktorrent + "' -l 15 -a '" +
                                              m_announce + "' -o '" + torrentPath + "' payload.bin >/dev/null 2>&1")
                                                 .c_str()) != 0) {
            TestSupport::Unavailable("mktorrent could not make the torrent");
            return false;
        }
        const std::string torrent = StorageTest::ReadBytes(torrentPath);
        TorrentInfo info;
        info.Reset();
        if (!TorrentInfo::Read(torrent.data(), torrent.size(), info)) {
            ADD_FAILURE() << "the torrent does not read";
            return false;
        }
        m_infoHash = TorrentInfo::InfoHash(info);
        if (webSeed) {
            ServePieces(torrent, size_t(info.pieceLength));
        }
        if (!m_tracker.Start(folder + "/opentracker",
                             {Downloader::ToLower(Downloader::HexEncode(m_infoHash.data(), 20))}, error, trackerPort)) {
            TestSupport::Unavailable(error);
            return false;
        }
        return !seed || StartSeed();
    }

    bool StartSeed() {
        if (!RealClients::HaveTool("transmission-cli")) {
            TestSupport::Unavailable("transmission-cli is not installed");
            return false;
        }
        const int port = TestSupport::FreeLoopbackPort();
        if (!m_seed.Start(m_folder + "/seed", torrentPath, m_folder + "/source", port)) {
            ADD_FAILURE() << "transmission-cli did not seed: " << m_seed.Log();
            return false;
        }
        if (WaitUntilNamed(port)) {
            return true;
        }
        ADD_FAILURE() << "the tracker never named the seed";
        return false;
    }

    // Two more seeds, aria2c and python3-libtorrent, each named by the tracker before it returns.
    bool AddSeeds() {
        for (const RealClients::Client& client : RealClients::All()) {
            if (std::string(client.program) == "transmission-cli") {
                continue;
            }
            if (!RealClients::Present(client)) {
                TestSupport::Unavailable(std::string(client.program) + " is missing");
                return false;
            }
            const std::string own = m_folder + "/" + client.program;
            std::filesystem::create_directories(own + "/config");
            std::filesystem::copy_file(torrentPath, own + "/t.torrent");
            const int port = TestSupport::FreeLoopbackPort();
            m_seeds.push_back(
                std::make_unique<RealClients::Background>(client.seed(own, m_folder + "/source", port), own, 1800));
            const int listening = RealClients::AwaitListenPort(client.program, *m_seeds.back(), port, 120);
            if (listening == 0 || !WaitUntilNamed(listening)) {
                ADD_FAILURE() << client.program << " did not seed: " << m_seeds.back()->Log();
                return false;
            }
        }
        return true;
    }

    void StopSeed() { m_seed.Stop(); }

    // Announces a peer on 127.0.0.1 at the port (a seed when nothing is left); the ports of the
    // loopback peers the tracker names back.
    std::vector<int> Announce(int port, uint64_t left) {
        EXPECT_TRUE(Halvorix::Net::Conn::Init());
        const std::string url = m_announce + "?info_hash=" + Downloader::EscapeUrl(m_infoHash.data(), 20) +
                                "&peer_id=silent-seed-silent-1&port=" + std::to_string(port) +
                                "&uploaded=0&downloaded=0&left=" + std::to_string(left) + "&compact=1";
        std::string body;
        std::vector<int> ports;
        if (!Downloader::HttpGetClient::HttpGet(url, body)) {
            ADD_FAILURE() << "the tracker did not answer";
            return ports;
        }
        const size_t at = body.find("5:peers");
        const size_t colon = at == std::string::npos ? at : body.find(':', at + 7);
        if (colon == std::string::npos) {
            return ports;
        }
        const size_t length = size_t(std::atol(body.c_str() + at + 7));
        for (size_t i = colon + 1; i + 6 <= colon + 1 + length && i + 6 <= body.size(); i += 6) {
            if (body.compare(i, 4, std::string("\x7f\0\0\x01", 4)) == 0) {
                ports.push_back(int(uint8_t(body[i + 4])) << 8 | int(uint8_t(body[i + 5])));
            }
        }
        return ports;
    }

    bool webSeed = false;  // set before Start
    std::string payload;
    std::string torrentPath;

private:
    // Every piece as nginx's file "pieces/<index>", and the torrent naming them.
    void ServePieces(const std::string& torrent, size_t pieceLength) {
        const std::string pieces = m_web.Files() + "/pieces";
        std::filesystem::create_directories(pieces);
        for (size_t i = 0, offset = 0; offset < payload.size(); ++i, offset += pieceLength) {
            StorageTest::WriteBytes(pieces + "/" + std::to_string(i), payload.substr(offset, pieceLength));
        }
        const std::string url = m_web.Url("/pieces");
        StorageTest::WriteBytes(torrentPath,
                                "d15:direct download" + std::to_string(url.size()) + ":" + url + torrent.substr(1));
    }

    // Bounded: two minutes for a seed to check its data and announce itself.
    bool WaitUntilNamed(int port) {
        for (int round = 0; round < 1200; ++round) {
            if (TrackerNames(port)) {
                return true;
            }
            (void)Thread::Sleep(100);
        }
        return false;
    }
    bool TrackerNames(int port) {
        EXPECT_TRUE(Halvorix::Net::Conn::Init());
        const std::string probe = m_announce + "?info_hash=" + Downloader::EscapeUrl(m_infoHash.data(), 20) +
                                  "&peer_id=probe-probe-probe-12&port=1&uploaded=0&downloaded=0&left=1&compact=1";
        const std::string entry = std::string("\x7f\0\0\x01", 4) + char(port >> 8) + char(port & 255);
        std::string body;
        return Downloader::HttpGetClient::HttpGet(probe, body) && body.find(entry) != std::string::npos;
    }

    std::string m_folder;
    std::string m_announce;
    std::string m_infoHash;
    RealClients::TransmissionSeed m_seed;
    std::vector<std::unique_ptr<RealClients::Background>> m_seeds;
    TestSupport::Opentracker m_tracker;
    TestSupport::NginxServer m_web;
};

}  // namespace LauncherTest
