// The facade with the real engine: two downloads, each from a transmission-cli seed on loopback that a
// tracker of the test names, run by their sessions under the manager until both are complete and
// their files equal the seeds', then switched to upload only and back, and destroyed while they
// run. The facade's manager starts once per process, so this is a test program of its own, and the
// test runs in a process of its own, so that it holds repeated.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Glue/StatsReceiver.h"
#include "Downloader/HXBitTorrent/FreshProcess.h"
#include "Downloader/HXBitTorrent/StopSocketLayer.h"
#include "Downloader/Swarm/RealClients.h"
#include "Glue/StatsPing.h"
#include "HXBitTorrent/HXBitTorrent.h"
#include "System/Net/Net.h"
#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"
#include "System/URL/UrlServerFixture.h"

namespace {

constexpr uint32_t kDownloadWaitMs = 180000;

// True once something accepts connections on the loopback port, within 60 s: the engine asks
// each peer of a reply once, and the next announce is half an hour away.
bool Listening(int port) {
    for (int round = 0; round < 600; ++round) {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = Net::kLoopbackAddress;
        address.sin_port = htons(u_short(port));
        SOCKET probe = INVALID_SOCKET;
        if (Net::Connect(address, probe, Net::kKeepBufferSize, Net::kKeepBufferSize, true)) {
            (void)Net::CloseSocket(probe, true);  // only the answer was wanted
            return true;
        }
        (void)Thread::Sleep(100);
    }
    return false;
}

// An announce reply naming one peer on loopback.
std::string PeerReply(int port) {
    const char peer[6] = {127, 0, 0, 1, char(port >> 8), char(port & 0xFF)};
    return "d8:intervali1800e5:peers6:" + std::string(peer, sizeof peer) + "e";
}

// One download: the seed's files, its tracker and seed, and the item downloading it.
struct Download {
    std::string name;
    std::string content;
    std::string torrent;
    std::string destination;
    std::string infoHash;  // as the report names it
    TestSupport::StatsReceiver tracker;
    RealClients::TransmissionSeed seed;
    DOWNLOAD_ITEM* item = nullptr;
    HANDLE complete = nullptr;
    HANDLE finished = nullptr;
};

class FacadeSeedsTest : public TestSupport::UrlServerTest {
protected:
    // The seed's folder, torrent, tracker and running seed.
    bool Prepare(Download& download, int index) {
        const std::string root = folder().Join("download" + std::to_string(index));
        const std::string seedFolder = root + "/seed";
        download.name = "payload" + std::to_string(index) + ".bin";
        download.content = StorageTest::Content(600000 + size_t(index) * 350000, uint32_t(index + 3));
        download.torrent = root + "/" + download.name + ".torrent";
        download.destination = root + "/install";
        if (std::system(("mkdir -p '" + seedFolder + "' '" + download.destination + "'").c_str()) != 0) {
            return false;
        }
        StorageTest::WriteBytes(seedFolder + "/" + download.name, download.content);
        std::string error;
        if (!download.tracker.Start(root, "tracker", error)) {
            Unavailable(error);
            return false;
        }
        const int seedPort = TestSupport::FreeLoopbackPort();  // once the tracker has its own
        download.tracker.SetReply(PeerReply(seedPort));
        const std::string make = "mktorrent -l 16 -a '" + download.tracker.Url() + "' -o '" + download.torrent + "' '" +
                                 seedFolder + "/" + download.name + "' >/dev/null 2>&1";
        if (std::system(make.c_str()) != 0) {
            Unavailable("mktorrent could not make the torrent");
            return false;
        }
        if (!RealClients::HaveTool("transmission-cli")) {
            Unavailable("transmission-cli is not installed");
            return false;
        }
        if (!download.seed.Start(root, download.torrent, seedFolder, seedPort) || !Listening(seedPort)) {
            ADD_FAILURE() << "transmission-cli did not seed: " << download.seed.Log();
            return false;
        }
        // It seeds; its announce reaches the tracker too.
        for (int round = 0; round < 600 && download.tracker.Requests().empty(); ++round) {
            (void)Thread::Sleep(100);
        }
        return true;
    }
};

// The figure of a report item: "<name>,<digits>".
uint64_t ReportFigure(const std::string& report, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(report, match, std::regex("[,=]" + name + ",(\\d+)"))) {
        ADD_FAILURE() << name << " missing in " << report;
        return 0;
    }
    return std::stoull(match[1]);
}

TEST_F(FacadeSeedsTest, TwoDownloadsFromRealSeeds) {
    EXPECT_TRUE(FacadeProcess::PassesInAFreshProcess("FacadeSeedsTest.DISABLED_TwoDownloadsFromRealSeedsAlone"));
}

TEST_F(FacadeSeedsTest, DISABLED_TwoDownloadsFromRealSeedsAlone) {
    ASSERT_TRUE(CHXBitTorrent::Init());
    // The reports go to the stats tracker of the items' locale, here on loopback.
    TestSupport::StatsReceiver statsTracker;
    std::string error;
    if (!statsTracker.Start(folder().Path(), "stats", error)) {
        Unavailable(error);
        return;
    }
    Tracker::SetStatsEndpoint(Tracker::kStatsUs, statsTracker.Url());
    Download downloads[2];
    for (int i = 0; i < 2; ++i) {
        if (!Prepare(downloads[i], i)) {
            return;
        }
    }
    for (Download& download : downloads) {
        download.item = CHXBitTorrent::CreateItem(download.torrent.c_str(), download.destination.c_str());
        ASSERT_NE(download.item, nullptr);
        // No port mapping: its gateway search would go out on the host's network.
        download.item->session->ChangeSettings([](DownloaderSettings& settings) { settings.upnpMode = 0; });
        CHXBitTorrent::SetProductInfo(download.item, "QKEN", "27", "enUS");
        ASSERT_TRUE(CHXBitTorrent::SetOption(download.item, CHXBitTorrent::kOptionPieceStateFile, "\1"));
        ASSERT_TRUE(Event::Create(&download.complete));
        ASSERT_TRUE(Event::Create(&download.finished));
        ASSERT_TRUE(CHXBitTorrent::SetCallbacks(download.item, download.complete, nullptr, download.finished, nullptr,
                                                nullptr));
    }
    HANDLE allComplete = nullptr;
    ASSERT_TRUE(Event::Create(&allComplete));
    ASSERT_TRUE(
        CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, allComplete, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(CHXBitTorrent::Start());
    EXPECT_FALSE(CHXBitTorrent::Start());

    for (Download& download : downloads) {
        ASSERT_NE(Event::WaitTimeout(kDownloadWaitMs, &download.complete), nullptr) << download.name;
        // Two downloads keep a folder each, where the single file goes by its name.
        EXPECT_TRUE(StorageTest::ReadBytes(download.destination + "/" + download.name) == download.content)
            << download.name;
        BtSessionStatus status;
        download.item->session->GetStatus(status);
        EXPECT_TRUE(status.finished);
        EXPECT_EQ(status.totalLength, download.content.size());
        download.infoHash = status.infoHashText;
    }
    ASSERT_NE(Event::WaitTimeout(kDownloadWaitMs, &allComplete), nullptr);

    for (Download& download : downloads) {
        CHXBitTorrent::Resume(download.item, true);  // upload only, as after the install
        CHXBitTorrent::Pause(download.item);
        EXPECT_FALSE(CHXBitTorrent::IsReady(download.item));  // still running, uploading
        EXPECT_TRUE(CHXBitTorrent::DestroyItem(download.item));
        EXPECT_NE(Event::WaitTimeout(kDownloadWaitMs, &download.finished), nullptr);
        EXPECT_FALSE(download.tracker.Requests().empty());
        (void)Event::Close(&download.complete);
        (void)Event::Close(&download.finished);
    }
    ASSERT_TRUE(CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    (void)Event::Close(&allComplete);

    // Each run's report, with the product texts and what came from the seed.
    for (const Download& download : downloads) {
        SCOPED_TRACE(download.name);
        std::string report;
        for (const std::string& target : statsTracker.Requests()) {
            if (target.find(",ti," + download.infoHash) != std::string::npos) {
                report = target;
            }
        }
        ASSERT_FALSE(report.empty()) << ::testing::PrintToString(statsTracker.Requests());
        EXPECT_NE(report.find("&stats=app=QKEN,ver=27,lang=enUS,msg=bg,"), std::string::npos) << report;
        EXPECT_GE(ReportFigure(report, "dn"), download.content.size());
        EXPECT_EQ(ReportFigure(report, "dnp2p"), ReportFigure(report, "dn"));
        EXPECT_EQ(ReportFigure(report, "dnd"), 0u);  // no web server in these runs
        EXPECT_EQ(ReportFigure(report, "dnb"), 0u);
    }
}

}  // namespace
