/*
 * Turns a colour bitmap and an optional grey mask into a new 32-bit bitmap with premultiplied
 * alpha. RowsOf first exposes each bitmap's pixels as borrowed rows, so both inputs must stay
 * alive until the call ends. Combine then works on plain memory and fills a packed array, which
 * CombineAlphaMask copies into a fresh DIB section. A problem with the colour picture ends in
 * null, while an unusable mask only costs the transparency.
 */
#include "Window/AlphaMask.h"

#include <cstring>

#include "Platform/Gdi/Surface.h"

namespace AlphaMask {

namespace {

struct Bgr {
    uint8_t b, g, r;
};

Bgr PixelAt(const Rows& rows, int x, int y) {
    // A negative stride walks upwards through memory, so the same sum serves bottom-up bitmaps as
    // long as top is the first visible row.
    const uint8_t* row = rows.top + y * rows.stride;
    switch (rows.bitsPerPixel) {
    case 16: {
        const unsigned v = unsigned(row[2 * x]) | (unsigned(row[2 * x + 1]) << 8);
        // Scale5 keeps only the low five bits, so the shifts need no mask: 0x7C00 gives red 31,
        // hence 255, and blue and green 0.
        return {Scale5(v), Scale5(v >> 5), Scale5(v >> 10)};
    }
    case 24:
        return {row[3 * x], row[3 * x + 1], row[3 * x + 2]};
    default:
        return {row[4 * x], row[4 * x + 1], row[4 * x + 2]};
    }
}

bool Usable(const Rows& rows) {
    return rows.top && rows.width > 0 && rows.height > 0 &&
           (rows.bitsPerPixel == 16 || rows.bitsPerPixel == 24 || rows.bitsPerPixel == 32);
}

uint32_t Premultiplied(Bgr c, unsigned alpha) {
    // Division rounds down, so no channel exceeds alpha: 200 at alpha 128 becomes 100.
    return (alpha << 24) | ((c.r * alpha / 255) << 16) | ((c.g * alpha / 255) << 8) | (c.b * alpha / 255);
}

}  // namespace

bool Combine(const Rows& colour, const Rows* mask, std::vector<uint32_t>& out) {
    if (!Usable(colour))
        return false;
    const bool masked = mask && Usable(*mask) && mask->width == colour.width && mask->height == colour.height;
    out.resize(size_t(colour.width) * size_t(colour.height));
    for (int y = 0; y < colour.height; ++y) {
        for (int x = 0; x < colour.width; ++x) {
            const Bgr c = PixelAt(colour, x, y);
            // The mask's first byte (blue) stands for its grey.
            const unsigned alpha = masked ? 255u - PixelAt(*mask, x, y).b : 255u;
            out[size_t(y) * size_t(colour.width) + size_t(x)] = Premultiplied(c, alpha);
        }
    }
    return true;
}

}  // namespace AlphaMask

namespace {

// The stand-in keeps every bitmap in 32 bits; a picture decoded from a file without alpha has
// one filler byte in every pixel (0xFF from PNG, 0 from BMP and JPEG), one with an alpha channel
// of its own does not.
bool RowsOf(HBITMAP bitmap, AlphaMask::Rows& rows) {
    BITMAP info{};
    if (!bitmap || !GetObjectW(bitmap, sizeof(info), &info) || !info.bmBits)
        return false;
    const Platform::Surface* surface = Platform::BitmapSurface(bitmap);
    if (!surface || surface->width <= 0 || surface->height <= 0)
        return false;
    // The first pixel's top byte is the reference; one differing pixel rejects the bitmap. A
    // uniform value passes whatever it is, and Combine ignores it.
    const uint32_t filler = surface->At(0, 0) >> 24;
    for (int y = 0; y < surface->height; ++y)
        for (int x = 0; x < surface->width; ++x)
            if ((surface->At(x, y) >> 24) != filler)
                return false;
    rows.width = surface->width;
    rows.height = surface->height;
    rows.bitsPerPixel = 32;
    rows.top = reinterpret_cast<const uint8_t*>(surface->top);
    // The surface counts its stride in 32-bit pixels, Rows in bytes; the sign is kept.
    rows.stride = surface->stride * ptrdiff_t(sizeof(uint32_t));
    return true;
}

}  // namespace

HBITMAP CombineAlphaMask(HBITMAP colour, HBITMAP mask) {
    AlphaMask::Rows colourRows;
    if (!RowsOf(colour, colourRows))
        return nullptr;
    AlphaMask::Rows maskRows;
    // A null mask, or one whose top bytes vary, fails here and leaves the picture opaque.
    const bool haveMask = RowsOf(mask, maskRows);
    std::vector<uint32_t> pixels;
    if (!AlphaMask::Combine(colourRows, haveMask ? &maskRows : nullptr, pixels))
        return nullptr;
    const bool bottomUp = Platform::BitmapSurface(colour)->stride < 0;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = colourRows.width;
    // A negative height asks for a top-down section, so the result keeps the colour bitmap's row
    // order.
    info.bmiHeader.biHeight = bottomUp ? colourRows.height : -colourRows.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = DWORD(colourRows.width) * DWORD(colourRows.height) * 4;
    void* bits = nullptr;
    HBITMAP made = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!made)
        return nullptr;
    Platform::Surface* surface = Platform::BitmapSurface(made);
    for (int y = 0; y < colourRows.height; ++y)
        std::memcpy(surface->Row(y), &pixels[size_t(y) * size_t(colourRows.width)],
                    size_t(colourRows.width) * sizeof(uint32_t));
    return made;
}
