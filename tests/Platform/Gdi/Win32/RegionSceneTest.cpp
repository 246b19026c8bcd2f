// Regions beside wine's: elliptic regions of the sizes skinned buttons have, polygons by both
// fill modes, combinations and rectangles given corner first, each filled and its box noted.
// Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/SceneSheet.h"

#include <algorithm>

using namespace SceneSheet;
using Win32Check::WindowsOrWine;

namespace {

// Fills the region and notes its box, its kind and how many pixels PtInRegion finds in it.
void Show(Canvas& canvas, HRGN region, std::string* facts) {
    RECT box{};
    const int kind = GetRgnBox(region, &box);
    int inside = 0;
    for (int y = -2; y < canvas.height + 2; ++y) {
        for (int x = -2; x < canvas.width + 2; ++x)
            inside += PtInRegion(region, x, y) ? 1 : 0;
    }
    char line[96];
    std::snprintf(line, sizeof line, "box %ld %ld %ld %ld kind %d inside %d\n", long(box.left), long(box.top),
                  long(box.right), long(box.bottom), kind, inside);
    *facts += line;
    HBRUSH brush = CreateSolidBrush(RGB(30, 140, 60));
    FillRgn(canvas.dc, region, brush);
    DeleteObject(brush);
    DeleteObject(region);
}

template <int L, int T, int R, int B>
void Ellipse(Canvas& canvas, std::string* facts) {
    Show(canvas, CreateEllipticRgn(L, T, R, B), facts);
}

template <int Mode>
void Star(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}};
    Show(canvas, CreatePolygonRgn(points, 5, Mode), facts);
}

void Slanted(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{2, 0}, {13, 5}, {4, 12}};
    Show(canvas, CreatePolygonRgn(points, 3, ALTERNATE), facts);
}

void Diamond(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{8, 0}, {16, 8}, {8, 16}, {0, 8}};
    Show(canvas, CreatePolygonRgn(points, 4, WINDING), facts);
}

// Two rings the other way round and a square hole: winding counts them, alternate does not.
template <int Mode>
void Nested(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{0, 0}, {16, 0}, {16, 16}, {0, 16}, {0, 0}, {4, 4}, {12, 4}, {12, 12}, {4, 12}, {4, 4}};
    Show(canvas, CreatePolygonRgn(points, 10, Mode), facts);
}

template <int Mode>
void Combined(Canvas& canvas, std::string* facts) {
    HRGN a = CreateEllipticRgn(0, 0, 14, 12);
    HRGN b = CreateEllipticRgn(6, 4, 20, 16);
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    const int kind = CombineRgn(out, a, b, Mode);
    *facts += "combine " + std::to_string(kind) + "\n";
    DeleteObject(a);
    DeleteObject(b);
    Show(canvas, out, facts);
}

// The octagon a skinned button with cut corners is cut to (s the cut, w x h the button).
template <int W, int H, int S>
void ButtonOctagon(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{0, S},         {S, 0},         {W - S, 0}, {W, S},
                            {W, H - S - 1}, {W - S, H - 1}, {S, H - 1}, {0, H - S - 1}};
    Show(canvas, CreatePolygonRgn(points, 8, WINDING), facts);
}

// Two triangles meeting in a point, crossing edges, by both modes.
template <int Mode>
void BowTie(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{1, 1}, {15, 11}, {15, 1}, {1, 11}};
    Show(canvas, CreatePolygonRgn(points, 4, Mode), facts);
}

// A polygon partly at negative coordinates, with a repeated and a collinear point, moved.
void MovedPolygon(Canvas& canvas, std::string* facts) {
    const POINT points[] = {{-4, -2}, {6, -2}, {6, -2}, {11, 3}, {16, 8}, {2, 12}};
    HRGN region = CreatePolygonRgn(points, 6, ALTERNATE);
    *facts += "moved " + std::to_string(OffsetRgn(region, 3, 2)) + "\n";
    Show(canvas, region, facts);
}

void SetRectCornersSwapped(Canvas& canvas, std::string* facts) {
    HRGN region = CreateEllipticRgn(0, 0, 8, 8);
    *facts += std::string("set ") + (SetRectRgn(region, 11, 9, 3, 2) ? "yes" : "no") + "\n";
    Show(canvas, region, facts);
}

// A ring: an ellipse less a smaller one, as rounded frames are cut.
void Ring(Canvas& canvas, std::string* facts) {
    HRGN outer = CreateEllipticRgn(1, 1, 25, 21);
    HRGN inner = CreateEllipticRgn(6, 5, 20, 17);
    HRGN ring = CreateRectRgn(0, 0, 0, 0);
    *facts += "combine " + std::to_string(CombineRgn(ring, outer, inner, RGN_DIFF)) + "\n";
    *facts += std::string("equal to itself ") + (EqualRgn(ring, ring) ? "yes" : "no") + "\n";
    DeleteObject(outer);
    DeleteObject(inner);
    Show(canvas, ring, facts);
}

// A circle bullet as list markers are cut: the disc less the disc one pixel inside it.
HRGN BulletRegion(int left, int top, int width, int height) {
    HRGN disc = CreateEllipticRgn(left, top, left + width, top + height);
    HRGN inner = CreateEllipticRgn(left + 1, top + 1, left + width - 1, top + height - 1);
    CombineRgn(disc, disc, inner, RGN_DIFF);
    DeleteObject(inner);
    return disc;
}

template <int W, int H>
void Bullet(Canvas& canvas, std::string* facts) {
    Show(canvas, BulletRegion(1, 1, W, H), facts);
}

void RectCornersSwapped(Canvas& canvas, std::string* facts) {
    Show(canvas, CreateRectRgn(10, 9, 2, 3), facts);
}

void RectEmpty(Canvas& canvas, std::string* facts) {
    Show(canvas, CreateRectRgn(2, 2, 2, 8), facts);
}

// The boxes of elliptic regions of every size from 8x8 to 24x24 at (0, 0).
void EllipseBoxes(Canvas&, std::string* facts) {
    for (int w = 8; w <= 24; ++w) {
        for (int h = 8; h <= 24; ++h) {
            HRGN region = CreateEllipticRgn(0, 0, w, h);
            RECT box{};
            GetRgnBox(region, &box);
            char line[64];
            std::snprintf(line, sizeof line, "%dx%d: %ld %ld %ld %ld\n", w, h, long(box.left), long(box.top),
                          long(box.right), long(box.bottom));
            *facts += line;
            DeleteObject(region);
        }
    }
}

const Scene kScenes[] = {
    {"ellipse 1x1", 4, 4, Ellipse<1, 1, 2, 2>},
    {"ellipse 2x2", 5, 5, Ellipse<1, 1, 3, 3>},
    {"ellipse 4x4", 7, 7, Ellipse<1, 1, 5, 5>},
    {"ellipse 5x5", 8, 8, Ellipse<1, 1, 6, 6>},
    {"ellipse 6x4", 9, 7, Ellipse<1, 1, 7, 5>},
    {"ellipse 7x7", 10, 10, Ellipse<1, 1, 8, 8>},
    {"ellipse 8x8", 11, 11, Ellipse<1, 1, 9, 9>},
    {"ellipse 9x9", 12, 12, Ellipse<1, 1, 10, 10>},
    {"ellipse 10x6", 13, 9, Ellipse<1, 1, 11, 7>},
    {"ellipse 13x7", 16, 10, Ellipse<1, 1, 14, 8>},
    {"ellipse 16x16", 19, 19, Ellipse<1, 1, 17, 17>},
    {"ellipse 17x17", 20, 20, Ellipse<1, 1, 18, 18>},
    {"ellipse 24x24", 27, 27, Ellipse<1, 1, 25, 25>},
    {"ellipse 31x19", 34, 22, Ellipse<1, 1, 32, 20>},
    {"ellipse 32x32", 35, 35, Ellipse<1, 1, 33, 33>},
    {"ellipse 48x22", 51, 25, Ellipse<1, 1, 49, 23>},
    {"ellipse 16x21", 19, 24, Ellipse<1, 1, 17, 22>},
    {"ellipse 17x19", 20, 22, Ellipse<1, 1, 18, 20>},
    {"ellipse 20x11", 23, 14, Ellipse<1, 1, 21, 12>},
    {"ellipse 64x37", 67, 40, Ellipse<1, 1, 65, 38>},
    {"ellipse corners swapped", 14, 10, Ellipse<12, 8, 1, 1>},
    {"ellipse at the origin", 12, 12, Ellipse<0, 0, 10, 10>},
    {"ellipse flat", 12, 6, Ellipse<1, 1, 11, 2>},
    {"ellipse empty", 6, 6, Ellipse<1, 1, 1, 5>},
    {"star alternate", 22, 21, Star<ALTERNATE>},
    {"star winding", 22, 21, Star<WINDING>},
    {"triangle slanted", 15, 14, Slanted},
    {"diamond", 18, 18, Diamond},
    {"nested alternate", 18, 18, Nested<ALTERNATE>},
    {"nested winding", 18, 18, Nested<WINDING>},
    {"combine and", 22, 18, Combined<RGN_AND>},
    {"combine or", 22, 18, Combined<RGN_OR>},
    {"combine xor", 22, 18, Combined<RGN_XOR>},
    {"combine diff", 22, 18, Combined<RGN_DIFF>},
    {"rect corners swapped", 12, 11, RectCornersSwapped},
    {"rect empty", 6, 10, RectEmpty},
    {"button octagon 40x24 cut 5", 42, 26, ButtonOctagon<40, 24, 5>},
    {"button octagon 17x9 cut 3", 19, 11, ButtonOctagon<17, 9, 3>},
    {"bow tie alternate", 17, 13, BowTie<ALTERNATE>},
    {"bow tie winding", 17, 13, BowTie<WINDING>},
    {"polygon moved", 22, 16, MovedPolygon},
    {"set rect corners swapped", 13, 11, SetRectCornersSwapped},
    {"ring", 26, 22, Ring},
    {"bullet circle 7x7", 10, 10, Bullet<7, 7>},
    {"bullet circle 9x9", 12, 12, Bullet<9, 9>},
    {"bullet circle 22x17", 25, 20, Bullet<22, 17>},
    {"ellipse boxes", 1, 1, EllipseBoxes},
};

WIN32_TEST(RegionScenes, AgreeWithWine) {
    CheckSheet("regions-sheet.txt", std::vector<Scene>(std::begin(kScenes), std::end(kScenes)));
}

// wine leaves the top and bottom rows of an ellipse at most 9 pixels wide and taller than wide
// empty, sometimes unset (their rectangles differ from run to run): those are not held to it.
bool WineLeavesTheTipsOut(int width, int height) {
    return width <= 9 && height > width;
}

// How many pixels the region fills on a 66 x 66 canvas at (1, 1), and a hash of which.
std::string Filled(Canvas& canvas, HRGN region) {
    for (int i = 0; i < canvas.width * canvas.height; ++i)
        canvas.bits[i] = kBackground;
    OffsetRgn(region, 1, 1);
    HBRUSH brush = CreateSolidBrush(RGB(30, 140, 60));
    FillRgn(canvas.dc, region, brush);
    DeleteObject(brush);
    DeleteObject(region);
    uint32_t hash = 2166136261u;
    int count = 0;
    for (int i = 0; i < canvas.width * canvas.height; ++i) {
        const bool in = canvas.bits[i] != kBackground;
        count += in ? 1 : 0;
        hash = (hash ^ (in ? 1u : 0u)) * 16777619u;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%d %08x", count, unsigned(hash));
    return text;
}

// Every elliptic region from 1 x 1 to 64 x 64, filled and as a circle bullet, against wine's: a
// line per size with the pixel count and a hash of the pixels of each.
WIN32_TEST(RegionScenes, EllipsesOfEverySizeAgreeWithWine) {
    Canvas canvas(66, 66);
    std::string lines;
    for (int w = 1; w <= 64; ++w) {
        for (int h = 1; h <= 64; ++h) {
            if (WineLeavesTheTipsOut(w, h) || WineLeavesTheTipsOut(w - 2, h - 2))
                continue;
            const std::string disc = Filled(canvas, CreateEllipticRgn(0, 0, w, h));
            const std::string ring = Filled(canvas, BulletRegion(0, 0, w, h));
            lines += std::to_string(w) + "x" + std::to_string(h) + " " + disc + " " + ring + "\n";
        }
    }
    const std::string path = DataPath("ellipses-sheet.txt");
    if (std::getenv("HX_WRITE_SCENE")) {
        WIN32_REQUIRE(WriteText(path, lines));
        return;
    }
    std::string wine;
    WIN32_REQUIRE(ReadText(path, &wine));
    // The sizes that differ, ten at most.
    int shown = 0;
    for (size_t ours = 0, theirs = 0; (ours < lines.size() || theirs < wine.size()) && shown < 10;) {
        const std::string line = lines.substr(ours, lines.find('\n', ours) - ours);
        const std::string wineLine = wine.substr(theirs, wine.find('\n', theirs) - theirs);
        if (line != wineLine) {
            WIN32_CHECK_EQ(line, wineLine);
            ++shown;
        }
        ours = std::min(lines.size(), ours + line.size() + 1);
        theirs = std::min(wine.size(), theirs + wineLine.size() + 1);
    }
}

// The thin ellipses whose tips wine leaves empty reach their top and bottom rows.
WIN32_TEST(RegionScenes, ThinEllipsesReachTheirTopAndBottomRows) {
    const int sizes[][2] = {{7, 21}, {5, 9}};
    for (const auto& size : sizes) {
        HRGN region = CreateEllipticRgn(0, 0, size[0], size[1]);
        const int middle = (size[0] - 1) / 2;
        WIN32_CHECK_EQ(bool(PtInRegion(region, middle, 0)), WindowsOrWine(true, false));
        WIN32_CHECK_EQ(bool(PtInRegion(region, middle, size[1] - 2)), WindowsOrWine(true, false));
        WIN32_CHECK(!PtInRegion(region, middle, size[1] - 1));
        DeleteObject(region);
    }
}

}  // namespace
