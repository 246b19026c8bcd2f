#pragma once
// The steps of the launcher's start-up that stand on their own: the window title, the running
// launcher's window, the game's registry values and the launcher's place beside the game.
#include <string>

namespace Launcher {

// "<title> v<game version>" (at most 100 bytes), or the title alone without a game binary.
std::string ComputeWindowTitle(bool recompute);
void ResetWindowTitle();
// Brings the first launcher's window to the front, found by the full title, else by "Title".
void ActivateRunningLauncher();
// Administrators secure the game's key; others need write access to it (or an elevated start).
bool CheckRegistryWriteAccess();
// Puts "InstallPath" and "GamePath" right (local machine); false ends start-up.
bool RepairGameRegistry();
// The game binary is there; else "LauncherIsAlone".
bool CheckLauncherLocation();
// 1 with a "forceshowui" value (the main window at once), else 2 (the update check first).
int GetStartMode();
// The product locale's index, 0 (enUS) when it is unknown or beyond the table.
int32_t GetSkinLocaleIndex();

}  // namespace Launcher
