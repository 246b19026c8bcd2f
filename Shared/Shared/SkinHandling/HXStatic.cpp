/*
 * Paints a static control over a background bitmap and answers the window messages that change its
 * look. WindowProc takes in the icon, text and hover state; Paint later reads them and composes
 * everything in an off-screen bitmap that reaches the window in one copy, so no half-drawn state
 * shows. Text goes through FormatFor, which turns the window style into DrawText flags, and
 * ChooseFont, which decides on underlining. The underlined font is created on demand and lives
 * until OnDetach.
 */
#include "Shared/SkinHandling/HXStatic.h"

namespace {

constexpr DWORD kEllipsisStyles = 0xC000;
constexpr DWORD kNoWrapStyles = 0xC;
constexpr UINT kEllipsisFormats = DT_WORD_ELLIPSIS | DT_PATH_ELLIPSIS | DT_END_ELLIPSIS;

}  // namespace

CHXStatic::~CHXStatic() {
    DetachIfAttached();
}

void CHXStatic::SetColors(COLORREF text, COLORREF disabled, COLORREF background) {
    m_text = text;
    m_disabled = disabled;
    m_backgroundColour = background;
}

void CHXStatic::OnDetach() {
    if (m_underlined)
        DeleteObject(m_underlined);
    // Cleared so that ChooseFont builds a fresh font, from the new window's own, after a later
    // attach.
    m_underlined = nullptr;
    if (m_link && m_hwnd)
        ModifyStyle(SS_NOTIFY, 0, false);
    DeleteOwnedBackground();
}

UINT CHXStatic::FormatFor(DWORD style, UINT extra) {
    UINT format = extra | DT_NOPREFIX | DT_WORDBREAK;
    if ((style & 0x3) == SS_CENTER)
        format |= DT_CENTER;
    if ((style & 0x3) == SS_RIGHT)
        format |= DT_RIGHT;
    // An ellipsis style first becomes DT_WORD_ELLIPSIS. The no-wrap step comes next because it
    // strips ellipsis flags, and the path step last so that its flag survives: style 0x800C ends
    // with DT_PATH_ELLIPSIS and DT_SINGLELINE but without DT_WORDBREAK.
    if (style & kEllipsisStyles)
        format = (format & ~kEllipsisFormats) | DT_WORD_ELLIPSIS;
    if ((style & 0xF) == kNoWrapStyles)
        format = (format & ~(DT_WORDBREAK | kEllipsisFormats)) | DT_SINGLELINE;
    if ((style & kEllipsisStyles) == SS_PATHELLIPSIS)
        format |= DT_PATH_ELLIPSIS | DT_SINGLELINE;
    return format;
}

HFONT CHXStatic::ChooseFont() {
    HFONT own = reinterpret_cast<HFONT>(SendMessageW(m_hwnd, WM_GETFONT, 0, 0));
    if (!own)
        own = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    if (!m_alwaysUnderline && !(m_link && m_hover))
        return own;
    if (!m_underlined) {
        LOGFONTW font{};
        if (GetObjectW(own, sizeof font, &font)) {
            font.lfUnderline = 1;
            m_underlined = CreateFontIndirectW(&font);
        }
    }
    return m_underlined ? m_underlined : own;
}

void CHXStatic::Paint(HDC dc) {
    RECT client;
    GetClientRect(m_hwnd, &client);
    HDC buffer = CreateCompatibleDC(dc);
    HBITMAP surface = CreateCompatibleBitmap(dc, client.right, client.bottom);
    HGDIOBJ oldSurface = SelectObject(buffer, surface);
    // What the bitmap leaves out shows the window as it was erased.
    BitBlt(buffer, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
    CHXBmpWnd::Paint(buffer);
    WCHAR text[513];
    if (GetWindowTextW(m_hwnd, text, 513) > 0) {
        const COLORREF colour = IsWindowEnabled(m_hwnd) ? m_text : m_disabled;
        const UINT format = FormatFor(DWORD(GetWindowLongW(m_hwnd, GWL_STYLE)), m_extraFormat);
        HFONT font = ChooseFont();
        RECT rect = client;
        // DrawText honours DT_VCENTER and DT_BOTTOM only for single lines, so wrapped text is
        // measured and its top moved instead: in a client 40 high, text 16 high leaves 24 free,
        // which moves the top by 12 when centred or by 24 at the bottom. Text taller than the
        // client stays at the top.
        if (!(format & kEllipsisFormats) && (format & (DT_VCENTER | DT_BOTTOM))) {
            RECT measure = client;
            HGDIOBJ old = SelectObject(buffer, font);
            ::DrawTextW(buffer, text, -1, &measure, format | DT_CALCRECT);
            SelectObject(buffer, old);
            const int free = (client.bottom - client.top) - (measure.bottom - measure.top);
            if (free > 0)
                rect.top += (format & DT_VCENTER) ? free / 2 : free;
        }
        CSkinMemDC memory(buffer);
        memory.DrawText(text, rect, format, font, colour, 0, TRANSPARENT);
    }
    if (m_icon)
        DrawIconEx(buffer, 0, 0, m_icon, 0, 0, 0, nullptr, DI_NORMAL);
    BitBlt(dc, 0, 0, client.right, client.bottom, buffer, 0, 0, SRCCOPY);
    // A bitmap cannot be deleted while it is selected into a DC, so the old one goes back first.
    SelectObject(buffer, oldSurface);
    DeleteObject(surface);
    DeleteDC(buffer);
}

int CHXStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case STM_SETICON:
        m_icon = reinterpret_cast<HICON>(wParam);
        if (m_hwnd && IsWindowVisible(m_hwnd))
            InvalidateRect(m_hwnd, nullptr, FALSE);
        return 1;
    case WM_ERASEBKGND:
        if (!m_background) {
            RECT client;
            GetClientRect(m_hwnd, &client);
            HBRUSH brush = CreateSolidBrush(m_backgroundColour);
            FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
            DeleteObject(brush);
        }
        *result = 0;
        return 0;
    case WM_SETTEXT:
        // Stored through DefWindowProcW directly, so the stock control does not draw the text
        // itself; the invalidation leads to a repaint instead.
        DefWindowProcW(m_hwnd, message, wParam, lParam);
        InvalidateRect(m_hwnd, nullptr, FALSE);
        *result = 0;
        return 0;
    case WM_MOUSEMOVE:
    case WM_MOUSEHOVER:
    case WM_MOUSELEAVE:
        TrackHover(m_hwnd, message, &m_tracking, &m_hover, TRUE);
        return 1;
    default:
        return CHXBmpWnd::WindowProc(message, wParam, lParam, result);
    }
}
