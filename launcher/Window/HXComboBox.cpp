/*
 * A drop-down field built from two windows: the field with its button, and a topmost popup list
 * created when first dropped. Both work on the same item data, which the field owns and the list
 * refers to. A click on the button toggles the list; releasing the mouse over the list hides it
 * and sends CB_SETCURSEL to the field, which stores the selection, repaints and sends
 * CBN_SELCHANGE to its parent. The list measures and draws with the font of the field's parent, so
 * row heights and hit tests agree with what is painted.
 */
#include "Window/HXComboBox.h"

#include <algorithm>

#include "System/String/String.h"

namespace {

constexpr COLORREF kMagenta = 0xFF00FF;

// Draws with a pen and brush selected for the call only.
class Pens {
public:
    Pens(HDC dc, COLORREF pen, COLORREF brush)
        : m_dc(dc),
          m_pen(CreatePen(PS_SOLID, 1, pen)),
          m_brush(CreateSolidBrush(brush)),
          m_oldPen(SelectObject(dc, m_pen)),
          m_oldBrush(SelectObject(dc, m_brush)) {}
    ~Pens() {
        // The old objects go back first, because a pen or brush can't be deleted while it is
        // selected.
        SelectObject(m_dc, m_oldPen);
        SelectObject(m_dc, m_oldBrush);
        DeleteObject(m_pen);
        DeleteObject(m_brush);
    }
    Pens(const Pens&) = delete;
    Pens& operator=(const Pens&) = delete;

private:
    // The order of these members matters: they are initialised in it, so the pen and brush exist
    // before they are selected.
    HDC m_dc;
    HPEN m_pen;
    HBRUSH m_brush;
    HGDIOBJ m_oldPen;
    HGDIOBJ m_oldBrush;
};

void FillSolid(HDC dc, const RECT& rect, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

void DrawItemText(HDC dc, const std::string& text, RECT rect, UINT format, COLORREF colour, HFONT font) {
    const String::WideBuffer wide(text.c_str());
    const COLORREF oldColour = SetTextColor(dc, colour);
    const int oldMode = SetBkMode(dc, TRANSPARENT);
    HGDIOBJ oldFont = SelectObject(dc, font);
    // A format of -1 stands for plain text at the top left corner, with no clipping or ellipsis;
    // other values go to DrawTextW.
    if (format == UINT(-1))
        TextOutW(dc, rect.left, rect.top, wide, int(wide.Length()) - 1);
    else
        DrawTextW(dc, wide, -1, &rect, format);
    SelectObject(dc, oldFont);
    SetBkMode(dc, oldMode);
    SetTextColor(dc, oldColour);
}

}  // namespace

void DrawComboFrame(HDC dc, const RECT& client, COLORREF inside) {
    {
        // The block ends the life of these pens before the second pair is selected. The grey brush
        // fills the whole rectangle, but only a one-pixel ring of it survives the inner fill.
        Pens pens(dc, RGB(0, 0, 0), RGB(133, 133, 133));
        Rectangle(dc, client.left, client.top, client.right, client.bottom);
    }
    RECT inner = client;
    // On a 100 x 20 client area this leaves black at x = 0, grey at 1 and the inside colour from 2
    // to 97.
    InflateRect(&inner, -2, -2);
    FillSolid(dc, inner, inside);
    // One-pixel diagonals that soften the corners.
    Pens pens(dc, RGB(0, 0, 0), RGB(0, 0, 0));
    // right and bottom lie just outside the area, so the last visible pixel is one less.
    const int l = client.left, t = client.top, r = client.right - 1, b = client.bottom - 1;
    MoveToEx(dc, l, t + 1, nullptr);
    // LineTo leaves out its end point, so with l and t at 0 this draws just (0, 1) and (1, 0).
    LineTo(dc, l + 2, t - 1);
    MoveToEx(dc, r - 1, t, nullptr);
    LineTo(dc, r + 1, t + 2);
    MoveToEx(dc, l, b - 1, nullptr);
    LineTo(dc, l + 2, b + 1);
    MoveToEx(dc, r, b - 1, nullptr);
    LineTo(dc, r - 2, b + 1);
}

// Only the list object is made here; its window waits for the first ShowDropList.
CHXComboBox::CHXComboBox() : m_list(std::make_unique<CHXComboSub>(*this, m_data)) {}

CHXComboBox::~CHXComboBox() {
    if (m_list)
        m_list->DestroyWindow();
}

bool CHXComboBox::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, nullptr, "", style, rect, parent, id);
}

int CHXComboBox::AddString(const std::string& text) {
    m_data.items.push_back({text, 0});
    // Returns the new count, not the index: the first string gives 1 and sits at index 0.
    return GetCount();
}

bool CHXComboBox::SetItemData(int index, uint32_t data) {
    if (index < 0 || index >= GetCount())
        return false;
    m_data.items[size_t(index)].data = data;
    return true;
}

uint32_t CHXComboBox::GetItemData(int index) const {
    // 0 stands both for a bad index and for an item whose data was never set.
    return index < 0 || index >= GetCount() ? 0 : m_data.items[size_t(index)].data;
}

// Neither repaints nor tells the parent, unlike the CB_SETCURSEL message. A negative index is
// stored and means no selection, which Paint shows as an empty field.
int CHXComboBox::SetCurSel(int index) {
    if (index >= GetCount())
        return -1;
    m_data.selection = index;
    return index;
}

void CHXComboBox::GetText(int index, std::string& text) const {
    text = index < 0 || index >= GetCount() ? std::string() : m_data.items[size_t(index)].text;
}

bool CHXComboBox::IsDropped() const {
    return m_list->GetSafeHwnd() && m_list->IsWindowVisible();
}

void CHXComboBox::ShowDropList() {
    if (!m_list->GetSafeHwnd() && !m_list->Make())
        return;
    // Measured and placed on every drop, since the items or the field's position may have changed
    // since the last one.
    m_list->Place();
    // Shown without activation, so the window the field is on stays the active one.
    m_list->ShowWindow(SW_SHOWNOACTIVATE);
    m_list->Invalidate(true);
}

void CHXComboBox::HideDropList() {
    if (m_list->GetSafeHwnd())
        m_list->ShowWindow(SW_HIDE);
}

void CHXComboBox::ToggleDropList() {
    if (IsDropped())
        HideDropList();
    else
        ShowDropList();
}

HFONT CHXComboBox::ParentFont() const {
    HWND parent = ::GetParent(m_hWnd);
    auto font = parent ? reinterpret_cast<HFONT>(::SendMessageW(parent, WM_GETFONT, 0, 0)) : nullptr;
    // The font is borrowed from the parent or from the system's stock, so callers must not delete
    // it.
    return font ? font : static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
}

int CHXComboBox::OnCreateWindow() {
    const RECT rect{0, 0, 15, 15};
    if (!m_button.Create("", CHXButton::kVisibleStyle, rect, this, kDropButtonId))
        return -1;
    m_button.SetImages("dropdown_btn_normal.bmp", "dropdown_btn_over.bmp", "dropdown_btn_down.bmp",
                       "dropdown_btn_normal.bmp", kMagenta, 0, 0);
    return 0;
}

void CHXComboBox::OnSetCurSel(int index) {
    // An index outside the items, such as a release below the last row, keeps the old selection,
    // yet the parent is still notified.
    if (index >= 0 && index < GetCount())
        m_data.selection = index;
    Invalidate(false);
    HWND parent = ::GetParent(m_hWnd);
    if (parent)
        ::SendMessageW(parent, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(m_hWnd), CBN_SELCHANGE),
                       reinterpret_cast<LPARAM>(m_hWnd));
}

void CHXComboBox::Paint(HDC dc) {
    const RECT client = GetClientRect();
    DrawComboFrame(dc, client, RGB(0, 0, 0));
    if (m_data.selection < 0 || m_data.selection >= GetCount())
        return;
    // The 20 pixels on the right keep the text clear of the button, which starts 17 from the edge.
    const RECT text{client.left + 5, client.top + 3, client.right - 20, client.bottom - 3};
    DrawItemText(dc, m_data.items[size_t(m_data.selection)].text, text, DT_END_ELLIPSIS | DT_SINGLELINE | DT_VCENTER,
                 RGB(162, 162, 162), ParentFont());
}

LRESULT CHXComboBox::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        return OnCreateWindow();
    case WM_SIZE: {
        const RECT client = GetClientRect();
        // The button is 15 wide: in a field of 120 it covers 103 to 117 and leaves the two-pixel
        // frame visible.
        if (m_button.GetSafeHwnd())
            m_button.SetWindowPos(nullptr, client.right - 17, client.top + 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        break;
    }
    case WM_COMMAND:
        if (LOWORD(wParam) == kDropButtonId && HIWORD(wParam) == BN_CLICKED) {
            ToggleDropList();
            return 0;
        }
        break;
    case CB_SETCURSEL:
        OnSetCurSel(int(wParam));
        return 0;
    case WM_PAINT:
        // The temporary paint DC lives until the end of the statement, so painting is closed only
        // after Paint has returned.
        Paint(CPaintDC(m_hWnd));
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_DESTROY:
        // The list window has no owner, so Windows would not destroy it along with the field.
        m_list->DestroyWindow();
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}

bool CHXComboSub::Make() {
    const RECT rect{0, 0, 1, 1};
    // The 1 x 1 size is a placeholder until Place runs. The tool window style keeps the list off
    // the taskbar.
    if (!CreateEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, nullptr, "", WS_POPUP, rect, nullptr, 0))
        return false;
    const auto style = DWORD(GetWindowLongPtrW(m_hWnd, GWL_STYLE));
    SetWindowLongPtrW(m_hWnd, GWL_STYLE, LONG_PTR(style & ~(WS_CAPTION | WS_SYSMENU | WS_THICKFRAME)));
    return true;
}

void CHXComboSub::Measure() {
    HDC dc = GetDC(m_hWnd);
    // This must be the font Paint uses, or the rows would not fit their text.
    HGDIOBJ oldFont = SelectObject(dc, m_combo.ParentFont());
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    int widest = 0;
    for (const CHXItemData::Item& item : m_data.items) {
        const String::WideBuffer wide(item.text.c_str());
        SIZE size{};
        GetTextExtentPoint32W(dc, wide, int(wide.Length()) - 1, &size);
        widest = std::max(widest, int(size.cx));
    }
    SelectObject(dc, oldFont);
    ReleaseDC(m_hWnd, dc);
    const RECT combo = m_combo.GetWindowRect();
    // At least 1, so ItemAt has a height to divide by once the list has been measured.
    m_itemHeight = std::max(1, int(metrics.tmHeight));
    m_width = std::max(widest + 10, int(combo.right - combo.left));
    // The 10 is five pixels of padding above and below: three items of height 16 give 58.
    m_height = m_itemHeight * int(m_data.items.size()) + 10;
}

void CHXComboSub::Place() {
    // Needed first, because the choice of direction below depends on m_height.
    Measure();
    const RECT combo = m_combo.GetWindowRect();
    // The list stays inside the window the field is on: it opens upwards when there is no room
    // below the field.
    int top = combo.bottom - 1;
    RECT bounds{};
    const HWND owner = ::GetParent(m_combo.GetSafeHwnd());
    // With a field from 400 to 420, a list 58 high and a window ending at 460, opening downwards
    // would reach 419 + 58 = 477, so the list opens upwards at 401 - 58 = 343. If it fits neither
    // way it stays below. Either way it overlaps the field's edge by one pixel.
    if (owner && ::GetWindowRect(owner, &bounds) && top + m_height > bounds.bottom &&
        combo.top + 1 - m_height >= bounds.top)
        top = combo.top + 1 - m_height;
    SetWindowPos(HWND_TOPMOST, combo.left, top, m_width, m_height, SWP_NOACTIVATE);
}

RECT CHXComboSub::ItemRect(int index) const {
    const RECT client = GetClientRect();
    return RECT{client.left + 5, client.top + 5 + index * m_itemHeight, client.right - 5,
                client.top + 5 + (index + 1) * m_itemHeight};
}

int CHXComboSub::ItemAt(int y) const {
    // The reverse of ItemRect: with rows of 16, y = 40 gives 35 / 16 = 2. The result is not
    // checked against the item count, so the padding under the last row gives an index past the
    // end, which OnSetCurSel rejects.
    return m_itemHeight > 0 ? (y - 5) / m_itemHeight : -1;
}

void CHXComboSub::Paint(HDC dc) {
    DrawComboFrame(dc, GetClientRect(), RGB(43, 43, 43));
    const HFONT font = m_combo.ParentFont();
    for (int i = 0; i < int(m_data.items.size()); ++i) {
        const RECT rect = ItemRect(i);
        COLORREF colour = RGB(164, 164, 164);
        // The hot row is the one last under the mouse, not the selected one.
        if (i == m_hot) {
            FillSolid(dc, rect, RGB(108, 97, 32));
            colour = RGB(162, 162, 162);
        }
        DrawItemText(dc, m_data.items[size_t(i)].text, rect, UINT(-1), colour, font);
    }
}

LRESULT CHXComboSub::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT:
        Paint(CPaintDC(m_hWnd));
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_MOUSEMOVE: {
        m_hot = ItemAt(GET_Y_LPARAM(lParam));
        // Only the row left and the row entered are invalidated, and only when the row changes, so
        // moving within a row repaints nothing.
        if (m_hot != m_previous) {
            RECT old = ItemRect(m_previous);
            RECT now = ItemRect(m_hot);
            InvalidateRect(m_hWnd, &old, FALSE);
            InvalidateRect(m_hWnd, &now, FALSE);
            m_previous = m_hot;
        }
        return 0;
    }
    case WM_LBUTTONUP:
        // Hidden before the message is sent, because the parent's handler runs inside that call
        // and may take its time or open another window.
        ShowWindow(SW_HIDE);
        m_combo.SendMessage(CB_SETCURSEL, WPARAM(ItemAt(GET_Y_LPARAM(lParam))), 0);
        return 0;
    case WM_ACTIVATEAPP:
        // The list is topmost and would otherwise stay above other programs' windows after a
        // switch to them.
        ShowWindow(SW_HIDE);
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}
