// The content host's opening: with a background it becomes a layered window of the picture's
// size, showing the picture, its wholly transparent pixels out of its shape.
#include <gtest/gtest.h>

#include "Platform/Window/LayeredWindow.h"
#include "Platform/Picture/Picture.h"
#include "Window/ContentDlg.h"

namespace {

// The size is deliberately small and not square, so swapping width and height would fail the
// window size checks.
constexpr int kWidth = 60;
constexpr int kHeight = 40;

// Premultiplied: opaque blue, a half transparent grey band and a transparent top left corner.
HBITMAP MakeBackground() {
    BITMAPINFO info{};
    // The negative height makes the rows run from the top down, so pixel (x, y) sits at y * kWidth
    // + x and the clear corner lands at the top left.
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), kWidth, -kHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* pixels = static_cast<uint32_t*>(bits);
    // The clear corner is the 10 x 10 block at the origin and the band takes rows 30 to 39. The
    // band's 0x80404040 is valid premultiplied colour, since each channel, 0x40, stays below the
    // alpha 0x80.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            pixels[y * kWidth + x] = x < 10 && y < 10 ? 0u : y >= 30 ? 0x80404040u : 0xFF0000FFu;
    return bitmap;
}

TEST(ContentHost, OpensAsALayeredWindowInTheBackgroundsShape) {
    RegisterContentTemplates();
    HBITMAP background = MakeBackground();
    ASSERT_NE(background, nullptr);
    CDialogFrameEx host;
    // The background and title are set before Create, and the layered style, size and shape are
    // checked as soon as it returns.
    host.SetBackground(background);
    host.SetTitle("Options");
    ASSERT_TRUE(host.Create(kHostTemplateId));

    EXPECT_TRUE(DWORD(GetWindowLongPtrW(host, GWL_EXSTYLE)) & WS_EX_LAYERED);
    const RECT window = host.GetWindowRect();
    EXPECT_EQ(window.right - window.left, kWidth);
    EXPECT_EQ(window.bottom - window.top, kHeight);
    // This alpha applies to the window as a whole: 255 leaves the picture's own alpha to decide
    // each pixel.
    BYTE alpha = 0;
    DWORD flags = 0;
    ASSERT_TRUE(GetLayeredWindowAttributes(host, nullptr, &alpha, &flags));
    EXPECT_EQ(alpha, 255);
    EXPECT_EQ(flags, ULW_ALPHA);

    // GetWindowRgn copies into a region that must already exist, and returns ERROR when the window
    // has none.
    HRGN shape = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(GetWindowRgn(host, shape), ERROR);
    EXPECT_FALSE(PtInRegion(shape, 5, 5)) << "a transparent pixel";
    // This point and the next each lie just past one side of the clear corner, so a cut made too
    // wide or too tall is caught.
    EXPECT_TRUE(PtInRegion(shape, 12, 5));
    EXPECT_TRUE(PtInRegion(shape, 5, 12));
    EXPECT_TRUE(PtInRegion(shape, 30, 35)) << "a half transparent one";
    DeleteObject(shape);

    host.ShowWindow(SW_SHOWNOACTIVATE);
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(host, &picture));
    ASSERT_EQ(picture.width, kWidth);
    // The mask drops the alpha byte. Row 20 is in the blue part and row 35 in the band, whose
    // premultiplied 0x404040 must arrive unscaled.
    EXPECT_EQ(picture.pixels[20 * kWidth + 30] & 0xFFFFFFu, 0x0000FFu);
    EXPECT_EQ(picture.pixels[35 * kWidth + 30] & 0xFFFFFFu, 0x404040u);
    // The window goes first, and the bitmap remains the test's to delete.
    host.DestroyWindow();
    DeleteObject(background);
}

TEST(ContentHost, WithoutABackgroundStaysAPlainWindowOfItsTemplate) {
    RegisterContentTemplates();
    CDialogFrameEx host;
    ASSERT_TRUE(host.Create(kHostTemplateId));
    EXPECT_FALSE(DWORD(GetWindowLongPtrW(host, GWL_EXSTYLE)) & WS_EX_LAYERED);
    HRGN shape = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetWindowRgn(host, shape), ERROR);
    DeleteObject(shape);
    host.DestroyWindow();
}

}  // namespace
