#pragma once
// Bitmaps of skin files and the drawing helpers the skinned widgets paint with: a bitmap given
// out by the process's skin bitmap manager, an image drawn with its transparency, a blitter on a
// device context and a double buffer.
#include "Framework/GdiObjects.h"
#include "Platform/Gdi/Gdi.h"
#include "Window/WidgetMessages.h"

// Taken as "the colour of the transparent pixel" (pure yellow therefore can never be the key).
constexpr COLORREF kPixelColour = 0xFFFF;

class CHXBitmap : public CBitmap {
public:
    ~CHXBitmap() override;
    // From the process's manager (locale 0: its own); true with a bitmap. The alpha flag is set for
    // a 32-bit bitmap of a file whose extension is "png" in any case and that has an alpha channel;
    // any other picture is drawn by its key colour.
    bool LoadBitmap(const char* name, unsigned locale);
    // A manager's bitmap goes back to the manager; one of our own is deleted.
    bool DeleteObject();

    bool HasAlpha() const { return m_alpha; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }

private:
    bool m_managers = false;
    bool m_alpha = false;
    int m_width = 0;
    int m_height = 0;
};

class CHXImage {
public:
    virtual ~CHXImage() { Unload(); }
    // The whole image at (rect.left, rect.top); rect.right and rect.bottom carry the size.
    virtual void Draw(HDC dc, const RECT& rect);
    virtual bool Load(const char* name) { return m_bitmap.LoadBitmap(name, 0); }
    virtual void Unload() { m_bitmap.DeleteObject(); }
    virtual bool IsLoaded() const { return m_bitmap.GetSafeHandle() != nullptr; }
    virtual void SetTransparentColor(COLORREF colour) { m_colour = colour; }
    virtual void SetTransparentPixel(int x, int y) {
        m_pixelX = x;
        m_pixelY = y;
    }
    virtual int GetWidth() const { return m_bitmap.Width(); }
    virtual int GetHeight() const { return m_bitmap.Height(); }

    const CHXBitmap& Bitmap() const { return m_bitmap; }

private:
    CHXBitmap m_bitmap;
    COLORREF m_colour = 0;
    int m_pixelX = 0;
    int m_pixelY = 0;
};

// Exists (and is the caller's) even when the file did not load.
CHXImage* CreateHXImage(const char* name, COLORREF colour, int x, int y);

// Coordinates in pixels; a size of -1 is the bitmap's own.
class CSkinBlitter {
public:
    explicit CSkinBlitter(HDC target);
    ~CSkinBlitter();
    CSkinBlitter(const CSkinBlitter&) = delete;
    CSkinBlitter& operator=(const CSkinBlitter&) = delete;

    void Blit(HBITMAP bitmap, int x, int y, int w, int h, int srcX, int srcY, DWORD rop);
    void BlitNamed(const char* name, int x, int y, int w, int h, int srcX, int srcY, DWORD rop);
    // Colour kPixelColour: the bitmap's top-left pixel. A destination size of -1: the source's.
    void TransparentBlit(HBITMAP bitmap, int x, int y, COLORREF colour, int srcW, int srcH, int srcX, int srcY,
                         int dstW, int dstH);
    void TransparentBlitNamed(const char* name, int x, int y, COLORREF colour, int srcW, int srcH, int srcX, int srcY,
                              int dstW, int dstH);
    // A null blend is source-over with the source's own alpha.
    void AlphaBlit(HBITMAP bitmap, int x, int y, int dstW, int dstH, int srcX, int srcY, int srcW, int srcH,
                   const BLENDFUNCTION* blend);
    // Colours, background mode and font are put back afterwards.
    void DrawText(LPCWSTR text, RECT rect, UINT format, HFONT font, COLORREF textColour, COLORREF backColour,
                  int backMode);

private:
    HDC m_target;
    HDC m_memory;
};

class CDrawHelper {
public:
    CDrawHelper() = default;
    virtual ~CDrawHelper() { End(); }
    CDrawHelper(const CDrawHelper&) = delete;
    CDrawHelper& operator=(const CDrawHelper&) = delete;

    // A back buffer of the rectangle's size for the target; the rectangle's corner is the origin.
    void Begin(HDC target, const RECT& rect);
    // Into dc, or the back buffer when dc is null.
    void DrawBitmap(HBITMAP bitmap, int x, int y, int w, int h, int srcX, int srcY, DWORD rop, HDC dc = nullptr);
    // Colour kPixelColour: the source pixel at (srcX, srcY).
    void DrawTransparent(HBITMAP bitmap, int x, int y, COLORREF colour, int w, int h, int srcX, int srcY,
                         HDC dc = nullptr);
    void DrawText(LPCWSTR text, RECT rect, UINT format, HFONT font, COLORREF textColour, COLORREF backColour,
                  int backMode, HDC dc = nullptr);
    // The back buffer into dc (null: the target, shifted by the origin); -1: the buffer's size.
    void Flush(HDC dc, int x, int y, int w, int h, int srcX, int srcY);
    int End();

    bool IsActive() const { return m_active; }
    HDC Buffer() const { return m_buffer; }

private:
    bool m_active = false;
    HDC m_target = nullptr;
    HDC m_buffer = nullptr;
    HDC m_source = nullptr;
    HBITMAP m_bitmap = nullptr;
    HGDIOBJ m_previous = nullptr;
    RECT m_rect{};
    POINT m_origin{};
};

// A control's paint starts here: the helper's back buffer over its client rectangle, with the
// piece of the parent's background it stands on drawn in; false when no buffer could be made.
bool BeginOverBackground(CDrawHelper& helper, HDC dc, const RECT& client, const ParentBackground& background);
