/*
 * Puts an object behind a live window by swapping in a shared window procedure and keeping the
 * object's pointer in the window's user data. Messages then go to the virtual WindowProc, whose
 * answer picks the previous procedure, the default one or a finished result. The bitmap window
 * builds on this to paint a background through a helper that borrows the paint DC and creates one
 * memory DC on demand. The old procedure and user data are held until detach puts them back.
 */
#include "Shared/SkinHandling/HXCustomWnd.h"

#include <algorithm>

// By the time this runs, virtual calls no longer reach a derived OnDetach, so derived destructors
// detach first; m_hwnd is then null and nothing happens twice here.
CHXCustomWnd::~CHXCustomWnd() {
    DetachIfAttached();
}

void CHXCustomWnd::Attach(HWND window) {
    m_oldProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(window, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(&CHXCustomWnd::SharedWindowProc)));
    m_oldUserData = SetWindowLongPtrW(window, GWL_USERDATA, reinterpret_cast<LONG_PTR>(this));
    m_hwnd = window;
    m_reserved = 0;
    // The hook runs last because it may already need m_hwnd and m_oldProc, for instance through
    // CallOldWindowProc.
    OnAttach();
}

void CHXCustomWnd::Detach() {
    // The hook runs while the window is still attached, and also when there is none, so it has to
    // cope with a null m_hwnd.
    OnDetach();
    if (!m_hwnd)
        return;
    SetWindowLongPtrW(m_hwnd, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(m_oldProc));
    SetWindowLongPtrW(m_hwnd, GWL_USERDATA, m_oldUserData);
    m_hwnd = nullptr;
    m_oldProc = nullptr;
}

void CHXCustomWnd::DetachIfAttached() {
    if (m_hwnd)
        Detach();
}

LRESULT CHXCustomWnd::CallOldWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return CallWindowProcW(m_oldProc, m_hwnd, message, wParam, lParam);
}

void CHXCustomWnd::ModifyStyle(DWORD remove, DWORD add, bool frameChanged) {
    ::ModifyStyle(m_hwnd, remove, add, frameChanged);
}

void ModifyStyle(HWND window, DWORD remove, DWORD add, bool frameChanged) {
    // A bit in both masks ends up cleared: style 0x1 with add 0x6 and remove 0x2 gives 0x5.
    const DWORD style = (DWORD(GetWindowLongW(window, GWL_STYLE)) | add) & ~remove;
    SetWindowLongW(window, GWL_STYLE, LONG(style));
    if (frameChanged)
        SetWindowPos(window, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_FRAMECHANGED);
}

LRESULT CHXCustomWnd::SharedWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<CHXCustomWnd*>(GetWindowLongPtrW(window, GWL_USERDATA));
    if (!self)
        return DefWindowProcW(window, message, wParam, lParam);
    // A handler that answers 0 without writing a result returns this 0.
    LRESULT result = 0;
    const int answer = self->WindowProc(message, wParam, lParam, &result);
    if (answer > 0)
        return CallWindowProcW(self->m_oldProc, window, message, wParam, lParam);
    if (answer < 0)
        return DefWindowProcW(window, message, wParam, lParam);
    return result;
}

CHXBmpWnd::~CHXBmpWnd() {
    DetachIfAttached();
    DeleteOwnedBackground();
}

void CHXBmpWnd::DeleteOwnedBackground() {
    if (m_ownsBitmap && m_background)
        DeleteObject(m_background);
    // A borrowed bitmap keeps its handle here, so the background is still set after a detach.
    if (m_ownsBitmap)
        m_background = nullptr;
    m_ownsBitmap = false;
}

void CHXBmpWnd::OnDetach() {
    DeleteOwnedBackground();
}

void CHXBmpWnd::SetBitmap(HBITMAP bitmap, int offsetX, int offsetY) {
    DeleteOwnedBackground();
    m_background = bitmap;
    m_offsetX = offsetX;
    m_offsetY = offsetY;
    m_ownsBitmap = false;
}

int CHXBmpWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(m_hwnd, &paint);
        Paint(dc);
        EndPaint(m_hwnd, &paint);
        *result = 0;
        return 0;
    }
    case WM_HX_SETBITMAP:
        // The words are read unsigned, so offsets run from 0 to 65535 here; the negative pair that
        // Paint treats specially has to come through SetBitmap.
        SetBitmap(reinterpret_cast<HBITMAP>(wParam), LOWORD(lParam), HIWORD(lParam));
        return 0;
    default:
        return 1;
    }
}

SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof info, &info))
        return SIZE{0, 0};
    return SIZE{info.bmWidth, info.bmHeight};
}

void CHXBmpWnd::Paint(HDC dc) {
    if (!m_background)
        return;
    const SIZE size = BitmapSize(m_background);
    RECT client;
    GetClientRect(m_hwnd, &client);
    // Covers what is left of the bitmap past the offset, cut to the client area: 200 pixels wide,
    // offset 50 and client 180 give 150.
    const int width = std::min<int>(size.cx - m_offsetX, client.right);
    const int height = std::min<int>(size.cy - m_offsetY, client.bottom);
    CSkinMemDC memory(dc);
    // Both offsets must be negative to select the plain copy from (0, 0); offsets of 0 and 0 still
    // go through the colour key.
    if (m_offsetX < 0 && m_offsetY < 0)
        memory.DrawOpaque(m_background, 0, 0, width, height);
    else
        memory.DrawTransparent(m_background, 0, 0, kHXBitmapKey, width, height, m_offsetX, m_offsetY);
}

void CHXBmpWnd::SizeToBitmap() {
    if (!m_background)
        return;
    const SIZE size = BitmapSize(m_background);
    SetWindowPos(m_hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
    InvalidateRect(m_hwnd, nullptr, TRUE);
}

HDC CSkinMemDC::Memory() {
    if (!m_memory)
        m_memory = CreateCompatibleDC(m_target);
    return m_memory;
}

void CSkinMemDC::DeleteMemoryDC() {
    if (m_memory)
        DeleteDC(m_memory);
    m_memory = nullptr;
}

COLORREF CSkinMemDC::GetBitmapPixel(HBITMAP bitmap, int x, int y) {
    // A bitmap can be selected into one DC at a time, so it is released again before this returns.
    HGDIOBJ old = SelectObject(Memory(), bitmap);
    const COLORREF colour = GetPixel(m_memory, x, y);
    SelectObject(m_memory, old);
    return colour;
}

void CSkinMemDC::DrawTransparent(HBITMAP bitmap, int x, int y, COLORREF key, int width, int height, int sourceX,
                                 int sourceY) {
    const SIZE size = BitmapSize(bitmap);
    if (width == -1)
        width = size.cx - sourceX;
    if (height == -1)
        height = size.cy - sourceY;
    // Resolved before the bitmap is selected for the blit. The pixel is (0, 0) of the whole
    // bitmap, even when the source position lies elsewhere.
    if (key == kHXBitmapKey)
        key = GetBitmapPixel(bitmap, 0, 0);
    HGDIOBJ old = SelectObject(Memory(), bitmap);
    TransparentBlt(m_target, x, y, width, height, m_memory, sourceX, sourceY, width, height, key);
    SelectObject(m_memory, old);
}

void CSkinMemDC::DrawOpaque(HBITMAP bitmap, int x, int y, int width, int height) {
    const SIZE size = BitmapSize(bitmap);
    if (width == -1)
        width = size.cx;
    if (height == -1)
        height = size.cy;
    HGDIOBJ old = SelectObject(Memory(), bitmap);
    BitBlt(m_target, x, y, width, height, m_memory, 0, 0, SRCCOPY);
    SelectObject(m_memory, old);
}

void CSkinMemDC::DrawText(const WCHAR* text, const RECT& rect, UINT format, HFONT font, COLORREF textColour,
                          COLORREF backColour, int backMode) {
    const COLORREF oldText = SetTextColor(m_target, textColour);
    const COLORREF oldBack = SetBkColor(m_target, backColour);
    const int oldMode = SetBkMode(m_target, backMode);
    HGDIOBJ oldFont = font ? SelectObject(m_target, font) : nullptr;
    // DrawTextW takes a writable rectangle and changes it under DT_CALCRECT, so it gets a copy.
    RECT copy = rect;
    ::DrawTextW(m_target, text, -1, &copy, format);
    if (font)
        SelectObject(m_target, oldFont);
    SetTextColor(m_target, oldText);
    SetBkColor(m_target, oldBack);
    SetBkMode(m_target, oldMode);
}

LRESULT ReflectDrawItem(HWND dialog, UINT controlId, DRAWITEMSTRUCT* drawItem) {
    if (!dialog || !drawItem || drawItem->CtlType != ODT_BUTTON)
        return 0;
    return SendMessageW(drawItem->hwndItem, WM_HX_DRAWITEM, controlId, reinterpret_cast<LPARAM>(drawItem));
}

void TrackHover(HWND window, UINT message, bool* tracking, bool* hover, BOOL erase) {
    switch (message) {
    case WM_MOUSEMOVE:
        if (!*tracking) {
            // A leave notice ends the request, so the flag stays set until then and the next move
            // asks again.
            TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_HOVER | TME_LEAVE, window, 1};
            TrackMouseEvent(&track);
            *tracking = true;
        }
        return;
    case WM_MOUSEHOVER:
        if (!*hover) {
            *hover = true;
            InvalidateRect(window, nullptr, erase);
        }
        return;
    case WM_MOUSELEAVE:
        *tracking = false;
        if (*hover) {
            *hover = false;
            InvalidateRect(window, nullptr, erase);
        }
        return;
    default:
        return;
    }
}
