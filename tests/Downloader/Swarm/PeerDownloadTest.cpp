// The request policy of the per-peer downloads over real piece storage, with links that record
// what each download would send its peer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "BitTorrent/StorageWrapper.h"
#include "Downloader/BitTorrent/StorageFixture.h"
#include "Support/TempFolder.h"
#include "Swarm/PeerDownload.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/SwarmEngine.h"

namespace {

using namespace Downloader;

constexpr uint32_t kPieceLength = 32768;
constexpr uint32_t kPieces = 40;

class Engine : public SwarmEngine {
public:
    bool IsFinished() const override { return false; }
    WatchState GetWatchState() const override { return WatchState::kNormal; }
    bool IsStopping() const override { return false; }
    bool AcceptConnection(uint32_t) override { return true; }
    void Log(const std::string&) override {}
    bool IsPeerDownloadPaused() const override { return paused; }
    bool paused = false;
};

class Link : public DownloadLink {
public:
    bool IsClosed() const override { return closed; }
    void Close() override { closed = true; }
    void SendInterested() override { sent.push_back("interested"); }
    void SendNotInterested() override { sent.push_back("not interested"); }
    void QueueRequest(uint32_t index, uint32_t begin, uint32_t length) override {
        queued.push_back(Request{index, begin, length});
    }
    void SendCancel(uint32_t index, uint32_t begin, uint32_t length) override {
        cancelled.push_back(Request{index, begin, length});
    }
    void DropQueuedRequests() override { queued.clear(); }
    bool IsLan() const override { return false; }
    void Log(const std::string&) override {}

    bool closed = false;
    std::vector<std::string> sent;
    std::vector<Request> queued;
    std::vector<Request> cancelled;
};

class PeerDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_payload = StorageTest::Content(size_t(kPieces) * kPieceLength, 7);
        ASSERT_TRUE(
            m_storage.InitializeFiles({{m_folder.Join("payload.bin"), int64_t(m_payload.size())}}, false, false));
        StorageWrapper::Options options;
        options.checkPauseMs = 0;
        ASSERT_TRUE(m_wrapper.Initialize(m_session, m_storage, StorageTest::PieceHashes(m_payload, kPieceLength),
                                         kPieceLength, options));
        m_picker = std::make_unique<PiecePicker>(kPieces, 4);
        m_downloads =
            std::make_unique<PeerDownloads>(m_engine, m_wrapper, *m_picker, 5, 55, 20.0, kPieces, m_meters, 30);
    }

    // A peer with every piece.
    PeerDownload& AddSeedPeer() {
        m_links.push_back(std::make_unique<Link>());
        PeerDownload& download = *m_downloads->MakeDownload(*m_links.back());
        Bitfield all(kPieces);
        for (uint32_t i = 0; i < kPieces; ++i)
            all.Set(PieceIndex(int32_t(i)), true);
        m_downloads->GotBitfield(download, all);
        return download;
    }
    Link& LinkOf(size_t i) { return *m_links[i]; }

    TestSupport::TempFolder m_folder;
    std::string m_payload;
    StorageTest::RecordingSession m_session;
    Storage m_storage;
    StorageWrapper m_wrapper;
    Engine m_engine;
    SessionMeters m_meters{20, 5};
    std::unique_ptr<PiecePicker> m_picker;
    std::vector<std::unique_ptr<Link>> m_links;
    std::unique_ptr<PeerDownloads> m_downloads;
};

TEST_F(PeerDownloadTest, RequestsStopAtTheBacklogAndAtTheLimitOverAllPeers) {
    std::vector<PeerDownload*> downloads;
    for (int i = 0; i < 12; ++i) {
        downloads.push_back(&AddSeedPeer());
        EXPECT_EQ(LinkOf(size_t(i)).sent, std::vector<std::string>{"interested"});
        m_downloads->GotUnchoke(*downloads.back());
    }
    EXPECT_EQ(m_downloads->TotalActiveRequests(), 55u);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(downloads[size_t(i)]->ActiveRequests(), 5u) << i;
    EXPECT_EQ(downloads[11]->ActiveRequests(), 0u);
    EXPECT_EQ(LinkOf(11).queued.size(), 0u);
}

TEST_F(PeerDownloadTest, ABlockNotAskedForOnlyCountsAsABlock) {
    PeerDownload& download = AddSeedPeer();
    m_downloads->GotUnchoke(download);
    ASSERT_EQ(LinkOf(0).queued.size(), 5u);
    // A piece none of the requests is for (the first pieces are picked at random).
    uint32_t other = 0;
    while (std::any_of(LinkOf(0).queued.begin(), LinkOf(0).queued.end(),
                       [other](const Request& r) { return r.index == other; }))
        ++other;
    const std::string block(16384, 'x');
    EXPECT_FALSE(m_downloads->GotPiece(download, PieceIndex(int32_t(other)), 0,
                                       reinterpret_cast<const uint8_t*>(block.data()), 16384));
    EXPECT_FALSE(download.IsSnubbed());
    EXPECT_EQ(download.ActiveRequests(), 5u);
    EXPECT_EQ(LinkOf(0).queued.size(), 5u);
    EXPECT_EQ(download.BadBlocks(), 0u);
}

TEST_F(PeerDownloadTest, WhilePausedEveryAttemptSaysNotInterested) {
    PeerDownload& first = AddSeedPeer();
    m_downloads->GotUnchoke(first);
    ASSERT_EQ(first.ActiveRequests(), 5u);
    // A peer with nothing: we never were interested in it.
    m_links.push_back(std::make_unique<Link>());
    PeerDownload& second = *m_downloads->MakeDownload(*m_links.back());
    m_downloads->GotBitfield(second, Bitfield(kPieces));
    m_downloads->GotUnchoke(second);
    EXPECT_TRUE(LinkOf(1).sent.empty());
    m_engine.paused = true;
    // The first's requests go to the others, whose attempt only says not interested.
    m_downloads->GotChoke(first);
    EXPECT_EQ(LinkOf(1).sent, std::vector<std::string>{"not interested"});
    EXPECT_TRUE(LinkOf(1).queued.empty());
    EXPECT_EQ(m_downloads->TotalActiveRequests(), 0u);
    // Unchoked again while paused: the attempt says not interested instead of asking.
    m_downloads->GotUnchoke(first);
    EXPECT_EQ(LinkOf(0).sent, (std::vector<std::string>{"interested", "not interested"}));
    EXPECT_TRUE(LinkOf(0).queued.empty());
}

TEST_F(PeerDownloadTest, RequestsAChokingPeerLeavesGoToTheOthers) {
    PeerDownload& first = AddSeedPeer();
    m_downloads->GotUnchoke(first);
    ASSERT_EQ(first.ActiveRequests(), 5u);
    const std::vector<Request> lost = LinkOf(0).queued;
    PeerDownload& second = AddSeedPeer();
    m_downloads->GotUnchoke(second);
    ASSERT_EQ(second.ActiveRequests(), 5u);
    LinkOf(1).queued.clear();
    m_downloads->GotChoke(first);
    EXPECT_EQ(first.ActiveRequests(), 0u);
    EXPECT_TRUE(LinkOf(0).queued.empty());
    // The second is at its backlog: it takes nothing more until a block of its own arrives.
    EXPECT_TRUE(LinkOf(1).queued.empty());
    // A third peer that unchokes asks first for the blocks the first one left.
    PeerDownload& third = AddSeedPeer();
    m_downloads->GotUnchoke(third);
    ASSERT_EQ(LinkOf(2).queued.size(), 5u);
    for (const Request& request : LinkOf(2).queued)
        EXPECT_NE(std::find(lost.begin(), lost.end(), request), lost.end());
}

// Once every block is asked for, the end game asks the other peers for the same blocks, and a
// block that arrives is cancelled with the others.
TEST_F(PeerDownloadTest, TheEndGameAsksEveryPeerAndCancelsWhatArrives) {
    m_downloads =
        std::make_unique<PeerDownloads>(m_engine, m_wrapper, *m_picker, 100, 200, 20.0, kPieces, m_meters, 30);
    PeerDownload& first = AddSeedPeer();
    PeerDownload& second = AddSeedPeer();
    m_downloads->GotUnchoke(first);
    ASSERT_EQ(first.ActiveRequests(), 80u);  // every block of the 40 pieces
    ASSERT_TRUE(m_wrapper.IsEndgame());
    m_downloads->GotUnchoke(second);
    ASSERT_EQ(second.ActiveRequests(), 80u);  // the same blocks again, in a random order
    const Request block = LinkOf(0).queued.front();
    LinkOf(1).queued.clear();  // as if sent: the cancel must go out as a message
    const std::string data = m_payload.substr(size_t(block.index) * kPieceLength + block.begin, block.length);
    EXPECT_FALSE(m_downloads->GotPiece(first, PieceIndex(int32_t(block.index)), block.begin,
                                       reinterpret_cast<const uint8_t*>(data.data()), block.length));
    EXPECT_EQ(LinkOf(1).cancelled, std::vector<Request>{block});
    EXPECT_EQ(second.ActiveRequests(), 79u);
    EXPECT_EQ(first.ActiveRequests(), 79u);
}

}  // namespace
