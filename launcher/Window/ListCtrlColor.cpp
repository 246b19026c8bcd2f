/*
 * Colours a list view and its header through custom draw. The header notifies its parent, the
 * list, so the list's WindowProc catches that and answers with the header's CustomDraw. The list's
 * own notification goes to the list's parent, which has to pass it to CListCtrlColor::CustomDraw
 * for the cell colours to apply.
 */
#include "Window/ListCtrlColor.h"

namespace {

bool IsCustomDraw(LPARAM lParam) {
    return reinterpret_cast<const NMHDR*>(lParam)->code == NM_CUSTOMDRAW;
}

}  // namespace

LRESULT CHeaderCtrlColor::CustomDraw(NMCUSTOMDRAW& draw) const {
    if (draw.dwDrawStage == CDDS_PREPAINT)
        return CDRF_NOTIFYITEMDRAW;
    if (draw.dwDrawStage == CDDS_ITEMPREPAINT) {
        SetTextColor(draw.hdc, textColour);
        SetBkColor(draw.hdc, backColour);
        // Tells the header that the device context was changed, so it draws with these colours.
        return CDRF_NEWFONT;
    }
    return CDRF_DODEFAULT;
}

LRESULT CHeaderCtrlColor::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProc(message, wParam, lParam);
}

bool CListCtrlColor::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    if (!CreateEx(0, "SysListView32", "", style, rect, parent, id))
        return false;
    // The control keeps its own copies, so a later change to the fields does not reach these two
    // settings.
    SendMessage(LVM_SETTEXTCOLOR, 0, LPARAM(textColour));
    SendMessage(LVM_SETBKCOLOR, 0, LPARAM(backColour));
    return true;
}

bool CListCtrlColor::SubclassDlgItem(UINT id, CWnd* parent) {
    return parent && Attach(parent->GetDlgItem(int(id)));
}

// The list window must exist first. The colours are stored even when this returns false, and a
// repeated call does not attach the header again.
bool CListCtrlColor::SetHeaderColors(COLORREF text, COLORREF back) {
    m_header.textColour = text;
    m_header.backColour = back;
    HWND header = reinterpret_cast<HWND>(SendMessage(LVM_GETHEADER));
    if (!header)
        return false;
    const auto style = DWORD(GetWindowLongPtrW(header, GWL_STYLE));
    SetWindowLongPtrW(header, GWL_STYLE, LONG_PTR((style & ~HDS_BUTTONS) | HDS_FLAT));
    return m_header.GetSafeHwnd() == header || m_header.Attach(header);
}

LRESULT CListCtrlColor::CustomDraw(NMLVCUSTOMDRAW& draw) const {
    switch (draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
    case CDDS_ITEMPREPAINT:
        // This flag has the same value as CDRF_NOTIFYITEMDRAW, so it asks for the item stage first
        // and then for each subitem.
        return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
        draw.clrText = textColour;
        draw.clrTextBk = backColour;
        return CDRF_DODEFAULT;
    default:
        return CDRF_DODEFAULT;
    }
}

LRESULT CListCtrlColor::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    // The message test comes first because lParam points to an NMHDR only for WM_NOTIFY. The last
    // test keeps a null sender from matching a header not yet attached.
    if (message == WM_NOTIFY && IsCustomDraw(lParam) &&
        reinterpret_cast<const NMHDR*>(lParam)->hwndFrom == m_header.GetSafeHwnd() && m_header.GetSafeHwnd())
        return m_header.CustomDraw(*reinterpret_cast<NMCUSTOMDRAW*>(lParam));
    if (message == WM_ERASEBKGND) {
        HBRUSH brush = CreateSolidBrush(backColour);
        const RECT client = GetClientRect();
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        DeleteObject(brush);
        return 1;
    }
    return DefWindowProc(message, wParam, lParam);
}
