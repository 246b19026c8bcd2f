// The main window's ways out: Play, the repair, the close, and the commands and clicks that lead
// there.
#include "App/CommandLine.h"
#include "App/GameStart.h"
#include "App/Helpers.h"
#include "App/Paths.h"
#include "Driver/DriverCheck.h"
#include "System/Process/Process.h"
#include "System/Thread/Thread.h"
#include "Texts/LocalizedText.h"
#include "Window/BackgroundPreferences.h"
#include "Window/MainWindow.h"

using namespace MainWindow;

namespace {

constexpr int kRepairResult = 1054;
constexpr int kPlayResult = 1007;
// 200 polls of 10 ms bound each wait to roughly two seconds.
constexpr int kMutexPolls = 200;
constexpr uint32_t kMutexPollMs = 10;

// A double click here closes the window; a press in a drag area moves it.
constexpr RECT kCloseCorner{9, 4, 30, 26};
// PtInRect leaves out the right and bottom edges, so these are rows 0 to 55 and rows 298 to 303.
constexpr RECT kDragAreas[] = {{0, 0, kWindowWidth, 56}, {0, 298, kWindowWidth, 304}};

// Polls (bounded) until the question's answer is the one wanted.
bool WaitFor(bool (*question)(), bool wanted) {
    for (int poll = 0; poll < kMutexPolls; ++poll) {
        if (question() == wanted)
            return true;
        (void)Thread::Sleep(kMutexPollMs);
    }
    // Asks once more, because the answer may have changed during the last sleep.
    return question() == wanted;
}

}  // namespace

// Hides the window, starts the background downloader if the preferences want it, then the game,
// and ends the dialog. The waits run on the calling thread, which is why the window is hidden
// before them.
void CLauncherDlg::OnPlay() {
    const uint32_t mode = ReadBackgroundPreferences().mode;
    if (IsWindowVisible() && mode != BackgroundPreferences::kNever) {
        ShowWindow(SW_HIDE);
        // Becomes false when a downloader is running that did not come from the launcher, or when
        // the launcher's own does not end within the wait. No second one is started then, but the
        // game still is.
        bool start = true;
        if (Launcher::IsBackgroundDownloaderRunning())
            start = Launcher::IsBackgroundDownloaderFromLauncher() &&
                    WaitFor(&Launcher::IsBackgroundDownloaderRunning, false);  // the old one ends first
        if (start &&
            Process::Launch(m_playPaths.backgroundDownloader.c_str(), "--launchedfromlauncher", nullptr, nullptr))
            (void)WaitFor(&Launcher::IsBackgroundDownloaderFromLauncher, true);
    }
    ShowWindow(SW_HIDE);
    Launcher::WaitForDriverVerdict();  // the check may still add the game's driver argument
    // A failed start is only logged; the dialog ends with the play code either way.
    if (!Launcher::RunGame(Launcher::GetGameArguments()))
        Launcher::LauncherLog("The game could not be started.\n");
    EndWith(kPlayResult);
}

// The default command is no way round a disabled play button: it is checked here first.
void CLauncherDlg::OnOK() {
    if (m_controls.IsPlayEnabled())
        OnPlay();
}

void CLauncherDlg::RunRepair() {
    const std::string game = Launcher::GetGameDirectory();
    // The repair is started before anything is stopped, so if it fails the message appears and the
    // window and its patch carry on.
    if (!Launcher::ShellOpen(Launcher::CombinePath(game, "Repair.exe"), std::string(), game)) {
        MainWindowControls::ShowMessage(GetLocalizedText("CantRunRepair"), GetLocalizedText("RepairTitle"));
        return;
    }
    if (m_controller)
        m_controller->GetCommunicator().Stop();
    // Read before EndWith, since the window may no longer have a parent to ask for once it has
    // ended.
    HWND parent = ::GetParent(m_hWnd);
    EndWith(IDOK);
    if (parent)
        (void)PostMessageW(parent, WM_APP + 1, 1, 0);
}

void CLauncherDlg::RunContentCommand(UINT command) {
    // While this is set OnCancel does nothing, so the main window cannot close under the open
    // host. It is cleared before RunRepair, which ends the window.
    m_contentOpen = true;
    const INT_PTR result = RunContentHost(command);
    m_contentOpen = false;
    if (result == kRepairResult)
        RunRepair();
}

bool CLauncherDlg::OnCommand(WPARAM wParam, LPARAM) {
    switch (LOWORD(wParam)) {
    case kPlayButton:
        OnPlay();
        return true;
    case kOptionsButton:
    case kSupportButton:
        RunContentCommand(LOWORD(wParam));
        return true;
    case kDownloaderButton:
    case kUpdaterButton:
        if (m_controller)
            (void)m_controller->GetCommunicator().ShowToolWindow();
        return true;
    case kMinimizeButton:
        (void)PostMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
        return true;
    // Reported as handled, though nothing is done.
    case kIdleButton:
        return true;
    default:
        return false;
    }
}

void CLauncherDlg::OnDoubleClick(POINT point) {
    if (PtInRect(&kCloseCorner, point))
        (void)PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void CLauncherDlg::OnLButtonDown(UINT, POINT point) {
    if (IsZoomed(m_hWnd))
        return;
    for (const RECT& area : kDragAreas) {
        if (PtInRect(&area, point)) {
            // The caption message carries screen coordinates, while the click arrives in client
            // ones. With HTCAPTION the system treats the press as one on a title bar and moves the
            // window itself.
            POINT screen = point;
            (void)ClientToScreen(m_hWnd, &screen);
            (void)PostMessage(WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(screen.x, screen.y));
            return;
        }
    }
}

// Needs m_controller, which OnCancel checks before calling. When it returns early the state is not
// kStopping, and OnCancel uses that to tell the two outcomes apart.
void CLauncherDlg::StopPatch() {
    Communicator& communicator = m_controller->GetCommunicator();
    const int32_t state = communicator.GetState();
    if (state == 1 || state == Communicator::kWaitingForDownloader || state == Communicator::kWaitingForUpdater)
        return;  // a tool is starting: the close below waits for the patch thread instead
    communicator.SetState(Communicator::kStopping);
    m_toolActive = false;
    m_updating = false;
    m_controls.EnableToolButtons(false);
    communicator.Stop();
    communicator.SetState(Communicator::kStopping);  // the stop leaves the channel idle; the patch stays stopped
    (void)Post(kPhase, kPhaseDone);
}

void CLauncherDlg::OnCancel() {
    if (m_contentOpen)
        return;
    if (m_controller) {
        StopPatch();
        Communicator& communicator = m_controller->GetCommunicator();
        // StopPatch has declined because a tool is starting. The state is set to stopping, another
        // close is queued, and the patch thread gets at most one second to report its end. The
        // queued WM_CLOSE is handled only after this call has returned.
        if (communicator.GetState() != Communicator::kStopping) {
            communicator.SetState(Communicator::kStopping);
            (void)PostMessage(WM_CLOSE);
            std::unique_lock<std::mutex> hold(m_patchLock);
            (void)m_patchEnded.wait_for(hold, std::chrono::milliseconds(1000), [this] { return m_patchDone; });
            return;
        }
    }
    // Reached without a controller or once the patch is stopped, so the flag marks a close that
    // really goes through.
    m_closing = true;
    CDialog::OnCancel();
}
