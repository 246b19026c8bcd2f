/*
 * Paints a static control's text over a piece of a background bitmap, so that the text seems to
 * lie directly on the window behind. WM_PAINT leads to Paint, which composes background and text
 * in a CDrawHelper buffer and flushes it once, without flicker. The text is read from the window
 * at each paint.
 */
#include "Window/TransparentStatic.h"

#include <algorithm>

#include "System/String/String.h"

bool CTransparentStatic::Create(const std::string& text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
    return CreateEx(0, "Static", text, style, rect, parent, id);
}

bool CTransparentStatic::SubclassDlgItem(UINT id, CWnd* parent) {
    return parent && Attach(parent->GetDlgItem(int(id)));
}

void CTransparentStatic::Paint(HDC dc) {
    const RECT client = GetClientRect();
    CDrawHelper helper;
    helper.Begin(dc, client);
    if (!helper.IsActive())
        return;
    HDC buffer = helper.Buffer();
    if (m_backgroundBitmap.GetSafeHandle())
        helper.DrawBitmap(m_backgroundBitmap, 0, 0, client.right, client.bottom, m_offsetX, m_offsetY, SRCCOPY);
    const String::WideBuffer text(GetWindowText().c_str());
    const auto font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    if (GetWindowLongPtrW(m_hWnd, GWL_STYLE) & SS_CENTER) {
        helper.DrawText(text, client, DT_CENTER, font, m_textColour, 0, TRANSPARENT);
    } else {
        HGDIOBJ oldFont = SelectObject(buffer, font);
        RECT measured = client;
        // Measured with the font and word breaking used for drawing, or the height would not fit.
        // A text 16 high in a client 40 high runs from 12 to 28; one too tall starts at 0.
        DrawTextW(buffer, text, -1, &measured, DT_CALCRECT | DT_WORDBREAK);
        SelectObject(buffer, oldFont);
        const int height = measured.bottom - measured.top;
        RECT place = client;
        place.top = std::max(0, int(client.bottom - height) / 2);
        place.bottom = place.top + height;
        RECT shadow = place;
        OffsetRect(&shadow, 1, 1);
        helper.DrawText(text, shadow, DT_WORDBREAK, font, RGB(0, 0, 0), 0, TRANSPARENT);
        helper.DrawText(text, place, DT_WORDBREAK, font, m_textColour, 0, TRANSPARENT);
    }
    helper.Flush(nullptr, 0, 0, -1, -1, 0, 0);
}

LRESULT CTransparentStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(m_hWnd, &paint);
        if (IsWindowVisible() && GetWindowTextLengthW(m_hWnd) > 0)
            Paint(dc);
        // Called even when nothing was drawn, since BeginPaint and EndPaint validate the window
        // and stop further WM_PAINT messages.
        EndPaint(m_hWnd, &paint);
        return 0;
    }
    case WM_ERASEBKGND:
        return 1;
    case WM_SETTEXT: {
        // The new text is stored before the repaint is requested, because Paint reads it back from
        // the window.
        const LRESULT result = DefWindowProc(message, wParam, lParam);
        Invalidate(false);
        return result;
    }
    default:
        break;
    }
    return DefWindowProc(message, wParam, lParam);
}
