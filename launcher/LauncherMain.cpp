// The Launcher program: the game's front door.
#include <cstdio>

#include "App/LauncherApp.h"
#include "App/Paths.h"
#include "Framework/MessageBox.h"
#include "Patch/HeadlessPatch.h"
#include "Platform/Display/Display.h"

namespace {

// Without a display the patch runs headless: its progress on the standard output.
class LauncherProgram : public Launcher::CLauncherApp {
protected:
    void RunMainWindow() override {
        if (Platform::DisplayActive()) {
            CLauncherApp::RunMainWindow();
            return;
        }
        LogNeededUpdates();
        (void)Patch::RunHeadlessPatch();
    }
};

LauncherProgram theApp;

// Without a system message box a run tells its messages on the standard error stream and in its
// log, and goes on as if the first button was chosen.
int TellMessage(HWND, const std::string& text, const std::string& caption, uint32_t type) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    if (!theApp.RefusedArguments())  // a refused command line writes nothing
        Launcher::LauncherLog("Message \"%s\": %s\n", caption.c_str(), text.c_str());
    return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}

}  // namespace

int main() {
    (void)Framework::SetMessageBoxHandler(&TellMessage);
    return AfxWinMain();
}
