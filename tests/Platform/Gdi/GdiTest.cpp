// GDI: DIB sections, raster operations, colour keys, alpha, regions and clipping.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Gdi/Gdi.h"
#include "Platform/Gdi/Win32/Canvas.h"
#include "Platform/Window/Window.h"

namespace {

// The third argument chooses the row order: true is bottom-up. Through the device context both
// canvases behave alike, and only their memory differs. Column 4 is the first one outside a width
// of 4.
TEST(Gdi, DibSectionsKeepTheirRowOrderAndColourLayout) {
    Canvas up(4, 3, true);
    Canvas down(4, 3, false);
    for (Canvas* canvas : {&up, &down}) {
        EXPECT_EQ(SetPixel(canvas->dc, 1, 0, RGB(0x11, 0x22, 0x33)), RGB(0x11, 0x22, 0x33));
        EXPECT_EQ(GetPixel(canvas->dc, 1, 0), RGB(0x11, 0x22, 0x33));
        EXPECT_EQ(GetPixel(canvas->dc, 4, 0), CLR_INVALID);
    }
    // Bottom-up: the top row is the last in memory. Bytes are blue, green, red, reserved.
    EXPECT_EQ(up.bits[2 * 4 + 1], 0x00112233u);
    // A COLORREF has red in its lowest byte, so this colour is 0x00332211 as an argument but
    // 0x00112233 in the bitmap's memory. Top-down, the pixel at (1, 0) is at index 1; bottom-up
    // with three rows it is at 2 * 4 + 1 = 9.
    EXPECT_EQ(down.bits[1], 0x00112233u);
    BITMAP info;
    // On success the return value is the number of bytes written to the record.
    ASSERT_EQ(GetObjectW(up.bitmap, sizeof info, &info), int(sizeof info));
    EXPECT_EQ(info.bmWidth, 4);
    EXPECT_EQ(info.bmHeight, 3);
    EXPECT_EQ(info.bmBitsPixel, 32);
    EXPECT_EQ(info.bmBits, up.bits);
    EXPECT_FALSE(DeleteObject(up.bitmap));  // still selected
}

// Each operation works bit by bit on the whole 32-bit word, the reserved byte included: NOTSRCCOPY
// turns 0x00F0CC55 into 0xFF0F33AA. SRCINVERT gives 0x00F0CC55 ^ 0x003C0FAA = 0x00CCC3FF.
TEST(Gdi, RasterOperationsCombineSourcePatternAndDestination) {
    const uint32_t s = 0x00F0CC55u;
    const uint32_t d = 0x003C0FAAu;
    const uint32_t p = 0x00123456u;
    struct Case {
        DWORD rop;
        uint32_t expected;
    };
    const Case cases[] = {
        {SRCCOPY, s},         {SRCPAINT, s | d}, {SRCAND, s & d},          {SRCINVERT, s ^ d},
        {SRCERASE, s & ~d},   {NOTSRCCOPY, ~s},  {NOTSRCERASE, ~(s | d)},  {MERGECOPY, p & s},
        {MERGEPAINT, ~s | d}, {PATCOPY, p},      {PATPAINT, p | ~s | d},   {PATINVERT, p ^ d},
        {DSTINVERT, ~d},      {BLACKNESS, 0},    {WHITENESS, 0xFFFFFFFFu},
    };
    Canvas source(2, 2);
    Canvas dest(2, 2);
    for (const Case& c : cases) {
        // Filled again for each case, because the previous operation has changed the destination.
        std::fill(source.bits, source.bits + 4, s);
        std::fill(dest.bits, dest.bits + 4, d);
        // The same colour as p: the brush takes a COLORREF, while p is written in the order of the
        // bitmap's memory.
        HBRUSH pattern = CreateSolidBrush(RGB(0x12, 0x34, 0x56));
        HGDIOBJ old = SelectObject(dest.dc, pattern);
        ASSERT_TRUE(BitBlt(dest.dc, 0, 0, 2, 2, source.dc, 0, 0, c.rop));
        // The brush must be out of the device context before it is deleted, as an object still
        // selected can't be properly freed.
        SelectObject(dest.dc, old);
        DeleteObject(pattern);
        EXPECT_EQ(dest.bits[3], c.expected) << std::hex << c.rop;
    }
}

TEST(Gdi, OverlappingCopyWithinOneBitmapMovesThePixels) {
    Canvas canvas(8, 1);
    for (int i = 0; i < 8; ++i) {
        canvas.bits[i] = uint32_t(i);
    }
    // Pixels 0 to 4 go to 2 to 6, so source and destination share 2 to 4. A plain copy from left
    // to right would read pixels it had already overwritten and give 0, 1, 0, 1, 0, 1, 0, 7.
    ASSERT_TRUE(BitBlt(canvas.dc, 2, 0, 5, 1, canvas.dc, 0, 0, SRCCOPY));
    EXPECT_EQ(std::vector<uint32_t>(canvas.bits, canvas.bits + 8), (std::vector<uint32_t>{0, 1, 0, 1, 2, 3, 4, 7}));
}

TEST(Gdi, TransparentBltLeavesOutExactlyTheKeyColour) {
    Canvas source(3, 1);
    Canvas dest(3, 1);
    source.bits[0] = 0x00FF00FFu;  // the key
    source.bits[1] = 0x00FF00FEu;  // one off: drawn
    source.bits[2] = 0xFFFF00FFu;  // the key with alpha set: still the key
    std::fill(dest.bits, dest.bits + 3, 0x00101010u);
    // The key is compared by colour only, without the top byte. Red and blue are equal in it, so
    // its number is the same in both byte orders.
    ASSERT_TRUE(TransparentBlt(dest.dc, 0, 0, 3, 1, source.dc, 0, 0, 3, 1, RGB(255, 0, 255)));
    EXPECT_EQ(dest.bits[0], 0x00101010u);
    EXPECT_EQ(dest.bits[1], 0x00FF00FEu);
    EXPECT_EQ(dest.bits[2], 0x00101010u);
    // Stretched to twice the size, each source pixel covers two.
    Canvas wide(6, 1);
    // This canvas isn't filled first, so the zeros expected are its starting pixels showing
    // through where the key was left out.
    ASSERT_TRUE(TransparentBlt(wide.dc, 0, 0, 6, 1, source.dc, 0, 0, 3, 1, RGB(255, 0, 255)));
    EXPECT_EQ(std::vector<uint32_t>(wide.bits, wide.bits + 6),
              (std::vector<uint32_t>{0, 0, 0x00FF00FEu, 0x00FF00FEu, 0, 0}));
}

TEST(Gdi, AlphaBlendWithConstantAndPerPixelAlpha) {
    Canvas source(2, 1);
    Canvas dest(2, 1);
    source.bits[0] = 0x80400000u;  // premultiplied: half-covered red of 0x80
    source.bits[1] = 0x00000000u;  // fully transparent
    std::fill(dest.bits, dest.bits + 2, 0x000000FFu);
    // The constant alpha of 255 changes nothing, so only the pixel's own alpha counts. Its colour
    // is added as it is and the destination is scaled by 255 - 0x80 = 127: blue 0xFF becomes 0x7F,
    // red stays 0x40.
    BLENDFUNCTION perPixel{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    ASSERT_TRUE(AlphaBlend(dest.dc, 0, 0, 2, 1, source.dc, 0, 0, 2, 1, perPixel));
    EXPECT_EQ(dest.bits[0], 0x8040007Fu);
    EXPECT_EQ(dest.bits[1], 0x000000FFu);
    std::fill(dest.bits, dest.bits + 2, 0x000000FFu);
    source.bits[0] = 0x00FF0000u;
    // Without AC_SRC_ALPHA the pixel's top byte is not used as coverage, and the constant weighs
    // both sides: red 255 * 64 / 255 = 64 (0x40), blue 255 * 191 / 255 = 191 (0xBF).
    BLENDFUNCTION constant{AC_SRC_OVER, 0, 64, 0};
    ASSERT_TRUE(AlphaBlend(dest.dc, 0, 0, 1, 1, source.dc, 0, 0, 1, 1, constant));
    EXPECT_EQ(dest.bits[0], 0x004000BFu);
    EXPECT_FALSE(AlphaBlend(dest.dc, 0, 0, 1, 1, source.dc, 1, 0, 2, 1, constant));  // source outside the bitmap
}

TEST(Gdi, RectangleLinesAndFocusRectangle) {
    Canvas canvas(6, 5);
    canvas.Fill(RGB(255, 255, 255));
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    HGDIOBJ oldBrush = SelectObject(canvas.dc, red);
    // The right and bottom edges are exclusive, so the box to 4 covers columns and rows 0 to 3.
    // The outline comes from the device context's default black pen and the inside from the red
    // brush.
    ASSERT_TRUE(Rectangle(canvas.dc, 0, 0, 4, 4));
    // Turns one row of pixels into letters for comparison. A colour other than the three expected
    // shows as '?', so a wrong shade can't pass for one of them.
    auto row = [&](int y) {
        std::string out;
        for (int x = 0; x < canvas.width; ++x) {
            const COLORREF c = GetPixel(canvas.dc, x, y);
            out += c == 0 ? 'k' : c == RGB(255, 0, 0) ? 'r' : c == RGB(255, 255, 255) ? '.' : '?';
        }
        return out;
    };
    EXPECT_EQ(row(0), "kkkk..");
    EXPECT_EQ(row(1), "krrk..");
    EXPECT_EQ(row(3), "kkkk..");
    EXPECT_EQ(row(4), "......");
    SelectObject(canvas.dc, GetStockObject(NULL_PEN));
    canvas.Fill(RGB(255, 255, 255));
    Rectangle(canvas.dc, 0, 0, 4, 4);  // without a pen one pixel less each way
    EXPECT_EQ(row(2), "rrr...");
    EXPECT_EQ(row(3), "......");
    SelectObject(canvas.dc, GetStockObject(BLACK_PEN));
    canvas.Fill(RGB(255, 255, 255));
    // MoveToEx sets the position where LineTo starts. Ending at 6, one past the last column, is
    // what makes the line fill the whole row; from 1 to 4 only columns 1, 2 and 3 are drawn.
    MoveToEx(canvas.dc, 0, 4, nullptr);
    LineTo(canvas.dc, 6, 4);  // the last point is not drawn
    EXPECT_EQ(row(4), "kkkkkk");
    canvas.Fill(RGB(255, 255, 255));
    MoveToEx(canvas.dc, 1, 2, nullptr);
    LineTo(canvas.dc, 4, 2);
    EXPECT_EQ(row(2), ".kkk..");
    canvas.Fill(RGB(255, 255, 255));
    const RECT focus{0, 0, 6, 3};
    // The dots are where x + y is even: columns 0, 2 and 4 in the top row, and in row 1 only the
    // right edge, as 5 + 1 is even and 0 + 1 is not. They are drawn by inverting, so white turns
    // black and a second call restores it.
    DrawFocusRect(canvas.dc, &focus);
    EXPECT_EQ(row(0), "k.k.k.");
    EXPECT_EQ(row(1), ".....k");
    DrawFocusRect(canvas.dc, &focus);  // drawing it again takes it away
    EXPECT_EQ(row(0), "......");
    // Puts the first brush back so that the red one is free to be deleted.
    SelectObject(canvas.dc, oldBrush);
    DeleteObject(red);
}

// SetPixel serves as the probe for the clip: it returns CLR_INVALID for a point outside and the
// colour set for one inside. The text colour returns to its default, black.
TEST(Gdi, SaveAndRestoreBringBackObjectsColoursAndClip) {
    Canvas canvas(4, 4);
    const int saved = SaveDC(canvas.dc);
    SetTextColor(canvas.dc, RGB(1, 2, 3));
    IntersectClipRect(canvas.dc, 0, 0, 2, 2);
    EXPECT_EQ(SetPixel(canvas.dc, 3, 3, 0), CLR_INVALID);
    EXPECT_TRUE(RestoreDC(canvas.dc, saved));
    EXPECT_EQ(GetTextColor(canvas.dc), 0u);
    EXPECT_EQ(SetPixel(canvas.dc, 3, 3, 0), 0u);
    // Restoring takes the saved state off the stack, so its number is valid for one use.
    EXPECT_FALSE(RestoreDC(canvas.dc, saved));  // used up
    EXPECT_EQ(GetDeviceCaps(canvas.dc, LOGPIXELSY), 96);
}

// The region as rows of '#' and '.', for a box of the given size.
std::vector<std::string> Rows(HRGN region, int width, int height) {
    std::vector<std::string> rows;
    // Built row by row, so the text reads as the picture does and rows[y][x] is the point (x, y).
    for (int y = 0; y < height; ++y) {
        std::string row;
        for (int x = 0; x < width; ++x) {
            row += PtInRegion(region, x, y) ? '#' : '.';
        }
        rows.push_back(row);
    }
    return rows;
}

TEST(Gdi, PolygonRegionsFollowTheFillMode) {
    // A five-pointed star drawn in one stroke: the centre is inside for WINDING only.
    const POINT star[] = {{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}};
    // The last corner is joined to the first. The stroke goes round the centre twice: not zero, so
    // inside for WINDING, but even, so outside for ALTERNATE. Near the tip at (10, 3) it goes
    // round once, which is inside for both.
    HRGN winding = CreatePolygonRgn(star, 5, WINDING);
    HRGN alternate = CreatePolygonRgn(star, 5, ALTERNATE);
    EXPECT_TRUE(PtInRegion(winding, 10, 10));
    EXPECT_FALSE(PtInRegion(alternate, 10, 10));
    EXPECT_TRUE(PtInRegion(alternate, 10, 3));  // a point of the star
    EXPECT_FALSE(PtInRegion(winding, 0, 19));
    const POINT square[] = {{1, 1}, {5, 1}, {5, 4}, {1, 4}};
    HRGN rect = CreatePolygonRgn(square, 4, ALTERNATE);
    HRGN same = CreateRectRgn(1, 1, 5, 4);
    EXPECT_TRUE(EqualRgn(rect, same));  // corners on pixel edges give the rectangle
    // A fill mode that is neither of the two gives no region, so there is nothing to delete.
    EXPECT_EQ(CreatePolygonRgn(square, 4, 7), nullptr);
    for (HRGN r : {winding, alternate, rect, same}) {
        DeleteObject(r);
    }
}

TEST(Gdi, CombineRgnTable) {
    HRGN a = CreateRectRgn(0, 0, 4, 2);
    HRGN b = CreateRectRgn(2, 1, 6, 3);
    // CombineRgn writes into an existing region and can't make one, so an empty one is prepared.
    // Its old content is replaced each time, and the cases don't depend on their order.
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    struct Case {
        int mode;
        int kind;
        std::vector<std::string> rows;
    };
    // a covers columns 0 to 3 of rows 0 and 1, b columns 2 to 5 of rows 1 and 2, so they share
    // columns 2 and 3 of row 1. RGN_DIFF takes just those two from a; RGN_COPY ignores b. A result
    // that is a single rectangle counts as simple.
    const Case cases[] = {
        {RGN_AND, SIMPLEREGION, {"......", "..##..", "......"}},
        {RGN_OR, COMPLEXREGION, {"####..", "######", "..####"}},
        {RGN_XOR, COMPLEXREGION, {"####..", "##..##", "..####"}},
        {RGN_DIFF, COMPLEXREGION, {"####..", "##....", "......"}},
        {RGN_COPY, SIMPLEREGION, {"####..", "####..", "......"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.kind) << c.mode;
        EXPECT_EQ(Rows(out, 6, 3), c.rows) << c.mode;
    }
    // Shares no point with a: the intersection is empty, and the union is two separate rectangles
    // whose bounding box spans the gap between them.
    HRGN far = CreateRectRgn(10, 10, 12, 12);
    EXPECT_EQ(CombineRgn(out, a, far, RGN_AND), NULLREGION);
    RECT box;
    EXPECT_EQ(CombineRgn(out, a, far, RGN_OR), COMPLEXREGION);
    EXPECT_EQ(GetRgnBox(out, &box), COMPLEXREGION);
    EXPECT_TRUE(EqualRect(&box, std::vector<RECT>{{0, 0, 12, 12}}.data()));
    for (HRGN r : {a, b, out, far}) {
        DeleteObject(r);
    }
}

// The ellipse fills its box without the right column and the bottom row.
TEST(Gdi, EllipticRegionIsSymmetricAndInsideItsBox) {
    HRGN ellipse = CreateEllipticRgn(0, 0, 10, 6);
    // Sampled two columns and one row beyond the box, so that points outside it would show.
    const std::vector<std::string> rows = Rows(ellipse, 12, 7);
    for (size_t y = 0; y < 5; ++y) {
        EXPECT_EQ(rows[y], rows[4 - y]);
        // Skips the three empty columns 9 to 11 from the right and reads columns 8 down to 0,
        // giving the left nine columns in reverse.
        std::string mirrored(rows[y].rbegin() + 3, rows[y].rend());
        EXPECT_EQ(rows[y].substr(0, 9), mirrored);
        EXPECT_EQ(rows[y].substr(9), "...");
    }
    EXPECT_EQ(rows[5], "............");
    EXPECT_EQ(rows[2].substr(0, 9), "#########");
    EXPECT_FALSE(PtInRegion(ellipse, 0, 0));
    DeleteObject(ellipse);
}

// After a successful SetWindowRgn the window owns the region, and the handle must not be used or
// deleted by the caller. That is why the clean-up deletes only the copy.
TEST(Gdi, WindowRegionClipsDrawingAndBelongsToTheWindow) {
    HWND window = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, 8, 8, nullptr, nullptr, nullptr, nullptr);
    HRGN region = CreateRectRgn(2, 2, 6, 6);
    EXPECT_EQ(SetWindowRgn(window, region, FALSE), 1);
    EXPECT_EQ(GetObjectType(region), 0u);  // the window took it
    HDC dc = GetDC(window);
    EXPECT_EQ(SetPixel(dc, 1, 1, RGB(255, 0, 0)), CLR_INVALID);
    EXPECT_EQ(SetPixel(dc, 3, 3, RGB(255, 0, 0)), RGB(255, 0, 0));
    RECT clip;
    // The clip is in the window's own coordinates and equals the region, although the window is 8
    // by 8.
    EXPECT_EQ(GetClipBox(dc, &clip), SIMPLEREGION);
    const RECT expected{2, 2, 6, 6};
    EXPECT_TRUE(EqualRect(&clip, &expected));
    ReleaseDC(window, dc);
    // GetWindowRgn copies into a region that must already exist, and the caller keeps owning it.
    HRGN copy = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetWindowRgn(window, copy), SIMPLEREGION);
    EXPECT_TRUE(PtInRegion(copy, 5, 5));
    // A null region removes the clipping, after which there is none to copy and GetWindowRgn
    // reports ERROR.
    EXPECT_EQ(SetWindowRgn(window, nullptr, TRUE), 1);
    EXPECT_EQ(GetWindowRgn(window, copy), ERROR);
    DeleteObject(copy);
    DestroyWindow(window);
}

TEST(Gdi, ChildDrawingStaysInsideTheChild) {
    HWND parent = CreateWindowExW(0, u"Static", nullptr, WS_POPUP, 0, 0, 20, 20, nullptr, nullptr, nullptr, nullptr);
    HWND child = CreateWindowExW(0, u"Static", nullptr, WS_CHILD, 5, 5, 4, 4, parent, nullptr, nullptr, nullptr);
    HDC parentDC = GetDC(parent);
    const RECT all{0, 0, 20, 20};
    FillRect(parentDC, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    HDC dc = GetDC(child);
    // Reaches past the child on all sides; in the child's coordinates, which start at its own
    // corner, only 0 to 4 remains.
    RECT big{-10, -10, 30, 30};
    FillRect(dc, &big, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    RECT clip;
    GetClipBox(dc, &clip);
    const RECT expected{0, 0, 4, 4};
    EXPECT_TRUE(EqualRect(&clip, &expected));
    ReleaseDC(child, dc);
    // The point (6, 6) lies under the child, at its (1, 1), where black was just painted.
    EXPECT_EQ(GetPixel(parentDC, 6, 6), RGB(255, 255, 255));  // the parent's own picture is untouched
    ReleaseDC(parent, parentDC);
    // Destroying the parent destroys its child too, so the child needs no call of its own.
    DestroyWindow(parent);
}

TEST(Gdi, StockObjectsSurviveDeleteAndBadHandlesFail) {
    HGDIOBJ white = GetStockObject(WHITE_BRUSH);
    // Deleting a stock object reports success but leaves it in place, so shared code may delete a
    // brush without knowing where it came from.
    EXPECT_TRUE(DeleteObject(white));
    EXPECT_EQ(GetObjectType(white), DWORD(OBJ_BRUSH));
    EXPECT_EQ(GetStockObject(99), nullptr);
    HDC dc = CreateCompatibleDC(nullptr);
    EXPECT_EQ(GetObjectType(dc), DWORD(OBJ_MEMDC));
    EXPECT_EQ(SelectObject(dc, reinterpret_cast<HGDIOBJ>(uintptr_t(0x42))), nullptr);
    // The handle is used once more below on purpose: a deleted device context must make drawing
    // fail.
    DeleteDC(dc);
    EXPECT_FALSE(BitBlt(dc, 0, 0, 1, 1, nullptr, 0, 0, SRCCOPY));
}

}  // namespace
