#pragma once
// The patch as the main window runs it, without the window: the patch thread (update check,
// update runner, channel server, round after round until nothing more is needed) and the three
// notification sinks of the channel server. The controller never draws: everything the window
// shows reaches its listener as a progress record, in the order it happened, from the patch
// thread or a channel thread; a window turns each record into the message it posts to itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Communicator.h"
#include "Channel/NotificationSinks.h"
#include "Update/UpdateRecord.h"
#include "Update/UpdateRunner.h"

namespace Patch {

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
    };
    Kind kind;
    int64_t value = 0;
    std::string text;
    std::string title;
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
    void Emit(ProgressRecord::Kind kind, int64_t value, const std::string& text = std::string(),
              const std::string& title = std::string());
    void EmitProgress();
    // Logs the text and ends the patch with it in the error box.
    void Fail(const char* text);
    bool RunRound(std::vector<UpdateRecord> updates);
    // The patch's duration is the time its tools were active, as the window counts it.
    void StartTiming();
    double StopTiming();  // the seconds counted so far

    ProgressListener* m_listener;
    Communicator m_communicator;
    ProgressModel m_model;
    std::mutex m_emitLock;
    int64_t m_lastProgress = -1;
    std::atomic<bool> m_toolActive{false};
    std::mutex m_timingLock;
    std::chrono::steady_clock::time_point m_timingStart;
    bool m_timing = false;
    std::chrono::steady_clock::duration m_elapsed{};
    bool m_toolsMode = false;
    std::thread m_thread;
    std::atomic<bool> m_result{false};
};

// The downloader's status payload split at its separator "0x01" (none: empty title, the whole
// payload as text); the updater's at "||".
void SplitToolText(const std::string& payload, const char* separator, std::string& title, std::string& text);

}  // namespace Patch
