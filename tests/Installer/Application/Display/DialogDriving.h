#pragma once
// Driving the installer's dialogs on the test's X server: finding a dialog the server shows,
// clicking through the server's input, and comparing what it shows with a golden picture.
#include "Platform/Picture/Picture.h"
#include "Platform/Window/Window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Support/Xvfb.h"

namespace DialogDriving {

// The visible top-level window with the control that the server shows, else null.
HWND ShownDialog(int control);
// Runs the action once a dialog with the control is up and shown, from a thread timer that the
// dialog's own message loop dispatches; it fails the test when none shows within 5 s.
void WhenShown(int control, std::function<void(HWND)> action);
// Presses the mouse on the middle of the control through the server (xdotool). The move is not
// waited for: the server takes the motion and the press in order.
void Click(const TestSupport::Xvfb& server, HWND control);
// The server shows the window's own pixels wherever the window's region lets them through.
bool ShowsInsideItsRegion(const Platform::Picture& own, const Platform::Picture& shown);
// The server shows the window's picture, and that picture is the golden one in the folder.
void ExpectShownAsGolden(HWND window, const std::string& folder, const std::string& name);
// The text of the dialog's control (up to 1023 characters).
std::u16string ItemText(HWND dialog, int id);

// A test on the program's X server: it fails without Xvfb and xdotool under CI, else skips.
class DisplayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;

    static const TestSupport::Xvfb* Server();
    static void Click(HWND control) { DialogDriving::Click(*Server(), control); }
};

// A test of the installer's dialogs: the product's name and the texts given are defined while it
// runs, and a watchdog calls endLeftDialogs after 30 s, so that a lost click fails the test
// instead of hanging it.
class InstallerDialogTest : public DisplayTest {
protected:
    using Texts = std::vector<std::pair<const char*, const char*>>;

    InstallerDialogTest(TIMERPROC endLeftDialogs, Texts texts)
        : m_endLeftDialogs(endLeftDialogs), m_texts(std::move(texts)) {}
    void SetUp() override;
    void TearDown() override;

private:
    TIMERPROC m_endLeftDialogs;
    Texts m_texts;
    UINT_PTR m_watchdog = 0;
};

}  // namespace DialogDriving
