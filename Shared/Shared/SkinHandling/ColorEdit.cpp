/*
 * Recolours list views, their headers and edit controls by stepping into their window messages. A
 * WindowProc returns 0 for a message it has dealt with and 1 for one that should go on to the
 * control. The list keeps its colours in members, sends them to the control on attaching, and
 * paints its rows from WM_DRAWITEM after asking the parent for row colours. Its header wrapper is
 * attached and detached together with it. List and edit post a notice to the parent on WM_PAINT.
 */
#include "Shared/SkinHandling/ColorEdit.h"

namespace {

constexpr DWORD kSunkenBorder = 0x4000;
// DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS.
constexpr UINT kListTextFormat = 0x8824;

// Posted, not sent, so the parent acts on it after the current paint message instead of in the
// middle of it.
void PostRepaintNotice(HWND window) {
    HWND parent = GetParent(window);
    if (parent)
        PostMessageW(parent, WM_HX_REPAINTED, reinterpret_cast<WPARAM>(window), 0);
}

// The client keeps the window's full width and height, so the control's own scroll bars and
// frame fall outside it.
void FullClient(HWND window, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = DefWindowProcW(window, WM_NCCALCSIZE, wParam, lParam);
    // With wParam TRUE lParam points to NCCALCSIZE_PARAMS, whose first member is the new window
    // rectangle, and with FALSE to a plain RECT, so one cast serves both.
    RECT* first = reinterpret_cast<RECT*>(lParam);
    RECT bounds;
    GetWindowRect(window, &bounds);
    // Left and top stay where DefWindowProcW put them. A window 200 wide with a 17-pixel scroll
    // bar comes back 183 wide and is set to 200 again.
    first->right = first->left + (bounds.right - bounds.left);
    first->bottom = first->top + (bounds.bottom - bounds.top);
}

void FillClient(HWND window, HDC dc, COLORREF colour) {
    RECT client;
    GetClientRect(window, &client);
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &client, brush);
    DeleteObject(brush);
}

}  // namespace

CColorListHeader::~CColorListHeader() {
    DetachIfAttached();
}

// Stores the colours without a repaint; a header already on screen shows them the next time it
// paints.
void CColorListHeader::SetColors(COLORREF text, COLORREF textBackground, COLORREF background, COLORREF lines) {
    m_text = text;
    m_textBackground = textBackground;
    m_background = background;
    m_lines = lines;
}

int CColorListHeader::WindowProc(UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(m_hwnd, &paint);
        PaintItems(dc);
        EndPaint(m_hwnd, &paint);
        *result = 0;
        return 0;
    }
    case WM_ERASEBKGND:
        // A nonzero answer tells Windows that the background is erased, so BeginPaint does not
        // report it as still to do.
        FillClient(m_hwnd, reinterpret_cast<HDC>(wParam), m_background);
        *result = 1;
        return 0;
    default:
        return 1;
    }
}

void CColorListHeader::PaintItems(HDC dc) {
    HBRUSH background = CreateSolidBrush(m_background);
    HPEN pen = CreatePen(PS_SOLID, 1, m_lines);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    // WM_GETFONT answers null when a control uses the system font, hence the fallback.
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(m_hwnd, WM_GETFONT, 0, 0));
    HGDIOBJ oldFont = SelectObject(dc, font ? font : GetStockObject(SYSTEM_FONT));
    SetBkMode(dc, OPAQUE);
    SetTextColor(dc, m_text);
    SetBkColor(dc, m_textBackground);
    const int count = int(SendMessageW(m_hwnd, HDM_GETITEMCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
        RECT r;
        if (!SendMessageW(m_hwnd, HDM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&r)))
            continue;
        FillRect(dc, &r, background);
        // An item draws the line at its right edge, which also parts it from its neighbour, so the
        // first one alone needs a left line. LineTo leaves out its end point: in an item from y 0
        // to 24 the line covers 2 to 20.
        if (i == 0) {
            MoveToEx(dc, r.left, r.top + 2, nullptr);
            LineTo(dc, r.left, r.bottom - 3);
        }
        MoveToEx(dc, r.right - 1, r.top + 2, nullptr);
        LineTo(dc, r.right - 1, r.bottom - 3);
        MoveToEx(dc, r.left, r.bottom - 1, nullptr);
        LineTo(dc, r.right, r.bottom - 1);

        WCHAR text[256] = {};
        HDITEMW item{};
        item.mask = HDI_TEXT | HDI_FORMAT;
        item.pszText = text;
        item.cchTextMax = 256;
        // On failure the item keeps its fill and lines but gets no text.
        if (!SendMessageW(m_hwnd, HDM_GETITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item)))
            continue;
        UINT format = kListTextFormat;
        // HDF_RIGHT is 1 and HDF_CENTER 2, separate bits; left alignment is 0 and needs no flag.
        if (item.fmt & HDF_CENTER)
            format |= DT_CENTER;
        else if (item.fmt & HDF_RIGHT)
            format |= DT_RIGHT;
        InflateRect(&r, -5, -2);
        DrawTextW(dc, text, -1, &r, format);
    }
    // The pen must be out of the DC before it is deleted. The brush was never selected, and the
    // font belongs to the control.
    SelectObject(dc, oldFont);
    SelectObject(dc, oldPen);
    DeleteObject(pen);
    DeleteObject(background);
}

// Detaches while the OnDetach override and m_header still exist; both are gone by the time a base
// destructor runs.
CColorListCtrl::~CColorListCtrl() {
    DetachIfAttached();
}

void CColorListCtrl::SetColors(COLORREF text, COLORREF textBackground, COLORREF background) {
    m_text = text;
    m_textBackground = textBackground;
    m_background = background;
    // Without a window the colours wait in the members until OnAttach sends them.
    if (m_hwnd)
        SendColors();
}

void CColorListCtrl::SendColors() {
    SendMessageW(m_hwnd, LVM_SETBKCOLOR, 0, LPARAM(m_background));
    SendMessageW(m_hwnd, LVM_SETTEXTBKCOLOR, 0, LPARAM(m_textBackground));
    SendMessageW(m_hwnd, LVM_SETTEXTCOLOR, 0, LPARAM(m_text));
}

void CColorListCtrl::OnAttach() {
    SendColors();
    // A list without a header answers null; m_header then stays unattached, which OnDetach checks
    // for.
    HWND header = reinterpret_cast<HWND>(SendMessageW(m_hwnd, LVM_GETHEADER, 0, 0));
    if (header)
        m_header.Attach(header);
}

void CColorListCtrl::OnDetach() {
    if (m_header.GetHwnd())
        m_header.Detach();
}

// Paints one row in layers: fill, first column, grid and text of the other columns, focus frame.
// Changes to the DC lie between SaveDC and RestoreDC, so the caller gets it back as it was.
void CColorListCtrl::DrawRow(const DRAWITEMSTRUCT& draw) {
    const int index = int(draw.itemID);
    HDC dc = draw.hDC;
    LVITEMW item{};
    item.mask = LVIF_STATE;
    item.iItem = index;
    item.stateMask = ~0u;
    SendMessageW(m_hwnd, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
    // LVM_GETITEMRECT reads the wanted part from the left field and then overwrites the whole
    // rectangle.
    RECT bounds{LVIR_BOUNDS, 0, 0, 0};
    SendMessageW(m_hwnd, LVM_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&bounds));
    RECT label{LVIR_LABEL, 0, 0, 0};
    SendMessageW(m_hwnd, LVM_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&label));
    const DWORD style = DWORD(GetWindowLongW(m_hwnd, GWL_STYLE));
    const bool focused = GetFocus() == m_hwnd;
    // A drop target is highlighted regardless of focus, a selected row only with focus or
    // LVS_SHOWSELALWAYS.
    const bool highlighted =
        (item.state & LVIS_DROPHILITED) || ((item.state & LVIS_SELECTED) && (focused || (style & LVS_SHOWSELALWAYS)));

    // The parent may give the row colours of its own.
    NMLVCUSTOMDRAW ask{};
    ask.nmcd.hdr.hwndFrom = m_hwnd;
    ask.nmcd.hdr.idFrom = UINT_PTR(GetDlgCtrlID(m_hwnd));
    ask.nmcd.hdr.code = NM_CUSTOMDRAW;
    ask.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
    ask.nmcd.hdc = dc;
    ask.nmcd.rc = bounds;
    ask.nmcd.dwItemSpec = DWORD_PTR(index);
    // Preset to the list's own colours, so a parent that changes just one of them keeps the other.
    ask.clrText = m_text;
    ask.clrTextBk = m_textBackground;
    COLORREF text = m_text;
    COLORREF textBackground = m_textBackground;
    if (HWND parent = GetParent(m_hwnd)) {
        const LRESULT answer = SendMessageW(parent, WM_NOTIFY, ask.nmcd.hdr.idFrom, reinterpret_cast<LPARAM>(&ask));
        // Colours the parent wrote count only if its answer has CDRF_NEWFONT set.
        if (answer & CDRF_NEWFONT) {
            text = ask.clrText;
            textBackground = ask.clrTextBk;
        }
    }

    const int saved = SaveDC(dc);
    HBRUSH selection = CreateSolidBrush(kSelection);
    HBRUSH background = CreateSolidBrush(m_background);
    HPEN grid = CreatePen(PS_SOLID, 1, kGrid);
    if (highlighted) {
        FillRect(dc, &bounds, selection);
    } else {
        RECT client;
        GetClientRect(m_hwnd, &client);
        // Runs across the whole client width, so the area right of the last column is painted too.
        const RECT row{client.left, bounds.top, client.right, bounds.bottom};
        FillRect(dc, &row, background);
    }
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, text);
    SetBkColor(dc, textBackground);
    // The width of a space is the unit of padding: half of one before the first column's text, a
    // full one on both sides in the others.
    SIZE space{};
    GetTextExtentPoint32W(dc, u" ", 1, &space);

    const int firstWidth = int(SendMessageW(m_hwnd, LVM_GETCOLUMNWIDTH, 0, 0));
    // The first column's text is drawn with DT_NOCLIP, so this clip region is what keeps it out of
    // the second column.
    IntersectClipRect(dc, bounds.left, bounds.top, bounds.left + firstWidth, bounds.bottom);
    WCHAR buffer[1025] = {};
    LVITEMW cell{};
    cell.iSubItem = 0;
    cell.pszText = buffer;
    cell.cchTextMax = 1025;
    SendMessageW(m_hwnd, LVM_GETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&cell));
    RECT first = label;
    OffsetRect(&first, space.cx / 2, 0);
    DrawTextW(dc, buffer, -1, &first, kListTextFormat | DT_NOCLIP);
    SelectClipRgn(dc, nullptr);

    HWND header = reinterpret_cast<HWND>(SendMessageW(m_hwnd, LVM_GETHEADER, 0, 0));
    const int columns = header ? int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
    SelectObject(dc, grid);
    // With no brush, Rectangle draws just the outline and leaves the row's fill alone.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    // Columns are laid out in index order. With widths 100, 60 and 40 from x 0, column 1 spans 100
    // to 160 and column 2 spans 160 to 200.
    int left = bounds.left + firstWidth;
    for (int column = 1; column < columns; ++column) {
        LVCOLUMNW format{};
        format.mask = LVCF_FMT | LVCF_WIDTH;
        SendMessageW(m_hwnd, LVM_GETCOLUMNW, WPARAM(column), reinterpret_cast<LPARAM>(&format));
        RECT box{left, bounds.top, left + format.cx, bounds.bottom};
        left += format.cx;
        if (!highlighted)
            Rectangle(dc, box.left, box.top, box.right, box.bottom);
        // Emptied first, so the previous column's text cannot show up here if the list writes
        // nothing.
        buffer[0] = 0;
        cell.iSubItem = column;
        SendMessageW(m_hwnd, LVM_GETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&cell));
        if (buffer[0] == 0)
            continue;
        UINT flags = kListTextFormat;
        // The low two bits of fmt hold the alignment; other flags share the field, so they are
        // masked off before comparing.
        if ((format.fmt & 3) == LVCFMT_RIGHT)
            flags |= DT_RIGHT;
        else if ((format.fmt & 3) == LVCFMT_CENTER)
            flags |= DT_CENTER;
        InflateRect(&box, -space.cx, 0);
        DrawTextW(dc, buffer, -1, &box, flags);
    }
    if ((item.state & LVIS_FOCUSED) && focused) {
        RECT focus = label;
        focus.right -= 1;
        DrawFocusRect(dc, &focus);
    }
    // Takes the grid pen out of the DC, which has to happen before the pen is deleted below.
    RestoreDC(dc, saved);
    DeleteObject(selection);
    DeleteObject(background);
    DeleteObject(grid);
}

int CColorListCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_DRAWITEM:
        DrawRow(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        *result = 0;
        return 0;
    case WM_PAINT:
        PostRepaintNotice(m_hwnd);
        return 1;
    case WM_ERASEBKGND:
        FillClient(m_hwnd, reinterpret_cast<HDC>(wParam), m_background);
        *result = 1;
        return 0;
    case WM_NCCALCSIZE:
        if (!m_fullClient)
            return 1;
        FullClient(m_hwnd, wParam, lParam, result);
        return 0;
    default:
        return 1;
    }
}

CColorEdit::~CColorEdit() {
    DetachIfAttached();
}

void CColorEdit::SetFlat(bool flat) {
    m_flat = flat;
    if (!m_hwnd)
        return;
    RECT bounds;
    GetWindowRect(m_hwnd, &bounds);
    const int w = bounds.right - bounds.left;
    const int h = bounds.bottom - bounds.top;
    const UINT flags = SWP_NOMOVE | SWP_NOZORDER;
    // A SetWindowPos to the same size would not recalculate the client area. Going from 200 x 20
    // to 199 x 19 and back brings WM_NCCALCSIZE, where the new m_flat takes effect.
    SetWindowPos(m_hwnd, nullptr, 0, 0, w - 1, h - 1, flags);
    SetWindowPos(m_hwnd, nullptr, 0, 0, w, h, flags);
}

int CColorEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_STYLECHANGING:
        // styleNew can still be edited here, before the style is applied. Changes to the extended
        // style pass untouched.
        if (int(wParam) == GWL_STYLE)
            reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew &= ~kSunkenBorder;
        return 0;
    case WM_PAINT:
        PostRepaintNotice(m_hwnd);
        return 1;
    case WM_SIZE:
        if (m_regionCut) {
            // The region ends one scroll bar width before the right edge: 200 wide with a 17-pixel
            // bar leaves 183 visible.
            RECT bounds;
            GetWindowRect(m_hwnd, &bounds);
            // The old region goes with the window when it takes the new one.
            m_region = CreateRectRgn(0, 0, bounds.right - bounds.left - GetSystemMetrics(SM_CXVSCROLL),
                                     bounds.bottom - bounds.top);
            // After success the system owns the region and it must not be deleted; a refused one
            // is still ours.
            if (!SetWindowRgn(m_hwnd, m_region, TRUE))
                DeleteObject(m_region);
        }
        return 1;
    case WM_NCCALCSIZE:
        if (!m_flat)
            return 1;
        FullClient(m_hwnd, wParam, lParam, result);
        return 0;
    // Stopped here whether or not the edit is flat, so the control does not draw its frame or
    // react to the mouse on it.
    case WM_NCPAINT:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_PRINTCLIENT:
        return 0;
    default:
        return 1;
    }
}
