// Our engine against real clients on loopback: it downloads every piece of a multi-file torrent
// from transmission-cli, aria2c and python3-libtorrent's session, and seeds the torrent to each of
// them, byte for byte against the source files. The engine opens the connections (there is no
// tracker); the clients listen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "BitTorrent/TorrentInfo.h"
#include "Downloader/Swarm/RealClients.h"
#include "Downloader/Swarm/SwarmNode.h"
#include "Support/TempFolder.h"
#include "System/Net/Net.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace SwarmTest;

struct Torrent {
    std::string source;
    Payload payload;
};

bool LoadTorrent(const std::string& folder, Torrent& torrent, size_t firstSize = 300000) {
    torrent.source = RealClients::MakeTorrent(folder, 31, firstSize);
    TorrentInfo info;
    const std::string bytes = RealClients::ReadAll(folder + "/t.torrent");
    if (torrent.source.empty() || !TorrentInfo::Read(bytes.data(), bytes.size(), info))
        return false;
    Payload& payload = torrent.payload;
    payload.files = {{"multi/a.bin", int64_t(firstSize)}, {"multi/sub/b.bin", 70000}};
    payload.bytes = torrent.source;
    payload.hashes = info.pieces;
    payload.pieceLength = 32768;
    payload.infoHash = TorrentInfo::InfoHash(info);
    return true;
}

bool PortOpen(int port) {
    sockaddr_in address{};
    address.sin_addr.s_addr = Net::kLoopbackAddress;
    address.sin_port = htons(u_short(port));
    SOCKET probe = INVALID_SOCKET;
    const bool open = Net::Connect(address, probe, Net::kKeepBufferSize, Net::kKeepBufferSize, true);
    (void)Net::CloseSocket(probe, false);  // only the answer is wanted
    return open;
}

// Connects the node to the client until the node has what it waits for. The client may listen
// late (a connect that fails is not tried again for ten minutes, so the port is probed first) and
// drop the first connections while it checks its files.
bool ConnectUntil(SwarmNode& node, int port, const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (node.Manager().ConnectionCount() == 0 && PortOpen(port))
            node.ConnectTo(uint16_t(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return done();
}

class EngineInterop : public ::testing::TestWithParam<RealClients::Client> {
protected:
    void SetUp() override {
        if (!RealClients::Present(GetParam())) {
            EXPECT_EQ(std::getenv("CI"), nullptr) << GetParam().program << " and mktorrent are needed";
            GTEST_SKIP();
        }
    }

    TestSupport::TempFolder m_folder;
    LogFolder m_logs{m_folder.Path()};
    Torrent m_torrent;
};

TEST_P(EngineInterop, DownloadsEveryPieceFromTheClient) {
    ASSERT_TRUE(LoadTorrent(m_folder.Path(), m_torrent));
    const int port = TestSupport::FreeLoopbackPort();
    RealClients::Background client(GetParam().seed(m_folder.Path(), m_folder.Join("data"), port), m_folder.Path(), 120);
    ASSERT_TRUE(client.Started());
    SwarmNode node(m_torrent.payload, m_folder.Join("ours"), false);
    EXPECT_TRUE(ConnectUntil(
        node, port, [&] { return node.Complete(); }, 90))
        << client.Log();
    EXPECT_TRUE(node.Payload() == m_torrent.source);
}

TEST_P(EngineInterop, SeedsEveryPieceToTheClient) {
    ASSERT_TRUE(LoadTorrent(m_folder.Path(), m_torrent));
    const int port = TestSupport::FreeLoopbackPort();
    const std::string received = m_folder.Join("received");
    ASSERT_EQ(std::system(("mkdir -p " + received).c_str()), 0);
    SwarmNode node(m_torrent.payload, m_folder.Join("data"), true);
    ASSERT_TRUE(node.Complete());
    RealClients::Background client(GetParam().download(m_folder.Path(), received, port), m_folder.Path(), 120);
    ASSERT_TRUE(client.Started());
    const auto arrived = [&] { return m_torrent.payload.ReadFiles(received) == m_torrent.source; };
    EXPECT_TRUE(ConnectUntil(node, port, arrived, 90)) << client.Log();
}

// 32 MiB, a thousand pieces: enough for a client on a fast link to keep more requests out than
// the seed holds pending, which it must not be dropped for.
TEST_P(EngineInterop, SeedsALargeTorrentWholeToTheClient) {
    ASSERT_TRUE(LoadTorrent(m_folder.Path(), m_torrent, 32u << 20));
    const int port = TestSupport::FreeLoopbackPort();
    const std::string received = m_folder.Join("received");
    ASSERT_EQ(std::system(("mkdir -p " + received).c_str()), 0);
    SwarmNode node(m_torrent.payload, m_folder.Join("data"), true);
    ASSERT_TRUE(node.Complete());
    RealClients::Background client(GetParam().download(m_folder.Path(), received, port), m_folder.Path(), 180);
    ASSERT_TRUE(client.Started());
    const auto arrived = [&] { return m_torrent.payload.ReadFiles(received) == m_torrent.source; };
    EXPECT_TRUE(ConnectUntil(node, port, arrived, 150)) << client.Log();
}

INSTANTIATE_TEST_SUITE_P(RealClients, EngineInterop, ::testing::ValuesIn(RealClients::All()),
                         [](const ::testing::TestParamInfo<RealClients::Client>& info) {
                             std::string name = info.param.program;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

}  // namespace
