/*
 * Asks the shell for special folders and returns them as UTF-8 paths. ShellFolder gives an empty
 * string on failure and the helpers pass it on, so callers can test for empty. The Start Menu
 * group paths also read InstallerProductData, which must be filled before they are asked for.
 */
#include "Services/ShellFolders.h"

#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Platform/Shell/Shell.h"
#include "Services/SymbolTable.h"
#include "System/File/File.h"

namespace {

std::string ShellFolder(int csidl) {
    WCHAR path[MAX_PATH] = {};
    // The create flag makes the shell create a missing folder, so a mere query can change the
    // disk. Success codes other than S_OK count as failure too.
    if (SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) {
        return std::string();
    }
    return WideToUtf8(reinterpret_cast<const char16_t*>(path));
}

std::string WithSeparator(const std::string& folder) {
    return folder.empty() ? folder : EnsureTrailingChar(folder, '\\');
}

std::string StartMenuGroup(const std::string& programs) {
    if (programs.empty()) {
        return programs;
    }
    // The braces make Expand look the name up as a token.
    const char* name = InstallerProductData.Has("StartMenuFolderName") ? "{StartMenuFolderName}" : "{ProductName}";
    return WithSeparator(WithSeparator(programs) + InstallerProductData.Expand(name));
}

}  // namespace

std::string GetProgramsFolder() {
    return StripTrailingSlashes(ShellFolder(CSIDL_PROGRAMS));
}
std::string GetDesktopFolder() {
    const std::string desktop = ShellFolder(IsWindowsNT() ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOP);
    return WithSeparator(desktop.empty() ? ShellFolder(CSIDL_DESKTOP) : desktop);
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
    std::string folder = "C:\\Program Files\\";
    if (!IsWindowsNT()) {
        for (char letter = 'C'; letter <= 'Z'; ++letter) {
            folder[0] = letter;
            if (File::IsDirectory(folder.c_str()))
                return folder;
        }
        return "C:\\Program Files\\";
    }
    const std::string found = ShellFolder(CSIDL_PROGRAM_FILES);
    return found.empty() ? folder : found + "\\";
}

std::string GetCommonStartMenuGroupFolder() {
    std::string common = ShellFolder(CSIDL_COMMON_PROGRAMS);
    // Without an all-users folder this returns the same path as GetUserStartMenuGroupFolder.
    return StartMenuGroup(common.empty() ? GetProgramsFolder() : common);
}

std::string GetUserStartMenuGroupFolder() {
    return StartMenuGroup(GetProgramsFolder());
}
