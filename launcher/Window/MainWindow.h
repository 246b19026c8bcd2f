#pragma once
// The launcher's main window: the skinned dialog that shows the patch notes, the progress of the
// running patch and the Play button. Its patch thread runs the patch controller, whose records
// (from the patch thread and the channel's threads) become messages the dialog posts to itself,
// so that only the dialog's own thread draws.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/Play.h"
#include "Dialogs/Explorer.h"
#include "Framework/Dialog.h"
#include "Patch/PatchController.h"
#include "Window/MainWindowControls.h"

namespace MainWindow {

constexpr UINT kTemplateId = 162;

// The dialog's own messages (posted unless said otherwise).
constexpr UINT kShowPanel = WM_USER + 1;        // wParam 1 shows the progress panel, else hides it
constexpr UINT kShellNotify = WM_USER + 2;      // sent by the shell: wParam the two items, lParam the event
constexpr UINT kEnablePlay = WM_USER + 4;       // wParam 0, lParam the enable flag
constexpr UINT kToolRegistered = WM_USER + 6;   // wParam 1000 or 1001
constexpr UINT kProgress = WM_USER + 7;         // wParam 0..1000
constexpr UINT kStatusText = WM_USER + 8;       // wParam a std::string* the handler deletes
constexpr UINT kPhase = WM_USER + 9;            // wParam the phase
constexpr UINT kShowError = WM_APP + 0x1e;      // the stored error in the box, then the end
constexpr UINT kStoreError = WM_APP + 0x1f;     // sent: wParam a const std::string* (the text)
constexpr UINT kEndPatch = WM_APP + 0x20;       // the end without a box
constexpr UINT kPatchFinished = WM_APP + 0x21;  // the caption says "done"
constexpr UINT kSkinChanged = WM_APP + 0x64;
constexpr UINT kLoadPatchNotes = WM_APP + 0x3e8;  // wParam 1 the stored page, 0 the address

enum Phase : int { kPhaseNone = 0, kPhaseDone = 1, kPhaseDownloader = 2, kPhaseUpdater = 4 };
enum PatchNotesState : int { kNotesIdle = 0, kNotesLoading = 1, kNotesLoaded = 2 };

// The patch notes page is shown by a browser the window's owner gives it.
class PatchNotesView {
public:
    virtual ~PatchNotesView() = default;
    // Starts loading; the window hears the end through PatchNotesLoaded.
    virtual void Navigate(const std::string& address) = 0;
    virtual void Stop() = 0;
};

// The window's own browser, the control 1002 over the notes area.
class ExplorerNotesView : public PatchNotesView {
public:
    explicit ExplorerNotesView(CExplorer& explorer) : m_explorer(explorer) {}
    void Navigate(const std::string& address) override { m_explorer.Navigate(address); }
    void Stop() override { m_explorer.Stop(); }

private:
    CExplorer& m_explorer;
};

}  // namespace MainWindow

class CLauncherDlg : public CDialog, public Patch::ProgressListener {
public:
    CLauncherDlg();
    ~CLauncherDlg() override;

    // The process's main dialog while one exists.
    static CLauncherDlg* GetMainDialog();

    // Off: no patch thread starts (the window is driven by its messages alone).
    void SetRunsPatch(bool runs) { m_runsPatch = runs; }
    // Seconds of a monotonic clock, for the time left.
    void SetClock(std::function<double()> clock) { m_clock = std::move(clock); }
    // A view given before the window opens stands in for the window's own browser.
    void SetPatchNotesView(MainWindow::PatchNotesView* view) { m_notesView = view; }
    // The patch thread's controller (null before the dialog starts); its channel's settings are
    // the caller's to set from OnPatchControllerMade.
    Patch::PatchController* GetController() { return m_controller.get(); }
    void OnPatchControllerMade(std::function<void(Patch::PatchController&)> prepare) { m_prepare = std::move(prepare); }

    // Called on the patch thread and the channel's threads: turned into posted messages.
    void OnRecord(const Patch::ProgressRecord& record) override;
    // The browser's end of a load: success, or the error's code.
    void PatchNotesLoaded(bool success, int code);

    // What the window shows, for its owner and the tests.
    int GetProgress() const { return m_progress; }
    int GetPhase() const { return m_phase; }
    bool IsUpdating() const { return m_updating; }
    bool IsPanelShown() const { return m_panelShown; }
    int GetPatchNotesState() const { return m_notesState; }
    const std::string& GetPatchNotesAddress() const { return m_notesAddress; }
    const std::string& GetErrorText() const { return m_errorText; }
    std::string GetStatusLine() const;
    MainWindowControls& Controls() { return m_controls; }
    // The overlay that dims the window while a content host runs over it (null otherwise).
    HWND GetDimOverlay() const { return m_dimOverlay; }

    void OnPlay();
    // Runs "Repair.exe" of the game folder; the window ends with IDOK when it started.
    void RunRepair();

protected:
    bool OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    int OnCreate(CREATESTRUCTW* create) override;
    void OnDestroy() override;
    void OnPaint() override;
    bool OnEraseBkgnd(HDC dc) override;
    void OnTimer(UINT_PTR id) override;
    bool OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnLButtonDown(UINT flags, POINT point) override;
    // The options (1015) or support (1005) pages, run modally; their result (1054 asks for the
    // repair).
    virtual INT_PTR RunContentHost(UINT command);

private:
    // The messages of the table.
    void OnShowPanel(bool show);
    // A folder's rename (the folder before and after) as the shell tells it.
    void OnShellNotify(WPARAM items, LPARAM event);
    void OnEnablePlay(WPARAM which, LPARAM enable);
    void OnToolRegistered(uint32_t id);
    void OnProgress(int progress);
    void OnStatusText(std::string* text);
    void OnPhase(int phase);
    void OnShowError();
    void OnEndPatch();
    void OnPatchFinished();
    void OnSkinChanged();
    void OnLoadPatchNotes(bool storedPage);
    void OnNotesEvent(const CExplorer::Event& event);
    void OnUpdaterDone();
    void OnShowNotice();
    void OnShowFailure();
    void OnDoubleClick(POINT point);
    void RunContentCommand(UINT command);

    void StartPatchThread();
    void RunPatchThread();
    void StopPatch();
    void EndWith(int result);
    void StartTiming();
    void StopTiming();
    std::string TimeLeftText();
    void UpdateStatusText();
    // The line of what the download has left, while the downloader runs.
    std::string RemainingText() const;
    void StoreToolText(const std::string& title, const std::string& text);
    std::string MakePatchNotesAddress() const;
    // Whether the game's program is there: without it Play stays disabled.
    void ReadGameBuildFlag();
    double Now() const;
    bool Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    MainWindowControls m_controls;
    std::unique_ptr<Patch::PatchController> m_controller;
    std::function<void(Patch::PatchController&)> m_prepare;
    std::thread m_patchThread;
    std::mutex m_patchLock;  // the patch thread's end, for the close's bounded wait
    std::condition_variable m_patchEnded;
    bool m_patchDone = false;
    std::atomic<HWND> m_target{nullptr};  // where the records are posted; null once destroyed
    bool m_runsPatch = true;
    ULONG m_shellNotifications = 0;  // the registration for renamed folders
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_toolActive{false};
    bool m_contentOpen = false;
    HWND m_dimOverlay = nullptr;
    Launcher::PlayPaths m_playPaths;
    bool m_gameMissing = false;
    bool m_lastRecordWasDone = false;  // records arrive in order under the controller's lock
    std::atomic<int> m_updateKind{Patch::kGameUpdate};

    // Progress and phase.
    int m_progress = 0;
    std::string m_percentText;
    std::mutex m_phaseLock;
    int m_phase = MainWindow::kPhaseNone;
    bool m_updating = true;
    bool m_panelShown = false;

    // Timing, in seconds of the clock; a negative start means stopped.
    std::function<double()> m_clock;
    double m_timingStart = -1.0;
    int m_progressAtStart = 0;
    double m_elapsed = 0.0;

    // Texts.
    mutable std::mutex m_textLock;
    std::string m_toolTitle;
    std::string m_toolText;
    std::string m_statusLine;
    std::string m_errorText;
    Patch::ByteCounts m_bytes;
    std::vector<Patch::ProgressRecord> m_notices;  // the boxes still to show
    std::vector<std::pair<std::string, std::string>> m_failures;  // text and title of the boxes to show

    // Patch notes.
    CExplorer m_explorer;
    MainWindow::ExplorerNotesView m_explorerView{m_explorer};
    MainWindow::PatchNotesView* m_notesView = nullptr;
    std::string m_notesAddress;
    std::string m_notesPage;
    std::string m_notesLoading;  // what is loading now
    int m_notesState = MainWindow::kNotesIdle;
};
