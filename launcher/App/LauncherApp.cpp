/*
 * Carries one launcher run from the command line to the exit code. Start prepares the process step
 * by step and leaves at the first step that settles the run, with m_outcome recording why. When
 * nothing stops it, CheckAndStart chooses between the main window, a launch target and the game,
 * while a driver check works towards an event that Start owns. ExitInstance then takes down what
 * the run set up.
 */
#include "App/LauncherApp.h"

#include <cstdlib>
#include <ctime>

#include "App/CommandLine.h"
#include "App/CrashReport.h"
#include "App/Elevation.h"
#include "App/GameStart.h"
#include "App/Locales.h"
#include "App/Paths.h"
#include "App/Splash.h"
#include "App/StartUp.h"
#include "App/SystemCheck.h"
#include "Driver/DriverCheck.h"
#include "Framework/MessageBox.h"
#include "Product/Edition.h"
#include "Product/Product.h"
#include "Shared/SkinHandling/SkinArchive.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "System/Debug/Check.h"
#include "System/File/File.h"
#include "System/Net/Net.h"
#include "System/Thread/Sync.h"
#include "Texts/LocalizedText.h"
#include "Update/UpdateCheck.h"
#include "Window/MainWindow.h"
#include "Window/MessageBoxes.h"
#include "Window/SkinDraw.h"

namespace Launcher {

namespace {

// Texts for the log line that InitInstance writes at the end.
const char* OutcomeName(StartOutcome outcome) {
    switch (outcome) {
    case StartOutcome::kArgumentsRefused:
        return "command line refused";
    case StartOutcome::kRegistryRefused:
        return "registry not repaired";
    case StartOutcome::kSkinMissing:
        return "skin graphics missing";
    case StartOutcome::kSecondInstance:
        return "second launcher";
    case StartOutcome::kGameAlreadyRunning:
        return "game already running";
    case StartOutcome::kLauncherAlone:
        return "launcher alone";
    case StartOutcome::kTestServerDown:
        return "public test server down";
    case StartOutcome::kStartedTarget:
        return "launch target started";
    case StartOutcome::kStartedGame:
        return "game started";
    case StartOutcome::kGameNotStarted:
        return "game not started";
    case StartOutcome::kMainWindow:
        return "main window";
    // Covers kNone, which remains when Start gives up because the verdict event could not be
    // created.
    default:
        return "stopped";
    }
}

// Needs the localized texts, so it may be used only after LoadLocalizedText has run.
void ShowFailToRun() {
    (void)Framework::MessageBox(nullptr, GetLocalizedText("FailToRunLauncher"), GetLocalizedText("Title"), MB_OK);
}

}  // namespace

bool CLauncherApp::InitInstance() {
    // Start answers whether the run counts as a success, which is wider than "the game runs":
    // handing over to a launcher that is already open also gives exit code 0.
    m_exitCode = Start() ? 0 : 1;
    if (!RefusedArguments())
        LauncherLog("Start-up ended: %s.\n", OutcomeName(m_outcome));
    return false;
}

bool CLauncherApp::ParseArguments() {
    std::string error;
    const bool parsed = m_argumentsGiven ? ParseCommandLine(m_arguments, error) : ParseProcessCommandLine(error);
    // A refused command line writes nothing (no log, no machine objects): it only says why.
    if (!parsed) {
        // Parsing comes before the texts are loaded, so the message below is built from plain
        // English literals.
        m_outcome = StartOutcome::kArgumentsRefused;
        (void)Framework::MessageBox(nullptr,
                                    "The command line cannot be used: " + error + ".\n\n" + CommandLineUsage(),
                                    "Halvorix Launcher", MB_OK);
    }
    return parsed;
}

// Opens the archive first, then chooses the locale, then makes this object's bitmap manager the
// process's own. Windows that draw with skin graphics must come after it.
bool CLauncherApp::OpenSkin() {
    SkinArchive* skin = SkinArchive::Instance();
    skin->SetName("SkinLauncher.tnk");
    if (!skin->Open(GetGameDirectory().c_str(), false)) {
        LauncherLog("Launcher cannot run because it cannot find its skin graphics.\n");
        return false;
    }
    (void)m_bitmaps.SetLocale(LocaleIndexToCode(GetSkinLocaleIndex()));
    SetSkinBitmapManager(&m_bitmaps);
    // Loaded only as a probe: the bitmap is dropped on return, but its result shows whether the
    // opened archive can deliver a graphic.
    CHXBitmap frame;
    return frame.LoadBitmap("background_frame.png", 0);
}

bool CLauncherApp::Start() {
    if (!ParseArguments()) {
        m_outcome = StartOutcome::kArgumentsRefused;
        return false;
    }
    // The mutex is taken early but its answer is used only further down. A second launcher
    // therefore also goes through the registry repair and the skin, and can end with their
    // outcomes instead of kSecondInstance.
    const bool firstInstance = CreateSingleInstanceMutex(GetProduct()->GetBinaryProductCode());
    (void)Debug::SetAssertionHook(&WriteAssertReport);
    // Set after the command line was accepted, because a refused one must write nothing, and
    // before the larger steps so that a crash in them is reported.
    InstallExceptionFilter(&WriteCrashReport);
    // Has to precede the window title and the failure messages, which take their words from these
    // texts.
    LoadLocalizedText();
    (void)ComputeWindowTitle(false);
    // Added before anything reads GetGameArguments, so the game started at the end of
    // CheckAndStart receives it.
    if (LauncherEdition::IsPublicTest())
        AddGameArgument("--test");
    if (!RepairGameRegistry()) {
        m_outcome = StartOutcome::kRegistryRefused;
        return false;
    }
    Net::Startup();  // without sockets the update check fails and says so
    if (!OpenSkin()) {
        ShowFailToRun();
        m_outcome = StartOutcome::kSkinMissing;
        return false;
    }
    SetRegistryKey("Halvorix Launcher");
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    (void)ComputeWindowTitle(true);
    if (!firstInstance) {
        ActivateRunningLauncher();
        m_outcome = StartOutcome::kSecondInstance;
        return true;
    }
    // With a launch target the question is skipped, so the target can be started while the game
    // runs.
    if (GetOption(kOptionLaunchTarget).empty() && GetProduct()->IsGameRunning()) {
        (void)RunGame("--alreadyrunning");
        m_outcome = StartOutcome::kGameAlreadyRunning;
        return true;
    }
    (void)File::SetWorkingDirectory(GetGameDirectory().c_str());  // CheckLauncherLocation tells a missing one
    if (!CheckLauncherLocation()) {
        m_outcome = StartOutcome::kLauncherAlone;
        return false;
    }
    LauncherLog("Launcher version %s\n", GetLauncherVersion().c_str());
    HANDLE verdict = nullptr;
    if (!Event::Create(&verdict))
        return false;
    StartSystemStatusCheck(verdict);
    // Within CheckAndStart only the final game start waits for the verdict; the window, target and
    // test server paths return without it. The wait that follows is therefore needed before the
    // event may be closed.
    CheckAndStart(verdict);
    WaitForDriverVerdict();  // the event stays the check's until it was signalled
    CloseDriverWarningWindow();
    // The event is taken back from the driver check before it is closed, so that no closed handle
    // stays registered there.
    ExpectDriverVerdict(nullptr);
    (void)Event::Close(&verdict);
    // Only these two outcomes of CheckAndStart give exit code 1. A target that was started with
    // "--patch=failed" still counts as a success.
    return m_outcome != StartOutcome::kTestServerDown && m_outcome != StartOutcome::kGameNotStarted;
}

void CLauncherApp::CheckAndStart(void* verdictEvent) {
    // This mode goes straight to the window without an update check, so m_updates is still empty
    // there.
    if (GetStartMode() == 1) {
        m_outcome = StartOutcome::kMainWindow;
        RunMainWindow();
        return;
    }
    ShowSplash();
    const bool checked = CheckForUpdates(m_updates);
    // The splash closes whatever the check said, and before the message boxes or the main window
    // can appear.
    CloseSplash();
    if (!checked && LauncherEdition::IsPublicTest()) {
        (void)Framework::MessageBox(nullptr, GetLocalizedText("KM2PTRNotAvailable"), GetLocalizedText("Title"), MB_OK);
        m_outcome = StartOutcome::kTestServerDown;
        return;
    }
    // A check that failed is no "nothing to do": a launch target or game file hears that the
    // patch failed after the player saw why; else the window says why and offers Play.
    if (!checked && HasLaunchTargetOrGameFile()) {
        ShowPatchFailure(GetLocalizedText("AutoPatchFailureKM2"), GetLocalizedText("UpdateCheckFailedTitle"));
        (void)RunLaunchTargetOrGame("--patch=failed");
        m_outcome = StartOutcome::kStartedTarget;
        return;
    }
    // A failed check gets this far only outside the public test and with neither launch target nor
    // game file. With updates needed, the window opens even if a target was given.
    if (!checked || !m_updates.empty()) {
        m_outcome = StartOutcome::kMainWindow;
        RunMainWindow();
        return;
    }
    // Answers false only when neither a target nor a game file was given; just that case goes on
    // to wait for the driver check and start the game with its own arguments.
    if (RunLaunchTargetOrGame("--patch=none")) {
        m_outcome = StartOutcome::kStartedTarget;
        return;
    }
    (void)verdictEvent;
    WaitForDriverVerdict();
    const bool started = StartGameAfterCheck && RunGame(GetGameArguments());
    m_outcome = started ? StartOutcome::kStartedGame : StartOutcome::kGameNotStarted;
}

// Writes one line per update with product, component, target version, source and local path; an
// empty list writes nothing.
void CLauncherApp::LogNeededUpdates() const {
    for (const UpdateRecord& update : m_updates)
        LauncherLog("Update needed: %s %s to %s from %s (%s).\n", update.product.c_str(), update.component.c_str(),
                    update.targetVersion.c_str(), update.url.c_str(), update.localPath.c_str());
}

void CLauncherApp::RunMainWindow() {
    LogNeededUpdates();
    CLauncherDlg dialog;
    // The dialog lives on this stack frame, so the pointer is valid only during DoModal and is
    // cleared before the function returns.
    m_pMainWnd = &dialog;
    const INT_PTR result = dialog.DoModal();
    m_pMainWnd = nullptr;
    LauncherLog("The main window ended (%d).\n", static_cast<int>(result));
}

int CLauncherApp::ExitInstance() {
    // The manager is a member of this object, so the global pointer must not outlive it. The
    // comparison leaves another manager alone and covers runs that ended before OpenSkin set this
    // one.
    if (GetSkinBitmapManager() == &m_bitmaps)
        SetSkinBitmapManager(nullptr);
    // The bitmaps go before the archive they belong to is released.
    m_bitmaps.Clear();
    SkinArchive::Release();
    (void)Net::Shutdown();  // the process ends next
    Version::ReleaseBlueprintRegistry();
    DeleteProduct();
    // Closed after the other cleanup, so a launcher started in the meantime still finds the mutex
    // and counts as the second one.
    CloseSingleInstanceMutex();
    return CWinApp::ExitInstance();
}

}  // namespace Launcher
