// A skinned dialog with every control in every state, drawn from a small skin the test makes
// and stores in a TNK skin archive, compared with golden pictures that a person looked at.
// HX_UPDATE_GOLDEN=1 writes them anew (look at them before keeping them).
#include "SkinScene.h"

#include <gtest/gtest.h>

#include <string>

#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"

namespace {

void ExpectGolden(const std::string& name, const Platform::Picture& picture) {
    TestSupport::ExpectGolden("skin/controls", name, picture);
}

// The part of the dialog's picture that a child covers.
Platform::Picture Crop(HWND dialog, HWND child) {
    Platform::Picture whole;
    EXPECT_TRUE(Platform::CaptureWindow(dialog, &whole));
    RECT rect;
    GetWindowRect(child, &rect);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    Platform::Picture part;
    part.width = rect.right - rect.left;
    part.height = rect.bottom - rect.top;
    for (int y = rect.top; y < rect.bottom; ++y)
        for (int x = rect.left; x < rect.right; ++x)
            part.pixels.push_back(whole.pixels[size_t(y) * whole.width + x]);
    return part;
}

TEST(SkinScene, EveryControlInEveryState) {
    SkinTest::Scene scene;
    ASSERT_TRUE(scene.Build(40, 40));
    scene.SetStates();
    Platform::Picture picture;
    ASSERT_TRUE(Platform::CaptureWindow(scene.Dialog(), &picture));
    ExpectGolden("dialog", picture);
}

TEST(SkinScene, HoverPressAndReleaseChangeTheButton) {
    SkinTest::Scene scene;
    ASSERT_TRUE(scene.Build(40, 40));
    HWND button = scene.Button(0);
    const char* names[] = {"button-normal", "button-hover", "button-pressed", "button-released"};
    for (int step = 0; step < 4; ++step) {
        if (step == 1)
            SendMessageW(button, WM_MOUSEHOVER, 0, 0);
        if (step == 2)
            SendMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
        if (step == 3)
            SendMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
        ExpectGolden(names[step], Crop(scene.Dialog(), button));
    }
    // The release clicked the button once; hover and released look alike.
    EXPECT_EQ(scene.Clicks(), 1);
}

}  // namespace
