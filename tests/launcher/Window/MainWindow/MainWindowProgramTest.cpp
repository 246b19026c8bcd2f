// The Launcher program on a real X server (an Xvfb of the test's own): asked to show its window,
// it opens the main window from the skin appended to it, finds nothing to update, and Play,
// clicked through the server, starts the game and ends the program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "LauncherFixture.h"
#include "LoopbackWeb.h"
#include "MainWindowFixture.h"
#include "PatchServer.h"
#include "Platform/Registry/Registry.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"
#include "System/URL/HttpServers.h"

namespace {

using VersionFixtures::ReadFile;
using VersionFixtures::WriteFile;

// The stand-in's screen is 1024 x 768 and the window (750 x 464) is centred on it; Play stands at
// (584, 390)-(728, 446) inside.
constexpr int kPlayX = (1024 - 750) / 2 + 656;
constexpr int kPlayY = (768 - 464) / 2 + 418;

class MainWindowProgram : public MainWindowTests::OnSuiteDisplay<testing::Test> {
protected:
    void SetUp() override {
        RequireDisplay();
        if (Stopped())
            return;
        Platform::ClearRegistry();
        m_game = m_root.Join("Kelmspire II") + "/";
        m_echo = m_root.Join("echo.args");
        ASSERT_EQ(setenv("HX_ECHO_ARGS", m_echo.c_str(), 1), 0);
    }
    void TearDown() override { unsetenv("HX_ECHO_ARGS"); }

    // The launcher as "Kelmspire II.exe" with the sample skin appended, the game beside it.
    void Install() {
        std::string program = ReadFile(HX_LAUNCHER_PROGRAM);
        program.append((512 - program.size() % 512) % 512, '\0');
        program += ReadFile(HX_SAMPLE_SKIN);
        m_launcher = m_game + "Kelmspire II.exe";
        WriteFile(m_launcher, program);
        WriteFile(m_game + "Versions/Base3/KM2.exe", "");
        WriteFile(m_game + "Support/KM2Switcher.exe", ReadFile(HX_ECHO_ARGS_PROGRAM));
        ASSERT_EQ(std::system(("chmod +x '" + m_launcher + "' '" + m_game + "Support/KM2Switcher.exe'").c_str()), 0);
    }
    std::string Log() const { return ReadFile(m_game + "Logs/Launcher.log"); }

    TestSupport::TempFolder m_root;
    LauncherTests::LoopbackWeb m_web;  // the launcher's notes page is the publisher's
    std::string m_game;
    std::string m_echo;
    std::string m_launcher;
};

}  // namespace

TEST_F(MainWindowProgram, PlayInTheShownWindowStartsTheGameAndEndsTheLauncher) {
    Install();
    LauncherTests::PatchServer server;
    std::string error;
    ASSERT_TRUE(server.Start(m_root.Path(), error)) << error;
    WriteFile(m_game + "Support/realmlist.stf", server.RealmList());
    WriteFile(m_game + "Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml",
              VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    server.SetRules("=== *\n<v/>\n");

    TestSupport::ChildProcess launcher;
    ASSERT_TRUE(launcher.Start(m_launcher, {"--forceshowui=1"}));
    const std::string click = "DISPLAY=" + TestSupport::SuiteDisplay::Server()->Name() + " xdotool mousemove " +
                              std::to_string(kPlayX) + " " + std::to_string(kPlayY) + " click 1";
    // Play is enabled once the patch found nothing to do; until then a click changes nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ReadFile(m_echo).empty() && std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(std::system(click.c_str()), 0) << click;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::vector<std::string> started = LauncherTests::EchoedArguments(m_echo);
    ASSERT_FALSE(started.empty()) << "Play never started the game\n" << Log();
    while (launcher.Running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(launcher.Running()) << "the launcher ends after Play";
    const std::string log = Log();
    EXPECT_NE(log.find("Start-up ended: main window."), std::string::npos) << log;
    EXPECT_NE(log.find("The main window ended (1007)."), std::string::npos) << log;
}

namespace {

// Whether the server shows a window whose name is the launcher's title (xdotool looks).
bool LauncherShown() {
    const std::string search = "DISPLAY=" + TestSupport::SuiteDisplay::Server()->Name() +
                               " xdotool search --onlyvisible --name 'Halvorix Launcher|Kelmspire' >/dev/null";
    return std::system(search.c_str()) == 0;
}

template <typename Done>
bool WaitUpTo(int seconds, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
}

}  // namespace

// The window minimized with its button, a second start of the launcher shows nothing of its own
// and brings the first one's window back to the screen.
TEST_F(MainWindowProgram, ASecondStartRestoresTheMinimizedWindowOfTheFirst) {
    Install();
    LauncherTests::PatchServer server;
    std::string error;
    ASSERT_TRUE(server.Start(m_root.Path(), error)) << error;
    WriteFile(m_game + "Support/realmlist.stf", server.RealmList());
    WriteFile(m_game + "Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml",
              VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    server.SetRules("=== *\n<v/>\n");
    TestSupport::ChildProcess first;
    ASSERT_TRUE(first.Start(m_launcher, {"--forceshowui=1"}));
    ASSERT_TRUE(WaitUpTo(60, LauncherShown)) << "the first launcher's window\n" << Log();
    // The minimize button stands at (696, 12)-(714, 29) of the centred window.
    const std::string click = "DISPLAY=" + TestSupport::SuiteDisplay::Server()->Name() + " xdotool mousemove " +
                              std::to_string((1024 - 750) / 2 + 705) + " " + std::to_string((768 - 464) / 2 + 20) +
                              " click 1";
    ASSERT_TRUE(WaitUpTo(30, [&] { return std::system(click.c_str()) == 0 && WaitUpTo(1, [] { return !LauncherShown(); }); }))
        << "the window is minimized";

    TestSupport::ChildProcess second;
    ASSERT_TRUE(second.Start(m_launcher, {}));
    EXPECT_TRUE(WaitUpTo(60, LauncherShown)) << "the second start brings the first window back\n" << Log();
    EXPECT_TRUE(WaitUpTo(60, [&] { return !second.Running(); })) << "the second launcher ends";
    EXPECT_TRUE(first.Running());
    EXPECT_NE(Log().find("Start-up ended: second launcher."), std::string::npos) << Log();
}
