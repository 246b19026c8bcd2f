#pragma once
// GDI objects of the class layer: each owns its handle and deletes it with itself, unless it was
// detached first. Device contexts for painting, for a window's client area and in memory.
#include <cstddef>

#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"

class CGdiObject {
public:
    CGdiObject() = default;
    virtual ~CGdiObject();
    CGdiObject(const CGdiObject&) = delete;
    CGdiObject& operator=(const CGdiObject&) = delete;

    HGDIOBJ GetSafeHandle() const { return m_handle; }
    // Takes the handle over; an owned one is deleted first.
    void Attach(HGDIOBJ handle);
    HGDIOBJ Detach();
    bool DeleteObject();

protected:
    HGDIOBJ m_handle = nullptr;
};

class CBitmap : public CGdiObject {
public:
    operator HBITMAP() const { return static_cast<HBITMAP>(m_handle); }
    bool CreateCompatibleBitmap(HDC dc, int width, int height);
    // A PNG image in memory as a 32-bit bitmap (alpha kept); false when it does not decode.
    bool LoadPng(const void* data, size_t size);
    // Width and height; false without a bitmap.
    bool GetSize(SIZE& size) const;
};

class CRgn : public CGdiObject {
public:
    operator HRGN() const { return static_cast<HRGN>(m_handle); }
    bool CreateRectRgn(int left, int top, int right, int bottom);
};

// A memory or borrowed device context; what was selected into it is put back at its end.
class CDC {
public:
    CDC() = default;
    virtual ~CDC();
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    HDC GetSafeHdc() const { return m_dc; }
    operator HDC() const { return m_dc; }
    bool CreateCompatibleDC(HDC reference);
    // Selects the object; the first object of each kind that it replaced comes back at the end.
    HGDIOBJ SelectObject(HGDIOBJ object);
    bool BitBlt(int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) const;

protected:
    void RestoreSelections();
    HDC m_dc = nullptr;
    bool m_owned = false;

private:
    HGDIOBJ m_firstBitmap = nullptr;
};

// BeginPaint and EndPaint around its life.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(HWND window);
    ~CPaintDC() override;
    const PAINTSTRUCT& Paint() const { return m_paint; }

private:
    HWND m_window;
    PAINTSTRUCT m_paint{};
};

// GetDC and ReleaseDC around its life.
class CClientDC : public CDC {
public:
    explicit CClientDC(HWND window);
    ~CClientDC() override;

private:
    HWND m_window;
};
