/*
 * Looks up the shell's folders through SHGetFolderPathW and hands them out as UTF-8 paths.
 * ShellFolder makes the call, WithSeparator adds the closing backslash, and StartMenuGroup appends
 * the product's group name. A failed lookup travels through all of them as an empty string.
 */
#include "Application/ShellFolders.h"

#include "Application/TextUtils.h"
#include "Platform/Shell.h"
#include "ScriptEngine/SymbolTable.h"

namespace {

std::string ShellFolder(int csidl) {
    WCHAR path[MAX_PATH] = {};
    // CSIDL_FLAG_CREATE makes a missing folder. S_FALSE counts as a failure too, since only S_OK
    // is accepted.
    if (SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return std::string();
    }
    return WideToUtf8(reinterpret_cast<const char16_t*>(path));
}

std::string WithSeparator(const std::string& folder) {
    // An empty path stays empty; with a backslash added it would name the root of the current
    // drive.
    return folder.empty() ? folder : EnsureTrailingChar(folder, '\\');
}

std::string StartMenuGroup(const std::string& programs) {
    if (programs.empty()) {
        return programs;
    }
    const char* name = InstallerProductData.Has("StartMenuFolderName") ? "{StartMenuFolderName}" : "{ProductName}";
    // "C:\Programs" and the name "Game" give "C:\Programs\Game\".
    return WithSeparator(WithSeparator(programs) + InstallerProductData.Expand(name));
}

}  // namespace

std::string GetProgramsFolder() {
    return StripTrailingSlashes(ShellFolder(CSIDL_PROGRAMS));
}
std::string GetDesktopFolder() {
    return WithSeparator(ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY));
}
std::string GetMyDocumentsFolder() {
    return WithSeparator(ShellFolder(CSIDL_PERSONAL));
}
std::string GetLocalAppDataFolder() {
    return WithSeparator(ShellFolder(CSIDL_LOCAL_APPDATA));
}
std::string GetCommonAppDataFolder() {
    return WithSeparator(ShellFolder(CSIDL_COMMON_APPDATA));
}
std::string GetProgramFilesFolder() {
    return WithSeparator(ShellFolder(CSIDL_PROGRAM_FILES));
}

std::string GetCommonStartMenuGroupFolder() {
    std::string common = ShellFolder(CSIDL_COMMON_PROGRAMS);
    return StartMenuGroup(common.empty() ? GetProgramsFolder() : common);
}

std::string GetUserStartMenuGroupFolder() {
    return StartMenuGroup(GetProgramsFolder());
}
