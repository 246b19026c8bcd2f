// Notification-area icons: what is recorded and refused, and on a real X server (an Xvfb of the
// test's own) the balloon shown and its click and timeout told to the icon's window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Core/Com.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Display/Display.h"
#include "Platform/NotifyIcon/NotifyIcon.h"
#include "Support/Golden.h"
#include "Support/Xvfb.h"

namespace {

using TestSupport::PumpUntil;

// The fixture's told vector while a test runs, null between tests; a window procedure gets no
// fixture pointer, so Owner reaches the vector through here.
std::vector<std::pair<WPARAM, LPARAM>>* g_told = nullptr;

// Keeps the (wParam, lParam) pairs sent under WM_APP + 4, the same number Balloon puts in
// uCallbackMessage; if the two differ, the balloon test waits for nothing.
LRESULT CALLBACK Owner(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_APP + 4 && g_told) {
        g_told->push_back({wParam, lParam});
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The copies check no length, so title with its terminator must fit both szTip and szInfoTitle,
// and text must fit szInfo.
NOTIFYICONDATAW Balloon(HWND owner, const char16_t* title, const char16_t* text) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner;
    data.uID = 0;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO | NIF_TIP;
    data.uCallbackMessage = WM_APP + 4;
    data.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    std::char_traits<char16_t>::copy(data.szTip, title, std::char_traits<char16_t>::length(title) + 1);
    std::char_traits<char16_t>::copy(data.szInfoTitle, title, std::char_traits<char16_t>::length(title) + 1);
    std::char_traits<char16_t>::copy(data.szInfo, text, std::char_traits<char16_t>::length(text) + 1);
    // In milliseconds; the balloon test moves the test clock by this same amount, so change both
    // together.
    data.uTimeout = 30000;
    data.dwInfoFlags = NIIF_INFO;
    return data;
}

class NotifyIcon : public ::testing::Test {
protected:
    // Whether the display started is ignored here: the recording test runs without a server, and
    // the balloon test asks for the server itself.
    static void SetUpTestSuite() {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = Owner;
        windowClass.lpszClassName = u"HxTrayOwner";
        (void)RegisterClassExW(&windowClass);
        (void)TestSupport::SuiteDisplay::Start("1024x768x24");
    }
    static void TearDownTestSuite() {
        Platform::RemoveNotifyIcons();
    }
    void SetUp() override {
        owner = CreateWindowExW(0, u"HxTrayOwner", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        // The recording test compares the whole log, so nothing from set-up or an earlier test may
        // be left in it.
        Platform::ClearSystemCallLog();
        g_told = &told;
    }
    void TearDown() override {
        // Cleared first, so a message that arrives while the icons and the window go is no longer
        // recorded.
        g_told = nullptr;
        Platform::RemoveNotifyIcons();
        DestroyWindow(owner);
    }
    HWND owner = nullptr;
    std::vector<std::pair<WPARAM, LPARAM>> told;
};

TEST_F(NotifyIcon, CallsAreRecordedAndAnIconIsAddedOnceAndRemovedOnce) {
    NOTIFYICONDATAW data = Balloon(owner, u"Kelmspire II", u"The installation is complete.");
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data)) << "the window has that icon";
    // uVersion shares its storage with uTimeout, so the 30000 is gone from here on and the later
    // log entries end in 3.
    data.uVersion = NOTIFYICON_VERSION;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &data));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    // Refused for its size before it is logged: seven calls are made, yet six entries are
    // expected. The other refused calls do leave an entry.
    NOTIFYICONDATAW small = data;
    small.cbSize = 88;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &small));
    const std::string info = " 0 tip=Kelmspire II info=Kelmspire II: The installation is complete. timeout=";
    const std::vector<std::string> expected = {
        "Shell_NotifyIcon add" + info + "30000",   "Shell_NotifyIcon add" + info + "30000",
        "Shell_NotifyIcon version" + info + "3 3", "Shell_NotifyIcon delete" + info + "3",
        "Shell_NotifyIcon delete" + info + "3",    "Shell_NotifyIcon modify" + info + "3"};
    EXPECT_EQ(Platform::GetSystemCallLog(), expected);
}

TEST_F(NotifyIcon, TheBalloonShowsOnTheServerAndItsClickAndTimeoutReachTheOwner) {
    const TestSupport::Xvfb* server = TestSupport::SuiteDisplay::Server();
    if (!server) {
        if (TestSupport::UnderCI())
            FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    NOTIFYICONDATAW data = Balloon(owner, u"Kelmspire II", u"The installation is complete.");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    // The 0 is the uID that Balloon sets; owner and id together name the icon.
    HWND shown = Platform::NotifyIconWindow(owner, 0);
    ASSERT_NE(shown, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(shown) != 0; }));
    Platform::Picture picture;
    // Waits on until the picture is higher than 40 pixels, so that a smaller one read earlier is
    // not compared with the golden one.
    ASSERT_TRUE(PumpUntil([&] { return Platform::ReadDisplayWindow(shown, &picture) && picture.height > 40; }));
    TestSupport::ExpectGolden("Platform/NotifyIcon", "balloon", picture);
    RECT place{};
    GetWindowRect(shown, &place);
    // Clicks the middle of the balloon; the DISPLAY prefix holds for this one command and sends
    // xdotool to the test's own server.
    const std::string command = "DISPLAY=" + server->Name() + " xdotool mousemove " +
                                std::to_string((place.left + place.right) / 2) + " " +
                                std::to_string((place.top + place.bottom) / 2) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(PumpUntil([&] { return !told.empty(); }));
    // wParam carries the icon's id, lParam the event.
    EXPECT_EQ(told.front(), (std::pair<WPARAM, LPARAM>{0, NIN_BALLOONUSERCLICK}));
    // The balloon again, left until its time runs out on the test clock.
    told.clear();
    // Switched on before the balloon is shown again, so that its 30000 ms are counted from the
    // start on the clock that is moved below.
    Platform::UseTimerTestClock(true);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data));
    Platform::AdvanceTimerTestClock(std::chrono::milliseconds(30000));
    // Kept in a variable so that the real clock is back before the ASSERT can leave the test;
    // otherwise later tests would run on the test clock.
    const bool timedOut = PumpUntil([&] { return !told.empty(); });
    Platform::UseTimerTestClock(false);
    ASSERT_TRUE(timedOut);
    EXPECT_EQ(told.front(), (std::pair<WPARAM, LPARAM>{0, NIN_BALLOONTIMEOUT}));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_TRUE(PumpUntil([&] { return !IsWindow(shown); }));
}

}  // namespace
