#pragma once
// A 32-bit DIB section selected into a memory DC of its own: what the GDI tests draw on. Builds
// for the stand-in and for wine.
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#else
#include "Platform/Gdi/Gdi.h"
#include "Platform/Window/Window.h"
#endif

struct Canvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint32_t* bits = nullptr;
    int width = 0;
    int height = 0;
    bool bottomUp = false;

    Canvas(int w, int h, bool fromTheBottom = false) : width(w), height(h), bottomUp(fromTheBottom) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = bottomUp ? h : -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* memory = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &memory, nullptr, 0);
        bits = static_cast<uint32_t*>(memory);
        dc = CreateCompatibleDC(nullptr);
        previous = SelectObject(dc, bitmap);
    }
    ~Canvas() {
        SelectObject(dc, previous);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    // Pixel (x, y) counted from the top.
    uint32_t& At(int x, int y) { return bits[(bottomUp ? height - 1 - y : y) * width + x]; }

    void Fill(COLORREF colour) {
        HBRUSH brush = CreateSolidBrush(colour);
        RECT all{0, 0, width, height};
        FillRect(dc, &all, brush);
        DeleteObject(brush);
    }
};
