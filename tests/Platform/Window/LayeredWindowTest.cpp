// Layered windows: UpdateLayeredWindow hands the window its picture, place and size, and the
// fully transparent pixels (or those of the colour key) leave its shape; the constant alpha of
// either call is what the window is shown with.
#include <gtest/gtest.h>

#include "Platform/Window/LayeredWindow.h"
#include "Platform/Core/Library.h"
#include "Platform/Picture/Picture.h"

namespace {

// A 32-bit top-down DIB section: the left half opaque red, the right half transparent, except
// a green square that is half transparent.
HBITMAP MakeArgb(int width, int height, HDC* dc) {
    // The main test gives a layered window a small picture with known opaque, half transparent and
    // clear pixels, then reads back its rectangle, captured pixels, region and alpha. It goes on
    // with the same window for the constant alpha and the colour key, so each stage starts from
    // what the one before left. A plain window beside it shows that the layered calls are refused
    // without the style. The second test looks two of the calls up by name and compares the
    // addresses.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first in memory, so y * width + x addresses the pixel at
    // (x, y).
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* pixels = static_cast<uint32_t*>(bits);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            pixels[y * width + x] = x < width / 2 ? 0xFFFF0000u : 0u;
    // A 4 by 4 square: in the 20 by 8 picture it covers columns 14 to 17 and rows 2 to 5, which is
    // why the test samples (15, 3).
    for (int y = 2; y < 6; ++y)
        for (int x = width - 6; x < width - 2; ++x)
            pixels[y * width + x] = 0x80008000u;  // premultiplied
    *dc = CreateCompatibleDC(nullptr);
    // The bitmap stays selected, so the caller has to delete the DC before the bitmap.
    SelectObject(*dc, bitmap);
    return bitmap;
}

TEST(LayeredWindow, TheWindowTakesThePictureAndItsTransparentPixelsLeaveTheShape) {
    HWND window =
        CreateWindowExW(WS_EX_LAYERED, u"Static", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    HWND plain = CreateWindowExW(0, u"Static", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    HDC source = nullptr;
    HBITMAP bitmap = MakeArgb(20, 8, &source);
    POINT to{30, 40};
    SIZE size{20, 8};
    POINT from{0, 0};
    // A constant alpha of 255 leaves the picture's own per-pixel alpha as it is.
    BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    EXPECT_FALSE(UpdateLayeredWindow(plain, nullptr, &to, &size, source, &from, 0, &blend, ULW_ALPHA))
        << "only a layered window";
    ASSERT_TRUE(UpdateLayeredWindow(window, nullptr, &to, &size, source, &from, 0, &blend, ULW_ALPHA));

    RECT rect;
    ASSERT_TRUE(GetWindowRect(window, &rect));
    EXPECT_EQ(rect.left, 30);
    EXPECT_EQ(rect.top, 40);
    EXPECT_EQ(rect.right - rect.left, 20);
    EXPECT_EQ(rect.bottom - rect.top, 8);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(window, &picture));
    // The mask drops the alpha byte, so only the colour is compared.
    EXPECT_EQ(picture.pixels[0] & 0xFFFFFFu, 0xFF0000u);
    // Row 3, column 15 lies in the green square. Its premultiplied colour arrives as stored, not
    // blended with anything.
    EXPECT_EQ(picture.pixels[3 * 20 + 15] & 0xFFFFFFu, 0x008000u);

    // GetWindowRgn copies into a region that already exists, so an empty one is made first.
    HRGN shape = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(window, shape), ERROR);
    EXPECT_TRUE(PtInRegion(shape, 0, 0));
    // Column 9 is the last of the opaque left half and column 10 the first clear one, so these
    // checks pin the edge exactly.
    EXPECT_TRUE(PtInRegion(shape, 9, 7));
    EXPECT_FALSE(PtInRegion(shape, 10, 0)) << "a transparent pixel";
    EXPECT_TRUE(PtInRegion(shape, 15, 3)) << "a half transparent one stays";
    EXPECT_FALSE(PtInRegion(shape, 19, 7));
    DeleteObject(shape);

    EXPECT_EQ(Platform::LayeredWindowAlpha(window), 255);
    ASSERT_TRUE(SetLayeredWindowAttributes(window, 0, 128, LWA_ALPHA));
    // Starts at a value other than the expected 0, so the check proves that the call wrote it.
    COLORREF key = 1;
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(window, &key, &alpha, &flags));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(alpha, 128);
    EXPECT_EQ(flags, LWA_ALPHA);
    EXPECT_EQ(Platform::LayeredWindowAlpha(window), 128);
    EXPECT_FALSE(SetLayeredWindowAttributes(plain, 0, 128, LWA_ALPHA));
    // A window without the layered style reports full opacity.
    EXPECT_EQ(Platform::LayeredWindowAlpha(plain), 255);

    // The colour key without per-pixel alpha: only the key's pixels leave the shape.
    ASSERT_TRUE(
        UpdateLayeredWindow(window, nullptr, nullptr, nullptr, source, &from, RGB(255, 0, 0), nullptr, ULW_COLORKEY));
    shape = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(window, shape), ERROR);
    // Red is the key now, so the left half is gone, while the clear pixel at (19, 7), outside the
    // shape before, is back because alpha no longer counts.
    EXPECT_FALSE(PtInRegion(shape, 0, 0));
    EXPECT_TRUE(PtInRegion(shape, 19, 7));
    DeleteObject(shape);

    DeleteDC(source);
    DeleteObject(bitmap);
    DestroyWindow(plain);
    DestroyWindow(window);
}

TEST(LayeredWindow, User32ExportsTheCallsByName) {
    HMODULE user32 = LoadLibraryA("user32.dll");
    ASSERT_NE(user32, nullptr);
    // A lookup by name has to give the very function that this program links to directly.
    EXPECT_EQ(GetProcAddress(user32, "UpdateLayeredWindow"), Platform::ToFarProc(&UpdateLayeredWindow));
    EXPECT_EQ(GetProcAddress(user32, "SetLayeredWindowAttributes"), Platform::ToFarProc(&SetLayeredWindowAttributes));
    (void)FreeLibrary(user32);
}

}  // namespace
