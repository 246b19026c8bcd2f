#pragma once
// The main window's controls and pictures, all from the skin: where each stands, the skinned
// widgets themselves, the background the dialog paints under them and the window's shape.
#include <memory>
#include <string>

#include "Framework/Wnd.h"
#include "Platform/Gdi/Gdi.h"

namespace MainWindow {

// Control identifiers of the dialog.
enum ControlId : int {
    kStaticText1 = 1000,
    kStaticText2 = 1001,
    kTransparentStatic1 = 1069,
    kTransparentStatic2 = 1071,
    kStatic = 1115,
    kNotesBrowser = 1002,
    kOptionsButton = 1015,
    kIdleButton = 1006,
    kSupportButton = 1005,
    kPlayButton = 1007,
    kNotesMessage = 1008,
    kStatusControl = 1009,
    kProgressBar = 1042,
    kDownloaderButton = 1043,
    kUpdaterButton = 1044,
    kMinimizeButton = 1072,
    kPatchNoteButton = 1098,
    kSlider = 1112,
    kPercentText = 1114,
    kPercentCounter = 1116,
};

// The size of the main window's outline (the dim overlay's polygon).
constexpr int kWindowWidth = 750;
constexpr int kWindowHeight = 464;
// The patch notes page's place: the browser's and the picture under it.
constexpr RECT kNotesArea{16, 60, 734, 298};

}  // namespace MainWindow

class MainWindowControls {
public:
    MainWindowControls();
    ~MainWindowControls();
    MainWindowControls(const MainWindowControls&) = delete;
    MainWindowControls& operator=(const MainWindowControls&) = delete;

    // The pictures and the widgets, inside the dialog; false when the frame picture is missing.
    bool Create(CWnd& dialog);
    // The default GUI font at its heaviest, one point larger, for the static texts.
    void CreateCaptionFont();
    // Centred on the work area, the controls at their places, the panel hidden.
    void Place(CWnd& dialog);
    // The window's shape: what the frame picture covers.
    void SetRegion(HWND dialog);
    // The background the controls stand on, with the caption of the patch's state.
    void Paint(HDC dc, bool updating, bool panelShown);
    void Destroy();

    void ShowPanel(bool show);
    void EnablePlay(bool enable);
    bool IsPlayEnabled() const;
    void EnableToolButtons(bool enable);
    void SetProgress(int progress);
    int GetProgress() const;
    void SetPercent(const std::string& text);
    void SetStatus(const std::string& text);
    std::string GetStatus() const;
    void SetNotesMessage(const std::string& text);
    void ReloadPlayImages();
    // The skinned boxes, modal: an error ("text_patchaborted.png" above it) or a notice.
    // A box with a title of its own says it in words instead of "PATCH ABORTED".
    static void ShowErrorBox(const std::string& text, const std::string& title = std::string());
    static void ShowMessage(const std::string& text, const std::string& title = std::string());

private:
    struct Widgets;
    void CreateStatics(CWnd& dialog);
    std::unique_ptr<Widgets> m_widgets;
};
