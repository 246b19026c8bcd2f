// One GDI scene drawn into a DIB section: blits with every common raster operation, colour
// keys, alpha, fills, lines, rectangles, window-region shapes (an octagon and a 17-point
// rounded polygon) and PtInRegion on a grid. The reference picture is wine's: under wine the
// test checks that wine still draws it, on Linux that the stand-in draws the same pixels.
// HX_WRITE_SCENE=<file> writes the picture drawn instead (how the reference was made, under
// wine). Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/SceneSheet.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace SceneSheet;

namespace {

// Paints a fixed sequence of GDI calls into a Canvas and compares its memory with a stored bitmap,
// then does the same for hit tests on two regions with a stored text grid. Draw makes the picture,
// and WriteBmp and ReadBmp share a fixed 54-byte header layout. Setting HX_WRITE_SCENE turns both
// tests from comparing to writing. The size, the order of drawing and the coordinates are all part
// of the reference, so changing one means writing it again.
const int kWidth = 160;
const int kHeight = 120;

// FillRgn takes the brush as an argument, so the DC's selected brush is untouched. The region
// stays the caller's to delete.
void FillRegion(HDC dc, HRGN region, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRgn(dc, region, brush);
    DeleteObject(brush);
}

// The octagon and the 17-point rounded shape the skinned frames cut their windows to.
HRGN Octagon(int x, int y) {
    // A 40x40 box with 10 pixels cut off each corner, listed clockwise from the top edge. The
    // caller deletes the region.
    const POINT corners[] = {{x + 10, y},      {x + 30, y},      {x + 40, y + 10}, {x + 40, y + 30},
                             {x + 30, y + 40}, {x + 10, y + 40}, {x, y + 30},      {x, y + 10}};
    return CreatePolygonRgn(corners, 8, ALTERNATE);
}

HRGN Rounded(int x, int y) {
    // The last points run back and forth along the top edge (x + 2, x + 20, x + 3, x + 4) and end
    // on the first one, so they add no area. The count passed below must match the list.
    const POINT corners[] = {{x + 4, y},       {x + 36, y},      {x + 39, y + 1}, {x + 40, y + 4}, {x + 40, y + 36},
                             {x + 39, y + 39}, {x + 36, y + 40}, {x + 4, y + 40}, {x + 1, y + 39}, {x, y + 36},
                             {x, y + 20},      {x, y + 4},       {x + 1, y + 1},  {x + 2, y},      {x + 20, y},
                             {x + 3, y},       {x + 4, y}};
    return CreatePolygonRgn(corners, 17, WINDING);
}

void Draw(Canvas& scene) {
    HDC dc = scene.dc;
    Fill(dc, 0, 0, kWidth, kHeight, RGB(200, 210, 220));
    Canvas source(16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Red grows with x, green with y, and blue is their XOR: pixel (3, 5) is 0x00305060.
            // The largest value is 15 * 16 = 240, so no channel spills into the next.
            source.bits[y * 16 + x] = ((x * 16u) << 16) | ((y * 16u) << 8) | ((x ^ y) * 16u);
        }
    }
    // Index 17 is pixel (1, 1). Magenta reads the same in the DIB's red-first value and in a
    // COLORREF, so it matches RGB(255, 0, 255) below.
    source.bits[0] = source.bits[17] = 0x00FF00FFu;  // key pixels
    const DWORD rops[] = {SRCCOPY,    SRCPAINT, SRCAND,   SRCINVERT, SRCERASE,  NOTSRCCOPY, NOTSRCERASE, MERGECOPY,
                          MERGEPAINT, PATCOPY,  PATPAINT, PATINVERT, DSTINVERT, BLACKNESS,  WHITENESS};
    HBRUSH pattern = CreateSolidBrush(RGB(255, 128, 0));
    HGDIOBJ oldBrush = SelectObject(dc, pattern);
    for (int i = 0; i < 15; ++i) {
        // Eight tiles to a row, 16 pixels wide with a gap of 2: i = 9 (PATCOPY) lands at (20, 20).
        // The loop's 15 must match the table.
        BitBlt(dc, 2 + (i % 8) * 18, 2 + (i / 8) * 18, 16, 16, source.dc, 0, 0, rops[i]);
    }
    SelectObject(dc, oldBrush);
    DeleteObject(pattern);
    TransparentBlt(dc, 2, 40, 16, 16, source.dc, 0, 0, 16, 16, RGB(255, 0, 255));
    // Doubled in size, so the keyed pixel (0, 0) leaves a 2x2 square of background at (20, 40).
    TransparentBlt(dc, 20, 40, 32, 32, source.dc, 0, 0, 16, 16, RGB(255, 0, 255));
    Canvas alpha(16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Alpha runs from 0 to 255 across the row. AlphaBlend expects premultiplied colour, so
            // each channel is scaled by it: at x = 8, alpha is 136 and red 136 * 200 / 255 = 106.
            const uint32_t a = uint32_t(x * 17);
            alpha.bits[y * 16 + x] = (a << 24) | ((a * 200 / 255) << 16) | ((a * uint32_t(y * 16) / 255) << 8);
        }
    }
    AlphaBlend(dc, 56, 40, 16, 16, alpha.dc, 0, 0, 16, 16, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    // The constant 128 scales the per-pixel alpha as well. The next call has no AC_SRC_ALPHA, so
    // 100 alone weighs the whole source, whose top byte is zero.
    AlphaBlend(dc, 74, 40, 16, 16, alpha.dc, 0, 0, 16, 16, BLENDFUNCTION{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA});
    AlphaBlend(dc, 92, 40, 16, 16, source.dc, 0, 0, 16, 16, BLENDFUNCTION{AC_SRC_OVER, 0, 100, 0});
    HBRUSH red = CreateSolidBrush(RGB(220, 30, 30));
    HPEN blue = CreatePen(PS_SOLID, 1, RGB(20, 20, 200));
    oldBrush = SelectObject(dc, red);
    HGDIOBJ oldPen = SelectObject(dc, blue);
    Rectangle(dc, 112, 40, 130, 56);
    SelectObject(dc, GetStockObject(NULL_PEN));
    Rectangle(dc, 134, 40, 152, 56);
    SelectObject(dc, blue);
    MoveToEx(dc, 112, 60, nullptr);
    // LineTo leaves out its end point, so this covers x from 112 to 151.
    LineTo(dc, 152, 60);
    MoveToEx(dc, 112, 62, nullptr);
    LineTo(dc, 112, 72);
    // The pen and brush must be out of the DC before they are deleted.
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(red);
    DeleteObject(blue);
    HRGN octagon = Octagon(2, 76);
    HRGN rounded = Rounded(48, 76);
    FillRegion(dc, octagon, RGB(30, 140, 60));
    FillRegion(dc, rounded, RGB(140, 60, 160));
    // CombineRgn needs an existing region to write its result into; an empty one will do.
    HRGN both = CreateRectRgn(0, 0, 0, 0);
    HRGN moved = Octagon(100, 76);
    // Overlaps the octagon, and the XOR leaves that overlap unpainted. The box reaches y = 126,
    // past the bitmap's 120 rows, so clipping is covered too.
    HRGN box = CreateRectRgn(110, 86, 150, 126);
    CombineRgn(both, moved, box, RGN_XOR);
    FillRegion(dc, both, RGB(20, 20, 20));
    DeleteObject(octagon);
    DeleteObject(rounded);
    DeleteObject(both);
    DeleteObject(moved);
    DeleteObject(box);
}

// A top-down 32-bit BMP.
bool WriteBmp(const std::string& path, const uint32_t* pixels, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const uint32_t image = uint32_t(width * height * 4);
    // Writes the low byte first, as BMP fields are stored, whatever the host's byte order.
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            std::fputc(int((value >> (8 * i)) & 0xFF), file);
    };
    std::fputc('B', file);
    std::fputc('M', file);
    // The pixels start after 14 + 40 = 54 bytes of headers. For 160x120 the image takes 76800
    // bytes and the file 76854.
    put(54 + image, 4), put(0, 4), put(54, 4);
    // The negative height marks the rows as top-down, the order in which Canvas keeps them by
    // default.
    put(40, 4), put(uint32_t(width), 4), put(uint32_t(-height), 4), put(1, 2), put(32, 2), put(0, 4), put(image, 4);
    put(0, 4), put(0, 4), put(0, 4), put(0, 4);
    const bool written = std::fwrite(pixels, 4, size_t(width * height), file) == size_t(width * height);
    // fclose comes first in the condition, so the file is closed even after a short write, and a
    // failed flush also counts as failure.
    return std::fclose(file) == 0 && written;
}

bool ReadBmp(const std::string& path, std::vector<uint32_t>* pixels, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    pixels->assign(size_t(width * height), 0);
    // Skips the headers without checking them, so the file must have the size and layout WriteBmp
    // gives it. A file that is too short returns false.
    const bool read =
        std::fseek(file, 54, SEEK_SET) == 0 && std::fread(pixels->data(), 4, pixels->size(), file) == pixels->size();
    std::fclose(file);
    return read;
}

WIN32_TEST(GdiScene, PixelsAgreeWithWinesPicture) {
    Canvas scene(kWidth, kHeight);
    Draw(scene);
    if (const char* out = std::getenv("HX_WRITE_SCENE")) {
        WIN32_REQUIRE(WriteBmp(out, scene.bits, kWidth, kHeight));
        return;
    }
    std::vector<uint32_t> reference;
    WIN32_REQUIRE(ReadBmp(DataPath("scene.bmp"), &reference, kWidth, kHeight));
    int differing = 0;
    std::string first;
    for (int i = 0; i < kWidth * kHeight; ++i) {
        // Compares the full 32 bits, so the unused top byte has to agree as well.
        if (reference[size_t(i)] != scene.bits[i]) {
            if (differing++ == 0) {
                char where[96];
                // Pixels are visited row by row: i = 325 is (5, 2), as 325 = 2 * 160 + 5.
                std::snprintf(where, sizeof where, "first at (%d, %d): %08x, wine %08x", i % kWidth, i / kWidth,
                              unsigned(scene.bits[i]), unsigned(reference[size_t(i)]));
                first = where;
            }
        }
    }
    WIN32_CHECK_EQ(first, std::string());
    WIN32_CHECK_EQ(differing, 0);
}

// PtInRegion over a grid of the two window shapes, as rows of '#' and '.'.
WIN32_TEST(GdiScene, PtInRegionGridOfTheWindowShapes) {
    HRGN octagon = Octagon(0, 0);
    HRGN rounded = Rounded(0, 0);
    std::string grid;
    // Fifteen samples from -1 to 41, so the first and last rows and columns fall outside the
    // 40-pixel shapes.
    for (int y = -1; y <= 41; y += 3) {
        for (int x = -1; x <= 41; x += 3)
            grid += PtInRegion(octagon, x, y) ? '#' : '.';
        grid += ' ';
        for (int x = -1; x <= 41; x += 3)
            grid += PtInRegion(rounded, x, y) ? '#' : '.';
        grid += '\n';
    }
    DeleteObject(octagon);
    DeleteObject(rounded);
    // Here the variable is just a switch: its value is not used as a path, and the grid goes to
    // regions.txt.
    if (std::getenv("HX_WRITE_SCENE")) {
        WIN32_REQUIRE(WriteText(DataPath("regions.txt"), grid));
        return;
    }
    std::string expected;
    WIN32_REQUIRE(ReadText(DataPath("regions.txt"), &expected));
    WIN32_CHECK_EQ(grid, expected);
}

}  // namespace
