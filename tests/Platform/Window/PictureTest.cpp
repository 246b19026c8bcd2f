// Pictures of test scenes, compared pixel for pixel with golden pictures that a person looked
// at. HX_UPDATE_GOLDEN=1 writes the golden pictures anew (look at them before keeping them);
// HX_PICTURE_DIFFS=<folder> keeps the difference pictures of scenes that fail.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "Platform/Window/Controls.h"
#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"
#include "Support/TempFolder.h"

namespace {

// The scene tests draw through a callback: PaintedWindow stores a pointer to it in the window's
// user data, Painter calls it on WM_PAINT, and CaptureWindow turns the result into a picture for
// ExpectGolden to compare by name. The window does not own the callback, so the std::function, and
// the fonts or DCs it captures by reference, must outlive the window; the tests destroy the window
// first and delete those objects afterwards. The first test has no window and checks the saving,
// loading and comparing of pictures.
void ExpectGolden(const std::string& name, const Platform::Picture& picture) {
    TestSupport::ExpectGolden("Platform/Window", name, picture);
}

HFONT Font(LONG height, LONG weight = FW_NORMAL, const char16_t* face = u"MS Shell Dlg") {
    LOGFONTW logical{};
    // A negative height asks for the character height, without the internal leading, where a
    // positive one would mean the whole cell.
    logical.lfHeight = height;
    logical.lfWeight = weight;
    // The terminator is not copied; the zeroed structure supplies it, so the name must be shorter
    // than lfFaceName.
    std::char_traits<char16_t>::copy(logical.lfFaceName, face, std::char_traits<char16_t>::length(face));
    return CreateFontIndirectW(&logical);
}

// A window procedure that paints with the function the window's user data points at.
LRESULT CALLBACK Painter(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        // BeginPaint validates the window even when there is no callback. Without it WM_PAINT
        // would keep coming back.
        HDC dc = BeginPaint(window, &paint);
        // The user data is zero until PaintedWindow sets it, so a paint that arrives during
        // creation draws nothing.
        if (auto* paintWith = reinterpret_cast<std::function<void(HDC)>*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
            (*paintWith)(dc);
        }
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

HWND PaintedWindow(DWORD style, int x, int y, int width, int height, HWND parent, std::function<void(HDC)>* paint,
                   const char16_t* title = nullptr) {
    // A class name can be registered only once in a process, so the static makes the first call do
    // it for all scenes.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Painter;
        windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
        windowClass.lpszClassName = u"HxPainted";
        return RegisterClassExW(&windowClass) != 0;
    }();
    EXPECT_TRUE(registered);
    HWND window =
        CreateWindowExW(0, u"HxPainted", title, style, x, y, width, height, parent, nullptr, nullptr, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(paint));
    // The window may have been painted before its callback was set, so it is marked to be erased
    // and painted again.
    InvalidateRect(window, nullptr, TRUE);
    return window;
}

TEST(Picture, PngRoundTripAndDifference) {
    TestSupport::TempFolder folder;
    Platform::Picture picture;
    picture.width = 3;
    picture.height = 2;
    // The clear and the half transparent pixel show that alpha survives the file along with the
    // colour.
    picture.pixels = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu, 0x00000000u, 0x80FFFFFFu, 0xFF123456u};
    ASSERT_TRUE(Platform::SavePng(picture, folder.Join("p.png")));
    Platform::Picture back;
    ASSERT_TRUE(Platform::LoadPng(folder.Join("p.png"), &back));
    EXPECT_EQ(back.pixels, picture.pixels);
    // One channel of one pixel is off by one: the exact comparison counts it, and a tolerance of 1
    // forgives it.
    back.pixels[5] = 0xFF123457u;
    EXPECT_EQ(Platform::ComparePictures(picture, back).differing, 1);
    EXPECT_EQ(Platform::ComparePictures(picture, back, 1).differing, 0);
    // A differing pixel is marked opaque red in the difference picture.
    EXPECT_EQ(Platform::ComparePictures(picture, back).picture.pixels[5], 0xFFFF0000u);
    Platform::Picture other = picture;
    other.width = 2;
    other.pixels.resize(4);
    // Pictures of unequal size do not match anywhere: the count is all 3 * 2 = 6 pixels, not just
    // those outside the 2 by 2 overlap.
    EXPECT_EQ(Platform::ComparePictures(picture, other).differing, 6);
    EXPECT_FALSE(Platform::LoadPng(folder.Join("missing.png"), &back));
}

// A dialog: caption and frame, a push button, a static text, a progress bar and a child with
// an elliptic region.
TEST(Picture, DialogWithChildren) {
    // Draws nothing, so the dialog shows its class background behind the children.
    std::function<void(HDC)> none = [](HDC) {};
    HWND dialog = PaintedWindow(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, 50, 50, 260, 150, nullptr, &none,
                                u"Setup - Game Title");
    HFONT font = Font(-11);
    HWND button = CreateWindowExW(0, u"Button", u"&Install", WS_CHILD | WS_VISIBLE, 160, 85, 80, 24, dialog, nullptr,
                                  nullptr, nullptr);
    HWND text = CreateWindowExW(0, u"Static", u"Choose where to install the game, then press Install.",
                                WS_CHILD | WS_VISIBLE, 10, 10, 150, 40, dialog, nullptr, nullptr, nullptr);
    SendMessageW(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    SendMessageW(text, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    std::function<void(HDC)> bar = [](HDC dc) {
        // The one-pixel border leaves 228 by 14 of the 230 by 16 window, so the bar fills the full
        // height and about three fifths of the width.
        RECT done{0, 0, 140, 14};
        HBRUSH green = CreateSolidBrush(RGB(6, 176, 37));
        FillRect(dc, &done, green);
        DeleteObject(green);
    };
    HWND progress = PaintedWindow(WS_CHILD | WS_VISIBLE | WS_BORDER, 10, 60, 230, 16, dialog, &bar);
    std::function<void(HDC)> orb = [](HDC dc) {
        RECT all{0, 0, 40, 40};
        HBRUSH blue = CreateSolidBrush(RGB(30, 90, 200));
        FillRect(dc, &all, blue);
        DeleteObject(blue);
    };
    HWND ball = PaintedWindow(WS_CHILD | WS_VISIBLE, 12, 82, 40, 40, dialog, &orb);
    // The callback fills the whole square and the region cuts it to a disc. The window owns the
    // region from here on, so it is not deleted.
    SetWindowRgn(ball, CreateEllipticRgn(0, 0, 40, 40), TRUE);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(dialog, &picture));
    ExpectGolden("dialog", picture);
    (void)progress;
    // Destroys the children too, while their callbacks still exist. WM_SETFONT gave no ownership
    // away, so the font is deleted after them.
    DestroyWindow(dialog);
    DeleteObject(font);
}

// A window cut to an octagon, its corners left transparent, with a 17-point rounded polygon
// filled inside and a star of both fill modes.
TEST(Picture, ShapedWindow) {
    std::function<void(HDC)> paint = [](HDC dc) {
        RECT all{0, 0, 120, 120};
        HBRUSH back = CreateSolidBrush(RGB(40, 40, 48));
        FillRect(dc, &all, back);
        DeleteObject(back);
        POINT rounded[17];
        for (int i = 0; i < 17; ++i) {
            const double angle = 2 * 3.14159265358979 * i / 17;
            // Points on an ellipse around (60, 40), starting at (90, 40). The casts drop the
            // fraction, so the outline is slightly uneven, and the golden picture includes that.
            rounded[i] = POINT{LONG(60 + 30 * std::cos(angle)), LONG(40 + 22 * std::sin(angle))};
        }
        HRGN shape = CreatePolygonRgn(rounded, 17, WINDING);
        HBRUSH gold = CreateSolidBrush(RGB(230, 180, 40));
        FillRgn(dc, shape, gold);
        DeleteObject(shape);
        // The outline crosses itself and goes twice around the middle, so WINDING fills the centre
        // while ALTERNATE leaves it open. The second star is the first moved 60 pixels to the
        // right.
        const POINT star[] = {{30, 70}, {40, 110}, {10, 85}, {50, 85}, {20, 110}};
        const POINT star2[] = {{90, 70}, {100, 110}, {70, 85}, {110, 85}, {80, 110}};
        HRGN winding = CreatePolygonRgn(star, 5, WINDING);
        HRGN alternate = CreatePolygonRgn(star2, 5, ALTERNATE);
        FillRgn(dc, winding, gold);
        FillRgn(dc, alternate, gold);
        DeleteObject(winding);
        DeleteObject(alternate);
        DeleteObject(gold);
    };
    HWND window = PaintedWindow(WS_POPUP | WS_VISIBLE, 0, 0, 120, 120, nullptr, &paint);
    const POINT octagon[] = {{35, 0}, {85, 0}, {120, 35}, {120, 85}, {85, 120}, {35, 120}, {0, 85}, {0, 35}};
    SetWindowRgn(window, CreatePolygonRgn(octagon, 8, ALTERNATE), TRUE);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
    // The octagon's edge runs from (35, 0) to (0, 35), so (0, 0) is outside the region and keeps
    // zero alpha.
    EXPECT_EQ(picture.pixels[0] >> 24, 0u);  // a cut corner
    ExpectGolden("shaped", picture);
    DestroyWindow(window);
}

// Blits: a strip per raster operation, a colour-keyed sprite and alpha ramps.
TEST(Picture, BlitsKeysAndAlpha) {
    HDC screen = GetDC(nullptr);
    HDC source = CreateCompatibleDC(screen);
    // Made from the screen DC, because a new memory DC holds a monochrome bitmap and a bitmap
    // compatible with it would have no colours.
    HBITMAP sprite = CreateCompatibleBitmap(screen, 32, 32);
    HGDIOBJ oldSource = SelectObject(source, sprite);
    RECT all{0, 0, 32, 32};
    HBRUSH magenta = CreateSolidBrush(RGB(255, 0, 255));
    FillRect(source, &all, magenta);
    HRGN disc = CreateEllipticRgn(2, 2, 30, 30);
    HBRUSH teal = CreateSolidBrush(RGB(0, 160, 160));
    FillRgn(source, disc, teal);
    // A line across the whole sprite, from green (0, 255, 0) to nearly red (248, 7, 0). Its blue
    // is 0, so no pixel equals the magenta key and the line shows outside the disc too.
    for (int i = 0; i < 32; ++i) {
        SetPixel(source, i, 16, RGB(i * 8, 255 - i * 8, 0));
    }
    std::function<void(HDC)> paint = [&](HDC dc) {
        RECT back{0, 0, 300, 140};
        HBRUSH stripes = CreateSolidBrush(RGB(200, 200, 220));
        FillRect(dc, &back, stripes);
        DeleteObject(stripes);
        // MERGECOPY, PATPAINT and PATINVERT also use the selected brush, hence the orange one
        // below. Many of the others combine with what is already there, so the background has to
        // be filled first.
        const DWORD rops[] = {SRCCOPY,     SRCPAINT,  SRCAND,     SRCINVERT, SRCERASE,  NOTSRCCOPY,
                              NOTSRCERASE, MERGECOPY, MERGEPAINT, PATPAINT,  PATINVERT, DSTINVERT};
        HBRUSH pattern = CreateSolidBrush(RGB(255, 128, 0));
        HGDIOBJ old = SelectObject(dc, pattern);
        for (int i = 0; i < 12; ++i) {
            // Strips are 20 wide at a step of 24, so the last one covers 268 to 288 and stays
            // inside the 300-pixel window.
            BitBlt(dc, 4 + i * 24, 4, 20, 32, source, 6, 0, rops[i]);
        }
        SelectObject(dc, old);
        DeleteObject(pattern);
        TransparentBlt(dc, 4, 44, 32, 32, source, 0, 0, 32, 32, RGB(255, 0, 255));
        // The same keyed sprite stretched to 64 by 48, beside the unscaled one. The StretchBlt
        // that follows has no key, so its magenta shows.
        TransparentBlt(dc, 40, 44, 64, 48, source, 0, 0, 32, 32, RGB(255, 0, 255));
        StretchBlt(dc, 110, 44, 48, 48, source, 0, 0, 32, 32, SRCCOPY);
        BITMAPINFO info{};
        info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 64, -32, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        void* bits = nullptr;
        HBITMAP ramp = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        auto* pixels = static_cast<uint32_t*>(bits);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 64; ++x) {
                const uint32_t a = uint32_t(x * 4);
                // AlphaBlend expects premultiplied colour, so each channel is scaled by a / 255.
                // At x = 32, a is 128, which gives red 128, green 20 and blue 20 in the upper
                // half, with red and blue swapped in the lower.
                pixels[y * 64 + x] = (a << 24) | ((a * (y < 16 ? 255u : 40u) / 255) << 16) | ((a * 40 / 255) << 8) |
                                     (a * (y < 16 ? 40u : 255u) / 255);
            }
        }
        HDC rampDC = CreateCompatibleDC(dc);
        HGDIOBJ oldRamp = SelectObject(rampDC, ramp);
        AlphaBlend(dc, 170, 44, 64, 32, rampDC, 0, 0, 64, 32, BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
        // No per-pixel alpha here: the whole sprite, magenta included, is mixed in at 96 / 255,
        // about 38 percent.
        AlphaBlend(dc, 170, 84, 64, 32, source, 0, 0, 32, 32, BLENDFUNCTION{AC_SRC_OVER, 0, 96, 0});
        // A bitmap cannot be deleted while a DC holds it, so the old one is put back first.
        SelectObject(rampDC, oldRamp);
        DeleteDC(rampDC);
        DeleteObject(ramp);
    };
    HWND window = PaintedWindow(WS_POPUP | WS_VISIBLE, 0, 0, 300, 140, nullptr, &paint);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
    ExpectGolden("blits", picture);
    DestroyWindow(window);
    SelectObject(source, oldSource);
    DeleteDC(source);
    DeleteObject(sprite);
    DeleteObject(magenta);
    DeleteObject(teal);
    DeleteObject(disc);
    ReleaseDC(nullptr, screen);
}

// Text: the alignments, word breaks, the three ellipses, a prefix, bold and italic faces and
// the Chinese and Korean names of "install".
TEST(Picture, TextLayouts) {
    HFONT normal = Font(-12);
    HFONT bold = Font(-14, FW_BOLD, u"Tahoma");
    HFONT big = Font(-18);
    std::function<void(HDC)> paint = [&](HDC dc) {
        // Keeps the text background from being filled, so the glyphs are drawn straight over the
        // frame and window colour.
        SetBkMode(dc, TRANSPARENT);
        HGDIOBJ old = SelectObject(dc, normal);
        auto box = [&](int l, int t, int r, int b, const char16_t* text, UINT format) {
            RECT rect{l, t, r, b};
            // The frame marks the rectangle given to DrawTextW, so a shift in alignment or
            // clipping is visible in the picture.
            FrameRect(dc, &rect, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
            DrawTextW(dc, text, -1, &rect, format);
        };
        box(5, 5, 145, 25, u"Left", DT_SINGLELINE | DT_VCENTER);
        box(5, 30, 145, 50, u"Centre", DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        box(5, 55, 145, 75, u"Right", DT_SINGLELINE | DT_VCENTER | DT_RIGHT);
        box(150, 5, 295, 75, u"A paragraph that breaks between its words onto the lines below.", DT_WORDBREAK);
        // The path form shortens the middle and keeps the part after the last backslash where it
        // can; the two boxes after it shorten at the end.
        box(5, 80, 145, 100, u"C:\\Games\\Publisher\\Title\\setup.exe", DT_SINGLELINE | DT_PATH_ELLIPSIS);
        box(150, 80, 295, 100, u"Downloading the selected components", DT_SINGLELINE | DT_END_ELLIPSIS);
        box(5, 105, 145, 125, u"Installing selected components now", DT_SINGLELINE | DT_WORD_ELLIPSIS);
        // The ampersand is not drawn; it underlines the N that follows.
        box(150, 105, 295, 125, u"&Next >", DT_SINGLELINE | DT_CENTER | DT_VCENTER);
        SelectObject(dc, bold);
        SetTextColor(dc, RGB(160, 20, 20));
        box(5, 130, 145, 155, u"Bold Tahoma", DT_SINGLELINE | DT_VCENTER);
        SelectObject(dc, big);
        SetTextColor(dc, RGB(20, 20, 160));
        box(150, 130, 295, 155, u"\u5b89\u88c5 \uc124\uce58", DT_SINGLELINE | DT_VCENTER | DT_CENTER);
        // Takes the last test font out of the DC, so that the fonts can be deleted once the window
        // is gone.
        SelectObject(dc, old);
    };
    HWND window = PaintedWindow(WS_POPUP | WS_VISIBLE, 0, 0, 300, 160, nullptr, &paint);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
    ExpectGolden("text", picture);
    DestroyWindow(window);
    DeleteObject(normal);
    DeleteObject(bold);
    DeleteObject(big);
}

}  // namespace
