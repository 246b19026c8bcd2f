/*
 * Drives the patch as a loop of rounds: check for updates, download them, let the updater apply
 * them, and check again until the list is empty. The patch thread runs the loop while the
 * channel's callbacks report what the tools do; both sides meet in the communicator's state, where
 * kStopping ends the patch. Progress passes through a weighted step model, and records go to the
 * listener under one lock, which keeps them in order. A round of tools updates is the last one,
 * because the loop does not go on in tools mode.
 */
#include "Patch/PatchController.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "App/Access.h"
#include "App/CommandLine.h"
#include "App/DownloadHelper.h"
#include "App/Helpers.h"
#include "App/Elevation.h"
#include "App/Paths.h"
#include "Product/Product.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "Update/UpdateCheck.h"

namespace Patch {

namespace {

// Turns the model's 0..1 into the record's 0..1000.
constexpr double kProgressScale = 1000.0;
// The four characters 0, x, 0, 1 as text, not a byte of value 1.
constexpr char kDownloaderSeparator[] = "0x01";
constexpr char kUpdaterSeparator[] = "||";
constexpr char kDownloadFailed[] = "Unable to download update(s) from Kettlemoor.";
constexpr char kApplyFailed[] = "Unable to apply update(s) from Kettlemoor.";

// The payload need not end in a zero byte, so the length bounds the search for one: five bytes
// "abc" plus two zeros give "abc".
std::string PayloadText(const CommMessageHeader& message) {
    if (!message.payload || message.payloadLength == 0)
        return std::string();
    const char* bytes = static_cast<const char*>(message.payload);
    return std::string(bytes, strnlen(bytes, message.payloadLength));
}

// The controller whose round downloads update files now (the callbacks carry no context).
std::atomic<PatchController*> g_downloading{nullptr};

// The progress model's weight of the round's update files.
constexpr double kToolsWeight = 500.0;
constexpr double kGameWeight = 50.0;

// A total of zero counts as no progress instead of dividing by zero, and done beyond total stays
// at 1.0.
double Fraction(uint32_t done, uint32_t total) {
    return total == 0 ? 0.0 : std::min(1.0, double(done) / double(total));
}

}  // namespace

// The counts are unsigned, so the comparison comes before the subtraction: total 100, done 60 and
// current 50 give 0, not a huge wrapped number.
uint64_t ByteCounts::Remaining() const {
    const uint64_t fetched = done + current;
    return total > fetched ? total - fetched : 0;
}

const char* GameFileWarningKey(const std::string& gameFile) {
    static const struct {
        const char* extension;
        const char* key;
    } kWarnings[] = {{"km2replay", "UpdateRequiredBeforeReplay"},
                     {"km2save", "UpdateRequiredBeforeSaveGame"},
                     {"km2map", "UpdateRequiredBeforeEditor"}};
    const char* extension = String::FindExtension(gameFile.c_str());
    for (const auto& warning : kWarnings)
        if (String::EqualsNoCase(extension, warning.extension))
            return warning.key;
    return nullptr;
}

// Splits at the first separator only: "A||B||C" at "||" gives title "A" and text "B||C". The
// payload must not be the same string as title or text, since title is written before the payload
// is last read.
void SplitToolText(const std::string& payload, const char* separator, std::string& title, std::string& text) {
    const size_t at = payload.find(separator);
    if (at == std::string::npos) {
        title.clear();
        text = payload;
        return;
    }
    title = payload.substr(0, at);
    text = payload.substr(at + std::strlen(separator));
}

// Drops the steps of the round before; base is the share of the bar that earlier rounds have
// filled. The new round's steps must be added after this.
void ProgressModel::Reset(double base) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_weights.clear();
    m_step = 0;
    m_started = false;
    m_base = base;
    m_fraction = 0.0;
}

void ProgressModel::AddStep(double weight) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_weights.push_back(weight);
}

// The first call only marks step 0 as started. Each later call banks what the running step really
// reached and moves on. With base 0 and weights 0.25 and 0.5, a full first step banks 0.25, and
// half of the second then gives 0.5. A step left unfinished keeps just its reached part.
void ProgressModel::BeginNextStep() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_started && m_step < m_weights.size()) {
        m_base += m_weights[m_step] * m_fraction;
        ++m_step;
    }
    m_started = true;
    m_fraction = 0.0;
}

void ProgressModel::SetStepFraction(double fraction) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_fraction = fraction;
}

double ProgressModel::Progress() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // Before the first step begins and after the last one is banked there is no weight to add, so
    // the base stands alone.
    const double weight = m_started && m_step < m_weights.size() ? m_weights[m_step] : 0.0;
    return std::min(1.0, m_base + weight * m_fraction);
}

PatchController::PatchController(ProgressListener* listener) : m_listener(listener) {}

// The order matters: the state makes the patch thread's loops end, the join waits until it no
// longer uses the members, and then the channel stops. A joinable std::thread left to its own
// destructor would terminate the program.
PatchController::~PatchController() {
    Cancel();
    (void)Join();
    m_communicator.Stop();
}

// A thread that has ended but was not joined is still joinable, so this returns false until Join
// was called.
bool PatchController::Start() {
    if (m_thread.joinable())
        return false;
    m_thread = std::thread([this] { m_result = Run(); });
    return true;
}

// Returns false when Start was never called; a direct call of Run does not set m_result.
bool PatchController::Join() {
    if (m_thread.joinable())
        m_thread.join();
    return m_result;
}

// Sends no record itself; the loops and callbacks see the state when they next test it.
void PatchController::Cancel() {
    m_communicator.SetState(Communicator::kStopping);
}

// The lock is held while the listener runs, so records from different threads arrive one at a
// time. A listener that calls back into something that emits would deadlock, as the mutex is not
// recursive.
void PatchController::Emit(ProgressRecord::Kind kind, int64_t value, const std::string& text,
                           const std::string& title) {
    std::lock_guard<std::mutex> guard(m_emitLock);
    if (kind == ProgressRecord::kProgress) {
        // After 300 a value of 250 or another 300 is dropped. The start value of -1 lets the first
        // 0 through.
        if (value <= m_lastProgress)
            return;  // the shown progress never goes back
        m_lastProgress = value;
    }
    if (m_listener)
        m_listener->OnRecord(ProgressRecord{kind, value, text, title, m_bytes});
}

void PatchController::EmitProgress() {
    Emit(ProgressRecord::kProgress, int64_t(m_model.Progress() * kProgressScale));
}

// The change runs under the emit lock, so it must touch nothing but the counts and must not emit.
void PatchController::UpdateBytes(const std::function<void(ByteCounts&)>& change) {
    std::lock_guard<std::mutex> guard(m_emitLock);  // the counts go out in the order they changed
    change(m_bytes);
    if (m_listener)
        m_listener->OnRecord(ProgressRecord{ProgressRecord::kBytes, 0, std::string(), std::string(), m_bytes});
}

void PatchController::CountBytes(uint64_t totalBytes, uint64_t doneBytes) {
    UpdateBytes([&](ByteCounts& bytes) {
        bytes.total = totalBytes;
        bytes.done = doneBytes;
        bytes.current = 0;  // an ended download's bytes are in done now
    });
}

// The pointer is set before the callbacks and cleared after they are removed, so a callback in
// between finds its controller.
void PatchController::InstallDownloadCallbacks() {
    g_downloading = this;
    AutoUpdate::SetDownloadCallbacks(&OnFileProgress, &OnFileCancel);
}

void PatchController::RemoveDownloadCallbacks() {
    AutoUpdate::SetDownloadCallbacks(nullptr, nullptr);
    g_downloading = nullptr;
}

void PatchController::OnFileProgress(uint64_t done, uint64_t total) {
    PatchController* controller = g_downloading;
    if (!controller || total == 0 || !controller->m_toolActive)
        return;
    // Half a file gives 250 in a tools round and 25 in a game round. The round's base is not
    // added, so in a later round Emit drops values below the progress already shown.
    const double weight = controller->m_updateKind == kToolsUpdate ? kToolsWeight : kGameWeight;
    controller->Emit(ProgressRecord::kProgress, int64_t(weight * double(done) / double(total)));
}

// A close of the window stops the update file's download at its next block.
bool PatchController::OnFileCancel() {
    PatchController* controller = g_downloading;
    if (!controller || controller->m_communicator.GetState() != Communicator::kStopping)
        return false;
    Launcher::LauncherLog("User cancelled download of '%s' update.\n",
                          Launcher::GetUpdateKindName(controller->m_updateKind));
    return true;
}

void PatchController::WarnOnGameFile() {
    if (m_warnedOnGameFile)
        return;
    // Set even when the file needs no warning, so the extension is looked up once a run.
    m_warnedOnGameFile = true;
    if (const char* key = GameFileWarningKey(Launcher::GetGameFile()))
        Emit(ProgressRecord::kNotice, 0, GetLocalizedText(key), GetLocalizedText("Title"));
}

// The first ending wins: once the state is kStopping, later errors stay silent. Without text and
// title the listener gets kClose, which shows no box.
void PatchController::FinishWithError(const std::string& text, const std::string& title) {
    if (m_communicator.GetState() == Communicator::kStopping)
        return;
    m_communicator.SetState(Communicator::kStopping);
    if (!text.empty() || !title.empty())
        Emit(ProgressRecord::kError, 0, text, title);
    else
        Emit(ProgressRecord::kClose, 0);
}

// Leaves the state as it is, unlike FinishWithError and FailSilentTool, so the caller must end the
// round itself. The log line is written even when the box is held back.
void PatchController::Fail(const char* logText, const char* key, const char* titleKey) {
    if (logText)
        Launcher::LauncherLog("%s\n", logText);
    if (m_communicator.GetState() == Communicator::kStopping)
        return;  // a tool's error or a cancel ended the patch and said so
    Emit(ProgressRecord::kFailed, 0, GetLocalizedText(key), titleKey ? GetLocalizedText(titleKey) : std::string());
}

void PatchController::FailSilentTool(const char* logText, const char* key) {
    Launcher::LauncherLog("%s\n", logText);
    if (m_communicator.GetState() == Communicator::kStopping)
        return;
    // Set before the record goes out, so that a Fail from RunRound for the same trouble only logs
    // and the player sees one box.
    m_communicator.SetState(Communicator::kStopping);
    Emit(ProgressRecord::kFailed, 0, GetLocalizedText(key), std::string());
}

// Takes the list by value because a tools round replaces it with the tools updates alone; the
// other updates are left out of this round.
bool PatchController::RunRound(std::vector<UpdateRecord> updates) {
    std::vector<UpdateRecord> tools;
    if (UpdateRunner::SplitToolsUpdates(updates, tools)) {
        updates = tools;
        m_toolsMode = true;
    }
    if (m_toolsMode)
        WarnOnGameFile();
    // At least 1, as it is the divisor below. With two rounds and one already started, the base is
    // 0.5. The started count is read before StartUpdateRound for that reason.
    const int rounds = std::max(1, Launcher::GetUpdateRoundCount());
    const int started = Launcher::GetUpdateRoundsStarted();
    m_model.Reset(m_toolsMode ? 0.0 : double(started) / rounds);
    Launcher::StartUpdateRound();
    m_updateKind = m_toolsMode ? kToolsUpdate : kGameUpdate;
    Emit(ProgressRecord::kUpdateKind, m_updateKind);
    if (started == 0)
        Emit(ProgressRecord::kProgress, 0);
    UpdateBytes([](ByteCounts& bytes) { bytes = ByteCounts(); });
    uint64_t total = 0, done = 0;
    bool success = true;
    // Passes the steps and byte counts of the download to this controller; the model was reset
    // above, so the steps land in an empty list.
    RoundSink sink(*this);
    InstallDownloadCallbacks();
    bool damaged = false;
    const bool downloaded = UpdateRunner::DownloadUpdates(updates, &sink, m_communicator, total, done, &damaged);
    RemoveDownloadCallbacks();
    if (!downloaded) {
        // A file that arrived but is not the publisher's update is no network's fault.
        Fail(kDownloadFailed, damaged ? "AutoPatchDamaged" : "AutoPatchDownloadFailure");
        success = false;
    }
    // A cancel or a tool's error during the download leaves another state, and then the updater is
    // not run.
    if (m_communicator.GetState() == Communicator::kWaitingForUpdater) {
        if (success && !UpdateRunner::RunUpdater(updates, m_communicator, Launcher::GetGameDirectory(), m_toolsMode)) {
            Fail(kApplyFailed, "UpdatingFail");
            success = false;
        }
        if (m_toolsMode) {
            // Ends the patch: kStopping turns success false below, so Run leaves its loop and
            // reports false even though the updater was started.
            m_communicator.SetState(Communicator::kStopping);
            Emit(ProgressRecord::kCloseWindow, 0);  // the tools take over from here
        } else if (success)
            m_communicator.WaitForEvent();
    }
    // Tested after the wait, so a cancel or a failed updater during it also fails the round.
    if (m_communicator.GetState() == Communicator::kStopping)
        success = false;
    if (!success) {
        Emit(ProgressRecord::kShowPanel, 0);
        Emit(ProgressRecord::kEnablePlay, 1);
    }
    // Done after failed rounds too, before Run's loop checks again.
    Launcher::ResetUpdateCheck();
    return success;
}

bool PatchController::Run() {
    Launcher::GetProduct()->RemoveStagedUpdater();
    // The controller serves as all three sinks: patch, downloader and updater.
    if (!m_communicator.Start(this, this, this)) {
        Launcher::LauncherLog("Unable to start the launcher's channel.\n");
        FinishWithError(GetLocalizedText("CantHandshakeWithTools"), GetLocalizedText("Title"));
        Emit(ProgressRecord::kFinished, 0);
        return false;
    }
    bool success = true;
    std::vector<UpdateRecord> updates;
    // A successful round leads back to the check; success is reported only once the check answers
    // with an empty list.
    while (!m_toolsMode) {
        // The check may take its three tries: the window says what it waits for.
        Emit(ProgressRecord::kShowPanel, 1);
        Emit(ProgressRecord::kStatus, 0, GetLocalizedText("CheckingForUpdates"));
        if (!Launcher::CheckForUpdates(updates)) {
            success = false;  // no answer is never "nothing to do"
            Fail(nullptr, "AutoPatchFailureKM2", "UpdateCheckFailedTitle");  // the check logged why
            break;
        }
        if (updates.empty())
            break;
        if (!Launcher::CheckWriteAccess()) {
            success = false;
            // Empty texts make this a kClose, an end without a box.
            FinishWithError("", "");
            break;
        }
        Emit(ProgressRecord::kShowPanel, 1);
        Emit(ProgressRecord::kEnablePlay, 0);
        if (!RunRound(updates)) {
            success = false;
            break;
        }
    }
    // Reached from each way out of the loop, so Play is enabled again whatever happened. After a
    // finished updater the panel stays up with its closing status line.
    Emit(ProgressRecord::kEnablePlay, 1);
    if (m_communicator.GetState() != Communicator::kUpdaterFinished)
        Emit(ProgressRecord::kShowPanel, 0);
    m_communicator.Stop();
    Emit(ProgressRecord::kFinished, success ? 1 : 0);
    return success;
}

void PatchController::CancelPatch() {
    FailSilentTool("The update tools stopped answering; the patch ends.", "CantHandshakeWithTools");
}

// Each tool that registers begins the model's next step, so the steps must have been added in the
// order the tools appear.
void PatchController::OnClientRegistered(uint32_t id) {
    m_toolActive = true;
    StartTiming();
    m_model.BeginNextStep();
    Emit(ProgressRecord::kToolRegistered, id);
    Emit(ProgressRecord::kPhase, id == Communicator::kKindDownloader ? 2 : 4);
}

int32_t PatchController::OnDownloaderFinished(const CommMessageHeader&, Communicator&) {
    // The clock runs on; the next StartTiming banks the time, so the gap before the updater
    // registers counts as well.
    m_toolActive = false;
    return 0;
}

// The words are bytes so far, total bytes and rate. Messages in another state or without a total
// are ignored, so late ones change neither counts nor bar; 30 of 40 bytes set the step to 0.75.
int32_t PatchController::OnDownloaderProgress(const CommMessageHeader& message, Communicator& communicator) {
    if (communicator.GetState() == Communicator::kDownloaderRegistered && message.words[1] != 0) {
        UpdateBytes([&](ByteCounts& bytes) {
            bytes.current = message.words[0];
            bytes.rate = message.words[2];
        });
        m_model.SetStepFraction(Fraction(message.words[0], message.words[1]));
        EmitProgress();
    }
    return 0;
}

int32_t PatchController::OnDownloaderStateChange(const CommMessageHeader& message, Communicator&) {
    std::string title, text;
    SplitToolText(PayloadText(message), kDownloaderSeparator, title, text);
    // Word 0 is a plain status line, 3 is passed over, and other values end the patch with the
    // tool's text.
    if (message.words[0] == 0)
        Emit(ProgressRecord::kStatus, 0, text, title);
    else if (message.words[0] != 3)
        FinishWithError(text, title);
    return 0;
}

int32_t PatchController::OnUpdaterFinished(const CommMessageHeader& message, Communicator&) {
    m_toolActive = false;
    // A first word other than 1 means failure.
    if (message.words[0] != 1) {
        FailSilentTool(kApplyFailed, "UpdatingFail");
        return -1;
    }
    if (m_toolsMode) {
        Emit(ProgressRecord::kCloseWindow, 0);
        return 0;
    }
    // Fills the step even if the last progress message fell short of its total.
    m_model.SetStepFraction(1.0);
    EmitProgress();
    Emit(ProgressRecord::kPhase, 1);
    const double seconds = StopTiming();
    // Adding 0.5 before the cast rounds to whole seconds: 12.6 becomes 13. The time covers all
    // rounds so far, since m_elapsed is not reset between them.
    Emit(ProgressRecord::kStatus, 0,
         FormatLocalizedText("PatchCompletedIn", FormatDuration(static_cast<uint32_t>(seconds + 0.5)).c_str()));
    return 0;
}

void PatchController::StartTiming() {
    (void)StopTiming();  // a tool's time counts in the patch's duration
    // Taken after StopTiming has returned, because that call locks the same mutex and would
    // deadlock inside it.
    std::lock_guard<std::mutex> hold(m_timingLock);
    m_timingStart = std::chrono::steady_clock::now();
    m_timing = true;
}

// Calling it again without a start adds nothing. Stretches of 10 and 5 seconds give 15.0.
double PatchController::StopTiming() {
    std::lock_guard<std::mutex> hold(m_timingLock);
    if (m_timing)
        m_elapsed += std::chrono::steady_clock::now() - m_timingStart;
    m_timing = false;
    return std::chrono::duration<double>(m_elapsed).count();
}

// Unlike the downloader's progress this tests no state; a total of zero sets the step to 0.
int32_t PatchController::OnUpdaterProgress(const CommMessageHeader& message, Communicator&) {
    m_model.SetStepFraction(Fraction(message.words[0], message.words[1]));
    EmitProgress();
    return 0;
}

int32_t PatchController::OnUpdaterWarning(const CommMessageHeader& message, Communicator&) {
    std::string title, text;
    SplitToolText(PayloadText(message), kUpdaterSeparator, title, text);
    // Word 0 is a status line and 2 goes to the log without its title; other values end the patch.
    if (message.words[0] == 0)
        Emit(ProgressRecord::kStatus, 0, text, title);
    else if (message.words[0] == 2)
        Launcher::LauncherLog("Updater warning: %s\n", text.c_str());
    else
        FinishWithError(text, title);
    return 0;
}

}  // namespace Patch
