/*
 * Maps the installed game to paths and tables: it expands path templates, names patch and backup
 * archives, and finds out which locales, campaigns and data archives exist. The name builders
 * depend only on their arguments. The lookups touch the disk and keep their results in one static
 * LayoutCaches, so the first install folder passed decides them until ResetProductLayoutCaches.
 * The component table comes from "Components.txt" inside a patch archive, and from a built-in list
 * when none can be read.
 */
#include "Patching/ProductLayout.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "Services/InstallLocation.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "Services/TextLineReader.h"
#include "Services/Localization.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ProductBlueprints.h"
#include "System/File/File.h"

namespace {

// GetProductLocales returns the installed codes in this order, so moving an entry changes which
// locale comes first.
const char* const kLocaleOrder[kLocaleSlots] = {"base", "kmor", "enUS", "enGB", "deDE", "esES", "esMX", "frFR", "itIT",
                                                "koKR", "plPL", "ptBR", "ruRU", "zhCN", "enCN", "zhTW", "enTW"};

// GetPatchArchiveKindCount gives 3 for both tables, so they must keep the same length.
const PatchArchiveKind kKinds[3] = {
    {"Versions\\Base$\\Patch.KM2Archive", "Versions\\Base$\\Patch-%d.KM2Archive", 1, 1, false, false},
    {"Versions\\Base$\\Patch-*.KM2Archive", "Versions\\Base$\\Patch-*-%d.KM2Archive", 1, 1, true, false},
    {"Kettlemoor\\Kettlemoor-patch.TNK", "", 1, 1, false, true},
};
const PatchArchiveKind kTestKinds[3] = {
    {"Test\\Versions\\Base$\\Patch.KM2Archive", "Test\\Versions\\Base$\\Patch-%d.KM2Archive", 1, 1, false, false},
    {"Test\\Versions\\Base$\\Patch-*.KM2Archive", "Test\\Versions\\Base$\\Patch-*-%d.KM2Archive", 1, 1, true, false},
    {"Test\\Kettlemoor\\Kettlemoor-patch.TNK", "", 1, 1, false, true},
};

const ComponentsLocation kComponentsLocations[] = {
    {"%sVersions\\Base%d\\patch.KM2Archive", "Mods\\Core.KM2Mod\\Base.KM2Data"}};
// The test folder is tried first, then the ordinary one. GetArchiveComponents passes the lengths 2
// and 1 by hand, so a new row needs a new count there.
const ComponentsLocation kTestComponentsLocations[] = {
    {"%sTest\\Versions\\Base%d\\patch.KM2Archive", "Mods\\Core.KM2Mod\\Base.KM2Data"},
    {"%sVersions\\Base%d\\patch.KM2Archive", "Mods\\Core.KM2Mod\\Base.KM2Data"}};

bool IsServiceCode(const char* code) {
    return String::EqualsNoCase(code, "kmor");
}

ArchiveComponent MakeComponent(const std::string& path, bool required) {
    ArchiveComponent component;
    component.path = path;
    component.required = required;
    component.perLocale = path.find('*') != std::string::npos;
    component.service = path.find("Kettlemoor") != std::string::npos;
    return component;
}

// Seven groups of six, two of four and four single paths make 54 entries, the number
// GetBuiltInComponentCount returns; change both together.
std::vector<ArchiveComponent> BuildComponentTable() {
    std::vector<std::string> paths;
    auto six = [&paths](const std::string& f) {
        for (const char* name :
             {"Teen.KM2Data", "Base.KM2Data", "*.KM2Data", "Teen.KM2Assets", "Base.KM2Assets", "*.KM2Assets"}) {
            paths.push_back(f + "\\" + name);
        }
    };
    auto four = [&paths](const std::string& f) {
        for (const char* name : {"Base.KM2Data", "*.KM2Data", "Base.KM2Assets", "*.KM2Assets"}) {
            paths.push_back(f + "\\" + name);
        }
    };
    six("Mods\\Core.KM2Mod");
    six("Mods\\Torvess.KM2Mod");
    four("Mods\\TorvessMulti.KM2Mod");
    four("Campaigns\\TorvessStory.KM2Campaign");
    six("Campaigns\\Torvess.KM2Campaign");
    paths.push_back("Campaigns\\Torvess.KM2Campaign\\Base.KM2Maps");
    paths.push_back("Campaigns\\Torvess.KM2Campaign\\*.KM2Maps");
    paths.push_back("Mods\\Challenges.KM2Mod");
    six("Mods\\Vexil.KM2Mod");
    six("Campaigns\\Vexil.KM2Campaign");
    six("Mods\\Quen.KM2Mod");
    six("Campaigns\\Quen.KM2Campaign");
    paths.push_back("Kettlemoor\\Kettlemoor.TNK");
    std::vector<ArchiveComponent> table;
    for (const std::string& path : paths) {
        const bool required = path == "Mods\\Core.KM2Mod\\Base.KM2Data" || path == "Mods\\Core.KM2Mod\\*.KM2Data" ||
                              path == "Mods\\Core.KM2Mod\\Base.KM2Assets" || path == "Kettlemoor\\Kettlemoor.TNK";
        table.push_back(MakeComponent(path, required));
    }
    return table;
}

// The known flags are apart from the values because a campaign count of zero and a failed locale
// search are results too, and must not be worked out again.
struct LayoutCaches {
    bool campaignsKnown = false;
    int32_t campaigns = 0;
    bool localesKnown = false;
    LocaleCodeTable locales;
    InstallerStatus localeStatus;
    std::unique_ptr<std::vector<ArchiveComponent>> components;
};

LayoutCaches& Caches() {
    static LayoutCaches caches;
    return caches;
}

std::string Trimmed(const std::string& field) {
    return RemoveChar(RemoveChar(field, ' '), '\t');
}

// No drive, no leading separator (a share, or a host path of the stand-in).
bool IsRelative(const std::string& path) {
    if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
        return false;
    // A path with a drive letter but no separator, such as "C:Game", is not relative either.
    return !(path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':');
}

}  // namespace

std::string ReadLocaleCode(const unsigned char* data, uint32_t size) {
    if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        std::u16string wide;
        // Five units are enough: the mark and four characters. The bytes FF FE 65 00 6E 00 55 00
        // 53 00 give the mark and "enUS"; an odd last byte is dropped.
        for (uint32_t i = 0; i + 1 < size && wide.size() < 5; i += 2) {
            wide.push_back(char16_t(data[i] | (data[i + 1] << 8)));
        }
        const std::string text = WideToUtf8(wide);  // the mark is 3 bytes of UTF-8
        return text.size() > 3 ? std::string(text.c_str() + 3).substr(0, 4) : std::string();
    }
    std::string code;
    for (uint32_t i = 0; i < size && i < 4 && data[i] != 0; ++i)
        code += char(data[i]);
    return code;
}

int32_t GetProductMajorVersion(const char*) {
    return 1;
}
const char* GetProductSubfolder() {
    return "";
}
const char16_t* GetProductVirtualStoreKey() {
    return u"Software\\Classes\\VirtualStore\\MACHINE\\SOFTWARE\\Halvorix Entertainment\\Kelmspire II";
}
int32_t GetExpansionListCount() {
    return 4;
}
const char* GetExpansionListName(int32_t slot) {
    static const char* const names[4] = {"", "expansion1only.lst", "expansion2only.lst", "expansion3only.lst"};
    return slot >= 0 && slot < 4 ? names[slot] : nullptr;
}
int32_t GetPatchArchiveKindCount(int32_t) {
    return 3;
}
int32_t GetHighestPatchNumber() {
    return 9;
}
int32_t GetBuiltInComponentCount() {
    return 54;
}
Version::BlueprintRegistry* GetProductBlueprintRegistry() {
    return Version::GetBlueprintRegistry(Version::BlueprintRegistry::kProductKelmspire);
}

const PatchArchiveKind* GetPatchArchiveKinds(int32_t patchType) {
    return patchType == 2 ? kTestKinds : kKinds;
}

bool IsBaseLocale(const char* code) {
    // The fifth character is the terminating zero, so a longer code such as "base2" does not
    // match.
    return String::EqualsN(code, "base", 5);
}

// Copies the template and fills in its marks. "Versions\Base$\Patch-*.KM2Archive" with "deDE" and
// "123" gives "Versions\Base123\Patch-deDE.KM2Archive". No more than 512 characters of the
// template are read, and a null template gives an empty text.
std::string ExpandLayoutTemplate(const char* pathTemplate, const char* code, const char* baseBuild) {
    std::string out;
    const char* build = baseBuild != nullptr ? baseBuild : "";
    for (size_t i = 0; pathTemplate != nullptr && pathTemplate[i] != '\0' && i < 512; ++i) {
        if (pathTemplate[i] == '*') {
            out.append(code != nullptr ? code : "", 0, 4);
            // The code takes up four bytes whatever its length. "en" is padded with two zeros, so
            // the final cut ends the path right after "en" and drops what the template has behind
            // it.
            out.resize(out.size() + (4 - std::min<size_t>(4, String::Length(code))), '\0');
        } else if (pathTemplate[i] == '$') {
            out += build;
        } else {
            out += pathTemplate[i];
        }
    }
    // Cut at 511 characters, and at a zero a short code brought in.
    out = out.substr(0, 511);
    return out.substr(0, std::strlen(out.c_str()));
}

const char* GetPatchArchivePath(bool isBase, int32_t patchIndex, const char* code, const char* baseBuild,
                                int32_t patchType) {
    const std::string build = baseBuild != nullptr ? baseBuild : "";
    const std::string folder =
        FormatString("%s\\Base%s", patchType != 0 ? "Test\\Versions" : "Versions", build.c_str());
    std::string path;
    // Without a base build neither the base nor a locale has an archive, and the path stays empty;
    // the service archive needs no build and ignores patchIndex. Index 0 is the archive without a
    // number, and later ones carry the index plus one: for "deDE", index 0 gives
    // "patch-deDE.KM2Archive" and index 2 gives "patch-deDE-3.KM2Archive".
    if (isBase) {
        if (!build.empty()) {
            path = patchIndex == 0 ? FormatString("%s\\patch.KM2Archive", folder.c_str())
                                   : FormatString("%s\\patch-%d.KM2Archive", folder.c_str(), patchIndex + 1);
        }
    } else if (IsServiceCode(code)) {
        path = FormatString("%s\\Kettlemoor-patch.TNK", patchType != 0 ? "Test\\Kettlemoor" : "Kettlemoor");
    } else if (!build.empty()) {
        const char* c = code != nullptr ? code : "";
        path = patchIndex == 0 ? FormatString("%s\\patch-%s.KM2Archive", folder.c_str(), c)
                               : FormatString("%s\\patch-%s-%d.KM2Archive", folder.c_str(), c, patchIndex + 1);
    }
    return InternString(path.c_str());
}

std::string GetComponentArchivePath(const char* code) {
    return IsServiceCode(code) ? String::JoinPathToString("Kettlemoor/", "Kettlemoor.TNK")
                               : String::JoinPathToString("Mods/Core.KM2Mod/", "Base.TNK");
}

std::string GetSourceBackupArchivePath(const char* code, const char*, int32_t patchType) {
    if (IsServiceCode(code))
        return {};
    // For type 1 the source stays in the ordinary folder and only GetDestBackupArchivePath turns
    // to the test folder; type 2 uses the test folder for both.
    return String::JoinPathToString(patchType == 2 ? "Test/Mods/Core.KM2Mod/" : "Mods/Core.KM2Mod/", "Backup.TNK");
}

std::string GetDestBackupArchivePath(const char* code, const char*, int32_t patchType) {
    if (IsServiceCode(code))
        return {};
    return String::JoinPathToString(patchType == 1 || patchType == 2 ? "Test/Mods/Core.KM2Mod/" : "Mods/Core.KM2Mod/",
                                    "Backup.TNK");
}

std::string GetPartialArchiveName(int32_t n) {
    return FormatString("km2-partial-%d.TNK", n);
}

InstallerStatus MakeExpectedVersionError(int32_t major) {
    const int32_t last = major == 2 ? 4 : 0;
    return InstallerStatus::Error(FormatLocalized("{%sExpectedVersion%d.%d.%d.%d}", "Kelmspire II", major, 0, 0, last));
}

// The folder is put straight before "Campaigns", so it must end with a separator. A null folder
// makes the paths relative to the working folder.
int32_t GetCampaignCount(const char* installFolder) {
    LayoutCaches& caches = Caches();
    if (!caches.campaignsKnown) {
        const char* folder = installFolder != nullptr ? installFolder : "";
        for (const char* name : {"Torvess", "Vexil", "Quen"}) {
            const std::string path = FormatString("%sCampaigns\\%s.KM2Campaign\\Base.KM2Assets", folder, name);
            if (File::IsFile(path.c_str()))
                ++caches.campaigns;
        }
        caches.campaignsKnown = true;
    }
    return caches.campaigns;
}

// Installed codes are packed at the front of the table, with no gap for a missing locale: with
// "base", "kmor" and "deDE" installed, "deDE" lands in slot 2. When no locale is found, the error
// is kept too and comes back on every call until the caches are reset.
InstallerStatus GetProductLocales(const char* installFolder, LocaleCodeTable& out) {
    LayoutCaches& caches = Caches();
    if (!caches.localesKnown) {
        caches.locales = LocaleCodeTable();
        const char* folder = installFolder != nullptr ? installFolder : "";
        size_t next = 0;
        for (const char* code : kLocaleOrder) {
            const std::string path = IsServiceCode(code)
                                         ? FormatString("%1$sKettlemoor\\Kettlemoor.TNK", folder)
                                         : FormatString("%1$sMods\\Core.KM2Mod\\%2$s.KM2Data", folder, code);
            if (File::IsFile(path.c_str()))
                CopyLocaleCode(caches.locales.codes[next++], code);
        }
        caches.localeStatus =
            next == 0
                ? InstallerStatus::Error(FormatLocalized("{NoLanguagesInstalled} {ContactTechSupport} (SetLanguage)"))
                : InstallerStatus();
        caches.localesKnown = true;
    }
    out = caches.locales;
    return caches.localeStatus;
}

bool CheckInstalledLocale(const char* expected, std::string& installed) {
    // The game's folder from the registry, or the installer's own when it names none; a relative
    // one is taken against the installer's folder. Joined, never by moving the working folder.
    std::string folder;
    if (!Version::GetKM2InstallPathRecord().Read(folder))
        folder.clear();
    if (folder.empty()) {
        folder = GetBootstrapPath();
    } else if (IsRelative(folder)) {
        folder = String::JoinPathToString(GetBootstrapPath(), folder);
    }
    const std::string dataPath = String::JoinPathToString(folder, "Mods/Core.KM2Mod/Base.KM2Data");
    ArchiveHandle archive = 0;
    if (KFileOpenArchive(dataPath.c_str(), 0, 0, &archive)) {
        void* data = nullptr;
        uint64_t size = 0;
        if (KFileLoadFileData(archive, "ProductLocale.txt", &data, &size, 0, 0)) {
            // The size is cut to 64 before it is narrowed to 32 bits, so a huge one cannot wrap;
            // the code needs just the first few bytes.
            installed = ReadLocaleCode(static_cast<const unsigned char*>(data), uint32_t(std::min<uint64_t>(size, 64)));
            KFileFreeFileData(data);
        }
        (void)KFileCloseArchive(archive);  // opened read-only: nothing to write back
    }
    // This runs after a failed read as well, so an "enSG" passed in by the caller also becomes
    // "enUS".
    if (installed == "enSG")
        installed = "enUS";
    // A null expected gives false but still fills installed, so the function can be used just to
    // ask for the locale.
    return expected != nullptr && installed == expected;
}

// Reads comma-separated rows. Empty lines, the "version" row and rows with an empty field among
// the four are skipped; a row of another kind rejects the whole file. Rows read before it are
// already in the list, so the caller has to drop them.
bool ParseComponentsTable(const char* data, uint32_t size, std::vector<ArchiveComponent>& out) {
    TextLineReader reader;
    if (reader.SetBuffer(data, size).IsFailure())
        return false;
    while (!reader.AtEnd()) {
        const std::string line = reader.ReadLine();
        if (line.empty())
            continue;
        const std::string first = GetDelimitedField(line.c_str(), ',', 0);
        if (first == "version")
            continue;
        if (first != "archive")
            return false;
        std::string fields[4];
        bool complete = true;
        for (int i = 0; i < 4; ++i) {
            fields[i] = Trimmed(GetDelimitedField(line.c_str(), ',', i + 1));
            complete = complete && !fields[i].empty();
        }
        if (!complete)
            continue;
        // The file may quote the path and double its backslashes:
        // "Mods\\Core.KM2Mod\\Base.KM2Data" becomes Mods\Core.KM2Mod\Base.KM2Data. The core mod's
        // locale assets are never required, even when their row says true, which agrees with the
        // built-in table.
        const std::string path = ReplaceAll(RemoveChar(fields[0], '"'), "\\\\", "\\");
        out.push_back(MakeComponent(path, fields[1] == "true" && path != "Mods\\Core.KM2Mod\\*.KM2Assets"));
    }
    return true;
}

bool ReadComponentsTable(const char* installFolder, const ComponentsLocation* locations, int32_t count,
                         int32_t buildNumber, std::vector<ArchiveComponent>& out) {
    for (int32_t i = 0; i < count; ++i) {
        const std::string archivePath =
            FormatString(locations[i].archiveTemplate, installFolder != nullptr ? installFolder : "", buildNumber);
        const std::string folder = locations[i].folder != nullptr ? locations[i].folder : "";
        const std::string name = folder.empty() ? "Components.txt" : folder + "\\Components.txt";
        TNKArchive archive;
        if (archive.Open(archivePath.c_str(), 0, 0).IsFailure())
            continue;
        Halvorix::Util::Buffer<0, unsigned char> buffer;
        const bool read = !ReadTNKFile(name.c_str(), archive.GetHandle(), buffer).IsFailure();
        (void)archive.Close();  // read-only
        if (read && ParseComponentsTable(reinterpret_cast<const char*>(buffer.Data()), buffer.Size(), out))
            return true;
    }
    return false;
}

const std::vector<ArchiveComponent>& GetBuiltInComponents() {
    static const std::vector<ArchiveComponent> table = BuildComponentTable();
    return table;
}

// Fills the list on first use and hands out the cached object itself, so a caller's changes are
// seen by later callers. The arguments matter only while the list is empty.
std::vector<ArchiveComponent>& GetArchiveComponents(const char* installFolder, int32_t buildNumber, int32_t patchType) {
    LayoutCaches& caches = Caches();
    if (!caches.components)
        caches.components = std::make_unique<std::vector<ArchiveComponent>>();
    std::vector<ArchiveComponent>& list = *caches.components;
    if (list.empty()) {
        const bool test = patchType == 2;
        const size_t before = list.size();
        if (!ReadComponentsTable(installFolder, test ? kTestComponentsLocations : kComponentsLocations, test ? 2 : 1,
                                 buildNumber, list)) {
            // A rejected file may have added rows; they are dropped so that the built-in table
            // takes their place.
            list.resize(before);
        }
    }
    if (list.empty())
        list = GetBuiltInComponents();
    return list;
}

void ResetProductLayoutCaches() {
    // This destroys the component list, so a reference from GetArchiveComponents must not be used
    // afterwards; the built-in table is a separate static and stays.
    Caches() = LayoutCaches();
}
