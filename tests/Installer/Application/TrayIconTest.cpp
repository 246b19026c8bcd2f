// The end-of-install balloon in the notification area, on the main window, as the stand-in
// records its calls.
// The window system first: its GDI codes include ERROR, which the status levels also name.
#include "Platform/NotifyIcon/NotifyIcon.h"
#include "Platform/System/Version.h"
#include "Platform/Window/Window.h"
#undef ERROR

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Application/InstallEngine.h"
#include "Services/InstallLocation.h"
#include "Application/InstallerWindow.h"
#include "Application/TrayIcon.h"
#include "Platform/Core/Com.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

namespace {

std::vector<std::string> TrayCalls() {
    std::vector<std::string> calls;
    for (const std::string& line : Platform::GetSystemCallLog()) {
        // A search from the end that is limited to position 0 can match just at the start of the
        // line, so a line that has the name further in is left out.
        if (line.rfind("Shell_NotifyIcon", 0) == 0)
            calls.push_back(line);
    }
    return calls;
}

// The UI thread's messages until done holds, at most a minute.
bool PumpUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The condition is asked before each round of pumping, so it has to be cheap and free of side
    // effects. If it holds at the start, no message is dispatched.
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&message);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Asked once more, so a condition that came true during the last sleep still counts after the
    // deadline.
    return done();
}

const std::string kBalloon = " 0 info=Kelmspire II: Kelmspire II is installed. timeout=";
// Showing a balloon takes two calls, first the add and then the version. NOTIFYICONDATA keeps
// uTimeout and uVersion in one union, so the second call, which sets version 3, reads back as
// timeout=3 where the first had 30000.
const std::vector<std::string> kShown = {"Shell_NotifyIcon add" + kBalloon + "30000",
                                         "Shell_NotifyIcon version" + kBalloon + "3 3"};

struct TrayBalloon : testing::Test {
    void SetUp() override {
        std::string error;
        // A failed assertion here skips the test body, but TearDown still runs.
        ASSERT_TRUE(CreateMainWindow(error)) << error;
        ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
        ::InstallerLocalization.Define("InstallSuccessful", "Kelmspire II is installed.");
        // With a destination the install's end closes the main window, and the icon goes with it.
        SetInstallFolder(std::string());
        // Cleared last, so that the tests compare against calls made after the window exists.
        Platform::ClearSystemCallLog();
    }
    void TearDown() override {
        Platform::RemoveNotifyIcons();
        Platform::ResetOSVersion();
        // The last row of the second test has destroyed the main window already, so this call can
        // come when there is none.
        DestroyMainWindow();
        ::InstallEngine.Reset();
        ::InstallerProductData.Clear();
        ::InstallerLocalization.Clear();
    }
};

TEST_F(TrayBalloon, ASuccessfulInstallEndsWithTheBalloonAndItsClickOrTimeOutTakesTheIconAway) {
    // Atomic because the install thread writes it while the UI thread polls it.
    std::atomic<bool> ended{false};
    std::thread install([&ended] {
        ::InstallEngine.RunInstallThread();
        ended = true;
    });
    // The install thread waits for the UI thread to make its progress window.
    EXPECT_TRUE(PumpUntil([&] { return ended.load(); }));
    // Joined after the pumping: a join before it would block the UI thread that the install thread
    // is waiting for.
    install.join();
    ASSERT_EQ(::InstallEngine.GetOutcome(), InstallEngine::Outcome::kSucceeded);
    EXPECT_EQ(TrayCalls(), kShown);

    // Shown or hidden, the balloon stays; clicked or timed out, the icon goes.
    for (LPARAM event : {LPARAM(NIN_BALLOONUSERCLICK), LPARAM(NIN_BALLOONTIMEOUT)}) {
        SCOPED_TRACE(event);
        Platform::ClearSystemCallLog();
        // The click pass uses the icon left by the install. That click removes it, so the time-out
        // pass has to show a new one, which puts the two calls of kShown in the log again.
        if (event == NIN_BALLOONTIMEOUT)
            ShowTrayBalloon("Kelmspire II", "Kelmspire II is installed.");
        SendMessageW(GetMainWindow(), WM_INSTALLER_TRAYNOTIFY, 0, NIN_BALLOONSHOW);
        SendMessageW(GetMainWindow(), WM_INSTALLER_TRAYNOTIFY, 0, NIN_BALLOONHIDE);
        std::vector<std::string> expected = event == NIN_BALLOONTIMEOUT ? kShown : std::vector<std::string>{};
        EXPECT_EQ(TrayCalls(), expected);
        // The notification travels in lParam. SendMessage returns after the window procedure has
        // run, so the log can be read at once.
        SendMessageW(GetMainWindow(), WM_INSTALLER_TRAYNOTIFY, 0, event);
        expected.push_back("Shell_NotifyIcon delete 0");
        EXPECT_EQ(TrayCalls(), expected);
    }
}

TEST_F(TrayBalloon, NoBalloonWhileTheInstallerIsInFrontBeforeWindows2000OrWithoutTheMainWindow) {
    struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string title;
        std::string message;
        std::vector<std::string> calls;
    };
    // The row's lambda fills this by reference, so the loop can destroy the window after the row.
    HWND own = nullptr;
    // The title field holds 64 characters and the text field 256, each with its terminator. So 100
    // K's come out as 63 and 300 x's as 255.
    const std::string cut = " 0 info=" + std::string(63, 'K') + ": " + std::string(255, 'x') + " timeout=";
    // The row without a main window must stay last, because nothing creates the window again for a
    // row after it.
    const Row rows[] = {
        {"nothing in front", [] {}, "Kelmspire II", "Kelmspire II is installed.", kShown},
        {"the texts are cut to their fields",
         [] {},
         std::string(100, 'K'),
         std::string(300, 'x'),
         {"Shell_NotifyIcon add" + cut + "30000", "Shell_NotifyIcon version" + cut + "3 3"}},
        {"one of the installer's windows in front",
         [&] {
             own = CreateWindowExW(0, u"STATIC", u"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                   nullptr);
             // The assertion returns from the lambda alone; the loop goes on with the row.
             ASSERT_TRUE(SetForegroundWindow(own));
         },
         "Kelmspire II",
         "Kelmspire II is installed.",
         {}},
        {"Windows 98",
         [] {
             Platform::SetOSVersion({4, 10, 2222, VER_PLATFORM_WIN32_WINDOWS, ""});
         },
         "Kelmspire II",
         "Kelmspire II is installed.",
         {}},
        {"no main window", [] { DestroyMainWindow(); }, "Kelmspire II", "Kelmspire II is installed.", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        row.arrange();
        // Cleared after the arranging, so the row's calls are those of ShowTrayBalloon.
        Platform::ClearSystemCallLog();
        ShowTrayBalloon(row.title, row.message);
        EXPECT_EQ(TrayCalls(), row.calls);
        // Comes after the comparison, so that the removal of the icon is not among the row's calls
        // and the next row starts without one.
        RemoveTrayIcon();
        Platform::ResetOSVersion();
        // Left in front, this window would keep the balloon from showing in later rows.
        if (own)
            DestroyWindow(own);
        own = nullptr;
    }
}

}  // namespace
