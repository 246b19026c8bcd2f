/*
 * Builds the launcher's link-button pages (menu and help) and the system information page, all
 * content pages shown inside a host dialog. A link page creates its buttons from a row table, then
 * places, enables and shows them by the product's locale, and does so again when the language
 * changes. Commands either ask the host to show another page, open a localized address in the
 * shell, or end the host with a result code. The system information page refills its two-column
 * list each time it is shown and reports the help template to the host when it closes.
 */
#include "Dialogs/InfoPages.h"

#include "App/Helpers.h"
#include "Dialogs/SystemFacts.h"
#include "Platform/Window/Controls.h"
#include "Product/Product.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "Window/Listeners.h"
#include "Window/SkinDraw.h"

namespace Launcher {

namespace {

constexpr COLORREF kMagenta = 0xFF00FF;
constexpr int kListId = 1090;
// Each row is id, x, y, width and height, and the row with id 0 ends the table.
constexpr LayoutRow kSysInfoRows[] = {{kListId, 52, 121, 413, 215}, {IDOK, 382, 348, 89, 36}, {0, 0, 0, 0, 0}};

// Posted, not sent: the host handles the code after the current handler has returned, so the page
// can finish its own ending first. A page without a host does nothing.
void EndHost(const CContentDlg& page, int code) {
    if (CDialogFrameEx* host = page.Host())
        host->PostMessage(kEndHostMessage, WPARAM(code));
}

// Sent, so the host has handled the switch by the time this returns.
void ShowPage(const CContentDlg& page, UINT templateId) {
    if (CDialogFrameEx* host = page.Host())
        host->SendMessage(kShowPageMessage, WPARAM(templateId));
}

void InsertColumn(HWND list, int index, const std::string& title, int width) {
    const String::WideBuffer text(title.c_str());
    LVCOLUMNW column{};
    column.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    column.fmt = LVCFMT_LEFT;
    column.cx = width;
    // The list copies the title during the send, so the local buffer needs to live only until
    // then. The cast is there because the field is not const, though an insert only reads it.
    column.pszText = const_cast<LPWSTR>(text.Get());
    (void)::SendMessageW(list, LVM_INSERTCOLUMNW, WPARAM(index), reinterpret_cast<LPARAM>(&column));
}

void InsertRow(HWND list, int row, const std::string& label, const std::string& value) {
    const String::WideBuffer first(label.c_str());
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<LPWSTR>(first.Get());
    // The list returns the index the item really got, and the second text is set by that index
    // rather than by the row asked for. The item starts zeroed, so the insert itself addresses
    // subitem 0, the label.
    const int index = int(::SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&item)));
    const String::WideBuffer second(value.c_str());
    item.iSubItem = 1;
    item.pszText = const_cast<LPWSTR>(second.Get());
    (void)::SendMessageW(list, LVM_SETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&item));
}

}  // namespace

void RegisterPageTemplates() {
    // The static's initializer runs on the first call only, so this may be called before every use
    // without registering a template twice.
    static const bool registered = [] {
        RegisterContentTemplates();
        for (UINT id : {kSysInfoTemplate, kDownloadPrefTemplate, kHelpTemplate, kGamePrefTemplate})
            RegisterPageTemplate(id);
        return true;
    }();
    (void)registered;
}

// The row table is kept by pointer, not copied, so it must outlive the page's creation and end
// with a row whose id is 0.
CLinkPage::CLinkPage(const LinkButtonRow* rows, bool helpPage)
    : CContentDlg(helpPage ? kHelpTemplate : kMenuTemplate), m_rows(rows), m_help(helpPage) {}

// Looks the button up by its window's control id. Null is a normal answer, since OnCreate leaves
// out buttons that could not be made; callers must test for it.
CHXButton* CLinkPage::Button(int id) {
    for (const auto& button : m_buttons)
        if (GetDlgCtrlID(button->GetSafeHwnd()) == id)
            return button.get();
    return nullptr;
}

int CLinkPage::OnCreate(CREATESTRUCTW* create) {
    if (CContentDlg::OnCreate(create) == -1)
        return -1;
    for (const LinkButtonRow* row = m_rows; row->id != 0; ++row) {
        auto button = std::make_unique<CHXButton>();
        // The table gives a size, while RECT wants edges: x 10 with width 89 gives a right edge of
        // 99.
        const RECT rect{row->x, row->y, row->x + row->width, row->y + row->height};
        if (!button->Create("", CHXButton::kVisibleStyle, rect, this, UINT(row->id)))
            continue;  // a button that cannot be made is left out
        button->SetImages(row->normal, row->hover, row->pressed, row->disabled, kPixelColour, 0, 0);
        if (row->id == IDOK)
            button->SetCornerCut(5);
        m_buttons.push_back(std::move(button));
    }
    return 0;
}

void CLinkPage::OnDestroy() {
    // The windows are destroyed while their button objects still exist, and only then are the
    // objects freed. The check skips a button whose window has already gone.
    for (const auto& button : m_buttons)
        if (::IsWindow(button->GetSafeHwnd()))
            button->DestroyWindow();
    m_buttons.clear();
    CContentDlg::OnDestroy();
}

bool CLinkPage::OnInitDialog() {
    CContentDlg::OnInitDialog();
    Refresh(true);
    return true;
}

// Sets position, enabled state and visibility from the locale's table. The help page is laid out
// on every call, the menu page only when layOut is true, so a language change leaves the menu
// buttons where they are.
void CLinkPage::Refresh(bool layOut) {
    const int32_t locale = GetProduct()->GetLocaleIndex();
    const std::vector<LinkButtonState> states = m_help ? HelpButtonStates(locale) : MenuButtonStates(locale);
    std::vector<LayoutRow> rows;
    for (const LinkButtonState& state : states)
        rows.push_back({state.id, state.x, state.y, state.width, state.height});
    // LayOutRows gets only a pointer, so the zero row marks the end of the list.
    rows.push_back({0, 0, 0, 0, 0});
    if (layOut || m_help)
        LayOutRows(rows.data());
    for (const LinkButtonState& state : states) {
        if (CHXButton* button = Button(state.id)) {
            button->EnableWindow(state.enabled);
            button->ShowWindow(state.shown ? SW_SHOW : SW_HIDE);
        }
    }
}

bool CLinkPage::OnCommand(WPARAM wParam, LPARAM lParam) {
    const int id = LOWORD(wParam);
    if (m_help && id == kRepairResult) {
        EndHost(*this, kRepairResult);
        // The host's message is only posted, so this page ends with the same code before the host
        // acts on it.
        EndDialog(kRepairResult);
        return true;
    }
    if (m_help && id == 1060) {
        ShowPage(*this, kSysInfoTemplate);
        return true;
    }
    if (!m_help && (id == 1052 || id == 1053)) {
        ShowPage(*this, id == 1052 ? kDownloadPrefTemplate : kGamePrefTemplate);
        return true;
    }
    // The help page takes its keys from a lookup, while the menu page has a single link, 1056. An
    // id without a key falls through to the base class, which also handles OK and Cancel.
    const char* key = m_help ? HelpLinkKey(id) : (id == 1056 ? "ParentControlURLInOption" : nullptr);
    if (key) {
        (void)ShellOpen(GetLocalizedText(key), std::string(), std::string());
        return true;
    }
    return CContentDlg::OnCommand(wParam, lParam);
}

void CLinkPage::OnOK() {
    EndHost(*this, IDOK);
    CContentDlg::OnOK();
}

void CLinkPage::OnCancel() {
    EndHost(*this, IDCANCEL);
    CContentDlg::OnCancel();
}

LRESULT CLinkPage::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kLanguageChangedMessage) {
        Refresh(false);
        return 0;
    }
    return CContentDlg::WindowProc(message, wParam, lParam);
}

int CSysInfoDlg::OnCreate(CREATESTRUCTW* create) {
    if (CContentDlg::OnCreate(create) == -1)
        return -1;
    // The rectangles here give only a size at the origin; OnInitDialog moves both controls to
    // their places with kSysInfoRows. If either control cannot be made, -1 stops the window's
    // creation.
    if (!m_ok.Create("OK", CHXButton::kVisibleStyle, RECT{0, 0, 89, 36}, this, IDOK))
        return -1;
    m_ok.SetImages("btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg", kMagenta, 0, 0);
    if (!m_list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, RECT{0, 0, 413, 215}, this, kListId))
        return -1;
    return 0;
}

bool CSysInfoDlg::OnInitDialog() {
    CContentDlg::OnInitDialog();
    (void)m_list.SetHeaderColors(RGB(230, 149, 31), RGB(61, 61, 61));
    // The text background is set to the list's own background colour so that no differing boxes
    // show behind the words.
    m_list.SendMessage(LVM_SETTEXTBKCOLOR, 0, LPARAM(m_list.backColour));
    InsertColumn(m_list.GetSafeHwnd(), 0, GetLocalizedText("SysInfoDlgItem"), 140);
    InsertColumn(m_list.GetSafeHwnd(), 1, GetLocalizedText("SysInfoDlgDescription"), 270);
    LayOutRows(kSysInfoRows);
    m_ok.SetCornerCut(5);
    return true;
}

bool CSysInfoDlg::OnShowPage(UINT) {
    HWND list = m_list.GetSafeHwnd();
    (void)::SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    int row = 0;
    for (const SystemInfoRow& info : CollectSystemInfoRows())
        InsertRow(list, row++, info.label, info.value);
    return true;
}

bool CSysInfoDlg::DrawContent(HDC dc) {
    RECT list = m_list.GetWindowRect();
    // Turns the list's screen rectangle into page coordinates, both corners at once. Placed
    // exactly as in kSysInfoRows, the list spans 52,121 to 465,336 and the frame 51,120 to
    // 466,337. The fill covers the whole frame, but the list's window lies over the middle,
    // leaving a one-pixel edge.
    MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&list), 2);
    RECT frame = list;
    InflateRect(&frame, 1, 1);
    HBRUSH edge = CreateSolidBrush(RGB(62, 62, 62));
    FillRect(dc, &frame, edge);
    DeleteObject(edge);
    return true;  // the column titles are the list's own header, in the same colours
}

void CSysInfoDlg::OnOK() {
    // The base OnOK is not called, so the page does not end itself: the host receives the help
    // template's id as the code and decides what follows. Cancel takes the same path.
    if (CDialogFrameEx* host = Host())
        host->SendMessage(kEndHostMessage, WPARAM(kHelpTemplate));
}

void CSysInfoDlg::OnCancel() {
    OnOK();
}

}  // namespace Launcher
