// Windows on a real X server (an Xvfb of the test's own): what the server shows equals the
// window's own picture, and clicks made on the server arrive as mouse messages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Display/Display.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"

namespace {

using TestSupport::HaveTool;
using TestSupport::PumpUntil;
using TestSupport::UnderCI;
using TestSupport::Xvfb;

// Keeps one button message as Scene received it. The position stays packed in the lParam, and the
// click test unpacks it with GET_X_LPARAM and GET_Y_LPARAM.
struct Click {
    UINT message;
    LPARAM where;
};
// A window procedure takes no extra argument, so the click test lends Scene its local vector
// through this pointer. While it is null, Scene still answers button messages with 0 but records
// nothing.
std::vector<Click>* g_clicks = nullptr;

// Paints a fixed picture from the client size alone, so a repaint at the same size gives the same
// pixels and the server's copy can be compared exactly. Button messages go to g_clicks, the rest
// to the default procedure.
LRESULT CALLBACK Scene(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        // BeginPaint validates the update region. Without this pair the window would stay invalid
        // and WM_PAINT would keep coming.
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        HBRUSH back = CreateSolidBrush(RGB(30, 60, 120));
        FillRect(dc, &client, back);
        DeleteObject(back);
        HBRUSH stripe = CreateSolidBrush(RGB(240, 200, 40));
        // FillRect leaves out the right and bottom edges, so in a client area 220 wide the stripe
        // covers columns 10 to 209 and rows 10 to 29.
        const RECT band{10, 10, client.right - 10, 30};
        FillRect(dc, &band, stripe);
        DeleteObject(stripe);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        RECT text{10, 40, client.right - 10, client.bottom - 10};
        DrawTextW(dc, u"Shown on the X server", -1, &text, DT_CENTER | DT_WORDBREAK);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
        if (g_clicks) {
            g_clicks->push_back(Click{message, lParam});
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// One server for the test program: the stand-in connects once per process.
class DisplayTest : public ::testing::Test {
protected:
    // Returning early leaves s_server null, which SetUp takes as the sign that a tool is missing.
    // A server that was made but did not start leaves it set, and SetUp's DisplayActive check
    // fails instead.
    static void SetUpTestSuite() {
        if (!HaveTool("Xvfb") || !HaveTool("xdotool")) {
            return;
        }
        s_folder = new TestSupport::TempFolder;
        s_server = new Xvfb;
        if (s_server->Start(*s_folder, "1024x768x24")) {
            (void)setenv("DISPLAY", s_server->Name().c_str(), 1);  // checked by DisplayActive
        }
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Scene;
        windowClass.lpszClassName = u"HxDisplayScene";
        (void)RegisterClassExW(&windowClass);  // the windows fail to be made without it
    }

    // The connection is closed while the server still runs, and the server goes before the folder
    // it was started with. When the suite was skipped both pointers are null and the deletes do
    // nothing.
    static void TearDownTestSuite() {
        Platform::CloseDisplay();
        delete s_server;
        delete s_folder;
        s_server = nullptr;
        s_folder = nullptr;
    }

    // A missing tool fails the test under CI, so that the suite cannot drop out there unnoticed.
    // Elsewhere it is a skip.
    void SetUp() override {
        if (!s_server) {
            if (UnderCI()) {
                FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
            }
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        ASSERT_TRUE(Platform::DisplayActive()) << "no X server on " << s_server->Name();
    }

    static TestSupport::TempFolder* s_folder;
    static Xvfb* s_server;
};

TestSupport::TempFolder* DisplayTest::s_folder = nullptr;
Xvfb* DisplayTest::s_server = nullptr;

TEST_F(DisplayTest, TheServerShowsTheWindowsOwnPicture) {
    HWND window = CreateWindowExW(0, u"HxDisplayScene", u"scene", WS_POPUP | WS_VISIBLE, 120, 90, 220, 110, nullptr,
                                  nullptr, nullptr, nullptr);
    // The server's window may appear some time after CreateWindowExW returns, so messages are
    // pumped until it has an id. Reading the display before that would have no window to read.
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(window) != 0; }));
    Platform::Picture own;
    ASSERT_TRUE(Platform::CaptureWindow(window, &own));
    Platform::Picture shown;
    ASSERT_TRUE(Platform::ReadDisplayWindow(window, &shown));
    EXPECT_EQ(Platform::ComparePictures(own, shown).differing, 0);
    // Drawn again, the server follows.
    HDC dc = GetDC(window);
    // This draws outside WM_PAINT, straight through a window DC. The square takes in pixel 0 and
    // also overlaps the start of the stripe at (10, 10).
    const RECT corner{0, 0, 20, 20};
    FillRect(dc, &corner, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    ReleaseDC(window, dc);
    // Pixel 0 was the blue background, so opaque white there shows that the new drawing has
    // reached the server. Comparing without this wait could meet the older picture.
    ASSERT_TRUE(PumpUntil([&] {
        Platform::Picture now;
        return Platform::ReadDisplayWindow(window, &now) && now.pixels[0] == 0xFFFFFFFFu;
    }));
    ASSERT_TRUE(Platform::CaptureWindow(window, &own));
    ASSERT_TRUE(Platform::ReadDisplayWindow(window, &shown));
    EXPECT_EQ(Platform::ComparePictures(own, shown).differing, 0);
    DestroyWindow(window);
    EXPECT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(window) == 0; }));
}

TEST_F(DisplayTest, AClickOnTheServerReachesTheWindowProcedure) {
    std::vector<Click> clicks;
    g_clicks = &clicks;
    HWND window = CreateWindowExW(0, u"HxDisplayScene", u"scene", WS_POPUP | WS_VISIBLE, 200, 150, 160, 100, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(window) != 0; }));
    // The popup has no frame, so its client area starts at (200, 150) and the screen point (237,
    // 181) is (37, 31) inside it. With --sync xdotool waits for the pointer to move before it
    // clicks.
    const std::string command = "DISPLAY=" + s_server->Name() + " xdotool mousemove --sync 237 181 click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(PumpUntil([&] { return clicks.size() >= 2; }));
    // Cleared before the assertions below, which may leave the function and end the vector's life
    // while Scene could still be called.
    g_clicks = nullptr;
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[0].message, WM_LBUTTONDOWN);
    EXPECT_EQ(clicks[1].message, WM_LBUTTONUP);
    for (const Click& click : clicks) {
        EXPECT_EQ(GET_X_LPARAM(click.where), 37);
        EXPECT_EQ(GET_Y_LPARAM(click.where), 31);
    }
    DestroyWindow(window);
}

TEST_F(DisplayTest, AShapedWindowShowsItsPictureInsideItsRegion) {
    HWND window = CreateWindowExW(0, u"HxDisplayScene", u"scene", WS_POPUP | WS_VISIBLE, 300, 300, 120, 120, nullptr,
                                  nullptr, nullptr, nullptr);
    // The window owns the region after this call, so the test must not delete it.
    SetWindowRgn(window, CreateEllipticRgn(0, 0, 120, 120), TRUE);
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(window) != 0; }));
    Platform::Picture own;
    Platform::Picture shown;
    ASSERT_TRUE(Platform::CaptureWindow(window, &own));
    ASSERT_TRUE(Platform::ReadDisplayWindow(window, &shown));
    // With equal widths the same index means the same pixel in both pictures.
    ASSERT_EQ(shown.width, own.width);
    int64_t inside = 0;
    int64_t differing = 0;
    for (size_t i = 0; i < own.pixels.size(); ++i) {
        // A nonzero top byte marks a pixel of the window's own picture as inside the region.
        // Pixels outside are not compared, since the server shows something else there.
        if (own.pixels[i] >> 24) {
            ++inside;
            differing += own.pixels[i] != shown.pixels[i];
        }
    }
    // The circle covers about 3.14 * 60 * 60 = 11300 of the 14400 pixels, well above the 7200
    // asked for. Without this check an empty picture would pass with no differences.
    EXPECT_GT(inside, 120 * 120 / 2);
    EXPECT_EQ(differing, 0);
    // Clicks outside the region fall through: no window of ours is there.
    EXPECT_EQ(WindowFromPoint(POINT{301, 301}), nullptr);
    // The screen point (360, 360) is (60, 60) in the window, the middle of the circle, while (301,
    // 301) is (1, 1), in the cut-off corner.
    EXPECT_EQ(WindowFromPoint(POINT{360, 360}), window);
    DestroyWindow(window);
}

}  // namespace
