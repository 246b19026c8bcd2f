// The skinned dialog on a real X server (an Xvfb of the test's own): the server shows the
// golden scene, and hover, press and release made with xdotool change the button's picture.
#include "SkinScene.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "Platform/Display.h"
#include "Platform/Picture.h"

namespace {

bool Have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// An Xvfb on a display number it picks itself, ended by its process id.
class Server {
public:
    bool Start(const TestSupport::TempFolder& folder) {
        const std::string numberFile = folder.Join("display");
        const std::string pidFile = folder.Join("pid");
        const std::string command = "Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 3>'" + numberFile +
                                    "' >/dev/null 2>&1 & echo $! >'" + pidFile + "'";
        if (std::system(command.c_str()) != 0)
            return false;
        std::ifstream(pidFile) >> m_pid;
        for (int i = 0; i < 100 && m_number.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::ifstream(numberFile) >> m_number;
        }
        return !m_number.empty();
    }
    ~Server() {
        if (m_pid > 0)
            (void)std::system(("kill " + std::to_string(m_pid) + " 2>/dev/null").c_str());  // gone already is fine
    }
    std::string Name() const { return ":" + m_number; }

private:
    long m_pid = 0;
    std::string m_number;
};

std::string GoldenPath(const std::string& name) {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/skin/controls/" + name + ".png";
}

// Differing pixels where the golden picture is inside the window's region.
int64_t DiffersInside(const std::string& name, const Platform::Picture& shown, int left = 0, int top = 0) {
    Platform::Picture golden;
    if (!Platform::LoadPng(GoldenPath(name), &golden))
        return -1;
    int64_t differing = 0;
    for (int y = 0; y < golden.height; ++y) {
        for (int x = 0; x < golden.width; ++x) {
            const uint32_t want = golden.pixels[size_t(y) * golden.width + x];
            const int sx = x + left;
            const int sy = y + top;
            if (!(want >> 24))
                continue;
            if (sx >= shown.width || sy >= shown.height) {
                ++differing;
                continue;
            }
            differing += ((want ^ shown.pixels[size_t(sy) * shown.width + sx]) & 0xFFFFFF) != 0;
        }
    }
    return differing;
}

class SkinDisplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!Have("Xvfb") || !Have("xdotool"))
            return;
        s_folder = new TestSupport::TempFolder;
        s_server = new Server;
        if (s_server->Start(*s_folder))
            (void)setenv("DISPLAY", s_server->Name().c_str(), 1);  // checked by DisplayActive
    }
    static void TearDownTestSuite() {
        Platform::CloseDisplay();
        delete s_server;
        delete s_folder;
        s_server = nullptr;
        s_folder = nullptr;
    }
    void SetUp() override {
        if (!s_server) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true")
                FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
            GTEST_SKIP() << "Xvfb or xdotool is not installed";
        }
        ASSERT_TRUE(Platform::DisplayActive()) << "no X server on " << s_server->Name();
    }
    template <typename Done>
    bool PumpUntil(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        MSG message;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&message);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    void Xdotool(const std::string& arguments) {
        const std::string command = "DISPLAY=" + s_server->Name() + " xdotool " + arguments;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    static TestSupport::TempFolder* s_folder;
    static Server* s_server;
};

TestSupport::TempFolder* SkinDisplay::s_folder = nullptr;
Server* SkinDisplay::s_server = nullptr;

TEST_F(SkinDisplay, TheServerShowsTheGoldenScene) {
    SkinTest::Scene scene;
    ASSERT_TRUE(scene.Build(40, 40));
    scene.SetStates();
    HWND dialog = scene.Dialog();
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(dialog) != 0; }));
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
    const std::string centre =
        std::to_string((rect.left + rect.right) / 2) + " " + std::to_string((rect.top + rect.bottom) / 2);
    Xdotool("mousemove --sync " + centre);
    EXPECT_TRUE(shows("button-hover"));
    Xdotool("mousedown 1");
    EXPECT_TRUE(shows("button-pressed"));
    Xdotool("mouseup 1");
    EXPECT_TRUE(shows("button-released"));
    EXPECT_TRUE(PumpUntil([&] { return scene.Clicks() == 1; }));
    // Away from the button, still over the dialog: the leave notice clears the hover.
    Xdotool("mousemove --sync " + std::to_string(rect.left + 10) + " " + std::to_string(rect.bottom + 60));
    EXPECT_TRUE(shows("button-normal"));
}

}  // namespace
