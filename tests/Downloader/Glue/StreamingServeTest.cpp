// The engine's side of streaming requests on a real piece storage and picker: which pieces a
// request serves and how wanted pieces are raised in the picker. Arrived pieces are shown with
// the streaming layer itself (StreamingRequestBridgeTest).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Glue/StreamingServe.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "System/Thread/Sync.h"

namespace {

using namespace StorageTest;

constexpr uint32_t kPieceLength = 16384;
constexpr int64_t kLength = 5 * kPieceLength + 100;  // six pieces, the last one short

std::mutex g_openLock;
std::vector<std::pair<std::string, File::Handle>> g_opened;

// Records the handle of every file opened through the stack.
bool SpyOpen(File::Layer* layer, File::OpParams* params) {
    const bool opened = layer->below->ops[File::kOpOpen](layer->below, params);
    if (opened && params->path) {
        std::lock_guard<std::mutex> hold(g_openLock);
        g_opened.emplace_back(params->path, params->handle);
    }
    return opened;
}

// The handle of the last open of a path that holds the name.
File::Handle LastOpened(const std::string& name) {
    std::lock_guard<std::mutex> hold(g_openLock);
    for (auto entry = g_opened.rbegin(); entry != g_opened.rend(); ++entry) {
        if (entry->first.find(name) != std::string::npos) {
            return entry->second;
        }
    }
    return nullptr;
}

std::vector<int32_t> Values(const std::vector<PieceIndex>& pieces) {
    std::vector<int32_t> values;
    for (PieceIndex piece : pieces) {
        values.push_back(piece.Value());
    }
    return values;
}

TEST(StreamingServe, ALastPieceWaitsForALaterRequestOfItsKind) {
    struct Step {
        std::vector<int32_t> pieces;
        std::vector<int32_t> served;
    };
    const Step steps[] = {
        {{0, 1, 2}, {0, 1}},  // 2 waits
        {{2}, {}},            // the remembered piece alone serves nothing
        {{2, 3}, {2}},
        {{7}, {3}},        // a jump serves the one held back
        {{5, 6}, {7, 5}},  // going back does too
        {{}, {}},
    };
    int32_t last = -1;
    for (const Step& step : steps) {
        std::vector<PieceIndex> pieces;
        for (int32_t value : step.pieces) {
            pieces.push_back(PieceIndex(value));
        }
        EXPECT_EQ(Values(TakePiecesToServe(pieces, last)), step.served) << "after " << last;
    }
    EXPECT_EQ(last, 6);
}

class StreamingServeStorage : public ::testing::Test {
protected:
    void SetUp() override {
        static const bool pushed = (TestSupport::PushFileLayer({{File::kOpOpen, &SpyOpen}}), true);
        (void)pushed;
        CriticalSection::Init(&m_engineLock);
        m_payload = Content(size_t(kLength), 7);
        m_hashes = PieceHashes(m_payload, kPieceLength);
        m_files = {{m_folder.Join("game.dat"), kLength}};
        ASSERT_TRUE(m_storage.InitializeFiles(m_files, false, false));
        m_handle = LastOpened("game.dat");
        ASSERT_NE(m_handle, nullptr);
        ASSERT_TRUE(m_wrapper.Initialize(m_session, m_storage, m_hashes, kPieceLength, StorageWrapper::Options()));
        m_session.state = StorageWrapper::kStateRunning;
        m_parts.wrapper = &m_wrapper;
        m_parts.picker = &m_picker;
        m_parts.timeLeft = &m_timeLeft;
        m_parts.engineLock = &m_engineLock;
        m_parts.pieceHashes = &m_hashes;
        m_parts.lastPieces = m_lastPieces;
    }

    void TearDown() override { CriticalSection::Delete(&m_engineLock); }

    void Serve(uint32_t kind, int64_t offset, uint32_t length) {
        StreamingRequest request;
        request.kind = kind;
        request.handle = m_handle;
        request.offset = uint64_t(offset);
        request.length = length;
        ServeStreamingPieces(request, m_parts);
    }

    std::vector<int32_t> Priorities() {
        ApplyStreamingPieces(m_parts);
        return Values(m_picker.PriorityList());
    }

    TestSupport::TempFolder m_folder;
    std::string m_payload;
    std::string m_hashes;
    std::vector<TorrentFileEntry> m_files;
    RecordingSession m_session;
    Storage m_storage;
    StorageWrapper m_wrapper;
    Downloader::PiecePicker m_picker{6, 4};
    Downloader::TimeLeftEstimator m_timeLeft{kLength};
    CRITICAL_SECTION m_engineLock;
    int32_t m_lastPieces[2] = {-1, -1};
    StreamingServeParts m_parts;
    File::Handle m_handle = nullptr;
};

TEST_F(StreamingServeStorage, WantedRangesRaiseTheirMissingPiecesOnceApplied) {
    Serve(StreamingRequest::kWanted, 0, 2 * kPieceLength + 1);  // pieces 0 to 2
    EXPECT_TRUE(m_picker.PriorityList().empty());               // pending until applied
    EXPECT_EQ(Priorities(), (std::vector<int32_t>{0, 1}));

    Serve(StreamingRequest::kWanted, 2 * kPieceLength + 5, 10);  // only the remembered piece
    EXPECT_EQ(Priorities(), (std::vector<int32_t>{0, 1}));

    // Piece 3 is present already: of pieces 4 (held back), 3, 4 only 4 is raised.
    std::string piece3 = m_payload.substr(3 * kPieceLength, kPieceLength);
    ASSERT_TRUE(m_wrapper.PieceReceived(PieceIndex(3), 0, piece3.data(), kPieceLength, false));
    Serve(StreamingRequest::kWanted, 4 * kPieceLength, 100);
    Serve(StreamingRequest::kWanted, 3 * kPieceLength, 3 * kPieceLength);
    EXPECT_EQ(Priorities(), (std::vector<int32_t>{0, 1, 2, 4}));

    StreamingRequest foreign;
    foreign.handle = reinterpret_cast<File::Handle>(0x1234);
    foreign.length = 100;
    ServeStreamingPieces(foreign, m_parts);  // a file the download does not hold
    EXPECT_EQ(m_lastPieces[StreamingRequest::kWanted], 5);
}

}  // namespace
