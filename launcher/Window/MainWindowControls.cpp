/*
 * Builds the main window's skinned controls at fixed pixel positions and composes, in one
 * off-screen bitmap, the picture they stand on. Create loads the pictures, makes the controls,
 * composes the bitmap and hands it to the buttons, progress bar, counter and slider, each with its
 * own offset. Paint copies that same bitmap to the dialog and rebuilds it first when the caption
 * or the panel's state has changed. The setters mostly forward to single widgets. All state sits
 * in one Widgets object, which Destroy replaces with an empty one, so the controls exist only
 * between Create and Destroy.
 */
#include "Window/MainWindowControls.h"

#include <iterator>
#include <vector>

#include "Platform/Picture/Picture.h"
#include "Platform/Window/SystemParameters.h"
#include "Window/HXButton.h"
#include "Window/HXCounter.h"
#include "Window/HXProgress.h"
#include "Window/HXSlider.h"
#include "Window/Listeners.h"
#include "Window/MessageBoxes.h"
#include "Window/TransparentStatic.h"

using namespace MainWindow;

namespace {

// Where the skin's pieces and the controls stand, in the window.
constexpr RECT kTopArea{0, 0, kWindowWidth, 56};
constexpr POINT kCaption{24, 14};
constexpr RECT kPanelArea{16, 304, 734, 452};

struct ButtonPlace {
    int id;
    RECT rect;
    const char* images[4];  // normal, hover, pressed, disabled
    // Panel buttons are created with the hidden style and then follow ShowPanel; the others are
    // created visible and ShowPanel leaves them alone.
    bool inPanel;
};

// The order of this table is part of the code's contract: Create pushes one button per entry,
// Button and HandOutBackground pair kButtons[i] with buttons[i], and ReloadPlayImages takes entry
// 0 as the play button. Add new entries after the first.
const ButtonPlace kButtons[] = {
    {kPlayButton,
     {584, 390, 728, 446},
     {"btn_play_off.png", "btn_play_over.png", "btn_play_down.png", "btn_play_disabled.png"},
     false},
    {kOptionsButton,
     {488, 14, 584, 42},
     {"btn_options_off.png", "btn_options_over.png", "btn_options_down.png", "btn_options_off.png"},
     false},
    {kSupportButton,
     {590, 14, 686, 42},
     {"btn_support_off.png", "btn_support_over.png", "btn_support_down.png", "btn_support_off.png"},
     false},
    {IDCANCEL,
     {718, 12, 736, 29},
     {"global/btn_close_off.png", "global/btn_close_over.png", "global/btn_close_down.png", "global/btn_close_off.png"},
     false},
    {kMinimizeButton,
     {696, 12, 714, 29},
     {"global/btn_min_off.png", "global/btn_min_over.png", "global/btn_min_down.png", "global/btn_min_off.png"},
     false},
    {kDownloaderButton,
     {28, 404, 153, 439},
     {"btn_downloader_off.png", "btn_downloader_over.png", "btn_downloader_down.png", "btn_downloader_off.png"},
     true},
    {kUpdaterButton,
     {163, 404, 288, 439},
     {"btn_updater_off.png", "btn_updater_over.png", "btn_updater_down.png", "btn_updater_off.png"},
     true},
    {kPatchNoteButton,
     {298, 404, 340, 439},
     {"btn_notes_off.png", "btn_notes_over.png", "btn_notes_down.png", "btn_notes_off.png"},
     true},
};

constexpr RECT kProgressRect{28, 312, 546, 350};
// Shared by two controls: the counter drawn from digit pictures and the plain percent text, which
// Place hides.
constexpr RECT kCounterRect{556, 319, 636, 343};
constexpr RECT kStatusRect{28, 354, 576, 400};
constexpr RECT kNotesMessageRect{36, 150, 714, 210};
constexpr RECT kSliderRect{556, 356, 716, 376};
constexpr COLORREF kStatusColour = 0x00E6E6E6;
// A COLORREF keeps red in its lowest byte, so 0x001F95E6 is red E6, green 95, blue 1F: an orange.
constexpr COLORREF kNotesColour = 0x001F95E6;
const char* const kDigits[] = {"global/0.png", "global/1.png", "global/2.png", "global/3.png", "global/4.png",
                               "global/5.png", "global/6.png", "global/7.png", "global/8.png", "global/9.png"};

int Width(const RECT& rect) {
    return rect.right - rect.left;
}

int Height(const RECT& rect) {
    return rect.bottom - rect.top;
}

// One picture of the skin onto the composed background: alpha-blended when it has alpha.
void DrawPicture(HDC dc, const CHXBitmap& picture, int x, int y) {
    // A picture that failed to load has no handle and is left out, so the other layers are still
    // drawn.
    if (!picture.GetSafeHandle())
        return;
    CSkinBlitter blitter(dc);
    if (picture.HasAlpha())
        blitter.AlphaBlit(picture, x, y, picture.Width(), picture.Height(), 0, 0, picture.Width(), picture.Height(),
                          nullptr);
    else
        blitter.Blit(picture, x, y, picture.Width(), picture.Height(), 0, 0, SRCCOPY);
}

// One point larger than the font, at the screen's resolution.
LONG OnePointLarger(LONG height) {
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
    if (screen)
        (void)ReleaseDC(nullptr, screen);
    // A font height may be negative (character height) or positive (cell height). The sign is
    // dropped here and the result is always negative, so the new font is asked for by character
    // height.
    const LONG pixels = height < 0 ? -height : height;
    // Both divisions round to the nearest by adding half the divisor first. At 96 dpi a height of
    // -11 gives (792 + 48) / 96 = 8 points, and 9 points give (864 + 36) / 72 = 12, so the result
    // is -12.
    const LONG points = (pixels * 72 + dpi / 2) / dpi;
    return -LONG(((points + 1) * dpi + 36) / 72);
}

}  // namespace

struct MainWindowControls::Widgets {
    CHXBitmap frame, top, web, panel, updating, done;
    // Created once by the first Compose and drawn over afterwards, so later compositions change
    // the content behind the same handle.
    CBitmap composed;  // what the controls stand on
    // The state the composed bitmap shows at present; Paint compares against this pair to decide
    // whether to compose again.
    bool composedUpdating = true;
    bool composedPanel = false;
    // Kept in the order of kButtons, one element per entry once Create has run.
    std::vector<std::unique_ptr<CHXButton>> buttons;
    CHXProgress progress;
    CHXCounter counter;
    CHXSlider slider;
    CTransparentStatic status;
    CTransparentStatic percent;
    CTransparentStatic notesMessage;
    CTransparentStatic transparentStatics[2];  // 1069, 1071
    HWND statics[3] = {};                      // 1000, 1001, 1115
    HFONT captionFont = nullptr;
    HWND dialog = nullptr;

    // Looks the id up in kButtons and returns the button at the same index. The loop is bounded by
    // the buttons made so far, so before Create and after Destroy the answer is null, as it is for
    // an unknown id.
    CHXButton* Button(int id) {
        for (size_t i = 0; i < buttons.size(); ++i)
            if (kButtons[i].id == id)
                return buttons[i].get();
        return nullptr;
    }
    void Compose(bool updating, bool panelShown);
    void HandOutBackground();
};

// Draws the layers from back to front: black, frame, top, notes area, the panel if shown, then the
// caption. Later pictures cover earlier ones, so the order matters.
void MainWindowControls::Widgets::Compose(bool updating, bool panelShown) {
    composedUpdating = updating;
    composedPanel = panelShown;
    HDC screen = GetDC(nullptr);
    // Made compatible with the screen, not with the memory DC below: a new memory DC holds a
    // monochrome bitmap, and a bitmap compatible with it would lose the colours.
    if (!composed.GetSafeHandle())
        (void)composed.CreateCompatibleBitmap(screen, kWindowWidth, kWindowHeight);
    CDC dc;
    (void)dc.CreateCompatibleDC(screen);
    (void)ReleaseDC(nullptr, screen);
    (void)dc.SelectObject(composed);
    // The bitmap is reused, so the old picture has to be wiped first; otherwise the previous
    // caption would show through the blended one, and areas without a picture would keep old
    // pixels.
    const RECT all{0, 0, kWindowWidth, kWindowHeight};
    (void)FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    DrawPicture(dc, frame, 0, 0);
    DrawPicture(dc, top, kTopArea.left, kTopArea.top);
    DrawPicture(dc, web, kNotesArea.left, kNotesArea.top);
    if (panelShown)
        DrawPicture(dc, panel, kPanelArea.left, kPanelArea.top);
    // The parameter hides the picture member of the same name, hence this->updating.
    DrawPicture(dc, updating ? this->updating : done, kCaption.x, kCaption.y);
}

// Each control receives the whole bitmap and its own top left corner in the window, which tells it
// the piece it covers. The status and notes texts are not served here, since Create gives them
// background pictures of their own.
void MainWindowControls::Widgets::HandOutBackground() {
    HBITMAP background = composed;
    for (size_t i = 0; i < buttons.size(); ++i)
        SendBackground(*buttons[i], background, kButtons[i].rect.left, kButtons[i].rect.top);
    SendBackground(progress, background, kProgressRect.left, kProgressRect.top);
    SendBackground(counter, background, kCounterRect.left, kCounterRect.top);
    SendBackground(slider, background, kSliderRect.left, kSliderRect.top);
}

MainWindowControls::MainWindowControls() : m_widgets(new Widgets) {}

MainWindowControls::~MainWindowControls() = default;

// Only the frame picture decides the result; other pictures or controls that fail do not stop the
// creation.
bool MainWindowControls::Create(CWnd& dialog) {
    Widgets& w = *m_widgets;
    w.dialog = dialog;
    const bool framed = w.frame.LoadBitmap("background_frame.png", 0);
    (void)w.top.LoadBitmap("window_bg_top.jpg", 0);
    (void)w.web.LoadBitmap("web_bg.jpg", 0);
    (void)w.panel.LoadBitmap("downloading_bg.jpg", 0);
    (void)w.updating.LoadBitmap("text_updating.png", 0);
    (void)w.done.LoadBitmap("text_done.png", 0);
    (void)w.notesMessage.Create(std::string(), WS_CHILD | SS_CENTER, kNotesMessageRect, &dialog, kNotesMessage);
    (void)w.notesMessage.Background().LoadBitmap("web_bg.jpg", 0);
    // The text's background is the notes picture, not the whole window, so the offset is taken
    // from the notes area's corner: 36 - 16 = 20 across and 150 - 60 = 90 down.
    w.notesMessage.SetBackgroundOffset(kNotesMessageRect.left - kNotesArea.left,
                                       kNotesMessageRect.top - kNotesArea.top);
    w.notesMessage.SetTextColor(kNotesColour);
    for (const ButtonPlace& place : kButtons) {
        std::unique_ptr<CHXButton> button(new CHXButton);
        const DWORD style = place.inPanel ? CHXButton::kHiddenStyle : CHXButton::kVisibleStyle;
        (void)button->Create(std::string(), style, place.rect, &dialog, UINT(place.id));
        button->SetImages(place.images[0], place.images[1], place.images[2], place.images[3], kPixelColour, 0, 0);
        w.buttons.push_back(std::move(button));
    }
    // The result of Button is used without a check here and in the next line because both ids
    // stand in kButtons and the loop above has just added every entry.
    w.Button(IDCANCEL)->SetFocusable(false);
    w.Button(kMinimizeButton)->SetFocusable(false);
    (void)w.progress.Create(WS_CHILD, kProgressRect, &dialog, kProgressBar);
    w.progress.SetImages("element_progressbarempty.png", "element_progressbarfull.png",
                         RECT{0, 0, Width(kProgressRect), Height(kProgressRect)});
    // Positions run from 0 to 999, so a full bar is 999 and not 100 or 1000; SetProgress passes
    // its number on unscaled.
    w.progress.SetRange(0, 999, false);
    (void)w.counter.Create(WS_CHILD, kCounterRect, &dialog, kPercentCounter);
    // The digit's distance from '0' is its index in kDigits, so '7' loads entry 7. The table must
    // stay in ascending order.
    for (char digit = '0'; digit <= '9'; ++digit)
        (void)w.counter.AddGlyph(kDigits[digit - '0'], digit);
    (void)w.counter.AddGlyph("global/percentage.png", '%');
    w.counter.SetAlign(CHXCounter::kRight);
    w.counter.SetSpacing(1);
    (void)w.status.Create(std::string(), WS_CHILD, kStatusRect, &dialog, kStatusControl);
    (void)w.status.Background().LoadBitmap("downloading_bg.jpg", 0);
    // Relative to the panel picture, as for the notes message: 28 - 16 = 12 across and 354 - 304 =
    // 50 down.
    w.status.SetBackgroundOffset(kStatusRect.left - kPanelArea.left, kStatusRect.top - kPanelArea.top);
    w.status.SetTextColor(kStatusColour);
    (void)w.percent.Create(std::string(), WS_CHILD, kCounterRect, &dialog, kPercentText);
    (void)w.slider.Create(WS_CHILD, kSliderRect, &dialog, kSlider);
    w.slider.SetRange(0, 1000, false);
    CreateStatics(dialog);
    // Composing needs the pictures loaded above, and handing out needs both the composed bitmap
    // and the controls, so these two calls come last. The panel starts hidden, which agrees with
    // Place.
    w.Compose(true, false);
    w.HandOutBackground();
    return framed;
}

// The skin places none of these: they stay hidden and empty.
void MainWindowControls::CreateStatics(CWnd& dialog) {
    Widgets& w = *m_widgets;
    // The order fixes the places in statics: CreateCaptionFont sets its font on the first two and
    // leaves the third as it is.
    const int plain[] = {kStaticText1, kStaticText2, kStatic};
    for (size_t i = 0; i < std::size(plain); ++i)
        w.statics[i] = CreateWindowExW(0, u"STATIC", u"", WS_CHILD, 0, 0, 0, 0, dialog, HMENU(intptr_t(plain[i])),
                                       nullptr, nullptr);
    const int transparent[] = {kTransparentStatic1, kTransparentStatic2};
    for (size_t i = 0; i < std::size(transparent); ++i)
        (void)w.transparentStatics[i].Create(std::string(), WS_CHILD, RECT{0, 0, 0, 0}, &dialog, transparent[i]);
}

void MainWindowControls::CreateCaptionFont() {
    Widgets& w = *m_widgets;
    LOGFONTW font{};
    // A font made earlier is kept, so repeated calls create nothing new until Destroy has reset
    // the widgets.
    if (w.captionFont || !GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font))
        return;
    font.lfWeight = FW_HEAVY;
    font.lfHeight = OnePointLarger(font.lfHeight);
    w.captionFont = CreateFontIndirectW(&font);
    // A control that could not be created is null here and is skipped.
    for (HWND text : {w.statics[0], w.statics[1]})
        if (text)
            (void)SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(w.captionFont), FALSE);
}

void MainWindowControls::Place(CWnd& dialog) {
    // Without a work area the window's own size stands in for it, which places the window at 0, 0.
    RECT work{};
    if (!SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0))
        work = RECT{0, 0, kWindowWidth, kWindowHeight};
    // Half of the space left over goes to each side: in a work area 1920 wide starting at 0, x is
    // (1920 - 750) / 2 = 585. The area's own left and top are added because a taskbar may push it
    // away from 0.
    const int x = work.left + (Width(work) - kWindowWidth) / 2;
    const int y = work.top + (Height(work) - kWindowHeight) / 2;
    (void)dialog.SetWindowPos(nullptr, x, y, kWindowWidth, kWindowHeight, SWP_NOZORDER | SWP_NOACTIVATE);
    ShowPanel(false);
    (void)m_widgets->slider.ShowWindow(SW_HIDE);
    (void)m_widgets->percent.ShowWindow(SW_HIDE);  // the counter shows the percentage
    if (CHXButton* play = m_widgets->Button(kPlayButton))
        (void)SetFocus(*play);
}

// Turns the frame picture's alpha into a window region, row by row. If the picture is missing or
// cannot be read, the window keeps the shape it has.
void MainWindowControls::SetRegion(HWND dialog) {
    const CHXBitmap& frame = m_widgets->frame;
    Platform::Picture picture;
    if (!frame.GetSafeHandle() || !Platform::CaptureBitmap(frame, &picture, true))
        return;
    HRGN region = CreateRectRgn(0, 0, 0, 0);
    for (int y = 0; y < picture.height; ++y) {
        const uint32_t* row = &picture.pixels[size_t(y) * picture.width];
        // Each pass skips clear pixels, then measures a run of pixels with any alpha at all.
        // Alphas 0, 0, 255, 255, 0 give start 2 and x 4, so columns 2 and 3 join the region; a
        // region's right and bottom edges are exclusive.
        for (int x = 0; x < picture.width;) {
            while (x < picture.width && !(row[x] >> 24))
                ++x;
            const int start = x;
            while (x < picture.width && (row[x] >> 24))
                ++x;
            // Clear pixels at the end of a row leave x equal to start, and there is no run to add.
            if (x > start) {
                HRGN run = CreateRectRgn(start, y, x, y + 1);
                (void)CombineRgn(region, region, run, RGN_OR);
                (void)DeleteObject(run);
            }
        }
    }
    // After a successful call the system owns the region and it must not be deleted; only on
    // failure is it still ours to free.
    if (!SetWindowRgn(dialog, region, TRUE))
        (void)DeleteObject(region);
}

void MainWindowControls::Paint(HDC dc, bool updating, bool panelShown) {
    Widgets& w = *m_widgets;
    // Repaints with an unchanged state just copy the bitmap. After a change the controls are
    // handed the background again, so that they match the new picture.
    if (updating != w.composedUpdating || panelShown != w.composedPanel) {
        w.Compose(updating, panelShown);
        w.HandOutBackground();
    }
    CDC source;
    (void)source.CreateCompatibleDC(dc);
    (void)source.SelectObject(w.composed);
    (void)BitBlt(dc, 0, 0, kWindowWidth, kWindowHeight, source, 0, 0, SRCCOPY);
}

void MainWindowControls::Destroy() {
    // Widgets holds the font as a bare handle and does not free it, so it has to go before the
    // struct is replaced.
    if (m_widgets->captionFont)
        (void)DeleteObject(m_widgets->captionFont);
    // An empty Widgets and not a null pointer, because the other methods use m_widgets without
    // checking it.
    m_widgets.reset(new Widgets);
}

// Switches only the controls; the panel's picture behind them follows when Paint is next called
// with panelShown changed.
void MainWindowControls::ShowPanel(bool show) {
    Widgets& w = *m_widgets;
    const int command = show ? SW_SHOW : SW_HIDE;
    (void)w.progress.ShowWindow(command);
    (void)w.counter.ShowWindow(command);
    (void)w.status.ShowWindow(command);
    for (size_t i = 0; i < w.buttons.size(); ++i)
        if (kButtons[i].inPanel)
            (void)w.buttons[i]->ShowWindow(command);
}

void MainWindowControls::EnablePlay(bool enable) {
    if (CHXButton* play = m_widgets->Button(kPlayButton)) {
        (void)play->EnableWindow(enable);
        play->Invalidate(false);  // the button draws its disabled look itself
    }
}

// Also false while there is no play button, so OnOK does nothing then.
bool MainWindowControls::IsPlayEnabled() const {
    CHXButton* play = m_widgets->Button(kPlayButton);
    return play && IsWindowEnabled(*play);
}

void MainWindowControls::EnableToolButtons(bool enable) {
    for (int id : {kDownloaderButton, kUpdaterButton})
        if (CHXButton* button = m_widgets->Button(id)) {
            (void)button->EnableWindow(enable);
            button->Invalidate(false);
        }
}

void MainWindowControls::SetProgress(int progress) {
    m_widgets->progress.SetPos(progress, true);
}

int MainWindowControls::GetProgress() const {
    return m_widgets->progress.GetPos();
}

// Both controls get the text, though Place hides the plain one and leaves the counter to show it.
// The counter has pictures for the digits and the percent sign only.
void MainWindowControls::SetPercent(const std::string& text) {
    m_widgets->percent.SetWindowText(text);
    m_widgets->counter.SetText(text);
}

void MainWindowControls::SetStatus(const std::string& text) {
    SetTextNoFlicker(m_widgets->status, text.c_str());
}

std::string MainWindowControls::GetStatus() const {
    return m_widgets->status.GetWindowText();
}

// An empty text hides the control, so the notes area beneath is not covered by an empty label.
void MainWindowControls::SetNotesMessage(const std::string& text) {
    m_widgets->notesMessage.SetWindowText(text);
    (void)m_widgets->notesMessage.ShowWindow(text.empty() ? SW_HIDE : SW_SHOW);
}

void MainWindowControls::ReloadPlayImages() {
    // Entry 0 has to remain the play button, since the pictures are taken by position and the
    // control by id.
    const ButtonPlace& place = kButtons[0];
    if (CHXButton* play = m_widgets->Button(kPlayButton))
        play->SetImages(place.images[0], place.images[1], place.images[2], place.images[3], kPixelColour, 0, 0);
}

// The title picture is named only when there is no title in words; the two are never passed
// together.
void MainWindowControls::ShowErrorBox(const std::string& text, const std::string& title) {
    (void)ShowSkinMessageBox(text, title.empty() ? "text_patchaborted.png" : std::string(), kBoxOk, title);
}

void MainWindowControls::ShowMessage(const std::string& text, const std::string& title) {
    (void)ShowSkinMessageBox(text, std::string(), kBoxOk, title);
}
