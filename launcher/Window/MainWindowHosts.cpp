// The options and support hosts, run modally over the main window while it is dimmed.
#include "App/StartUp.h"
#include "Dialogs/InfoPages.h"
#include "Dialogs/PreferencePages.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Window/DimDlg.h"
#include "Window/MainWindow.h"

using namespace MainWindow;

namespace {

constexpr int kTitleX = 74;
constexpr int kTitleY = 61;

// Runs the host over the main window with the dim overlay in the window's place meanwhile.
INT_PTR RunDimmed(CDialogFrameEx& host, CWnd& window, HWND& overlay) {
    RegisterDimTemplate();
    CDimDlg dim(&window);
    // The overlay is optional: if it cannot be created, the host still runs and the overlay handle
    // is left as it was.
    if (dim.Create(kDimTemplateId, &window)) {
        const RECT frame = window.GetWindowRect();
        (void)dim.SetWindowPos(nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                               SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
        // Published through the caller's reference, here the window's m_dimOverlay, for as long as
        // the host is open.
        overlay = dim.m_hWnd;
    }
    HBITMAP background = LoadSkinBitmap("global/error_back.png", 0, true);
    host.SetBackground(background);
    host.SetMargins(0, 0, false);
    host.SetTitle(Launcher::ComputeWindowTitle(false));
    // Blocks until the host closes. The background has to live that long, so it is deleted only
    // afterwards.
    const INT_PTR result = host.DoModal();
    if (background)
        DeleteObject(background);
    // Cleared before the overlay is destroyed, so the window never holds the handle of a dead
    // overlay.
    overlay = nullptr;
    if (dim.m_hWnd)
        (void)dim.DestroyWindow();
    return result;
}

}  // namespace

// Returns the code the host ended with, which RunContentCommand compares with the repair's code.
INT_PTR CLauncherDlg::RunContentHost(UINT command) {
    Launcher::RegisterPageTemplates();
    CDialogFrameEx host(this);
    Launcher::CSysInfoDlg info;
    info.SetPicture("title_systeminfo.jpg", kTitleX, kTitleY);
    // The pages are locals of this block and the host only gets their addresses, so RunDimmed has
    // to be called inside it, while they still exist.
    if (command == kOptionsButton) {
        Launcher::CMenuDlg menu;
        Launcher::CGamePrefDlg game;
        Launcher::CDownloadPrefDlg download;
        menu.SetPicture("title_options.jpg", kTitleX, kTitleY);
        game.SetPicture("title_gamepref.jpg", kTitleX, kTitleY);
        download.SetPicture("title_downloaderpref.jpg", kTitleX, kTitleY);
        (void)host.AddPage(&menu, Launcher::kMenuTemplate);
        (void)host.AddPage(&game, Launcher::kGamePrefTemplate);
        (void)host.AddPage(&download, Launcher::kDownloadPrefTemplate);
        (void)host.AddPage(&info, Launcher::kSysInfoTemplate);
        return RunDimmed(host, *this, m_dimOverlay);
    }
    // Every command other than the options one lands here; OnCommand passes only the support
    // button's besides.
    Launcher::CHelpDlg help;
    help.SetPicture("title_help.jpg", kTitleX, kTitleY);
    (void)host.AddPage(&help, Launcher::kHelpTemplate);
    (void)host.AddPage(&info, Launcher::kSysInfoTemplate);
    return RunDimmed(host, *this, m_dimOverlay);
}
