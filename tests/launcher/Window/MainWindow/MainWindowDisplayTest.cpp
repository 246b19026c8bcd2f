// The main window of the sample skin on a real X server (an Xvfb of the test's own) during an
// update: checking, downloading with progress and time left, applying, and ready to play. Each
// moment is kept as a golden picture, and the server shows what the window drew.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "MainWindowFixture.h"
#include "NotesServer.h"
#include "Platform/Display/Display.h"
#include "Platform/Picture/Picture.h"
#include "Support/Golden.h"

using namespace MainWindow;
using Patch::ProgressRecord;

namespace {

constexpr char kGoldenFolder[] = "launcher/mainwindow";

// Runs the message loop until done() holds, at most 30 seconds.
template <typename Done>
bool WaitFor(Done done) {
    for (int round = 0; round < 6 && !done(); ++round)
        (void)TestSupport::PumpUntil(done);
    return done();
}

// Pixels of the server's picture that differ from the window's own, inside its shape.
int64_t DiffersInside(const Platform::Picture& drawn, const Platform::Picture& shown) {
    if (drawn.width != shown.width || drawn.height != shown.height)
        return -1;
    int64_t differing = 0;
    for (size_t i = 0; i < drawn.pixels.size(); ++i)
        if (drawn.pixels[i] >> 24)
            differing += ((drawn.pixels[i] ^ shown.pixels[i]) & 0xFFFFFF) != 0;
    return differing;
}

class MainWindowDisplay : public MainWindowTests::OnSuiteDisplay<MainWindowTests::MainWindowTest> {
protected:
    void SetUp() override {
        RequireDisplay();
        if (Stopped())
            return;
        MainWindowTest::SetUp();
        ASSERT_TRUE(Platform::DisplayActive());
    }
    void Record(ProgressRecord::Kind kind, int64_t value, const char* text = "", const char* title = "") {
        MainWindowDriver::Record(*m_dialog, kind, value, text, title);
    }
    // The window as it drew itself is the golden picture, and the server shows just that.
    void ExpectMoment(const std::string& name) {
        HWND window = *m_dialog;
        Platform::Picture drawn;
        ASSERT_TRUE(Platform::CaptureWindow(window, &drawn));
        TestSupport::ExpectGolden(kGoldenFolder, name, drawn);
        EXPECT_TRUE(TestSupport::PumpUntil([&] {
            Platform::Picture shown;
            return Platform::DisplayWindowOf(window) && Platform::ReadDisplayWindow(window, &shown) &&
                   DiffersInside(drawn, shown) == 0;
        })) << name
            << ": the server does not show what the window drew";
    }
};

}  // namespace

TEST_F(MainWindowDisplay, TheWindowDuringAnUpdateFromCheckingToReadyToPlay) {
    Open();
    EXPECT_FALSE(PlayEnabled());
    ExpectMoment("checking");

    MainWindowDriver::StartDownloading(*m_dialog, m_now);
    ASSERT_EQ(TextOf(kStatusControl), "Estimated time left: About 2 minutes - Downloading fr.pch");
    ExpectMoment("downloading");

    Record(ProgressRecord::kToolRegistered, 1001);
    Record(ProgressRecord::kPhase, 4);
    Record(ProgressRecord::kStatus, 0, "Applying fr.pch", "Updater");
    m_now += 60;
    Record(ProgressRecord::kProgress, 870);
    ExpectMoment("applying");

    m_now += 20;
    Record(ProgressRecord::kProgress, 1000);
    Record(ProgressRecord::kPhase, 1);
    Record(ProgressRecord::kStatus, 0, "Patch completed in: 0 secs");
    Record(ProgressRecord::kEnablePlay, 1);
    Record(ProgressRecord::kFinished, 1);
    EXPECT_TRUE(PlayEnabled());
    ExpectMoment("ready");
}

// The minimize button, clicked through the X server, minimizes the window: the server no longer
// shows it until it is restored, and then it shows what the window draws.
TEST_F(MainWindowDisplay, TheMinimizeButtonTakesTheWindowOffTheScreenUntilItIsRestored) {
    Open();
    HWND window = *m_dialog;
    ASSERT_TRUE(WaitFor([&] { return Platform::DisplayWindowMapped(window); }));
    const RECT button = CWnd::FromHandle(Item(kMinimizeButton))->GetWindowRect();
    const std::string click = "DISPLAY=" + TestSupport::SuiteDisplay::Server()->Name() + " xdotool mousemove " +
                              std::to_string((button.left + button.right) / 2) + " " +
                              std::to_string((button.top + button.bottom) / 2) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0) << click;
    EXPECT_TRUE(WaitFor([&] { return IsIconic(window) && !Platform::DisplayWindowMapped(window); }))
        << "the click minimizes the window and the server unmaps it";
    EXPECT_TRUE(IsWindowVisible(window)) << "a minimized window is still a shown one";

    (void)ShowWindow(window, SW_RESTORE);
    EXPECT_FALSE(IsIconic(window));
    Platform::Picture drawn;
    ASSERT_TRUE(Platform::CaptureWindow(window, &drawn));
    EXPECT_TRUE(WaitFor([&] {
        Platform::Picture shown;
        return Platform::DisplayWindowMapped(window) && Platform::ReadDisplayWindow(window, &shown) &&
               DiffersInside(drawn, shown) == 0;
    })) << "restored, the server shows the window again";
}

// The notes page from the built-in address shown in the window's own browser, as the window draws
// it and as the server shows it.
TEST_F(MainWindowDisplay, TheNotesPageInTheWindowsOwnBrowser) {
    MainWindowTests::NotesServer server;
    server.Start(m_root.Join("nginx"));
    if (IsSkipped() || HasFatalFailure())
        return;
    server.Serve(true);
    m_notesView = nullptr;
    Open();
    ASSERT_TRUE(WaitFor([&] { return m_dialog->GetPatchNotesState() != kNotesLoading; }));
    ASSERT_EQ(m_dialog->GetPatchNotesState(), kNotesLoaded);
    ExpectMoment("notes");
}

namespace {

// What the server showed while a content host ran over the window.
struct DimmedShot {
    CLauncherDlg* window = nullptr;
    int ticks = 0;
    int sameReads = 0;
    bool taken = false;
    Platform::Picture shown;
};
DimmedShot g_shot;

// Whether the server shows the window as it drew itself.
bool OnServer(HWND window) {
    Platform::Picture drawn;
    Platform::Picture shown;
    return window && Platform::DisplayWindowOf(window) && Platform::CaptureWindow(window, &drawn) &&
           Platform::ReadDisplayWindow(window, &shown) && DiffersInside(drawn, shown) == 0;
}

// Once the overlay, the host and its page are on the server and the screen has stayed the same
// for five ticks of 20 ms (at most 30 s in all), keeps the screen as the server shows it; then
// closes the host.
void CALLBACK ShootDimmed(HWND, UINT, UINT_PTR, DWORD) {
    CDialogFrameEx* host = MainWindowTests::ActiveHost();
    if (!host || g_shot.taken)
        return;
    const HWND overlay = g_shot.window->GetDimOverlay();
    // The page lies over the host, so the host's own picture is not all shown; the windows are
    // put back to front, so the host is there once its page is.
    const bool ready = overlay && Platform::DisplayWindowOf(overlay) && Platform::DisplayWindowOf(*host) &&
                       Platform::DisplayWindowOf(*g_shot.window) && OnServer(*host->CurrentPage());
    int width = 0;
    int height = 0;
    Platform::Picture screen;
    if (ready && Platform::DisplayScreenSize(&width, &height) &&
        Platform::ReadDisplayArea(RECT{0, 0, width, height}, &screen)) {
        g_shot.sameReads = screen.pixels == g_shot.shown.pixels ? g_shot.sameReads + 1 : 0;
        g_shot.shown = std::move(screen);
    }
    g_shot.taken = g_shot.sameReads >= 5;
    if (g_shot.taken || ++g_shot.ticks >= 1500)
        (void)host->PostMessage(WM_CLOSE);
}

}  // namespace

// Options and Support over the dimmed window, as the server shows the screen: the overlay in the
// window's outline, the host centred on the work area as the main window is, so over it. The
// sample skin has the pages' pictures. The server has no compositor, so the overlay's half alpha
// is only its opacity property: it shows black.
TEST_F(MainWindowDisplay, OptionsAndSupportOverTheDimmedWindowAsTheServerShowsThem) {
    (void)KillTimer(nullptr, m_answering);
    SkinArchive::Release();
    const std::string sample = HX_SAMPLE_SKIN;
    SkinArchive::Instance()->SetName("SkinLauncher.tnk");
    ASSERT_TRUE(SkinArchive::Instance()->Open(sample.substr(0, sample.rfind('/')).c_str(), true)) << sample;
    m_bitmaps.Clear();
    ASSERT_TRUE(m_bitmaps.SetLocale("enUS"));
    m_answering = SetTimer(nullptr, 0, 20, &ShootDimmed);
    const struct {
        UINT command;
        const char* golden;
    } rows[] = {{kOptionsButton, "dimmed-options"}, {kSupportButton, "dimmed-support"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.golden);
        g_shot = DimmedShot{};
        g_shot.window = &Open();
        m_dialog->SendMessage(WM_COMMAND, MAKEWPARAM(row.command, 0));
        ASSERT_TRUE(g_shot.taken) << "the server never showed the host over the overlay";
        TestSupport::ExpectGolden(kGoldenFolder, row.golden, g_shot.shown);
    }
}

namespace {

// A proxy that takes every connection and never answers. Its log: "listening", then a line
// "accepted" for each connection and "ended" once the client gave it up.
class SilentServer {
public:
    explicit SilentServer(const std::string& log) : m_log(log), m_port(TestSupport::FreeLoopbackPort()) {
        const std::string script =
            "import socket\ns = socket.socket()\n"
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "s.bind(('127.0.0.1', " +
            std::to_string(m_port) +
            "))\ns.listen()\n"
            "def note(line):\n"
            "    with open(" +
            Quoted(log) +
            ", 'a') as f:\n"
            "        f.write(line + '\\n')\n"
            "note('listening')\n"
            "while True:\n"
            "    c, _ = s.accept()\n"
            "    note('accepted')\n"
            "    while c.recv(4096):\n"
            "        pass\n"
            "    note('ended')\n"
            "    c.close()\n";
        EXPECT_TRUE(m_process.Start(TestSupport::FindProgram("python3"), {"-c", script}));
    }
    int Port() const { return m_port; }
    std::string Log() const {
        std::ifstream file(m_log);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

private:
    static std::string Quoted(const std::string& text) { return "'" + text + "'"; }
    std::string m_log;
    int m_port;
    TestSupport::ChildProcess m_process;
};

}  // namespace

// A notes server that takes the request and never answers: closing the window gives the fetch up
// (the server sees the connection go only then), rather than waiting for the URL engine's
// one-minute time-out.
TEST_F(MainWindowDisplay, ClosingTheWindowGivesUpANotesLoadThatNeverAnswers) {
    SilentServer server(m_root.Join("silent.log"));
    ASSERT_TRUE(WaitFor([&] { return server.Log() == "listening\n"; })) << server.Log();
    LauncherTests::LoopbackWeb::Through("127.0.0.1:" + std::to_string(server.Port()));
    m_notesView = nullptr;
    Open();
    ASSERT_TRUE(WaitFor([&] { return server.Log() == "listening\naccepted\n"; })) << server.Log();
    ASSERT_EQ(m_dialog->GetPatchNotesState(), kNotesLoading);
    const auto asked = std::chrono::steady_clock::now();
    (void)m_dialog->PostMessage(WM_CLOSE);
    EXPECT_TRUE(WaitFor([&] { return m_dialog->GetSafeHwnd() == nullptr; }));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_LT(closed - asked, std::chrono::seconds(20)) << "the close waited for the fetch's time-out";
    EXPECT_TRUE(WaitFor([&] { return server.Log() == "listening\naccepted\nended\n"; }))
        << "the fetch was given up: " << server.Log();
}

// The driver warning's box over the window, answered: once it is gone the server shows the
// window whole again, nothing of the box left over it.
TEST_F(MainWindowDisplay, AfterTheDriverWarningClosesTheServerShowsTheWholeWindowAgain) {
    Open();
    HWND window = *m_dialog;
    ASSERT_TRUE(WaitFor([&] { return Platform::DisplayWindowMapped(window); }));
    const int answer = ShowSkinMessageBox("We have detected that your video driver may be out of date.",
                                          "text_videodriver.png", kBoxYesNo);
    EXPECT_NE(answer, 0);
    ASSERT_EQ(MainWindowTests::AnsweredBoxes().size(), 1u);
    Platform::Picture drawn;
    ASSERT_TRUE(Platform::CaptureWindow(window, &drawn));
    int64_t differing = -1;
    EXPECT_TRUE(WaitFor([&] {
        Platform::Picture shown;
        differing = Platform::ReadDisplayWindow(window, &shown) ? DiffersInside(drawn, shown) : -1;
        return differing == 0;
    })) << differing << " pixels of the window are not what it drew";
}

namespace {

// Closes the skinned box once the server shows it over the window (at most 30 s).
void CALLBACK CloseShownBox(HWND, UINT, UINT_PTR, DWORD) {
    static int ticks = 0;
    CDialogFrameEx* host = MainWindowTests::ActiveHost();
    if (host && ((OnServer(*host->CurrentPage()) && Platform::DisplayWindowOf(*host)) || ++ticks >= 1500)) {
        ticks = 0;
        (void)host->PostMessage(WM_CLOSE);
    }
}

}  // namespace

// A box closes over the idle window, whose thread then waits for its next message as the
// launcher's own loop does, nothing moving the pointer: the server shows the window again pixel
// for pixel as it was before the box, not the black the server filled the box's place with.
TEST_F(MainWindowDisplay, AfterABoxClosesTheIdleWindowIsShownAsItWasBeforeTheBox) {
    (void)KillTimer(nullptr, m_answering);
    Open();
    HWND window = *m_dialog;
    for (UINT_PTR timer = 1000; timer <= 1004; ++timer)
        (void)KillTimer(window, timer);  // the notes timers: nothing but the server may wake the loop
    Platform::Picture before;
    ASSERT_TRUE(Platform::CaptureWindow(window, &before));
    ASSERT_TRUE(WaitFor([&] { return OnServer(window); })) << "the window is on the server";
    const UINT_PTR closing = SetTimer(nullptr, 0, 20, &CloseShownBox);
    (void)ShowSkinMessageBox("The download failed.", "text_patchaborted.png", kBoxOk);
    (void)KillTimer(nullptr, closing);

    // A watcher on its own thread reads the server and ends the wait once it decided.
    const DWORD self = GetCurrentThreadId();
    std::atomic<int64_t> differing{-1};
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            Platform::Picture shown;
            differing = Platform::ReadDisplayWindow(window, &shown) ? DiffersInside(before, shown) : -1;
            if (differing == 0)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        (void)PostThreadMessageW(self, WM_APP + 0x3FF, 0, 0);
    });
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0 && message.message != WM_APP + 0x3FF)
        DispatchMessageW(&message);
    watcher.join();
    EXPECT_EQ(differing.load(), 0) << "pixels of the window's place still differ from the window before the box";
}

// The window in the player's language: the check says what it does under the caption, and the
// finished patch says how long it took, in English, German and French.
TEST_F(MainWindowDisplay, TheCheckAndTheFinishedPatchInEnglishGermanAndFrench) {
    for (const char* code : {"enUS", "deDE", "frFR"}) {
        SCOPED_TRACE(code);
        const std::string archive = Game("Mods/Core.KM2Mod/Base.KM2Data");
        (void)std::remove(archive.c_str());
        ASSERT_TRUE(VersionFixtures::MakeArchive(archive, {{"ProductLocale.txt", code}}));
        Launcher::ResetProductLocaleCode();
        Launcher::GetProduct()->ResetLocaleIndex();
        SelectLocalizedText();
        ASSERT_TRUE(m_bitmaps.SetLocale(code));
        m_now = 100.0;
        Open();
        Record(ProgressRecord::kShowPanel, 1);
        Record(ProgressRecord::kStatus, 0, GetLocalizedText("CheckingForUpdates").c_str());
        EXPECT_EQ(TextOf(kStatusControl), GetLocalizedText("CheckingForUpdates"));
        ExpectMoment(std::string("checking-") + code);

        Record(ProgressRecord::kToolRegistered, 1001);
        Record(ProgressRecord::kPhase, 4);
        m_now += 200;
        Record(ProgressRecord::kProgress, 1000);
        Record(ProgressRecord::kPhase, 1);
        Record(ProgressRecord::kStatus, 0, "done");
        Record(ProgressRecord::kEnablePlay, 1);
        Record(ProgressRecord::kFinished, 1);
        EXPECT_EQ(TextOf(kStatusControl), FormatLocalizedText("PatchCompletedIn", FormatDuration(200).c_str()));
        ExpectMoment(std::string("ready-") + code);
        m_dialog.reset();
        Pump();
    }
}
