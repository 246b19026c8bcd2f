// Every started request ends exactly once, however its end races with the caller, the reader and
// WinINet's threads: many requests at once, cancelled at random moments, some failing at once,
// each callback freeing itself in OnComplete (a second call, or any call after it, touches
// freed memory, which the sanitizers report).
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Process/Sync.h"
#include "System/URL/URL.h"
#include "System/URL/UrlServerFixture.h"

namespace {

// Starts 100 requests a round against nginx, the scripted server and a closed port, and cancels
// some of them while they run. Each callback lives on the heap: its OnComplete records the status
// in the round's shared Tally, frees the object and counts it as finished, and the hundredth count
// signals the event the test waits on. The test frees and counts a request that did not start, and
// reads the results after the wait.
constexpr int kRequests = 100;
constexpr int kRounds = 2;

struct Tally {
    std::atomic<int> completions[kRequests] = {};
    std::atomic<uint32_t> statuses[kRequests] = {};
    std::atomic<bool> cancel[kRequests] = {};
    std::atomic<int> finished{0};
    HANDLE allDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Tally() { CloseHandle(allDone); }
    void Finish() {
        // The atomic increment gives the value 100 to one caller, which sets the event. The tally
        // may be destroyed as soon as the test wakes, so nothing touches it after SetEvent.
        if (++finished == kRequests) {
            SetEvent(allDone);
        }
    }
};

class SelfFreeingCallback : public Halvorix::URL::DownloadCallback {
public:
    SelfFreeingCallback(Tally& tally, int index, int cancelAfterBlock, bool whereTheyArrive)
        : m_tally(tally), m_index(index), m_cancelAfterBlock(cancelAfterBlock), m_whereTheyArrive(whereTheyArrive) {}

    uint32_t GetTimeoutMs() override { return 2000; }
    bool TakesBlocksWhereTheyArrive() override { return m_whereTheyArrive; }
    bool IsCancelled() override {
        // With a limit of 0 the request is cancelled once one block has come; a limit of -1 leaves
        // it to the flag that the test sets.
        return m_tally.cancel[m_index] || (m_cancelAfterBlock >= 0 && m_blocks > m_cancelAfterBlock);
    }
    bool OnData(const unsigned char*, uint32_t) override {
        ++m_blocks;
        return true;
    }
    void OnComplete(uint32_t status) override {
        m_tally.statuses[m_index] = status;
        ++m_tally.completions[m_index];
        // The reference is copied out because m_tally goes with the object. Finish comes last, so
        // the results are stored and the callback is freed before the test can wake.
        Tally& tally = m_tally;
        delete this;
        tally.Finish();
    }

private:
    Tally& m_tally;
    int m_index;
    int m_cancelAfterBlock;
    bool m_whereTheyArrive;
    int m_blocks = 0;
};

class CompletionRace : public TestSupport::UrlServerTest {};

TEST_F(CompletionRace, ManyRequestsStartedAndCancelledEachCompleteOnce) {
    if (!StartNginx() || !StartScripted()) {
        return;
    }
    MakeFile("large.bin", 2 * 1024 * 1024);
    MakeFile("small.bin", 3000);
    // The checks below rely on this order: i % 5 is 3 for the closed port and 4 for the missing
    // file.
    const std::string urls[] = {
        nginx().Url("/large.bin"),   nginx().Url("/small.bin"),
        scripted().Url("/drip?n=5"), "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/",
        nginx().Url("/missing.bin"),
    };
    std::mt19937 random(20261219);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        Tally tally;
        std::vector<bool> started(kRequests);
        for (int i = 0; i < kRequests; ++i) {
            // The cast precedes the subtraction, so draws of 0 to 3 give -1 to 2.
            const int cancelAfter = int(random() % 4) - 1;
            // Every kind of request both read by the reader and taking its blocks where they arrive.
            auto* callback = new SelfFreeingCallback(tally, i, cancelAfter, (i / 5) % 2 == 1);
            started[i] = DownloadURL(urls[i % 5].c_str(), callback);
            // On success the callback may already have deleted itself, so it is touched again only
            // when the start failed.
            if (!started[i]) {
                delete callback;
                tally.Finish();
            }
            if (random() % 3 == 0) {
                tally.cancel[random() % kRequests] = true;
            }
        }
        for (int i = 0; i < kRequests; ++i) {
            tally.cancel[random() % kRequests] = true;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        }
        ASSERT_EQ(WaitForSingleObject(tally.allDone, 60000), WAIT_OBJECT_0) << tally.finished << " finished";
        for (int i = 0; i < kRequests; ++i) {
            EXPECT_TRUE(started[i]) << i;
            EXPECT_EQ(tally.completions[i], started[i] ? 1 : 0) << i;
            const uint32_t status = tally.statuses[i];
            EXPECT_TRUE(status == Halvorix::URL::kStatusSuccess || status == Halvorix::URL::kStatusCancelled ||
                        status == (i % 5 == 3 ? Halvorix::URL::kStatusCannotConnect : 0u) ||
                        status == (i % 5 == 4 ? Halvorix::URL::kStatusNotFound : 0u))
                << i << ": " << status;
        }
    }
}

}  // namespace
