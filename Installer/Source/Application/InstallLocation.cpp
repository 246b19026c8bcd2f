/*
 * Holds three pieces of state for the whole process, each in a function-local static made on first
 * use: the program's own folder, named text options and the install destination. None of them is
 * locked. The rest works out folders on demand from the product data, the registry and the file
 * system, and keeps nothing between calls.
 */
#include "Application/InstallLocation.h"

#include <map>

#include "Application/ShellFolders.h"
#include "Application/TextUtils.h"
#include "ScriptEngine/SymbolTable.h"
#include "Platform/Process.h"
#include "Platform/Version.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "System/File/File.h"

namespace {

std::string& BootstrapPath() {
    // Looked up on first use only; a failed lookup leaves the path empty. SetBootstrapPath
    // overwrites this same string.
    static std::string path = [] {
        WCHAR module[1024] = {};
        const DWORD length = GetModuleFileNameW(nullptr, module, 1024);
        return length == 0 ? std::string()
                           : GetFolderPart(WideToUtf8(reinterpret_cast<const char16_t*>(module)).c_str());
    }();
    return path;
}

std::map<std::string, std::string>& Options() {
    static std::map<std::string, std::string> options;
    return options;
}

std::string& Destination() {
    static std::string destination;
    return destination;
}

}  // namespace

// The pointer looks into the shared string, so a later SetBootstrapPath can leave it dangling.
const char* GetBootstrapPath() {
    return BootstrapPath().c_str();
}

void SetBootstrapPath(const std::string& folder) {
    // Empty stays empty, since a lone "\" would name the drive's root; "C:\Setup" becomes
    // "C:\Setup\".
    BootstrapPath() = folder.empty() || folder.back() == '\\' || folder.back() == '/' ? folder : folder + "\\";
}

std::string GetOptionString(const char* name) {
    auto found = Options().find(name != nullptr ? name : "");
    return found == Options().end() ? std::string() : found->second;
}

void SetOptionString(const char* name, const std::string& value) {
    // An empty value is not stored, so an empty answer from GetOptionString means the option is
    // unset.
    if (value.empty()) {
        Options().erase(name);
    } else {
        Options()[name] = value;
    }
}

void SetInstallDestination(const std::string& folder) {
    Destination() = folder;
}

const std::string& GetInstallDestination() {
    return Destination();
}

std::string GetBaseInstallLocation() {
    return ::InstallerProductData.Has("Win32_BaseInstallLocation")
               ? ::InstallerProductData.Expand("{Win32_BaseInstallLocation}")
               : GetProgramFilesFolder();
}

std::string GetDefaultInstallLocation() {
    std::string location = GetBaseInstallLocation();
    const std::string append = ::InstallerProductData.Has("AppendToInstallLocation")
                                   ? ::InstallerProductData.Expand("{AppendToInstallLocation}")
                                   : std::string();
    // Joined without a separator, so the base must end in one: "C:\Games\" and "A/B" give
    // "C:\Games\A\B\".
    if (!append.empty())
        location = EnsureTrailingChar(location + ToBackslashes(append), '\\');
    return location;
}

const char* GetGameExecutableName() {
    return "Kelmspire II.exe";
}

bool IsWindowsVistaOrLater() {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    return GetVersionExW(&info) && info.dwMajorVersion >= 6;
}

std::string ReadRegistryFolder(const char* key, const char* valueName, uint8_t flags) {
    char value[1024] = {};
    if (!KRegCompatLoadString(key, valueName, flags, value, sizeof(value)))
        return {};
    // The value counts only if it exists on disk; a file's path gets no closing backslash, a
    // directory's does.
    const uint32_t kind = File::GetKind(value);
    if (kind == File::kKindFile)
        return ToBackslashes(value);
    if (kind == File::kKindDirectory)
        return EnsureTrailingChar(ToBackslashes(value), '\\');
    return {};
}

std::string FindOriginalInstallPath(const std::string& keyText, uint8_t flags) {
    // The last backslash parts key from value name: "A\B\Path" reads value "Path" of key "A\B".
    const size_t last = keyText.find_last_of('\\');
    if (last == std::string::npos || last + 1 == keyText.size())
        return {};
    return ReadRegistryFolder(keyText.substr(0, last).c_str(), keyText.c_str() + last + 1, flags);
}
