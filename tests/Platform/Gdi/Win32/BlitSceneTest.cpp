// Blits beside wine's: every raster operation with source and destination overlapping in one
// DC, both ways; StretchBlt and TransparentBlt growing and shrinking by uneven ratios and
// mirrored; DrawIconEx of a masked and of an alpha icon, at its size and stretched.
// Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/SceneSheet.h"

using namespace SceneSheet;

namespace {

// Colours that differ along 7 pixels of a row and 5 of a column, so a pixel from elsewhere shows.
void Pattern(Canvas& canvas, int width, int height) {
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x)
            canvas.At(x, y) =
                (uint32_t(x % 7 * 36 + 10) << 16) | (uint32_t(y % 5 * 50 + 10) << 8) | uint32_t((x ^ y) % 4 * 60);
    }
}

template <DWORD Rop, int DX, int DY, int SX, int SY>
void Overlap(Canvas& canvas, std::string*) {
    Pattern(canvas, canvas.width, canvas.height);
    HBRUSH pattern = CreateSolidBrush(RGB(255, 128, 0));
    HGDIOBJ old = SelectObject(canvas.dc, pattern);
    BitBlt(canvas.dc, DX, DY, 10, 7, canvas.dc, SX, SY, Rop);
    SelectObject(canvas.dc, old);
    DeleteObject(pattern);
}

#define OVERLAP(rop)                                                     \
    {"overlap " #rop " down right", 14, 10, Overlap<rop, 3, 2, 0, 0>}, { \
        "overlap " #rop " up left", 14, 10, Overlap<rop, 0, 0, 3, 2>     \
    }

void OverlapStretched(Canvas& canvas, std::string*) {
    Pattern(canvas, canvas.width, canvas.height);
    StretchBlt(canvas.dc, 2, 1, 12, 9, canvas.dc, 0, 0, 8, 6, SRCCOPY);
}

const int kSourceWidth = 8;
const int kSourceHeight = 6;

// Stretches the 8x6 pattern (its pixel (1, 1) the key colour) into W x H at (1, 1).
template <int W, int H, bool Transparent, DWORD Rop = SRCCOPY>
void Stretch(Canvas& canvas, std::string*) {
    Canvas source(kSourceWidth, kSourceHeight);
    Pattern(source, kSourceWidth, kSourceHeight);
    source.At(1, 1) = 0x00FF00FFu;
    if (Transparent)
        TransparentBlt(canvas.dc, 1, 1, W, H, source.dc, 0, 0, kSourceWidth, kSourceHeight, RGB(255, 0, 255));
    else
        StretchBlt(canvas.dc, W < 0 ? 1 - W : 1, H < 0 ? 1 - H : 1, W, H, source.dc, 0, 0, kSourceWidth, kSourceHeight,
                   Rop);
}

#define STRETCH(w, h)                                                                             \
    {"stretch " #w "x" #h, (w < 0 ? -w : w) + 2, (h < 0 ? -h : h) + 2, Stretch<w, h, false>}, {   \
        "transparent " #w "x" #h, (w < 0 ? -w : w) + 2, (h < 0 ? -h : h) + 2, Stretch<w, h, true> \
    }

// The 8x6 pattern with alpha (premultiplied) blended into W x H at (1, 1).
template <int W, int H>
void Blend(Canvas& canvas, std::string*) {
    Pattern(canvas, canvas.width, canvas.height);
    Canvas source(kSourceWidth, kSourceHeight);
    for (int y = 0; y < kSourceHeight; ++y) {
        for (int x = 0; x < kSourceWidth; ++x) {
            const uint32_t a = uint32_t(x * 28 + y * 6 + 15);
            source.At(x, y) = (a << 24) | ((a * 200 / 255) << 16) | ((a * uint32_t(y * 40) / 255) << 8) | a / 2;
        }
    }
    AlphaBlend(canvas.dc, 1, 1, W, H, source.dc, 0, 0, kSourceWidth, kSourceHeight,
               BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
}

// The source rectangle given right to left (from its column 7 back) or bottom to top.
template <int W, int H, bool FromRight>
void StretchFromTheOtherEnd(Canvas& canvas, std::string* facts) {
    Canvas source(kSourceWidth, kSourceHeight);
    Pattern(source, kSourceWidth, kSourceHeight);
    const BOOL drawn = FromRight
                           ? StretchBlt(canvas.dc, 1, 1, W, H, source.dc, 7, 0, -kSourceWidth, kSourceHeight, SRCCOPY)
                           : StretchBlt(canvas.dc, 1, 1, W, H, source.dc, 0, 5, kSourceWidth, -kSourceHeight, SRCCOPY);
    *facts += std::string("drawn ") + (drawn ? "yes" : "no") + "\n";
    const BOOL keyed = TransparentBlt(canvas.dc, 1, 1, -W, H, source.dc, 0, 0, kSourceWidth, kSourceHeight, 0);
    *facts += std::string("transparent with a negative width ") + (keyed ? "drawn" : "refused") + "\n";
}

// Both rectangles given the other way round, on both axes.
void StretchBothBack(Canvas& canvas, std::string*) {
    Canvas source(kSourceWidth, kSourceHeight);
    Pattern(source, kSourceWidth, kSourceHeight);
    StretchBlt(canvas.dc, 13, 11, -13, -11, source.dc, 7, 5, -kSourceWidth, -kSourceHeight, SRCCOPY);
    StretchBlt(canvas.dc, 19, 4, -5, -3, source.dc, 7, 5, -kSourceWidth, -kSourceHeight, SRCCOPY);
}

// A part of the source, from (2, 1), 5x4 into 9x7.
void StretchPart(Canvas& canvas, std::string*) {
    Canvas source(kSourceWidth, kSourceHeight);
    Pattern(source, kSourceWidth, kSourceHeight);
    StretchBlt(canvas.dc, 1, 1, 9, 7, source.dc, 2, 1, 5, 4, SRCCOPY);
    TransparentBlt(canvas.dc, 11, 1, 9, 7, source.dc, 2, 1, 5, 4, RGB(255, 0, 255));
}

// A 16x16 icon: a colour bitmap and a mask as the installer makes them (compatible bitmaps,
// the mask white where the icon is transparent), or a 32-bit DIB with alpha and a black mask.
HICON MakeIcon(bool alpha) {
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP mask = CreateCompatibleBitmap(screen, 16, 16);
    HBITMAP colour = nullptr;
    HGDIOBJ previous = SelectObject(dc, mask);
    Fill(dc, 0, 0, 16, 16, alpha ? RGB(0, 0, 0) : RGB(255, 255, 255));
    if (alpha) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = 16;
        info.bmiHeader.biHeight = -16;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* memory = nullptr;
        colour = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &memory, nullptr, 0);
        uint32_t* bits = static_cast<uint32_t*>(memory);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) {
                const uint32_t a = uint32_t(x * 17);
                // Premultiplied: no channel above the alpha.
                bits[y * 16 + x] = (a << 24) | ((a * 200 / 255) << 16) | ((a * uint32_t(y * 16) / 255) << 8) | a / 3;
            }
        }
    } else {
        for (int y = 3; y < 13; ++y) {
            for (int x = 3 + (y & 1); x < 14; ++x)
                SetPixel(dc, x, y, RGB(0, 0, 0));
        }
        colour = CreateCompatibleBitmap(screen, 16, 16);
        SelectObject(dc, colour);
        Fill(dc, 0, 0, 16, 16, RGB(0, 0, 0));
        Fill(dc, 3, 3, 14, 13, RGB(226, 170, 52));
        Fill(dc, 6, 6, 10, 10, RGB(90, 50, 10));
        // Colour under a white mask: XORed onto the background.
        Fill(dc, 0, 0, 3, 16, RGB(0, 80, 160));
    }
    SelectObject(dc, previous);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    ICONINFO info{TRUE, 8, 8, mask, colour};
    HICON icon = CreateIconIndirect(&info);
    DeleteObject(colour);
    DeleteObject(mask);
    return icon;
}

template <bool Alpha, UINT Flags, int Size>
void Icon(Canvas& canvas, std::string* facts) {
    Pattern(canvas, canvas.width, canvas.height);
    HICON icon = MakeIcon(Alpha);
    *facts += std::string("icon ") + (icon ? "made" : "none") + "\n";
    const BOOL drawn = DrawIconEx(canvas.dc, 1, 1, icon, Size, Size, 0, nullptr, Flags);
    *facts += std::string("drawn ") + (drawn ? "yes" : "no") + "\n";
    DestroyIcon(icon);
}

#define ICON(alpha, flags, size) \
    { "icon " #alpha " " #flags " " #size, (size ? size : 16) + 2, (size ? size : 16) + 2, Icon<alpha, flags, size> }

const Scene kScenes[] = {
    OVERLAP(SRCCOPY),
    OVERLAP(SRCPAINT),
    OVERLAP(SRCAND),
    OVERLAP(SRCINVERT),
    OVERLAP(SRCERASE),
    OVERLAP(NOTSRCCOPY),
    OVERLAP(NOTSRCERASE),
    OVERLAP(MERGECOPY),
    OVERLAP(MERGEPAINT),
    OVERLAP(PATPAINT),
    {"overlap stretched", 16, 12, OverlapStretched},
    STRETCH(8, 6),
    STRETCH(16, 12),
    STRETCH(13, 11),
    STRETCH(11, 7),
    STRETCH(9, 6),
    STRETCH(5, 3),
    STRETCH(3, 2),
    STRETCH(7, 5),
    STRETCH(6, 9),
    STRETCH(12, 4),
    STRETCH(1, 1),
    {"stretch -13x11", 15, 13, Stretch<-13, 11, false>},
    {"stretch 11x-7", 13, 9, Stretch<11, -7, false>},
    {"stretch -5x-3", 7, 5, Stretch<-5, -3, false>},
    {"stretch 13x11 srcinvert", 15, 13, Stretch<13, 11, false, SRCINVERT>},
    {"stretch 5x3 srcand", 7, 5, Stretch<5, 3, false, SRCAND>},
    {"stretch part", 21, 9, StretchPart},
    {"stretch both back", 21, 13, StretchBothBack},
    {"stretch from the right 13x11", 15, 13, StretchFromTheOtherEnd<13, 11, true>},
    {"stretch from the right 5x3", 7, 5, StretchFromTheOtherEnd<5, 3, true>},
    {"stretch from the bottom 13x11", 15, 13, StretchFromTheOtherEnd<13, 11, false>},
    {"stretch from the bottom 8x6", 10, 8, StretchFromTheOtherEnd<8, 6, false>},
    {"alpha blend 13x11", 15, 13, Blend<13, 11>},
    {"alpha blend 5x3", 7, 5, Blend<5, 3>},
    {"alpha blend 4x3", 6, 5, Blend<4, 3>},
    ICON(false, DI_NORMAL, 0),
    ICON(false, DI_NORMAL, 16),
    ICON(false, DI_IMAGE, 16),
    ICON(false, DI_MASK, 16),
    ICON(false, DI_NORMAL, 24),
    ICON(true, DI_NORMAL, 16),
    ICON(true, DI_IMAGE, 16),
    ICON(true, DI_MASK, 16),
    ICON(true, DI_NORMAL, 24),
    ICON(false, DI_IMAGE, 11),
    ICON(false, DI_MASK, 11),
    ICON(false, DI_NORMAL, 11),
    ICON(true, DI_IMAGE, 11),
    ICON(true, DI_NORMAL, 11),
    ICON(false, DI_IMAGE, 8),
    ICON(false, DI_MASK, 8),
};

// The raster operation of pattern, source and destination bits (the code's bit
// 4P + 2S + D gives the result), as the operation codes are defined.
uint32_t Rop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d) {
    uint32_t result = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int index = int((p >> bit) & 1) * 4 + int((s >> bit) & 1) * 2 + int((d >> bit) & 1);
        result |= uint32_t((code >> index) & 1) << bit;
    }
    return result;
}

// Every one of the 256 operations, the source overlapping the destination both ways: each
// pixel comes from the source and destination as they were before the blit, as on Windows.
WIN32_TEST(BlitScenes, OverlappingOperationsReadThePixelsAsTheyWere) {
    std::string wrong;
    for (int code = 0; code < 256; ++code) {
        for (int way = 0; way < 2; ++way) {
            Canvas canvas(14, 10);
            Pattern(canvas, 14, 10);
            std::vector<uint32_t> before(canvas.bits, canvas.bits + 140);
            HBRUSH pattern = CreateSolidBrush(RGB(255, 128, 0));
            HGDIOBJ old = SelectObject(canvas.dc, pattern);
            const int dx = way ? 0 : 3, dy = way ? 0 : 2, sx = way ? 3 : 0, sy = way ? 2 : 0;
            BitBlt(canvas.dc, dx, dy, 10, 7, canvas.dc, sx, sy, DWORD(code) << 16);
            SelectObject(canvas.dc, old);
            DeleteObject(pattern);
            bool same = true;
            for (int y = 0; y < 7; ++y) {
                for (int x = 0; x < 10; ++x) {
                    const uint32_t expected = Rop3(uint8_t(code), 0x00FF8000u, before[size_t((sy + y) * 14 + sx + x)],
                                                   before[size_t((dy + y) * 14 + dx + x)]);
                    same = same && (canvas.At(dx + x, dy + y) & 0xFFFFFF) == (expected & 0xFFFFFF);
                }
            }
            if (!same)
                wrong += std::to_string(code) + (way ? " up left\n" : " down right\n");
        }
    }
    // Wine reads pixels it already wrote for 85 of the operations when the rectangles overlap
    // (from another DC it gets all 256 right); Windows reads none.
    if (!Win32Check::UnderWine())
        WIN32_CHECK_EQ(wrong, std::string());
}

WIN32_TEST(BlitScenes, AgreeWithWine) {
    CheckSheet("blits-sheet.txt", std::vector<Scene>(std::begin(kScenes), std::end(kScenes)));
}

}  // namespace
