/*
 * Locates the installed game and tests its version against the conditions of a patch.
 * FindExistingInstall looks beside the installer first and then in the registry. CompareVersion
 * and CompareComponentVersion parse a condition, obtain the installed version and leave the
 * verdict to a rule, such as one of the CheckVersion functions. CompareVersion also stores the
 * version it read in the patch process values, where GetPatchDisplayName picks it up, so the
 * comparison has to run first for the name to show it.
 */
#include "Patching/ExistingInstall.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Services/InstallLocation.h"
#include "Services/TextUtils.h"
#include "Patching/PatchCommand.h"
#include "Patching/ProductLayout.h"
#include "Platform/Registry/Registry.h"
#include "ScriptEngine/FileOperation.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ComponentVersion.h"
#include "System/File/File.h"

namespace {

// Stays an array, not a pointer: CompareVersion takes its length from sizeof, 16 less the
// terminating null, so 15 characters.
const char kInstallPathPrefix[] = "$(InstallPath)\\";

std::string& UninstallerFolder() {
    static std::string folder;
    return folder;
}

std::string ReadVirtualStoreInstallPath() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(GetProductVirtualStoreKey()), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return {};
    }
    // The registry need not end a string with a null. The read is limited to 4096 bytes, which is
    // 2048 wide characters, so the last element of the zeroed buffer always ends the text.
    std::vector<WCHAR> value(2048 + 1, 0);
    DWORD type = 0;
    DWORD size = 4096;
    const LONG read = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(u"InstallPath"), nullptr, &type,
                                       reinterpret_cast<LPBYTE>(value.data()), &size);
    (void)RegCloseKey(key);  // read only
    // A value longer than the limit fails with ERROR_MORE_DATA and counts as no path, as does any
    // type other than REG_SZ.
    if (read != ERROR_SUCCESS || type != REG_SZ)
        return {};
    return WideToUtf8(reinterpret_cast<const char16_t*>(value.data()));
}

// A version part: an unsigned number of automatic base, at most 31 characters, nothing after it.
bool ParsePart(const std::string& text, uint32_t& value) {
    // The sign is refused here because strtoul accepts one and would turn "-1" into a huge number.
    if (text.empty() || text.size() > 31 || text[0] == '-' || text[0] == '+')
        return false;
    char* end = nullptr;
    // Base 0 reads "0x10" as 16 and "010" as 8. "08" is refused below, since 8 is no octal digit
    // and stops the parse.
    const unsigned long number = std::strtoul(text.c_str(), &end, 0);
    if (end == nullptr || *end != '\0')
        return false;
    value = uint32_t(number);
    return true;
}

// Needs exactly four parts: "1.2.3" gives three pieces, and "1.2..4" gives four with an empty one
// that ParsePart refuses. On failure, parts may be half filled and must not be used.
bool ParseVersionWord(const std::string& word, uint32_t (&parts)[4]) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t dot; (dot = word.find('.', start)) != std::string::npos; start = dot + 1) {
        pieces.push_back(word.substr(start, dot - start));
    }
    pieces.push_back(word.substr(start));
    if (pieces.size() != 4)
        return false;
    for (int i = 0; i < 4; ++i) {
        if (!ParsePart(pieces[size_t(i)], parts[i]))
            return false;
    }
    return true;
}

// Path, expected version and mask of a version condition.
bool ReadVersionCondition(const std::string& text, std::string& path, uint32_t (&expected)[4], uint32_t (&mask)[4]) {
    size_t rest = 0;
    if (!text.empty() && text[0] == '"') {
        const size_t close = text.find('"', 1);
        if (close == std::string::npos)
            return false;
        // The text starts at index 1, so its length is close - 1: for "ab" in quotes close is 3
        // and two characters are taken.
        path = text.substr(1, close - 1);
        rest = close + 1;
    } else {
        rest = text.find(' ');
        if (rest == std::string::npos)
            return false;
        path = text.substr(0, rest);
    }
    if (path.empty() || path.size() > 255)
        return false;
    std::vector<std::string> words;
    SplitString(text.substr(rest), ' ', words);
    return words.size() >= 2 && ParseVersionWord(words[0], expected) && ParseVersionWord(words[1], mask);
}

std::string Unrecognized(const std::string& condition) {
    return FormatLocalized("Unrecognized version parameters: \"%s\". {ContactTechSupport}", condition.c_str());
}

InstallerStatus ErrorReading(const std::string& path) {
    return InstallerStatus::Error(
        FormatLocalized("{ErrorReading%s} {ContactTechSupport} (CompareVersion)", ToBackslashes(path).c_str()));
}

int Compare(const Version::ComponentVersion& a, const Version::ComponentVersion& b) {
    for (size_t i = 0; i < 4; ++i) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

// Fills one %s and eight %d, the expected version before the installed one. Formats must keep that
// order, which is the reverse of the parameters of the CheckVersion functions.
InstallerStatus RuleError(const char* format, const char* name, const Version::ComponentVersion& expected,
                          const Version::ComponentVersion& installed) {
    return InstallerStatus::Error(FormatLocalized(format, name, expected[0], expected[1], expected[2], expected[3],
                                                  installed[0], installed[1], installed[2], installed[3]));
}

}  // namespace

// Only the failure of CheckScriptPath is used. Its own text is replaced by one that names the
// script and line, so the bad entry can be found.
InstallerStatus CheckPatchPath(const char* file, uint32_t line, const std::string& path) {
    if (!CheckScriptPath(file, "\\", path).IsFailure())
        return InstallerStatus();
    return InstallerStatus::Error(
        FormatLocalized("Line %u of \"%s\" names the path \"%s\", which leaves the install folder. "
                        "{ContactTechSupport} (CheckPatchPath)",
                        line, file != nullptr ? file : "", path.c_str()));
}

// Stricter than CheckPatchPath, for paths that must name something inside the install folder. An
// empty path, "." and "\" are refused as well.
InstallerStatus CheckPatchTarget(const char* file, uint32_t line, const std::string& path) {
    InstallerStatus inside = CheckPatchPath(file, line, path);
    if (inside.IsFailure())
        return inside;
    // Windows drops trailing dots and blanks: names made only of them name the folder they are in.
    if (path.find_first_not_of("\\/. ") != std::string::npos)
        return InstallerStatus();
    return InstallerStatus::Error(
        FormatLocalized("Line %u of \"%s\" names the path \"%s\", which is the install folder itself. "
                        "{ContactTechSupport} (CheckPatchPath)",
                        line, file != nullptr ? file : "", path.c_str()));
}

InstallerStatus FindExistingInstall(std::string& installFolder, std::string& uninstallerFolder) {
    installFolder = GetBootstrapPath();
    const std::string beside = String::JoinPathToString(installFolder, GetGameExecutableName());
    // A game next to the installer wins over the registry, so running the patch from a copied
    // install folder patches that copy.
    if (!File::IsFile(beside.c_str())) {
        const std::string flagsText = InstallerProductData.Expand("{BaseInstallRegistryFlags}");
        const std::string keyText = InstallerProductData.Expand("{BaseInstallRegistryKey}");
        // The flags text may be decimal or hex; 4 is used when the product data has none.
        const uint8_t flags = flagsText.empty() ? 4 : uint8_t(std::strtol(flagsText.c_str(), nullptr, 0));
        installFolder = FindOriginalInstallPath(keyText, flags);
        // From Vista on, Windows can redirect a program's machine-wide registry writes to a store
        // of the user, so an install path may be found only there.
        if (installFolder.empty() && IsWindowsVistaOrLater())
            installFolder = ReadVirtualStoreInstallPath();
        if (installFolder.empty()) {
            return InstallerStatus::Error(
                FormatLocalized("{File%sNotFound} {ContactTechSupport}", GetGameExecutableName()));
        }
    }
    // Later code appends relative names to this folder, hence the closing separator. The install
    // destination is set from the same normalized text.
    installFolder = EnsureTrailingChar(ToBackslashes(installFolder), '\\');
    SetInstallDestination(installFolder);
    // A missing uninstaller is no error: the folder just stays empty. The result goes out through
    // the parameter only; SetUninstallerFolder has to be called for GetUninstallerFolder to return
    // it.
    uninstallerFolder = FindOriginalInstallPath(InstallerProductData.Expand("{BaseUninstallRegistryKey}"), 4);
    if (!uninstallerFolder.empty())
        uninstallerFolder = GetPathFolder(uninstallerFolder.c_str());
    return InstallerStatus();
}

std::string GetUninstallerFolder() {
    return UninstallerFolder();
}

void SetUninstallerFolder(const std::string& folder) {
    UninstallerFolder() = folder;
}

std::string GetPatchDisplayName() {
    // The texts are put in as text: a '%' in them is no conversion, and markup is escaped (the
    // install log is HTML; the versions come from patch.cmd).
    const PatchProcessValues& values = GetPatchProcessValues();
    const std::string product = XmlEscape(InstallerProductData.Expand("{ProductName}"));
    // A tools patch shows only the target version, any other patch the source and target versions
    // as a range.
    if (values.toolsPatch) {
        return product + " Tools (<span class=\"ver\">" + XmlEscape(values.targetVersion) + "</span>)";
    }
    return product + " (<span class=\"ver\">" + XmlEscape(values.sourceVersion) + "</span> - <span class=\"ver\">" +
           XmlEscape(values.targetVersion) + "</span>)";
}

InstallerStatus CompareVersion(const std::string& condition, const std::string& installFolder, VersionReader reader,
                               VersionRule rule, uint32_t line) {
    std::string path;
    uint32_t expected[4] = {};
    uint32_t mask[4] = {};
    if (!ReadVersionCondition(condition, path, expected, mask)) {
        return InstallerStatus::Error(Unrecognized(condition));
    }
    // The prefix stands for installFolder, so it is cut off and the rest is treated as relative. A
    // path without it is relative already. The match is case-sensitive.
    if (path.compare(0, sizeof(kInstallPathPrefix) - 1, kInstallPathPrefix) == 0) {
        path.erase(0, sizeof(kInstallPathPrefix) - 1);
    }
    // Has to come after the prefix is cut and before the path is joined to the folder, so that the
    // reader is not given a file outside the install folder.
    InstallerStatus inside = CheckPatchPath("patch.cmd", line, path);
    if (inside.IsFailure())
        return inside;
    const std::string file = EnsureTrailingChar(installFolder, '\\') + path;
    Version::ComponentVersion installed;
    if (reader == nullptr || !reader(file.c_str(), &installed))
        return ErrorReading(file);
    const Version::ComponentVersion masked(
        int32_t(uint32_t(installed[0]) & mask[0]), int32_t(uint32_t(installed[1]) & mask[1]),
        int32_t(uint32_t(installed[2]) & mask[2]), int32_t(uint32_t(installed[3]) & mask[3]));
    // Set before the rule is applied, so the masked version is there for the display name even
    // when the rule refuses it.
    GetPatchProcessValues().sourceVersion = masked.ToString();
    const Version::ComponentVersion wanted{int32_t(expected[0]), int32_t(expected[1]), int32_t(expected[2]),
                                           int32_t(expected[3])};
    return rule(path.c_str(), masked, wanted);
}

InstallerStatus CompareComponentVersion(const std::string& condition, const std::string& installFolder,
                                        VersionRule rule) {
    std::vector<std::string> words;
    SplitString(condition, ' ', words);
    if (words.size() < 2)
        return InstallerStatus::Error(Unrecognized(condition));
    std::vector<std::string> names;
    SplitString(RemoveChar(words[0], '"'), '.', names);
    std::string product, component;
    if (names.size() >= 2) {
        product = names[0];
        component = names[1] == "{Platform}" ? "Win" : names[1];
    }
    const size_t dot = words[1].rfind('.');
    const std::string build = dot == std::string::npos ? words[1] : words[1].substr(dot + 1);
    const Version::ComponentVersion expected{std::atoi(build.c_str()), 0, 0, 0};

    Version::ComponentVersion installed(0, 0, 0, 0);
    const uint32_t productCode = Version::CodeToInt(Version::StringToCode(product.c_str()));
    const uint32_t componentCode = Version::CodeToInt(Version::StringToCode(component.c_str()));
    for (const Version::ComponentBlueprint& blueprint : GetProductBlueprintRegistry()->GetBlueprints()) {
        if (Version::CodeToInt(blueprint.GetProduct()) != productCode ||
            Version::CodeToInt(blueprint.GetComponent()) != componentCode) {
            continue;
        }
        Version::ComponentRecord* record = nullptr;
        // A known blueprint whose component cannot be found is an error, unlike a product with no
        // blueprint at all.
        if (!blueprint.FindComponent(&record)) {
            Version::ReleaseBlueprintRegistry();
            return ErrorReading(installFolder);
        }
        // The record belongs to this function, so its text is read before it is deleted. The first
        // matching blueprint ends the search.
        installed = Version::ComponentVersion(std::atoi(record->GetVersionText().c_str()), 0, 0, 0);
        delete record;
        break;
    }
    // The blueprints being walked belong to the registry, so it is released only after the loop,
    // or just before leaving from inside it.
    Version::ReleaseBlueprintRegistry();
    return rule(installFolder.c_str(), installed, expected);
}

// Strictly older: an installed version equal to the expected one is refused.
InstallerStatus CheckVersionLessThan(const char* name, const Version::ComponentVersion& installed,
                                     const Version::ComponentVersion& expected) {
    if (Compare(installed, expected) < 0)
        return InstallerStatus();
    return RuleError("{%sExpectedVersion%d.%d.%d.%dOrOlderButYouHave%d.%d.%d.%d}", name, expected, installed);
}

InstallerStatus CheckVersionEqualTo(const char* name, const Version::ComponentVersion& installed,
                                    const Version::ComponentVersion& expected) {
    const int order = Compare(installed, expected);
    if (order == 0)
        return InstallerStatus();
    // The sign of the comparison picks the text that tells the user whether the installed version
    // is too old or too new.
    return RuleError(order < 0 ? "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveOlder%d.%d.%d.%d}"
                               : "{%sExpectedVersion%d.%d.%d.%dExactlyButYouHaveNewer%d.%d.%d.%d}",
                     name, expected, installed);
}

InstallerStatus CheckVersionNotEqualTo(const char* name, const Version::ComponentVersion& installed,
                                       const Version::ComponentVersion& expected) {
    if (Compare(installed, expected) != 0)
        return InstallerStatus();
    return InstallerStatus::Error(FormatLocalized("{%sNotExpectingVersion%d.%d.%d.%d}", name, expected[0], expected[1],
                                                  expected[2], expected[3]));
}

InstallerStatus SetLanguage(const std::string& value, char (&code)[5]) {
    for (char& c : code)
        c = '\0';
    // Reads at most four characters, which with the null fill the array. "enU" is refused for its
    // length, while "enUSx" is cut to "enUS" and accepted. Whether the locale exists is not tested
    // here.
    if (std::sscanf(value.c_str(), "%4s", code) == 1 && String::Length(code) == 4)
        return InstallerStatus();
    return InstallerStatus::Error(
        FormatLocalized("Locale code not recognized: \"%s\". {ContactTechSupport} (SetLanguage)", value.c_str()));
}
