/*
 * Sets up a real piece storage, hash table and picker over a streamed file, so that requests from
 * the bridge run through the real serving code. Open builds them in order and gathers pointers to
 * them in m_parts, which both serving calls use. Has and BadFromStreaming take m_lock to read the
 * results.
 */
#include "Downloader/Glue/StreamingStorageEngine.h"

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Glue/StreamingServe.h"
#include "System/Thread/Sync.h"

namespace {

class Engine : public StreamingStorageEngine {
public:
    Engine() { CriticalSection::Init(&m_lock); }
    // The lock goes before the members do, so the bridge must have stopped serving this engine by
    // then.
    ~Engine() override { CriticalSection::Delete(&m_lock); }

    bool Open(const std::string& path, const std::string& content, int64_t pieceLength) {
        m_hashes = StorageTest::PieceHashes(content, size_t(pieceLength));
        StorageWrapper::Options options;
        options.checkHashes = false;
        options.report = &m_counters;
        // Each step runs only if the one before succeeded, and streaming mode is set before the
        // files are opened.
        if (!m_storage.EnableStreamingMode(pieceLength, pieceLength) ||
            !m_storage.InitializeFiles({{path, int64_t(content.size())}}, true, false) ||
            !m_wrapper.Initialize(m_session, m_storage, m_hashes, pieceLength, options)) {
            return false;
        }
        m_session.state = StorageWrapper::kStateRunning;
        // Made only now because the piece count comes from the initialized wrapper.
        m_picker = std::make_unique<Downloader::PiecePicker>(m_wrapper.PieceCount(), 4);
        m_parts.wrapper = &m_wrapper;
        m_parts.picker = m_picker.get();
        m_parts.engineLock = &m_lock;
        m_parts.pieceHashes = &m_hashes;
        m_parts.lastPieces = m_lastPieces;
        return true;
    }

    bool IsStopping() const override { return false; }
    // Always running, so the bridge need not hold requests back.
    uint32_t StreamingState() const override { return StreamingRequestBridge::kRunningState; }
    uint32_t StreamingDownloadRate() const override { return 0; }
    void ServeStreamingRequest(const StreamingRequest& request) override { ServeStreamingPieces(request, m_parts); }
    void ApplyStreamingPriorities() override { ApplyStreamingPieces(m_parts); }

    bool Has(int32_t piece) override {
        CriticalSection::ScopeLock hold(&m_lock);
        return m_wrapper.HasPiece(PieceIndex(piece));
    }
    uint32_t BadFromStreaming() override {
        CriticalSection::ScopeLock hold(&m_lock);
        return m_counters.badFromStreaming;
    }

private:
    CRITICAL_SECTION m_lock;
    std::string m_hashes;
    StorageTest::RecordingSession m_session;
    PieceReportCounters m_counters;
    Storage m_storage;
    StorageWrapper m_wrapper;  // destroyed before the storage, as the engine does
    std::unique_ptr<Downloader::PiecePicker> m_picker;
    // The piece held back for each request kind, -1 for none: after pieces 0 to 2, piece 2 waits
    // here.
    int32_t m_lastPieces[2] = {-1, -1};
    StreamingServeParts m_parts;
};

}  // namespace

std::unique_ptr<StreamingStorageEngine> StreamingStorageEngine::Open(const std::string& path,
                                                                     const std::string& content, int64_t pieceLength) {
    auto engine = std::make_unique<Engine>();
    if (!engine->Open(path, content, pieceLength)) {
        return nullptr;
    }
    return engine;
}
