#pragma once
// The patch as the main window runs it, without the window: the patch thread (update check,
// update runner, channel server, round after round until nothing more is needed) and the three
// notification sinks of the channel server. The controller never draws: everything the window
// shows reaches its listener as a progress record, in the order it happened, from the patch
// thread or a channel thread; a window turns each record into the message it posts to itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Channel/Communicator.h"
#include "Channel/NotificationSinks.h"
#include "Update/UpdateRecord.h"
#include "Update/UpdateRunner.h"

namespace Patch {

// What the downloads of a round have fetched, as the status line words it.
struct ByteCounts {
    uint64_t total = 0;    // every update of the round
    uint64_t done = 0;     // the downloads that ended
    uint64_t current = 0;  // the running download so far
    uint32_t rate = 0;     // the downloader's last rate word, bytes a second
    // Never below zero: a finished download's bytes are in done, no longer in current.
    uint64_t Remaining() const;
};

// The update kind of a round, as the downloads' logs name it.
enum UpdateKind : int { kToolsUpdate = 3, kGameUpdate = 4 };

struct ProgressRecord {
    enum Kind : int {
        kShowPanel,       // value 1 shows the progress panel, 0 hides it
        kEnablePlay,      // value 1 enables Play, 0 disables it
        kToolRegistered,  // value 1000 (the downloader) or 1001 (the updater)
        kProgress,        // value 0..1000, never lower than the last one
        kStatus,          // text: the status line
        kPhase,           // value 1 done, 2 downloader active, 4 updater active
        kError,           // text and title: the error box, then the patch ends (failed)
        kClose,           // the patch ended without a box (a cancel)
        kFinished,        // the patch thread is done; value 1 when every round succeeded
        kBytes,           // bytes: what the downloads fetched so far
        kUpdateKind,      // value kToolsUpdate or kGameUpdate, at the start of each round
        kCloseWindow,     // a tools update ran: the window closes, the game does not start
        kNotice,          // text and title: an information box, the patch goes on
        kFailed,          // text and title: the failure box; the window stays open for Play
    };
    ProgressRecord(Kind kind, int64_t value = 0, std::string text = std::string(), std::string title = std::string(),
                   ByteCounts bytes = ByteCounts())
        : kind(kind), value(value), text(std::move(text)), title(std::move(title)), bytes(bytes) {}

    Kind kind;
    int64_t value;
    std::string text;
    std::string title;
    ByteCounts bytes;
};

class ProgressListener {
public:
    virtual ~ProgressListener() = default;
    // Called on the patch thread and the channel's threads; must only store or post.
    virtual void OnRecord(const ProgressRecord& record) = 0;
};

// The main window's progress model: weighted steps filled in order from a base.
class ProgressModel : public UpdateRunner::ProgressSink {
public:
    void Reset(double base);
    void AddStep(double weight) override;
    // The next step starts from the progress reached so far.
    void BeginNextStep();
    void SetStepFraction(double fraction);
    double Progress() const;  // 0..1

private:
    mutable std::mutex m_lock;
    std::vector<double> m_weights;
    size_t m_step = 0;
    bool m_started = false;
    double m_base = 0.0;
    double m_fraction = 0.0;
};

class PatchController : public PatchNotificationSink,
                        public DownloaderNotificationSink,
                        public UpdaterNotificationSink {
public:
    // The Communicator's first port and monitor period are the caller's to set before Start.
    explicit PatchController(ProgressListener* listener);
    ~PatchController() override;

    Communicator& GetCommunicator() { return m_communicator; }
    // Starts the patch thread. False when it runs already.
    bool Start();
    // The patch thread's body, on the calling thread; true when every round succeeded.
    bool Run();
    // Waits for the patch thread; its result.
    bool Join();
    // The user's cancel or the window closing: state 10, every loop stops at its next test.
    void Cancel();

    void FinishWithError(const std::string& text, const std::string& title);
    // The round's byte counts as its downloads tell them: the total, and the bytes of the ended
    // downloads.
    void CountBytes(uint64_t totalBytes, uint64_t doneBytes);

    void CancelPatch() override;
    void OnClientRegistered(uint32_t id) override;
    int32_t OnDownloaderFinished(const CommMessageHeader& message, Communicator& communicator) override;
    int32_t OnDownloaderProgress(const CommMessageHeader& message, Communicator& communicator) override;
    int32_t OnDownloaderStateChange(const CommMessageHeader& message, Communicator& communicator) override;
    int32_t OnUpdaterFinished(const CommMessageHeader& message, Communicator& communicator) override;
    int32_t OnUpdaterProgress(const CommMessageHeader& message, Communicator& communicator) override;
    int32_t OnUpdaterWarning(const CommMessageHeader& message, Communicator& communicator) override;
    HWND GetOwnerWindow() override { return nullptr; }

private:
    // The round's sink: the steps go to the model, the byte counts to the listener.
    class RoundSink : public UpdateRunner::ProgressSink {
    public:
        explicit RoundSink(PatchController& controller) : m_controller(controller) {}
        void AddStep(double weight) override { m_controller.m_model.AddStep(weight); }
        void CountBytes(uint64_t totalBytes, uint64_t doneBytes) override {
            m_controller.CountBytes(totalBytes, doneBytes);
        }

    private:
        PatchController& m_controller;
    };

    void Emit(ProgressRecord::Kind kind, int64_t value, const std::string& text = std::string(),
              const std::string& title = std::string());
    void EmitProgress();
    // Changes the byte counts and tells the listener.
    void UpdateBytes(const std::function<void(ByteCounts&)>& change);
    // Tools mode only, once a run: the box that says why the game file does not open yet.
    void WarnOnGameFile();
    // The update files' downloads of the round report to this controller while it runs them.
    void InstallDownloadCallbacks();
    void RemoveDownloadCallbacks();
    static void OnFileProgress(uint64_t done, uint64_t total);
    static bool OnFileCancel();
    // A failure the player can play through: the log line, then the player's words in a box.
    void Fail(const char* logText, const char* key, const char* titleKey = nullptr);
    // The tools ended the patch without a word of their own (a lost channel, a failed updater):
    // the patch stops, and the player hears what failed with Play left to them.
    void FailSilentTool(const char* logText, const char* key);
    bool RunRound(std::vector<UpdateRecord> updates);
    // The patch's duration is the time its tools were active, as the window counts it.
    void StartTiming();
    double StopTiming();  // the seconds counted so far

    ProgressListener* m_listener;
    Communicator m_communicator;
    ProgressModel m_model;
    std::mutex m_emitLock;
    int64_t m_lastProgress = -1;
    ByteCounts m_bytes;  // under m_emitLock
    bool m_warnedOnGameFile = false;
    std::atomic<bool> m_toolActive{false};
    std::mutex m_timingLock;
    std::chrono::steady_clock::time_point m_timingStart;
    bool m_timing = false;
    std::chrono::steady_clock::duration m_elapsed{};
    std::atomic<bool> m_toolsMode{false};
    std::atomic<int> m_updateKind{kGameUpdate};
    std::thread m_thread;
    std::atomic<bool> m_result{false};
};

// The key of the text that tells why a game file given to the launcher waits for a tools update
// (by its extension, in any case); null for other files.
const char* GameFileWarningKey(const std::string& gameFile);

// The downloader's status payload split at its separator "0x01" (none: empty title, the whole
// payload as text); the updater's at "||".
void SplitToolText(const std::string& payload, const char* separator, std::string& title, std::string& text);

}  // namespace Patch
