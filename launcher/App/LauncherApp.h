#pragma once
// The launcher's application object. InitInstance carries the whole run: the single-instance
// check, the command line, the texts, the registry repair, the skin archive, and then either the
// game's start (nothing to update) or the main window; it always answers false, so that no
// message loop of the application's own follows.
#include <string>
#include <vector>

#include "App/LayeredWindowCalls.h"
#include "Framework/WinApp.h"
#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Update/UpdateRecord.h"

namespace Launcher {

// How the run ended, for the program's exit code and the tests.
enum class StartOutcome {
    kNone,
    kArgumentsRefused,    // the command line could not be read
    kRegistryRefused,     // the game's registry values could not be put right
    kSkinMissing,         // "FailToRunLauncher"
    kSecondInstance,      // the first launcher was brought to the front
    kGameAlreadyRunning,  // started again with "--alreadyrunning"
    kLauncherAlone,       // "LauncherIsAlone"
    kTestServerDown,      // public test: the update check failed ("KM2PTRNotAvailable")
    kStartedTarget,       // the launch target or the game file's game, with "--patch=none"
    kStartedGame,         // the game, after the driver check
    kGameNotStarted,      // the driver check asked not to, or the start failed
    kMainWindow,          // updates are needed, or the window was asked for
};

class CLauncherApp : public CWinApp {
public:
    bool InitInstance() override;
    int ExitInstance() override;

    // Arguments instead of the process's own (tests).
    void SetArguments(const std::vector<std::string>& arguments) {
        m_arguments = arguments;
        m_argumentsGiven = true;
    }
    StartOutcome GetOutcome() const { return m_outcome; }
    bool RefusedArguments() const { return m_outcome == StartOutcome::kArgumentsRefused; }
    const std::vector<UpdateRecord>& GetNeededUpdates() const { return m_updates; }

protected:
    // The needed updates go to the log, then the main window runs modally.
    virtual void RunMainWindow();
    void LogNeededUpdates() const;

private:
    bool Start();
    bool ParseArguments();
    bool OpenSkin();
    void CheckAndStart(void* verdictEvent);

    std::vector<std::string> m_arguments;
    bool m_argumentsGiven = false;
    StartOutcome m_outcome = StartOutcome::kNone;
    std::vector<UpdateRecord> m_updates;
    // The process's skin bitmap manager while the application lives.
    CSkinResMng m_bitmaps;
    // Looked up as the application object is made, let go as it goes.
    LayeredWindowCalls m_layeredCalls;
};

}  // namespace Launcher
