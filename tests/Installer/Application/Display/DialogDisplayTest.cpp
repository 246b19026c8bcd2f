// The installer's dialogs on a real X server (an Xvfb of the test's own): each one as a real X
// window showing the picture kept as its golden, and a button pressed through the server's
// input (xdotool) ending it with its result.
#include "Platform/Window/Dialog.h"
#include "Platform/Display/DirectXSetup.h"
#include "Platform/Display/Display.h"
#include "Platform/File/Drives.h"
#include "Platform/NotifyIcon/NotifyIcon.h"
#include "Platform/File/Path.h"
#include "Platform/Window/RichEdit.h"
#include "Platform/System/Shutdown.h"
#include "Platform/Process/Sync.h"
#include "Platform/System/UserInfo.h"
#include "Platform/System/Version.h"
#undef ERROR

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Application/DialogTemplates.h"
#include "Application/DirectXPrompt.h"
#include "Application/InstallEngine.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/InstallServices.h"
#include "Application/InstallerWindow.h"
#include "Application/MediaFiles.h"
#include "Application/MediaPrompt.h"
#include "Application/MessageDialogs.h"
#include "Application/StartUp.h"
#include "Services/TextUtils.h"
#include "Application/TrayIcon.h"
#include "Services/WindowsIntegration.h"
#include "Platform/Core/Com.h"
#include "Services/SymbolTable.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "DialogDriving.h"
#include "Support/TempFolder.h"
#include "Support/Xvfb.h"

namespace {

using namespace InstallerDialogs;
using DialogDriving::ItemText;
using DialogDriving::ShownDialog;
using DialogDriving::WhenShown;
using TestSupport::PumpUntil;

// Ends every dialog still up, so that a lost click fails the test instead of hanging it.
void CALLBACK EndLeftDialogs(HWND, UINT, UINT_PTR timer, DWORD) {
    // The timer is stopped first, so one firing does one sweep. The result -2 is none of the
    // answers the tests expect, so a dialog ended here fails its test.
    KillTimer(nullptr, timer);
    std::vector<HWND> windows;
    Platform::TopLevelWindows(&windows);
    for (HWND window : windows) {
        WCHAR name[16] = {};
        // #32770 is the window class Windows gives to standard dialogs, so the main window and
        // other top-level windows are left alone.
        if (GetClassNameW(window, name, 16) && std::u16string(name) == u"#32770")
            EndDialog(window, -2);
    }
}

// Fixture for the tests below: it hands the base class the sweep above and the English texts the
// dialogs look up. The goldens and the expected strings depend on these texts, so a changed text
// needs both updated.
class DialogDisplay : public DialogDriving::InstallerDialogTest {
protected:
    DialogDisplay()
        : InstallerDialogTest(EndLeftDialogs,
                              {
                                  {"OK", "OK"},
                                  {"Cancel", "Cancel"},
                                  {"PleaseInsertCD%s", "Please insert Kelmspire II disc %s."},
                                  {"Win32_DirectX%sRequiredFor%s", "DirectX %s is required for %s. Install it now?"},
                                  {"Win32_YesInstallDirectX", "Yes, install DirectX"},
                                  {"Win32_NoButContinueInstall", "No, but continue installing"},
                                  {"Win32_CancelInstall", "Cancel installation"},
                                  {"InstallCanceled", "Canceled."},
                                  {"ReallyCancelInstall", "Do you want to cancel the installation?"},
                                  {"CancelUndoesInstall",
                                   "Setup will remove everything it has installed so far. Click OK to cancel, or "
                                   "Cancel to go on installing."},
                              }) {}

    // Drives are shared by the process, and a test may leave one set up, so they are put back
    // before the base class tears down.
    void TearDown() override {
        Platform::ResetDrives();
        InstallerDialogTest::TearDown();
    }

    static void ExpectShownAsGolden(HWND dialog, const std::string& name) {
        DialogDriving::ExpectShownAsGolden(dialog, "Installer/dialogs", name);
    }
};

// ShowMessage returns only when its dialog ends, so the clicking is arranged beforehand with
// WhenShown, which runs the callback once a dialog with the given control is up. The tests of the
// other modal dialogs follow the same order.
TEST_F(DialogDisplay, TheMessageDialogListsTheMessagesAndAClickedButtonIsTheAnswer) {
    const StatusList statuses = {
        InstallerStatus::Warning("The file Data\\common.tnk is in use by another program."),
        InstallerStatus::Message(""),  // left out of the list
        InstallerStatus::Error("There is not enough space on C: to install Kelmspire II."),
    };
    std::u16string listed;
    WhenShown(kMessageList, [&](HWND dialog) {
        // The text is read while the dialog is up; its controls are gone once ShowMessage returns.
        listed = ItemText(dialog, kMessageList);
        ExpectShownAsGolden(dialog, "message");
        Click(GetDlgItem(dialog, kButton2));
    });
    EXPECT_EQ(ShowMessage(statuses, "Kelmspire II could not be installed:", "Retry", "Cancel"), 2);
    // Each line starts with its status picture, one object character in the text.
    EXPECT_EQ(listed,
              u"\xFFFC The file Data\\common.tnk is in use by another program.\r\xFFFC There is not enough space on C: "
              u"to install Kelmspire II.\r");
    EXPECT_FALSE(IsMessageShowing());
    EXPECT_EQ(MessageDialog::GetWindow(), nullptr);
}

// Closing declines: it answers a second button that says no, never one that offers the repair.
TEST_F(DialogDisplay, TheMessageDialogsCloseBoxAnswersTheSecondButtonOnlyWhenItDeclines) {
    ::InstallerLocalization.Define("RepairButton", "Repair");
    const StatusList one = {InstallerStatus::Error("Failed.")};
    // Closing gives 2 for Cancel, but 1 when there is no second button or when it carries the text
    // defined as RepairButton.
    const struct {
        const char* second;
        int answer;
    } rows[] = {{"Cancel", 2}, {nullptr, 1}, {"Repair", 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.second ? row.second : "one button");
        // Starting from true means the row without a second button passes only if the callback ran
        // and found that button hidden.
        bool secondShown = true;
        WhenShown(kMessageList, [&](HWND dialog) {
            secondShown = IsWindowVisible(GetDlgItem(dialog, kButton2));
            // Posted rather than sent, so the callback finishes before the dialog handles the
            // close.
            PostMessageW(dialog, WM_CLOSE, 0, 0);
        });
        EXPECT_EQ(ShowMessage(one, "Header", "OK", row.second), row.answer);
        EXPECT_EQ(secondShown, row.second != nullptr);
    }
}

// The message and the progress dialog carry the installer's icons.
TEST_F(DialogDisplay, TheDialogsCarryTheInstallersIcon) {
    // WM_GETICON returns the icon handle the window holds, and both sizes must be the very handles
    // GetInstallerIcon gives.
    const auto carries = [](HWND dialog) {
        return SendMessageW(dialog, WM_GETICON, ICON_BIG, 0) == LRESULT(GetInstallerIcon().large) &&
               SendMessageW(dialog, WM_GETICON, ICON_SMALL, 0) == LRESULT(GetInstallerIcon().small);
    };
    bool message = false;
    WhenShown(kMessageList, [&](HWND dialog) {
        message = carries(dialog);
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    });
    (void)ShowMessage({InstallerStatus::Error("Failed.")}, "Header", "OK", nullptr);
    EXPECT_TRUE(message);
    // The progress dialog does not block its creator, so it is checked directly and has to be
    // destroyed by hand.
    ProgressState::Create("");
    ASSERT_NE(ProgressState::GetWindow(), nullptr);
    EXPECT_TRUE(carries(ProgressState::GetWindow()));
    ProgressState::Destroy();
}

// Enlarges the dialog by 100 by 60 pixels and compares the controls' places before and after. This
// runs inside the callback because the dialog exists only while ShowMessage is waiting.
TEST_F(DialogDisplay, TheMessageDialogKeepsItsControlsAnchoredAsItGrows) {
    WhenShown(kMessageList, [&](HWND dialog) {
        // GetWindowRect answers in screen coordinates. Mapping both corners into the dialog's
        // client area makes the places comparable even if the dialog itself moves.
        const auto place = [&](int id) {
            RECT rect{};
            GetWindowRect(GetDlgItem(dialog, id), &rect);
            MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
            return rect;
        };
        const RECT list = place(kMessageList);
        const RECT button = place(kButton1);
        const RECT header = place(kHeaderText);
        RECT window{};
        GetWindowRect(dialog, &window);
        SetWindowPos(dialog, nullptr, 0, 0, window.right - window.left + 100, window.bottom - window.top + 60,
                     SWP_NOMOVE | SWP_NOZORDER);
        // The server applies the new size in its own time, so the test waits until the picture
        // read back is 100 pixels wider.
        ASSERT_TRUE(PumpUntil([&] {
            Platform::Picture shown;
            return Platform::ReadDisplayWindow(dialog, &shown) && shown.width == window.right - window.left + 100;
        })) << "the server shows the dialog at its new size";
        const RECT grownList = place(kMessageList);
        const RECT movedButton = place(kButton1);
        const RECT keptHeader = place(kHeaderText);
        // The list takes up the growth in both directions, the button moves with the bottom right
        // corner, and the header keeps its top and only widens.
        EXPECT_EQ(grownList.right - grownList.left, list.right - list.left + 100);
        EXPECT_EQ(grownList.bottom - grownList.top, list.bottom - list.top + 60);
        EXPECT_EQ(movedButton.left, button.left + 100);
        EXPECT_EQ(movedButton.top, button.top + 60);
        EXPECT_EQ(keptHeader.top, header.top);
        EXPECT_EQ(keptHeader.right - keptHeader.left, header.right - header.left + 100);
        // The dialog fills in the limits for resizing: at least 480 wide, and at least 150 high
        // plus the frame and caption metrics. The largest width follows the ptMaxSize passed in,
        // here 1024.
        MINMAXINFO sizes{};
        sizes.ptMaxSize = POINT{1024, 768};
        SendMessageW(dialog, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&sizes));
        EXPECT_EQ(sizes.ptMinTrackSize.x, 480);
        EXPECT_EQ(sizes.ptMinTrackSize.y, 150 + GetSystemMetrics(SM_CYSIZEFRAME) + GetSystemMetrics(SM_CYSIZE));
        EXPECT_EQ(sizes.ptMaxTrackSize.x, 1024);
        Click(GetDlgItem(dialog, kButton1));
    });
    EXPECT_EQ(ShowMessage({InstallerStatus::Warning("Warned.")}, "Header", "Go on", "Stop"), 1);
}

// Takes one progress dialog through its life: progress steps, a cancel that is first declined and
// then confirmed, the finished state with OK, hiding and showing, and destruction. The steps build
// on each other, so their order matters.
TEST_F(DialogDisplay, TheProgressDialogShowsThePercentInItsCaptionAndItsButtonCancelsThenConfirms) {
    ::InstallEngine.Reset();
    ProgressState::Create("");
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    // The dialog has to be up on the server before its picture is compared or its button is
    // clicked.
    ASSERT_TRUE(PumpUntil([&] { return ShownDialog(kProgressBar) == dialog; }));
    RECT client{};
    GetClientRect(dialog, &client);
    EXPECT_EQ(client.bottom, 76) << "without release notes only the strip below them is left";
    struct Step {
        float fraction;
        const char* text;
        const char16_t* caption;
        int position;
    };
    // The caption rounds to whole percents while the bar counts in ten-thousandths: 0.994 gives
    // 99% and position 9940, and 0.996 gives 100% and 9960. A text that is not empty is added
    // after the title.
    const Step steps[] = {
        {0.5f, "", u"50% - Kelmspire II", 5000},
        {0.994f, "Copying", u"99% - Kelmspire II - Copying", 9940},
        {0.996f, "", u"100% - Kelmspire II", 9960},
    };
    for (const Step& step : steps) {
        ProgressState::SetProgress(step.fraction, step.text);
        WCHAR caption[128] = {};
        GetWindowTextW(dialog, caption, 128);
        EXPECT_EQ(std::u16string(caption), step.caption);
        EXPECT_EQ(SendDlgItemMessageW(dialog, kProgressBar, PBM_GETPOS, 0, 0), step.position);
    }
    // Back to one half with an empty caption text, so that the golden does not depend on the last
    // step above.
    ProgressState::SetProgress(0.5f, "");
    ProgressState::SetText("Copying Data\\common.tnk");
    ExpectShownAsGolden(dialog, "progress");

    // The button asks first: its Cancel goes on installing, its OK cancels.
    std::u16string asked;
    // Armed before the click, because the click is what brings the question up.
    WhenShown(kMessageList, [&](HWND question) {
        asked = ItemText(question, kHeaderText);
        ExpectShownAsGolden(question, "cancel-question");
        Click(GetDlgItem(question, kButton2));
    });
    Click(GetDlgItem(dialog, kButton1));
    // Waits for the question to be answered and also gone, since the next click needs the progress
    // dialog to take input again.
    EXPECT_TRUE(PumpUntil([&] { return !asked.empty() && !MessageDialog::GetWindow(); }));
    EXPECT_EQ(asked, u"Do you want to cancel the installation?");
    EXPECT_FALSE(::InstallEngine.IsCancelRequested()) << "the player chose to go on";
    EXPECT_TRUE(ProgressState::IsCancelEnabled());
    // The same question once more, this time answered with the first button, which confirms the
    // cancel.
    WhenShown(kMessageList, [&](HWND question) { Click(GetDlgItem(question, kButton1)); });
    Click(GetDlgItem(dialog, kButton1));
    EXPECT_TRUE(PumpUntil([] { return ::InstallEngine.IsCancelRequested(); }));
    EXPECT_FALSE(ProgressState::IsCancelEnabled()) << "the request disables the button";

    // A manual-reset event stays signalled once set, so the polling waits below cannot use the
    // signal up.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ProgressState::SetDone(done);
    EXPECT_EQ(ItemText(dialog, kButton1), u"OK");
    // Passing the event to SetDone does not signal it; that happens when the player presses the OK
    // button. The zero timeout makes this a check without waiting.
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_TIMEOUT);
    Click(GetDlgItem(dialog, kButton1));
    EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }));
    CloseHandle(done);

    // Show(true) works as a toggle here: the first call hides the visible dialog and the second
    // brings it back.
    ProgressState::Show(true);
    EXPECT_FALSE(IsWindowVisible(dialog));
    ProgressState::Show(true);
    EXPECT_TRUE(IsWindowVisible(dialog));
    ProgressState::Destroy();
    EXPECT_FALSE(IsWindow(dialog));
    EXPECT_EQ(ProgressState::GetWindow(), nullptr);
    ::InstallEngine.Reset();
}

// Creates the dialog twice under hidden processing, with the stored Logging value at 0 and then at
// 0x100. It starts hidden with the first and visible with the second.
TEST_F(DialogDisplay, HiddenTheProgressDialogStartsHiddenUnlessTheLoggingFlagsAskAndItsCloseBoxOnlyHides) {
    ::InstallEngine.Reset();
    ::InstallerState.hiddenProcessing = true;
    for (const uint32_t logging : {0x0u, 0x100u}) {
        SCOPED_TRACE(logging);
        // Stored before Create, because the visibility is checked as soon as the dialog exists.
        ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Logging", 1, logging, false));
        ProgressState::Create("");
        HWND dialog = ProgressState::GetWindow();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(IsWindowVisible(dialog), logging != 0);
        ProgressState::Show(true);  // the launcher's show-or-hide request
        EXPECT_EQ(IsWindowVisible(dialog), logging == 0);
        // The toggle above hid the dialog in the 0x100 round, so it is shown again; otherwise the
        // close would have nothing to hide.
        if (!IsWindowVisible(dialog))
            ProgressState::Show(true);
        SendMessageW(dialog, WM_CLOSE, 0, 0);
        EXPECT_FALSE(IsWindowVisible(dialog));
        EXPECT_TRUE(IsWindow(dialog));
        EXPECT_FALSE(::InstallEngine.IsCancelRequested()) << "closing hides, it does not cancel";
        ProgressState::Destroy();
    }
    ::InstallerState.hiddenProcessing = false;
    (void)KRegCompatDeleteValue("Halvorix Downloader", "Logging", 1);
    ::InstallEngine.Reset();
}

// Under Korean page texts on a system outside the NT family the dialog's controls are drawn in
// Gulim; otherwise they keep the template's font.
TEST_F(DialogDisplay, UnderKoreanTheProgressDialogsControlsAreInGulim) {
    ::InstallEngine.Reset();
    // Both conditions are needed for Gulim. Each one fails alone in one row: English outside NT,
    // and Korean on NT.
    struct Row {
        const char* languageCode;
        DWORD platform;
        bool gulim;
    } rows[] = {
        {"English", VER_PLATFORM_WIN32_WINDOWS, false},
        {"Korean", VER_PLATFORM_WIN32_WINDOWS, true},
        {"Korean", VER_PLATFORM_WIN32_NT, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.languageCode) + " " + std::to_string(row.platform));
        ::PageLocalization.Set("LanguageCode", row.languageCode);
        Platform::OSVersion version;
        version.platformId = row.platform;
        // The language and the system version are in place before Create, and a new dialog is made
        // for each row, so no font carries over from the row before.
        Platform::SetOSVersion(version);
        ProgressState::Create("");
        HWND dialog = ProgressState::GetWindow();
        ASSERT_NE(dialog, nullptr);
        LOGFONTW face{};
        // WM_GETFONT gives the font handle the button uses, and GetObjectW reads the face name out
        // of it.
        HFONT font = HFONT(SendDlgItemMessageW(dialog, kButton1, WM_GETFONT, 0, 0));
        ASSERT_NE(font, nullptr);
        ASSERT_NE(GetObjectW(font, sizeof(face), &face), 0);
        EXPECT_EQ(std::u16string(face.lfFaceName) == u"Gulim", row.gulim);
        ProgressState::Destroy();
    }
    Platform::ResetOSVersion();
    ::PageLocalization.Clear();
    ::InstallEngine.Reset();
}

// Stands for a disc put into a drive: it registers a CD drive with a label and writes the check
// file into the host folder behind that drive. Destroying it removes only the file; the drive
// stays registered until the fixture's TearDown.
struct MediumOnDrive {
    std::string host;
    explicit MediumOnDrive(char letter) {
        Platform::SetDrive(letter, {DRIVE_CDROM, "KELMSPIRE_DISC2", 2});
        // Builds the root path, such as Q:\, and asks the platform layer which host folder it
        // leads to.
        const std::u16string root = {char16_t(letter), u':', u'\\'};
        host = Platform::ResolvePath(root.c_str()).host;
        std::ofstream(host + "/Data2.tnk") << "x";
    }
    ~MediumOnDrive() {
        // The overload with an error code does not throw on a failed removal, which matters in a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove(host + "/Data2.tnk", ignored);
    }
};

void SendMediaArrival(HWND dialog, char letter) {
    // The volume mask has one bit for each drive letter, starting with A at bit 0, so Q sets bit
    // 16 and R bit 17.
    DEV_BROADCAST_VOLUME volume{sizeof volume, DBT_DEVTYP_VOLUME, 0, 1u << (letter - 'A'), DBTF_MEDIA};
    // Sent rather than posted: the prompt has dealt with the arrival by the time this returns, so
    // callers can check the outcome at once.
    SendMessageW(dialog, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
}

// Runs the prompt three times: ended by an arriving disc, by Cancel and by the Enter key. The
// answer is the root of the drive that has the medium, or an empty text when cancelled.
TEST_F(DialogDisplay, TheMediumPromptEndsWhenTheMediumArrivesOrIsCancelled) {
    std::u16string prompt;
    WhenShown(kPromptText, [&](HWND dialog) {
        prompt = ItemText(dialog, kPromptText);
        ExpectShownAsGolden(dialog, "medium");
        SendMediaArrival(dialog, 'Q');  // not this medium yet: the prompt stays
        EXPECT_TRUE(IsWindowVisible(dialog));
        // The check file lives only until this callback ends. That is long enough, because the
        // arrival is handled inside the send on the next line.
        MediumOnDrive medium('Q');
        SendMediaArrival(dialog, 'Q');
    });
    EXPECT_EQ(MediaPrompt::Run(nullptr, nullptr, "KELMSPIRE_DISC2", "Data2.tnk", "2"), "Q:\\");
    EXPECT_EQ(prompt, u"Please insert Kelmspire II disc 2.");

    // Drive Q is still registered, but its check file is gone, so this run does not find the
    // medium and Cancel decides it.
    WhenShown(kPromptText, [&](HWND dialog) { Click(GetDlgItem(dialog, kButton2)); });
    EXPECT_EQ(MediaPrompt::Run(nullptr, nullptr, "KELMSPIRE_DISC2", "Data2.tnk", "2"), "");

    // Enter, with the focus on Cancel, looks for the medium as OK does.
    std::unique_ptr<MediumOnDrive> medium;
    WhenShown(kPromptText, [&](HWND dialog) {
        // Kept outside the callback because the key press is only posted: the file must still be
        // there when the prompt handles it later. Drive R keeps the result apart from the Q of the
        // first run.
        medium = std::make_unique<MediumOnDrive>('R');
        SetFocus(GetDlgItem(dialog, kButton2));
        PostMessageW(GetFocus(), WM_KEYDOWN, VK_RETURN, 0);
    });
    EXPECT_EQ(MediaPrompt::Run(nullptr, nullptr, "KELMSPIRE_DISC2", "Data2.tnk", "2"), "R:\\");
}

// The install found its disc's check file in the installer's own folder: put back there while
// the prompt is up, OK takes it, as the install did at its start.
TEST_F(DialogDisplay, TheMediumPromptsOkTakesTheDiscPutBackInTheInstallersOwnFolder) {
    TestSupport::TempFolder installer;
    const std::string own = "Z:" + ToBackslashes(installer.Path()) + "\\";
    // The installer's own folder is a setting of the whole process, so the test empties it again
    // at its end.
    SetBootstrapPath(own);
    std::u16string caption;
    WhenShown(kPromptText, [&](HWND dialog) {
        WCHAR text[64] = {};
        GetWindowTextW(dialog, text, 64);
        caption = text;
        // Written only once the prompt is up, so it is the OK click that finds it. Its content is
        // the text given to Run as the last argument.
        std::ofstream(installer.Join("Setup.txt")) << "Kelmspire II Disc 1";
        Click(GetDlgItem(dialog, kButton1));
    });
    // The volume label is empty here, and the answer is the installer's folder with its last
    // backslash, not a drive root.
    EXPECT_EQ(MediaPrompt::Run(nullptr, nullptr, "", "Setup.txt", "Kelmspire II Disc 1"), own);
    EXPECT_EQ(caption, Utf8ToWide(GetInstallerTitle())) << "the prompt's title is the installer's, not a fixed text";
    SetBootstrapPath(std::string());
}

// The installer's own DirectX folder, with the set-up program and its library.
void MakeDirectXFolder(const TestSupport::TempFolder& installer) {
    SetBootstrapPath("Z:" + ToBackslashes(installer.Path()) + "\\");
    std::filesystem::create_directories(installer.Join("DirectX"));
    // Both files hold a single byte, as these tests need them to exist rather than to run.
    std::ofstream(installer.Join("DirectX/dxsetup.exe")) << "x";
    std::ofstream(installer.Join("DirectX/dsetup.dll")) << "x";
    Platform::RegisterDirectXSetupLibrary();
}

TEST_F(DialogDisplay, TheDirectXQuestionsButtonsGoOnCancelOrInstall) {
    TestSupport::TempFolder installer;
    MakeDirectXFolder(installer);
    // Each row pairs a way of answering with the status it must give and whether a set-up must
    // follow. The close box counts as install, the same as the first button.
    struct Row {
        const char* what;
        std::function<void(HWND)> answer;
        InstallerStatus::Level level;
        bool installed;
    };
    const Row rows[] = {
        {"go on without DirectX", [](HWND dialog) { Click(GetDlgItem(dialog, kButton2)); }, InstallerStatus::SUCCESS,
         false},
        {"cancel the installation", [](HWND dialog) { Click(GetDlgItem(dialog, kButton3)); }, InstallerStatus::CANCEL,
         false},
        {"the close box installs", [](HWND dialog) { PostMessageW(dialog, WM_CLOSE, 0, 0); }, InstallerStatus::SUCCESS,
         true},
        {"install", [](HWND dialog) { Click(GetDlgItem(dialog, kButton1)); }, InstallerStatus::SUCCESS, true},
    };
    // The picture is the same for each row, so it is compared with the golden once.
    bool first = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Platform::SetDirectXModel({0x00080000, 0, 0, 0x00090003});
        // Cleared for each row, so that the count below belongs to this answer alone.
        Platform::ClearSystemCallLog();
        std::u16string message;
        WhenShown(kDirectXText, [&](HWND dialog) {
            message = ItemText(dialog, kDirectXText);
            if (first)
                ExpectShownAsGolden(dialog, "directx");
            first = false;
            row.answer(dialog);
        });
        bool restart = false;
        EXPECT_EQ(RunDirectXSetupWithPrompts(nullptr, nullptr, 9, 0, "9.0c", restart).GetLevel(), row.level);
        EXPECT_EQ(message, u"DirectX 9.0c is required for Kelmspire II. Install it now?");
        const auto log = Platform::GetSystemCallLog();
        // The licence call stands for the set-up having gone ahead: it is logged exactly once when
        // DirectX is installed. Other counts read as not installed.
        EXPECT_EQ(std::count(log.begin(), log.end(), "DirectXSetupShowEULA") == 1, row.installed);
    }
    Platform::SetDirectXModel({});
}

// The script's DirectX step comes from the install thread; its question is a window of the UI
// thread, and refusing it cancels the install with nothing set up.
TEST_F(DialogDisplay, TheInstallThreadsDirectXQuestionIsAskedOnTheUIThreadAndItsRefusalCancels) {
    TestSupport::TempFolder installer;
    MakeDirectXFolder(installer);
    Platform::SetDirectXModel({0x00080000, 0, 0, 0x00090003});
    Platform::ClearSystemCallLog();
    std::string error;
    // The main window is created on this thread, which makes it the UI thread the install thread
    // hands its question to.
    ASSERT_TRUE(CreateMainWindow(error)) << error;
    DWORD askedOn = 0;
    WhenShown(kDirectXText, [&](HWND dialog) {
        // Gives the thread that created the dialog, which is compared with this thread after the
        // run.
        askedOn = GetWindowThreadProcessId(dialog, nullptr);
        Click(GetDlgItem(dialog, kButton3));
    });
    InstallerStatus status;
    // Starts as true, so that finding false afterwards shows the call really wrote its answer.
    bool restart = true;
    // The worker's call needs this thread to be handling messages, so the loop below runs
    // meanwhile. The close posted afterwards is what ends that loop. The status is read only after
    // the join, when the worker can no longer write it.
    std::thread install([&] {
        status = RunDirectXSetupOnUIThread(9, 0, "9.0c", restart);
        PostCloseToMainWindow();
    });
    EXPECT_TRUE(RunMessageLoop());
    install.join();
    DestroyMainWindow();
    EXPECT_EQ(askedOn, GetCurrentThreadId());
    EXPECT_EQ(status.GetLevel(), InstallerStatus::CANCEL) << status.Text();
    EXPECT_FALSE(restart);
    const auto log = Platform::GetSystemCallLog();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("DirectX", 0) == 0; }), 0)
        << "neither the licence nor the set-up";
    Platform::SetDirectXModel({});
}

// The script's DirectX step in a whole run from the main flow: the question shows while the
// install thread waits for it, and the answer decides the run. "Cancel Installation" stops it as
// the user's cancel with nothing set up; "Yes" sets DirectX up and the run succeeds.
TEST_F(DialogDisplay, TheScriptsDirectXQuestionDuringARunDecidesHowTheRunEnds) {
    // Sets up what a full run needs: the DirectX folder, a script with just the DirectX step, the
    // program folder, an option and the connected services. These settings outlive the test, so
    // its last lines undo them.
    TestSupport::TempFolder installer;
    MakeDirectXFolder(installer);
    std::ofstream(installer.Join("InstallerFileList.xml"))
        << "<install><install_directx minimum_version=\"9,3\" version_string=\"9.0c\"/></install>";
    SetProgramFolder("Z:" + ToBackslashes(installer.Path()));
    SetOptionString("nopatchnotes", "1");
    ConnectInstallerServices();
    std::string error;
    ASSERT_TRUE(CreateMainWindow(error)) << error;
    struct Row {
        const char* what;
        int button;
        InstallEngine::Outcome outcome;
        bool setUp;
    };
    // Cancelling must leave the outcome at stopped with no licence call, and installing must leave
    // it at succeeded with one.
    const Row rows[] = {
        {"cancel the installation", kButton3, InstallEngine::Outcome::kStopped, false},
        {"install", kButton1, InstallEngine::Outcome::kSucceeded, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::InstallEngine.Reset();
        Platform::SetDirectXModel({0x00080000, 0, 0, 0x00090003});
        Platform::ClearSystemCallLog();
        // Both flags must be set in the end: one for the DirectX question, the other for the
        // closing message. Without them a run that skipped a dialog could pass on its outcome
        // alone.
        bool asked = false;
        bool told = false;
        WhenShown(kDirectXText, [&](HWND dialog) {
            asked = true;
            Click(GetDlgItem(dialog, row.button));
            // The run's last message is answered, so that the run ends without the watchdog.
            WhenShown(kMessageList, [&](HWND message) {
                told = true;
                Click(GetDlgItem(message, kButton1));
            });
        });
        ::InstallEngine.RunMainFlow("");
        // The run ends on the install thread, which then hands its end to this thread.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Empty until the run is first seen finished. Messages are then handled for another 200
        // milliseconds, so that what the install thread handed over at its end is dealt with
        // before the checks. The 60 second deadline ends the loop if the run never finishes.
        std::optional<std::chrono::steady_clock::time_point> ended;
        MSG message;
        while (std::chrono::steady_clock::now() < deadline &&
               !(ended && std::chrono::steady_clock::now() > *ended + std::chrono::milliseconds(200))) {
            // No running install is also the state before the start, so the outcome must have been
            // set as well.
            if (!ended && !::InstallEngine.InstallRunning() &&
                ::InstallEngine.GetOutcome() != InstallEngine::Outcome::kNone)
                ended = std::chrono::steady_clock::now();
            // The question and the closing message are windows of this thread, so the run cannot
            // get past them unless messages are handled here.
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            // A short pause keeps the loop from using a whole processor while it waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(asked);
        EXPECT_TRUE(told);
        EXPECT_FALSE(::InstallEngine.InstallRunning());
        EXPECT_EQ(::InstallEngine.GetOutcome(), row.outcome);
        const auto log = Platform::GetSystemCallLog();
        EXPECT_EQ(std::count(log.begin(), log.end(), "DirectXSetupShowEULA"), row.setUp ? 1 : 0);
    }
    DestroyMainWindow();
    ::InstallEngine.Reset();
    // Takes back the services connected at the start, so that later tests do not run with them.
    SetMediaServices(nullptr);
    SetOptionString("nopatchnotes", "");
    SetProgramFolder("");
    Platform::SetDirectXModel({});
}

// The commit disables the cancel button by a call it posts to the UI thread without waiting; a
// run that ends before the UI thread took that call still leaves an OK button the player can press.
TEST_F(DialogDisplay, TheOkButtonOfARunEndedBeforeTheUIThreadDisabledTheCancelIsEnabled) {
    ::InstallEngine.Reset();
    std::string error;
    ASSERT_TRUE(CreateMainWindow(error)) << error;
    ProgressState::Create("");
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    std::atomic<bool> ended{false};
    // Plays the end of a run: it posts the call that disables the button, with false as the last
    // argument so as not to wait for it, and finishes straight after. Both reach the UI thread
    // while it is still asleep.
    std::thread install([&] {
        (void)RunOnUIThread(
            [](uintptr_t) {
                ProgressState::EnableCancel(false);
                return uintptr_t(0);
            },
            0, false);
        ProgressState::SetDone();
        ended = true;
    });
    // The UI thread takes its calls only now, as the install thread is well into the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This is where the UI thread starts taking its calls. Messages are handled before the join,
    // because SetDone needs this thread to do its part.
    EXPECT_TRUE(PumpUntil([&] { return ended.load(); }));
    install.join();
    EXPECT_EQ(ItemText(dialog, kButton1), u"OK");
    // The late disabling call must not win: the button has to end up enabled as well as labelled
    // OK.
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, kButton1)));
    EXPECT_TRUE(ProgressState::IsCancelEnabled());
    ProgressState::Destroy();
    DestroyMainWindow();
    ::InstallEngine.Reset();
}

// The install thread ends the run; the OK button it leaves is set up on the UI thread, so the
// dialog's own thread has the focus on it.
TEST_F(DialogDisplay, TheInstallThreadsEndTurnsTheButtonIntoOkOnTheUIThread) {
    ::InstallEngine.Reset();
    std::string error;
    ASSERT_TRUE(CreateMainWindow(error)) << error;
    ProgressState::Create("");
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    std::atomic<bool> ended{false};
    // SetDone is called here from a thread that did not create the dialog, and without an event to
    // signal.
    std::thread install([&] {
        ProgressState::SetDone();
        ended = true;
    });
    EXPECT_TRUE(PumpUntil([&] { return ended.load(); }));
    install.join();
    EXPECT_EQ(ItemText(dialog, kButton1), u"OK");
    // GetFocus sees only the focus of the calling thread, so this equality holds only if the
    // button was given the focus on the UI thread.
    EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kButton1));
    ProgressState::Destroy();
    DestroyMainWindow();
    ::InstallEngine.Reset();
}

// Hidden by the launcher, the prompts show nothing even where a display is: the DirectX question
// takes its default (install), the medium prompt its cancel.
TEST_F(DialogDisplay, HiddenThePromptsAskNoOne) {
    TestSupport::TempFolder installer;
    MakeDirectXFolder(installer);
    Platform::SetDirectXModel({0x00080000, 0, 0, 0x00090003});
    Platform::ClearSystemCallLog();
    ::InstallerState.hiddenProcessing = true;
    bool shown = false;
    // Should a dialog appear after all, this notes it and ends it, so the test fails on the flag
    // instead of waiting for a click.
    const auto refuse = [&shown](HWND dialog) {
        shown = true;
        EndDialog(dialog, 2);
    };
    WhenShown(kDirectXText, refuse);
    bool restart = false;
    EXPECT_EQ(RunDirectXSetupWithPrompts(nullptr, nullptr, 9, 0, "9.0c", restart).GetLevel(), InstallerStatus::SUCCESS);
    const auto log = Platform::GetSystemCallLog();
    // Nobody answered, yet the licence call is logged, which shows that install was taken as the
    // default.
    EXPECT_EQ(std::count(log.begin(), log.end(), "DirectXSetupShowEULA"), 1) << "the default installs";
    WhenShown(kPromptText, refuse);
    // An empty answer is the same one the Cancel button gives.
    EXPECT_EQ(MediaPrompt::Run(nullptr, nullptr, "KELMSPIRE_DISC2", "Data2.tnk", "2"), "");
    ::InstallerState.hiddenProcessing = false;
    EXPECT_FALSE(shown);
    Platform::SetDirectXModel({});
}

// The restart question is a Yes/No box over the main window: only Yes restarts. Hidden by the
// launcher nothing is shown and nothing restarts.
TEST_F(DialogDisplay, TheRestartQuestionRestartsTheMachineOnlyOnYes) {
    ::InstallerLocalization.Define("Win32_RestartRequired", "Restart required");
    std::string error;
    ASSERT_TRUE(CreateMainWindow(error)) << error;
    // No comes first and Yes second, each after the recorded request is cleared, so a restart seen
    // in a round comes from that round's answer.
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer == IDYES ? "yes" : "no");
        Platform::ClearRequestedShutdown();
        std::u16string caption, text;
        // The box is recognised by its No button, which the installer's own dialogs are not looked
        // up by.
        WhenShown(IDNO, [&](HWND box) {
            WCHAR title[64] = {};
            GetWindowTextW(box, title, 64);
            caption = title;
            // Control 21 is where this box keeps its message text.
            text = ItemText(box, 21);
            Click(GetDlgItem(box, answer));
        });
        AskForRestart("Kelmspire II is installed. Restart Windows now?");
        EXPECT_EQ(caption, u"Restart required");
        EXPECT_EQ(text, u"Kelmspire II is installed. Restart Windows now?");
        // A value of -1 means no shutdown was requested; Yes must leave the reboot flag alone.
        EXPECT_EQ(Platform::GetRequestedShutdown(), answer == IDYES ? int(EWX_REBOOT) : -1);
    }
    Platform::ClearRequestedShutdown();
    ::InstallerState.hiddenProcessing = true;
    bool shown = false;
    WhenShown(IDNO, [&shown](HWND box) {
        shown = true;
        // Answers Yes on purpose: if the box did show, the restart it causes would fail the last
        // check too.
        EndDialog(box, IDYES);
    });
    AskForRestart("Restart Windows now?");
    ::InstallerState.hiddenProcessing = false;
    EXPECT_FALSE(shown);
    EXPECT_EQ(Platform::GetRequestedShutdown(), -1);
    DestroyMainWindow();
}

// The end-of-install balloon shows on the server; the user's click on it reaches the main
// window, which takes the icon away.
TEST_F(DialogDisplay, TheBalloonShowsOnTheServerAndAClickOnItTakesTheIconAway) {
    std::string error;
    ASSERT_TRUE(CreateMainWindow(error)) << error;
    ShowTrayBalloon("Kelmspire II", "Kelmspire II is installed.");
    // The icon is found by the main window that owns it and its number, 0. The same lookup gives
    // null once the icon has been taken away.
    HWND shown = Platform::NotifyIconWindow(GetMainWindow(), 0);
    ASSERT_NE(shown, nullptr);
    // The window needs its counterpart on the X server before the click, because the click goes
    // through the server's input.
    ASSERT_TRUE(PumpUntil([&] { return Platform::DisplayWindowOf(shown) != 0; }));
    Click(shown);
    // The click travels from the server to the icon and on to the main window, so messages are
    // handled until the icon is gone.
    EXPECT_TRUE(PumpUntil([] { return Platform::NotifyIconWindow(GetMainWindow(), 0) == nullptr; }));
    DestroyMainWindow();
    Platform::RemoveNotifyIcons();
}

}  // namespace
