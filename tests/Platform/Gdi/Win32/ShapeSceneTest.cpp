// Small shapes and objects beside wine's: FillRect of rectangles given corner first,
// rectangles down to one pixel, lines of every octant at slopes 1:1, 2:1, 3:1 and 5:2, and
// what GetObjectW tells of DIB sections and bitmaps. Builds for the stand-in and for wine.
#include "Platform/Gdi/Win32/SceneSheet.h"

using namespace SceneSheet;

namespace {

// The corners are template arguments so that each instantiation is a plain function fitting
// `Scene::draw`, which takes no extra data. FillRect's result goes into the facts, so a scene
// compares the return value as well as the pixels.
template <int L, int T, int R, int B>
void FillCorners(Canvas& canvas, std::string* facts) {
    HBRUSH brush = CreateSolidBrush(RGB(220, 30, 30));
    // The corners go in unsorted: <10, 2, 2, 8> gives left 10 and right 2, the case the swapped
    // scenes are for.
    const RECT rect{L, T, R, B};
    *facts += "filled " + std::to_string(FillRect(canvas.dc, &rect, brush)) + "\n";
    DeleteObject(brush);
}

// Rectangle(L, T, R, B) with a blue pen (or none) and a red brush (or none).
template <int L, int T, int R, int B, bool Pen = true, bool Brush = true>
void Box(Canvas& canvas, std::string* facts) {
    // Brush and pen are both made whatever Pen and Brush say, so the two deletes at the end need
    // no conditions; with a stock object selected instead, one is simply unused.
    HBRUSH red = CreateSolidBrush(RGB(220, 30, 30));
    HPEN blue = CreatePen(PS_SOLID, 1, RGB(20, 20, 200));
    HGDIOBJ oldBrush = SelectObject(canvas.dc, Brush ? red : GetStockObject(NULL_BRUSH));
    HGDIOBJ oldPen = SelectObject(canvas.dc, Pen ? blue : GetStockObject(NULL_PEN));
    *facts += std::string("drawn ") + (Rectangle(canvas.dc, L, T, R, B) ? "yes" : "no") + "\n";
    // The old objects go back first, since GDI does not delete a pen or brush that is still
    // selected into a DC.
    SelectObject(canvas.dc, oldPen);
    SelectObject(canvas.dc, oldBrush);
    DeleteObject(red);
    DeleteObject(blue);
}

// Eight lines from the middle of the canvas, one per octant, each (Long, Short) steps long.
template <int Long, int Short>
void Lines(Canvas& canvas, std::string* facts) {
    // The canvas has to be wider and higher than 2 * Long for all lines to fit: 15 wide gives cx
    // 7, and 6 steps reach columns 1 to 13.
    const int cx = canvas.width / 2;
    const int cy = canvas.height / 2;
    // Clockwise on the screen, as y grows downwards. At 1:1 neighbours coincide (0 and 1 both end
    // at (6, 6)) and at 1:0 they do too (1 and 2 at (0, 5)), so the later colour covers the
    // earlier one.
    const POINT ends[] = {{Long, Short},   {Short, Long},   {-Short, Long}, {-Long, Short},
                          {-Long, -Short}, {-Short, -Long}, {Short, -Long}, {Long, -Short}};
    // One colour per line gives each its own letter in the sheet; the shared middle pixel keeps
    // the last line's.
    const COLORREF colours[] = {RGB(200, 0, 0),   RGB(0, 150, 0),   RGB(0, 0, 200),  RGB(150, 150, 0),
                                RGB(150, 0, 150), RGB(0, 150, 150), RGB(90, 90, 90), RGB(250, 120, 0)};
    for (int i = 0; i < 8; ++i) {
        HPEN pen = CreatePen(PS_SOLID, 1, colours[i]);
        HGDIOBJ old = SelectObject(canvas.dc, pen);
        MoveToEx(canvas.dc, cx, cy, nullptr);
        LineTo(canvas.dc, cx + ends[i].x, cy + ends[i].y);
        POINT at{};
        // This move is only for reading the position LineTo left, returned through `at`; the next
        // round starts from the middle again.
        MoveToEx(canvas.dc, 0, 0, &at);
        if (at.x != cx + ends[i].x || at.y != cy + ends[i].y)
            *facts += "line " + std::to_string(i) + " left the position elsewhere\n";
        SelectObject(canvas.dc, old);
        DeleteObject(pen);
    }
}

std::string Number(long value) {
    return std::to_string(value);
}

// The scene's own canvas stays untouched, so its sheet entry is the facts and a single background
// pixel.
template <bool BottomUp>
void DibObject(Canvas&, std::string* facts) {
    Canvas dib(5, 3, BottomUp);
    DIBSECTION section;
    // A field GetObjectW leaves unwritten then shows up as an odd number instead of passing for a
    // zero.
    std::memset(&section, 0xAB, sizeof section);
    // DIBSECTION holds a pointer and a handle, so its size differs between 32-bit and 64-bit
    // builds; the facts name the type when the size matches, which keeps the sheet the same for
    // both.
    const int size = GetObjectW(dib.bitmap, sizeof section, &section);
    *facts += "size " + std::string(size == int(sizeof section) ? "DIBSECTION" : Number(size)) + "\n";
    const BITMAP& bm = section.dsBm;
    *facts += "bm " + Number(bm.bmType) + " " + Number(bm.bmWidth) + "x" + Number(bm.bmHeight) + " row " +
              Number(bm.bmWidthBytes) + " planes " + Number(bm.bmPlanes) + " bits " + Number(bm.bmBitsPixel) +
              (bm.bmBits == dib.bits ? " at the pixels" : " elsewhere") + "\n";
    const BITMAPINFOHEADER& bi = section.dsBmih;
    *facts += "bmih " + Number(long(bi.biSize)) + " " + Number(bi.biWidth) + "x" + Number(bi.biHeight) + " planes " +
              Number(bi.biPlanes) + " bits " + Number(bi.biBitCount) + " compression " +
              Number(long(bi.biCompression)) + " image " + Number(long(bi.biSizeImage)) + " used " +
              Number(long(bi.biClrUsed)) + " important " + Number(long(bi.biClrImportant)) + "\n";
    *facts += "fields " + Number(long(section.dsBitfields[0])) + " " + Number(long(section.dsBitfields[1])) + " " +
              Number(long(section.dsBitfields[2])) + " section " + (section.dshSection ? "some" : "none") + " offset " +
              Number(long(section.dsOffset)) + "\n";
    // The same handle is asked again with a buffer for a BITMAP only, then with none, which asks
    // for the size needed.
    BITMAP plain;
    *facts += "as bitmap " +
              std::string(GetObjectW(dib.bitmap, sizeof plain, &plain) == int(sizeof plain) ? "BITMAP" : "other") +
              "\n";
    *facts += "asked size " +
              std::string(GetObjectW(dib.bitmap, 0, nullptr) == int(sizeof section) ? "DIBSECTION" : "other") + "\n";
}

void CompatibleObject(Canvas&, std::string* facts) {
    // The screen's DC, because a bitmap compatible with a fresh memory DC would be monochrome.
    HDC screen = GetDC(nullptr);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 5, 3);
    ReleaseDC(nullptr, screen);
    DIBSECTION section;
    // Expected to fill just a BITMAP, which lands in dsBm, the first member; nothing past dsBm is
    // read below.
    const int size = GetObjectW(bitmap, sizeof section, &section);
    *facts += "size " + std::string(size == int(sizeof(BITMAP)) ? "BITMAP" : Number(size)) + "\n";
    *facts += "bm " + Number(section.dsBm.bmWidth) + "x" + Number(section.dsBm.bmHeight) + " row " +
              Number(section.dsBm.bmWidthBytes) + " bits " + Number(section.dsBm.bmBitsPixel) + " pixels " +
              (section.dsBm.bmBits ? "some" : "none") + "\n";
    DeleteObject(bitmap);
}

// The name is the key into the reference sheet, so it must be unique; a new or renamed scene
// compares against "<missing>" until the sheet is written again.
const Scene kScenes[] = {
    {"fill right before left", 12, 10, FillCorners<10, 2, 2, 8>},
    {"fill bottom above top", 12, 10, FillCorners<2, 8, 10, 2>},
    {"fill both swapped", 12, 10, FillCorners<10, 8, 2, 2>},
    {"fill empty", 12, 10, FillCorners<4, 4, 4, 8>},
    {"fill beyond the canvas", 12, 10, FillCorners<-3, -2, 5, 40>},
    {"rectangle 1x1", 8, 8, Box<3, 3, 4, 4>},
    {"rectangle 2x2", 8, 8, Box<3, 3, 5, 5>},
    {"rectangle 3x3", 8, 8, Box<3, 3, 6, 6>},
    {"rectangle 1x4", 8, 8, Box<3, 2, 4, 6>},
    {"rectangle 0x0", 8, 8, Box<3, 3, 3, 3>},
    {"rectangle 0x3", 8, 8, Box<3, 2, 3, 5>},
    {"rectangle swapped", 12, 12, Box<9, 9, 2, 3>},
    {"rectangle 1x1 no pen", 8, 8, Box<3, 3, 4, 4, false>},
    {"rectangle 2x2 no pen", 8, 8, Box<3, 3, 5, 5, false>},
    {"rectangle 3x3 no pen", 8, 8, Box<3, 3, 6, 6, false>},
    {"rectangle 5x4 no brush", 10, 10, Box<2, 2, 7, 6, true, false>},
    {"lines 1:1", 15, 15, Lines<6, 6>},
    {"lines 2:1", 21, 21, Lines<8, 4>},
    {"lines 2:1 short", 11, 11, Lines<4, 2>},
    {"lines 3:1", 21, 21, Lines<9, 3>},
    {"lines 3:1 short", 11, 11, Lines<3, 1>},
    {"lines 5:2", 23, 23, Lines<10, 4>},
    {"lines 7:3", 23, 23, Lines<7, 3>},
    {"lines 1:0", 13, 13, Lines<5, 0>},
    {"object of a top-down dib", 1, 1, DibObject<false>},
    {"object of a bottom-up dib", 1, 1, DibObject<true>},
    {"object of a compatible bitmap", 1, 1, CompatibleObject},
};

WIN32_TEST(ShapeScenes, AgreeWithWine) {
    CheckSheet("shapes-sheet.txt", std::vector<Scene>(std::begin(kScenes), std::end(kScenes)));
}

}  // namespace
