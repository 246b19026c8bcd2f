/*
 * Shows the launcher's modal message boxes: a large skinned one whose text can scroll, and a small
 * one with an icon and a label. Each show function registers the templates, puts one page into a
 * frame host, lends it a background bitmap, runs it and returns the host's code. The pages never
 * end the host directly; their buttons post a message to it. A patch failure uses the large box
 * when the skin and display are available, and the framework's plain message box otherwise.
 */
#include "Window/MessageBoxes.h"

#include <algorithm>

#include "App/StartUp.h"
#include "Framework/MessageBox.h"
#include "Framework/WinApp.h"
#include "Platform/Display/Display.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Window/AlphaMask.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "Window/Listeners.h"
#include "Window/SkinDraw.h"

namespace {

constexpr COLORREF kMagenta = 0xFF00FF;
constexpr COLORREF kTextBack = RGB(6, 27, 46);
constexpr COLORREF kTextColour = RGB(204, 204, 204);
constexpr UINT kRefreshBarMessage = WM_APP + 1920;
// The same numbers as Windows' IDYES and IDNO, so they can serve both as button ids and as result
// codes.
constexpr int kYes = 6;
constexpr int kNo = 7;

// Each row is an id, then left, top, width and height; a row of zeros closes the table. The OK
// button's middle, 215 + 95 = 310, is also the middle of the Yes and No pair, which spans 105 to
// 515. Only one of the two sets is shown.
constexpr LayoutRow kSkinBoxRows[] = {{IDOK, 215, 341, 190, 38},
                                      {kYes, 105, 341, 190, 38},
                                      {kNo, 325, 341, 190, 38},
                                      {kMessageTextId, 80, 120, 445, 205},
                                      {0, 0, 0, 0, 0}};
constexpr LayoutRow kSmallBoxRows[] = {{IDOK, 165, 153, 89, 36},
                                       {kYes, 120, 153, 89, 36},
                                       {kNo, 212, 153, 89, 36},
                                       {kMessageLabelId, 120, 53, 247, 85},
                                       {0, 0, 0, 0, 0}};

void RegisterTemplates() {
    // The initialiser of a local static runs once, so the templates are registered by the first
    // box and later boxes skip it.
    static const bool registered = [] {
        RegisterContentTemplates();
        RegisterPageTemplate(kSkinMessageBoxTemplate);
        RegisterPageTemplate(kMessageBoxTemplate);
        return true;
    }();
    (void)registered;
}

bool MakeButton(CHXButton& button, const char* caption, CWnd* parent, int id) {
    // The size is provisional: OnInitDialog lays the buttons out from the row tables.
    return button.Create(caption, CHXButton::kVisibleStyle, RECT{0, 0, 10, 10}, parent, UINT(id));
}

// Posted, not sent, so the button's handler has returned before the host acts on it. A page
// without a host does nothing.
void PostToHost(const CContentDlg& page, int code) {
    if (CDialogFrameEx* host = page.Host())
        host->PostMessage(kEndHostMessage, WPARAM(code));
}

RECT ClientRectOf(HWND control, HWND parent) {
    RECT rect{};
    ::GetWindowRect(control, &rect);
    // With no source window the points are taken as screen coordinates; a RECT passes as two
    // points, so both corners are converted in one call.
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

}  // namespace

CSkinMsgBoxDlg::CSkinMsgBoxDlg(const std::string& text, int type)
    : CContentDlg(kSkinMessageBoxTemplate), m_text(text), m_type(type) {}

CSkinMsgBoxDlg::~CSkinMsgBoxDlg() {
    // The wrappers were attached to existing windows in OnInitDialog, so they let go of them
    // before they are destroyed themselves.
    m_edit.Detach();
    m_scrollBar.Detach();
    if (m_brush)
        DeleteObject(m_brush);
}

int CSkinMsgBoxDlg::OnCreate(CREATESTRUCTW* create) {
    if (CContentDlg::OnCreate(create) == -1)
        return -1;
    if (!MakeButton(m_ok, "OK", this, IDOK))
        return -1;
    // OK is made for every type, but Yes and No exist only for the types other than kBoxOk.
    // OnInitDialog therefore tests for their windows before showing or hiding them.
    if (m_type != kBoxOk) {
        if (!MakeButton(m_yes, "YES", this, kYes) || !MakeButton(m_no, "NO", this, kNo))
            return -1;
        m_yes.SetImages("btn_yes_off.png", "btn_yes_over.png", "btn_yes_down.png", "btn_yes_off.png", kMagenta, 0, 0);
        m_no.SetImages("btn_no_off.png", "btn_no_over.png", "btn_no_down.png", "btn_no_off.png", kMagenta, 0, 0);
    } else {
        m_ok.SetImages("btn_ok_off.png", "btn_ok_over.png", "btn_ok_down.png", "btn_ok_off.png", kMagenta, 0, 0);
    }
    // Handed to the system by WM_CTLCOLORSTATIC, so it is kept as long as the page and freed in
    // the destructor.
    m_brush = CreateSolidBrush(kTextBack);
    // The page's text and its bar (a dialog resource would hold them): a read-only rich edit,
    // whose lines the stand-in counts and scrolls.
    const String::WideBuffer editClass("RichEdit20W");
    // The class exists only once the rich edit library is loaded. Otherwise the handle is null and
    // the check below makes the creation fail.
    HWND edit = CreateWindowExW(0, editClass, u"", WS_CHILD | ES_MULTILINE | ES_READONLY, 0, 0, 10, 10, m_hWnd,
                                reinterpret_cast<HMENU>(uintptr_t(kMessageTextId)), nullptr, nullptr);
    const String::WideBuffer barClass("ScrollBar");
    HWND bar = CreateWindowExW(0, barClass, u"", WS_CHILD | SBS_VERT, 0, 0, 10, 10, m_hWnd,
                               reinterpret_cast<HMENU>(uintptr_t(kMessageScrollBarId)), nullptr, nullptr);
    if (!edit || !bar)
        return -1;
    ::SendMessageW(edit, EM_SETBKGNDCOLOR, 0, LPARAM(kTextBack));
    CHARFORMAT2W format{};
    format.cbSize = sizeof(format);
    // Only the colour is marked as valid, so the other fields are ignored. It is set as the
    // default format because the text itself arrives later, in OnShowPage.
    format.dwMask = CFM_COLOR;
    format.crTextColor = kTextColour;
    ::SendMessageW(edit, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
    return 0;
}

bool CSkinMsgBoxDlg::OnInitDialog() {
    CContentDlg::OnInitDialog();
    LayOutRows(kSkinBoxRows);
    HWND edit = GetDlgItem(kMessageTextId);
    HWND bar = GetDlgItem(kMessageScrollBarId);
    m_edit.Attach(edit);
    m_scrollBar.Attach(bar);
    m_scrollBar.SetPageSize(kMessageVisibleLines, false);
    // The text's rectangle leaves the bar's strip at its right edge.
    const RECT text = ClientRectOf(edit, m_hWnd);
    const int barWidth = GetSystemMetrics(SM_CXVSCROLL);
    // Kept as the narrow rectangle, for when the bar is shown; RefreshScrollBar derives the wide
    // one from it. With a bar 17 pixels wide, a text 445 wide becomes 428.
    m_textRect = {text.left, text.top, text.right - barWidth, text.bottom};
    ::SetWindowPos(bar, nullptr, m_textRect.right, text.top, barWidth, text.bottom - text.top, SWP_NOZORDER);
    m_ok.ShowWindow(m_type == kBoxOk ? SW_SHOW : SW_HIDE);
    if (m_yes.GetSafeHwnd()) {
        m_yes.ShowWindow(m_type == kBoxYesNo ? SW_SHOW : SW_HIDE);
        m_no.ShowWindow(m_type == kBoxYesNo ? SW_SHOW : SW_HIDE);
    }
    return true;
}

// Fills the edit and then fits the bar, as the number of lines is known only once the text is in.
// An empty text hides the edit instead.
bool CSkinMsgBoxDlg::OnShowPage(UINT) {
    HWND edit = TextControl();
    if (m_text.empty()) {
        ::ShowWindow(edit, SW_HIDE);
        return true;
    }
    ::ShowWindow(edit, SW_SHOW);
    const String::WideBuffer wide(m_text.c_str());
    ::SetWindowTextW(edit, wide);
    RefreshScrollBar();
    return true;
}

bool CSkinMsgBoxDlg::ScrollBarShown() const {
    return ::IsWindowVisible(GetDlgItem(kMessageScrollBarId)) != FALSE;
}

// Decides from the wrapped line count whether the bar is needed, then brings the edit's width, the
// bar's visibility, its range and its position into line with that. It needs m_textRect and the
// attached bar, so it returns early before OnInitDialog has attached it.
void CSkinMsgBoxDlg::RefreshScrollBar() {
    HWND edit = TextControl();
    HWND bar = GetDlgItem(kMessageScrollBarId);
    if (!edit || !bar || !m_scrollBar.GetHwnd())
        return;
    const int lines = int(::SendMessageW(edit, EM_GETLINECOUNT, 0, 0));
    const bool scrolls = lines > kMessageVisibleLines;
    // Without a bar the text takes over its strip, so the right edge moves out by the bar's width.
    RECT want = m_textRect;
    if (!scrolls)
        want.right += GetSystemMetrics(SM_CXVSCROLL);
    const RECT now = ClientRectOf(edit, m_hWnd);
    // OnCommand calls this on each EN_UPDATE, so a size that is already right is left alone and
    // the text is not laid out again for nothing. The bar's visibility below is treated the same
    // way.
    if (!EqualRect(&now, &want))
        ::SetWindowPos(edit, nullptr, want.left, want.top, want.right - want.left, want.bottom - want.top,
                       SWP_NOZORDER);
    if ((::IsWindowVisible(bar) != FALSE) != scrolls)
        ::ShowWindow(bar, scrolls ? SW_SHOW : SW_HIDE);
    m_scrollBar.SetRange(0, lines, true);
    m_scrollBar.SetPos(int(::SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0)), true);
}

void CSkinMsgBoxDlg::OnScroll(int code, int position) {
    HWND edit = TextControl();
    const int first = int(::SendMessageW(edit, EM_GETFIRSTVISIBLELINE, 0, 0));
    switch (code) {
    // EM_SCROLL takes the same SB_ codes as the bar sends, so these four are passed on unchanged.
    case SB_LINEUP:
    case SB_LINEDOWN:
    case SB_PAGEUP:
    case SB_PAGEDOWN:
        ::SendMessageW(edit, EM_SCROLL, WPARAM(code), 0);
        break;
    case SB_THUMBPOSITION:
        ::SendMessageW(edit, EM_LINESCROLL, 0, LPARAM(position - first));
        m_scrollBar.SetPos(first, true);
        break;
    case SB_THUMBTRACK:
        ::SendMessageW(edit, EM_LINESCROLL, 0, LPARAM(position - first));
        break;
    default:
        break;
    }
}

namespace {

// Where the large box's title picture stands, and the title in words when it has none.
constexpr int kTitleX = 74;
constexpr int kTitleY = 61;
constexpr int kTitleWidth = 445;
constexpr int kTitleHeight = 40;

}  // namespace

bool CSkinMsgBoxDlg::DrawContent(HDC dc) {
    LOGFONTW font{};
    if (!m_title.empty() && GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font)) {
        font.lfWeight = FW_BOLD;  // a heading, half as large again as the text
        // The sign is kept, so a negative character height stays one: -11 becomes -33 / 2 = -16,
        // the division cutting towards zero.
        font.lfHeight = font.lfHeight * 3 / 2;
        HFONT heading = CreateFontIndirectW(&font);
        CSkinBlitter blitter(dc);
        const String::WideBuffer title(m_title.c_str());
        blitter.DrawText(title, RECT{kTitleX, kTitleY, kTitleX + kTitleWidth, kTitleY + kTitleHeight},
                         DT_LEFT | DT_VCENTER | DT_SINGLELINE, heading, RGB(242, 193, 78), 0, TRANSPARENT);
        DeleteObject(heading);
    }
    HWND edit = TextControl();
    if (!edit)
        return true;
    RECT frame = ClientRectOf(edit, m_hWnd);
    if (ScrollBarShown()) {
        // The frame goes round text and bar together. With the bar hidden the text already covers
        // its strip, so the edit's rectangle alone is enough.
        const RECT bar = ClientRectOf(GetDlgItem(kMessageScrollBarId), m_hWnd);
        UnionRect(&frame, &frame, &bar);
    }
    // One pixel outwards on each side puts the line around the controls, where they do not paint
    // over it.
    InflateRect(&frame, 1, 1);
    HBRUSH pen = CreateSolidBrush(RGB(28, 64, 88));
    FrameRect(dc, &frame, pen);
    DeleteObject(pen);
    return true;
}

void CSkinMsgBoxDlg::OnOK() {
    PostToHost(*this, IDOK);
}

// Passes no code of its own: the host gets an ordinary WM_CLOSE and ends as it does for any other
// close.
void CSkinMsgBoxDlg::OnCancel() {
    if (CDialogFrameEx* host = Host())
        host->PostMessage(WM_CLOSE);
}

bool CSkinMsgBoxDlg::OnCommand(WPARAM wParam, LPARAM) {
    const int id = LOWORD(wParam);
    if (id == kYes || id == kNo) {
        PostToHost(*this, id);
        return true;
    }
    if (id == kMessageTextId && HIWORD(wParam) == EN_UPDATE) {
        RefreshScrollBar();
        return true;
    }
    // The edit has scrolled by itself, so the bar is moved to the line now on top.
    if (id == kMessageTextId && HIWORD(wParam) == EN_VSCROLL) {
        m_scrollBar.SetPos(int(::SendMessageW(TextControl(), EM_GETFIRSTVISIBLELINE, 0, 0)), true);
        return true;
    }
    return false;
}

LRESULT CSkinMsgBoxDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case kRefreshBarMessage:
        RefreshScrollBar();
        return 0;
    case WM_VSCROLL:
        // Only the message's own bar is handled here; any other goes on to the base class.
        if (reinterpret_cast<HWND>(lParam) == GetDlgItem(kMessageScrollBarId)) {
            // The position comes in 16 bits of the message and is read as signed.
            OnScroll(LOWORD(wParam), short(HIWORD(wParam)));
            return 0;
        }
        break;
    case WM_CTLCOLORSTATIC:
        if (reinterpret_cast<HWND>(lParam) == TextControl()) {
            SetBkColor(reinterpret_cast<HDC>(wParam), kTextBack);
            SetTextColor(reinterpret_cast<HDC>(wParam), kTextColour);
            // The returned brush paints the control's background and remains the page's; the
            // system does not delete it.
            return reinterpret_cast<LRESULT>(m_brush);
        }
        break;
    default:
        break;
    }
    return CContentDlg::WindowProc(message, wParam, lParam);
}

int CMsgBoxDlg::OnCreate(CREATESTRUCTW* create) {
    if (CContentDlg::OnCreate(create) == -1)
        return -1;
    // A type that is neither of the two gets no buttons at all, and OnOK ignores it too.
    if (m_type == kBoxOk) {
        if (!MakeButton(m_ok, "OK", this, IDOK))
            return -1;
        m_ok.SetImages("btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg", kPixelColour,
                       0, 0);
        m_ok.SetCornerCut(5);
    } else if (m_type == kBoxYesNo) {
        if (!MakeButton(m_yes, "Yes", this, kYes) || !MakeButton(m_no, "No", this, kNo))
            return -1;
        m_yes.SetImages("btn_yes_normal.jpg", "btn_yes_over.jpg", "btn_yes_down.jpg", "btn_yes_disabled.jpg",
                        kPixelColour, 0, 0);
        m_no.SetImages("btn_no_normal.jpg", "btn_no_over.jpg", "btn_no_down.jpg", "btn_no_disabled.jpg", kPixelColour,
                       0, 0);
        m_yes.SetCornerCut(5);
        m_no.SetCornerCut(5);
    }
    // The two labels a dialog resource would hold.
    const DWORD labelStyle = WS_CHILD | WS_VISIBLE;
    if (!m_message.Create("", labelStyle, RECT{0, 0, 10, 10}, this, kMessageLabelId) ||
        !m_second.Create("", labelStyle, RECT{0, 0, 1, 1}, this, kSecondLabelId))
        return -1;
    return 0;
}

bool CMsgBoxDlg::OnInitDialog() {
    CContentDlg::OnInitDialog();
    LayOutRows(kSmallBoxRows);
    CDialogFrameEx* host = Host();
    // The positions below are counted from the host's corner, the page's from inside its margins,
    // so the margins are taken off. ShowMessageBox sets 30 and 30, which puts the label at 90, 23.
    const POINT margins = host ? host->GetMargins() : POINT{0, 0};
    // Overrides the place the row table gave the label, so a change to its row in kSmallBoxRows
    // has no effect on its own.
    m_message.SetWindowPos(nullptr, 120 - margins.x, 53 - margins.y, 368 - 120, 136 - 53, SWP_NOZORDER);
    for (CTransparentStatic* label : {&m_message, &m_second}) {
        (void)label->Background().LoadBitmap("messagebox_bg_org.jpg", 0);
        label->SetTextColor(RGB(216, 159, 26));
    }
    m_message.SetBackgroundOffset(121, 56);
    m_second.SetBackgroundOffset(0, 0);
    SetTextNoFlicker(m_message, m_text.c_str());
    SetTextNoFlicker(m_second, m_secondText.c_str());
    return true;
}

bool CMsgBoxDlg::DrawContent(HDC dc) {
    // Other types have no icon, and nothing is drawn for them.
    const char* icon = m_type == kBoxOk ? "icon_exclamation.bmp" : m_type == kBoxYesNo ? "icon_question.bmp" : nullptr;
    if (icon)
        CSkinBlitter(dc).TransparentBlitNamed(icon, 22, 32, kPixelColour, -1, -1, 0, 0, -1, -1);
    return true;
}

void CMsgBoxDlg::End(int code) const {
    PostToHost(*this, code);
}

// The default command counts as the affirmative button of the box: OK, or Yes in a question.
void CMsgBoxDlg::OnOK() {
    if (m_type == kBoxOk)
        End(IDOK);
    else if (m_type == kBoxYesNo)
        End(kYes);
}

// Gives a code different from both Yes and No, so a caller can tell a dismissed question from an
// answered one.
void CMsgBoxDlg::OnCancel() {
    End(IDCANCEL);
}

bool CMsgBoxDlg::OnCommand(WPARAM wParam, LPARAM) {
    const int id = LOWORD(wParam);
    // In a box of another type these ids are left unhandled.
    if (m_type == kBoxYesNo && (id == kYes || id == kNo)) {
        End(id);
        return true;
    }
    return false;
}

// Joins the colour picture with its separate mask into a new bitmap, which the caller has to
// delete. Without the colour picture the result is null. Both sources are freed here once they are
// combined.
HBITMAP MakeMessageBoxBackground() {
    HBITMAP colour = LoadSkinBitmap("global/error_back.png", 0, true);
    if (!colour)
        return nullptr;
    HBITMAP mask = LoadSkinBitmap("global/error_back.bmp", 0, true);
    HBITMAP combined = CombineAlphaMask(colour, mask);
    DeleteObject(colour);
    if (mask)
        DeleteObject(mask);
    return combined;
}

int ShowSkinMessageBox(const std::string& text, const std::string& titleImage, int type,
                       const std::string& titleText) {
    RegisterTemplates();
    CSkinMsgBoxDlg page(text, type);
    page.SetPicture(titleImage, kTitleX, kTitleY);
    // The words are used only when no title picture is named, as both would stand in the same
    // place.
    if (titleImage.empty())
        page.SetTitleText(titleText);
    // The last point repeats the first and closes the outline.
    static const POINT outline[] = {{88, 43},  {571, 43}, {581, 53}, {581, 387}, {559, 410},
                                    {59, 410}, {43, 395}, {43, 88},  {88, 43}};
    page.SetRegion(outline, int(std::size(outline)));
    page.SetDragAreas({RECT{0, 0, 625, 454}});
    CWinApp* app = CWinApp::GetApp();
    // Owned by the application's main window if there is one, otherwise by none.
    CDialogFrameEx host(app ? app->m_pMainWnd : nullptr);
    host.AddPage(&page, kSkinMessageBoxTemplate);
    HBITMAP background = LoadSkinBitmap("global/error_back.png", 0, true);
    host.SetBackground(background);
    host.SetMargins(0, 0, false);
    host.SetTitle(Launcher::ComputeWindowTitle(false));
    // Blocks until a button or a close ends the host. The background stays in use until then and
    // is deleted after it.
    const int result = int(host.DoModal());
    if (background)
        DeleteObject(background);
    return result;
}

void ShowPatchFailure(const std::string& text, const std::string& title) {
    // The skinned box needs the skin manager and an active display. A failure that comes before
    // these exist, or after they are gone, still reaches the user through the other branch.
    if (GetSkinBitmapManager() && Platform::DisplayActive())
        (void)ShowSkinMessageBox(text, title.empty() ? "text_patchaborted.png" : std::string(), kBoxOk, title);
    else
        (void)Framework::MessageBox(nullptr, text, title.empty() ? GetLocalizedText("Error") : title,
                                    MB_OK | MB_ICONERROR);
}

int ShowMessageBox(const std::string& text, int type) {
    RegisterTemplates();
    CDialogFrameEx host;
    CMsgBoxDlg page;
    page.SetMessage(text, type);
    host.AddPage(&page, kMessageBoxTemplate);
    HBITMAP background = MakeMessageBoxBackground();
    host.SetBackground(background);
    // CMsgBoxDlg::OnInitDialog reads these margins back to place its label, so the two belong
    // together.
    host.SetMargins(30, 30, false);
    const int result = int(host.DoModal());
    if (background)
        DeleteObject(background);
    return result;
}
