// One GDI scene drawn into a DIB section: blits with every common raster operation, colour
// keys, alpha, fills, lines, rectangles, window-region shapes (an octagon and a 17-point
// rounded polygon) and PtInRegion on a grid. The reference picture is wine's: under wine the
// test checks that wine still draws it, on Linux that the stand-in draws the same pixels.
// HX_WRITE_SCENE=<file> writes the picture drawn instead (how the reference was made, under
// wine). Builds for the stand-in and for wine.
#include "wine/Win32Check.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef _WIN32
#include "Platform/Gdi.h"
#include "Platform/Window.h"
#endif

using namespace Win32Check;

namespace {

// The stored picture has to have exactly these dimensions. ReadBmp takes them from here and not
// from the file, so a change means writing the reference again.
const int kWidth = 160;
const int kHeight = 120;

// Owns a memory DC with a 32-bit bitmap selected into it, and gives direct access to its pixels
// through bits. That pointer is good only while the bitmap lives. It is handed on by reference,
// since a copy would release the same handles a second time.
struct Dib {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint32_t* bits = nullptr;
    int width;
    int height;

    Dib(int w, int h) : width(w), height(h) {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        // A negative height makes the rows run from the top down, so pixel (x, y) is bits[y *
        // width + x]. At 32 bits a pixel the rows need no padding.
        info.bmiHeader.biHeight = -h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        void* memory = nullptr;
        bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &memory, nullptr, 0);
        bits = static_cast<uint32_t*>(memory);
        dc = CreateCompatibleDC(nullptr);
        // The bitmap the DC came with is kept, because it has to be put back before ours can be
        // deleted.
        previous = SelectObject(dc, bitmap);
    }
    ~Dib() {
        // The order matters: a bitmap cannot be deleted while it is selected into a DC, so the old
        // one goes back first.
        SelectObject(dc, previous);
        DeleteDC(dc);
        DeleteObject(bitmap);
    }
};

// The right and bottom edges are not painted: l = 0 and r = 160 covers columns 0 to 159. FillRect
// takes the brush as an argument, so nothing has to be selected or put back.
void Fill(HDC dc, int l, int t, int r, int b, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    RECT rect{l, t, r, b};
    FillRect(dc, &rect, brush);
    DeleteObject(brush);
}

// Deletes only its own brush. The region stays with the caller, who has to delete it.
void FillRegion(HDC dc, HRGN region, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRgn(dc, region, brush);
    DeleteObject(brush);
}

// The octagon and the 17-point rounded shape the skinned frames cut their windows to.
HRGN Octagon(int x, int y) {
    // A square of 40 by 40 with 10 pixels cut from each corner. The caller owns the region that is
    // returned.
    const POINT corners[] = {{x + 10, y},      {x + 30, y},      {x + 40, y + 10}, {x + 40, y + 30},
                             {x + 30, y + 40}, {x + 10, y + 40}, {x, y + 30},      {x, y + 10}};
    return CreatePolygonRgn(corners, 8, ALTERNATE);
}

HRGN Rounded(int x, int y) {
    // The outline is not a plain one: (x, y + 20) lies in the middle of the straight left side,
    // the top edge runs out to x + 20 and back to x + 3, and the last point repeats the first. The
    // region code has to cope with edges that double back and with points that add no area.
    const POINT corners[] = {{x + 4, y},       {x + 36, y},      {x + 39, y + 1}, {x + 40, y + 4}, {x + 40, y + 36},
                             {x + 39, y + 39}, {x + 36, y + 40}, {x + 4, y + 40}, {x + 1, y + 39}, {x, y + 36},
                             {x, y + 20},      {x, y + 4},       {x + 1, y + 1},  {x + 2, y},      {x + 20, y},
                             {x + 3, y},       {x + 4, y}};
    return CreatePolygonRgn(corners, 17, WINDING);
}

// Each group of calls has its own place in the picture. Every brush and pen is taken out of the DC
// before it is deleted. Any change to a position, colour or order here can change pixels and so
// calls for a new reference.
void Draw(Dib& scene) {
    HDC dc = scene.dc;
    Fill(dc, 0, 0, kWidth, kHeight, RGB(200, 210, 220));
    Dib source(16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            // Red grows with x, green with y, and blue follows x ^ y. At x = 3, y = 5 that is 48,
            // 80 and 96, or 0x00305060. The largest value is 15 * 16 = 240, so no channel spills
            // into the next, and the top byte stays 0.
            source.bits[y * 16 + x] = ((x * 16u) << 16) | ((y * 16u) << 8) | ((x ^ y) * 16u);
        }
    }
    // Pixels (0, 0) and (1, 1). Magenta reads the same in the bitmap's order and in a COLORREF,
    // where red and blue change places, so it matches the RGB(255, 0, 255) key below.
    source.bits[0] = source.bits[17] = 0x00FF00FFu;  // key pixels
    const DWORD rops[] = {SRCCOPY,    SRCPAINT, SRCAND,   SRCINVERT, SRCERASE,  NOTSRCCOPY, NOTSRCERASE, MERGECOPY,
                          MERGEPAINT, PATCOPY,  PATPAINT, PATINVERT, DSTINVERT, BLACKNESS,  WHITENESS};
    HBRUSH pattern = CreateSolidBrush(RGB(255, 128, 0));
    // Some of the operations, such as PATCOPY, PATINVERT and MERGECOPY, mix in the brush selected
    // into the target DC, so it has to be in place before the loop.
    HGDIOBJ oldBrush = SelectObject(dc, pattern);
    for (int i = 0; i < 15; ++i) {
        // Eight tiles a row, 18 pixels apart, which leaves a gap of 2. The tile with i = 9 lands
        // at (20, 20).
        BitBlt(dc, 2 + (i % 8) * 18, 2 + (i / 8) * 18, 16, 16, source.dc, 0, 0, rops[i]);
    }
    SelectObject(dc, oldBrush);
    DeleteObject(pattern);
    TransparentBlt(dc, 2, 40, 16, 16, source.dc, 0, 0, 16, 16, RGB(255, 0, 255));
    // The same key again, now stretched to twice the size, which also tests how the source pixels
    // are picked.
    TransparentBlt(dc, 20, 40, 32, 32, source.dc, 0, 0, 16, 16, RGB(255, 0, 255));
    Dib alpha(16, 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const uint32_t a = uint32_t(x * 17);
            // AC_SRC_ALPHA expects colours already multiplied by their alpha, so no channel may
            // exceed it. At x = 5, y = 8 the alpha is 85, red is 85 * 200 / 255 = 66 and green 85
            // * 128 / 255 = 42.
            alpha.bits[y * 16 + x] = (a << 24) | ((a * 200 / 255) << 16) | ((a * uint32_t(y * 16) / 255) << 8);
        }
    }
    // With a constant of 255 only the alpha of each pixel counts, and 128 in the next call weakens
    // that by about half. The third call has no AC_SRC_ALPHA, so the source's zero top byte is
    // ignored and 100 applies to the whole tile.
    AlphaBlend(dc, 56, 40, 16, 16, alpha.dc, 0, 0, 16, 16, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
    AlphaBlend(dc, 74, 40, 16, 16, alpha.dc, 0, 0, 16, 16, BLENDFUNCTION{AC_SRC_OVER, 0, 128, AC_SRC_ALPHA});
    AlphaBlend(dc, 92, 40, 16, 16, source.dc, 0, 0, 16, 16, BLENDFUNCTION{AC_SRC_OVER, 0, 100, 0});
    HBRUSH red = CreateSolidBrush(RGB(220, 30, 30));
    HPEN blue = CreatePen(PS_SOLID, 1, RGB(20, 20, 200));
    oldBrush = SelectObject(dc, red);
    HGDIOBJ oldPen = SelectObject(dc, blue);
    Rectangle(dc, 112, 40, 130, 56);
    // Without a visible pen the rectangle has no outline, and GDI fills it one pixel narrower and
    // lower than with one.
    SelectObject(dc, GetStockObject(NULL_PEN));
    Rectangle(dc, 134, 40, 152, 56);
    SelectObject(dc, blue);
    MoveToEx(dc, 112, 60, nullptr);
    // LineTo leaves out its end point, so this line covers columns 112 to 151.
    LineTo(dc, 152, 60);
    MoveToEx(dc, 112, 62, nullptr);
    LineTo(dc, 112, 72);
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(red);
    DeleteObject(blue);
    HRGN octagon = Octagon(2, 76);
    HRGN rounded = Rounded(48, 76);
    FillRegion(dc, octagon, RGB(30, 140, 60));
    FillRegion(dc, rounded, RGB(140, 60, 160));
    // CombineRgn writes into a region that already exists, so an empty one is made to receive the
    // result.
    HRGN both = CreateRectRgn(0, 0, 0, 0);
    HRGN moved = Octagon(100, 76);
    HRGN box = CreateRectRgn(110, 86, 150, 126);
    // The octagon spans 100 to 140 across and 76 to 116 down, and the box overlaps its lower
    // right. XOR leaves that overlap unpainted. The box reaches down to 126, past the picture's
    // 120 rows, so clipping at the bottom edge is tested too.
    CombineRgn(both, moved, box, RGN_XOR);
    FillRegion(dc, both, RGB(20, 20, 20));
    DeleteObject(octagon);
    DeleteObject(rounded);
    DeleteObject(both);
    DeleteObject(moved);
    DeleteObject(box);
}

std::string DataPath(const char* name) {
    // Without the variable the path is relative, so the test has to be started from the folder
    // that holds tests/data.
    const char* data = std::getenv("HX_TEST_DATA");
    std::string path = std::string(data ? data : "tests/data") + "/Platform/Win32Gdi/" + name;
#ifdef _WIN32
    // Only an absolute Unix path gets the drive letter; a relative one works under wine as it is.
    if (!path.empty() && path[0] == '/')
        path = "Z:" + path;  // wine's drive of the Unix root
#endif
    return path;
}

// A top-down 32-bit BMP.
bool WriteBmp(const std::string& path, const uint32_t* pixels, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const uint32_t image = uint32_t(width * height * 4);
    // Writes the lowest byte first, whatever the machine's own order: put(54, 4) gives the bytes
    // 36 00 00 00 in hex.
    auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            std::fputc(int((value >> (8 * i)) & 0xFF), file);
    };
    std::fputc('B', file);
    std::fputc('M', file);
    // The pixels start at 54, which is the 14 bytes of the file header plus the 40 of the info
    // header.
    put(54 + image, 4), put(0, 4), put(54, 4);
    // The negative height marks the rows as running from the top down, so the bitmap's memory can
    // be written without turning it over.
    put(40, 4), put(uint32_t(width), 4), put(uint32_t(-height), 4), put(1, 2), put(32, 2), put(0, 4), put(image, 4);
    put(0, 4), put(0, 4), put(0, 4), put(0, 4);
    const bool written = std::fwrite(pixels, 4, size_t(width * height), file) == size_t(width * height);
    // The file is closed first, so this happens even after a short write, and an error that shows
    // only when buffers are flushed counts as a failure.
    return std::fclose(file) == 0 && written;
}

// Skips 54 bytes and reads the pixels without looking at the header, so it suits only files laid
// out as WriteBmp does. A file with too few pixels fails; bytes after them are not noticed.
bool ReadBmp(const std::string& path, std::vector<uint32_t>* pixels, int width, int height) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    pixels->assign(size_t(width * height), 0);
    const bool read =
        std::fseek(file, 54, SEEK_SET) == 0 && std::fread(pixels->data(), 4, pixels->size(), file) == pixels->size();
    std::fclose(file);
    return read;
}

WIN32_TEST(GdiScene, PixelsAgreeWithWinesPicture) {
    Dib scene(kWidth, kHeight);
    Draw(scene);
    // Here the variable's value is the file to write. Nothing is compared in such a run.
    if (const char* out = std::getenv("HX_WRITE_SCENE")) {
        WIN32_REQUIRE(WriteBmp(out, scene.bits, kWidth, kHeight));
        return;
    }
    std::vector<uint32_t> reference;
    WIN32_REQUIRE(ReadBmp(DataPath("scene.bmp"), &reference, kWidth, kHeight));
    int differing = 0;
    std::string first;
    for (int i = 0; i < kWidth * kHeight; ++i) {
        // All 32 bits are compared, so a difference in the unused top byte counts as well.
        if (reference[size_t(i)] != scene.bits[i]) {
            // Only the first difference is described, though all are counted. Index 165 is
            // reported as (5, 1).
            if (differing++ == 0) {
                char where[96];
                std::snprintf(where, sizeof where, "first at (%d, %d): %08x, wine %08x", i % kWidth, i / kWidth,
                              unsigned(scene.bits[i]), unsigned(reference[size_t(i)]));
                first = where;
            }
        }
    }
    // The text is checked ahead of the count, so that a failure shows the place and both values.
    WIN32_CHECK_EQ(first, std::string());
    WIN32_CHECK_EQ(differing, 0);
}

// PtInRegion over a grid of the two window shapes, as rows of '#' and '.'.
WIN32_TEST(GdiScene, PtInRegionGridOfTheWindowShapes) {
    HRGN octagon = Octagon(0, 0);
    HRGN rounded = Rounded(0, 0);
    std::string grid;
    // The 15 steps from -1 to 41 start just outside the shapes and end just outside, so each row
    // samples both edges. A line is 15 marks for the octagon, a space and 15 for the rounded
    // shape.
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
    std::string expected;
    FILE* file = std::fopen(DataPath("regions.txt").c_str(), "rb");
    // Here the variable only switches to writing. Its value is not used, and the grid goes to
    // regions.txt in the data folder.
    if (std::getenv("HX_WRITE_SCENE")) {
        FILE* out = std::fopen(DataPath("regions.txt").c_str(), "wb");
        WIN32_REQUIRE(out != nullptr);
        std::fputs(grid.c_str(), out);
        std::fclose(out);
        // On the first writing run there is no earlier file to close.
        if (file)
            std::fclose(file);
        return;
    }
    WIN32_REQUIRE(file != nullptr);
    // The character is kept in an int so that EOF stays distinct from a byte of 0xFF.
    for (int c; (c = std::fgetc(file)) != EOF;)
        expected += char(c);
    std::fclose(file);
    WIN32_CHECK_EQ(grid, expected);
}

}  // namespace
