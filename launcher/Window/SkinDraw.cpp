/*
 * Draws skin bitmaps and text through GDI, either straight onto a device context or by way of a
 * back buffer. CHXBitmap borrows its handle from the skin bitmap manager and records whether the
 * picture has alpha, which decides in CHXImage::Draw between blending and a key colour.
 * CSkinBlitter selects each bitmap into one memory context for the length of a call. CDrawHelper
 * collects drawing in a buffer between Begin and End, and the target sees it only after Flush.
 */
#include "Window/SkinDraw.h"

#include <cstring>

#include "Shared/SkinHandling/SkinBitmaps.h"
#include "System/String/String.h"

namespace {

SIZE BitmapSize(HBITMAP bitmap) {
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info))
        return {0, 0};
    return {info.bmWidth, info.bmHeight};
}

bool HasPngExtension(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot && String::EqualsNoCase(dot + 1, "png");
}

// The key colour: the given one, or that of the source pixel.
COLORREF KeyColour(HDC source, COLORREF colour, int x, int y) {
    // The pixel is read from the context, so the bitmap must already be selected into source.
    return colour == kPixelColour ? GetPixel(source, x, y) : colour;
}

// The rectangle is a copy, so whatever DrawTextW writes back to it (as with DT_CALCRECT) does not
// reach the caller. A null font keeps the one already selected in dc.
void DrawTextInto(HDC dc, LPCWSTR text, RECT rect, UINT format, HFONT font, COLORREF textColour, COLORREF backColour,
                  int backMode) {
    const COLORREF oldText = SetTextColor(dc, textColour);
    const COLORREF oldBack = SetBkColor(dc, backColour);
    const int oldMode = SetBkMode(dc, backMode);
    HGDIOBJ oldFont = font ? SelectObject(dc, font) : nullptr;
    DrawTextW(dc, text, -1, &rect, format);
    if (oldFont)
        SelectObject(dc, oldFont);
    SetBkMode(dc, oldMode);
    SetBkColor(dc, oldBack);
    SetTextColor(dc, oldText);
}

}  // namespace

CHXBitmap::~CHXBitmap() {
    DeleteObject();
}

bool CHXBitmap::LoadBitmap(const char* name, unsigned locale) {
    CSkinResMng* manager = GetSkinBitmapManager();
    bool alpha = false;
    HBITMAP bitmap = manager && name ? manager->GetBitmap(name, locale, false, &alpha) : nullptr;
    if (!bitmap)
        return false;
    // Runs only once the new bitmap is in hand, so a failed load leaves the old picture in place.
    // It also resets the sizes and flags, and so has to come before they are set below.
    DeleteObject();
    Attach(bitmap);
    m_managers = true;
    BITMAP info{};
    GetObjectW(bitmap, sizeof(info), &info);
    m_width = info.bmWidth;
    m_height = info.bmHeight;
    m_alpha = info.bmBitsPixel == 32 && HasPngExtension(name) && alpha;
    return true;
}

bool CHXBitmap::DeleteObject() {
    m_width = 0;
    m_height = 0;
    m_alpha = false;
    if (!m_managers)
        return CBitmap::DeleteObject();
    m_managers = false;
    // The handle is detached first, so that the base class no longer holds a bitmap that goes back
    // to the manager. If the manager no longer exists, GDI deletes the handle directly.
    HGDIOBJ handle = Detach();
    if (!handle)
        return false;
    CSkinResMng* manager = GetSkinBitmapManager();
    if (manager)
        return manager->ReleaseBitmap(static_cast<HBITMAP>(handle)) != 0;
    return ::DeleteObject(handle) != FALSE;
}

void CHXImage::Draw(HDC dc, const RECT& rect) {
    if (!IsLoaded())
        return;
    if (m_bitmap.HasAlpha()) {
        CSkinBlitter(dc).AlphaBlit(m_bitmap, rect.left, rect.top, rect.right, rect.bottom, 0, 0, rect.right,
                                   rect.bottom, nullptr);
        return;
    }
    HDC memory = CreateCompatibleDC(dc);
    // GDI lets a bitmap be selected into only one memory context at a time, so the previous object
    // is put back before the context goes and m_bitmap is free for the next draw.
    HGDIOBJ previous = SelectObject(memory, m_bitmap);
    TransparentBlt(dc, rect.left, rect.top, rect.right, rect.bottom, memory, 0, 0, rect.right, rect.bottom,
                   KeyColour(memory, m_colour, m_pixelX, m_pixelY));
    SelectObject(memory, previous);
    DeleteDC(memory);
}

CHXImage* CreateHXImage(const char* name, COLORREF colour, int x, int y) {
    auto* image = new CHXImage;
    image->SetTransparentColor(colour);
    image->SetTransparentPixel(x, y);
    (void)image->Load(name);
    return image;
}

CSkinBlitter::CSkinBlitter(HDC target) : m_target(target), m_memory(CreateCompatibleDC(target)) {}

CSkinBlitter::~CSkinBlitter() {
    if (m_memory)
        DeleteDC(m_memory);
}

void CSkinBlitter::Blit(HBITMAP bitmap, int x, int y, int w, int h, int srcX, int srcY, DWORD rop) {
    const SIZE size = BitmapSize(bitmap);
    HGDIOBJ previous = SelectObject(m_memory, bitmap);
    BitBlt(m_target, x, y, w == -1 ? size.cx : w, h == -1 ? size.cy : h, m_memory, srcX, srcY, rop);
    SelectObject(m_memory, previous);
}

void CSkinBlitter::BlitNamed(const char* name, int x, int y, int w, int h, int srcX, int srcY, DWORD rop) {
    CHXBitmap bitmap;
    if (bitmap.LoadBitmap(name, 0))
        Blit(bitmap, x, y, w, h, srcX, srcY, rop);
}

// Source sizes are settled first because the destination falls back on them: for a bitmap 40 wide,
// srcW -1 and dstW 80 stretch 40 pixels to 80, while dstW -1 draws them at 40.
void CSkinBlitter::TransparentBlit(HBITMAP bitmap, int x, int y, COLORREF colour, int srcW, int srcH, int srcX,
                                   int srcY, int dstW, int dstH) {
    const SIZE size = BitmapSize(bitmap);
    srcW = srcW == -1 ? size.cx : srcW;
    srcH = srcH == -1 ? size.cy : srcH;
    HGDIOBJ previous = SelectObject(m_memory, bitmap);
    TransparentBlt(m_target, x, y, dstW == -1 ? srcW : dstW, dstH == -1 ? srcH : dstH, m_memory, srcX, srcY, srcW, srcH,
                   KeyColour(m_memory, colour, 0, 0));
    SelectObject(m_memory, previous);
}

void CSkinBlitter::TransparentBlitNamed(const char* name, int x, int y, COLORREF colour, int srcW, int srcH, int srcX,
                                        int srcY, int dstW, int dstH) {
    CHXBitmap bitmap;
    if (bitmap.LoadBitmap(name, 0))
        TransparentBlit(bitmap, x, y, colour, srcW, srcH, srcX, srcY, dstW, dstH);
}

// Unlike in TransparentBlit, a destination size of -1 means the whole bitmap's size and not the
// source piece's: srcW 10 with dstW -1 on a bitmap 40 wide stretches 10 pixels to 40. AC_SRC_ALPHA
// expects colours already multiplied by their alpha.
void CSkinBlitter::AlphaBlit(HBITMAP bitmap, int x, int y, int dstW, int dstH, int srcX, int srcY, int srcW, int srcH,
                             const BLENDFUNCTION* blend) {
    const SIZE size = BitmapSize(bitmap);
    const BLENDFUNCTION sourceOver{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    HGDIOBJ previous = SelectObject(m_memory, bitmap);
    AlphaBlend(m_target, x, y, dstW == -1 ? size.cx : dstW, dstH == -1 ? size.cy : dstH, m_memory, srcX, srcY,
               srcW == -1 ? size.cx : srcW, srcH == -1 ? size.cy : srcH, blend ? *blend : sourceOver);
    SelectObject(m_memory, previous);
}

void CSkinBlitter::DrawText(LPCWSTR text, RECT rect, UINT format, HFONT font, COLORREF textColour, COLORREF backColour,
                            int backMode) {
    DrawTextInto(m_target, text, rect, format, font, textColour, backColour, backMode);
}

// Ends a paint still open, so one helper can serve several in turn. A rectangle (10, 20, 110, 70)
// gives a buffer of 100 by 50 with the origin (10, 20); drawing into the buffer then counts from
// 0. Callers check IsActive before they draw.
void CDrawHelper::Begin(HDC target, const RECT& rect) {
    End();
    m_target = target;
    m_origin = {rect.left, rect.top};
    m_rect = {0, 0, rect.right - rect.left, rect.bottom - rect.top};
    m_source = CreateCompatibleDC(target);
    if (!m_source)
        return;
    m_buffer = CreateCompatibleDC(target);
    // Made from the target and not from m_buffer: a new memory context holds a monochrome bitmap
    // of one pixel, and a bitmap compatible with it would be monochrome too.
    m_bitmap = CreateCompatibleBitmap(target, m_rect.right, m_rect.bottom);
    m_previous = SelectObject(m_buffer, m_bitmap);
    m_active = true;
}

void CDrawHelper::DrawBitmap(HBITMAP bitmap, int x, int y, int w, int h, int srcX, int srcY, DWORD rop, HDC dc) {
    HGDIOBJ previous = SelectObject(m_source, bitmap);
    BitBlt(dc ? dc : m_buffer, x, y, w, h, m_source, srcX, srcY, rop);
    SelectObject(m_source, previous);
}

void CDrawHelper::DrawTransparent(HBITMAP bitmap, int x, int y, COLORREF colour, int w, int h, int srcX, int srcY,
                                  HDC dc) {
    HGDIOBJ previous = SelectObject(m_source, bitmap);
    TransparentBlt(dc ? dc : m_buffer, x, y, w, h, m_source, srcX, srcY, w, h, KeyColour(m_source, colour, srcX, srcY));
    SelectObject(m_source, previous);
}

void CDrawHelper::DrawText(LPCWSTR text, RECT rect, UINT format, HFONT font, COLORREF textColour, COLORREF backColour,
                           int backMode, HDC dc) {
    DrawTextInto(dc ? dc : m_buffer, text, rect, format, font, textColour, backColour, backMode);
}

// Only the target gets the origin added. After Begin with (10, 20, 110, 70), a flush to null at
// (0, 0) with sizes -1 fills 100 by 50 pixels from (10, 20); another context takes x and y as
// given.
void CDrawHelper::Flush(HDC dc, int x, int y, int w, int h, int srcX, int srcY) {
    if (!dc || dc == m_target) {
        dc = m_target;
        x += m_origin.x;
        y += m_origin.y;
    }
    BitBlt(dc, x, y, w == -1 ? m_rect.right : w, h == -1 ? m_rect.bottom : h, m_buffer, srcX, srcY, SRCCOPY);
}

// Drops whatever was not flushed. The bitmap is selected out of the buffer first, since GDI does
// not delete one that is still selected. A second call finds m_active false and does nothing, so
// the destructor may follow an explicit End.
int CDrawHelper::End() {
    if (!m_active)
        return 1;
    SelectObject(m_buffer, m_previous);
    ::DeleteObject(m_bitmap);
    DeleteDC(m_buffer);
    DeleteDC(m_source);
    m_bitmap = nullptr;
    m_buffer = m_source = nullptr;
    m_active = false;
    return 1;
}

bool BeginOverBackground(CDrawHelper& helper, HDC dc, const RECT& client, const ParentBackground& background) {
    helper.Begin(dc, client);
    if (!helper.IsActive())
        return false;
    // Right and bottom are passed as width and height, which holds for a client rectangle because
    // it starts at (0, 0). The caller still has to Flush.
    background.Draw(helper.Buffer(), client.right, client.bottom);
    return true;
}
