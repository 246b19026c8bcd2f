// A tracker that names its peers by host name, against a name server that answers no query: the
// run from the seed named after them, on loopback in a network of the test's own.
#include <set>

#include "Downloader/EngineSession/BtSessionFixture.h"

namespace {

using namespace BtSessionTests;

// A tracker naming peers by host name, with a name server that takes every query and answers
// none (each lookup waits 30 s): the names stand in no one's way, so the seed named after them
// delivers at once, and at most eight names of one reply are queued and looked up.
TEST_F(BtSessionTest, PeersNamedByHostNameBeforeTheSeedDelayNothingAndEightAreLookedUpAtMost) {
    bool inside = false;
    TestSupport::EnterSilentNameServerNetwork(inside);
    if (!inside) {
        return;
    }
    TestTorrent torrent;
    if (!Prepare(torrent)) {
        return;
    }
    TransmissionSeed seed;
    if (!StartSeed(seed, torrent, 0)) {
        return;
    }
    TestSupport::ScriptedTracker tracker;
    std::string error;
    if (!tracker.Start(m_folder.Path(), error)) {
        TestSupport::Unavailable(error);
        return;
    }
    const char* queries = std::getenv("HX_DNS_QUERIES");
    ASSERT_NE(queries, nullptr);
    const struct {
        int names;
        int lookedUp;
    } rows[] = {{4, 4}, {20, 8}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.names) + " names");
        WriteBytes(queries, "");
        EngineRun run;
        const std::string folder = m_folder.Join("download" + std::to_string(row.names));
        DownloaderSettings settings = Settings(folder);
        settings.trackerText = tracker.Url("/named/" + std::to_string(row.names) + "/" + std::to_string(seed.Port()));
        ASSERT_EQ(run.Init(settings, torrent.info), 0);
        run.Start(false);
        ASSERT_TRUE(WaitFor([&] { return run.engine.QueuedPeers() > 0; }, std::chrono::seconds(20)));
        EXPECT_EQ(run.engine.QueuedPeers(), size_t(row.lookedUp + 1));
        // The manager's feed, every 50 ms. The seed unchokes within its 10 s round: bytes come
        // within 20 s, where one lookup alone would wait 30.
        auto fed = [&](auto done) {
            return [&run, done] {
                run.engine.ConnectQueuedPeers();
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                return done();
            };
        };
        EXPECT_TRUE(WaitFor(fed([&] { return run.Last().peerDownloadedTotal > 0; }), std::chrono::seconds(20)))
            << "nothing from the seed within 20 s";
        EXPECT_TRUE(WaitFor(fed([&] { return run.Last().finished == 1; })));
        run.Finish();
        EXPECT_TRUE(torrent.Payload(folder) == torrent.source);
        std::set<std::string> asked;
        std::istringstream lines(ReadBytes(queries));
        for (std::string line; std::getline(lines, line);) {
            asked.insert(line.substr(0, line.find(".silent.test")));  // with any search domain after it
        }
        std::set<std::string> expected;
        for (int i = 1; i <= row.lookedUp; ++i) {
            expected.insert("peer" + std::to_string(i));
        }
        EXPECT_EQ(asked, expected);
    }
}

}  // namespace
