// Our engine against real clients on loopback: it downloads every piece of a multi-file torrent
// from transmission-cli, aria2c and python3-libtorrent's session, and seeds the torrent to each of
// them, byte for byte against the source files. The engine opens the connections (there is no
// tracker); the clients listen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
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
// late (a connect that fails is not tried again for ten minutes, so the port is probed first), on
// a port it names only once it listens (0 until then), and drop the first connections while it
// checks its files.
bool ConnectUntil(SwarmNode& node, const std::function<int()>& port, const std::function<bool()>& done,
                  int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < end) {
        const int listening = port();
        if (listening != 0 && node.Manager().ConnectionCount() == 0 && PortOpen(listening))
            node.ConnectTo(uint16_t(listening));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return done();
}

constexpr int kClientStarts = 4;

class EngineInterop : public ::testing::TestWithParam<RealClients::Client> {
protected:
    void SetUp() override {
        if (!RealClients::Present(GetParam())) {
            EXPECT_EQ(std::getenv("CI"), nullptr) << GetParam().program << " and mktorrent are needed";
            GTEST_SKIP();
        }
    }

    // Our node seeds the torrent (its first file firstSize bytes) until the client holds every
    // byte, within seconds. transmission-cli ends by itself, its torrent removed, when its status
    // poll falls in the pause before its first check of the folder, which load widens: a client
    // that ended before it had everything is started again, with a fresh config.
    void SeedsWholeToTheClient(size_t firstSize, int seconds) {
        ASSERT_TRUE(LoadTorrent(m_folder.Path(), m_torrent, firstSize));
        const int port = TestSupport::FreeLoopbackPort();
        const std::string received = m_folder.Join("received");
        std::filesystem::create_directories(received);
        SwarmNode node(m_torrent.payload, m_folder.Join("data"), true);
        ASSERT_TRUE(node.Complete());
        std::unique_ptr<RealClients::Background> client;
        int starts = 0;
        const auto start = [&] {
            const std::string own = m_folder.Join("client" + std::to_string(++starts));
            std::filesystem::remove_all(m_folder.Join("config"));
            std::filesystem::create_directories(m_folder.Join("config"));
            std::filesystem::create_directories(own);
            client = std::make_unique<RealClients::Background>(GetParam().download(m_folder.Path(), received, port),
                                                               own, seconds + 30);
            return client->Started();
        };
        ASSERT_TRUE(start());
        const auto arrived = [&] {
            const bool running = client->Running();  // before the files: a client that ends once it has all
            if (m_torrent.payload.ReadFiles(received) == m_torrent.source)
                return true;
            if (!running && starts < kClientStarts)
                (void)start();
            return false;
        };
        const auto listening = [&] { return RealClients::ListenPort(GetParam().program, client->Log(), port); };
        EXPECT_TRUE(ConnectUntil(node, listening, arrived, seconds)) << "started " << starts << " times\n"
                                                                     << client->Log();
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
        node, [&] { return RealClients::ListenPort(GetParam().program, client.Log(), port); },
        [&] { return node.Complete(); }, 90))
        << client.Log();
    EXPECT_TRUE(node.Payload() == m_torrent.source);
}

TEST_P(EngineInterop, SeedsEveryPieceToTheClient) {
    SeedsWholeToTheClient(300000, 90);
}

// 32 MiB, a thousand pieces: enough for a client on a fast link to keep more requests out than
// the seed holds pending, which it must not be dropped for.
TEST_P(EngineInterop, SeedsALargeTorrentWholeToTheClient) {
    SeedsWholeToTheClient(32u << 20, 150);
}

// A free port that a test picks may be taken before the client binds it, on a busy machine;
// libtorrent then listens on a later port without a word, and says which.
class EngineInteropPorts : public EngineInterop {};

TEST_P(EngineInteropPorts, ASeedWhosePortWasTakenIsReachedWhereItListens) {
    const RealClients::Client& libtorrent = GetParam();
    ASSERT_TRUE(LoadTorrent(m_folder.Path(), m_torrent));
    Net::Startup();
    SOCKET taken = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Net::kLoopbackAddress;
    int length = sizeof address;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);
    RealClients::Background client(libtorrent.seed(m_folder.Path(), m_folder.Join("data"), port), m_folder.Path(), 120);
    ASSERT_TRUE(client.Started());
    SwarmNode node(m_torrent.payload, m_folder.Join("ours"), false);
    EXPECT_TRUE(ConnectUntil(
        node, [&] { return RealClients::ListenPort(libtorrent.program, client.Log(), port); },
        [&] { return node.Complete(); }, 90))
        << client.Log();
    EXPECT_NE(RealClients::ListenPort(libtorrent.program, client.Log(), port), port);
    EXPECT_TRUE(node.Payload() == m_torrent.source);
    (void)closesocket(taken);
}

INSTANTIATE_TEST_SUITE_P(RealClients, EngineInterop, ::testing::ValuesIn(RealClients::All()),
                         [](const ::testing::TestParamInfo<RealClients::Client>& info) {
                             std::string name = info.param.program;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Only libtorrent moves to another port by itself.
INSTANTIATE_TEST_SUITE_P(RealClients, EngineInteropPorts, ::testing::Values(RealClients::All().back()),
                         [](const ::testing::TestParamInfo<RealClients::Client>&) { return "python3libtorrent"; });

}  // namespace
