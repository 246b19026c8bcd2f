/*
 * Holds the game directory, the launcher's path and its version in one state behind a mutex, each
 * worked out on first use and then kept. The two path getters also act as setters when given a
 * text that is not empty. Log paths build on the game directory at each call, so a changed
 * directory takes effect with the next log line.
 */
#include "App/Paths.h"

#include <cstdarg>
#include <mutex>

#include "Shared/Version/ComponentVersion.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Process/Process.h"
#include "System/String/String.h"

namespace Launcher {

namespace {

struct PathState {
    std::mutex lock;
    std::string gameDirectory;
    std::string launcherPath;
    std::string version;
    // Separate from the text, as an unreadable version stays empty and would otherwise be read
    // again each time.
    bool versionRead = false;
};

PathState& State() {
    static PathState state;
    return state;
}

}  // namespace

// Returns a copy, which stays valid when another thread changes the directory after the lock is
// released.
std::string GetGameDirectory(const char* directory) {
    PathState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (directory && *directory) {
        char buffer[kPathCapacity];
        String::Copy(buffer, directory, sizeof(buffer));
        // A directory that is set gets a trailing separator before it is stored.
        String::AddTrailingSeparator(buffer, sizeof(buffer), 0);
        state.gameDirectory = buffer;
    } else if (state.gameDirectory.empty()) {
        char buffer[kPathCapacity];
        // On failure the directory stays empty, so the next call tries again.
        if (Process::GetExecutableFolder(buffer, sizeof(buffer)))
            state.gameDirectory = buffer;
    }
    return state.gameDirectory;
}

std::string GetLauncherPath(const char* path) {
    PathState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (path && *path) {
        state.launcherPath = path;
    } else if (state.launcherPath.empty()) {
        char buffer[kPathCapacity];
        if (Process::GetExecutablePath(buffer, sizeof(buffer)))
            state.launcherPath = buffer;
    }
    return state.launcherPath;
}

std::string GetLauncherVersion() {
    // Fetched before the lock is taken: GetLauncherPath locks the same mutex, which is not
    // recursive, and would deadlock below.
    const std::string path = GetLauncherPath();
    PathState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.versionRead) {
        Version::ComponentVersion version;
        if (Version::ReadFileVersion(path.c_str(), &version))
            state.version = version.ToString();
        // Set after a failed read too; the answer then holds until ResetPaths.
        state.versionRead = true;
    }
    return state.version;
}

std::string GetLauncherLogPath() {
    return GetLogFilePath("Launcher.log");
}

std::string GetLogFilePath(const char* name) {
    // With "C:\Game\" and "Launcher.log" this gives "C:\Game\Logs\Launcher.log".
    const std::string path = CombinePath(CombinePath(GetGameDirectory(), "Logs"), name);
    // The log takes a path without a drive as one below the program's folder.
    char absolute[File::kAbsolutePathCapacity];
    // If the path cannot be made absolute, the relative one is returned as it is.
    if (!File::IsAbsolutePath(path.c_str()) && File::MakeAbsolutePath(path.c_str(), absolute))
        return absolute;
    return path;
}

std::string CombinePath(const std::string& first, const std::string& second) {
    char buffer[kPathCapacity];
    String::JoinPath(buffer, sizeof(buffer), first.c_str(), second.c_str());
    return buffer;
}

// Forgets set and derived values alike, so the next getters ask the process again.
void ResetPaths() {
    PathState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.gameDirectory.clear();
    state.launcherPath.clear();
    state.version.clear();
    state.versionRead = false;
}

void LauncherLog(const char* format, ...) {
    char text[2048];
    va_list arguments;
    va_start(arguments, format);
    String::VFormat(text, sizeof(text), format, arguments);
    va_end(arguments);
    // The finished text goes in as an argument to "%s", so a percent sign in it, as in an address
    // with "%20", is not read as a format.
    Log::Printf(kLauncherLogChannel, GetLauncherLogPath().c_str(), "%s", text);
}

}  // namespace Launcher
