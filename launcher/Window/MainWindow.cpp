/*
 * Runs a patch on a worker thread and shows it in a dialog. Records arrive in OnRecord on foreign
 * threads, which store the texts under m_textLock and post a message; WindowProc then calls the
 * handler on the dialog's thread. Phase, progress and timing belong to that thread, and handlers
 * post follow-up messages instead of drawing everything at once. OnInitDialog must set the post
 * target before the patch thread starts, and OnDestroy joins that thread before it clears the
 * target and destroys the controls. Patch notes loads run beside this as a small state machine
 * ended by browser events or timers.
 */
#include "Window/MainWindow.h"

#include <chrono>
#include <cstdio>

#include "App/GameStart.h"
#include "App/Helpers.h"
#include "App/Paths.h"
#include "App/StartUp.h"
#include "Framework/MessageBox.h"
#include "Glue/WindowsFirewall.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Core/Library.h"
#include "Platform/Resource/Resource.h"
#include "Platform/Shell/ShellObjects.h"
#include "Product/Product.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "Update/UpdateCheck.h"
#include "Window/Listeners.h"
#include "Window/TimeLeft.h"

using namespace MainWindow;

namespace {

// Private to the dialog: the channel's threads hand the UI thread what only it may touch.
constexpr UINT kRefreshStatus = WM_APP + 0x22;
constexpr UINT kUpdaterDone = WM_APP + 0x23;
constexpr UINT kShowNotice = WM_APP + 0x24;
constexpr UINT kShowFailure = WM_APP + 0x25;

// The patch notes timers: a short and a long one for each kind of load.
constexpr UINT_PTR kNotesAddressShortTimer = 1000;
constexpr UINT_PTR kNotesAddressLongTimer = 1001;
constexpr UINT_PTR kNotesPageShortTimer = 1003;
constexpr UINT_PTR kNotesPageLongTimer = 1004;
constexpr UINT kNotesShortMs = 3000;
constexpr UINT kNotesLongMs = 16000;

// Progress counts in thousandths, so 1000 is 100% and dividing by 10 gives the percent shown.
constexpr int kComplete = 1000;
constexpr WORD kLauncherIcon = 128;

// Not an owner: the constructor puts the newest dialog here and the destructor takes it out again.
std::atomic<CLauncherDlg*> g_mainDialog{nullptr};

// The static's initializer runs once per process, so a second dialog does not register the
// template again.
void RegisterMainTemplate() {
    static const bool registered = [] {
        DialogTemplate shape;
        shape.width = kWindowWidth;
        shape.height = kWindowHeight;
        shape.style = WS_POPUP | WS_CLIPCHILDREN | WS_SYSMENU | WS_MINIMIZEBOX;
        RegisterDialogTemplate(kTemplateId, shape);
        return true;
    }();
    (void)registered;
}

// The launcher's channel listens on loopback only, but a firewall asks about any listening
// program; it is let through once, as "Halvorix Launcher".
void AuthorizeInFirewall() {
    WindowsFirewall firewall;
    uint8_t existed = 0, wasEnabled = 0;
    // A refusal is only logged; the window opens and the patch runs all the same.
    if (!firewall.EnableFirewallProgram(existed, wasEnabled, Launcher::GetLauncherPath(), "Halvorix Launcher", true))
        Launcher::LauncherLog("The launcher could not be let through the firewall: %s\n", firewall.Message());
}

// The status text uses line feeds to separate the round, the tool's line and the remaining
// download. A tool's own line breaks would add lines to that layout, so each becomes one blank and
// the length stays the same.
std::string WithBlanksForLineFeeds(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}

// The launcher's own icon; programs here carry no icon resources, so the system's application
// icon stands in for it.
HICON LauncherIcon() {
    const HICON icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kLauncherIcon));
    return icon ? icon : LoadIconW(nullptr, IDI_APPLICATION);
}

// The path of a shell item in UTF-8; empty for an item without one.
std::string ItemPath(PCIDLIST_ABSOLUTE item) {
    WCHAR wide[MAX_PATH];
    if (!SHGetPathFromIDListW(item, wide))
        return std::string();
    // Three bytes for each UTF-16 unit are enough: a unit outside a surrogate pair needs at most
    // three in UTF-8, and a pair needs four for its two units.
    char path[MAX_PATH * 3];
    (void)String::WideToUtf8Z(path, sizeof path, wide);
    return path;
}

// The folder with one trailing separator of the game directory's kind.
std::string AsFolder(const std::string& path) {
    // An empty path stays empty instead of turning into "/", so callers can still recognise a
    // missing one. The separator makes a prefix test stop at a folder's boundary: "Game/" is no
    // prefix of "Games/", while "Game" would be.
    if (path.empty() || path.back() == '/' || path.back() == '\\')
        return path;
    return path + '/';
}

}  // namespace

CLauncherDlg::CLauncherDlg() : CDialog(kTemplateId) {
    RegisterMainTemplate();
    g_mainDialog = this;
}

CLauncherDlg::~CLauncherDlg() {
    // The base's destructor would end the window without reaching our OnDestroy, which
    // stops the patch thread, unregisters the window and destroys the controls.
    if (m_hWnd && ::IsWindow(m_hWnd))
        (void)DestroyWindow();
    // Reached also when the window was never created or is already gone, so the thread is ended
    // here once more. Destroying a std::thread that is still joinable would terminate the process.
    m_closing = true;
    if (m_controller)
        m_controller->Cancel();
    if (m_patchThread.joinable())
        m_patchThread.join();
    // Clears the pointer only if it still names this dialog; one constructed later keeps its
    // place.
    CLauncherDlg* self = this;
    (void)g_mainDialog.compare_exchange_strong(self, nullptr);
}

CLauncherDlg* CLauncherDlg::GetMainDialog() {
    return g_mainDialog;
}

// Differences of this value are all that counts, so the clock's starting point does not matter.
// The steady clock does not jump when the system time is changed.
double CLauncherDlg::Now() const {
    if (m_clock)
        return m_clock();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool CLauncherDlg::Post(UINT message, WPARAM wParam, LPARAM lParam) {
    // Read once into a local, since the dialog's thread may clear the target between the test and
    // the post. False means the message was not queued, and whatever wParam points to still
    // belongs to the caller.
    HWND target = m_target;
    return target && PostMessageW(target, message, wParam, lParam);
}

int CLauncherDlg::OnCreate(CREATESTRUCTW* create) {
    if (CDialog::OnCreate(create) < 0)
        return -1;
    if (!m_controls.Create(*this))
        Launcher::LauncherLog("The main window has no frame picture.\n");
    return 0;
}

bool CLauncherDlg::OnInitDialog() {
    // Comes first because Post drops everything while the target is null, and both this method and
    // the patch thread post from here on.
    m_target = m_hWnd;
    const LONG_PTR style = GetWindowLongPtrW(m_hWnd, GWL_STYLE);
    (void)SetWindowLongPtrW(m_hWnd, GWL_STYLE, style & ~LONG_PTR(WS_MINIMIZE | WS_CAPTION));
    CDialog::OnInitDialog();
    m_controls.CreateCaptionFont();
    AuthorizeInFirewall();
    const HICON icon = LauncherIcon();
    (void)SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    (void)SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    Listeners::RegisterListener(m_hWnd);
    // A rename of any folder above the game folder moves the game: the desktop, recursively.
    const SHChangeNotifyEntry everywhere{nullptr, TRUE};
    m_shellNotifications = SHChangeNotifyRegister(m_hWnd, SHCNRF_ShellLevel | SHCNRF_InterruptLevel, SHCNE_RENAMEFOLDER,
                                                  kShellNotify, 1, &everywhere);
    (void)Post(kEnablePlay, 0, 0);
    // The post that disables Play is already queued here, so an enabling record from the patch
    // thread lands behind it and is not undone by it.
    StartPatchThread();
    m_notesAddress = MakePatchNotesAddress();
    // Until a load succeeds there is no stored page, so the address serves as one; the load posted
    // below with wParam 1 relies on it.
    m_notesPage = m_notesAddress;
    m_controls.Place(*this);
    m_controls.SetRegion(m_hWnd);
    // A view set before the window opened keeps its place, and the browser control is then not
    // even created.
    if (!m_notesView && m_explorer.Create("", WS_VISIBLE, kNotesArea, this, kNotesBrowser)) {
        m_explorer.SetEventHandler([this](const CExplorer::Event& event) { OnNotesEvent(event); });
        m_notesView = &m_explorerView;
    }
    SetWindowText(Launcher::ComputeWindowTitle(false));
    (void)Post(kLoadPatchNotes, 1);
    // Must come before ReadGameBuildFlag, which looks for the program at these paths.
    m_playPaths = Launcher::PreparePlayPaths();
    ReadGameBuildFlag();
    return false;
}

// Only ever disables the button. Finding the program merely clears m_gameMissing, and enabling
// waits for the next kEnablePlay, which consults that flag.
void CLauncherDlg::ReadGameBuildFlag() {
    m_gameMissing = m_playPaths.gameBinary.empty() || !File::IsFile(m_playPaths.gameBinary.c_str());
    if (m_gameMissing)
        m_controls.EnablePlay(false);
}

void CLauncherDlg::StartPatchThread() {
    // Made even when no patch runs, and the prepare callback sees it before the thread exists, so
    // settings can be changed there without racing Run.
    m_controller.reset(new Patch::PatchController(this));  // the window's sinks, patch or not
    if (m_prepare)
        m_prepare(*m_controller);
    if (!m_runsPatch)
        return;
    m_patchThread = std::thread([this] { RunPatchThread(); });
}

void CLauncherDlg::RunPatchThread() {
    const bool success = m_controller->Run();
    // m_closing is read after Run returns: a window closed during the patch must not start the
    // game. That is why the closing paths set the flag before they cancel or end anything.
    if (!m_closing && !Launcher::RunGameWithPatchResult(success))
        Launcher::LauncherLog("The patch ended (%s); no launch target or game file to start.\n",
                              success ? "succeeded" : "failed");
    // The flag changes under the lock the waiter uses, so a wait cannot test it, miss the
    // notification and then sleep on.
    std::lock_guard<std::mutex> guard(m_patchLock);
    m_patchDone = true;
    m_patchEnded.notify_all();
}

// Turns a four-letter locale code into a query: "enUS" gives "?locale=en-US", or "&locale=en-US"
// when the address already has a question mark. With a code of another length the address stays as
// the product gives it.
std::string CLauncherDlg::MakePatchNotesAddress() const {
    std::string address = Launcher::GetProduct()->GetPatchNotesUrl();
    const std::string code = Launcher::GetProductLocaleCode();
    if (code.size() == 4) {
        address += address.find('?') == std::string::npos ? "?locale=" : "&locale=";
        address += code.substr(0, 2) + "-" + code.substr(2, 2);
    }
    return address;
}

// Runs on the patch's and the channel's threads, so it must not touch controls or wait for the
// dialog. Values that fit travel in the message itself; texts and byte counts are stored under
// m_textLock first and the message only tells the handler to fetch them.
void CLauncherDlg::OnRecord(const Patch::ProgressRecord& record) {
    using Patch::ProgressRecord;
    // Taken before the update below, because a status that follows the done phase means
    // completion. Phase done sets the flag, a progress record in between leaves it alone, and the
    // next status posts kUpdaterDone and clears it; a second status is then stored as ordinary
    // tool text.
    const bool afterDone = m_lastRecordWasDone;
    if (record.kind == ProgressRecord::kPhase)
        m_lastRecordWasDone = record.value == kPhaseDone;
    else if (record.kind == ProgressRecord::kStatus)
        m_lastRecordWasDone = false;
    switch (record.kind) {
    case ProgressRecord::kShowPanel:
        (void)Post(kShowPanel, WPARAM(record.value));
        break;
    case ProgressRecord::kEnablePlay:
        (void)Post(kEnablePlay, 0, LPARAM(record.value));
        break;
    case ProgressRecord::kToolRegistered:
        m_toolActive = true;
        (void)Post(kToolRegistered, WPARAM(record.value));
        break;
    case ProgressRecord::kProgress:
        (void)Post(kProgress, WPARAM(record.value));
        break;
    case ProgressRecord::kStatus:
        if (afterDone) {
            m_toolActive = false;
            (void)Post(kUpdaterDone);  // the window words the completion with its own timing
        } else {
            StoreToolText(record.title, record.text);
            (void)Post(kRefreshStatus);
        }
        break;
    case ProgressRecord::kPhase:
        (void)Post(kPhase, WPARAM(record.value));
        break;
    case ProgressRecord::kError: {
        // Stored here rather than sent: a send would wait on a UI thread that may be joining us.
        std::lock_guard<std::mutex> guard(m_textLock);
        m_errorText = record.text;  // the box's picture is its title
    }
        (void)Post(kShowError);
        break;
    case ProgressRecord::kClose:
        (void)Post(kEndPatch);
        break;
    case ProgressRecord::kFinished:
        (void)Post(kPatchFinished);
        break;
    case ProgressRecord::kBytes: {
        std::lock_guard<std::mutex> guard(m_textLock);
        // Only the latest counts matter, so they are overwritten, whereas notices and failures
        // queue up until shown.
        m_bytes = record.bytes;
    }
        (void)Post(kRefreshStatus);
        break;
    case ProgressRecord::kUpdateKind:
        m_updateKind = int(record.value);
        break;
    case ProgressRecord::kCloseWindow:
        m_closing = true;  // before the patch thread ends: the game must not start
        (void)Post(WM_CLOSE);
        break;
    case ProgressRecord::kNotice: {
        std::lock_guard<std::mutex> guard(m_textLock);
        m_notices.push_back(record);
    }
        (void)Post(kShowNotice);
        break;
    case ProgressRecord::kFailed: {
        std::lock_guard<std::mutex> guard(m_textLock);
        m_failures.emplace_back(record.text, record.title);
    }
        (void)Post(kShowFailure);
        break;
    }
}

void CLauncherDlg::StoreToolText(const std::string& title, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_textLock);
    m_toolTitle = title;
    m_toolText = text;
}

// The dialog's own messages end here with 0. WM_SIZE renews the window's region and still goes on
// to the base class, as does everything not listed.
LRESULT CLauncherDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kShowPanel:
        OnShowPanel(wParam == 1);
        return 0;
    case kShellNotify:
        OnShellNotify(wParam, lParam);
        return 0;
    case kEnablePlay:
        OnEnablePlay(wParam, lParam);
        return 0;
    case kToolRegistered:
        OnToolRegistered(uint32_t(wParam));
        return 0;
    case kProgress:
        OnProgress(int(wParam));
        return 0;
    case kStatusText:
        OnStatusText(reinterpret_cast<std::string*>(wParam));
        return 0;
    case kPhase:
        OnPhase(int(wParam));
        return 0;
    case kShowError:
        OnShowError();
        return 0;
    case kStoreError:
        if (wParam) {
            std::lock_guard<std::mutex> guard(m_textLock);
            // Copied, because the sender's string is only sure to live until the send returns.
            m_errorText = *reinterpret_cast<const std::string*>(wParam);
        }
        return 0;
    case kEndPatch:
        OnEndPatch();
        return 0;
    case kPatchFinished:
        OnPatchFinished();
        return 0;
    case kSkinChanged:
        OnSkinChanged();
        return 0;
    case kLoadPatchNotes:
        OnLoadPatchNotes(wParam == 1);
        return 0;
    case kRefreshStatus:
        UpdateStatusText();
        return 0;
    case kUpdaterDone:
        OnUpdaterDone();
        return 0;
    case kShowNotice:
        OnShowNotice();
        return 0;
    case kShowFailure:
        OnShowFailure();
        return 0;
    case WM_SIZE:
        m_controls.SetRegion(m_hWnd);
        break;
    case WM_LBUTTONDBLCLK:
        OnDoubleClick(POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
        return 0;
    default:
        break;
    }
    return CDialog::WindowProc(message, wParam, lParam);
}

void CLauncherDlg::OnShowPanel(bool show) {
    m_panelShown = show;
    m_controls.ShowPanel(show);
    Invalidate(false);
}

void CLauncherDlg::OnShellNotify(WPARAM items, LPARAM event) {
    const auto* folders = reinterpret_cast<const PCIDLIST_ABSOLUTE*>(items);
    if (!folders || event != SHCNE_RENAMEFOLDER)
        return;
    // An item without a path gives an empty string here, which the size test below turns away;
    // otherwise it would count as a prefix of every game folder.
    const std::string from = AsFolder(ItemPath(folders[0]));
    const std::string to = ItemPath(folders[1]);
    if (to.empty())
        return;
    const std::string game = Launcher::GetGameDirectory();
    if (from.size() <= 1 || game.size() < from.size() ||
        !String::EqualsNoCaseN(game.c_str(), from.c_str(), from.size()))
        return;
    // Swaps the renamed prefix for the new folder and keeps the rest of the game path, so the
    // rename of a distant parent works like that of the game folder itself. The play paths derive
    // from the game directory and are prepared again after it is set.
    const std::string moved = AsFolder(to) + game.substr(from.size());
    (void)Launcher::GetGameDirectory(moved.c_str());
    m_playPaths = Launcher::PreparePlayPaths();
    Launcher::LauncherLog("The game folder moved to '%s'.\n", moved.c_str());
}

void CLauncherDlg::OnEnablePlay(WPARAM which, LPARAM enable) {
    if (which != 0)
        return;  // the only button this message knows
    // A request to enable while the game's program is missing disables the button instead.
    m_controls.EnablePlay(enable != 0 && !m_gameMissing);
}

// Moves the phase, the channel's state and the timing on together when a downloader or updater
// reports in; other ids change nothing.
void CLauncherDlg::OnToolRegistered(uint32_t id) {
    if (id != Communicator::kKindDownloader && id != Communicator::kKindUpdater)
        return;
    OnPhase(id == Communicator::kKindDownloader ? kPhaseDownloader : kPhaseUpdater);
    if (m_controller) {
        Communicator& communicator = m_controller->GetCommunicator();
        // A channel that is already stopping keeps that state, so a late registration does not
        // make a closing window look busy again.
        if (communicator.GetState() != Communicator::kStopping)
            communicator.SetState(id == Communicator::kKindDownloader ? Communicator::kDownloaderRegistered
                                                                      : Communicator::kUpdaterRegistered);
    }
    m_toolActive = true;
    StartTiming();
}

void CLauncherDlg::StartTiming() {
    StopTiming();  // a tool's time counts in the patch's duration
    m_timingStart = Now();
    // The estimate needs the progress made since this tool began, not what earlier tools had
    // reached.
    m_progressAtStart = m_progress;
}

// Adds the running span to the total and marks the clock as stopped, so a second call adds
// nothing. A downloader timed for 40 seconds and an updater for 20 leave m_elapsed at 60.
void CLauncherDlg::StopTiming() {
    if (m_timingStart < 0)
        return;
    m_elapsed += Now() - m_timingStart;
    m_timingStart = -1.0;
}

void CLauncherDlg::OnProgress(int progress) {
    // The bar does not move backwards. An equal value passes, which refreshes the time left even
    // when nothing advanced.
    if (progress < m_progress)
        return;
    m_progress = std::min(progress, kComplete);
    m_controls.SetProgress(m_progress);
    UpdateStatusText();
    char percent[16];
    (void)std::snprintf(percent, sizeof(percent), "%d%%", m_progress / 10);
    // Progress 430 to 439 all read "43%", so the control is set only when the text differs.
    if (m_percentText != percent) {
        m_percentText = percent;
        m_controls.SetPercent(m_percentText);
    }
}

std::string CLauncherDlg::TimeLeftText() {
    if (m_timingStart < 0)
        return std::string();
    TimeLeft::Estimate estimate;
    if (!TimeLeft::EstimateTimeLeft(m_progress, m_progressAtStart, Now() - m_timingStart, &estimate))
        return std::string();
    return TimeLeft::EstimateText(estimate);
}

// Builds the status from up to three parts: the round on its own line if there are several, then
// the time left and the tool's text joined by " - ", then the download's remainder. It may run
// while OnPhase holds m_phaseLock, so it must not take that lock.
void CLauncherDlg::UpdateStatusText() {
    if (m_phase == kPhaseDone)
        return;  // the completion's own line stays: no round is being applied any more
    std::string line = TimeLeftText();
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        if (!m_toolText.empty())
            line += (line.empty() ? "" : " - ") + WithBlanksForLineFeeds(m_toolText);
    }
    const int rounds = Launcher::GetUpdateRoundCount();
    if (rounds > 1)
        line = FormatLocalizedText("ApplyingPatchXofX", Launcher::GetUpdateRoundsStarted(), rounds) + "\n" + line;
    line += RemainingText();
    std::unique_ptr<std::string> text(new std::string(line));
    // Ownership passes to the message only once it is queued; after a failed post the unique_ptr
    // still frees the string.
    if (Post(kStatusText, reinterpret_cast<WPARAM>(text.get())))
        (void)text.release();  // the handler deletes it
}

std::string CLauncherDlg::RemainingText() const {
    const int32_t state = m_controller ? m_controller->GetCommunicator().GetState() : Communicator::kIdle;
    // Byte counts outlive the downloader, so the channel's state decides whether they are still
    // worth showing.
    if (state != Communicator::kDownloaderRegistered && state != Communicator::kDownloaderSucceeded)
        return std::string();
    Patch::ByteCounts bytes;
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        bytes = m_bytes;
    }
    if (bytes.total == 0)
        return std::string();  // the round's downloads are not known yet
    return "\n" + FormatLocalizedText("DownloadRemaining", Launcher::FormatByteSize(bytes.Remaining()).c_str(),
                                      Launcher::FormatByteSize(bytes.rate).c_str());
}

void CLauncherDlg::OnShowNotice() {
    std::vector<Patch::ProgressRecord> notices;
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        // Takes the whole queue at once and lets go of the lock before a box opens. A box runs its
        // own message loop, and a handler or record needing m_textLock meanwhile would hang.
        // Messages posted for notices already taken find an empty list.
        notices.swap(m_notices);
    }
    for (const Patch::ProgressRecord& notice : notices)
        (void)Framework::MessageBox(m_hWnd, notice.text, notice.title, MB_ICONINFORMATION);
}

// The patch failed but the game is playable as it is: the box says why, the window stays.
void CLauncherDlg::OnShowFailure() {
    std::vector<std::pair<std::string, std::string>> failures;
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        failures.swap(m_failures);
    }
    for (const auto& [text, title] : failures)
        MainWindowControls::ShowErrorBox(text, title);
}

void CLauncherDlg::OnStatusText(std::string* text) {
    // Owns the string from the first line, so it is freed on each way out.
    std::unique_ptr<std::string> owned(text);
    if (!owned)
        return;
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        m_statusLine = *owned;
    }
    // Setting the same text again would only cause a needless redraw.
    if (m_controls.GetStatus() != *owned)
        m_controls.SetStatus(*owned);
}

std::string CLauncherDlg::GetStatusLine() const {
    std::lock_guard<std::mutex> guard(m_textLock);
    return m_statusLine;
}

// Acts on changes only; a repeated phase returns at once. The lock order is m_phaseLock, then
// m_textLock, so code holding the text lock must not call this.
void CLauncherDlg::OnPhase(int phase) {
    std::lock_guard<std::mutex> guard(m_phaseLock);
    if (phase == m_phase)
        return;
    const int previous = m_phase;
    m_phase = phase;
    if (phase == kPhaseDone) {
        {
            std::lock_guard<std::mutex> hold(m_textLock);
            m_statusLine.clear();
        }
        m_controls.SetStatus(std::string());
        // Only the last round completes the bar and enables Play: done after round 1 of 3 does
        // neither.
        if (Launcher::GetUpdateRoundsStarted() == Launcher::GetUpdateRoundCount()) {
            (void)Post(kProgress, kComplete);
            (void)Post(kEnablePlay, 0, 1);
        }
        return;
    }
    // The previous tool's text would otherwise stay in the status until the new tool sends its
    // own.
    StoreToolText(std::string(), std::string());
    UpdateStatusText();
    // Leaving the done phase means another round of a game update has begun, so the notes are
    // loaded again. Any phase but done also disables Play.
    if (previous == kPhaseDone && m_updateKind == Patch::kGameUpdate)
        (void)Post(kLoadPatchNotes, 1);
    (void)Post(kEnablePlay, 0, 0);
}

// Words the completion itself and posts it straight to kStatusText, since UpdateStatusText stays
// silent in the done phase.
void CLauncherDlg::OnUpdaterDone() {
    SetWindowText(Launcher::ComputeWindowTitle(true));
    ReadGameBuildFlag();  // the update may have brought the game's program
    // Must precede the text below, which reads m_elapsed; the last tool's span is not in it before
    // this.
    StopTiming();
    // Adding one half rounds to the nearest second: 61.6 becomes 62 and 61.4 becomes 61.
    const std::string text =
        FormatLocalizedText("PatchCompletedIn", FormatDuration(static_cast<uint32_t>(m_elapsed + 0.5)).c_str());
    std::unique_ptr<std::string> status(new std::string(text));
    if (Post(kStatusText, reinterpret_cast<WPARAM>(status.get())))
        (void)status.release();
    (void)Post(kLoadPatchNotes, 1);
}

void CLauncherDlg::OnShowError() {
    std::string text;
    {
        std::lock_guard<std::mutex> guard(m_textLock);
        // Copied so that the lock is free while the box is open and records can still be stored.
        text = m_errorText;
    }
    MainWindowControls::ShowErrorBox(text);
    if (m_controller)
        m_controller->GetCommunicator().Stop();
    EndWith(IDCANCEL);
}

void CLauncherDlg::OnEndPatch() {
    if (m_controller)
        m_controller->GetCommunicator().Stop();
    EndWith(IDCANCEL);
}

void CLauncherDlg::EndWith(int result) {
    // Set before the dialog ends, so a patch finishing at that moment does not start the game.
    m_closing = true;
    EndDialog(result);
}

void CLauncherDlg::OnPatchFinished() {
    m_updating = false;
    Invalidate(false);
}

void CLauncherDlg::OnSkinChanged() {
    m_controls.ReloadPlayImages();
    SetWindowText(Launcher::ComputeWindowTitle(true));
    ReadGameBuildFlag();
    const std::string address = MakePatchNotesAddress();
    // The address carries the locale, so a change of language shows up here; with the same address
    // the loaded page stays.
    if (address != m_notesAddress) {
        m_notesAddress = address;
        OnLoadPatchNotes(false);
    }
    Invalidate(false);
}

// Starts a load of either the last page that succeeded or the current address. State, target and
// timers are set before Navigate, because a view that reports its end at once would be ignored by
// PatchNotesLoaded if the state were not yet loading.
void CLauncherDlg::OnLoadPatchNotes(bool storedPage) {
    m_notesState = kNotesLoading;
    m_notesLoading = storedPage ? m_notesPage : m_notesAddress;
    (void)SetTimer(storedPage ? kNotesPageShortTimer : kNotesAddressShortTimer, kNotesShortMs);
    (void)SetTimer(storedPage ? kNotesPageLongTimer : kNotesAddressLongTimer, kNotesLongMs);
    if (m_notesView)
        m_notesView->Navigate(m_notesLoading);
}

void CLauncherDlg::PatchNotesLoaded(bool success, int code) {
    // Counts only the first end of a load: a completion that follows an error or a time-out
    // changes nothing.
    if (m_notesState != kNotesLoading)
        return;
    if (success) {
        m_notesState = kNotesLoaded;
        // Remembered as the stored page, which later loads with wParam 1 return to.
        m_notesPage = m_notesLoading;
        return;
    }
    m_notesState = kNotesIdle;
    Launcher::LauncherLog("Cannot load the page '%s' (%d)\n", m_notesLoading.c_str(), code);
    // The message appears only when the current address itself failed, not when an older stored
    // page did.
    if (m_notesLoading == m_notesAddress)
        m_controls.SetNotesMessage(GetLocalizedText("ConnectionError"));
}

// The browser's navigation-complete and navigation-error events end a load.
void CLauncherDlg::OnNotesEvent(const CExplorer::Event& event) {
    if (event.id == DISPID_NAVIGATECOMPLETE2)
        PatchNotesLoaded(true, 0);
    else if (event.id == DISPID_NAVIGATEERROR)
        PatchNotesLoaded(false, event.status);
}

// Window timers repeat until killed, so each is ended on its first tick. The short ones do nothing
// more; a long one, after 16 seconds, gives up a load that is still running.
void CLauncherDlg::OnTimer(UINT_PTR id) {
    (void)KillTimer(id);
    if (id != kNotesAddressLongTimer && id != kNotesPageLongTimer)
        return;
    if (m_notesState != kNotesLoading)
        return;
    if (m_notesView)
        m_notesView->Stop();
    m_notesState = kNotesIdle;
    if (id == kNotesPageLongTimer)
        Launcher::LauncherLog("Time-out while loading patch notes from '%s'\n", m_notesLoading.c_str());
}

void CLauncherDlg::OnPaint() {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(m_hWnd, &paint);
    m_controls.Paint(dc, m_updating, m_panelShown);
    EndPaint(m_hWnd, &paint);
}

bool CLauncherDlg::OnEraseBkgnd(HDC) {
    return true;  // the paint covers everything
}

void CLauncherDlg::OnDestroy() {
    // Comes before the cancel, so the patch thread sees it when Run returns and does not start the
    // game.
    m_closing = true;
    if (m_shellNotifications)
        (void)SHChangeNotifyDeregister(m_shellNotifications);
    m_shellNotifications = 0;
    if (m_controller) {
        m_controller->Cancel();
        Communicator& communicator = m_controller->GetCommunicator();
        communicator.Stop();
        // Set after Stop and before the join; OnToolRegistered respects this state and leaves it
        // as it is.
        communicator.SetState(Communicator::kStopping);
    }
    // Waiting here cannot deadlock on records, since OnRecord posts and never sends to this
    // thread.
    if (m_patchThread.joinable())
        m_patchThread.join();
    // Cleared only after the join; from here on Post returns false and nothing more is queued to
    // the dying window.
    m_target = nullptr;
    Listeners::UnregisterListener(m_hWnd);
    m_controls.Destroy();
}
