// Pixel work of the GDI: fills, lines, blits with raster operations, colour keys and alpha.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/Core/LastError.h"
#include "Platform/Gdi/Surface.h"

namespace Platform {
bool DrawingColours(HDC dc, bool* brushNull, COLORREF* brush, bool* penNull, COLORREF* pen);
bool BrushColour(HDC dc, HBRUSH brush, bool* null, COLORREF* colour);
POINT* CurrentPosition(HDC dc);
bool IconBitmaps(HICON icon, HBITMAP* colour, HBITMAP* mask);
}  // namespace Platform

namespace {

using Platform::DrawTarget;
using Platform::PixelOf;
using Platform::Surface;

// Calls visit(row, left, right, y) for each piece of the device rectangle inside the clip.
template <typename Visit>
void ForClipped(const DrawTarget& target, int32_t left, int32_t top, int32_t right, int32_t bottom, Visit visit) {
    for (const Platform::Band& band : target.clip.Bands()) {
        const int32_t y0 = std::max(band.top, top);
        const int32_t y1 = std::min(band.bottom, bottom);
        if (y0 >= y1) {
            continue;
        }
        for (const Platform::Span& span : band.spans) {
            const int32_t x0 = std::max(span.left, left);
            const int32_t x1 = std::min(span.right, right);
            if (x0 >= x1) {
                continue;
            }
            for (int32_t y = y0; y < y1; ++y) {
                visit(target.surface->Row(y), x0, x1, y);
            }
        }
    }
}

uint32_t Rop3(uint8_t rop, uint32_t p, uint32_t s, uint32_t d) {
    switch (rop) {
    case 0x00:
        return 0;
    case 0xFF:
        return 0xFFFFFFFFu;
    case 0xCC:
        return s;
    case 0xF0:
        return p;
    case 0x88:
        return s & d;
    case 0xEE:
        return s | d;
    case 0x66:
        return s ^ d;
    case 0x5A:
        return p ^ d;
    case 0x55:
        return ~d;
    case 0x33:
        return ~s;
    default:
        break;
    }
    uint32_t result = 0;
    for (int i = 0; i < 8; ++i) {
        if ((rop >> i) & 1) {
            result |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
        }
    }
    return result;
}

bool UsesSource(uint8_t rop) {
    return ((rop >> 2) & 0x33) != (rop & 0x33);
}

bool UsesPattern(uint8_t rop) {
    return ((rop >> 4) & 0x0F) != (rop & 0x0F);
}

bool Resolve(HDC dc, DrawTarget* target) {
    if (!Platform::ResolveDC(dc, target)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

void Fill(const DrawTarget& target, int32_t left, int32_t top, int32_t right, int32_t bottom, uint32_t pixel) {
    ForClipped(target, left, top, right, bottom,
               [pixel](uint32_t* row, int32_t x0, int32_t x1, int32_t) { std::fill(row + x0, row + x1, pixel); });
}

void Plot(const DrawTarget& target, int32_t x, int32_t y, uint32_t pixel) {
    if (target.clip.Contains(x, y)) {
        target.surface->At(x, y) = pixel;
    }
}

// The pixels of a line from (x0, y0) up to, not including, (x1, y1): one a step along the
// longer axis, the other coordinate rounded to the nearest pixel and, exactly between two, to
// the smaller one, as GDI draws lines.
template <typename Visit>
void LinePixels(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Visit visit) {
    const int64_t dx = int64_t(x1) - x0;
    const int64_t dy = int64_t(y1) - y0;
    const bool xMajor = std::abs(dx) >= std::abs(dy);
    const int64_t steps = xMajor ? std::abs(dx) : std::abs(dy);
    const int64_t major = xMajor ? dx : dy;
    const int64_t minor = xMajor ? dy : dx;
    const int64_t step = major < 0 ? -1 : 1;
    for (int64_t i = 0; i < steps; ++i) {
        // ceil(i * minor / steps - 1/2), floored division of a possibly negative numerator
        const int64_t numerator = 2 * i * minor - steps + 2 * steps - 1;
        const int64_t denominator = 2 * steps;
        const int64_t offset =
            numerator >= 0 ? numerator / denominator : -((-numerator + denominator - 1) / denominator);
        const int64_t along = i * step;
        visit(int32_t(x0 + (xMajor ? along : offset)), int32_t(y0 + (xMajor ? offset : along)));
    }
}

struct Source {
    const Surface* surface = nullptr;
    int32_t x = 0;  // device coordinates of the source rectangle's corner
    int32_t y = 0;
};

bool ResolveSource(HDC dc, int sourceX, int sourceY, Source* source) {
    DrawTarget target;
    if (!Resolve(dc, &target)) {
        return false;
    }
    source->surface = target.surface;
    source->x = sourceX + target.originX;
    source->y = sourceY + target.originY;
    return true;
}

// The source pixels [first, last] (offsets into the source rectangle) that destination pixel
// `at` of `size` stands for when `sourceSize` pixels are stretched to `size`: growing, the
// one under the pixel's centre (a centre falling on a source edge takes the pixel before);
// shrinking, every source pixel whose centre falls in it. A rectangle given the other way
// round is walked from its far end.
void SourceRange(int32_t at, int32_t size, int32_t sourceSize, bool destinationBack, bool sourceBack, int32_t* first,
                 int32_t* last) {
    const int64_t d = destinationBack ? size - 1 - at : at;
    const int64_t n = size;
    const int64_t m = sourceSize;
    int64_t from = 0;
    int64_t to = 0;
    if (n >= m) {
        from = to = ((2 * d + 1) * m - 1) / (2 * n);
    } else {
        // Source pixel s lands on ((2s + 1) n - 1) / 2m; the first s landing on d or after:
        auto firstOn = [n, m](int64_t target) {
            return std::max<int64_t>(0, (2 * m * target + 1 - n + 2 * n - 1) / (2 * n));
        };
        from = firstOn(d);
        to = std::min<int64_t>(m - 1, firstOn(d + 1) - 1);
    }
    *first = int32_t(sourceBack ? m - 1 - to : from);
    *last = int32_t(sourceBack ? m - 1 - from : to);
}

// How a shrinking blit makes one destination pixel of the source pixels it stands for:
// StretchBlt and TransparentBlt AND them, as the default stretch mode (BLACKONWHITE) has it;
// AlphaBlend and DrawIconEx take the one in the last column and the first row.
enum class Shrink { And, Pick };

// Maps each destination pixel of a (possibly stretched) blit to its source pixel and calls
// visit(destination, source pixel); source pixels outside the source surface are skipped.
template <typename Visit>
void Blit(const DrawTarget& target, int32_t x, int32_t y, int32_t width, int32_t height, const Source& source,
          int32_t sourceWidth, int32_t sourceHeight, Shrink shrink, Visit visit) {
    const bool backX = width < 0;
    const bool backY = height < 0;
    const bool sourceBackX = sourceWidth < 0;
    const bool sourceBackY = sourceHeight < 0;
    // A negative extent (of either rectangle) runs back from the pixel after its start: that
    // pixel is the last one.
    int32_t left = x + target.originX;
    int32_t top = y + target.originY;
    if (width < 0) {
        left += width + 1;
        width = -width;
    }
    if (height < 0) {
        top += height + 1;
        height = -height;
    }
    int32_t sx0 = source.x;
    int32_t sy0 = source.y;
    if (sourceWidth < 0) {
        sx0 += sourceWidth + 1;
        sourceWidth = -sourceWidth;
    }
    if (sourceHeight < 0) {
        sy0 += sourceHeight + 1;
        sourceHeight = -sourceHeight;
    }
    if (width == 0 || height == 0 || sourceWidth == 0 || sourceHeight == 0) {
        return;
    }
    const Surface& s = *source.surface;
    if (width == sourceWidth && height == sourceHeight && backX == sourceBackX && backY == sourceBackY) {
        // Unscaled: straight runs of pixels, which the compiler turns into vector loops.
        ForClipped(target, left, top, left + width, top + height,
                   [&](uint32_t* row, int32_t x0, int32_t x1, int32_t dy) {
                       const int32_t syy = sy0 + dy - top;
                       if (syy < 0 || syy >= s.height) {
                           return;
                       }
                       const int32_t shift = sx0 - left;  // source x of destination x
                       const int32_t from = std::max(x0, -shift);
                       const int32_t to = std::min(x1, s.width - shift);
                       const uint32_t* source = s.Row(syy) + shift;
                       for (int32_t dx = from; dx < to; ++dx) {
                           visit(row[dx], source[dx]);
                       }
                   });
        return;
    }
    ForClipped(target, left, top, left + width, top + height, [&](uint32_t* row, int32_t x0, int32_t x1, int32_t dy) {
        int32_t firstY = 0;
        int32_t lastY = 0;
        SourceRange(dy - top, height, sourceHeight, backY, sourceBackY, &firstY, &lastY);
        for (int32_t dx = x0; dx < x1; ++dx) {
            int32_t firstX = 0;
            int32_t lastX = 0;
            SourceRange(dx - left, width, sourceWidth, backX, sourceBackX, &firstX, &lastX);
            if (shrink == Shrink::Pick) {
                firstX = lastX;
                lastY = firstY;
            }
            // Source pixels off the source surface are left out.
            uint32_t pixel = 0xFFFFFFFFu;
            bool any = false;
            for (int32_t sy = sy0 + firstY; sy <= sy0 + lastY; ++sy) {
                for (int32_t sx = sx0 + firstX; sx <= sx0 + lastX; ++sx) {
                    if (sx >= 0 && sy >= 0 && sx < s.width && sy < s.height) {
                        pixel &= s.At(sx, sy);
                        any = true;
                    }
                }
            }
            if (any) {
                visit(row[dx], pixel);
            }
        }
    });
}

// Points the source at a copy of the part of its rectangle that lies on its surface; pixels
// off the surface stay off the copy, so a blit skips the same ones.
void CopySource(Source* source, int32_t sourceWidth, int32_t sourceHeight, Surface* copy) {
    const Surface& from = *source->surface;
    // A negative extent runs back from the pixel after the start, as Blit reads it.
    const int32_t left = sourceWidth < 0 ? source->x + sourceWidth + 1 : source->x;
    const int32_t top = sourceHeight < 0 ? source->y + sourceHeight + 1 : source->y;
    const int32_t x0 = std::max(0, left);
    const int32_t y0 = std::max(0, top);
    const int32_t x1 = std::min(from.width, left + std::abs(sourceWidth));
    const int32_t y1 = std::min(from.height, top + std::abs(sourceHeight));
    copy->Allocate(std::max(x1 - x0, 0), std::max(y1 - y0, 0));
    for (int32_t y = y0; x1 > x0 && y < y1; ++y) {
        std::memcpy(copy->Row(y - y0), from.Row(y) + x0, size_t(x1 - x0) * 4);
    }
    *source = Source{copy, source->x - x0, source->y - y0};
}

BOOL RopBlt(HDC dest, int x, int y, int width, int height, HDC sourceDC, int sourceX, int sourceY, int sourceWidth,
            int sourceHeight, DWORD rop) {
    DrawTarget target;
    if (!Resolve(dest, &target)) {
        return FALSE;
    }
    const auto code = uint8_t(rop >> 16);
    uint32_t pattern = 0;
    if (UsesPattern(code)) {
        bool brushNull = false;
        bool penNull = false;
        COLORREF brush = 0;
        COLORREF pen = 0;
        (void)Platform::DrawingColours(dest, &brushNull, &brush, &penNull, &pen);  // the DC was just resolved
        pattern = brushNull ? 0 : PixelOf(brush);
    }
    if (!UsesSource(code)) {
        int32_t left = x + target.originX;
        int32_t top = y + target.originY;
        ForClipped(target, std::min(left, left + width), std::min(top, top + height), std::max(left, left + width),
                   std::max(top, top + height), [&](uint32_t* row, int32_t x0, int32_t x1, int32_t) {
                       for (int32_t i = x0; i < x1; ++i) {
                           row[i] = Rop3(code, pattern, 0, row[i]);
                       }
                   });
        return TRUE;
    }
    Source source;
    if (!ResolveSource(sourceDC, sourceX, sourceY, &source)) {
        return FALSE;
    }
    Surface copy;
    if (source.surface == target.surface) {
        // Within one surface the rectangles may overlap: every operation reads the source as
        // it was before the blit, so it reads a copy.
        CopySource(&source, sourceWidth, sourceHeight, &copy);
    }
    if (code == 0xCC && width == sourceWidth && height == sourceHeight && width > 0 && height > 0) {
        // A plain copy: whole runs at once.
        const int32_t left = x + target.originX;
        const int32_t top = y + target.originY;
        const Surface& s = *source.surface;
        ForClipped(target, left, top, left + width, top + height,
                   [&](uint32_t* row, int32_t x0, int32_t x1, int32_t dy) {
                       const int32_t syy = source.y + dy - top;
                       const int32_t shift = source.x - left;
                       const int32_t from = std::max(x0, -shift);
                       const int32_t to = std::min(x1, s.width - shift);
                       if (syy >= 0 && syy < s.height && to > from) {
                           std::memcpy(row + from, s.Row(syy) + shift + from, size_t(to - from) * 4);
                       }
                   });
        return TRUE;
    }
    Blit(target, x, y, width, height, source, sourceWidth, sourceHeight, Shrink::And,
         [code, pattern](uint32_t& d, uint32_t s) { d = Rop3(code, pattern, s, d); });
    return TRUE;
}

uint32_t Blend(uint32_t s, uint32_t d, uint32_t constant, bool sourceAlpha) {
    auto mul = [](uint32_t a, uint32_t b) { return (a * b + 127) / 255; };
    uint32_t out = 0;
    const uint32_t sa = sourceAlpha ? mul(s >> 24, constant) : constant;
    for (int shift = 0; shift < 32; shift += 8) {
        const uint32_t sc = (s >> shift) & 0xFF;
        const uint32_t dc = (d >> shift) & 0xFF;
        // A constant alpha mixes both in one rounding, as Windows does.
        const uint32_t value = sourceAlpha ? std::min<uint32_t>(255, mul(sc, constant) + mul(dc, 255 - sa))
                                           : (sc * constant + dc * (255 - constant) + 127) / 255;
        out |= std::min<uint32_t>(value, 255) << shift;
    }
    return out;
}

uint32_t Premultiplied(uint32_t s) {
    const uint32_t a = s >> 24;
    uint32_t out = s & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        out |= ((((s >> shift) & 0xFF) * a + 127) / 255) << shift;
    }
    return out;
}

}  // namespace

namespace {
// The pixel a DC may touch at (x, y), or null.
uint32_t* PixelAt(HDC dc, int x, int y) {
    DrawTarget target;
    if (!Resolve(dc, &target)) {
        return nullptr;
    }
    const int32_t px = x + target.originX;
    const int32_t py = y + target.originY;
    return target.clip.Contains(px, py) ? &target.surface->At(px, py) : nullptr;
}
}  // namespace

COLORREF SetPixel(HDC dc, int x, int y, COLORREF colour) {
    uint32_t* pixel = PixelAt(dc, x, y);
    if (!pixel) {
        return CLR_INVALID;
    }
    *pixel = PixelOf(colour);
    return colour & 0xFFFFFF;
}

COLORREF GetPixel(HDC dc, int x, int y) {
    const uint32_t* pixel = PixelAt(dc, x, y);
    return pixel ? Platform::ColourOf(*pixel) : CLR_INVALID;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    DrawTarget target;
    bool null = false;
    COLORREF colour = 0;
    if (!rect || !Resolve(dc, &target) || !Platform::BrushColour(dc, brush, &null, &colour)) {
        return 0;
    }
    if (!null) {
        // A rectangle given right before left (or bottom above top) is filled as PatBlt fills a
        // negative extent: back from the pixel after its left (top) edge.
        int32_t left = rect->left;
        int32_t top = rect->top;
        int32_t right = rect->right;
        int32_t bottom = rect->bottom;
        if (right < left) {
            std::swap(left, right);
            ++left;
            ++right;
        }
        if (bottom < top) {
            std::swap(top, bottom);
            ++top;
            ++bottom;
        }
        Fill(target, left + target.originX, top + target.originY, right + target.originX, bottom + target.originY,
             PixelOf(colour));
    }
    return 1;
}

int FrameRect(HDC dc, const RECT* rect, HBRUSH brush) {
    if (!rect || IsRectEmpty(rect)) {
        return rect ? 1 : 0;
    }
    const RECT sides[] = {{rect->left, rect->top, rect->right, rect->top + 1},
                          {rect->left, rect->bottom - 1, rect->right, rect->bottom},
                          {rect->left, rect->top, rect->left + 1, rect->bottom},
                          {rect->right - 1, rect->top, rect->right, rect->bottom}};
    for (const RECT& side : sides) {
        if (!FillRect(dc, &side, brush)) {
            return 0;
        }
    }
    return 1;
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
    if (UsesSource(uint8_t(rop >> 16))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return RopBlt(dc, x, y, width, height, nullptr, 0, 0, width, height, rop);
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
    DrawTarget target;
    bool brushNull = false;
    bool penNull = false;
    COLORREF brush = 0;
    COLORREF pen = 0;
    if (!Resolve(dc, &target) || !Platform::DrawingColours(dc, &brushNull, &brush, &penNull, &pen)) {
        return FALSE;
    }
    if (left > right) {
        std::swap(left, right);
    }
    if (top > bottom) {
        std::swap(top, bottom);
    }
    if (left == right || top == bottom) {
        return TRUE;
    }
    const int32_t l = left + target.originX;
    const int32_t t = top + target.originY;
    const int32_t r = right + target.originX;
    const int32_t b = bottom + target.originY;
    // The outline of a one-pixel rectangle has no length: nothing is drawn.
    penNull = penNull || (r - l == 1 && b - t == 1);
    if (!brushNull) {
        const int32_t inset = penNull ? 0 : 1;
        // With a null pen the filled area is one pixel smaller on the right and bottom.
        Fill(target, l + inset, t + inset, r - 1, b - 1, PixelOf(brush));
    }
    if (!penNull) {
        const uint32_t p = PixelOf(pen);
        Fill(target, l, t, r, t + 1, p);
        Fill(target, l, b - 1, r, b, p);
        Fill(target, l, t, l + 1, b, p);
        Fill(target, r - 1, t, r, b, p);
    }
    return TRUE;
}

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
    POINT* position = Platform::CurrentPosition(dc);
    if (!position) {
        return FALSE;
    }
    if (previous) {
        *previous = *position;
    }
    *position = POINT{x, y};
    return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
    DrawTarget target;
    bool brushNull = false;
    bool penNull = false;
    COLORREF brush = 0;
    COLORREF pen = 0;
    POINT* position = Platform::CurrentPosition(dc);
    if (!position || !Resolve(dc, &target) || !Platform::DrawingColours(dc, &brushNull, &brush, &penNull, &pen)) {
        return FALSE;
    }
    if (!penNull) {
        const uint32_t p = PixelOf(pen);
        LinePixels(position->x + target.originX, position->y + target.originY, x + target.originX, y + target.originY,
                   [&](int32_t px, int32_t py) { Plot(target, px, py, p); });
    }
    *position = POINT{x, y};
    return TRUE;
}

BOOL DrawFocusRect(HDC dc, const RECT* rect) {
    DrawTarget target;
    if (!rect || !Resolve(dc, &target)) {
        return FALSE;
    }
    const int32_t l = rect->left + target.originX;
    const int32_t t = rect->top + target.originY;
    const int32_t r = rect->right + target.originX;
    const int32_t b = rect->bottom + target.originY;
    if (l >= r || t >= b) {
        return TRUE;
    }
    // Every other pixel of the border inverted, as a 50% grey pattern with PATINVERT draws it.
    auto invert = [&](int32_t px, int32_t py) {
        if (((px + py) & 1) == 0 && target.clip.Contains(px, py)) {
            target.surface->At(px, py) ^= 0x00FFFFFFu;
        }
    };
    for (int32_t px = l; px < r; ++px) {
        invert(px, t);
        if (b - 1 != t) {
            invert(px, b - 1);
        }
    }
    for (int32_t py = t + 1; py < b - 1; ++py) {
        invert(l, py);
        if (r - 1 != l) {
            invert(r - 1, py);
        }
    }
    return TRUE;
}

BOOL FillRgn(HDC dc, HRGN region, HBRUSH brush) {
    DrawTarget target;
    bool null = false;
    COLORREF colour = 0;
    const Platform::Region* area = Platform::RegionOf(region);
    if (!area || !Resolve(dc, &target) || !Platform::BrushColour(dc, brush, &null, &colour)) {
        return FALSE;
    }
    if (null) {
        return TRUE;
    }
    Platform::Region moved = *area;
    moved.Offset(target.originX, target.originY);
    target.clip = Platform::Region::Combine(target.clip, moved, Platform::RegionOp::And);
    for (const auto& [xs, ys] : target.clip.Rects()) {
        Fill(target, xs.left, ys.left, xs.right, ys.right, PixelOf(colour));
    }
    return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    return RopBlt(dest, x, y, width, height, source, sourceX, sourceY, width, height, rop);
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, int sourceWidth,
                int sourceHeight, DWORD rop) {
    return RopBlt(dest, x, y, width, height, source, sourceX, sourceY, sourceWidth, sourceHeight, rop);
}

BOOL TransparentBlt(HDC dest, int x, int y, int width, int height, HDC sourceDC, int sourceX, int sourceY,
                    int sourceWidth, int sourceHeight, UINT key) {
    DrawTarget target;
    Source source;
    if (width < 0 || height < 0 || sourceWidth < 0 || sourceHeight < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Resolve(dest, &target) || !ResolveSource(sourceDC, sourceX, sourceY, &source)) {
        return FALSE;
    }
    const uint32_t keyPixel = PixelOf(key) & 0xFFFFFF;
    Blit(target, x, y, width, height, source, sourceWidth, sourceHeight, Shrink::And,
         [keyPixel](uint32_t& d, uint32_t s) {
             if ((s & 0xFFFFFF) != keyPixel) {
                 d = s;
             }
         });
    return TRUE;
}

BOOL AlphaBlend(HDC dest, int x, int y, int width, int height, HDC sourceDC, int sourceX, int sourceY, int sourceWidth,
                int sourceHeight, BLENDFUNCTION blend) {
    DrawTarget target;
    Source source;
    if (blend.BlendOp != AC_SRC_OVER || width < 0 || height < 0 || sourceWidth < 0 || sourceHeight < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!Resolve(dest, &target) || !ResolveSource(sourceDC, sourceX, sourceY, &source)) {
        return FALSE;
    }
    if (sourceX < 0 || sourceY < 0 || source.x + sourceWidth > source.surface->width ||
        source.y + sourceHeight > source.surface->height) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const uint32_t constant = blend.SourceConstantAlpha;
    const bool sourceAlpha = (blend.AlphaFormat & AC_SRC_ALPHA) != 0;
    Blit(target, x, y, width, height, source, sourceWidth, sourceHeight, Shrink::Pick,
         [constant, sourceAlpha](uint32_t& d, uint32_t s) { d = Blend(s, d, constant, sourceAlpha); });
    return TRUE;
}

BOOL DrawIconEx(HDC dc, int x, int y, HICON icon, int width, int height, UINT, HBRUSH, UINT flags) {
    HBITMAP colour = nullptr;
    HBITMAP mask = nullptr;
    DrawTarget target;
    if (!Platform::IconBitmaps(icon, &colour, &mask) || !Resolve(dc, &target)) {
        return FALSE;
    }
    const Surface* image = Platform::BitmapSurface(colour);
    const Surface* maskImage = mask ? Platform::BitmapSurface(mask) : nullptr;
    const int32_t w = width ? width : image->width;
    const int32_t h = height ? height : image->height;
    const Source fromImage{image, 0, 0};
    bool hasAlpha = false;
    for (int32_t row = 0; row < image->height && !hasAlpha; ++row) {
        for (int32_t col = 0; col < image->width; ++col) {
            hasAlpha = hasAlpha || (image->At(col, row) >> 24) != 0;
        }
    }
    const bool drawImage = (flags & DI_IMAGE) != 0;
    const bool masked = maskImage && (flags & DI_MASK);
    if (masked && !drawImage) {
        // The mask alone is copied as it is.
        const Source fromMask{maskImage, 0, 0};
        Blit(target, x, y, w, h, fromMask, maskImage->width, maskImage->height, Shrink::Pick,
             [](uint32_t& d, uint32_t s) { d = s; });
    } else if (drawImage && hasAlpha) {
        // The icon's colours are not premultiplied: they are, then laid over the destination
        // as AlphaBlend with AC_SRC_ALPHA lays them; the mask is not used.
        Blit(target, x, y, w, h, fromImage, image->width, image->height, Shrink::Pick,
             [](uint32_t& d, uint32_t s) { d = Blend(Premultiplied(s), d, 255, true); });
    } else if (drawImage && masked) {
        const Source fromMask{maskImage, 0, 0};
        Blit(target, x, y, w, h, fromMask, maskImage->width, maskImage->height, Shrink::Pick,
             [](uint32_t& d, uint32_t s) { d &= s; });
        Blit(target, x, y, w, h, fromImage, image->width, image->height, Shrink::Pick,
             [](uint32_t& d, uint32_t s) { d ^= s; });
    } else if (drawImage) {
        Blit(target, x, y, w, h, fromImage, image->width, image->height, Shrink::Pick,
             [](uint32_t& d, uint32_t s) { d = s; });
    }
    return TRUE;
}
