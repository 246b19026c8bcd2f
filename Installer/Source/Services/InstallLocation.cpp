/*
 * Keeps the installer's process-wide location state in function-local statics and answers
 * questions about paths, free space and registry folders. The bootstrap path starts as the folder
 * of the running module, options sit in a map keyed by name, and the install folder is paired with
 * a flag that tells a named destination from a default. The accessors take no lock. The default
 * location is put together from product data, and the disk space check first walks up to a folder
 * that exists.
 */
#include "Services/InstallLocation.h"

#include <algorithm>
#include <map>

#include "Services/LocalizedTexts.h"
#include "Services/ShellFolders.h"
#include "Services/TextUtils.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Platform/Process/Process.h"
#include "Platform/System/Version.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

std::string& BootstrapPath() {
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

struct InstallFolder {
    std::string folder;
    bool named = false;
};

InstallFolder& Destination() {
    static InstallFolder destination;
    return destination;
}

}  // namespace

const char* GetBootstrapPath() {
    return BootstrapPath().c_str();
}

void SetBootstrapPath(const std::string& folder) {
    // An empty folder stays empty, since a lone backslash would mean the root of the current
    // drive.
    BootstrapPath() = folder.empty() || folder.back() == '\\' || folder.back() == '/' ? folder : folder + "\\";
}

std::string GetOptionString(const char* name) {
    auto found = Options().find(name != nullptr ? name : "");
    return found == Options().end() ? std::string() : found->second;
}

void SetOptionString(const char* name, const std::string& value) {
    // An empty value is erased rather than stored, so an absent option and an emptied one read
    // alike; CommandLine::Clear relies on this.
    if (value.empty()) {
        Options().erase(name);
    } else {
        Options()[name] = value;
    }
}

const std::string& GetInstallFolder() {
    return Destination().folder;
}

bool HasInstallDestination() {
    return Destination().named;
}

void SetInstallFolder(const std::string& folder) {
    // Replaces both fields, so a destination named earlier loses its flag as well as its folder.
    Destination() = {folder, false};
}

void SetInstallDestination(const std::string& folder) {
    Destination() = {folder, true};
}

void ClearInstallFolder() {
    Destination().folder.clear();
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
    // A base of "C:\Program Files\" and an append text of "Studio/Game" give "C:\Program
    // Files\Studio\Game\". With nothing to append, the base is returned as it is.
    if (!append.empty())
        location = EnsureTrailingChar(location + ToBackslashes(append), '\\');
    return location;
}

std::string FindExistingFolder(const char* path) {
    const std::string text = path ? path : "";
    // A negative root length becomes 0 first, because the cast to size_t would make it a huge
    // number.
    const size_t root = size_t(std::max(File::GetRootChars(text.c_str()), 0));
    size_t n = text.size();
    while (n > root) {
        const std::string candidate = text.substr(0, n);
        if (File::IsDirectory(candidate.c_str()))
            return candidate;
        // For "C:\Games\New\Data" with only "C:\Games" present, the candidates are the whole path,
        // then "C:\Games\New\", then "C:\Games\". The search length n - 1 leaves out the separator
        // that ends the candidate, so n shrinks on each turn.
        const char* separator = String::FindLastSeparator(text.c_str(), n - 1);
        if (!separator)
            break;
        n = size_t(separator - text.c_str()) + 1;
    }
    return text.substr(0, root);
}

InstallerStatus CheckDiskSpace(const char* path, const char* itemName, const char* messageKey, uint64_t required) {
    const std::string folder = FindExistingFolder(ToBackslashes(path ? path : "").c_str());
    // A negative size counts as no free space, so a requirement of one byte or more then fails,
    // while 0 still succeeds.
    const uint64_t free = uint64_t(std::max<int64_t>(File::GetFreeSpace(folder.c_str()), 0));
    if (required <= free)
        return InstallerStatus();
    return InstallerStatus::Error(FormatLocalized(messageKey, itemName ? itemName : "", FormatSize(free, false).c_str(),
                                                  FormatSize(required, false).c_str()));
}

int32_t GetProductPatchIndex() {
    return 1;
}

int32_t ProbeGameDataLevel(const char* gameFolder) {
    const std::string folder = gameFolder ? gameFolder : "";
    const char* const generations[] = {"common.TNK", "common-2.TNK", "common-3.TNK"};
    int32_t level = 1;
    // The first gap ends the count: common.TNK and common-3.TNK without common-2.TNK give level 2.
    // The folder is joined to "Data" directly, so it must end with a separator.
    for (const char* archive : generations) {
        const bool found = File::GetKind((folder + "Data\\" + archive).c_str()) == File::kKindFile ||
                           File::GetKind((folder + "..\\Data\\" + archive).c_str()) == File::kKindFile;
        if (!found)
            break;
        ++level;
    }
    return level;
}

int32_t GetExistingGameDataLevel(const char* gameFolder) {
    static const int32_t level = ProbeGameDataLevel(gameFolder);
    return level;
}

const char* GetGameExecutableName() {
    return "Kelmspire II.exe";
}

bool IsWindowsVistaOrLater() {
    OSVERSIONINFOW info = {};
    // GetVersionExW fails unless the structure's size is set beforehand. Major version 6 is Vista.
    info.dwOSVersionInfoSize = sizeof(info);
    return GetVersionExW(&info) && info.dwMajorVersion >= 6;
}

std::string ReadRegistryFolder(const char* key, const char* valueName, uint8_t flags) {
    char value[1024] = {};
    if (!KRegCompatLoadString(key, valueName, flags, value, sizeof(value)))
        return {};
    const uint32_t kind = File::GetKind(value);
    if (kind == File::kKindFile)
        return ToBackslashes(value);
    if (kind == File::kKindDirectory)
        return EnsureTrailingChar(ToBackslashes(value), '\\');
    return {};
}

std::string FindOriginalInstallPath(const std::string& keyText, uint8_t flags) {
    const size_t last = keyText.find_last_of('\\');
    // A text without a backslash, or with nothing after the last one, names no value.
    // "Software\Game\Path" splits into the key "Software\Game" and the value "Path".
    if (last == std::string::npos || last + 1 == keyText.size())
        return {};
    return ReadRegistryFolder(keyText.substr(0, last).c_str(), keyText.c_str() + last + 1, flags);
}
