#pragma once
// The launcher's folders and files: the game directory (the launcher's own folder), the
// launcher's path and version, and its log "Logs/Launcher.log" in the game directory.
#include <string>

namespace Launcher {

constexpr size_t kPathCapacity = 261;

// The game directory with its trailing separator, computed once; a directory given replaces it.
std::string GetGameDirectory(const char* directory = nullptr);
// The running executable's full path, computed once; a path given replaces it.
std::string GetLauncherPath(const char* path = nullptr);
// The launcher's file version "%d.%d.%d.%d", empty when it cannot be read.
std::string GetLauncherVersion();
std::string GetLauncherLogPath();
// A file of the "Logs" folder of the game directory, as a full path.
std::string GetLogFilePath(const char* name);
// The core's path join, cut to kPathCapacity - 1 bytes.
std::string CombinePath(const std::string& first, const std::string& second);
// Forgets the cached values (tests).
void ResetPaths();

// One line of the launcher log (log channel 4), with the core's timestamp.
void LauncherLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
constexpr int kLauncherLogChannel = 4;

}  // namespace Launcher
