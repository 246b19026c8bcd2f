// The installer's dialogs with the sample skin on a real X server: the message dialog and the
// progress dialog drawn from the skin's pictures, the release notes in the progress dialog, a
// status picture before each line of the message list, and a skin that is missing or broken
// giving the plain dialogs.
#include "Platform/Core/Com.h"
#include "Platform/Window/Dialog.h"
#include "Platform/Display/Display.h"
#include "Platform/Window/RichEdit.h"
#include "Platform/Process/Sync.h"
#undef ERROR

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "Application/DialogTemplates.h"
#include "Application/InstallEngine.h"
#include "Application/InstallerSkin.h"
#include "Application/MessageDialogs.h"
#include "Application/SkinnedDialogs.h"
#include "Application/StatusBitmaps.h"
#include "Services/TextUtils.h"
#include "Application/WebBrowserHost.h"
#include "Services/SymbolTable.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "DialogDriving.h"
#include "Support/Xvfb.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

using namespace InstallerDialogs;
using DialogDriving::ItemText;
using DialogDriving::ShownDialog;
using TestSupport::PumpUntil;

constexpr char16_t kObject = 0xFFFC;  // a picture in the rich edit's text

// A file that cannot be opened gives no bytes, which DataArchive takes as having no skin.
TnkTest::Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return TnkTest::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Without HX_TEST_DATA the path is relative, so the tests then have to run from the directory that
// holds tests/data.
std::string NotesPage() {
    const char* data = std::getenv("HX_TEST_DATA");
    return std::string(data ? data : "tests/data") + "/Installer/notes/Notes.html";
}

// A data archive holding the skin where the installer looks for it.
std::unique_ptr<TnkTest::MemoryArchive> DataArchive(const TnkTest::Bytes& skin) {
    std::vector<TnkTest::Member> members = {{"Localization.xml", {'<', 'l', '/', '>'}}};
    // Empty bytes leave the member out instead of storing an empty one; the archive still opens,
    // so a missing skin can be told from missing data.
    if (!skin.empty())
        members.push_back({"InstallCD\\Unpack\\SkinUpdater.tnk", skin});
    return std::make_unique<TnkTest::MemoryArchive>(TnkTest::BuildArchive(members).bytes);
}

// The message list picks the dialog: with the progress dialog also on the screen, the watch still
// finds the message dialog.
void WhenMessageShown(std::function<void(HWND)> action) {
    DialogDriving::WhenShown(kMessageList, std::move(action));
}

RECT PlaceInDialog(HWND dialog, int id) {
    RECT rect{};
    GetWindowRect(GetDlgItem(dialog, id), &rect);
    // The two corners of the rectangle are mapped as two points, from the screen to the dialog's
    // client area, so the result does not depend on where the dialog stands.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

SIZE WindowSize(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return SIZE{rect.right - rect.left, rect.bottom - rect.top};
}

bool OwnerDrawn(HWND button) {
    // The button's type is a number in the low four bits, not a set of flags: BS_DEFPUSHBUTTON (1)
    // shares a bit with BS_OWNERDRAW (0xB), so the whole field is compared.
    return (GetWindowLongW(button, GWL_STYLE) & 0xF) == BS_OWNERDRAW;
}

// Gives the dialogs their button and question texts and puts the process-wide state back between
// tests. A test that does not call OpenSampleSkin gets the plain dialogs.
class SkinnedDialogDisplay : public DialogDriving::InstallerDialogTest {
protected:
    SkinnedDialogDisplay()
        : InstallerDialogTest(
              EndLeftDialogs,
              {{"OK", "OK"},
               {"Cancel", "Cancel"},
               {"Install", "Install"},
               {"RepairButton", "Repair"},
               {"ReallyCancelInstall", "Do you want to cancel the installation?"},
               {"CancelUndoesInstall",
                "Setup will remove everything it has installed so far. Click OK to cancel, or Cancel to go on "
                "installing."}}) {}

    void SetUp() override {
        InstallerDialogTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The status pictures and the engine's state are global, so they are cleared before a test
        // as well as after it; a cancel request left over would satisfy the wait for one.
        ReleaseStatusBitmaps();
        ::InstallEngine.Reset();
    }

    void TearDown() override {
        // The order goes from the user to the source: first the dialog, then the skin archive,
        // then the data archive whose handle the skin was opened from.
        ProgressState::Destroy();
        SkinArchive::Release();
        m_data.reset();
        ReleaseStatusBitmaps();
        ::InstallEngine.Reset();
        InstallerDialogTest::TearDown();
    }

    void OpenSampleSkin() {
        m_data = DataArchive(ReadAll(HX_INSTALLER_SKIN));
        ASSERT_TRUE(m_data->IsOpen());
        ASSERT_TRUE(OpenInstallerSkin(m_data->Handle(), ""));
    }

    // The watchdog's callback, static because a TIMERPROC carries no object. It stops its own
    // timer, so it acts once, and ends the dialog with -2, which is neither of the results 1 and 2
    // that the tests expect.
    static void EndLeftDialogs(HWND, UINT, UINT_PTR timer, DWORD) {
        KillTimer(nullptr, timer);
        if (HWND window = MessageDialog::GetWindow())
            EndDialog(window, -2);
    }

    static void ExpectShownAsGolden(HWND window, const std::string& name) {
        DialogDriving::ExpectShownAsGolden(window, "Installer/skin", name);
    }

    // Held by the fixture and not by OpenSampleSkin, so that the archive stays open for as long as
    // the test uses the skin.
    std::unique_ptr<TnkTest::MemoryArchive> m_data;
};

TEST_F(SkinnedDialogDisplay, TheMessageDialogIsDrawnFromTheSkinWithAStatusPictureBeforeEachLine) {
    OpenSampleSkin();
    const StatusList statuses = {
        InstallerStatus::Message("Kelmspire II needs 2.1 GB on C:."),
        InstallerStatus::Warning("The file Data\\common.tnk is in use by another program."),
        InstallerStatus::Message(""),  // left out of the list
        InstallerStatus::Error("There is not enough space on C: to install Kelmspire II."),
    };
    // ShowMessage returns only after the dialog has gone, so the action copies the text out while
    // the control still exists.
    std::u16string listed;
    WhenMessageShown([&](HWND dialog) {
        EXPECT_EQ(GetSkinnedDialogs().error.GetHwnd(), dialog);
        EXPECT_FALSE(GetWindowLongW(dialog, GWL_STYLE) & WS_CAPTION) << "the skin draws the frame";
        EXPECT_EQ(WindowSize(dialog).cx, 450) << "the window takes the background's size";
        EXPECT_EQ(WindowSize(dialog).cy, 270);
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, kHeaderText))) << "the header is the list's first line";
        const RECT list = PlaceInDialog(dialog, kMessageList);
        EXPECT_EQ(list.left, 20);
        EXPECT_EQ(list.top, 52);
        EXPECT_EQ(list.bottom - list.top, 168);
        const RECT bar = PlaceInDialog(dialog, kScrollBarPlace);
        EXPECT_EQ(bar.right, 429);
        RECT client{};
        GetClientRect(dialog, &client);
        EXPECT_EQ(PlaceInDialog(dialog, kButton1).left, 321);
        EXPECT_EQ(PlaceInDialog(dialog, kButton2).left, 200);
        EXPECT_EQ(PlaceInDialog(dialog, kButton1).top, client.bottom - 43);
        // The width comes from the difference of the edges: with the left one at 321 the right one
        // has to be at 432.
        EXPECT_EQ(PlaceInDialog(dialog, kButton1).right - PlaceInDialog(dialog, kButton1).left, 111)
            << "the button takes its picture's size";
        EXPECT_TRUE(OwnerDrawn(GetDlgItem(dialog, kButton1)));
        EXPECT_EQ(GetSkinnedDialogs().error.Skin().GetLocale(), LocaleTextToCode("enUS"))
            << "without a product locale the skin's is enUS";
        listed = ItemText(dialog, kMessageList);
        ExpectShownAsGolden(dialog, "message");
        // The click only reaches the server here; the dialog handles it after the action has
        // returned to the message loop, and ShowMessage then gives 2 for the second button.
        Click(GetDlgItem(dialog, kButton2));
    });
    EXPECT_EQ(ShowMessage(statuses, "Kelmspire II could not be installed:", "OK", "Cancel"), 2);
    // The header has no picture; each status line starts with the object character and a space.
    // Four statuses give three lines, as the empty message is dropped, and the rich edit ends its
    // paragraphs with \r alone.
    const std::u16string expected = u"Kelmspire II could not be installed:\r" + std::u16string(1, kObject) +
                                    u" Kelmspire II needs 2.1 GB on C:.\r" + std::u16string(1, kObject) +
                                    u" The file Data\\common.tnk is in use by another program.\r" +
                                    std::u16string(1, kObject) +
                                    u" There is not enough space on C: to install Kelmspire II.\r";
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(GetSkinnedDialogs().error.GetHwnd(), nullptr) << "detached as the dialog went";
}

TEST_F(SkinnedDialogDisplay, TheSkinnedScrollBarAndTheListScrollTogether) {
    OpenSampleSkin();
    StatusList statuses;
    for (int i = 1; i <= 30; ++i)
        statuses.push_back(InstallerStatus::Warning("Warning number " + std::to_string(i) + "."));
    // The action only records, and the checks follow once the dialog is closed. The starting
    // values match none of the expected ones, so an action that never ran fails them.
    struct Seen {
        int range = 0;
        int afterLine = -1;
        int barAfterLine = -1;
        int afterWheel = -1;
        int barAfterWheel = -1;
    } seen;
    WhenMessageShown([&](HWND dialog) {
        HWND list = GetDlgItem(dialog, kMessageList);
        HWND bar = GetDlgItem(dialog, kScrollBarPlace);
        const CHXScrollBar& skinned = GetSkinnedDialogs().error.ScrollBar();
        seen.range = int(SendMessageW(list, EM_GETLINECOUNT, 0, 0));
        // Sent to the dialog with the bar's handle, the way a scroll bar control tells its parent,
        // so the dialog's own handling moves the list.
        SendMessageW(dialog, WM_VSCROLL, SB_LINEDOWN, reinterpret_cast<LPARAM>(bar));
        seen.afterLine = int(SendMessageW(list, EM_GETFIRSTVISIBLELINE, 0, 0));
        seen.barAfterLine = skinned.GetPos();
        SendMessageW(list, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(-120)), 0);  // three lines down
        seen.afterWheel = int(SendMessageW(list, EM_GETFIRSTVISIBLELINE, 0, 0));
        seen.barAfterWheel = skinned.GetPos();
        // Posted, not sent, so that the action is finished before the dialog starts to close.
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(ShowMessage(statuses, "Header", "OK", nullptr), 1);
    EXPECT_EQ(seen.range, 32) << "the header, thirty lines and the last line's end";
    EXPECT_EQ(seen.afterLine, 1) << "the bar's line down scrolls the list";
    EXPECT_EQ(seen.barAfterLine, 1);
    EXPECT_EQ(seen.afterWheel, 4);
    EXPECT_EQ(seen.barAfterWheel, 4) << "the bar follows the list's own scrolling";
}

TEST_F(SkinnedDialogDisplay, AButtonWhoseTextHasNoPicturesStaysAPlainButtonAndOneButtonHidesTheSecond) {
    OpenSampleSkin();
    WhenMessageShown([&](HWND dialog) {
        EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, kButton2)));
        HWND first = GetDlgItem(dialog, kButton1);
        EXPECT_FALSE(OwnerDrawn(first)) << "a skinned button without pictures would show nothing";
        EXPECT_TRUE(IsWindowVisible(first));
        EXPECT_EQ(PlaceInDialog(dialog, kButton1).left, 321);
        PostMessageW(dialog, WM_CLOSE, 0, 0);
    });
    // The sample skin has no pictures for "Retry", which forces the plain button; the null second
    // text is what hides kButton2. Closing the window gives 1, as the first button would.
    EXPECT_EQ(ShowMessage({InstallerStatus::Error("Failed.")}, "Header", "Retry", nullptr), 1);
}

TEST_F(SkinnedDialogDisplay, TheProgressDialogShowsTheNotesPageAndItsButtonCancelsThenConfirms) {
    OpenSampleSkin();
    ::InstallerProductData.Define("ProductLocaleCode", "deDE");
    // Reset before the dialog is made, as the system call log is searched below for the navigation
    // that Create causes.
    Platform::ResetSystemModels();
    ProgressState::Create(NotesPage());
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    // Create returns while the dialog stays up, so there is no WhenShown here: the test pumps the
    // messages itself until the server shows the window.
    ASSERT_TRUE(PumpUntil([&] { return ShownDialog(kNotesFrame) == dialog; }));
    EXPECT_EQ(GetSkinnedDialogs().progress.GetHwnd(), dialog);
    EXPECT_EQ(WindowSize(dialog).cx, 530);
    EXPECT_EQ(WindowSize(dialog).cy, 460) << "the notes background";
    const RECT notes = PlaceInDialog(dialog, kNotesFrame);
    EXPECT_EQ(notes.left, 20);
    EXPECT_EQ(notes.top, 52);
    EXPECT_EQ(notes.right - notes.left, 490);
    EXPECT_EQ(notes.bottom - notes.top, 308);
    EXPECT_TRUE(IsWindowVisible(GetDlgItem(dialog, kNotesFrame)));
    WebBrowserHost::HostObjects browser{};
    EXPECT_TRUE(WebBrowserHost::GetHostObjects(GetDlgItem(dialog, kNotesFrame), &browser));
    const std::vector<std::string> calls = Platform::GetSystemCallLog();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "WebBrowser.Navigate2 " + NotesPage() + "?deDE"), calls.end())
        << "the notes page for the product's locale";
    EXPECT_EQ(GetSkinnedDialogs().progress.Skin().GetLocale(), LocaleTextToCode("deDE"));
    EXPECT_EQ(PlaceInDialog(dialog, kProgressBar).top, 460 - 80) << "counted from the bottom edge";
    EXPECT_EQ(PlaceInDialog(dialog, kButton1).left, 399);

    ProgressState::SetProgress(0.5f, "");
    ProgressState::SetText("Copying Data\\common.tnk");
    // The bar counts in ten-thousandths, so the fraction 0.5 reads back as 5000.
    EXPECT_EQ(SendDlgItemMessageW(dialog, kProgressBar, PBM_GETPOS, 0, 0), 5000) << "the skinned bar's position";
    ASSERT_NE(GetSkinnedDialogs().progress.ProgressBar(), nullptr);
    // In whole numbers this is 12 + 479 / 2 = 12 + 239 = 251.
    EXPECT_EQ(GetSkinnedDialogs().progress.ProgressBar()->FillEdge(), 12 + (503 - 24) / 2);
    ExpectShownAsGolden(dialog, "progress-notes");

    // The watch has to be set before the click below, because the question opens and runs its own
    // loop while PumpUntil is dispatching that click.
    WhenMessageShown([&](HWND question) {
        ExpectShownAsGolden(question, "cancel-question");
        Click(GetDlgItem(question, kButton1));  // OK: cancel
    });
    Click(GetDlgItem(dialog, kButton1));
    EXPECT_TRUE(PumpUntil([] { return ::InstallEngine.IsCancelRequested(); }));
    // A manual-reset event stays signalled after a wait has seen it.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Platform::Picture cancel;
    // The Cancel picture has to be taken before SetDone, as it is what the button's new look is
    // compared with.
    ASSERT_TRUE(Platform::CaptureWindow(GetDlgItem(dialog, kButton1), &cancel));
    ProgressState::SetDone(done);
    Platform::Picture ok;
    ASSERT_TRUE(PumpUntil([&] {
        return Platform::CaptureWindow(GetDlgItem(dialog, kButton1), &ok) &&
               Platform::ComparePictures(cancel, ok).differing > 0;
    })) << "the button shows the OK pictures";
    EXPECT_TRUE(OwnerDrawn(GetDlgItem(dialog, kButton1))) << "the default OK is still the skin's button";
    Click(GetDlgItem(dialog, kButton1));
    // The zero timeout only asks for the state; a blocking wait would keep this thread from
    // dispatching the click that sets the event.
    EXPECT_TRUE(PumpUntil([&] { return WaitForSingleObject(done, 0) == WAIT_OBJECT_0; }));
    CloseHandle(done);
    ProgressState::Destroy();
    EXPECT_EQ(GetSkinnedDialogs().progress.GetHwnd(), nullptr);
}

TEST_F(SkinnedDialogDisplay, WithoutNotesTheSkinnedProgressDialogHidesTheNotesArea) {
    OpenSampleSkin();
    // An empty page name means no notes; the window then takes a background 150 high instead of
    // the 460 used with notes.
    ProgressState::Create("");
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return ShownDialog(kButton1) == dialog; }));
    EXPECT_EQ(WindowSize(dialog).cy, 150) << "the background without notes";
    EXPECT_FALSE(IsWindowVisible(GetDlgItem(dialog, kNotesFrame)));
    ProgressState::SetProgress(0.25f, "");
    ProgressState::SetText("Preparing to install...");
    ExpectShownAsGolden(dialog, "progress");
}

// No skin is opened here, so Create makes the plain dialog.
TEST_F(SkinnedDialogDisplay, ThePlainProgressDialogShowsTheNotesAndItsBrowserFollowsItsSize) {
    ProgressState::Create(NotesPage());
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return ShownDialog(kNotesFrame) == dialog; }));
    HWND notes = GetDlgItem(dialog, kNotesFrame);
    WebBrowserHost::HostObjects browser{};
    ASSERT_TRUE(WebBrowserHost::GetHostObjects(notes, &browser));
    RECT client{};
    GetClientRect(dialog, &client);
    EXPECT_GT(client.bottom, 76) << "with notes the dialog is not collapsed";
    ProgressState::SetProgress(0.5f, "");
    ExpectShownAsGolden(dialog, "progress-notes-plain");

    const SIZE size = WindowSize(dialog);
    // SetWindowPos sends the size messages before it returns, so the browser's new size can be
    // read at once, without pumping.
    SetWindowPos(dialog, nullptr, 0, 0, size.cx + 80, size.cy + 40, SWP_NOMOVE | SWP_NOZORDER);
    RECT area{};
    GetClientRect(notes, &area);
    RECT view{};
    // The browser's window is compared with the client area of the notes frame, not with fixed
    // numbers, so the check holds for whatever size the frame takes when the dialog grows.
    GetClientRect(Platform::BrowserWindow(browser.browser), &view);
    EXPECT_EQ(view.right, area.right);
    EXPECT_EQ(view.bottom, area.bottom);
}

TEST_F(SkinnedDialogDisplay, ABrowserThatCannotBeMadeLeavesTheProgressDialogWithoutNotes) {
    // The failure has to be in place before Create, which makes the browser, and the models are
    // reset right after it so that the failure does not reach later tests.
    Platform::SetClassCreationResult(CLSID_WebBrowser, E_OUTOFMEMORY);
    ProgressState::Create(NotesPage());
    Platform::ResetSystemModels();
    HWND dialog = ProgressState::GetWindow();
    ASSERT_NE(dialog, nullptr);
    WebBrowserHost::HostObjects browser{};
    EXPECT_FALSE(WebBrowserHost::GetHostObjects(GetDlgItem(dialog, kNotesFrame), &browser));
    RECT client{};
    GetClientRect(dialog, &client);
    // The plain dialog with notes is checked to be higher than these same 76, so the two tests
    // together tell the collapsed form from the full one.
    EXPECT_EQ(client.bottom, 76) << "collapsed to the strip below the notes";
    ProgressState::Destroy();
    EXPECT_EQ(ProgressState::GetWindow(), nullptr);
}

TEST_F(SkinnedDialogDisplay, ASkinThatIsMissingOrBrokenGivesThePlainDialogsAndSaysSo) {
    // A well-formed archive that merely lacks the pictures, so this row gets past opening the skin
    // and fails at the background picture.
    TnkTest::Bytes noPictures = TnkTest::BuildArchive({{"readme.txt", {'s', 'k', 'i', 'n'}}}).bytes;
    struct Row {
        const char* what;
        TnkTest::Bytes skin;
        const char* said;
    };
    const Row rows[] = {
        {"no skin in the data", {}, "cannot be opened"},
        {"a skin that is no archive", TnkTest::Bytes(3000, 0x5A), "cannot be opened"},
        {"a skin without the dialogs' pictures", noPictures, "has no usable pref_backgnd.jpg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        m_data = DataArchive(row.skin);
        ASSERT_TRUE(m_data->IsOpen());
        // Only the opening is captured, so the text searched is what OpenInstallerSkin reported
        // and not output from the dialog.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(OpenInstallerSkin(m_data->Handle(), ""));
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        EXPECT_NE(said.find("the plain dialogs are used"), std::string::npos) << said;
        EXPECT_FALSE(SkinArchive::Instance()->IsOpen());
        // Stays false unless the action runs, so a dialog that never shows fails the row too.
        bool plain = false;
        WhenMessageShown([&](HWND dialog) {
            // Plain takes both signs: the window has its system caption, and the skinned message
            // dialog is not attached to any window.
            plain = (GetWindowLongW(dialog, GWL_STYLE) & WS_CAPTION) && !GetSkinnedDialogs().error.GetHwnd();
            PostMessageW(dialog, WM_CLOSE, 0, 0);
        });
        EXPECT_EQ(ShowMessage({InstallerStatus::Error("Failed.")}, "Header", "OK", nullptr), 1);
        EXPECT_TRUE(plain);
        // Released in each round, before the next one replaces m_data, so that a row does not
        // start with the state of the row before.
        SkinArchive::Release();
    }
}

}  // namespace
