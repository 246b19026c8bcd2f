/*
 * Paints a bar in layers through a draw helper: parent background, empty image, the filled part of
 * the full image, then the window text. Setters store values, and those for range and position
 * invalidate the window if asked and if it exists; the fill is worked out afresh at each paint.
 * The full image is required: without it Paint leaves before drawing anything, text included.
 */
#include "Window/HXProgress.h"

#include <algorithm>

#include "System/String/String.h"
#include "Window/WidgetGeometry.h"

namespace {

bool LoadNamed(CHXBitmap& bitmap, const char* name) {
    // Dropping the old image first means that a null or empty name unloads it.
    bitmap.DeleteObject();
    return name && *name && bitmap.LoadBitmap(name, 0);
}

}  // namespace

bool CHXProgress::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, nullptr, "", style, rect, parent, id);
}

void CHXProgress::SetImages(const char* empty, const char* full, const RECT& bar) {
    (void)LoadNamed(m_empty, empty);
    (void)LoadNamed(m_full, full);
    m_bar = bar;
}

void CHXProgress::SetRange(int minimum, int maximum, bool redraw) {
    m_minimum = minimum;
    m_maximum = maximum;
    if (redraw && m_hWnd)
        Redraw();
}

// The position is kept as given, even outside the range; GetPos returns it unclamped and Paint
// hands it on to ProgressFillWidth.
void CHXProgress::SetPos(int position, bool redraw) {
    m_position = position;
    if (redraw && m_hWnd)
        Redraw();
}

void CHXProgress::SetBackground(HBITMAP bitmap, int x, int y) {
    m_background = {bitmap, x, y};
}

void CHXProgress::Paint(HDC dc) {
    if (!m_full.GetSafeHandle())
        return;
    const RECT client = GetClientRect();
    CDrawHelper helper;
    if (!BeginOverBackground(helper, dc, client, m_background))
        return;
    if (m_empty.GetSafeHandle())
        helper.DrawTransparent(m_empty, 0, 0, kPixelColour, m_empty.Width(), m_empty.Height(), 0, 0);
    const int barWidth = m_bar.right - m_bar.left;
    const int fill = WidgetGeometry::ProgressFillWidth(barWidth, m_position, m_minimum, m_maximum, m_widths);
    // The bar's corner is passed as both target and source, so the full image must hold its bar
    // where the client area shows it.
    if (fill > 0)
        helper.DrawTransparent(m_full, m_bar.left, m_bar.top, kPixelColour, fill, m_bar.bottom - m_bar.top, m_bar.left,
                               m_bar.top);
    const std::string text = GetWindowText();
    if (!text.empty()) {
        const String::WideBuffer wide(text.c_str());
        helper.DrawText(wide, m_bar, DT_CENTER | DT_VCENTER | DT_SINGLELINE,
                        static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT)), m_textColour, 0, TRANSPARENT);
    }
    helper.Flush(nullptr, 0, 0, -1, -1, 0, 0);
    helper.End();
}

LRESULT CHXProgress::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (m_background.Take(message, wParam, lParam))
        return 0;
    switch (message) {
    case WM_PAINT:
        Paint(CPaintDC(m_hWnd));
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SETTEXT: {
        // The default handling has to store the text first, because Paint reads it back with
        // GetWindowText.
        const LRESULT result = DefWindowProc(message, wParam, lParam);
        Redraw();
        return result;
    }
    case WM_DESTROY:
        m_empty.DeleteObject();
        m_full.DeleteObject();
        break;
    default:
        break;
    }
    return CWnd::WindowProc(message, wParam, lParam);
}
