// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Display/Display.h"
#undef ERROR

#include "Application/InstallEngine.h"

#include <cstdarg>
#include <fstream>

#include "Application/DataArchive.h"
#include "Services/InstallLocation.h"
#include "Application/InstallLog.h"
#include "Application/InstallPrograms.h"
#include "Services/InstallerState.h"
#include "Application/InstallerWindow.h"
#include "Application/MediaFiles.h"
#include "Application/MessageDialogs.h"
#include "Services/ProgressModel.h"
#include "Services/ShellFolders.h"
#include "Application/StreamingDownloads.h"
#include "Services/TextUtils.h"
#include "Application/TrayIcon.h"
#include "Services/WindowsIntegration.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/ScriptOperations.h"
#include "ScriptEngine/InstallerFile.h"
#include "Platform/Shell/ShellObjects.h"
#include "Platform/Process/Sync.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/FileListParser.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Shared/CommChannel/CommClient.h"
#include "Shared/CommChannel/RunToken.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "packages/streaming/Background.h"
#include "packages/streaming/StreamingLayer.h"

// The object hides the class of the same name. From here on the plain name means this object, and
// the type needs the class keyword in front.
class InstallEngine InstallEngine;

namespace {

// A title is a message without placeholders: its keys are expanded and nothing is formatted in.
std::string LocalizedTitle(const char* title, ...) {
    va_list arguments;
    va_start(arguments, title);
    std::string text = VFormatLocalized(title, arguments);
    va_end(arguments);
    return text;
}

// What a failed install tells the user it needs free, when the disk has less.
constexpr uint64_t kSpaceForAnInstall = 41943040;

constexpr const char* kNondestructiveText =
    "Installation completed successfully in non-destructive mode. All changes have been undone.";

// RunOnUIThread takes functions with one integer argument and an integer result, so the helpers
// here unpack pointers from it. The caller must wait for the call when the pointer is to something
// of its own.
uintptr_t CreateProgressOnUIThread(uintptr_t notes) {
    ProgressState::Create(*reinterpret_cast<const std::string*>(notes));
    return 0;
}
uintptr_t DestroyProgressOnUIThread(uintptr_t) {
    ProgressState::Destroy();
    return 0;
}
uintptr_t DisableCancelOnUIThread(uintptr_t) {
    ProgressState::EnableCancel(false);
    return 0;
}
uintptr_t CheckLauncherOnUIThread(uintptr_t client) {
    return reinterpret_cast<CommClient*>(client)->CheckLauncher() ? 1 : 0;
}
uintptr_t FinishInstallOnUIThread(uintptr_t) {
    ::InstallEngine.FinishInstall();
    return 0;
}
uint32_t InstallThreadProc(void*) {
    ::InstallEngine.RunInstallThread();
    return 0;
}

bool IsStreaming() {
    return Streaming::IsInitialized();
}

// What a run that stopped says when nothing else was listed: the launcher, the message log and
// the user's window learn what happened, never that the product was installed. A cancel that
// said why (a disc not put in) says that.
InstallerStatus StoppedStatus(bool cancelled, const std::string& reason) {
    if (cancelled && !reason.empty())
        return InstallerStatus::Cancel(reason);
    if (cancelled)
        return InstallerStatus::Cancel(FormatLocalized(IsStreaming() ? "{InstallationHalted}" : "{InstallCanceled}"));
    return InstallerStatus::Error(FormatLocalized("{InstallFailed}"));
}

// What the download layer could not fetch for this thread explains a failed install: each of
// its records becomes an error of the final report.
constexpr uint32_t kDownloadRecordLevel = 21;

// The records are read on the thread that calls this, so it has to run on the thread that did the
// downloads. A record without text becomes an error with an empty text.
void AddDownloadErrors(StatusList& statuses) {
    std::vector<const Error::Record*> records;
    if (!Error::CollectRecordsWithLevel(Error::GetRecords(), kDownloadRecordLevel, records))
        return;
    for (const Error::Record* record : records)
        statuses.push_back(InstallerStatus::Error(record->message ? record->message : ""));
}

}  // namespace

std::string InstallEngine::GetInstallScriptPath() {
    // Worked out at the first call and kept, so a later change of the symbol has no effect.
    static const std::string path = ::Symbols.Has("InstallerFileListPath")
                                        ? ::Symbols.Expand("{InstallerFileListPath}")
                                        : std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
    return path;
}

// Takes in the outcome of one step and says whether the pass may go on. A pending cancel replaces
// the step's own status, once per pass through stopFlag. Only warnings and errors reach the list;
// a cancel leaves its text in m_cancelReason, where StoppedStatus finds it.
bool InstallEngine::CheckHalt(bool& stopFlag, InstallerStatus& status, StatusList& statuses) {
    bool result = !stopFlag;
    if (!stopFlag && IsCancelRequested() && status.GetLevel() != InstallerStatus::CANCEL) {
        stopFlag = true;
        status = InstallerStatus::Cancel(FormatLocalized(IsStreaming() ? "{InstallationHalted}" : "{InstallCanceled}"));
    }
    // While errors are nonfatal, an error is turned into a message: the pass goes on, the list
    // stays clear of it, and the log still gets the text.
    if (status.GetLevel() == InstallerStatus::ERROR && ::InstallerState.IsNonfatal()) {
        status = InstallerStatus::Message(status.Text());
    } else if (status.IsFailure()) {
        result = false;
    }
    if (status.GetLevel() == InstallerStatus::WARNING || status.GetLevel() == InstallerStatus::ERROR)
        statuses.push_back(status);
    // The first reason is kept, so a later general cancel does not cover the one that explains the
    // stop.
    if (status.GetLevel() == InstallerStatus::CANCEL && m_cancelReason.empty())
        m_cancelReason = status.Text();
    InstallLog::AddStatus(status);
    return result;
}

// Runs one step for each operation in script order and stops at the first that CheckHalt refuses.
// The seven public passes differ only in the name and the step they give.
bool InstallEngine::RunPass(const char* name, Step step, StatusList& statuses) {
    ProgressModel.SetWeightTotal(0.0f);
    bool stopFlag = false;
    const size_t count = m_operations.Size();
    // The name is compared as text, so it must stay the same as the one Execute passes, or the
    // operation counters are not set.
    if (std::string(name) == "executing") {
        ::InstallerState.operationTotal = uint32_t(count);
        ::InstallerState.executedOperations = 0;
    }
    bool result = true;
    for (size_t i = 0; i < count && result; ++i) {
        InstallerStatus status = (this->*step)(m_operations[i]);
        if (!CheckHalt(stopFlag, status, statuses)) {
            // Jobs started by earlier operations may still be at work. The cancel request reaches
            // them, and the queue is emptied so that no later pass reads their results.
            Halt();
            ClearStatusQueue();
            result = false;
        }
    }
    // A step may return while its jobs still run. The pass therefore succeeds only when those have
    // ended too, and their combined status is judged like that of a step.
    if (result) {
        InstallerStatus waited = WaitForJobs(false);
        result = CheckHalt(stopFlag, waited, statuses);
    }
    ::InstallerState.EndPass();
    return result;
}

// Runs one phase of an operation inside its own part of the progress. The operation says whether
// it pushed a range, and only then is one popped, so the stack stays balanced on failure as well.
InstallerStatus InstallEngine::Ranged(FileOperation& operation, InstallerStatus (FileOperation::*slot)()) {
    bool pushed = false;
    operation.ReportProgress(pushed);
    InstallerStatus status = (operation.*slot)();
    if (pushed)
        ProgressModel.Pop();
    return status;
}

InstallerStatus InstallEngine::StepPreflight(FileOperation& operation) {
    return Ranged(operation, &FileOperation::Preflight);
}
InstallerStatus InstallEngine::StepPreload(FileOperation& operation) {
    return Ranged(operation, &FileOperation::Preload);
}
InstallerStatus InstallEngine::StepPostflight(FileOperation& operation) {
    return Ranged(operation, &FileOperation::Postflight);
}

// The operation's mode decides where the queue must run dry. Waiting before it lets it rely on the
// work of earlier jobs; waiting after it lets the next operation rely on its own jobs.
InstallerStatus InstallEngine::StepExecute(FileOperation& operation) {
    InstallerStatus status;
    if (operation.ExecuteMode() & FileOperation::kWaitBefore) {
        status = WaitForJobs(false);
        if (status.IsFailure())
            return status;
    }
    bool pushed = false;
    operation.ReportProgress(pushed);
    status.Merge(operation.Execute());
    // After a failure there is no wait, as RunPass halts the jobs itself.
    if (!status.IsFailure() && (operation.ExecuteMode() & FileOperation::kWaitAfter))
        status.Merge(WaitForJobs(false));
    if (pushed)
        ProgressModel.Pop();
    return status;
}

bool InstallEngine::Validate(StatusList& statuses) {
    return RunPass("validating", &InstallEngine::StepValidate, statuses);
}

bool InstallEngine::CalculateDiskSpaceAndInstallDuration(StatusList& statuses) {
    if (!RunPass("calculating disk space and install durations on", &InstallEngine::StepCalculate, statuses))
        return false;
    // The weights are shares of a whole, so they can be set only after every operation has been
    // calculated.
    NormalizeOperationWeights(m_operations);
    return true;
}

bool InstallEngine::ConflictCheck(StatusList& statuses) {
    return RunPass("checking for conflicts on", &InstallEngine::StepConflictCheck, statuses);
}
bool InstallEngine::Preflight(StatusList& statuses) {
    return RunPass("preflighting", &InstallEngine::StepPreflight, statuses);
}
bool InstallEngine::Preload(StatusList& statuses) {
    return RunPass("preloading", &InstallEngine::StepPreload, statuses);
}
bool InstallEngine::Execute(StatusList& statuses) {
    return RunPass("executing", &InstallEngine::StepExecute, statuses);
}
bool InstallEngine::Postflight(StatusList& statuses) {
    return RunPass("postflighting", &InstallEngine::StepPostflight, statuses);
}

// A cancel by the user, as opposed to Halt. It does nothing once the commit has begun, because
// from then on the changes are being put in place. The button is disabled without waiting, so the
// caller is not held up by the UI thread.
void InstallEngine::RequestCancel() {
    if (m_cancel.IsCommitting())
        return;
    (void)RunOnUIThread(DisableCancelOnUIThread, 0, false);
    if (m_cancel.Request())
        m_userCancel = true;
}

// Stops the jobs but leaves m_userCancel alone, so the run is still reported as failed and not as
// cancelled by the user.
void InstallEngine::Halt() {
    (void)m_cancel.Request();
}

InstallEngine::~InstallEngine() = default;

// Returns true when the run needs no channel or already has one. False means the run was to be
// hidden but has no launcher to report to.
bool InstallEngine::OpenCommChannel(bool hidden, uint16_t port, const std::string& token) {
    if (!hidden)
        return true;
    if (m_channelConnected)
        return true;
    if (!IsChannelToken(token)) {
        fprintf(stderr,
                "Installer: run hidden without the launcher's channel token (32 hex digits in the "
                "environment's %s); the launcher's channel is not opened.\n",
                CommChannel::kRunTokenVariable);
        return false;
    }
    // The client stays local until the launcher has accepted it, so a failed connection leaves no
    // trace in the engine or the shared state.
    auto client = std::make_unique<CommClient>(port);
    if (!client->Connect(kProgramKindInstaller, this, token)) {
        fprintf(stderr, "Installer: the launcher on port %u did not accept this installer.\n", unsigned(port));
        return false;
    }
    m_commClient = std::move(client);
    m_channelConnected = true;
    ::InstallerState.hiddenProcessing = true;
    ::InstallerState.commClient = m_commClient.get();
    return true;
}

// The shared pointer is cleared before the client is destroyed, so that InstallerState does not
// keep a dangling one.
void InstallEngine::ReleaseCommChannel() {
    m_channelConnected = false;
    ::InstallerState.hiddenProcessing = false;
    ::InstallerState.commClient = nullptr;
    m_commClient.reset();
}

void InstallEngine::SendProgress(uint32_t done, uint32_t whole) {
    if (m_channelConnected)
        (void)m_commClient->SendProgress(done, whole);  // a lost launcher cancels the run itself
}

void InstallEngine::SendStatusText(const std::string& text) {
    if (m_channelConnected)
        (void)m_commClient->SendStatusText(text.c_str(), 0, false);  // a lost text is not retried
}

// Takes the place of the message window for a launcher. The header and the texts form one string:
// header H with the errors A and B becomes "H||A", a line break, "B" and a line break, sent with
// the value 1.
int InstallEngine::ReportMessage(const StatusList& statuses, const char* header, const char* button2) {
    std::string text = header ? header : "";
    text += "||";
    bool failed = false;
    for (const InstallerStatus& status : statuses) {
        if (!status.Text().empty())
            text += status.Text() + "\n";
        failed |= status.GetLevel() >= InstallerStatus::ERROR;
    }
    // A cancel by the user (3) goes before a failure (1), and everything else is 2.
    const uint32_t value = IsUserCancel() ? 3 : failed ? 1 : 2;
    // The launcher is told of the repair offer by comparing the button's label with the localized
    // one, so callers must pass exactly that text.
    const bool repair = button2 && FormatLocalized("{RepairButton}") == button2;
    if (m_channelConnected)
        (void)m_commClient->SendStatusText(text.c_str(), value, repair);  // the run goes on either way
    // The answer is that of the first button, so a question put this way counts as agreed to.
    return 1;
}

uint32_t InstallEngine::GetLoggingFlags() {
    // The registry is read once and the value kept. A missing value is stored as 0, so it is not
    // looked up again either.
    if (m_loggingFlags == kLoggingFlagsUnread) {
        uint32_t flags = 0;
        m_loggingFlags = KRegCompatLoadNumber("Halvorix Downloader", "Logging", 1, &flags) ? flags : 0;
    }
    return m_loggingFlags;
}

InstallerStatus InstallEngine::WaitForJobs(bool untilLowMark) {
    return ::InstallerState.GetJobController().WaitForJobs(untilLowMark, m_cancel);
}

void InstallEngine::ClearStatusQueue() {
    ::InstallerState.GetJobController().ClearStatusQueue();
}

// Sets each name of a comma-separated list as a run condition. An empty field ends the list: "a,b"
// sets both, while "a,,b" sets only a.
void InstallEngine::ApplyRunConditions(const std::string& conditions) {
    size_t start = 0;
    while (start <= conditions.size()) {
        const size_t comma = conditions.find(',', start);
        const std::string field =
            conditions.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (field.empty())
            break;
        ::Conditions.SetRunCondition(field.c_str(), true);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

// Writes the collected entries and clears them whatever happens, so they cannot turn up in the
// block of a later run. A log that cannot be written is only noted on stderr and does not change
// the outcome.
void InstallEngine::FlushInstallLog(bool failed) {
    const std::string& name = InstallLog::GetFileName();
    if (!InstallLog::HasEntries() || name.empty())
        return;
    // A failed run changes nothing, so it adds its block only to a log that is there already.
    if (failed && File::GetKind(name.c_str()) != File::kKindFile) {
        InstallLog::Reset();
        return;
    }
    const InstallerStatus written = InstallLog::Write(name);
    if (written.IsFailure())
        fprintf(stderr, "Installer: the install log %s could not be written: %s\n", name.c_str(),
                written.Text().c_str());
    InstallLog::Reset();
}

// Clears what one run leaves in the engine and in the shared objects. The outcome, the final
// statuses and their title are not touched; RunMainFlow clears those when a new run starts.
void InstallEngine::Reset() {
    ::Conditions.ClearRunConditions();
    ProgressModel.Reset();
    ::ConflictManager.Clear();
    ::InstallerState.Reset();
    InstallLog::Reset();
    InstallLog::SetFileName(std::string());
    m_operations.Clear();
    m_cancel.Clear();
    m_cancel.EndCommit();
    m_userCancel = false;
    m_success = false;
    m_cancelReason.clear();
}

// Fills m_operations and checks that the run can start. Every path that returns a failure has
// already told the user where needed and called FinishInstall, so the caller just returns.
InstallerStatus InstallEngine::LoadInstallScript() {
    m_operations.Clear();
    InstallerStatus status;
    const std::string path = FindInstallerDataFile("InstallerFileList.xml", status, true);
    if (status.GetLevel() != InstallerStatus::CANCEL) {
        // A script that lies loose as a file is preferred to the one inside the data archive.
        if (!path.empty() && File::GetKind(path.c_str()) == File::kKindFile) {
            status = LoadInstallScriptFromFile(path.c_str(), m_operations, GetScriptOperationFactories());
        } else {
            TNKArchive archive;
            status = ReopenDataArchive(archive);
            if (!status.IsFailure()) {
                const std::string name = GetInstallScriptPath();
                status = LoadInstallScriptFromArchive(archive.GetHandle(), name.c_str(), m_operations,
                                                      GetScriptOperationFactories());
                (void)archive.Close();  // read only
            }
        }
    }
    if (status.IsFailure()) {
        Fail(status, "{InstallerCouldntInitialize}");
        return status;
    }
    ::InstallerState.uninstallLines.clear();
    StatusList statuses;
    // Validation comes first, and the calculation is skipped when it fails. The calculation must
    // be over before diskSpaceUsed is compared with the free space below.
    if (!Validate(statuses) || !CalculateDiskSpaceAndInstallDuration(statuses)) {
        if (statuses.empty())
            statuses.push_back(StoppedStatus(IsUserCancel(), m_cancelReason));
        (void)ShowMessage(statuses, FormatLocalized("{InstallerCouldntInitialize}").c_str(),
                          FormatLocalized("{OK}").c_str(), nullptr);
        FinishInstall();
        return InstallerStatus::Error(FormatLocalized("{InstallerCouldntInitialize}"));
    }
    // The sum of what the operations need, against the install folder's disk: a run that
    // cannot fit never starts.
    const InstallerStatus space =
        CheckDiskSpace(GetInstallFolder().c_str(), ::InstallerProductData.Expand("{DisplayProductName}").c_str(),
                       "{DiskIsTooFullFor%s}", ::InstallerState.diskSpaceUsed);
    // Without an install folder there is no disk to compare with, so the result of the check is
    // passed over.
    if (!GetInstallFolder().empty() && space.IsFailure()) {
        InstallLog::AddStatus(space);
        m_finalStatuses = {space};
        m_finalTitle = FormatLocalized("{InstallFailed}");
        (void)ShowMessage(m_finalStatuses, m_finalTitle.c_str(), FormatLocalized("{OK}").c_str(), nullptr);
        FinishInstall();
        return space;
    }
    if (status.GetLevel() >= InstallerStatus::WARNING)
        statuses.push_back(status);
    // What is left here are warnings, and the user decides. Only answer 1, the Install button,
    // goes on; closing the message counts as Cancel.
    if (!statuses.empty() &&
        ShowMessage(statuses, FormatLocalized("{ConflictWarning}").c_str(), FormatLocalized("{Install}").c_str(),
                    FormatLocalized("{Cancel}").c_str()) != 1) {
        FinishInstall();
        return InstallerStatus::Cancel("");
    }
    return status;
}

// Finds the page for the progress window: first Notes.html from the unpacked notes folder, then
// patch.html from the archive, copied to the temporary folder. Only a cancel gives false. Having
// no notes at all leaves the path empty and the install goes on.
bool InstallEngine::PrepareReleaseNotes() {
    m_releaseNotes.clear();
    InstallerStatus status = UnpackArchive("InstallCD\\Notes\\", true, kInstallerData, 0);
    if (status.GetLevel() == InstallerStatus::CANCEL)
        return false;
    if (!status.IsFailure()) {
        InstallerStatus ignored;
        const std::string notes = FindInstallerDataFile("Notes.html", ignored, true);
        if (File::GetKind(notes.c_str()) == File::kKindFile)
            m_releaseNotes = notes;
    }
    if (!m_releaseNotes.empty())
        return true;
    TNKArchive archive;
    status = OpenUnpackArchive(archive, kInstallerData, 0);
    Halvorix::Util::Buffer<0, unsigned char> bytes;
    if (!status.IsFailure()) {
        status = ReadTNKFile("patch.html", archive.GetHandle(), bytes);
        (void)archive.Close();  // read only
    }
    const std::string path = GetInstallerTempFolder() + "patch.html";
    if (!status.IsFailure()) {
        InstallerFile file;
        status = file.Create(path.c_str());
        if (!status.IsFailure())
            status.Merge(file.Overwrite(uint32_t(bytes.Size()), bytes.Data()));
        // The file is closed after a failed write too, and the result of the close counts, because
        // the last of the data may fail only then. The path is kept only if all of it worked.
        status.Merge(file.Close());
    }
    if (!status.IsFailure())
        m_releaseNotes = path;
    return status.GetLevel() != InstallerStatus::CANCEL;
}

// Ends a run that cannot go on. The message is shown first, because FinishInstall closes an open
// message and may close the main window.
void InstallEngine::Fail(const InstallerStatus& status, const char* title) {
    (void)ShowStatusMessage(status, LocalizedTitle(title).c_str(), FormatLocalized("{OK}").c_str());
    FinishInstall();
}

// Takes a run from the script to the start of the install thread: load, check for conflicts,
// prepare the changes, ask about warnings, fetch the notes. It returns while the thread is still
// at work, and RunInstallThread then ends the run with FinishInstall. Each early exit calls
// FinishInstall itself or relies on LoadInstallScript having done so.
void InstallEngine::RunMainFlow(const std::string& conditions) {
    if (InstallRunning())
        return;
    m_outcome = Outcome::kNone;
    m_finalStatuses.clear();
    m_finalTitle.clear();
    ApplyRunConditions(conditions);
    if (LoadInstallScript().IsFailure())
        return;
    StatusList found;
    // Nothing is created unless the conflict check went through without a failure in its list.
    bool staged = ConflictCheck(found) && !ContainsFailure(found);
    if (staged) {
        if (IsWindowsVistaOrLater())
            InstallLog::AddStatus(GrantUsersAccessToGameFolders());  // the install goes on either way
        staged = ::ConflictManager.CreateAll(found);
    }
    // The list can hold warnings beside failures. Only the failures are shown when the run stops;
    // the warnings alone lead to the question further down.
    StatusList failures;
    for (const InstallerStatus& status : found) {
        if (status.IsFailure())
            failures.push_back(status);
    }
    if (!staged || !failures.empty()) {
        if (failures.empty())
            failures.push_back(StoppedStatus(IsUserCancel(), m_cancelReason));
        m_finalStatuses = failures;
        m_finalTitle = FormatLocalized("{InstallFailed}");
        (void)ShowMessage(failures, m_finalTitle.c_str(), FormatLocalized("{OK}").c_str(), nullptr);
        FinishInstall();
        return;
    }
    // The changes are already prepared at this point. Declining is undone by FinishInstall, which
    // takes them back because m_success is still false.
    if (!found.empty() && ShowMessage(found, FormatLocalized("{ConflictWarning}").c_str(),
                                      FormatLocalized("{Install}").c_str(), FormatLocalized("{Cancel}").c_str()) != 1) {
        FinishInstall();
        return;
    }
    m_releaseNotes.clear();
    if (GetOptionString("nopatchnotes").empty() && !PrepareReleaseNotes()) {
        FinishInstall();
        return;
    }
    InstallLog::SetFileName(InstallLog::ComputeFileName());
    if (!InstallLog::GetFileName().empty())
        (void)InstallLog::Open(InstallLog::GetFileName());  // a log that cannot be read starts afresh
    // Only a run the user let go on installs the runtime package: a cancel at a question
    // changes nothing on the machine.
    InstallPrograms::StartRuntimePackage();
    // Set before the thread starts, so that a second RunMainFlow is turned away at once. It must
    // be taken back when the thread does not start.
    m_installRunning = true;
    if (!StartDetachedThread(InstallThreadProc, nullptr, "Install Thread")) {
        m_installRunning = false;
        Fail(InstallerStatus::Error("The install thread could not be started."), "{InstallFailed}");
    }
}

// Shares the progress out by start and length: preflight 0 to 0.01, preload to 0.02, execution to
// 0.98, conflicts to 0.99, postflight to 1. Until the commit a false result leaves changes that
// RunInstallThread must undo.
bool InstallEngine::Install(StatusList& statuses) {
    ProgressModel.Push(0.0f, 0.01f);
    const bool preflighted = Preflight(statuses);
    ProgressModel.Pop();
    if (!preflighted)
        return false;
    ProgressModel.Push(0.01f, 0.01f);
    if (IsStreaming()) {
        // The download runs at full rate while preloading needs it, then yields to the install.
        BeginStreamingDownload();
        Streaming::SetBackgroundPacing(0, 1000);
        if (!Preload(statuses)) {
            // The range is popped on this way out as well, so the undo starts from a balanced
            // progress stack.
            ProgressModel.Pop();
            return false;
        }
        Halvorix::Streaming::EnableBackgroundDownload(true, true);
        Streaming::SetBackgroundPacing(5000, 1000);
    }
    ProgressModel.Pop();
    ProgressModel.Push(0.02f, 0.96f);
    InstallerJobController& jobs = ::InstallerState.GetJobController();
    // The pools and limits have to stand before Execute, whose operations hand jobs to them.
    jobs.SetupWorkerPools();
    (void)jobs.SetQueueLimits(InstallerJobController::kLowMark, InstallerJobController::kHighMark);
    if (::InstallerProductData.Has("SizeLimitForJob"))
        ::InstallerState.jobSizeLimit =
            int32_t(strtol(::InstallerProductData.Expand("{SizeLimitForJob}").c_str(), nullptr, 10));
    const bool executed = Execute(statuses);
    if (executed)
        ProgressModel.SetFraction(1.0f);  // the launcher hears the end of the execution before the commit
    ProgressModel.Pop();
    if (!executed)
        return false;
    // Everything up to the commit has run by now. Marking the run as cancelled by the user makes
    // RunInstallThread undo it, report it as stopped and offer no repair.
    if (!GetOptionString("nondestructive").empty()) {
        m_userCancel = true;
        (void)m_cancel.Request();
        statuses.push_back(InstallerStatus::Cancel(kNondestructiveText));
        return false;
    }
    if (!CheckLauncherBeforeCommit(statuses))
        return false;
    (void)RunOnUIThread(DisableCancelOnUIThread, 0, false);
    // From here RequestCancel returns at once. The launcher is asked just before this, since a
    // lost launcher can no longer stop the run afterwards.
    m_cancel.BeginCommit();
    {
        ProgressRange range;
        range.Begin(0.98f, 0.01f);
        // A failure here still counts as a failed install. The commit is closed again and the
        // false result leads to the undo.
        if (!::ConflictManager.ResolveConflicts(statuses)) {
            m_cancel.EndCommit();
            return false;
        }
        ProgressModel.SetFraction(0.5f);
        ::ConflictManager.LogChanges();
        ProgressModel.SetFraction(1.0f);
    }
    {
        ProgressRange range;
        range.Begin(0.99f, 0.01f);
        if (!Postflight(statuses)) {
            // The commit stands: what postflighting left behind is reported, never undone.
            const InstallerStatus warning =
                InstallerStatus::Warning(FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
            InstallLog::AddStatus(warning);
            statuses.push_back(warning);
        }
    }
    ProgressModel.SetFraction(1.0f);
    m_cancel.EndCommit();
    return true;
}

// The answer of CheckLauncher itself is not read: a launcher that is gone shows as a cancel
// request. The call has to wait, or that request could arrive after the test.
bool InstallEngine::CheckLauncherBeforeCommit(StatusList& statuses) {
    if (m_channelConnected) {
        // Asked behind the progress posted so far, which the UI thread sends: the launcher has
        // been sent all of it before the answer.
        (void)RunOnUIThread(CheckLauncherOnUIThread, reinterpret_cast<uintptr_t>(m_commClient.get()), true);
    }
    if (!IsCancelRequested())
        return true;
    bool stopFlag = false;
    InstallerStatus status;
    // Starting from an empty status, CheckHalt turns the request into a logged cancel and keeps
    // its reason for the final report.
    return CheckHalt(stopFlag, status, statuses);
}

// The body of the install thread. It opens the progress window, runs Install, then either reports
// success or undoes the changes, shows the final message and hands the rest to the UI thread.
void InstallEngine::RunInstallThread() {
    m_installRunning = true;
    (void)RunOnUIThread(CreateProgressOnUIThread, reinterpret_cast<uintptr_t>(&m_releaseNotes), true);
    PostProgressText(FormatLocalized("{PreparingToInstall}"), std::string(), 0);
    if (IsStreaming())
        SendInstallStartPing();
    StatusList statuses;
    const bool success = Install(statuses);
    m_success = success;
    if (IsStreaming()) {
        // The ping tells 0 for success, 1 for a stop by the user and 2 for a failure.
        SendInstallEndPing(success ? 0 : IsUserCancel() ? 1 : 2);
        Halvorix::Streaming::EnableBackgroundDownload(false, true);
        (void)Streaming::ClearPendingList();
        ResumeStreamingDownload();
    }
    std::string title;
    std::string repair;  // the repair tool offered with the final message, when there is one
    bool confirmed = false;  // the player read the end of the run on the progress window
    if (success) {
        // This title is seen only when there are statuses to list; a success without any gets its
        // own message further down.
        title = FormatLocalized("{InstalledWithWarnings}");
        ShowTrayBalloon(GetInstallerTitle(), FormatLocalized("{InstallSuccessful}"));
        FlushInstallLog();
        PostProgressText(FormatLocalized("{InstallSuccessful}"), std::string(), 0);
        // Only a run with its own window and notes to read waits here. A launcher or the "errors"
        // option would leave nobody to press OK.
        if (!m_channelConnected && !m_releaseNotes.empty() && GetOptionString("errors").empty())
            confirmed = WaitForOkOnProgress();
        m_outcome = Outcome::kSucceeded;
        m_committedFolders.push_back(GetInstallFolder());
    } else {
        // Without an install folder there is no disk to ask.
        const InstallerStatus space =
            GetInstallFolder().empty() ? InstallerStatus()
                                       : CheckDiskSpace(GetInstallFolder().c_str(),
                                                        ::InstallerProductData.Expand("{DisplayProductName}").c_str(),
                                                        "{DiskIsTooFullFor%s}", kSpaceForAnInstall);
        // The limit is 41943040 bytes, or 40 MiB, and not the calculated need of this product, so
        // this finds a nearly full disk as the likely cause.
        if (space.GetLevel() >= InstallerStatus::WARNING) {
            statuses.insert(statuses.begin(), space);  // the cause, read before what it made fail
            InstallLog::AddStatus(space);
        }
        PostProgressText(FormatLocalized(IsStreaming() ? "{StoppingInstallation}" : "{CleaningUp}"), std::string(), 0);
        ::ConflictManager.UncreateAll(statuses);
        // A streaming install that ends early is called stopped even when it failed, since its
        // download can be taken up again.
        const bool stopped = IsStreaming() || IsUserCancel();
        title = FormatLocalized(stopped ? "{InstallStopped}" : "{InstallFailed}");
        // The repair program is searched for only after a real failure, and an empty path means
        // that no second button is shown.
        if (!IsUserCancel() && GetOptionString("errors").empty()) {
            repair = InstallPrograms::FindRepairProgram(GetInstallFolder());
            if (!repair.empty())
                statuses.push_back(InstallerStatus::Message(FormatLocalized("{ClickRepairButton}")));
        }
        FlushInstallLog(true);
        m_outcome = IsUserCancel() ? Outcome::kStopped : Outcome::kFailed;
    }
    // A value other than 0 keeps the progress window open.
    if (::InstallerState.runAgain == 0)
        (void)RunOnUIThread(DestroyProgressOnUIThread, 0, true);
    if (!success && statuses.empty())
        statuses.push_back(StoppedStatus(IsUserCancel(), m_cancelReason));
    // Download errors only add to a list that has something in it, so they do not turn a success
    // without warnings into a list of errors.
    if (!statuses.empty())
        AddDownloadErrors(statuses);
    m_finalStatuses = statuses;
    m_finalTitle = title;
    if (!statuses.empty()) {
        const std::string repairButton = FormatLocalized("{RepairButton}");
        // Answer 2 is the repair button, which exists only when a program was found. If that
        // cannot be started, a second message names it.
        const int chosen = ShowMessage(statuses, title.c_str(), FormatLocalized("{OK}").c_str(),
                                       repair.empty() ? nullptr : repairButton.c_str());
        if (chosen == 2 && !repair.empty() && !InstallPrograms::StartRepairProgram(repair))
            (void)ShowStatusMessage(InstallerStatus::Error(FormatLocalized("{CouldntOpenFile%s}", repair.c_str())),
                                    title.c_str(), FormatLocalized("{OK}").c_str());
    } else if (!GetOptionString("errors").empty() ||
               (!confirmed && !m_channelConnected && Platform::DisplayActive())) {
        (void)ShowStatusMessage(InstallerStatus::Message(FormatLocalized("{InstallSuccessful}")),
                                FormatLocalized("{Installer}").c_str(), FormatLocalized("{OK}").c_str());
    }
    // Cleared before FinishInstall is posted, so the run no longer counts as running when the UI
    // thread closes it. The call does not wait, and the thread ends right after it.
    m_installRunning = false;
    (void)RunOnUIThread(FinishInstallOnUIThread, 0, false);
}

// Holds the install thread until the progress window signals the event. It gives false when there
// is no window or no event, and the caller then shows the success in a message instead.
bool InstallEngine::WaitForOkOnProgress() {
    if (!ProgressState::GetWindow()) {
        ProgressState::SetDone();
        return false;
    }
    // The event resets itself and starts unsignalled. It belongs to this method, which closes it
    // only after the wait.
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ProgressState::SetDone(done);
    if (!done)
        return false;
    (void)WaitForSingleObject(done, INFINITE);
    CloseHandle(done);
    return true;
}

// Takes back what was prepared and stays silent unless the undo itself has something to report.
void InstallEngine::UndoAndReportFailure() {
    StatusList statuses;
    ::ConflictManager.UncreateAll(statuses);
    if (!statuses.empty())
        (void)ShowMessage(statuses, FormatLocalized("{InstallFailed}").c_str(), FormatLocalized("{OK}").c_str(),
                          nullptr);
}

// The common end of every run, whether it stopped early or went through the install thread. What
// still reads the shared state, such as the restart question, comes before the Reset.
void InstallEngine::FinishInstall() {
    // Covers the runs that never reached the install thread. With a launcher connected this undo
    // is left out.
    if (!m_success && !m_channelConnected)
        UndoAndReportFailure();
    // RunInstallThread has set the outcome for the runs it carried. One still at kNone ended
    // earlier and is sorted by the two flags.
    if (m_outcome == Outcome::kNone)
        m_outcome = m_success ? Outcome::kSucceeded : IsUserCancel() ? Outcome::kStopped : Outcome::kFailed;
    ::Conditions.SetRunCondition("InstallComplete", m_success);
    if (IsMessageShowing())
        CloseMessageDialog();
    // The flag is cleared before the question, so a later finish does not ask again.
    if (::Conditions.IsSet("PromptForRestart")) {
        ::Conditions.Set("PromptForRestart", false);
        AskForRestart(m_success ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}",
                                                  ::InstallerProductData.Expand("{DisplayProductName}").c_str())
                                : FormatLocalized("{Win32_GenericRestartMessage}"));
    }
    ::InstallerState.Reset();
    if (m_success)
        SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);  // the shell shows new icons and types
    // Only a success is announced as complete; a failed run has reached the launcher through
    // ReportMessage.
    if (m_success && m_channelConnected)
        (void)m_commClient->SendComplete();  // a launcher that went notices the closed connection
    // When the destination was given beforehand or the install starts by itself, the main window
    // has nothing more to offer and is closed.
    if (HasInstallDestination() || ::InstallerProductData.Has("AutostartInstall"))
        PostCloseToMainWindow();
}

// Does nothing when no journal path is set; whatever the recovery reports is added to the caller's
// list.
void InstallEngine::RecoverInterruptedRun(StatusList& statuses) {
    if (!m_journalPath.empty())
        RecoverFromJournal(m_journalPath, statuses);
}
