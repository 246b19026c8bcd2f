// The options and help hosts with their pages on a real X server over the sample skin: each page
// against its golden picture, and scripted runs that set options through X clicks, press OK and
// leave the settings file and the registry values they stand for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "Dialogs/InfoPages.h"
#include "Dialogs/PreferencePages.h"
#include "Dialogs/PreferenceSettings.h"
#include "LauncherFixture.h"
#include "Platform/Display/GraphicsAdapter.h"
#include "Platform/Net/IpHelper.h"
#include "Platform/Picture/Picture.h"
#include "Platform/System/Version.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/Golden.h"
#include "launcher/Window/SampleSkin.h"

namespace {

using Platform::Picture;

// Called on each tick of the host's modal loop once the current page shows on the server what it
// drew; true moves on to the next step. Five seconds at most.
std::vector<std::function<bool(CDialogFrameEx&)>>* g_steps = nullptr;
// A timer procedure gets no pointer of its caller's, so Run hands over the steps and the host
// through these globals. That allows one run at a time.
size_t g_step = 0;
CDialogFrameEx* g_host = nullptr;
// Ticks since the last step was taken: 250 of them at 20 ms make the five seconds.
int g_ticks = 0;

// Compares what the window draws by itself with what the server shows for it. A window without an
// X window, or one that cannot be read yet, counts as not shown, so the caller simply tries again.
bool OnServer(HWND window) {
    Picture drawn, shown;
    if (!Platform::DisplayWindowOf(window) || !Platform::CaptureWindow(window, &drawn) ||
        !Platform::ReadDisplayWindow(window, &shown) || drawn.pixels.size() != shown.pixels.size())
        return false;
    for (size_t i = 0; i < drawn.pixels.size(); ++i)
        if ((drawn.pixels[i] >> 24) && ((drawn.pixels[i] ^ shown.pixels[i]) & 0xFFFFFF))
            return false;
    return true;
}

// Drives the script from inside DoModal. A tick either waits for the page, tries the current step,
// or ends the run.
void CALLBACK OnTick(HWND, UINT, UINT_PTR timer, DWORD) {
    // Both ends close the host the same way. When the time ran out, g_step stays short of the
    // number of steps, and Run reports that after the loop.
    if (++g_ticks > 250 || g_step >= g_steps->size()) {
        KillTimer(nullptr, timer);
        // Posted, not sent, so the host closes from its own message loop after this procedure has
        // returned.
        g_host->PostMessage(WM_CLOSE);
        return;
    }
    CContentDlg* page = g_host->CurrentPage();
    // Checked before every step. After a step that changes the page, the next one therefore waits
    // until the new page is on the server, and a golden picture is not taken of a half drawn page.
    if (!page || !page->IsWindowVisible() || !OnServer(*page))
        return;
    // A step that returns false is called again on the next tick. The tick count is not reset for
    // it, so the retries share the five seconds; a step has to bear being repeated until it
    // returns true.
    if ((*g_steps)[g_step](*g_host)) {
        ++g_step;
        g_ticks = 0;
    }
}

// The page as the server shows it, over the part of the host's picture it covers.
Picture PageOnScreen(HWND page) {
    Picture shown;
    EXPECT_TRUE(Platform::ReadDisplayWindow(page, &shown));
    return shown;
}

class Pages : public SampleSkin::DisplayTest {
protected:
    void SetUp() override {
        SampleSkin::DisplayTest::SetUp();
        // As the base may have skipped the test, nothing below may run without a display.
        if (IsSkipped() || HasFatalFailure())
            return;
        LauncherTests::ResetLauncherState();
        // Ends in a slash because Game() appends relative paths directly.
        m_game = m_root.Path() + "/Kelmspire II/";
        (void)Launcher::GetGameDirectory(m_game.c_str());
        LoadLocalizedText();
        // The templates must be known before a test adds pages by their template ids.
        Launcher::RegisterPageTemplates();
        Launcher::GamePagesLanguage() = -1;
    }
    // The fixtures and the system version are set outside this object, so they are put back here;
    // otherwise the next test would run on this one's sample machine.
    void TearDown() override {
        Platform::SetNetworkAdapterFixture(nullptr);
        Platform::SetAdapterFixture(nullptr);
        Platform::ResetOSVersion();
        LauncherTests::ResetLauncherState();
    }

    // Runs the host with its pages until every step was taken; its result.
    int Run(CDialogFrameEx& host, std::vector<std::function<bool(CDialogFrameEx&)>> steps) {
        // Points at this call's own copy of the steps, which ends with the call. The timer has to
        // be killed before Run returns.
        g_steps = &steps;
        g_step = 0;
        g_host = &host;
        g_ticks = 0;
        // May be null, which is why it is checked before being deleted. The host uses the bitmap
        // while it runs, so it is freed after DoModal.
        HBITMAP background = LoadSkinBitmap("global/error_back.png", 0, true);
        host.SetBackground(background);
        host.SetMargins(0, 0, false);
        host.SetTitle("Options");
        // With no window the timer picks its own id, and that returned value is what KillTimer
        // needs. The ticks arrive through the message loop that DoModal runs.
        const UINT_PTR timer = SetTimer(nullptr, 0, 20, &OnTick);
        // Should the ticks stop coming, the host is closed after 30 seconds all the same.
        std::mutex lock;
        std::condition_variable ended;
        bool done = false;
        // The five second limit is counted in ticks and so depends on them. This thread has a
        // clock of its own and does nothing to the host but post a message.
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> hold(lock);
            // False means that 30 seconds passed with done still unset. A wake-up without cause,
            // or one that came before the wait, is covered by the condition being checked under
            // the lock.
            if (!ended.wait_for(hold, std::chrono::seconds(30), [&] { return done; }))
                host.PostMessage(WM_CLOSE);
        });
        const int result = int(host.DoModal());
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        ended.notify_one();
        // The thread uses the host and the locals above by reference, so it must have ended before
        // any of them goes.
        watchdog.join();
        // Needed when a button closed the host: the loop then ended without OnTick reaching its
        // own KillTimer. After a run that OnTick ended, the timer is already gone and this changes
        // nothing.
        KillTimer(nullptr, timer);
        // A short count means that some step never returned true in its time, for example 1 of 2
        // when the second kept waiting.
        EXPECT_EQ(g_step, steps.size()) << "the pages never showed";
        if (background)
            DeleteObject(background);
        return result;
    }
    // Returns true whatever the comparison gave, so the script moves on: a wrong picture is
    // recorded as a failure and not tried again until the time runs out.
    static bool Golden(CDialogFrameEx& host, const char* name) {
        TestSupport::ExpectGolden("launcher/pages", name, PageOnScreen(*host.CurrentPage()));
        return true;
    }
    std::string Game(const std::string& relative) const { return m_game + relative; }
    void SampleMachine();
    // The product's language, and the texts and pages with it.
    void UseLocale(const std::string& code) {
        (void)std::remove(Game("Mods/Core.KM2Mod/Base.KM2Data").c_str());
        // The new archive has to be in place before the two resets below, since the locale is then
        // found anew from its ProductLocale.txt. A failure here leaves this function alone, so
        // callers ask HasFatalFailure afterwards.
        ASSERT_TRUE(VersionFixtures::MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", code}}));
        Launcher::ResetProductLocaleCode();
        Launcher::GetProduct()->ResetLocaleIndex();
        // Comes after the resets, so that the texts are chosen for the new locale and not for the
        // remembered one.
        SelectLocalizedText();
        ASSERT_TRUE(m_skin.SetLocale(code.c_str()));
        Launcher::GamePagesLanguage() = -1;
    }

    TestSupport::TempFolder m_root;
    std::string m_game;
};

// The machine that the system page describes, and the game settings the game page shows.
void Pages::SampleMachine() {
    Platform::SetHostSystemName("Linux 6.1.0");
    // These values show on the game page: gxWindow 0 as a checked full screen box, and
    // textureFilteringMode 3 as position 3 of the slider.
    VersionFixtures::WriteFile(Game("KCF/Config.kcf"),
                               "SET gxWindow \"0\"\nSET shadowLevel \"0\"\n"
                               "SET textureFilteringMode \"3\"\nSET specular \"1\"\n"
                               "SET Sound_NumChannels \"64\"\n");
    std::vector<Platform::NetworkAdapterFacts> network = {{"eth0", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, "10.0.0.7"}};
    Platform::SetNetworkAdapterFixture(&network);
    std::vector<Platform::AdapterFacts> video(1);
    video[0].description = "Sample Graphics 9000";
    Platform::SetAdapterFixture(&video);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              LONG(ERROR_SUCCESS));
    const std::u16string cpu = u"Sample CPU @ 3.00GHz";
    (void)RegSetValueExW(key, u"ProcessorNameString", 0, REG_SZ, reinterpret_cast<const BYTE*>(cpu.c_str()),
                         DWORD((cpu.size() + 1) * 2));
    (void)RegCloseKey(key);
}

TEST_F(Pages, EachPageOfTheOptionsAndHelpHosts) {
    SampleMachine();
    // A fatal failure inside SampleMachine returns from there alone; without this check the pages
    // would be compared on a half described machine.
    if (HasFatalFailure())
        return;
    // The host is given the addresses of these pages, so they are declared before it and outlive
    // it.
    Launcher::CMenuDlg menu;
    Launcher::CGamePrefDlg game;
    Launcher::CDownloadPrefDlg download;
    Launcher::CSysInfoDlg info;
    menu.SetPicture("title_options.jpg", 74, 61);
    game.SetPicture("title_gamepref.jpg", 74, 61);
    download.SetPicture("title_downloaderpref.jpg", 74, 61);
    info.SetPicture("title_systeminfo.jpg", 74, 61);
    CDialogFrameEx options;
    ASSERT_TRUE(options.AddPage(&menu, Launcher::kMenuTemplate));
    ASSERT_TRUE(options.AddPage(&game, Launcher::kGamePrefTemplate));
    ASSERT_TRUE(options.AddPage(&download, Launcher::kDownloadPrefTemplate));
    ASSERT_TRUE(options.AddPage(&info, Launcher::kSysInfoTemplate));
    // Makes a step that changes to a page. The id is captured by value because the inner function
    // is called long after the outer one has returned.
    auto show = [](UINT id) { return [id](CDialogFrameEx& host) { return host.ShowPage(id); }; };
    // The menu was added first and is the page the host opens with, so its picture needs no show
    // step. The others take two steps: one to change the page, and one that runs when the server
    // shows it.
    Run(options, {[](CDialogFrameEx& host) { return Golden(host, "menu"); }, show(Launcher::kGamePrefTemplate),
                  [&](CDialogFrameEx& host) {
                      EXPECT_TRUE(game.CheckBox(Launcher::kFullScreen)->IsOverlayShown()) << "gxWindow 0";
                      EXPECT_EQ(game.Slider(Launcher::kAnisotropic)->GetPos(), 3);
                      EXPECT_GE(game.Languages().GetCurSel(), 0) << "the language now in use is chosen: "
                                                                  << Launcher::GetProduct()->GetLocaleIndex();
                      return Golden(host, "gamepref");
                  },
                  show(Launcher::kDownloadPrefTemplate),
                  [](CDialogFrameEx& host) { return Golden(host, "downloadpref"); }, show(Launcher::kSysInfoTemplate),
                  [&](CDialogFrameEx& host) {
                      EXPECT_EQ(::SendMessageW(info.List().GetSafeHwnd(), LVM_GETITEMCOUNT, 0, 0), 10);
                      return Golden(host, "sysinfo");
                  }});

    Launcher::CHelpDlg help;
    help.SetPicture("title_help.jpg", 74, 61);
    CDialogFrameEx support;
    ASSERT_TRUE(support.AddPage(&help, Launcher::kHelpTemplate));
    Run(support, {[&](CDialogFrameEx& host) {
            EXPECT_FALSE(help.Button(1060)->IsWindowVisible()) << "enUS: no system information";
            EXPECT_TRUE(help.Button(1056)->IsWindowVisible());
            return Golden(host, "help");
        }});
}

TEST_F(Pages, AScriptedRunSetsTheDownloadOptionsAndOkStoresThem) {
    Launcher::CDownloadPrefDlg download;
    CDialogFrameEx options;
    ASSERT_TRUE(options.AddPage(&download, Launcher::kDownloadPrefTemplate));
    // The clicks go through the X server and come back as events later, so this step sends them
    // and leaves it to the next one to see their effect.
    const int result = Run(options, {[&](CDialogFrameEx&) {
                                         Click(*download.CheckBox(1046));  // while playing, with after exiting
                                         Click(*download.CheckBox(1049));  // full speed
                                         Click(*download.CheckBox(1110));  // no peers
                                         return true;
                                     },
                                     [&](CDialogFrameEx&) {
                                         // Box 1110 starts out checked and was clicked last. Once
                                         // its mark is gone the clicks before it have been handled
                                         // too, and OK can be pressed.
                                         if (!download.CheckBox(1110) || download.CheckBox(1110)->IsOverlayShown())
                                             return false;  // the clicks are still on their way
                                         Click(download.GetDlgItem(IDOK));
                                         return true;
                                     }});
    EXPECT_EQ(result, IDOK);
    const BackgroundPreferences stored = ReadBackgroundPreferences();
    EXPECT_EQ(stored.mode, 0u);
    EXPECT_TRUE(stored.fullSpeed);
    EXPECT_FALSE(stored.peerToPeer);
    // Neither of the expected values, so a load that left it alone could not pass for a stored 0
    // or 1.
    uint32_t value = 9;
    ASSERT_TRUE(KRegCompatLoadNumber("Halvorix Downloader", "Disable Background Download", 0, &value));
    // The registry holds the options the other way round: mode 0 is stored as "Disable Background
    // Download" 0, and peers switched off as "Disable Peer-to-Peer" 1.
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(KRegCompatLoadNumber("Halvorix Downloader", "Disable Peer-to-Peer", 0, &value));
    EXPECT_EQ(value, 1u);
}

TEST_F(Pages, AScriptedRunSetsTheGameOptionsAndOnlyOkWritesThem) {
    // Starts windowed and without highlights, so one click on each box turns gxWindow from 1 to 0
    // and specular from 0 to 1.
    const std::string config = "SET gxWindow \"1\"\nSET specular \"0\"\nSET gxTripleBuffer \"0\"\n";
    VersionFixtures::WriteFile(Game("KCF/Config.kcf"), config);
    // Cancel has to come first: both rounds use the same game folder, and the file that OK writes
    // would still be there for the check that Cancel wrote none.
    for (const int button : {IDCANCEL, IDOK}) {
        Launcher::CGamePrefDlg game;
        CDialogFrameEx options;
        ASSERT_TRUE(options.AddPage(&game, Launcher::kGamePrefTemplate));
        const int result = Run(options, {[&](CDialogFrameEx&) {
                                             Click(*game.CheckBox(Launcher::kFullScreen));
                                             Click(*game.CheckBox(Launcher::kTerrainHighlight));
                                             return true;
                                         },
                                         [&](CDialogFrameEx&) {
                                             // This box was clicked second, so its mark tells that
                                             // both clicks have arrived.
                                             if (!game.CheckBox(Launcher::kTerrainHighlight)->IsOverlayShown())
                                                 return false;
                                             Click(game.GetDlgItem(button));
                                             return true;
                                         }});
        EXPECT_EQ(result, button);
        const std::string runOnce = Launcher::ReadTextFile(Game("KCF/RunOnce_Launcher.kcf"));
        if (button == IDCANCEL) {
            EXPECT_EQ(runOnce, "") << "Cancel writes nothing";
        } else {
            // OK writes the page's whole set of options, changed or not, sorted by name with
            // capitals first. gxTripleBuffer stands in Config.kcf but is not one of them, so it is
            // absent here.
            EXPECT_EQ(runOnce,
                      "SET Sound_EnableHardware \"0\"\nSET Sound_NumChannels \"32\"\nSET gxResolution \"800x600\"\n"
                      "SET gxWindow \"0\"\nSET shadowLevel \"1\"\nSET showToolsUI \"1\"\nSET specular \"1\"\n"
                      "SET textureFilteringMode \"1\"\n");
        }
        // Holds for both buttons: the choices go to the run-once file, and the game's own settings
        // file is left as it was.
        EXPECT_EQ(Launcher::ReadTextFile(Game("KCF/Config.kcf")), config);
    }
}

}  // namespace

// The pages with words of their own in German and French: every label, title and value in the
// player's language, the language list showing the language in use.
TEST_F(Pages, TheGameDownloadAndSystemPagesInGermanAndFrench) {
    SampleMachine();
    if (HasFatalFailure())
        return;
    for (const char* code : {"deDE", "frFR"}) {
        SCOPED_TRACE(code);
        // Has to come before the pages are made, so that they are built with the texts of this
        // language. New pages and a new host are used for each language.
        UseLocale(code);
        if (HasFatalFailure())
            return;
        Launcher::CGamePrefDlg game;
        Launcher::CDownloadPrefDlg download;
        Launcher::CSysInfoDlg info;
        game.SetPicture("title_gamepref.jpg", 74, 61);
        download.SetPicture("title_downloaderpref.jpg", 74, 61);
        info.SetPicture("title_systeminfo.jpg", 74, 61);
        CDialogFrameEx options;
        ASSERT_TRUE(options.AddPage(&game, Launcher::kGamePrefTemplate));
        ASSERT_TRUE(options.AddPage(&download, Launcher::kDownloadPrefTemplate));
        ASSERT_TRUE(options.AddPage(&info, Launcher::kSysInfoTemplate));
        // Gives the golden pictures their names, such as "gamepref-deDE". The steps below use it
        // by reference, which holds because Run returns before it goes.
        const std::string suffix = std::string("-") + code;
        auto show = [](UINT id) { return [id](CDialogFrameEx& host) { return host.ShowPage(id); }; };
        Run(options, {[&](CDialogFrameEx& host) {
                          EXPECT_GE(game.Languages().GetCurSel(), 0);
                          return Golden(host, ("gamepref" + suffix).c_str());
                      },
                      show(Launcher::kDownloadPrefTemplate),
                      [&](CDialogFrameEx& host) { return Golden(host, ("downloadpref" + suffix).c_str()); },
                      show(Launcher::kSysInfoTemplate),
                      [&](CDialogFrameEx& host) { return Golden(host, ("sysinfo" + suffix).c_str()); }});
    }
}

// The language list of the game page, opened, lies inside the page: with no room below its field
// it opens upwards, over the page.
TEST_F(Pages, TheLanguageListOpensInsideTheGamePage) {
    SampleMachine();
    if (HasFatalFailure())
        return;
    Launcher::CGamePrefDlg game;
    game.SetPicture("title_gamepref.jpg", 74, 61);
    CDialogFrameEx options;
    ASSERT_TRUE(options.AddPage(&game, Launcher::kGamePrefTemplate));
    Run(options, {[&](CDialogFrameEx& host) {
            game.Languages().ShowDropList();
            EXPECT_TRUE(game.Languages().IsDropped());
            // All three rectangles are taken from the windows themselves, in the same coordinates,
            // so they can be compared directly.
            const RECT page = host.CurrentPage()->GetWindowRect();
            const RECT list = game.Languages().DropList().GetWindowRect();
            const RECT field = game.Languages().GetWindowRect();
            RECT both{};
            // The union of two rectangles equals the first one when the second lies inside it. A
            // list reaching even one pixel past any edge of the page would make the union larger.
            UnionRect(&both, &page, &list);
            EXPECT_TRUE(EqualRect(&both, &page)) << "the list hangs out of the page: " << list.top << "-" << list.bottom
                                                 << " in " << page.top << "-" << page.bottom;
            // The list may overlap the top line of its field by one pixel; with the field at 200
            // its bottom may be 201 at most.
            EXPECT_LE(list.bottom, field.top + 1) << "no room below: it opens upwards";
            // Closed again before the step ends, so that the host does not shut with the list
            // still open.
            game.Languages().HideDropList();
            return true;
        }});
}
