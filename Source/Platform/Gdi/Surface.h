#pragma once
// What the GDI draws on, and how window DCs find their window's picture.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Gdi/Gdi.h"
#include "Platform/Gdi/Region.h"

namespace Platform {

// 32-bit pixels (0xAARRGGBB as a word). Row 0 is the top row; stride is in pixels and negative
// for bitmaps kept bottom-up in memory.
struct Surface {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t* top = nullptr;
    ptrdiff_t stride = 0;
    std::vector<uint32_t> owned;

    void Allocate(int32_t w, int32_t h, uint32_t fill = 0);
    uint32_t* Row(int32_t y) const { return top + y * stride; }
    uint32_t& At(int32_t x, int32_t y) const { return top[y * stride + x]; }
};

inline uint32_t PixelOf(COLORREF colour) {
    return ((colour & 0xFFu) << 16) | (colour & 0xFF00u) | ((colour >> 16) & 0xFFu);
}
inline COLORREF ColourOf(uint32_t pixel) {
    return ((pixel & 0xFFu) << 16) | (pixel & 0xFF00u) | ((pixel >> 16) & 0xFFu);
}

// Where a window DC draws: the window's picture, the origin of the DC in it (the client
// corner for client DCs) and what of the picture the DC may touch.
struct WindowTarget {
    Surface* surface = nullptr;
    int32_t originX = 0;
    int32_t originY = 0;
    Region visible;
};
// Implemented by the window manager; false for a window that is gone.
bool FindWindowTarget(HWND window, bool client, WindowTarget* target);

// A DC on a window (client or whole), limited to paintArea (window coordinates) when given.
HDC MakeWindowDC(HWND window, bool client, const Region* paintArea);

// The surface a DC draws on, with the DC's origin, and the region of the surface it may draw
// (device clip, window visibility). False for a DC that is not there.
struct DrawTarget {
    Surface* surface = nullptr;
    int32_t originX = 0;
    int32_t originY = 0;
    Region clip;
};
bool ResolveDC(HDC dc, DrawTarget* target);

// A region object's region; null for a handle that is not a region.
const Region* RegionOf(HRGN region);
HRGN MakeRegion(const Region& region);
// The surface of a bitmap object, or null.
Surface* BitmapSurface(HBITMAP bitmap);
// A top-down 32-bit DIB section that takes the rows of `pixels` (width x height of them) as
// its bits, without a copy; null when they do not fit.
HBITMAP DibSectionOwning(int32_t width, int32_t height, std::vector<uint32_t>&& pixels);

// The font selected into a DC, and the DC's text settings.
struct TextState {
    HFONT font;
    COLORREF textColour;
    COLORREF backColour;
    int backMode;
};
bool GetTextState(HDC dc, TextState* state);

}  // namespace Platform
