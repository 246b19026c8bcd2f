// The Launcher program: the game's front door.
#include "App/LauncherApp.h"

namespace {

Launcher::CLauncherApp theApp;

}  // namespace

int main() {
    return AfxWinMain();
}
