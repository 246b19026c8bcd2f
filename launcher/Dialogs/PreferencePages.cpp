/*
 * Builds and runs two settings pages that share a base for check boxes, OK and Cancel, translated
 * labels and label drawing. A page creates its controls in OnCreate, places and translates them in
 * OnInitDialog, and fills them from stored values each time OnShowPage runs. Clicks change only
 * the controls; OnOK turns their states back into settings, and both OnOK and OnCancel then ask
 * the host to close. The language index is shared through GamePagesLanguage, and a language change
 * comes back to the pages as a message that renews their labels.
 */
#include "Dialogs/PreferencePages.h"

#include "App/Locales.h"
#include "App/Paths.h"
#include "Dialogs/PreferenceSettings.h"
#include "Product/Product.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "Window/MessageBoxes.h"
#include "Window/SkinDraw.h"

namespace Launcher {

namespace {

// Red and blue are both 255, so the value reads the same in COLORREF's blue-green-red order as in
// the usual red-green-blue one.
constexpr COLORREF kMagenta = 0xFF00FF;
constexpr COLORREF kLabelColour = RGB(164, 164, 164);
constexpr const char* kDownloaderKey = "Halvorix Downloader";
constexpr int kOpenGl = 1092;
constexpr int kReset = 1096;
constexpr int kLanguage = 1068;
constexpr int32_t kLastLocaleIndex = 16;
constexpr int kWhile = 1046;
constexpr int kAfter = 1048;
constexpr int kThrottle = 1049;
constexpr int kPeer = 1110;

// Each id ties a label to its control: DrawContent leaves out the label when that control is
// hidden, which is how the language label disappears together with its list. The row with id 0
// ends the table.
const LabelRow kGameLabels[] = {
    {kFullScreen, {50, 104, 290, 129}, "Full Screen:", "GamePrefDlgFullScreen", true},
    {kTerrainTexture, {50, 129, 290, 154}, "Terrain Texture Detail:", "GamePrefDlgTerrainTexture", true},
    {kAnisotropic, {50, 154, 290, 179}, "Anisotropic Filtering:", "GamePrefDlgAnisotropic", true},
    {kTerrainHighlight, {50, 179, 290, 204}, "Terrain Highlights:", "GamePrefDlgTerrainHighlight", true},
    {kTrilinearFilter, {50, 204, 290, 229}, "Trilinear Filtering:", "GamePrefDlgTrilinearFilter", true},
    {kSoundChannels, {50, 229, 290, 254}, "Sound Channels:", "GamePrefDlgSoundChannels", true},
    {kSoundHardware, {50, 254, 290, 279}, "Sound Hardware Acceleration:", "GamePrefDlgSoundHWAccel", true},
    {kReset, {50, 279, 290, 304}, "Reset all game preferences:", "GamePrefDlgResetPrefs", true},
    // The language list has a label of its own above it.
    {kLanguage, {50, 334, 290, 354}, "Language:", "LangTitle", true},
    {0, {}, nullptr, nullptr, false},
};

// The labels here repeat their keys, so a missing translation shows the key itself. Rows 1032,
// 1036 and 1111 are plain text, for which OnCreate makes no control.
const LabelRow kDownloadLabels[] = {
    {kWhile, {50, 104, 400, 132}, "DownloadWhilePlaying", "DownloadWhilePlaying", true},
    {kAfter, {50, 132, 400, 160}, "DownloadAfterExiting", "DownloadAfterExiting", true},
    // The notice fills its box from the box's own margin.
    {1032, {50, 176, 410, 240}, "BackgroundDownloadInfo", "BackgroundDownloadInfo", false},
    {kThrottle, {50, 258, 400, 286}, "EnableFullSpeed", "EnableFullSpeed", true},
    {1036, {75, 272, 380, 300}, "EnableFullSpeedInfo", "EnableFullSpeedInfo", false},
    {kPeer, {50, 298, 400, 326}, "EnablePeerCheckbox", "EnablePeerCheckbox", true},
    {1111, {75, 314, 380, 342}, "EnablePeerInfo", "EnablePeerInfo", false},
    {0, {}, nullptr, nullptr, false},
};

// Controls start at x 290, where the label rectangles end. The language list is the exception: it
// stands at y 357, below its own label, which ends at 354.
constexpr LayoutRow kGameRows[] = {
    {kFullScreen, 290, 101, 21, 21},      {kTerrainTexture, 290, 126, 161, 19},
    {kAnisotropic, 290, 151, 161, 19},    {kTerrainHighlight, 290, 176, 21, 21},
    {kTrilinearFilter, 290, 201, 21, 21}, {kSoundChannels, 290, 226, 161, 19},
    {kSoundHardware, 290, 251, 21, 21},   {kReset, 290, 276, 181, 21},
    {kLanguage, 51, 357, 111, 19},        {IDOK, 290, 348, 89, 36},
    {IDCANCEL, 382, 348, 89, 36},         {0, 0, 0, 0, 0},
};

constexpr LayoutRow kDownloadRows[] = {
    {kWhile, 435, 101, 21, 21},
    {kAfter, 435, 129, 21, 21},
    {kThrottle, 435, 255, 21, 21},
    {kPeer, 435, 292, 21, 21},
    {IDOK, 290, 348, 89, 36},
    {IDCANCEL, 382, 348, 89, 36},
    {0, 0, 0, 0, 0},
};

// Passes IDOK or IDCANCEL to the host; a page without a host does nothing.
void EndHost(const CContentDlg& page, int code) {
    if (CDialogFrameEx* host = page.Host())
        host->SendMessage(kEndHostMessage, WPARAM(code));
}

// The lowest position is 0, so a maximum of 1 gives two positions and a maximum of 5 gives six.
// The size equals the one in the layout rows.
bool MakeSlider(CHXSlider& slider, CWnd* parent, int id, int maximum) {
    if (!slider.Create(WS_CHILD | WS_VISIBLE, RECT{0, 0, 161, 19}, parent, UINT(id)))
        return false;
    slider.SetImages("slidebar_ball.bmp", "slidebar_empty.bmp", "slidebar_empty.bmp");
    slider.SetRange(0, maximum, false);
    return true;
}

// The overlay is the check mark and also the only record of the box's state, which the load and
// store code reads back with IsOverlayShown.
void Toggle(CHXButton& box) {
    box.ShowOverlay(!box.IsOverlayShown());
}

}  // namespace

// Mode 3 has no number of its own in the registry: it is stored as the disable value 1 with mode
// 0. Mode 2 becomes disable 0 with mode 2. If the first write fails, the second is not tried and
// the result is false.
bool WriteDownloadMode(int mode) {
    const bool never = mode == 3;
    return KRegCompatSaveNumber(kDownloaderKey, "Disable Background Download", 0, never ? 1 : 0, false) &&
           KRegCompatSaveNumber(kDownloaderKey, "Background Download Mode", 0, never ? 0 : uint32_t(mode), false);
}

bool WriteFullSpeed(bool fullSpeed) {
    return KRegCompatSaveNumber(kDownloaderKey, "Full Speed Background Download", 0, fullSpeed ? 1 : 0, false);
}

// The stored value has the opposite sense of the argument: true writes 0 and false writes 1.
bool WritePeerToPeer(bool enabled) {
    return KRegCompatSaveNumber(kDownloaderKey, "Disable Peer-to-Peer", 0, enabled ? 0 : 1, false);
}

// Returns a reference to one static value, so what ApplyLanguageChoice stores through it is what
// the next OnShowPage selects.
int32_t& GamePagesLanguage() {
    static int32_t language = -1;
    return language;
}

// Keeps the table by pointer, so it must outlive the page. The list gets one built-in label per
// row here, because TranslateLabels and DrawContent index it by row without checking its size.
CPreferencePage::CPreferencePage(UINT templateId, const LabelRow* labels, int labelIndent)
    : CContentDlg(templateId), m_rows(labels), m_indent(labelIndent) {
    for (const LabelRow* row = m_rows; row->id != 0; ++row)
        m_labels.push_back(row->label);
}

// The box starts with an empty rectangle and gets its size only from LayOutRows. The box images
// and the check mark are separate, so the mark can change without new box images; the disabled
// state reuses the normal box.
bool CPreferencePage::MakeCheckBox(CHXButton& box, int id) {
    if (!box.Create("", CHXButton::kVisibleStyle, RECT{}, this, UINT(id)))  // sized by the layout
        return false;
    box.SetImages("checkbox_normal.bmp", "checkbox_over.bmp", "checkbox_down.bmp", "checkbox_normal.bmp", kMagenta, 0,
                  0);
    box.SetOverlayImages("check_normal.bmp", "check_disabled.bmp");
    return true;
}

// The ids IDOK and IDCANCEL are also the ones in the layout tables. Images are set only once both
// buttons exist; a failure makes the page's OnCreate fail.
bool CPreferencePage::MakeOkCancel() {
    if (!m_ok.Create("OK", CHXButton::kVisibleStyle, RECT{0, 0, 89, 36}, this, IDOK) ||
        !m_cancel.Create("Cancel", CHXButton::kVisibleStyle, RECT{0, 0, 89, 36}, this, IDCANCEL))
        return false;
    m_ok.SetImages("btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg", kMagenta, 0, 0);
    m_cancel.SetImages("btn_cancel_normal.jpg", "btn_cancel_over.jpg", "btn_cancel_down.jpg", "btn_cancel_disabled.jpg",
                       kMagenta, 0, 0);
    return true;
}

// Starts from the table each time, not from the current labels, so an empty translation falls back
// to the built-in text and never leaves a label in the previous language.
void CPreferencePage::TranslateLabels() {
    size_t index = 0;
    for (const LabelRow* row = m_rows; row->id != 0; ++row, ++index) {
        const std::string text = row->key ? GetLocalizedText(row->key) : std::string();
        m_labels[index] = text.empty() ? row->label : text;
    }
    m_ok.SetCornerCut(5);
    m_cancel.SetCornerCut(5);
}

LRESULT CPreferencePage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The labels are replaced before the page is invalidated, so the next paint already uses the
    // new language. The message ends here and does not reach the base class.
    if (message == kLanguageChangedMessage) {
        TranslateLabels();
        Invalidate();
        return 0;
    }
    return CContentDlg::WindowProc(message, wParam, lParam);
}

// Draws the page's own background parts first and the labels over them. Label rectangles are given
// relative to the host's image, so the host's margins are taken off to get page coordinates.
bool CPreferencePage::DrawContent(HDC dc) {
    DrawBeforeRows(dc);
    CDialogFrameEx* host = Host();
    const POINT margins = host ? host->GetMargins() : POINT{0, 0};
    CSkinBlitter blitter(dc);
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    size_t index = 0;
    for (const LabelRow* row = m_rows; row->id != 0; ++row, ++index) {
        // A row without a control is still drawn; only an existing, hidden control suppresses its
        // label.
        const HWND control = GetDlgItem(row->id);
        if (control && !::IsWindowVisible(control))
            continue;  // no label for a control the page does not offer
        // A copy, since the table is constant and the shift must not add up over repeated paints.
        RECT rect = row->rect;
        OffsetRect(&rect, -margins.x, -margins.y);
        if (row->bullet)
            blitter.TransparentBlitNamed("dialog_bullet.bmp", rect.left, rect.top + 4, kMagenta, -1, -1, 0, 0, -1, -1);
        // With zero margins, a bulleted row at 50 has its bullet at 50 and its text at 65. Rows
        // without a bullet use the page's indent instead.
        rect.left += row->bullet ? 15 : m_indent;
        const String::WideBuffer text(m_labels[index].c_str());
        blitter.DrawText(text, rect, DT_WORDBREAK, font, kLabelColour, 0, TRANSPARENT);
    }
    return true;
}

CGamePrefDlg::CGamePrefDlg() : CPreferencePage(kGamePrefTemplate, kGameLabels, 30) {}

// Finds a box by its window's id and gives null for other ids, which lets OnCommand tell check
// boxes from other buttons.
CHXButton* CGamePrefDlg::CheckBox(int id) {
    for (CHXButton* box : {&m_fullScreen, &m_highlight, &m_trilinear, &m_hardware, &m_openGl})
        if (GetDlgCtrlID(box->GetSafeHwnd()) == id)
            return box;
    return nullptr;
}

CHXSlider* CGamePrefDlg::Slider(int id) {
    for (CHXSlider* slider : {&m_texture, &m_anisotropic, &m_channels})
        if (GetDlgCtrlID(slider->GetSafeHwnd()) == id)
            return slider;
    return nullptr;
}

// The base window must exist before it can be the parent of the controls. The chain stops at the
// first control that cannot be made, and the -1 then makes the window's creation fail.
int CGamePrefDlg::OnCreate(CREATESTRUCTW* create) {
    if (CContentDlg::OnCreate(create) == -1)
        return -1;
    m_config = std::make_unique<GameConfig>(GetGameDirectory());
    // The slider limits match the states that ControlStateOfSetting gives: 0 or 1 for texture and
    // channels, a number for anisotropic. The language list is created without WS_VISIBLE because
    // OnShowPage decides whether it appears.
    const bool made = MakeSlider(m_texture, this, kTerrainTexture, 1) &&
                      MakeSlider(m_anisotropic, this, kAnisotropic, 5) &&
                      MakeSlider(m_channels, this, kSoundChannels, 1) && MakeCheckBox(m_fullScreen, kFullScreen) &&
                      MakeCheckBox(m_highlight, kTerrainHighlight) && MakeCheckBox(m_trilinear, kTrilinearFilter) &&
                      MakeCheckBox(m_hardware, kSoundHardware) && MakeCheckBox(m_openGl, kOpenGl) &&
                      m_languages.Create(WS_CHILD, RECT{0, 0, 111, 19}, this, kLanguage) &&
                      m_reset.Create("", CHXButton::kVisibleStyle, RECT{0, 0, 181, 21}, this, kReset) && MakeOkCancel();
    if (!made)
        return -1;
    m_reset.SetImages("btn_restore_normal.jpg", "btn_restore_over.jpg", "btn_restore_down.jpg",
                      "btn_restore_disabled.jpg", kMagenta, 0, 0);
    return 0;
}

bool CGamePrefDlg::OnInitDialog() {
    CContentDlg::OnInitDialog();
    TranslateLabels();
    LayOutRows(kGameRows);
    ListSupportedLocales(m_supported);
    // Each entry carries its locale index as item data, so later code identifies languages by
    // index and does not depend on list order or text. With fewer than two supported locales the
    // list stays empty.
    for (const LanguageItem& item : ListLanguageItems(m_supported)) {
        const int count = m_languages.AddString(item.text);
        (void)m_languages.SetItemData(count - 1, uint32_t(item.localeIndex));
    }
    return true;
}

bool CGamePrefDlg::OnShowPage(UINT) {
    int32_t& language = GamePagesLanguage();
    // The product is asked only while the value is still -1; later showings keep the language
    // chosen in the meantime.
    if (language == -1)
        language = GetProduct()->GetLocaleIndex();
    if (language < 0 || language > kLastLocaleIndex)
        language = 0;  // an unknown locale runs in US English, as start-up chose for the skin
    // A choice needs at least two entries. If none of them has the current index, the selection is
    // left as it was.
    if (m_languages.GetCount() >= 2) {
        for (int index = 0; index < m_languages.GetCount(); ++index)
            if (int32_t(m_languages.GetItemData(index)) == language)
                (void)m_languages.SetCurSel(index);
        m_languages.ShowWindow(SW_SHOW);
    } else {
        m_languages.ShowWindow(SW_HIDE);
    }
    LoadControls();
    return true;
}

// The current control states go in first because LoadGameControls leaves the entry of a missing
// setting alone; such a control thus keeps its state. The array order must be that of
// kGameSettingControls, here and in OnOK.
void CGamePrefDlg::LoadControls() {
    int states[7];
    states[0] = m_fullScreen.IsOverlayShown();
    states[1] = m_texture.GetPos();
    states[2] = m_anisotropic.GetPos();
    states[3] = m_highlight.IsOverlayShown();
    states[4] = m_trilinear.IsOverlayShown();
    states[5] = m_channels.GetPos();
    states[6] = m_hardware.IsOverlayShown();
    LoadGameControls(*m_config, states);
    m_fullScreen.ShowOverlay(states[0] != 0);
    m_texture.SetPos(states[1]);
    m_anisotropic.SetPos(states[2]);
    m_highlight.ShowOverlay(states[3] != 0);
    m_trilinear.ShowOverlay(states[4] != 0);
    m_channels.SetPos(states[5]);
    m_hardware.ShowOverlay(states[6] != 0);
}

void CGamePrefDlg::CloseLanguageList() {
    if (m_languages.IsDropped())
        m_languages.HideDropList();
}

bool CGamePrefDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    if (HIWORD(wParam) == BN_CLICKED) {
        // The id is in the low word and the notification in the high word. A click on a check box
        // also closes an open language list. The kOpenGl box is not toggled and, like OK and
        // Cancel, goes on to the base class.
        if (CHXButton* box = CheckBox(id); box && id != kOpenGl) {
            CloseLanguageList();
            Toggle(*box);
            return true;
        }
        if (id == kReset) {
            Reset();
            return true;
        }
    }
    return CPreferencePage::OnCommand(wParam, lParam);
}

// Any answer but Yes leaves everything as it is. After the reset the controls are loaded again
// from the same config object, so they show its new values.
void CGamePrefDlg::Reset() {
    CloseLanguageList();
    if (ShowMessageBox(GetLocalizedText("ReallyWantToReset"), kBoxYesNo) != IDYES)
        return;
    m_config->ResetAll();
    LoadControls();
    // RDW_UPDATENOW paints before the call returns, without waiting for the next paint message.
    const UINT flags = RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE;
    RedrawWindow(m_hWnd, nullptr, nullptr, flags);
    RedrawWindow(m_anisotropic.GetSafeHwnd(), nullptr, nullptr, flags);
    RedrawWindow(m_channels.GetSafeHwnd(), nullptr, nullptr, flags);
}

void CGamePrefDlg::OnOK() {
    // A window counts as visible only if its parents are too, so the language is left alone when
    // this page itself is hidden, as well as when the list is.
    if (m_languages.IsWindowVisible() && m_languages.GetCount() >= 2) {
        const int selected = m_languages.GetCurSel();
        // No selection becomes -1, which ApplyLanguageChoice ignores.
        const int32_t chosen = selected < 0 ? -1 : int32_t(m_languages.GetItemData(selected));
        (void)ApplyLanguageChoice(chosen, GamePagesLanguage(), GetGameDirectory());
    }
    const int states[7] = {m_fullScreen.IsOverlayShown(), m_texture.GetPos(),           m_anisotropic.GetPos(),
                           m_highlight.IsOverlayShown(),  m_trilinear.IsOverlayShown(), m_channels.GetPos(),
                           m_hardware.IsOverlayShown()};
    // Passes the page's visibility on, because the full-screen setting is stored only for a
    // visible page. A failed save is logged and the host is still closed.
    if (!StoreGameControls(*m_config, states, IsWindowVisible()))
        LauncherLog("The game's preferences could not be written.\n");
    EndHost(*this, IDOK);
}

void CGamePrefDlg::OnCancel() {
    EndHost(*this, IDCANCEL);
}

// A click on the page outside the list closes it before the base class handles the click.
void CGamePrefDlg::OnLButtonDown(UINT flags, POINT point) {
    CloseLanguageList();
    CPreferencePage::OnLButtonDown(flags, point);
}

LRESULT CGamePrefDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // Horizontal scrolling closes an open list too; the message then takes its normal way.
    if (message == WM_HSCROLL)
        CloseLanguageList();
    return CPreferencePage::WindowProc(message, wParam, lParam);
}

// The indent of 15 equals the shift after a bullet, so the notice at 50 lines up with the bulleted
// texts at 65.
CDownloadPrefDlg::CDownloadPrefDlg() : CPreferencePage(kDownloadPrefTemplate, kDownloadLabels, 15) {}

CHXButton* CDownloadPrefDlg::CheckBox(int id) {
    for (CHXButton* box : {&m_while, &m_after, &m_throttle, &m_peer})
        if (GetDlgCtrlID(box->GetSafeHwnd()) == id)
            return box;
    return nullptr;
}

int CDownloadPrefDlg::OnCreate(CREATESTRUCTW* create) {
    if (CContentDlg::OnCreate(create) == -1)
        return -1;
    const bool made = MakeCheckBox(m_while, kWhile) && MakeCheckBox(m_after, kAfter) &&
                      MakeCheckBox(m_throttle, kThrottle) && MakeCheckBox(m_peer, kPeer) && MakeOkCancel();
    return made ? 0 : -1;
}

bool CDownloadPrefDlg::OnInitDialog() {
    CContentDlg::OnInitDialog();
    TranslateLabels();
    LayOutRows(kDownloadRows);
    return true;
}

// Keeps the values just read in m_shown, so OnOK can tell what was changed. Every box is set
// again, which drops marks left over from a cancelled visit. Mode 1, for example, checks the first
// box and clears the second.
bool CDownloadPrefDlg::OnShowPage(UINT) {
    m_shown = ReadBackgroundPreferences();
    bool whilePlaying = false;
    bool afterExiting = false;
    ChecksOfDownloadMode(int(m_shown.mode), whilePlaying, afterExiting);
    m_while.ShowOverlay(whilePlaying);
    m_after.ShowOverlay(afterExiting);
    m_throttle.ShowOverlay(m_shown.fullSpeed);
    m_peer.ShowOverlay(m_shown.peerToPeer);
    return true;
}

bool CDownloadPrefDlg::OnCommand(WPARAM wParam, LPARAM lParam) {
    if (HIWORD(wParam) == BN_CLICKED) {
        if (CHXButton* box = CheckBox(LOWORD(wParam))) {
            Toggle(*box);
            return true;
        }
    }
    return CPreferencePage::OnCommand(wParam, lParam);
}

// The mode and the speed are written only if they differ from m_shown; the peer value is written
// each time. With mode 1 shown, checking the second box too gives mode 0, which differs and is
// stored.
void CDownloadPrefDlg::OnOK() {
    const int mode = DownloadModeOfChecks(m_while.IsOverlayShown(), m_after.IsOverlayShown());
    bool written = true;
    if (uint32_t(mode) != m_shown.mode)
        written = WriteDownloadMode(mode);
    // The write stands before "&& written", so an earlier failure does not keep it from being
    // tried but is still remembered for the log.
    if (m_throttle.IsOverlayShown() != m_shown.fullSpeed)
        written = WriteFullSpeed(m_throttle.IsOverlayShown()) && written;
    written = WritePeerToPeer(m_peer.IsOverlayShown()) && written;
    if (!written)
        LauncherLog("The download preferences could not be written.\n");
    EndHost(*this, IDOK);
}

void CDownloadPrefDlg::OnCancel() {
    EndHost(*this, IDCANCEL);
}

// Runs before the labels are drawn; otherwise the box, which starts at y 160, would cover the
// notice text that starts at 176.
void CDownloadPrefDlg::DrawBeforeRows(HDC dc) {
    CDialogFrameEx* host = Host();
    const POINT margins = host ? host->GetMargins() : POINT{0, 0};
    CSkinBlitter blitter(dc);
    blitter.TransparentBlitNamed("downloader_preferences_box.bmp", 48 - margins.x, 160 - margins.y, kPixelColour, -1,
                                 -1, 0, 0, -1, -1);
}

}  // namespace Launcher
