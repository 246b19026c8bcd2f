#include "Shared/SkinHandling/ColorEdit.h"

namespace {

constexpr DWORD kSunkenBorder = 0x4000;

void PostRepaintNotice(HWND window) {
    HWND parent = GetParent(window);
    if (parent)
        PostMessageW(parent, WM_HX_REPAINTED, reinterpret_cast<WPARAM>(window), 0);
}

// The client keeps the window's full width and height, so the control's own scroll bars and
// frame fall outside it.
void FullClient(HWND window, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    *result = DefWindowProcW(window, WM_NCCALCSIZE, wParam, lParam);
    RECT* first = reinterpret_cast<RECT*>(lParam);
    RECT bounds;
    GetWindowRect(window, &bounds);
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

CColorListCtrl::~CColorListCtrl() {
    DetachIfAttached();
}

void CColorListCtrl::SetColors(COLORREF text, COLORREF textBackground, COLORREF background) {
    m_text = text;
    m_textBackground = textBackground;
    m_background = background;
}

int CColorListCtrl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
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
    SetWindowPos(m_hwnd, nullptr, 0, 0, w - 1, h - 1, flags);
    SetWindowPos(m_hwnd, nullptr, 0, 0, w, h, flags);
}

int CColorEdit::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_STYLECHANGING:
        if (int(wParam) == GWL_STYLE)
            reinterpret_cast<STYLESTRUCT*>(lParam)->styleNew &= ~kSunkenBorder;
        return 0;
    case WM_PAINT:
        PostRepaintNotice(m_hwnd);
        return 1;
    case WM_SIZE:
        if (m_regionCut) {
            RECT bounds;
            GetWindowRect(m_hwnd, &bounds);
            // The old region goes with the window when it takes the new one.
            m_region = CreateRectRgn(0, 0, bounds.right - bounds.left - GetSystemMetrics(SM_CXVSCROLL),
                                     bounds.bottom - bounds.top);
            if (!SetWindowRgn(m_hwnd, m_region, TRUE))
                DeleteObject(m_region);
        }
        return 1;
    case WM_NCCALCSIZE:
        if (!m_flat)
            return 1;
        FullClient(m_hwnd, wParam, lParam, result);
        return 0;
    case WM_NCPAINT:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_PRINTCLIENT:
        return 0;
    default:
        return 1;
    }
}
