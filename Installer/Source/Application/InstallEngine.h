#pragma once
// The one object that runs an install. On the UI thread RunMainFlow loads the install script and
// runs the first three passes, stages the file changes and starts the install thread; the install
// thread runs the last four passes and the commit, reports the result and hands the end of the
// run back to the UI thread, where FinishInstall closes it.
//
// Every pass calls one step on each operation in list order and stops at the first failure (an
// ERROR outside a nonfatal block, a CANCEL, or anything after a stop request). A stop that the
// installer asks for itself, after a real error, halts the run like a cancel but is reported as
// a failure; only a cancel from the user or the launcher reports the run as stopped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Services/CancelFlag.h"
#include "Shared/CommChannel/InstallerEngine.h"
#include "Services/InstallerStatus.h"
#include "ScriptEngine/FileOperation.h"

class CommClient;

class InstallEngine : public InstallerEngine {
public:
    // How a run ended, for the program's exit.
    enum class Outcome { kNone, kSucceeded, kFailed, kStopped };

    ~InstallEngine();

    OperationList& GetOperations() { return m_operations; }

    // The seven pass runners; true when the pass completed without a halt.
    bool Validate(StatusList& statuses);
    bool CalculateDiskSpaceAndInstallDuration(StatusList& statuses);
    bool ConflictCheck(StatusList& statuses);
    bool Preflight(StatusList& statuses);
    bool Preload(StatusList& statuses);
    bool Execute(StatusList& statuses);
    bool Postflight(StatusList& statuses);
    // True to go on; turns a status after a stop request into CANCEL, a nonfatal ERROR into a
    // MESSAGE, lists WARNINGs and ERRORs and logs the status.
    bool CheckHalt(bool& stopFlag, InstallerStatus& status, StatusList& statuses);

    // UI thread.
    void RunMainFlow(const std::string& conditions);
    InstallerStatus LoadInstallScript();
    void FinishInstall();
    // The release notes shown with the progress: "Notes.html" from the data archive's notes
    // folder, else its "patch.html" copied out; none when neither is there. False when the user
    // cancelled on the way (a medium not supplied), which ends the run.
    bool PrepareReleaseNotes();
    const std::string& GetReleaseNotesPath() const { return m_releaseNotes; }
    // Install thread.
    bool Install(StatusList& statuses);
    void RunInstallThread();

    // From any thread: the user's or the launcher's cancel.
    void RequestCancel() override;
    bool IsCancelRequested() const { return m_cancel.IsRequested(); }
    bool IsUserCancel() const { return m_userCancel.load(); }
    bool InstallRunning() const { return m_installRunning.load(); }
    bool IsCommitting() const { return m_cancel.IsCommitting(); }

    InstallerStatus WaitForJobs(bool untilLowMark);
    void ClearStatusQueue();
    void ApplyRunConditions(const std::string& conditions);
    // Writes this run's block; after a failure only into a log that exists already.
    void FlushInstallLog(bool failed = false);
    // Between cycles and runs.
    void Reset();

    Outcome GetOutcome() const { return m_outcome.load(); }
    // The statuses of the final report of the last run, and its title.
    const StatusList& GetFinalStatuses() const { return m_finalStatuses; }
    const std::string& GetFinalTitle() const { return m_finalTitle; }
    // The install folders that the runs of this process committed, in order: a program the
    // installer starts after an install must lie in one of them.
    const std::vector<std::string>& GetCommittedFolders() const { return m_committedFolders; }

    // Where the commit keeps its journal and the staging note of a run under way; empty: none.
    void SetJournalPath(const std::string& path) { m_journalPath = path; }
    // Finishes or undoes what a killed run left, from its journal and staging note.
    void RecoverInterruptedRun(StatusList& statuses);

    // The script path inside the data archive.
    static std::string GetInstallScriptPath();

    // Hidden mode, when the launcher runs the installer: true at once when hidden is false;
    // otherwise true once the launcher on 127.0.0.1 at the port accepted this process's
    // registration with the run's token. A missing or malformed token connects nothing. A later
    // cycle keeps the connection of the first.
    [[nodiscard]] bool OpenCommChannel(bool hidden, uint16_t port, const std::string& token);
    bool IsChannelConnected() const { return m_channelConnected; }
    // Ends the connection (the launcher sees the tool go).
    void ReleaseCommChannel();
    // Forwarded to the launcher while connected; nothing otherwise.
    void SendProgress(uint32_t done, uint32_t whole);
    void SendStatusText(const std::string& text);
    // A message dialog's report in hidden mode: one status text of the header, "||" and each
    // message followed by "\n"; the value 3 after the user's or the launcher's cancel, 1 when a status is an ERROR or
    // CANCEL, else 2; the flag set when the second button is "{RepairButton}". Returns 1, the
    // first button, as the dialog would.
    int ReportMessage(const StatusList& statuses, const char* header, const char* button2);
    // The "Logging" value under "Halvorix Downloader" of the current user, read once; 0 when
    // there is none.
    uint32_t GetLoggingFlags();

private:
    using Step = InstallerStatus (InstallEngine::*)(FileOperation& operation);
    bool RunPass(const char* name, Step step, StatusList& statuses);
    InstallerStatus StepValidate(FileOperation& operation) { return operation.Validate(); }
    InstallerStatus StepCalculate(FileOperation& operation) { return operation.CalculateDiskSpaceAndInstallDuration(); }
    InstallerStatus StepConflictCheck(FileOperation& operation) { return operation.ConflictCheck(); }
    InstallerStatus StepPreflight(FileOperation& operation);
    InstallerStatus StepPreload(FileOperation& operation);
    InstallerStatus StepExecute(FileOperation& operation);
    InstallerStatus StepPostflight(FileOperation& operation);
    InstallerStatus Ranged(FileOperation& operation, InstallerStatus (FileOperation::*slot)());
    // The installer's own stop after a failure: halts the run, is no user cancel.
    void Halt();
    void UndoAndReportFailure();
    // Hidden mode, just before the commit: false, with the run cancelled, when the launcher has
    // gone; also when a cancel came after the last pass's poll.
    bool CheckLauncherBeforeCommit(StatusList& statuses);
    // The progress window's button becomes OK and the install thread waits for it: true once
    // pressed, false at once where no window is.
    bool WaitForOkOnProgress();
    void Fail(const InstallerStatus& status, const char* title);

    OperationList m_operations;
    CancelFlag m_cancel;
    std::atomic<bool> m_userCancel{false};
    std::atomic<bool> m_installRunning{false};
    std::atomic<bool> m_success{false};
    std::atomic<Outcome> m_outcome{Outcome::kNone};
    std::string m_releaseNotes;
    std::string m_journalPath;
    StatusList m_finalStatuses;
    std::string m_finalTitle;
    std::string m_cancelReason;  // the first cancel's own words, when it had some
    std::vector<std::string> m_committedFolders;
    std::unique_ptr<CommClient> m_commClient;
    bool m_channelConnected = false;
    uint32_t m_loggingFlags = kLoggingFlagsUnread;
    static constexpr uint32_t kLoggingFlagsUnread = 0xFFFFFFFFu;
};

extern class InstallEngine InstallEngine;
