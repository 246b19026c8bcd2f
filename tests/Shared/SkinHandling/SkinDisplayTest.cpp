// The skinned dialog on a real X server (an Xvfb of the test's own): the server shows the
// golden scene, and hover, press and release made with xdotool change the button's picture.
#include "SkinScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/Display/Display.h"
#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"
#include "Support/Xvfb.h"

namespace {

using TestSupport::HaveTool;
using TestSupport::PumpUntil;

// Differing pixels where the golden picture is inside the window's region.
int64_t DiffersInside(const std::string& name, const Platform::Picture& shown, int left = 0, int top = 0) {
    // A golden picture that cannot be loaded gives -1. Callers accept only 0, so a missing file
    // never passes as a match.
    Platform::Picture golden;
    if (!Platform::LoadPng(TestSupport::GoldenPath("skin/controls", name), &golden))
        return -1;
    int64_t differing = 0;
    for (int y = 0; y < golden.height; ++y) {
        for (int x = 0; x < golden.width; ++x) {
            const uint32_t want = golden.pixels[size_t(y) * golden.width + x];
            const int sx = x + left;
            const int sy = y + top;
            if (!(want >> 24))
                continue;
            // A golden pixel that falls beyond the shown picture counts as a difference, so a
            // window that is too small fails instead of being read past its end.
            if (sx >= shown.width || sy >= shown.height) {
                ++differing;
                continue;
            }
            // The mask drops the top byte, so only colour counts: 0xFF2E4A6A against 0x002E4A6A
            // differs in alpha alone and adds 0, while any colour difference adds 1.
            differing += ((want ^ shown.pixels[size_t(sy) * shown.width + sx]) & 0xFFFFFF) != 0;
        }
    }
    return differing;
}

class SkinDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Returning here leaves s_server null, which is how SetUp learns that the tools are
        // absent.
        if (!HaveTool("Xvfb") || !HaveTool("xdotool"))
            return;
        s_folder = new TestSupport::TempFolder;
        s_server = new TestSupport::Xvfb;
        if (s_server->Start(*s_folder, "640x480x24"))
            (void)setenv("DISPLAY", s_server->Name().c_str(), 1);  // checked by DisplayActive
    }
    // The client's connection is closed while the server still runs, and the folder handed to
    // Start goes after the server. Without the tools both pointers are null and the deletes do
    // nothing.
    static void TearDownTestSuite() {
        Platform::CloseDisplay();
        delete s_server;
        delete s_folder;
        s_server = nullptr;
        s_folder = nullptr;
    }
    void SetUp() override {
        // A CI machine without the tools fails the test; elsewhere it is skipped.
        if (!s_server) {
            if (TestSupport::UnderCI())
                FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        ASSERT_TRUE(Platform::DisplayActive()) << "no X server on " << s_server->Name();
    }
    void Xdotool(const std::string& arguments) {
        const std::string command = "DISPLAY=" + s_server->Name() + " xdotool " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static TestSupport::TempFolder* s_folder;
    static TestSupport::Xvfb* s_server;
};

TestSupport::TempFolder* SkinDisplay::s_folder = nullptr;
TestSupport::Xvfb* SkinDisplay::s_server = nullptr;

TEST_F(SkinDisplay, TheServerShowsTheGoldenScene) {
    SkinTest::Scene scene;
    ASSERT_TRUE(scene.Build(40, 40));
    scene.SetStates();
    HWND dialog = scene.Dialog();
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(dialog) != 0; }));
    // The window's content reaches the server some time after the states are set, so the picture
    // is read again until it matches. A failed read counts as not yet.
    EXPECT_TRUE(PumpUntil([&] {
        Platform::Picture shown;
        return Platform::ReadDisplayWindow(dialog, &shown) && DiffersInside("dialog", shown) == 0;
    }));
}

TEST_F(SkinDisplay, HoverPressAndReleaseThroughXEvents) {
    SkinTest::Scene scene;
    ASSERT_TRUE(scene.Build(40, 40));
    HWND dialog = scene.Dialog();
    HWND button = scene.Button(0);
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(dialog) != 0; }));
    RECT rect;
    // The button's screen corner becomes its offset in the dialog's picture, (12, 36) as Build
    // places it, which is where the small golden picture is laid for comparison.
    GetWindowRect(button, &rect);
    POINT corner{rect.left, rect.top};
    ScreenToClient(dialog, &corner);
    auto shows = [&](const char* name) {
        return PumpUntil([&] {
            Platform::Picture shown;
            return Platform::ReadDisplayWindow(dialog, &shown) && DiffersInside(name, shown, corner.x, corner.y) == 0;
        });
    };
    EXPECT_TRUE(shows("button-normal"));
    // The pointer is moved in screen coordinates. With the dialog at (40, 40) and the 80 by 26
    // button at (12, 36) inside it, the centre is 92 89.
    const std::string centre =
        std::to_string((rect.left + rect.right) / 2) + " " + std::to_string((rect.top + rect.bottom) / 2);
    Xdotool("mousemove --sync " + centre);
    EXPECT_TRUE(shows("button-hover"));
    Xdotool("mousedown 1");
    EXPECT_TRUE(shows("button-pressed"));
    Xdotool("mouseup 1");
    EXPECT_TRUE(shows("button-released"));
    // The click is counted when the dialog handles WM_COMMAND, so messages are pumped until it
    // arrives.
    EXPECT_TRUE(PumpUntil([&] { return scene.Clicks() == 1; }));
    // Away from the button, still over the dialog: the leave notice clears the hover.
    Xdotool("mousemove --sync " + std::to_string(rect.left + 10) + " " + std::to_string(rect.bottom + 60));
    EXPECT_TRUE(shows("button-normal"));
}

}  // namespace
