/*
 * Takes over a progress bar control: it reads the control's range and position once on attach,
 * then answers the range and position messages itself. UpdateEdge turns the position into the
 * pixel where the fill stops, and range and position changes ask for a repaint only when that
 * pixel moves. Painting lays background, frame and fill into an off-screen bitmap and copies it
 * over in one step.
 */
#include "Shared/SkinHandling/HXProgressBar.h"

CHXProgressBar::~CHXProgressBar() {
    DetachIfAttached();
}

void CHXProgressBar::DeleteOwnedBitmaps() {
    if (m_ownsBitmaps) {
        if (m_fill)
            DeleteObject(m_fill);
        if (m_frame)
            DeleteObject(m_frame);
        m_fill = nullptr;
        m_frame = nullptr;
    }
    m_ownsBitmaps = false;
}

bool CHXProgressBar::UpdateEdge() {
    // With the fill rectangle from 10 to 210 and a range of 0 to 100, position 25 gives 10 + 200 *
    // 25 / 100 = 60. The product is 64-bit so that large ranges do not overflow it.
    const int width = m_fillRect.right - m_fillRect.left;
    const int range = m_maximum - m_minimum;
    // Nothing to divide by: the bar is empty.
    const int edge =
        range == 0 ? m_fillRect.left : int(m_fillRect.left + int64_t(width) * (m_position - m_minimum) / range);
    const bool moved = edge != m_edge;
    m_edge = edge;
    return moved;
}

void CHXProgressBar::OnAttach() {
    // Asks the old procedure directly; a sent message would come back to this object's WindowProc
    // and return its own defaults.
    m_minimum = int(CallOldWindowProc(PBM_GETRANGE, TRUE, 0));
    m_maximum = int(CallOldWindowProc(PBM_GETRANGE, FALSE, 0));
    m_position = int(CallOldWindowProc(PBM_GETPOS, 0, 0));
    UpdateEdge();
}

void CHXProgressBar::OnDetach() {
    DeleteOwnedBitmaps();
    // This override replaces the base hook, so the background has to be released here too.
    DeleteOwnedBackground();
}

void CHXProgressBar::SetBitmaps(HBITMAP fill, HBITMAP frame, const RECT* fillRect) {
    DeleteOwnedBitmaps();
    m_fill = fill;
    m_frame = frame;
    if (fillRect)
        m_fillRect = *fillRect;
    UpdateEdge();
}

void CHXProgressBar::SetRange(int minimum, int maximum, bool redraw) {
    m_minimum = minimum;
    m_maximum = maximum;
    if (UpdateEdge() && redraw && m_hwnd)
        InvalidateRect(m_hwnd, nullptr, FALSE);
}

void CHXProgressBar::SetPos(int position, bool redraw) {
    m_position = position;
    // With a fill rectangle from 0 to 200 and a range of 0 to 1000, going from 500 to 504 stays at
    // edge 100 and asks for no repaint.
    if (UpdateEdge() && redraw && m_hwnd)
        InvalidateRect(m_hwnd, nullptr, FALSE);
}

void CHXProgressBar::SizeToBitmap() {
    if (!m_frame)
        return;
    const SIZE size = BitmapSize(m_frame);
    SetWindowPos(m_hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    // Measured after the resize, so an unset fill rectangle becomes the whole new client area.
    if (IsRectEmpty(&m_fillRect)) {
        GetClientRect(m_hwnd, &m_fillRect);
        UpdateEdge();
    }
}

void CHXProgressBar::Paint(HDC dc) {
    if (!m_fill || !m_frame)
        return;
    RECT client;
    GetClientRect(m_hwnd, &client);
    HDC buffer = CreateCompatibleDC(dc);
    HBITMAP surface = CreateCompatibleBitmap(dc, client.right, client.bottom);
    HGDIOBJ oldSurface = SelectObject(buffer, surface);
    CHXBmpWnd::Paint(buffer);
    {
        CSkinMemDC memory(buffer);
        memory.DrawTransparent(m_frame, 0, 0, kHXBitmapKey);
        const int width = m_edge - m_fillRect.left;
        // DrawTransparent takes a width of -1 as the full bitmap width, so negative widths must
        // not get through. Source and destination positions match, so the fill bitmap has to use
        // the same coordinates as the frame.
        if (width > 0)
            memory.DrawTransparent(m_fill, m_fillRect.left, m_fillRect.top, kHXBitmapKey, width,
                                   m_fillRect.bottom - m_fillRect.top, m_fillRect.left, m_fillRect.top);
    }
    BitBlt(dc, 0, 0, client.right, client.bottom, buffer, 0, 0, SRCCOPY);
    SelectObject(buffer, oldSurface);
    DeleteObject(surface);
    DeleteDC(buffer);
}

int CHXProgressBar::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case PBM_SETRANGE:
        SetRange(LOWORD(lParam), HIWORD(lParam), true);
        *result = 0;
        return 0;
    case PBM_SETPOS:
        SetPos(int(wParam), true);
        *result = 0;
        return 0;
    case PBM_GETRANGE:
        if (lParam) {
            auto* range = reinterpret_cast<PBRANGE*>(lParam);
            range->iLow = m_minimum;
            range->iHigh = m_maximum;
        }
        *result = wParam ? m_minimum : m_maximum;
        return 0;
    case PBM_GETPOS:
        *result = m_position;
        return 0;
    case WM_ERASEBKGND:
        *result = 1;
        return 0;
    default:
        return CHXBmpWnd::WindowProc(message, wParam, lParam, result);
    }
}
