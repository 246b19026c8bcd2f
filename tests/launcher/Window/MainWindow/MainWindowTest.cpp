// The main window's messages, each as its table says, the patch's records turned into them, Play,
// the repair and the close; off-screen (no display needed).
#include <gtest/gtest.h>

#include <functional>

#include "Dialogs/InfoPages.h"
#include "MainWindowFixture.h"
#include "PatchServer.h"
#include "PendingUpdate.h"
#include "Platform/Core/Com.h"
#include "Platform/Net/Firewall.h"
#include "Platform/File/Path.h"
#include "Platform/Shell/ShellObjects.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"

using namespace MainWindow;
using MainWindowTests::MainWindowTest;
using Patch::ProgressRecord;

namespace {

// One case of the table: act sends the messages, the loop pumps the queue, and check looks at the
// window afterwards. The name is put into the trace of a failure.
struct Row {
    const char* name;
    std::function<void(CLauncherDlg&)> act;
    std::function<void(CLauncherDlg&)> check;
};

}  // namespace

// Each row runs against a freshly opened window. What a row changes outside the window, such as
// files or the cached locale, it has to put back itself; the loop resets just the answered boxes
// and the game folder.
TEST_F(MainWindowTest, EachMessageDrivesTheWindowAsItsTableSays) {
    const std::string renamedFrom = m_root.Path() + "/Kelmspire II";
    const std::string renamedTo = m_root.Path() + "/Kelmspire II Moved";
    // Lives outside the rows because a message carries its address, and the window may read it
    // until the row has ended.
    std::string storedError = "The patch server went away.";
    const Row rows[] = {
        {"WM_USER+1 shows the panel, then hides it", [&](CLauncherDlg& w) { w.SendMessage(kShowPanel, 1); },
         [&](CLauncherDlg& w) {
             EXPECT_TRUE(w.IsPanelShown());
             for (int id : {kStatusControl, kProgressBar, kDownloaderButton, kUpdaterButton})
                 EXPECT_TRUE(Shows(id)) << id;
             // Hiding is tried in the check, after the shown state has been seen, so one row
             // covers both directions.
             w.SendMessage(kShowPanel, 0);
             EXPECT_FALSE(Shows(kStatusControl));
             EXPECT_FALSE(Shows(kProgressBar));
         }},
        {"WM_USER+2: the shell's rename of a folder that holds the game folder moves the game",
         [&](CLauncherDlg&) {
             // Two events that must change nothing come first: the rename of an unrelated folder,
             // and a different event that does name the root folder.
             const Platform::WideString elsewhere = Platform::ToWide(m_root.Path() + "/Elsewhere");
             const Platform::WideString gone = Platform::ToWide(m_root.Path() + "/Gone");
             SHChangeNotify(SHCNE_RENAMEFOLDER, SHCNF_PATHW, elsewhere.c_str(), gone.c_str());
             EXPECT_EQ(Launcher::GetGameDirectory(), Game(""));
             const Platform::WideString root = Platform::ToWide(m_root.Path());
             const Platform::WideString moved = Platform::ToWide(m_root.Path() + "-moved");
             SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_PATHW, root.c_str(), moved.c_str());
             EXPECT_EQ(Launcher::GetGameDirectory(), Game("")) << "another event";
             // Only the notification is sent; the row renames nothing on disk. The expected result
             // is the new path with a slash at its end.
             const Platform::WideString from = Platform::ToWide(renamedFrom), to = Platform::ToWide(renamedTo);
             SHChangeNotify(SHCNE_RENAMEFOLDER, SHCNF_PATHW, from.c_str(), to.c_str());
         },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(Launcher::GetGameDirectory(), renamedTo + "/");
             // With the window gone, the rename back must not be heard, so the game folder stays
             // at the moved path. The loop sets it right again before the next row.
             w.DestroyWindow();
             const Platform::WideString back = Platform::ToWide(renamedTo), again = Platform::ToWide(renamedFrom);
             SHChangeNotify(SHCNE_RENAMEFOLDER, SHCNF_PATHW, back.c_str(), again.c_str());
             EXPECT_EQ(Launcher::GetGameDirectory(), renamedTo + "/") << "a closed window hears nothing";
         }},
        {"WM_USER+4 with wParam 0 enables and disables Play; 2 and 3 change nothing",
         [&](CLauncherDlg& w) {
             // Here lParam carries the wanted state, and wParam 0 is the form that takes effect.
             w.SendMessage(kEnablePlay, 0, 1);
             EXPECT_TRUE(PlayEnabled());
             // Play is on at this point, so if 2 or 3 were obeyed with lParam 0 the button would
             // go off and show it.
             w.SendMessage(kEnablePlay, 2, 0);
             w.SendMessage(kEnablePlay, 3, 0);
             EXPECT_TRUE(PlayEnabled());
             w.SendMessage(kEnablePlay, 0, 0);
         },
         [&](CLauncherDlg&) { EXPECT_FALSE(PlayEnabled()); }},
        {"WM_USER+6 of the downloader: phase 2, Play off, timing from the progress reached",
         [&](CLauncherDlg& w) {
             // Play is switched on first, so that the registration has something to switch off.
             w.SendMessage(kEnablePlay, 0, 1);
             w.SendMessage(kProgress, 200);
             w.SendMessage(kToolRegistered, 1000);
             // The test's own clock, in seconds, is moved forward, so no real time passes.
             // Progress goes from 200 to 600 in 60 seconds; the 400 left need 60 more, which is
             // worded as less than 2 minutes. Counting from 0 instead of 200 would give a
             // different rate.
             m_now += 60;
             w.SendMessage(kProgress, 600);  // 400 in a minute: 400 more take a minute
         },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(w.GetPhase(), kPhaseDownloader);
             EXPECT_FALSE(PlayEnabled());
             EXPECT_EQ(TextOf(kStatusControl), "Estimated time left: Less than 2 minutes");
             w.SendMessage(kToolRegistered, 1001);
             EXPECT_EQ(w.GetPhase(), kPhaseUpdater);
             // An unknown tool number must leave the phase as the updater set it.
             w.SendMessage(kToolRegistered, 7);
             EXPECT_EQ(w.GetPhase(), kPhaseUpdater) << "no such tool";
         }},
        {"WM_USER+7 moves the bar and the percent, never back",
         [&](CLauncherDlg& w) {
             // The second value is lower on purpose: the bar must stay at 456.
             w.SendMessage(kProgress, 456);
             w.SendMessage(kProgress, 300);
         },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(w.GetProgress(), 456);
             EXPECT_EQ(w.Controls().GetProgress(), 456);
             // The scale runs to 1000 and the percent is cut, not rounded: 456 gives 45, not 46.
             EXPECT_EQ(TextOf(kPercentText), "45%");
             w.SendMessage(kProgress, 1000);
             EXPECT_EQ(TextOf(kPercentText), "100%");
         }},
        {"WM_USER+8 sets the status text and frees it",
         [&](CLauncherDlg& w) { w.SendMessage(kStatusText, reinterpret_cast<WPARAM>(new std::string("Checking"))); },
         [&](CLauncherDlg& w) {
             // The string was made with new by the sender and belongs to the window once sent. A
             // sender must therefore make a new one for each message and not touch it afterwards.
             EXPECT_EQ(TextOf(kStatusControl), "Checking");
             EXPECT_EQ(w.GetStatusLine(), "Checking");
         }},
        {"WM_USER+9 to phase 1 after the last round: full bar, Play on, status cleared",
         [&](CLauncherDlg& w) {
             // A tool is registered first, so that the step to the done phase is a real change and
             // there is a status text to clear.
             w.SendMessage(kToolRegistered, 1001);
             w.SendMessage(kStatusText, reinterpret_cast<WPARAM>(new std::string("Applying")));
             w.SendMessage(kPhase, kPhaseDone);
         },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(w.GetPhase(), kPhaseDone);
             EXPECT_EQ(w.GetProgress(), 1000);
             EXPECT_TRUE(PlayEnabled());
             EXPECT_EQ(TextOf(kStatusControl), "");
             // Going back from the done phase to a tool must undo Play and start the notes again.
             w.SendMessage(kPhase, kPhaseDownloader);
             Pump();
             EXPECT_FALSE(PlayEnabled()) << "a tool's phase disables Play";
             EXPECT_EQ(w.GetPatchNotesState(), kNotesLoading) << "back from phase 1 the notes load again";
         }},
        {"WM_APP+0x1f stores the error that WM_APP+0x1e shows before the window ends",
         [&](CLauncherDlg& w) {
             // Unlike the status text, this string stays the sender's: the message passes the
             // address of a local variable, which the window must not free.
             w.SendMessage(kStoreError, reinterpret_cast<WPARAM>(&storedError));
             EXPECT_EQ(w.GetErrorText(), storedError);
             (void)w.PostMessage(kShowError);
         },
         [&](CLauncherDlg& w) {
             // The show message was posted, so it ran in the pump between act and check. The
             // dialog object outlives its window, which is why its handle can still be asked for
             // here.
             EXPECT_FALSE(IsWindow(w.m_hWnd));
             // An ASSERT and not an EXPECT, because the next line would index an empty list.
             ASSERT_EQ(MainWindowTests::AnsweredBoxes().size(), 1u);
             EXPECT_EQ(MainWindowTests::AnsweredBoxes()[0], storedError);
         }},
        {"WM_APP+0x20 ends the window without a box", [&](CLauncherDlg& w) { (void)w.PostMessage(kEndPatch); },
         [&](CLauncherDlg& w) {
             EXPECT_FALSE(IsWindow(w.m_hWnd));
             EXPECT_TRUE(MainWindowTests::AnsweredBoxes().empty());
         }},
        {"WM_APP+0x21 ends the updating caption",
         [&](CLauncherDlg& w) {
             // The window has to start out as updating, or the check afterwards would prove
             // nothing.
             EXPECT_TRUE(w.IsUpdating());
             w.SendMessage(kPatchFinished);
         },
         [&](CLauncherDlg& w) { EXPECT_FALSE(w.IsUpdating()); }},
        {"WM_APP+0x64 words the title anew and keeps an unchanged notes address",
         [&](CLauncherDlg& w) {
             // The notes are marked as loaded by hand, so a needless reload would show up as the
             // loading state.
             w.PatchNotesLoaded(true, 0);
             w.SendMessage(kSkinChanged);
         },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(w.GetWindowText(), Launcher::ComputeWindowTitle(false));
             EXPECT_EQ(w.GetPatchNotesState(), kNotesLoaded) << "the same address is not loaded again";
         }},
        {"WM_APP+0x64 after a change of locale loads the notes from the new address",
         [&](CLauncherDlg& w) {
             w.PatchNotesLoaded(true, 0);
             // The row changes the locale through a data archive in the game folder that holds
             // just the locale file.
             ASSERT_TRUE(
                 VersionFixtures::MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", "frFR"}}));
             // The locale code is cached, so it must be forgotten before the skin message makes
             // the window read it again.
             Launcher::ResetProductLocaleCode();
             w.SendMessage(kSkinChanged);
         },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(w.GetPatchNotesState(), kNotesLoading);
             const std::string address = w.GetPatchNotesAddress();
             // Compares the end of the address only: the code frFR from the archive must come out
             // as fr-FR in the last parameter.
             EXPECT_EQ(address.substr(address.size() - std::strlen("locale=fr-FR")), "locale=fr-FR") << address;
             // Both the cached code and the archive are removed, or the rows after this one would
             // run with the French locale.
             Launcher::ResetProductLocaleCode();
             EXPECT_TRUE(File::Delete(Game("Mods/Core.KM2Mod/Base.KM2Data").c_str()));
         }},
        {"WM_APP+0x3e8 loads the notes; the long timer stops a load that never ends",
         [&](CLauncherDlg& w) { w.SendMessage(kLoadPatchNotes, 0); },
         [&](CLauncherDlg& w) {
             EXPECT_EQ(w.GetPatchNotesState(), kNotesLoading);
             // The timer messages are sent by hand, so the row does not wait for real time-outs.
             // Timer 1000 must leave the load running, and 1001 must end it.
             w.SendMessage(WM_TIMER, 1000);
             EXPECT_EQ(w.GetPatchNotesState(), kNotesLoading) << "the short timer stops nothing";
             w.SendMessage(WM_TIMER, 1001);
             EXPECT_EQ(w.GetPatchNotesState(), kNotesIdle);
             // A second load, begun with 1 as its parameter, is followed by timer 1004; the log
             // must then name the address that did not finish.
             w.SendMessage(kLoadPatchNotes, 1);
             w.SendMessage(WM_TIMER, 1004);
             EXPECT_NE(LogText().find("Time-out while loading patch notes from '" + w.GetPatchNotesAddress() + "'"),
                       std::string::npos);
         }},
        {"a double click in the close corner closes; elsewhere it does not",
         [&](CLauncherDlg& w) {
             // The point in the middle goes first, and the queue is pumped, so that a close which
             // was merely posted would also be caught.
             w.SendMessage(WM_LBUTTONDBLCLK, 0, MAKELPARAM(100, 100));
             Pump();
             EXPECT_TRUE(IsWindow(w.m_hWnd));
             w.SendMessage(WM_LBUTTONDBLCLK, 0, MAKELPARAM(15, 10));
         },
         [&](CLauncherDlg& w) { EXPECT_FALSE(IsWindow(w.m_hWnd)); }},
        {"the game's program is looked for again on a skin change and after an update",
         [&](CLauncherDlg& w) {
             // The program is removed behind the open window's back; the skin message is what
             // makes the window look again.
             ASSERT_TRUE(File::Delete(Game("Versions/Base3/KM2.exe").c_str()));
             w.SendMessage(kSkinChanged);
             w.SendMessage(kEnablePlay, 0, 1);
             EXPECT_FALSE(PlayEnabled()) << "gone since the window opened";
             // An empty file is enough here: Play depends on the program being there, and nothing
             // starts it in this row.
             VersionFixtures::WriteFile(Game("Versions/Base3/KM2.exe"), "");
             // The two records stand for the end of an update. They are pumped before Play is
             // enabled, so that the window has looked for the program by then.
             w.OnRecord(ProgressRecord{ProgressRecord::kPhase, kPhaseDone});
             w.OnRecord(ProgressRecord{ProgressRecord::kStatus, 0, "Patch completed"});  // the updater's end
             Pump();
             w.SendMessage(kEnablePlay, 0, 1);
         },
         [&](CLauncherDlg&) { EXPECT_TRUE(PlayEnabled()) << "the update brought it"; }},
        {"without the game's program Play stays disabled",
         [&](CLauncherDlg& w) {
             // The loop has opened a window already, and it saw the program. It is closed so that
             // a new one can open while the file is gone.
             w.DestroyWindow();
             ASSERT_TRUE(File::Delete(Game("Versions/Base3/KM2.exe").c_str()));
             CLauncherDlg& again = Open();
             again.SendMessage(kEnablePlay, 0, 1);
             // The file is put back for later rows. The open window is not told, so its Play
             // button must stay off.
             VersionFixtures::WriteFile(Game("Versions/Base3/KM2.exe"), "");
         },
         [&](CLauncherDlg&) { EXPECT_FALSE(PlayEnabled()); }},
    };
    // The list starts empty, so the count after the loop comes from these windows alone.
    Platform::SetFirewallResults({});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MainWindowTests::AnsweredBoxes().clear();
        (void)Launcher::GetGameDirectory(Game("").c_str());
        CLauncherDlg& window = Open();
        row.act(window);
        // Posted messages are handled here; without this the rows that post would be checked too
        // early.
        Pump();
        row.check(*m_dialog);  // a row may open the window anew
        Pump();
    }
    const std::vector<Platform::FirewallApplication> allowed = Platform::GetFirewallApplications();
    // Many windows were opened by now, yet one entry is expected: a repeated registration must not
    // add another.
    ASSERT_EQ(allowed.size(), 1u) << "each window lets the launcher through, once";
    EXPECT_EQ(allowed[0].path, Launcher::GetLauncherPath());
    EXPECT_EQ(allowed[0].name, "Halvorix Launcher");
    EXPECT_TRUE(allowed[0].enabled);
}

// The launcher's icon in both sizes, the caption font on the static texts, and the dialog's
// statics that the skin does not place, there and hidden.
// Registrations are numbered in order: the window's own lies between two of the test's.
TEST_F(MainWindowTest, DestroyedWhileItsWindowIsUpItUnregistersFromTheShell) {
    // The probe is a bare hidden window that does nothing but own the test's two registrations.
    const HWND probe = CreateWindowExW(0, u"STATIC", u"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(probe, nullptr);
    // A null item with the recursive flag set means the whole shell namespace.
    const SHChangeNotifyEntry everywhere{nullptr, TRUE};
    const ULONG before = SHChangeNotifyRegister(probe, SHCNRF_ShellLevel, SHCNE_RENAMEFOLDER, WM_APP, 1, &everywhere);
    Open();
    const ULONG after = SHChangeNotifyRegister(probe, SHCNRF_ShellLevel, SHCNE_RENAMEFOLDER, WM_APP, 1, &everywhere);
    // If the first number is 5, the window must have taken 6 and the second registration gets 7. A
    // window that registered twice, or not at all, would break the sum.
    ASSERT_EQ(after, before + 2) << "the window registers once";
    // Destroys the dialog object while its window still exists, so the destructor has to undo the
    // registration without an ordinary close before it.
    m_dialog.reset();
    // Taking the number back fails if it is already gone, so false is the wanted answer. The two
    // of the test must still be there, which shows that the window removed its own and no other.
    EXPECT_FALSE(SHChangeNotifyDeregister(before + 1)) << "the window's registration is gone";
    EXPECT_TRUE(SHChangeNotifyDeregister(before));
    EXPECT_TRUE(SHChangeNotifyDeregister(after));
    DestroyWindow(probe);
}

TEST_F(MainWindowTest, TheWindowHasItsIconsCaptionFontAndStatics) {
    CLauncherDlg& window = Open();
    const LRESULT big = window.SendMessage(WM_GETICON, ICON_BIG);
    EXPECT_NE(big, 0);
    // The same handle is expected for both sizes.
    EXPECT_EQ(window.SendMessage(WM_GETICON, ICON_SMALL), big);
    LOGFONTW gui{};
    ASSERT_TRUE(GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof gui, &gui));
    for (int id : {kStaticText1, kStaticText2}) {
        SCOPED_TRACE(id);
        LOGFONTW caption{};
        // The font is asked from the control itself, so this tests what was really set on it.
        const auto font = reinterpret_cast<HFONT>(SendMessageW(Item(id), WM_GETFONT, 0, 0));
        ASSERT_TRUE(GetObjectW(font, sizeof caption, &caption));
        EXPECT_EQ(caption.lfWeight, FW_HEAVY);
        // A negative height is a character height in pixels. At 96 dots an inch, 8 points are 8 *
        // 96 / 72 = 10.7, so 11, and 9 points are 12.
        EXPECT_EQ(gui.lfHeight, -11);
        EXPECT_EQ(caption.lfHeight, -12) << "8 points become 9";
        EXPECT_EQ(std::u16string(caption.lfFaceName), std::u16string(gui.lfFaceName));
    }
    for (int id : {kStaticText1, kStaticText2, kTransparentStatic1, kTransparentStatic2, kStatic}) {
        // Presence and visibility are checked apart, because a missing control would also count as
        // not shown.
        EXPECT_NE(Item(id), nullptr) << id;
        EXPECT_FALSE(Shows(id)) << id;
    }
}

// A whole update as the patch controller tells it, from its threads' records: the window shows
// each moment, words the time left and the completion with its own clock, and ends on an error.
TEST_F(MainWindowTest, ThePatchRecordsBecomeTheTablesMessagesInTheirOrder) {
    CLauncherDlg& window = Open();
    // Delivers a record from a thread of its own, as a patch would, and then pumps on the window's
    // thread. The join comes before the pump, so OnRecord must return without waiting for the
    // window to handle anything. The pump after each record also makes the texts below valid at
    // once.
    auto record = [&](ProgressRecord::Kind kind, int64_t value, const char* text = "", const char* title = "") {
        std::thread([&] { window.OnRecord(ProgressRecord{kind, value, text, title}); }).join();
        Pump();
    };
    record(ProgressRecord::kShowPanel, 1);
    record(ProgressRecord::kEnablePlay, 0);
    record(ProgressRecord::kProgress, 0);
    EXPECT_TRUE(Shows(kProgressBar));
    EXPECT_FALSE(PlayEnabled());
    record(ProgressRecord::kToolRegistered, 1000);
    record(ProgressRecord::kPhase, 2);
    // The line break in the record's text must become a space in the status line.
    record(ProgressRecord::kStatus, 0, "Downloading\nfr.pch", "Downloader");
    EXPECT_EQ(window.GetPhase(), kPhaseDownloader);
    EXPECT_EQ(TextOf(kStatusControl), "Downloading fr.pch") << "no estimate before 6 seconds";
    // 300 seconds for 250 of 1000 leave 750, which at the same rate need 900 seconds: the 15
    // minutes expected below. The text of the tool follows after a dash.
    m_now += 300;
    record(ProgressRecord::kProgress, 250);
    EXPECT_EQ(TextOf(kStatusControl), "Estimated time left: About 15 minutes - Downloading fr.pch");
    EXPECT_EQ(TextOf(kPercentText), "25%");
    record(ProgressRecord::kToolRegistered, 1001);
    record(ProgressRecord::kPhase, 4);
    // The estimate stays through the change of tool, while the downloader's text is dropped.
    EXPECT_EQ(TextOf(kStatusControl), "Estimated time left: About 15 minutes") << "a new tool's text starts empty";
    m_now += 30;
    record(ProgressRecord::kProgress, 1000);
    record(ProgressRecord::kPhase, 1);
    record(ProgressRecord::kStatus, 0, "Patch completed in: 0 seconds");
    // The record says 0 seconds, but the window words its own measure: 300 + 30 = 330 seconds on
    // the test's clock.
    EXPECT_EQ(TextOf(kStatusControl), FormatLocalizedText("PatchCompletedIn", FormatDuration(330).c_str()));
    record(ProgressRecord::kEnablePlay, 1);
    record(ProgressRecord::kFinished, 1);
    EXPECT_TRUE(PlayEnabled());
    EXPECT_FALSE(window.IsUpdating());
    EXPECT_TRUE(IsWindow(window.m_hWnd)) << "a finished patch leaves the window open";

    // Even after a finished patch an error must show its box and end the window.
    record(ProgressRecord::kError, 0, "Unable to apply update(s) from Kettlemoor.", "Error");
    EXPECT_FALSE(IsWindow(window.m_hWnd));
    ASSERT_EQ(MainWindowTests::AnsweredBoxes().size(), 1u);
    EXPECT_EQ(MainWindowTests::AnsweredBoxes()[0], "Unable to apply update(s) from Kettlemoor.");
}

// While the downloader runs, the status line ends with what is left of the round's downloads and
// the downloader's rate: the counts come from the round (total, done) and from the downloader's
// own progress messages, through the controller.
TEST_F(MainWindowTest, TheDownloadSaysWhatIsLeftAndHowFastItComes) {
    CLauncherDlg& window = Open();
    // The window owns a controller and its communicator, so the byte counts can be fed in without
    // a real downloader.
    Patch::PatchController& controller = *window.GetController();
    Communicator& communicator = controller.GetCommunicator();
    // Runs a step on another thread, waits for it and then lets the window handle what it posted,
    // so the texts can be read right after.
    auto onPatchThread = [&](const std::function<void()>& act) {
        std::thread(act).join();
        Pump();
    };
    onPatchThread([&] { window.OnRecord(ProgressRecord{ProgressRecord::kToolRegistered, 1000}); });
    // The registration must also reach the communicator. The rest of the test depends on this
    // state, hence the ASSERT.
    ASSERT_EQ(communicator.GetState(), Communicator::kDownloaderRegistered);
    EXPECT_EQ(TextOf(kStatusControl), "") << "nothing is known of the downloads yet";
    // The total of the round comes first, then what is done: 5,000,000 and 1,000,000 bytes.
    onPatchThread([&] { controller.CountBytes(5000000, 1000000); });
    CommMessageHeader progress{};
    // The first word is what has come of this download, the second its size, and the third the
    // rate.
    progress.words[0] = 500000;  // of this download
    progress.words[1] = 2000000;
    progress.words[2] = 250000;  // bytes a second
    onPatchThread([&] { EXPECT_EQ(controller.OnDownloaderProgress(progress, communicator), 0); });
    // 5,000,000 - 1,000,000 - 500,000 leaves 3,500,000 bytes, shown in decimal units. The text
    // begins with a line break because the line for the tool's status is still empty.
    EXPECT_EQ(TextOf(kStatusControl), "\n3.5 MB remaining (250.0 KB/s)");

    onPatchThread([&] { window.OnRecord(ProgressRecord{ProgressRecord::kStatus, 0, "Downloading fr.pch"}); });
    EXPECT_EQ(TextOf(kStatusControl), "Downloading fr.pch\n3.5 MB remaining (250.0 KB/s)");
    // The download of 2,000,000 bytes has ended and is now part of the 3,000,000 done. Its last
    // progress of 500,000 must not be taken off again: the text says 2.0 MB, where counting twice
    // would give 1.5 MB.
    communicator.SetState(Communicator::kDownloaderSucceeded);
    onPatchThread([&] { controller.CountBytes(5000000, 3000000); });
    EXPECT_EQ(TextOf(kStatusControl), "Downloading fr.pch\n2.0 MB remaining (250.0 KB/s)")
        << "an ended download's bytes count once";

    communicator.SetState(Communicator::kDownloaderRegistered);
    // With 3,000,000 done, another 2,500,000 exceed the total by 500,000. What is left must stop
    // at zero and not turn negative.
    progress.words[0] = 2500000;  // a download larger than the round said
    progress.words[1] = 2500000;
    onPatchThread([&] { (void)controller.OnDownloaderProgress(progress, communicator); });
    EXPECT_EQ(TextOf(kStatusControl), "Downloading fr.pch\n0.0 KB remaining (250.0 KB/s)");
    // Once the communicator has moved on to the updater, the line about the downloads must be
    // gone, though the counts are still known.
    communicator.SetState(Communicator::kWaitingForUpdater);
    onPatchThread([&] { window.OnRecord(ProgressRecord{ProgressRecord::kStatus, 0, "Applying"}); });
    EXPECT_EQ(TextOf(kStatusControl), "Applying") << "the downloads are over";
}

// A tools round: its notice is shown in a box and the patch goes on; the notes do not reload for
// it; once the tools ran, the window closes.
TEST_F(MainWindowTest, AToolsRoundTellsItsNoticeAndClosesTheWindowAfter) {
    CLauncherDlg& window = Open();
    auto record = [&](ProgressRecord::Kind kind, int64_t value, const char* text = "", const char* title = "") {
        std::thread([&] { window.OnRecord(ProgressRecord{kind, value, text, title}); }).join();
        Pump();
    };
    // The notice is recorded in this list, separate from the answered boxes checked at the end of
    // the test.
    LauncherTests::ShownBoxes().clear();
    record(ProgressRecord::kNotice, 0, "Launcher must apply updates before continuing.", "Halvorix Launcher");
    ASSERT_EQ(LauncherTests::ShownBoxes().size(), 1u);
    EXPECT_EQ(LauncherTests::ShownBoxes()[0].text, "Launcher must apply updates before continuing.");
    EXPECT_EQ(LauncherTests::ShownBoxes()[0].caption, "Halvorix Launcher");
    // The kind of round must be known before the phases change, since it decides whether the notes
    // load again.
    record(ProgressRecord::kUpdateKind, Patch::kToolsUpdate);
    record(ProgressRecord::kPhase, kPhaseDone);
    // The same step from the done phase to a tool reloads the notes in an ordinary round, as the
    // table above shows. Marking them as loaded here makes such a reload visible.
    window.PatchNotesLoaded(true, 0);
    record(ProgressRecord::kPhase, kPhaseDownloader);
    EXPECT_EQ(window.GetPatchNotesState(), kNotesLoaded) << "a tools round keeps the notes";
    EXPECT_TRUE(IsWindow(window.m_hWnd));
    record(ProgressRecord::kCloseWindow, 0);
    EXPECT_FALSE(IsWindow(window.m_hWnd));
    EXPECT_TRUE(MainWindowTests::AnsweredBoxes().empty()) << "the close shows no box";
}

// Play starts the background downloader the user chose, then the game through its start
// program, and ends the window with 1007; "do not download" starts the game alone.
TEST_F(MainWindowTest, PlayStartsTheBackgroundDownloaderAsChosenAndThenTheGame) {
    // The start program is replaced by a copy of a program that writes down its arguments, and the
    // copy needs its execute bit set.
    VersionFixtures::WriteFile(Game("Support/KM2Switcher.exe"), VersionFixtures::ReadFile(HX_ECHO_ARGS_PROGRAM));
    ASSERT_EQ(std::system(("chmod +x '" + Game("Support/KM2Switcher.exe") + "'").c_str()), 0);
    const std::string downloaderArgs = m_root.Join("downloader.args");
    MainWindowTests::WriteScript(Game("BackgroundDownloader.exe"), downloaderArgs);
    // The setting is a switch for turning the download off, so 0 means the downloader starts.
    struct {
        const char* name;
        uint32_t disable;
        bool downloaderStarts;
    } rows[] = {{"download after the game exits", 0, true}, {"do not download", 1, false}};
    std::string error;
    // Begins from an empty command line, so the argument added next is the last one the game
    // should get.
    ASSERT_TRUE(Launcher::ParseCommandLine({}, error)) << error;
    Launcher::AddGameArgument("--test");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row has its own file, so the arguments of the first game cannot pass for those of
        // the second.
        const std::string gameArgs = m_root.Join(std::string("game-") + row.name);
        // The child inherits the environment, and this variable tells the echo program where to
        // write.
        ASSERT_EQ(setenv("HX_ECHO_ARGS", gameArgs.c_str(), 1), 0);
        ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Disable Background Download", 1, row.disable, false));
        (void)std::remove(downloaderArgs.c_str());
        CLauncherDlg& window = Open();
        window.SendMessage(kEnablePlay, 0, 1);
        window.SendMessage(WM_COMMAND, MAKEWPARAM(kPlayButton, 0));
        // The command was sent and not posted, so the window must be gone when the call returns.
        EXPECT_FALSE(IsWindow(window.m_hWnd)) << "Play ends the window";
        const std::vector<std::string> game = LauncherTests::EchoedArguments(gameArgs);
        ASSERT_FALSE(game.empty()) << "the game's start program ran";
        EXPECT_EQ(game.back(), "--test") << "the extra game arguments come last";
        // The file was deleted before the row, so an empty text means that the downloader did not
        // run.
        EXPECT_EQ(Launcher::ReadTextFile(downloaderArgs), row.downloaderStarts ? "--launchedfromlauncher\n" : "");
        unsetenv("HX_ECHO_ARGS");
    }
}

namespace {

// What a content host showed while it ran, seen from its own modal loop.
struct HostSeen {
    CLauncherDlg* window = nullptr;
    // Set at the first look. The timer can fire again before the host has closed, and the flag
    // stops a second look from overwriting the first.
    bool ran = false;
    bool menuPage = false;
    bool helpPage = false;
    // The handle is kept here because the window forgets it, and the test later asks whether it
    // was truly destroyed.
    HWND overlay = nullptr;
    bool overlayShown = false;
    bool overlayCoversWindow = false;
};
// A timer callback gets no pointer from its caller, so the findings go through this global. The
// test resets it for each button.
HostSeen g_seen;

// Looks at the host once it is up, then closes it.
void CALLBACK SeeHost(HWND, UINT, UINT_PTR, DWORD) {
    CDialogFrameEx* host = MainWindowTests::ActiveHost();
    // The timer also fires while no host is up yet; such ticks are left alone.
    if (!host || g_seen.ran)
        return;
    g_seen.ran = true;
    g_seen.menuPage = dynamic_cast<Launcher::CMenuDlg*>(host->CurrentPage()) != nullptr;
    g_seen.helpPage = dynamic_cast<Launcher::CHelpDlg*>(host->CurrentPage()) != nullptr;
    g_seen.overlay = g_seen.window->GetDimOverlay();
    if (g_seen.overlay) {
        g_seen.overlayShown = IsWindowVisible(g_seen.overlay) != FALSE;
        RECT dim{};
        RECT frame{};
        (void)GetWindowRect(g_seen.overlay, &dim);
        (void)GetWindowRect(*g_seen.window, &frame);
        // Both rectangles are in screen coordinates, so equal means that the overlay covers the
        // window exactly.
        g_seen.overlayCoversWindow = EqualRect(&dim, &frame) != FALSE;
    }
    (void)host->PostMessage(WM_CLOSE);
}

}  // namespace

// Options opens the menu host and Support the help host, each modal over the dimmed window; the
// overlay goes with the host.
TEST_F(MainWindowTest, OptionsAndSupportRunTheirHostOverTheDimmedWindow) {
    (void)KillTimer(nullptr, m_answering);
    // Takes the place of the fixture's own timer, so that nothing else answers the host before
    // SeeHost has looked at it.
    m_answering = SetTimer(nullptr, 0, 20, &SeeHost);
    for (const UINT command : {kOptionsButton, kSupportButton}) {
        SCOPED_TRACE(command);
        CLauncherDlg& window = Open();
        g_seen = HostSeen{};
        g_seen.window = &window;
        // The call returns after the host's modal loop has ended. By then the timer has filled in
        // g_seen and closed the host.
        window.SendMessage(WM_COMMAND, MAKEWPARAM(command, 0));
        EXPECT_TRUE(g_seen.ran) << "the host ran";
        // One comparison checks both ways: the page must be there for its own button and absent
        // for the other.
        EXPECT_EQ(g_seen.menuPage, command == kOptionsButton);
        EXPECT_EQ(g_seen.helpPage, command == kSupportButton);
        EXPECT_NE(g_seen.overlay, nullptr) << "dimmed while the host runs";
        EXPECT_TRUE(g_seen.overlayShown);
        EXPECT_TRUE(g_seen.overlayCoversWindow);
        EXPECT_EQ(window.GetDimOverlay(), nullptr);
        // A cleared member alone would not prove it, so the handle seen during the run is checked
        // as well.
        EXPECT_FALSE(g_seen.overlay && IsWindow(g_seen.overlay)) << "the overlay is gone after";
        EXPECT_TRUE(IsWindow(window.m_hWnd)) << "a closed host leaves the window";
    }
}

namespace {

// The options pages as a user who asks them for the repair.
class RepairingDialog : public CLauncherDlg {
protected:
    // Returns at once without showing pages, for either button, with the result that makes the
    // window start the repair.
    INT_PTR RunContentHost(UINT) override { return 1054; }
};

}  // namespace

TEST_F(MainWindowTest, TheRepairRunsRepairExeOrSaysItCannot) {
    // The game folder has no Repair.exe yet, so this is the failing case: one box, and the window
    // stays open.
    CLauncherDlg& failing = Open(new RepairingDialog);
    failing.SendMessage(WM_COMMAND, MAKEWPARAM(kOptionsButton, 0));
    EXPECT_TRUE(IsWindow(failing.m_hWnd)) << "without Repair.exe the window stays";
    ASSERT_EQ(MainWindowTests::AnsweredBoxes().size(), 1u);
    EXPECT_EQ(MainWindowTests::AnsweredBoxes()[0], GetLocalizedText("CantRunRepair"));

    const std::string repairArgs = m_root.Join("repair.args");
    MainWindowTests::WriteScript(Game("Repair.exe"), repairArgs);
    CLauncherDlg& repairing = Open(new RepairingDialog);
    // The second run goes through the Support button, so together the two cases show that both
    // hosts can ask for the repair.
    repairing.SendMessage(WM_COMMAND, MAKEWPARAM(kSupportButton, 0));
    EXPECT_FALSE(IsWindow(repairing.m_hWnd)) << "a started repair ends the window";
    // The repair is a process of its own and may write its file after the window has ended. The
    // wait is bounded at 30 seconds, so a repair that never starts fails the test and does not
    // hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!File::IsFile(repairArgs.c_str()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(File::IsFile(repairArgs.c_str())) << "Repair.exe ran";
}

namespace {

// These pass the dialog to the timer callback and bring its result back. They are set before each
// modal run.
CLauncherDlg* g_closing = nullptr;
int g_closeTries = 0;
bool g_closedWhileWaiting = false;

// Closes the window once the patch waits for its downloader (the user's Close mid-update).
void CALLBACK CloseMidUpdate(HWND, UINT, UINT_PTR timer, DWORD) {
    // The controller may not be made yet when the first ticks come, so a null one counts as not
    // waiting.
    Patch::PatchController* controller = g_closing->GetController();
    const bool waiting = controller && controller->GetCommunicator().GetState() == Communicator::kWaitingForDownloader;
    // Tries are counted only while the patch is not waiting, and 6000 ticks of 10 ms make about 60
    // seconds.
    if (!waiting && ++g_closeTries < 6000)
        return;  // 6000 times 10 ms at most
    KillTimer(nullptr, timer);
    // When the tries run out the window is closed all the same, so DoModal returns and the false
    // flag reports the failure.
    g_closedWhileWaiting = waiting;
    (void)PostMessageW(*g_closing, WM_CLOSE, 0, 0);
}

// The patch controller the window makes keeps its monitor still: the test's own timers drive it.
void TickTheMonitorByHand(CLauncherDlg& dialog) {
    // Has to be called before DoModal, because the callback takes effect when the controller is
    // made.
    dialog.OnPatchControllerMade([](Patch::PatchController& controller) {
        controller.GetCommunicator().SetMonitorPeriod(Communicator::kManualTicks);
    });
}

}  // namespace

// A real patch against the scripted patch server: its downloader (the echo child) starts but has
// not registered when the user closes the window. The modal run ends with IDCANCEL, the patch
// thread ends with the window, no box is shown and nothing else is started.
TEST_F(MainWindowTest, TheWindowClosesCleanlyMidUpdate) {
    // Without openssl the test cannot make its signed archive. On a build server that is an error;
    // elsewhere the test is skipped.
    if (!TnkTest::CanSign()) {
        if (VersionFixtures::UnderCI())
            FAIL() << "openssl is missing";
        GTEST_SKIP() << "openssl is missing";
    }
    LauncherTests::PatchServer server;
    std::string error;
    ASSERT_TRUE(server.Start(m_root.Path(), error)) << error;
    // The realm list in the game folder is what leads the launcher to the scripted server.
    VersionFixtures::WriteFile(Game("Support/realmlist.stf"), server.RealmList());
    VersionFixtures::WriteFile(Game("Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml"),
                               VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    const std::string echoed = m_root.Join("downloader.args");
    LauncherTests::PendingUpdate update;
    // Fills in the rules for the server and keeps the archive's path and bytes, which are compared
    // at the end.
    LauncherTests::WritePendingUpdate(m_game, echoed, update);
    server.SetRules(update.rules);

    CLauncherDlg dialog;
    TickTheMonitorByHand(dialog);
    g_closing = &dialog;
    g_closeTries = 0;
    g_closedWhileWaiting = false;
    (void)SetTimer(nullptr, 0, 10, &CloseMidUpdate);
    const auto started = std::chrono::steady_clock::now();
    // Blocks until the timer callback has closed the window, so the checks below see the state
    // after the patch thread has ended.
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(g_closedWhileWaiting) << "the patch never waited for its downloader";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(LauncherTests::EchoedArguments(echoed).empty()) << "the downloader was started";
    unsetenv("HX_ECHO_ARGS");
    EXPECT_TRUE(MainWindowTests::AnsweredBoxes().empty()) << "a close shows no box";
    // The dialog object still holds its controller after the run, so its last state can be read.
    EXPECT_EQ(dialog.GetController()->GetCommunicator().GetState(), Communicator::kStopping);
    // The archive must be byte for byte as it was: a patch closed halfway has applied nothing.
    EXPECT_EQ(VersionFixtures::ReadFile(update.archive), update.signedArchive);
    g_closing = nullptr;
}

namespace {

// The same arrangement as for the close in mid-update, for the test of failures below.
CLauncherDlg* g_failing = nullptr;
int g_failingTicks = 0;
bool g_openAndPlayable = false;

// Once the failure's box was answered and the patch thread is done, looks at the window and
// closes it (the player's Close).
void CALLBACK CloseAfterFailure(HWND, UINT, UINT_PTR timer, DWORD) {
    // Both are needed: the box can be answered while the patch thread is still ending, and Play
    // would then be looked at too soon.
    const bool done = !MainWindowTests::AnsweredBoxes().empty() && !g_failing->IsUpdating();
    if (!done && ++g_failingTicks < 3000)
        return;  // 3000 times 20 ms at most
    KillTimer(nullptr, timer);
    // Read before the close is posted. If the ticks ran out, done is false and so is the flag,
    // whatever the button shows.
    g_openAndPlayable = done && IsWindow(*g_failing) &&
                        IsWindowEnabled(GetDlgItem(*g_failing, MainWindow::kPlayButton)) != FALSE;
    (void)PostMessageW(*g_failing, WM_CLOSE, 0, 0);
}

}  // namespace

// A real patch whose check or download fails: the box says why, and after it the window is
// still open with Play enabled (the game is playable as it is).
TEST_F(MainWindowTest, AFailedCheckOrDownloadLeavesTheWindowOpenWithPlayEnabled) {
    LauncherTests::PatchServer server;
    std::string error;
    ASSERT_TRUE(server.Start(m_root.Path(), error)) << error;
    VersionFixtures::WriteFile(Game("Support/realmlist.stf"), server.RealmList());
    VersionFixtures::WriteFile(Game("Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml"),
                               VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    const struct {
        const char* name;
        const char* rules;
        const char* box;
    } rows[] = {
        {"the check fails", "=== * close\n", "Launcher could not check for Kelmspire II updates."},
        {"the update file's download fails",
         "=== *\n<v><record program=\"K2\" component=\"frFR\">http://127.0.0.1:1/gone.tnk;Updates/fr.tnk;"
         "0123456789abcdef0123456789abcdef;1.0.0.3</record></v>\n",
         "Launcher could not download the update."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The result of the check and the round count outlive a dialog, so both are cleared to
        // make each row ask the server anew.
        Launcher::ResetUpdateCheck();
        Launcher::ResetUpdateRounds();
        MainWindowTests::AnsweredBoxes().clear();
        server.SetRules(row.rules);
        CLauncherDlg dialog;
        TickTheMonitorByHand(dialog);
        g_failing = &dialog;
        g_failingTicks = 0;
        g_openAndPlayable = false;
        (void)SetTimer(nullptr, 0, 20, &CloseAfterFailure);
        // The close by the timer gives IDCANCEL; a window that ended itself on the error would not
        // leave the flag below set.
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        EXPECT_TRUE(g_openAndPlayable) << "the window after the failure's box";
        ASSERT_EQ(MainWindowTests::AnsweredBoxes().size(), 1u);
        // Looks for a part of the text, since the box may say more than the row lists.
        EXPECT_NE(MainWindowTests::AnsweredBoxes()[0].find(row.box), std::string::npos)
            << MainWindowTests::AnsweredBoxes()[0];
        g_failing = nullptr;
    }
}

// A patch of two rounds names its round while it applies them; once the last is done and the
// window is ready to play, the strip no longer says a round is being applied.
TEST_F(MainWindowTest, OnceTheLastRoundIsDoneTheStatusNamesNoRound) {
    LauncherTests::PatchServer server;
    std::string error;
    ASSERT_TRUE(server.Start(m_root.Path(), error)) << error;
    VersionFixtures::WriteFile(Game("Support/realmlist.stf"), server.RealmList());
    VersionFixtures::WriteFile(Game("Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml"),
                               VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    // The shared start of both updates; the new version is added at the end of each.
    const std::string update = "<v><record program=\"K2\" component=\"frFR\">http://h/fr.torrent;Updates/fr.tnk;0;";
    server.SetRules("=== version=\"1.0.0.2\"\n" + update + "1.0.0.3</record></v>\n=== version=\"1.0.0.3\"\n" + update +
                    "1.0.0.4</record></v>\n=== *\n<v/>\n");
    Launcher::ResetUpdateCheck();
    Launcher::ResetUpdateRounds();
    std::vector<UpdateRecord> updates;
    ASSERT_TRUE(Launcher::CheckForUpdates(updates));
    ASSERT_EQ(Launcher::GetUpdateRoundCount(), 2);
    // Started twice, so the count stands at the second round of two, as the status line must say
    // below.
    Launcher::StartUpdateRound();
    Launcher::StartUpdateRound();
    // Opened after the rounds are set, without a server patch running: the records below play the
    // part of the patch.
    Open();
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kToolRegistered, 1001);
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kPhase, 4);
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kProgress, 900);
    EXPECT_NE(TextOf(kStatusControl).find("Applying Patch 2 of 2"), std::string::npos) << TextOf(kStatusControl);

    MainWindowDriver::Record(*m_dialog, ProgressRecord::kProgress, 1000);
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kPhase, 1);
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kStatus, 0, "Patch completed in: 0 secs");
    // The check after the last round finds nothing more; the tools' texts may still come.
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kStatus, 0, "Checking for updates...");
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kEnablePlay, 1);
    MainWindowDriver::Record(*m_dialog, ProgressRecord::kFinished, 1);
    EXPECT_TRUE(PlayEnabled());
    // The rounds are still counted as two of two here, so it is the finished state that must keep
    // the round out of the text.
    EXPECT_EQ(TextOf(kStatusControl).find("Applying Patch"), std::string::npos) << TextOf(kStatusControl);
    // The late text about checking must not replace the completion.
    EXPECT_EQ(TextOf(kStatusControl), "Patch completed in: 0 secs");
    // The counts are shared by the whole process, so they are cleared for the tests that follow.
    Launcher::ResetUpdateCheck();
    Launcher::ResetUpdateRounds();
}
