// Centring the installer's windows on their reference window or the work area, on the window
// stand-in (no display needed).
#include <gtest/gtest.h>

#include "Application/WindowPlacement.h"
#include "Platform/Window/SystemParameters.h"
#include "Platform/Window/Window.h"

namespace {

// Makes windows at known rectangles, has CenterWindowOn or CenterWindowOnWorkArea move them, and
// reads the result back with GetWindowRect. The first test walks a table of reference rectangles,
// one of them minimized; the second takes its expected position from the work area that
// SystemParametersInfoW reports. Popup creates the windows and RectOf reads them.
HWND Popup(int x, int y, int width, int height, DWORD style = 0) {
    return CreateWindowExW(0, u"Static", nullptr, WS_POPUP | style, x, y, width, height, nullptr, nullptr, nullptr,
                           nullptr);
}

RECT RectOf(HWND window) {
    RECT rect = {};
    EXPECT_TRUE(GetWindowRect(window, &rect));
    return rect;
}

TEST(WindowPlacement, TheWindowKeepsItsSizeAndShares) {
    const struct {
        const char* name;
        RECT reference;
        bool minimized;
        int width, height;
        // The third row fixes the rounding: (100 - 203) / 2 is -51.5, taken as -51, so the left
        // edge is 100 - 51 = 49, where rounding down would give 48. The last row is centred on a
        // 1024 by 768 area: (1024 - 24) / 2 = 500 and (768 - 68) / 2 = 350.
        POINT expected;
    } rows[] = {
        {"on its reference", {100, 50, 500, 350}, false, 200, 100, {200, 150}},
        {"odd differences round towards zero", {0, 0, 301, 201}, false, 100, 100, {100, 50}},
        {"larger than its reference", {100, 100, 200, 200}, false, 203, 150, {49, 75}},
        {"a minimized reference gives the work area", {100, 100, 200, 200}, true, 24, 68, {500, 350}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HWND reference = Popup(row.reference.left, row.reference.top, row.reference.right - row.reference.left,
                               row.reference.bottom - row.reference.top, row.minimized ? WS_MINIMIZE : 0);
        HWND window = Popup(7, 9, row.width, row.height);
        ASSERT_NE(reference, nullptr);
        ASSERT_NE(window, nullptr);
        CenterWindowOn(window, reference);
        const RECT placed = RectOf(window);
        EXPECT_EQ(placed.left, row.expected.x);
        EXPECT_EQ(placed.top, row.expected.y);
        EXPECT_EQ(placed.right - placed.left, row.width);
        EXPECT_EQ(placed.bottom - placed.top, row.height);
        DestroyWindow(window);
        DestroyWindow(reference);
    }
}

TEST(WindowPlacement, WithoutAReferenceTheWorkAreaIsTheScreen) {
    RECT area = {};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.right - area.left, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_FALSE(SystemParametersInfoW(SPI_GETWORKAREA, 0, nullptr, 0));
    // Wider than the area on purpose: the expected left edge is then negative, so the window hangs
    // over both sides equally and is not pushed back to 0.
    HWND window = Popup(0, 0, 1100, 100);
    CenterWindowOnWorkArea(window);
    const RECT placed = RectOf(window);
    EXPECT_EQ(placed.left, (area.right - 1100) / 2);
    EXPECT_EQ(placed.top, (area.bottom - 100) / 2);
    DestroyWindow(window);
}

}  // namespace
