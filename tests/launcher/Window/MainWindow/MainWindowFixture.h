#pragma once
// The main window in a game folder of its own, over the sample skin: its messages pumped until
// nothing more is waiting, a clock the test moves, and a patch server for whole patches.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "LauncherFixture.h"
#include "LoopbackWeb.h"
#include "MainWindowDriver.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/Xvfb.h"
#include "Window/MainWindow.h"
#include "Window/MessageBoxes.h"

namespace MainWindowTests {

// A program of the game folder that writes its arguments (one a line) to a file beside it.
inline void WriteScript(const std::string& path, const std::string& argumentsFile) {
    VersionFixtures::WriteFile(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + argumentsFile + "'\n");
    ASSERT_EQ(std::system(("chmod +x '" + path + "'").c_str()), 0);
}

// The texts of the skinned boxes answered so far.
inline std::vector<std::string>& AnsweredBoxes() {
    static std::vector<std::string> texts;
    return texts;
}

// Closes each skinned box once it is up and keeps its text: a thread timer that the box's own
// modal loop dispatches.
// The content host that is up now, with one of its pages, or null.
inline CDialogFrameEx* ActiveHost() {
    CWnd* active = CWnd::FromHandle(GetActiveWindow());
    auto* page = dynamic_cast<CContentDlg*>(active);
    CDialogFrameEx* host = page ? page->Host() : dynamic_cast<CDialogFrameEx*>(active);
    return host && host->CurrentPage() ? host : nullptr;
}

inline void CALLBACK AnswerBox(HWND, UINT, UINT_PTR, DWORD) {
    static HWND answered = nullptr;
    CDialogFrameEx* host = ActiveHost();
    if (!host || host->m_hWnd == answered)
        return;
    answered = host->m_hWnd;
    CWnd text;
    text.m_hWnd = GetDlgItem(*host->CurrentPage(), kMessageTextId);
    AnsweredBoxes().push_back(text.GetWindowText());
    text.m_hWnd = nullptr;
    (void)host->PostMessage(WM_CLOSE);
}

class MainWindowTest : public LauncherTests::LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LoadLocalizedText();
        std::string error;
        ASSERT_TRUE(MainWindowDriver::OpenSkin(m_root.Path(), m_bitmaps, error)) << error;
        VersionFixtures::WriteFile(Game("Versions/Base3/KM2.exe"), "");
        AnsweredBoxes().clear();
        m_answering = SetTimer(nullptr, 0, 20, &AnswerBox);
    }
    void TearDown() override {
        (void)KillTimer(nullptr, m_answering);
        m_dialog.reset();
        Pump();
        MainWindowDriver::CloseSkin(m_bitmaps);
        LauncherTest::TearDown();
    }

    // A window without a patch thread, shown; its messages are the test's to send.
    CLauncherDlg& Open(CLauncherDlg* dialog = nullptr) {
        m_dialog.reset(dialog ? dialog : new CLauncherDlg);
        EXPECT_TRUE(MainWindowDriver::Open(
            *m_dialog, [this] { return m_now; }, m_notesView));
        return *m_dialog;
    }
    static void Pump() { MainWindowDriver::Pump(); }
    HWND Item(int id) const { return GetDlgItem(*m_dialog, id); }
    bool Shows(int id) const { return (GetWindowLongPtrW(Item(id), GWL_STYLE) & WS_VISIBLE) != 0; }
    std::string TextOf(int id) const {
        CWnd* control = CWnd::FromHandle(Item(id));
        return control ? control->GetWindowText() : std::string();
    }
    bool PlayEnabled() const { return IsWindowEnabled(Item(MainWindow::kPlayButton)) != FALSE; }

    CSkinResMng m_bitmaps;
    UINT_PTR m_answering = 0;
    std::unique_ptr<CLauncherDlg> m_dialog;
    double m_now = 100.0;
    LauncherTests::LoopbackWeb m_web;
    MainWindowDriver::NoNotes m_noNotes;
    MainWindow::PatchNotesView* m_notesView = &m_noNotes;  // null: the window's own browser
};

// One Xvfb for the test program (the stand-in connects once a process), the DISPLAY of the
// programs it starts too. Without Xvfb or xdotool a test is skipped, under CI it fails.
template <class Base>
class OnSuiteDisplay : public Base {
protected:
    static void SetUpTestSuite() { (void)TestSupport::SuiteDisplay::Start("1024x768x24"); }
    // Skips or fails the test when there is no display; SetUp returns when IsSkipped or
    // HasFatalFailure then holds.
    static void RequireDisplay() {
        if (TestSupport::SuiteDisplay::Server())
            return;
        if (TestSupport::UnderCI())
            FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    static bool Stopped() { return testing::Test::IsSkipped() || testing::Test::HasFatalFailure(); }
};

}  // namespace MainWindowTests
