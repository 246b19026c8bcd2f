/*
 * Lets a test act on a dialog from inside the dialog's own message loop and check the pixels a
 * real X server shows for it. WhenShown keeps one action in g_pending and starts a thread timer;
 * LookForDialog polls with ShownDialog on each tick and runs the action once the window is up. The
 * fixtures use one display per suite, and InstallerDialogTest adds a second timer as a watchdog.
 * Both timers and the symbols belong to one test, so TearDown clears them before the next.
 */
#include "DialogDriving.h"

#include "Platform/Window/Dialog.h"
#include "Platform/Display/Display.h"
#undef ERROR

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "Services/SymbolTable.h"
#include "Support/Golden.h"

namespace DialogDriving {
namespace {

struct Pending {
    int control = 0;
    int tries = 0;
    std::function<void(HWND)> action;
};
Pending g_pending;
UINT_PTR g_timer = 0;

// A watch that never fired (nothing was shown, as a hidden run wants) must not act in a later
// test, on that test's dialog.
void ForgetPending() {
    if (g_timer != 0)
        KillTimer(nullptr, g_timer);
    g_timer = 0;
    g_pending = Pending{};
}

void CALLBACK LookForDialog(HWND, UINT, UINT_PTR, DWORD) {
    HWND dialog = ShownDialog(g_pending.control);
    if (!dialog && ++g_pending.tries < 500)
        return;  // the timer comes again; 500 times 10 ms at most
    // The action is moved out before ForgetPending empties g_pending, and the watch is gone before
    // the action runs, so the action may itself call WhenShown for a next dialog.
    auto action = std::move(g_pending.action);
    ForgetPending();
    ASSERT_NE(dialog, nullptr) << "the dialog never showed on the server";
    action(dialog);
}

}  // namespace

void WhenShown(int control, std::function<void(HWND)> action) {
    ForgetPending();  // one watch at a time
    g_pending = Pending{control, 0, std::move(action)};
    // Without a window SetTimer ignores the id it is given and returns a new one, which
    // ForgetPending needs to stop the timer.
    g_timer = SetTimer(nullptr, 0, USER_TIMER_MINIMUM, LookForDialog);
    ASSERT_NE(g_timer, 0u);
}

HWND ShownDialog(int control) {
    std::vector<HWND> windows;
    Platform::TopLevelWindows(&windows);
    for (HWND window : windows) {
        // Only the top-level window has to be visible; the control tells dialogs apart and may
        // itself be hidden.
        if (IsWindowVisible(window) && GetDlgItem(window, control) && Platform::DisplayWindowOf(window))
            return window;
    }
    return nullptr;
}

void Click(const TestSupport::Xvfb& server, HWND control) {
    RECT place{};
    GetWindowRect(control, &place);
    // The middle is in screen coordinates: a control from 200 to 311 across is clicked at (200 +
    // 311) / 2 = 255.
    const std::string command = "DISPLAY=" + server.Name() + " xdotool mousemove " +
                                std::to_string((place.left + place.right) / 2) + " " +
                                std::to_string((place.top + place.bottom) / 2) + " click 1";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// Outside its region the window's picture is transparent, and the server shows what lies there.
bool ShowsInsideItsRegion(const Platform::Picture& own, const Platform::Picture& shown) {
    if (own.width != shown.width || own.height != shown.height)
        return false;
    for (size_t i = 0; i < own.pixels.size(); ++i) {
        if ((own.pixels[i] >> 24) && own.pixels[i] != shown.pixels[i])
            return false;
    }
    return true;
}

void ExpectShownAsGolden(HWND window, const std::string& folder, const std::string& name) {
    Platform::Picture own;
    Platform::Picture shown;
    // Both pictures are taken anew on each try, as the server may lag behind the window; the
    // golden comparison then uses the capture that matched.
    ASSERT_TRUE(TestSupport::PumpUntil([&] {
        return Platform::CaptureWindow(window, &own) && Platform::ReadDisplayWindow(window, &shown) &&
               ShowsInsideItsRegion(own, shown);
    })) << "the server does not show the window's picture";
    TestSupport::ExpectGolden(folder, name, own);
}

std::u16string ItemText(HWND dialog, int id) {
    WCHAR text[1024] = {};
    GetDlgItemTextW(dialog, id, text, 1024);
    return text;
}

void DisplayTest::SetUpTestSuite() {
    (void)TestSupport::SuiteDisplay::Start("1024x768x24");
}

void DisplayTest::SetUp() {
    if (!Server()) {
        if (TestSupport::UnderCI())
            FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    ASSERT_TRUE(Platform::DisplayActive()) << "no X server on " << Server()->Name();
}

const TestSupport::Xvfb* DisplayTest::Server() {
    return TestSupport::SuiteDisplay::Server();
}

void InstallerDialogTest::SetUp() {
    DisplayTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // asked for here before anything is set up.
    if (IsSkipped() || HasFatalFailure())
        return;
    m_watchdog = SetTimer(nullptr, 0, 30000, m_endLeftDialogs);
    ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
    for (const auto& [name, text] : m_texts)
        ::InstallerLocalization.Define(name, text);
}

void InstallerDialogTest::TearDown() {
    KillTimer(nullptr, m_watchdog);
    ForgetPending();
    ::InstallerLocalization.Clear();
    ::InstallerProductData.Clear();
}

}  // namespace DialogDriving
