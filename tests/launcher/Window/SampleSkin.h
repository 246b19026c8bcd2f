#pragma once
// The sample launcher skin (tests/launcher/Skin, packed at build time) opened as the process's
// skin, with a bitmap manager, for the widget and message box tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Display/Display.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Support/Xvfb.h"

namespace SampleSkin {

class Opened {
public:
    Opened() {
        const std::string path = HX_SAMPLE_SKIN;
        const std::string folder = path.substr(0, path.rfind('/'));
        SkinArchive::Instance()->SetName("SkinLauncher.tnk");
        m_open = SkinArchive::Instance()->Open(folder.c_str(), true);
        SetSkinBitmapManager(&m_manager);
    }
    ~Opened() {
        SetSkinBitmapManager(nullptr);
        m_manager.Clear();
        SkinArchive::Release();
    }
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    bool IsOpen() const { return m_open; }
    // The locale whose pictures the manager gives, as the launcher sets it for its player.
    bool SetLocale(const char* code) { return m_manager.SetLocale(code); }

private:
    CSkinResMng m_manager;
    bool m_open = false;
};

// The tests of a program on one Xvfb of its own, over the sample skin. The server's screen is
// the size the window stand-in reports, so that windows centred on it show whole.
class DisplayTest : public testing::Test {
protected:
    static void SetUpTestSuite() { (void)TestSupport::SuiteDisplay::Start("1024x768x24"); }
    void SetUp() override {
        if (!TestSupport::SuiteDisplay::Server()) {
            if (TestSupport::UnderCI())
                FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        ASSERT_TRUE(Platform::DisplayActive());
        ASSERT_TRUE(m_skin.IsOpen()) << HX_SAMPLE_SKIN;
    }
    static void Xdotool(const std::string& arguments) {
        const std::string command = "DISPLAY=" + TestSupport::SuiteDisplay::Server()->Name() + " xdotool " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // A click through the server at the middle of the control. The move is not waited for: the
    // server takes the motion and the press in order, and a wait on a pointer that is already
    // there (the same button of the box before) lasts xdotool's 15 s.
    static void Click(HWND control) {
        RECT rect;
        GetWindowRect(control, &rect);
        Xdotool("mousemove " + std::to_string((rect.left + rect.right) / 2) + " " +
                std::to_string((rect.top + rect.bottom) / 2) + " click 1");
    }

    Opened m_skin;
};

}  // namespace SampleSkin
