#pragma once
// The base of the skinned controls: an object subclasses an existing window and gets its
// messages in a virtual window procedure, and gives the window back as it was on detach.
// CHXBmpWnd adds a background bitmap; CSkinMemDC is the paint helper of one paint.
#include "Platform/Window/Controls.h"
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"

// A reflected WM_DRAWITEM for an owner-drawn button (wParam control id, lParam DRAWITEMSTRUCT).
constexpr UINT WM_HX_DRAWITEM = 0x83E8;
// Sets a CHXBmpWnd background (wParam bitmap, lParam low/high word source offset x/y).
constexpr UINT WM_HX_SETBITMAP = 0x83E9;
// The colour key that stands for the colour of one pixel of the bitmap itself.
constexpr COLORREF kHXBitmapKey = 0xFFFF;
// The key of double-buffered paints.
constexpr COLORREF kHXMagenta = 0xFF00FF;

class CHXCustomWnd {
public:
    CHXCustomWnd() = default;
    virtual ~CHXCustomWnd();
    CHXCustomWnd(const CHXCustomWnd&) = delete;
    CHXCustomWnd& operator=(const CHXCustomWnd&) = delete;

    // The answer routes the message: > 0 to the previous procedure, < 0 to DefWindowProcW,
    // 0 returns *result.
    virtual int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
    virtual void OnAttach() {}
    virtual void OnDetach() {}

    void Attach(HWND window);
    void Detach();
    LRESULT CallOldWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    void ModifyStyle(DWORD remove, DWORD add, bool frameChanged);

    HWND GetHwnd() const { return m_hwnd; }

protected:
    // What the destructors of derived classes call, so that their own detach hook runs.
    void DetachIfAttached();

    HWND m_hwnd = nullptr;

private:
    static LRESULT SharedWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    LONG_PTR m_oldUserData = 0;
    WNDPROC m_oldProc = nullptr;
    int m_reserved = 0;
};

// (old style OR add) AND NOT remove; frameChanged tells the window with SWP_FRAMECHANGED.
void ModifyStyle(HWND window, DWORD remove, DWORD add, bool frameChanged);

class CHXBmpWnd : public CHXCustomWnd {
public:
    ~CHXBmpWnd() override;
    int WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnDetach() override;
    virtual void Paint(HDC dc);
    virtual void SizeToBitmap();

    // The bitmap stays the caller's.
    void SetBitmap(HBITMAP bitmap, int offsetX, int offsetY);
    HBITMAP GetBitmap() const { return m_background; }
    int GetOffsetX() const { return m_offsetX; }
    int GetOffsetY() const { return m_offsetY; }

protected:
    void DeleteOwnedBackground();

    bool m_ownsBitmap = false;
    HBITMAP m_background = nullptr;
    int m_offsetX = 0;
    int m_offsetY = 0;
    int m_reservedBmp = 0;
};

// The size of a bitmap, zero for none.
SIZE BitmapSize(HBITMAP bitmap);

class CSkinMemDC {
public:
    CSkinMemDC() = default;
    explicit CSkinMemDC(HDC dc) : m_target(dc) {}
    ~CSkinMemDC() { DeleteMemoryDC(); }
    CSkinMemDC(const CSkinMemDC&) = delete;
    CSkinMemDC& operator=(const CSkinMemDC&) = delete;

    void Attach(HDC dc) { m_target = dc; }
    void DeleteMemoryDC();
    COLORREF GetBitmapPixel(HBITMAP bitmap, int x, int y);
    // width/height -1: the bitmap's minus the source position; key 0xFFFF: the pixel (0, 0).
    void DrawTransparent(HBITMAP bitmap, int x, int y, COLORREF key, int width = -1, int height = -1, int sourceX = 0,
                         int sourceY = 0);
    void DrawOpaque(HBITMAP bitmap, int x, int y, int width = -1, int height = -1);
    void DrawText(const WCHAR* text, const RECT& rect, UINT format, HFONT font, COLORREF textColour,
                  COLORREF backColour, int backMode);

private:
    HDC Memory();

    HDC m_target = nullptr;
    HDC m_memory = nullptr;
};

// The hover tracking that buttons and link statics share: WM_MOUSEMOVE asks for hover and
// leave notices (1 ms) once, WM_MOUSEHOVER sets the hover flag and WM_MOUSELEAVE clears both,
// invalidating when the hover flag changes; other messages change nothing.
void TrackHover(HWND window, UINT message, bool* tracking, bool* hover, BOOL erase);

// From a dialog's WM_DRAWITEM: sends 0x83E8 to an owner-drawn button, 0 for other controls.
LRESULT ReflectDrawItem(HWND dialog, UINT controlId, DRAWITEMSTRUCT* drawItem);
