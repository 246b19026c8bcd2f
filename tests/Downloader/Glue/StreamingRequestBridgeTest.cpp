// The streaming request bridge under the real streaming layer: ranges that streaming queues and
// stores reach the engine through the hooks the bridge installs, wanted ones first, only while
// the engine runs, and nothing after a stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Glue/StreamingStorageEngine.h"
#include "Glue/StreamingRequestBridge.h"
#include "packages/streaming/StreamingFixture.h"

namespace {

using StreamingTest::LocalManifest;
using StreamingTest::Pattern;
using StreamingTest::WriteHostFile;

constexpr auto kLimit = std::chrono::seconds(30);
constexpr size_t kSize = 40 * 16384;

// An engine that records what the bridge hands it: 'W' and 'A' with the request, 'P' for the
// priorities applied.
class RecordingEngine final : public StreamingEngine {
public:
    struct Entry {
        char what;
        StreamingRequest request;
    };

    bool IsStopping() const override { return stopping.load(); }
    uint32_t StreamingState() const override { return state.load(); }
    uint32_t StreamingDownloadRate() const override { return rate.load(); }
    void ServeStreamingRequest(const StreamingRequest& request) override {
        Add({request.kind == StreamingRequest::kWanted ? 'W' : 'A', request});
    }
    void ApplyStreamingPriorities() override { Add({'P', StreamingRequest()}); }

    // False when fewer arrived within the limit.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, kLimit, [&] { return m_log.size() >= count; });
    }
    std::vector<Entry> Log() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_log;
    }

    std::atomic<bool> stopping{false};
    std::atomic<uint32_t> state{1};
    std::atomic<uint32_t> rate{0};

private:
    void Add(const Entry& entry) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_log.push_back(entry);
        m_changed.notify_all();
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Entry> m_log;
};

// True once the queue holds at least count requests, within the limit.
bool WaitForQueued(uint32_t kind, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (StreamingRequestBridge::Instance().QueuedCount(kind) < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class StreamingBridgeTest : public StreamingTest::StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        const std::string source = folder().Join("source");
        ASSERT_EQ(system(("mkdir -p '" + source + "'").c_str()), 0);
        WriteHostFile(source + "/game.dat", Pattern(kSize, 3));
        ASSERT_TRUE(Start(LocalManifest(source, "game.dat", kSize)));
        ASSERT_TRUE(File::Open(folder().Join("game.dat").c_str(), File::kOpenReadExisting, m_handle));
    }

    void TearDown() override {
        for (RecordingEngine& engine : m_engines) {
            StreamingRequestBridge::Instance().StopFor(&engine);
        }
        if (m_handle) {
            EXPECT_TRUE(File::Close(m_handle));
        }
        StreamingFixture::TearDown();
    }

    // The fixture owns the engines: a worker may still call one until TearDown stops it.
    RecordingEngine& NewEngine() { return m_engines.emplace_back(); }
    static bool StartBridge(RecordingEngine& engine) { return StreamingRequestBridge::Instance().Start(&engine); }

    // Reads a range of the streamed file, which fetches and stores what is missing first.
    bool Read(int64_t offset, uint32_t length) {
        std::string buffer(length, '\0');
        uint32_t count = length;
        return File::ReadFromOffset(m_handle, &buffer[0], offset, count, 0) && count == length;
    }

    // Queues a range of the streamed file as a prefetch does (named by its offset: a name
    // already queued is not queued again).
    bool Prefetch(int64_t offset, int64_t size) {
        return Halvorix::Streaming::QueueRange(m_handle, offset, size, 2, ("range " + std::to_string(offset)).c_str());
    }

    File::Handle m_handle = nullptr;
    std::deque<RecordingEngine> m_engines;
};

TEST_F(StreamingBridgeTest, RangesWaitForTheRunningEngineAndWantedOnesComeFirst) {
    RecordingEngine& engine = NewEngine();
    ASSERT_TRUE(StartBridge(engine));
    ASSERT_TRUE(Prefetch(0, 3 * 16384));
    ASSERT_TRUE(Prefetch(20 * 16384, 16384));
    // Queueing tells the bridge at once; the background thread then fetches and stores each
    // piece. The bridge only queues while the engine initialises.
    const size_t wanted = StreamingRequestBridge::Instance().QueuedCount(StreamingRequest::kWanted);
    EXPECT_GE(wanted, 2u);
    ASSERT_TRUE(WaitForQueued(StreamingRequest::kArrived, wanted));
    const size_t arrived = StreamingRequestBridge::Instance().QueuedCount(StreamingRequest::kArrived);
    EXPECT_TRUE(engine.Log().empty());

    engine.state = StreamingRequestBridge::kRunningState;
    ASSERT_TRUE(engine.WaitFor(wanted + 1 + arrived));
    std::string order;
    uint64_t wantedBytes = 0;
    uint64_t arrivedBytes = 0;
    for (const RecordingEngine::Entry& entry : engine.Log()) {
        order += entry.what;
        if (entry.what != 'P') {
            EXPECT_EQ(entry.request.handle, m_handle);  // the handle that opened the file
            (entry.what == 'W' ? wantedBytes : arrivedBytes) += entry.request.length;
        }
    }
    EXPECT_EQ(order, std::string(wanted, 'W') + "P" + std::string(arrived, 'A'));
    EXPECT_GE(wantedBytes, 4u * 16384);
    EXPECT_EQ(arrivedBytes, wantedBytes);
}

TEST_F(StreamingBridgeTest, NothingIsQueuedAfterAStopAndARestartedEngineIsServedAgain) {
    RecordingEngine& first = NewEngine();
    first.state = StreamingRequestBridge::kRunningState;
    ASSERT_TRUE(StartBridge(first));
    RecordingEngine& other = NewEngine();
    EXPECT_FALSE(StreamingRequestBridge::Instance().Start(&other));  // one engine at a time
    ASSERT_TRUE(Prefetch(0, 16384));
    ASSERT_TRUE(first.WaitFor(3));  // wanted, priorities, arrived

    StreamingRequestBridge::Instance().StopFor(&other);  // not the served engine: nothing
    EXPECT_TRUE(StreamingRequestBridge::Instance().IsActive());
    StreamingRequestBridge::Instance().StopFor(&first);
    EXPECT_FALSE(StreamingRequestBridge::Instance().IsActive());
    const size_t servedBefore = first.Log().size();
    ASSERT_TRUE(Read(5 * 16384, 16384));  // queued, fetched and stored: both hooks called

    EXPECT_EQ(StreamingRequestBridge::Instance().QueuedCount(StreamingRequest::kWanted), 0u);
    EXPECT_EQ(StreamingRequestBridge::Instance().QueuedCount(StreamingRequest::kArrived), 0u);
    EXPECT_EQ(first.Log().size(), servedBefore);

    RecordingEngine& restarted = NewEngine();
    restarted.state = StreamingRequestBridge::kRunningState;
    ASSERT_TRUE(StartBridge(restarted));
    ASSERT_TRUE(Prefetch(30 * 16384, 16384));
    ASSERT_TRUE(restarted.WaitFor(3));
}

TEST_F(StreamingBridgeTest, AnEngineWhoseStopFlagIsUpGetsNothing) {
    RecordingEngine& engine = NewEngine();
    engine.state = StreamingRequestBridge::kRunningState;
    ASSERT_TRUE(StartBridge(engine));
    engine.stopping = true;
    ASSERT_TRUE(Read(0, 3 * 16384));
    EXPECT_EQ(StreamingRequestBridge::Instance().QueuedCount(StreamingRequest::kWanted), 0u);
    EXPECT_EQ(StreamingRequestBridge::Instance().QueuedCount(StreamingRequest::kArrived), 0u);
    StreamingRequestBridge::Instance().StopFor(&engine);  // the worker ended by itself
    EXPECT_TRUE(engine.Log().empty());
}

// What streaming fetched and stored becomes the torrent's: each stored piece is read back through
// the download's own storage and taken in when its hash matches, the damaged one is not.
TEST_F(StreamingBridgeTest, StoredRangesBecomeVerifiedPiecesOfTheDownload) {
    const std::string content = Pattern(kSize, 3);
    std::string damaged = content;
    damaged[5 * 16384 + 10] ^= 0x20;
    WriteHostFile(folder().Join("source") + "/game.dat", damaged);
    std::unique_ptr<StreamingStorageEngine> opened =
        StreamingStorageEngine::Open(folder().Join("game.dat"), content, 16384);
    ASSERT_NE(opened, nullptr);
    StreamingStorageEngine& engine = *opened;
    ASSERT_TRUE(StreamingRequestBridge::Instance().Start(&engine));
    EXPECT_TRUE(Read(0, 7 * 16384));  // the reader gets what the server has

    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    // The read comes as two ranges, pieces 0-3 and 4-6, arriving in either order: the last piece
    // of the range that arrives later waits for a later range.
    const auto settled = [&engine] {
        return engine.Has(0) && engine.Has(1) && engine.Has(2) && engine.Has(4) && (engine.Has(3) || engine.Has(6)) &&
               engine.BadFromStreaming() != 0;
    };
    while (!settled() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    StreamingRequestBridge::Instance().StopFor(&engine);
    for (int32_t piece : {0, 1, 2, 4}) {
        EXPECT_TRUE(engine.Has(piece)) << piece;
    }
    EXPECT_FALSE(engine.Has(5));  // its data does not match the torrent
    EXPECT_EQ(engine.BadFromStreaming(), 1u);
    EXPECT_NE(engine.Has(3), engine.Has(6)) << "one range's last piece waits";
    // Taking the pieces in wrote nothing over what streaming stored.
    std::string back;
    ASSERT_TRUE(StreamingTest::ReadStreamed(folder().Join("game.dat"), 7 * 16384, back));
    EXPECT_TRUE(back == damaged.substr(0, 7 * 16384));
}

TEST_F(StreamingBridgeTest, TheDownloadIsFastAbove5000BytesASecond) {
    RecordingEngine& engine = NewEngine();
    engine.rate = 9000;
    EXPECT_FALSE(StreamingRequestBridge::IsDownloadFast());  // no engine served
    ASSERT_TRUE(StartBridge(engine));
    const struct {
        uint32_t rate;
        bool fast;
    } cases[] = {{0, false}, {5000, false}, {5001, true}, {1000000, true}};
    for (const auto& c : cases) {
        engine.rate = c.rate;
        EXPECT_EQ(StreamingRequestBridge::IsDownloadFast(), c.fast) << c.rate;
    }
}

}  // namespace
