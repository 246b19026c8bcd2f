// The engine of one run from real seeds found through a real tracker: transmission-cli alone, and
// transmission-cli and aria2c for a large torrent that the web servers finish.
#include "Downloader/EngineSession/BtSessionFixture.h"

namespace {

using namespace BtSessionTests;

TEST_F(BtSessionTest, DownloadsFromASeedTheTrackerNames) {
    TestTorrent torrent;
    if (!Prepare(torrent)) {
        return;
    }
    TransmissionSeed seed;
    if (!StartSeed(seed, torrent, 0)) {
        return;
    }
    EngineRun run;
    const DownloaderSettings settings = Settings(m_folder.Join("download"));
    ASSERT_EQ(run.Init(settings, torrent.info), 0);
    run.Start();
    EXPECT_TRUE(WaitFor([&] { return run.Last().finished == 1; }));
    std::string body;
    EXPECT_TRUE(TrackerNames(torrent, int(settings.listenPort), body));
    // The stop ends the loop, then the stop announce takes the engine out of the swarm.
    run.Finish();
    EXPECT_FALSE(TrackerNames(torrent, int(settings.listenPort), body));
    EXPECT_EQ(run.result, 2);
    EXPECT_TRUE(torrent.Payload(m_folder.Join("download")) == torrent.source);
    EXPECT_GT(run.Last().peerDownloadedTotal, 0u);
}

// The large torrent from transmission-cli and aria2c found through opentracker; both seeds gone
// half-way, the web servers' per-piece files finish it. transmission-cli unchokes only at its
// next round, so aria2c is held to 2 MiB/s: alone it would hand over the whole swarm half first.
TEST_F(BtSessionTest, ALargeTorrentFromTwoClientsThenFromWebServers) {
    TestTorrent torrent;
    TransmissionSeed transmission;
    std::unique_ptr<RealClients::Background> aria2;
    if (!StartNginx() || !Prepare(torrent, 0, true) || !StartSeed(transmission, torrent, 0) ||
        !StartAria2Seed(aria2, torrent, 2048)) {
        return;
    }
    DownloaderSettings settings = Settings(m_folder.Join("download"));
    settings.directServerUrl = ServePieces(torrent);
    EngineRun run;
    run.engine.SetHttpDirectOff(true);  // the swarm alone at first
    ASSERT_EQ(run.Init(settings, torrent.info), 0);
    run.Start();
    const uint64_t total = torrent.source.size();
    const std::string fromTransmission = "127.0.0.1:" + std::to_string(transmission.Port());
    uint64_t transmissionBytes = 0;
    ASSERT_TRUE(WaitFor(
        [&] {
            const BtSessionStatus status = run.Last();
            for (const auto& peer : status.peers) {
                if (peer.address == fromTransmission) {
                    transmissionBytes = std::max(transmissionBytes, peer.downloaded);
                }
            }
            // Past half, transmission-cli's first bytes are still waited for, up to the last eighth.
            return (status.amountLeft <= total / 2 && transmissionBytes > 0) || status.amountLeft <= total / 8;
        },
        std::chrono::seconds(240)));
    EXPECT_GT(transmissionBytes, 0u) << "nothing came from transmission-cli";
    transmission.Stop();
    aria2.reset();
    run.engine.SetHttpDirectOff(false);
    ASSERT_TRUE(WaitFor([&] { return run.Last().finished == 1; }, std::chrono::seconds(240)));
    const uint64_t httpBytes = FinishComplete(run, torrent);
    EXPECT_GE(run.Last().peerDownloadedTotal, total / 2);
    EXPECT_GT(httpBytes, 0u);
}

}  // namespace
