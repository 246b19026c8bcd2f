// The background download with a fake transport and a fake pause: how reads are split between
// the two threads, which levels are served when, the pacing of level 6, retries that back off
// and failures that are reported as failures.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "StreamingFixture.h"

using namespace StreamingTest;

namespace {

// StatusTextAndProgress checks that this equals the library's own block size; the offsets and
// counts below are built on it.
constexpr uint32_t kBlock = 16384;
constexpr size_t kSize = 40 * kBlock;

struct Fetch {
    int64_t offset;
    uint32_t length;
};

// Guards g_fetches, g_pauses and g_progress, which the hooks fill from the download threads while
// a test reads them.
std::mutex g_lock;
std::vector<Fetch> g_fetches;
std::vector<uint32_t> g_pauses;
std::atomic<bool> g_fail{false};
std::atomic<bool> g_busy{false};
// Counts calls of the stored hook, not blocks or bytes.
std::atomic<int> g_stored{0};
// What the fake server holds. It is read without the lock, so it may change only while no download
// can run.
std::string g_content;
// A background download that is slow and then fails: the next fetch holds a while, then fails.
std::atomic<bool> g_holdNext{false};
// Stays true after the held fetch has failed, so a test can still tell afterwards that it took
// place.
std::atomic<bool> g_holding{false};
// The next queued chunk first lets the background threads run and waits for the held fetch.
std::atomic<bool> g_startBackgroundAtNextQueue{false};

// Records the request before deciding its outcome, so failed attempts appear in g_fetches too. The
// range asked for must lie within g_content.
bool FakeFetch(const std::string&, void* buffer, uint64_t, int64_t offset, uint32_t length) {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_fetches.push_back({offset, length});
    }
    // The exchange takes the flag, so exactly one fetch is held however many threads arrive. The
    // sleep comes after the lock is released, and other fetches go on meanwhile.
    if (g_holdNext.exchange(false)) {
        g_holding.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return false;
    }
    if (g_fail.load())
        return false;
    std::memcpy(buffer, g_content.data() + offset, length);
    return true;
}

// Returns at once: the tests look at the lengths asked for and do not spend the time.
void FakePause(uint32_t milliseconds) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_pauses.push_back(milliseconds);
}

void OnStored(File::Handle, uint64_t, uint32_t) {
    g_stored.fetch_add(1);
}
bool IsBusy() {
    return g_busy.load();
}

// Waits about three seconds at most, 300 times 10 ms, and looks once more after the last sleep.
// The condition may take g_lock itself, so the caller must not hold it.
template <typename Condition>
bool WaitFor(Condition condition) {
    for (int i = 0; i < 300; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// Holds up the thread that queues until a background thread is inside the held fetch. That fixes
// the order of the two, which would otherwise be a race.
void OnQueued(File::Handle, uint64_t, uint32_t) {
    if (g_startBackgroundAtNextQueue.exchange(false)) {
        Halvorix::Streaming::EnableBackgroundDownload(true, false);
        (void)WaitFor([] { return g_holding.load(); });
    }
}

class BackgroundTest : public StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        // Filled before Start, from which point fetches may ask for it.
        g_content = Pattern(kSize, 3);
        {
            std::lock_guard<std::mutex> hold(g_lock);
            g_fetches.clear();
            g_pauses.clear();
        }
        // These are globals and outlive a test, so what an earlier one left set must be cleared
        // before streaming starts.
        g_fail.store(false);
        g_busy.store(false);
        g_stored.store(0);
        g_holdNext.store(false);
        g_holding.store(false);
        g_startBackgroundAtNextQueue.store(false);
        Streaming::SetDownloaderHooks(&OnStored, &OnQueued, &IsBusy);
        Streaming::SetRangeFetcher(&FakeFetch);
        Streaming::SetBackgroundClock(nullptr, &FakePause);
        // The 7 comes back as level 4's pause in BusyHookPacesLevelSixOnly and from
        // GetBgPreloadSleep in the last test.
        ASSERT_TRUE(Start("file=game.dat\nsize=" + std::to_string(kSize) +
                          "\nfileversion=1\nparameter=bgpreloadsleep\n"
                          "value=7\n"));
        ASSERT_TRUE(File::Open(folder().Join("game.dat").c_str(), File::kOpenReadExisting, m_handle));
    }
    void TearDown() override {
        // The handle is still null when SetUp stopped early. EXPECT rather than ASSERT, because an
        // ASSERT would return before the base TearDown.
        if (m_handle) {
            EXPECT_TRUE(File::Close(m_handle));
        }
        StreamingFixture::TearDown();
    }
    // Returns a copy made under the lock, so a test can go through it while downloads continue.
    std::vector<Fetch> Fetches() {
        std::lock_guard<std::mutex> hold(g_lock);
        return g_fetches;
    }
    std::vector<uint32_t> Pauses() {
        std::lock_guard<std::mutex> hold(g_lock);
        return g_pauses;
    }
    // True only if the read succeeds, delivers the full length and matches the server's content
    // byte for byte.
    bool ReadAt(int64_t offset, uint32_t length) {
        std::string buffer(length, '\0');
        uint32_t count = length;
        return File::ReadFromOffset(m_handle, buffer.data(), offset, count, 0) && count == length &&
               buffer == g_content.substr(size_t(offset), length);
    }

    File::Handle m_handle = nullptr;
};

TEST_F(BackgroundTest, ThreeBlocksOneRequestFourBlocksTwo) {
    ASSERT_TRUE(ReadAt(0, 3 * kBlock));
    std::vector<Fetch> fetches = Fetches();
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].length, 3 * kBlock);

    // Starts 5 bytes into block 10 and ends 5 bytes before the end of block 13. Whole blocks are
    // fetched, so all four are needed, split two and two.
    ASSERT_TRUE(ReadAt(10 * kBlock + 5, 4 * kBlock - 10));
    fetches = Fetches();
    ASSERT_EQ(fetches.size(), 3u);
    // The two halves may arrive in either order, so they are sorted by offset. Entry 0 belongs to
    // the first read and stays in place.
    std::sort(fetches.begin() + 1, fetches.end(), [](const Fetch& a, const Fetch& b) { return a.offset < b.offset; });
    EXPECT_EQ(fetches[1].offset, 10 * kBlock);
    EXPECT_EQ(fetches[1].length, 2 * kBlock);
    EXPECT_EQ(fetches[2].offset, 12 * kBlock);
    EXPECT_EQ(fetches[2].length, 2 * kBlock);

    // Stored data is read again without a fetch; the stored hook saw every store.
    ASSERT_TRUE(ReadAt(0, 14 * kBlock));
    EXPECT_EQ(Fetches().size(), 5u) << "the seven blocks between the reads come in two requests";
    EXPECT_GE(g_stored.load(), 3);
}

TEST_F(BackgroundTest, BackgroundLevelsWaitForTheSwitch) {
    Halvorix::Streaming::EnableBackgroundDownload(false, true);
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 0, 2 * kBlock, 5, "game.dat"));
    // The length counts blocks, not calls: one call for two blocks makes 2.
    EXPECT_EQ(Streaming::GetQueueLength(5), 2u);
    // That nothing happens cannot be polled for, so the test gives the threads a fixed time in
    // which to go wrong.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(Streaming::GetQueueLength(5), 2u) << "level 5 is not served while background download is off";
    EXPECT_TRUE(Fetches().empty());
    EXPECT_EQ(Streaming::GetQueueState(5), 2u) << "the install script's name for the same count";
    EXPECT_EQ(Streaming::GetQueueState(7), 0u) << "no such queue";
    EXPECT_EQ(Streaming::GetQueueState(-1), 0u);

    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 20 * kBlock, kBlock, 3, "other"));
    EXPECT_TRUE(WaitFor([] { return Streaming::GetQueueLength(3) == 0; })) << "level 3 is served";

    // Queued again at a lower priority: answered from the pending map.
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 0, 2 * kBlock, 6, "game.dat"));
    EXPECT_EQ(Streaming::GetQueueLength(6), 0u);

    Halvorix::Streaming::EnableBackgroundDownload(false, false);  // switching off empties 3 to 6
    EXPECT_EQ(Streaming::GetQueueLength(5), 0u);
    // Emptying the queues also dropped the blocks from the pending map, or queueing them again
    // would be answered from there and fetch nothing.
    Halvorix::Streaming::EnableBackgroundDownload(true, false);
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 0, 2 * kBlock, 5, "game.dat"));
    // One fetch was level 3's block; the two blocks of level 5 bring the other two.
    EXPECT_TRUE(WaitFor([this] { return Fetches().size() >= 3; }));
}

TEST_F(BackgroundTest, BusyHookPacesLevelSixOnly) {
    // The first step is the first number divided by the second: 5000 / 1000 = 5.
    Streaming::SetBackgroundPacing(5000, 1000);
    g_busy.store(true);
    // Six single blocks under six names, so that there are at least six downloads to pace.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, int64_t(i) * kBlock, kBlock, 6,
                                                    ("six" + std::to_string(i)).c_str()));
    ASSERT_TRUE(WaitFor([this] { return Pauses().size() >= 6; }));
    // Several background threads grow the one pause: each takes its own step, in whatever order
    // they then sleep.
    std::vector<uint32_t> pauses = Pauses();
    // Growth shows as distinct values once sorted: two equal pauses would mean that two threads
    // had taken the same step.
    std::sort(pauses.begin(), pauses.end());
    EXPECT_EQ(pauses[0], 5u) << "the first pause is one step";
    for (size_t i = 1; i < 6; ++i)
        EXPECT_GT(pauses[i], pauses[i - 1]) << "pauses grow at " << i;

    ASSERT_TRUE(ReadAt(30 * kBlock, 10));  // a foreground request resets the pause
    EXPECT_EQ(Streaming::CurrentPause(), 0u);

    {
        std::lock_guard<std::mutex> hold(g_lock);
        // Drops level 6's pauses, so that the first entry below belongs to level 4. g_busy is
        // still true, which makes the 7 evidence that level 4 does not ask the hook.
        g_pauses.clear();
    }
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 35 * kBlock, kBlock, 4, "four"));
    ASSERT_TRUE(WaitFor([this] { return !Pauses().empty(); }));
    EXPECT_EQ(Pauses()[0], 7u) << "level 4 sleeps the manifest's bgpreloadsleep even when busy";
}

TEST_F(BackgroundTest, PacingStepsApproachTheLimit) {
    // 1000 / 100 = 10 for the first step.
    Streaming::SetBackgroundPacing(1000, 100);  // step 10
    EXPECT_EQ(Streaming::NextPacingStep(), 10u);
    Streaming::SetBackgroundPacing(0, 1000);
    EXPECT_EQ(Streaming::NextPacingStep(), 0u) << "pacing off";
}

TEST_F(BackgroundTest, FailedWaitedFetchIsAFailure) {
    g_fail.store(true);
    EXPECT_FALSE(Halvorix::Streaming::FetchRange(m_handle, 0, kBlock, 1, "game.dat"));
    // The failed fetch must have stored nothing, or this read would find the block. Once the
    // server answers again the same range succeeds, so the failure is not remembered.
    EXPECT_FALSE(ReadAt(0, 100));
    g_fail.store(false);
    EXPECT_TRUE(Halvorix::Streaming::FetchRange(m_handle, 0, kBlock, 1, "game.dat"));
    EXPECT_TRUE(ReadAt(0, 100));
}

// A waited fetch over blocks that a slow background download holds: when that download fails,
// the waited fetch still reports only what it stored.
TEST_F(BackgroundTest, WaitedFetchOutlivesABackgroundDownloadThatFails) {
    // With background download off the level 4 block stays queued until OnQueued switches it on.
    Halvorix::Streaming::EnableBackgroundDownload(false, true);
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 0, kBlock, 4, "background"));
    // Both flags are set after the block is queued. Set earlier, the second would be used up by
    // that QueueRange and not by the waited fetch it is meant for.
    g_holdNext.store(true);
    g_startBackgroundAtNextQueue.store(true);
    // Queueing this chunk starts the background thread, which takes the block, holds it for 300 ms
    // and fails. The waited fetch then has to get the block stored by another request before it
    // may return true.
    ASSERT_TRUE(Halvorix::Streaming::FetchRange(m_handle, 0, kBlock, 1, "game.dat"));
    EXPECT_TRUE(g_holding.load());
    // From here the server refuses everything, so the read can succeed only from storage.
    g_fail.store(true);
    EXPECT_TRUE(ReadAt(0, kBlock)) << "true meant stored: no server needed";
}

TEST_F(BackgroundTest, FailingBackgroundRetriesBackOff) {
    g_fail.store(true);
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 0, kBlock, 4, "game.dat"));
    ASSERT_TRUE(WaitFor([this] { return Pauses().size() >= 5; }));
    g_fail.store(false);
    // One block is queued, so these are the waits between its own retries and are compared in the
    // order recorded, unsorted.
    std::vector<uint32_t> pauses = Pauses();
    for (size_t i = 1; i < 5; ++i)
        EXPECT_GE(pauses[i], pauses[i - 1]) << "no spinning: the pauses do not shrink";
    EXPECT_GT(pauses[4], pauses[0]);
    // The block was kept through all the failures and is fetched once the server answers.
    EXPECT_TRUE(WaitFor([] { return Streaming::GetQueueLength(4) == 0; }));
}

// The callback's three 64-bit byte counts, each put together from its two halves.
struct ProgressCall {
    uint64_t requested;
    uint64_t complete;
    uint64_t stored;
};
std::vector<ProgressCall> g_progress;

// The installer's callback as a test sees it: every call recorded.
void RecordProgress(uint32_t requestedLow, uint32_t requestedHigh, uint32_t completeLow, uint32_t completeHigh,
                    uint32_t storedLow, uint32_t storedHigh, uint32_t) {
    std::lock_guard<std::mutex> hold(g_lock);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    g_progress.push_back({uint64_t(requestedHigh) << 32 | requestedLow, uint64_t(completeHigh) << 32 | completeLow,
                          uint64_t(storedHigh) << 32 | storedLow});
}

TEST_F(BackgroundTest, ProgressReachesTheCallbackOnlyWhileReporting) {
    Halvorix::Streaming::EnableBackgroundDownload(false, true);  // reporting off, statistics zero
    Streaming::SetProgressCallback(&RecordProgress);
    ASSERT_TRUE(ReadAt(0, kBlock));
    {
        // Held for this check only: RecordProgress needs the same lock, so keeping it during the
        // waits below would block the thread that reports.
        std::lock_guard<std::mutex> hold(g_lock);
        EXPECT_TRUE(g_progress.empty()) << "nothing is reported while background download is off";
    }
    Halvorix::Streaming::EnableBackgroundDownload(true, false);
    ASSERT_TRUE(Halvorix::Streaming::QueueRange(m_handle, 2 * kBlock, 3 * kBlock, 4, "queued"));
    ASSERT_TRUE(WaitFor([] { return Streaming::GetQueueLength(4) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(ReadAt(10 * kBlock, kBlock));  // a store after more than 100 ms reports
    // Removed before the lock is taken, so that the checks work on a list that no new report is
    // meant to extend.
    Streaming::SetProgressCallback(nullptr);
    std::lock_guard<std::mutex> hold(g_lock);
    ASSERT_FALSE(g_progress.empty());
    // Only the three queued blocks count as requested; the two direct reads do not. Stored counts
    // them all: 1 + 3 + 1 = 5 blocks.
    EXPECT_EQ(g_progress.back().requested, 3 * kBlock);
    EXPECT_GE(g_progress.back().stored, 5 * kBlock) << "the first read counted too";
    g_progress.clear();
}

// Blocks fetched by one read of block 5 of a fresh 12-block file, by the manifest's flags.
TEST(BackgroundFlags, WholeFileAndFromTheStorageEnd) {
    struct Row {
        int flags;
        size_t blocks;
    };
    // Flags 0 fetch block 5 alone, 2 the whole file of 12, and 1 everything from the end of the
    // storage, here still empty, up to block 5: blocks 0 to 5, which is 6.
    for (const Row& row : {Row{0, 1}, Row{2, 12}, Row{1, 6}}) {
        SCOPED_TRACE("flags " + std::to_string(row.flags));
        TestSupport::TempFolder folder;
        // Put back at the end of the row, so that the next one starts from the same working
        // directory.
        char saved[File::kAbsolutePathCapacity];
        ASSERT_TRUE(File::GetWorkingDirectory(saved, sizeof(saved)));
        g_content = Pattern(12 * kBlock, 5);
        {
            // Requests recorded by earlier tests in this process would otherwise be added to the
            // sum below.
            std::lock_guard<std::mutex> hold(g_lock);
            g_fetches.clear();
        }
        Streaming::SetRangeFetcher(&FakeFetch);
        WriteHostFile(folder.Join("Game.mfil"), "file=game.dat\nsize=" + std::to_string(12 * kBlock) +
                                                    "\nfileversion=1\nflags=" + std::to_string(row.flags) + "\n");
        ASSERT_TRUE(
            InitializeStreaming(folder.Join("Game.mfil").c_str(), nullptr, nullptr, folder.Path().c_str(), false));
        File::Handle handle = nullptr;
        ASSERT_TRUE(File::Open(folder.Join("game.dat").c_str(), File::kOpenReadExisting, handle));
        char buffer[10];
        uint32_t count = sizeof(buffer);
        ASSERT_TRUE(File::ReadFromOffset(handle, buffer, 5 * kBlock, count, 0));
        EXPECT_EQ(std::memcmp(buffer, g_content.data() + 5 * kBlock, sizeof(buffer)), 0);
        ASSERT_TRUE(File::Close(handle));
        // Adds up lengths instead of counting requests, because one request can cover several
        // blocks.
        size_t fetched = 0;
        for (const Fetch& fetch : [] {
                 std::lock_guard<std::mutex> hold(g_lock);
                 return g_fetches;
             }())
            fetched += fetch.length / kBlock;
        EXPECT_EQ(fetched, row.blocks);
        // Shut down first, so that no download is running when its fetcher is taken away.
        Streaming::Shutdown();
        Streaming::SetRangeFetcher(nullptr);
        (void)File::SetWorkingDirectory(saved);
    }
}

// Files of one byte, of exactly one block and of a block and a byte: the last block is stored
// padded to a whole block and reads back as long as the file.
TEST(BackgroundSizes, ShortAndExactLastBlocks) {
    for (size_t size : {size_t(1), size_t(kBlock), size_t(kBlock + 1)}) {
        SCOPED_TRACE(size);
        TestSupport::TempFolder folder;
        g_content = Pattern(size, 9);
        Streaming::SetRangeFetcher(&FakeFetch);
        WriteHostFile(folder.Join("Game.mfil"), "file=game.dat\nsize=" + std::to_string(size) + "\nfileversion=1\n");
        ASSERT_TRUE(
            InitializeStreaming(folder.Join("Game.mfil").c_str(), nullptr, nullptr, folder.Path().c_str(), false));
        std::string read;
        ASSERT_TRUE(ReadStreamed(folder.Join("game.dat"), size, read));
        EXPECT_TRUE(read == g_content);
        Streaming::Shutdown();
        Streaming::SetRangeFetcher(nullptr);
        // Rounds up: 1 byte and 16384 bytes make one block, 16385 make two.
        const size_t blocks = (size + kBlock - 1) / kBlock;
        // 52 bytes once and 20 for each block come on top of the whole blocks: 52 + 20 + 16384 =
        // 16456 for one block, 52 + 40 + 32768 = 32860 for two.
        EXPECT_EQ(ReadHostFile(folder.Join("game.dat.part")).size(), 52 + 20 * blocks + blocks * kBlock);
    }
}

TEST_F(BackgroundTest, StatusTextAndProgress) {
    std::string text;
    Halvorix::Streaming::GetStatusText(text);
    // Searching backwards from position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(text.rfind("b,", 0), 0u);
    EXPECT_EQ(Streaming::GetBlockSize(), kBlock);
    EXPECT_EQ(Streaming::GetBgPreloadSleep(), 7u);
}

}  // namespace
