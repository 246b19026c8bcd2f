/*
 * Fills a caller's list with component blueprints, each made of a program code, a component code
 * and one or more locators for its version data. The game's table depends partly on the disk: its
 * builders ask for the newest "Base<N>" folder that holds a certain file, and a scan that lasts
 * for one build remembers the answers. Dunmoral's table is made from constants alone. The game's
 * install path comes from one shared record, and overrides reach it when the record is next
 * fetched, so they have to be set before a table is built.
 */
#include "Shared/Version/ProductBlueprints.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <cctype>

#include "System/File/File.h"
#include "System/String/String.h"

namespace Version {
namespace {

constexpr size_t kPathCapacity = 261;
constexpr size_t kRegistryKeyLength = 79;
constexpr size_t kInstallPathLength = 259;
const char kGameKey[] = "Kelmspire II Retail";
const char kInstallPathValue[] = "InstallPath";
const char kExecutable[] = "KM2.exe";

const char* const kKM2Programs[] = {"K2", "K2B"};
const char* const kDmlPrograms[] = {"Dml", "DmlT", "DmlB"};
const char* const kKM2Locales[] = {"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE",
                                   "itIT", "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"};
const char* const kDmlLocales[] = {"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "koKR", "zhCN", "zhTW"};
const char* const kCampaigns[] = {"Campaigns/Quen.KM2Campaign/Base.KM2Data", "Campaigns/Vexil.KM2Campaign/Base.KM2Data",
                                  "Campaigns/Torvess.KM2Campaign/Base.KM2Data",
                                  "Campaigns/Core.KM2Campaign/Base.KM2Data"};

struct KM2State {
    RegistryPath record{RegistryPath::kLocalMachine, kInstallPathValue, kGameKey};
    std::string keyOverride;
    std::string pathOverride;
};

// The one state shared by the setters and GetKM2InstallPathRecord. It is made on the first call,
// so its use does not depend on the order in which global objects are constructed. Nothing here
// locks it.
KM2State& State() {
    static KM2State state;
    return state;
}

// The size of the buffer goes to JoinPath, so kPathCapacity bounds a joined path, its terminator
// included. The text is copied into the returned string before the buffer goes out of scope.
std::string Join(const std::string& first, const std::string& second) {
    char joined[kPathCapacity];
    String::JoinPath(joined, sizeof(joined), first.c_str(), second.c_str());
    return joined;
}

// All three texts are passed whatever the format uses: "%s#%s" leaves c unread. A format with more
// than three "%s" would read arguments that were never passed.
std::string Format(const char* format, const char* a, const char* b = "", const char* c = "") {
    return String::FormatBuffer(format, a, b, c).Get();
}

ComponentLocator* KM2Locator(const RegistryPath& record, const std::string& path, int32_t decodeType) {
    return new RegistryPathLocator(record, RegistryPathLocator::kNoAlternate, path, decodeType, 0);
}

// Differs from KM2Locator in its second argument: the local machine is given as the alternate,
// since the Dunmoral record itself names the current user.
ComponentLocator* DmlLocator(const RegistryPath& record, const std::string& path, int32_t decodeType) {
    return new RegistryPathLocator(record, RegistryPath::kLocalMachine, path, decodeType, 0);
}

// While the game's table is built, what it learns of the disk: the names in each folder it asks
// about and what each search found, so that the two program codes and the fourteen locales do not
// read the same folders again. The table sees the disk as it was when it was built.
struct TableScan {
    std::map<std::string, std::set<std::string>> listings;  // folder -> names in lower case
    std::map<std::tuple<uint32_t, BaseFolderPredicate, const void*>, std::string> searches;  // "" none
};
thread_local TableScan* t_scan = nullptr;

// The cast to unsigned char matters: tolower is undefined for the negative values that a plain
// char can have for bytes above 127.
std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Enumeration callback for Exists; the context is the set of names being filled. Names go in as
// lower case because Exists lowers the name it looks up.
bool ListName(const File::DirectoryEntry* entry) {
    static_cast<std::set<std::string>*>(entry->context)->insert(Lower(entry->name));
    return true;
}

// Whether the folder holds an entry of that name (letter case ignored, as paths are found).
bool Exists(const char* folder, const std::string& name) {
    // Without a scan, as when GetVersionedExecutablePath is called outside a table build, the disk
    // is asked each time and nothing is remembered.
    if (!t_scan)
        return File::GetKind(String::FormatBuffer("%s/%s", folder, name.c_str())) != File::kKindNone;
    auto listing = t_scan->listings.find(folder);
    if (listing == t_scan->listings.end()) {
        // The empty set is stored before the folder is read, so a folder that is missing or empty
        // is remembered too and is not read again during this build.
        listing = t_scan->listings.emplace(folder, std::set<std::string>()).first;
        (void)File::EnumerateDirectory(folder, &listing->second, &ListName, false);  // a missing folder lists nothing
    }
    return listing->second.count(Lower(name)) != 0;
}

bool HasPatchArchive(const char* folder, const void*) {
    return Exists(folder, "patch.KM2Archive");
}

bool HasLocalePatchArchive(const char* folder, const void* locale) {
    return Exists(folder, Format("patch-%s.KM2Archive", static_cast<const char*>(locale)));
}

bool HasExecutable(const char* folder, const void*) {
    return Exists(folder, kExecutable);
}

// Passed through the enumeration's context pointer: it takes the predicate and its argument in to
// CollectBaseFolder and brings the numbers of the accepted folders back out.
struct BaseFolderSearch {
    BaseFolderPredicate predicate;
    const void* argument;
    std::vector<long> numbers;
};

// Enumeration callback for SearchBaseFolders. The name is tested before the predicate, so the
// predicate, which may read a folder, runs only for directories called "Base<N>".
bool CollectBaseFolder(const File::DirectoryEntry* entry) {
    BaseFolderSearch* search = static_cast<BaseFolderSearch*>(entry->context);
    long number = 0;
    if (!entry->isDirectory || !MatchBaseFolderName(entry->name, number))
        return true;
    const std::string full = Join(entry->directory, entry->name);
    if (search->predicate(full.c_str(), search->argument))
        search->numbers.push_back(number);
    return true;
}

// Adds one "1Plr" blueprint. When a Base folder with a patch archive exists, the four campaigns
// inside that archive are added first and the four plain paths after them, eight locators in all;
// otherwise there are just the four plain ones.
void MakeCampaignBlueprint(uint32_t productIndex, const RegistryPath& record, const char* program,
                           ComponentBlueprints& out) {
    ComponentBlueprint* blueprint = new ComponentBlueprint(StringToCode(program), StringToCode("1Plr"), nullptr);
    std::string folder;
    if (FindLatestBaseFolder(productIndex, folder, &HasPatchArchive, nullptr)) {
        const std::string archive = Format("%s/patch.KM2Archive", folder.c_str());
        for (const char* campaign : kCampaigns)
            blueprint->AddLocator(KM2Locator(record, Format("%s#%s", archive.c_str(), campaign), kDecodeFolderXml));
    }
    for (const char* campaign : kCampaigns)
        blueprint->AddLocator(KM2Locator(record, campaign, kDecodeFolderXml));
    out.push_back(blueprint);
}

// Adds nothing when no Base folder holds the executable, so the length of the table depends on
// what is installed.
void MakeExecutableBlueprint(uint32_t productIndex, const RegistryPath& record, const char* program,
                             ComponentBlueprints& out) {
    std::string path;
    if (!GetVersionedExecutablePath(productIndex, path))
        return;
    out.push_back(new ComponentBlueprint(StringToCode(program), StringToCode("Win"),
                                         KM2Locator(record, path, kDecodeResourceXml)));
}

// One blueprint for each locale, with that locale's code as the component. For "deDE" the plain
// path is "Mods/Core.KM2Mod/deDE.KM2Data"; a patch found in folder F puts
// "F/patch-deDE.KM2Archive#Mods/Core.KM2Mod/deDE.KM2Data" ahead of it.
void AddModBlueprints(uint32_t productIndex, const RegistryPath& record, const char* program,
                      ComponentBlueprints& out) {
    for (const char* locale : kKM2Locales) {
        const std::string mod = Format("Mods/Core.KM2Mod/%s.KM2Data", locale);
        ComponentBlueprint* blueprint = new ComponentBlueprint(StringToCode(program), StringToCode(locale), nullptr);
        std::string folder;
        // Searched separately for each locale, because the newest folder with a patch for one
        // locale need not have one for another.
        if (FindLatestBaseFolder(productIndex, folder, &HasLocalePatchArchive, locale))
            blueprint->AddLocator(KM2Locator(
                record, Format("%s/patch-%s.KM2Archive#%s", folder.c_str(), locale, mod.c_str()), kDecodeFolderXml));
        blueprint->AddLocator(KM2Locator(record, mod, kDecodeFolderXml));
        out.push_back(blueprint);
    }
}

// The newest "Base<N>" folder of the first version folder with one for which the predicate holds.
bool SearchBaseFolders(uint32_t productIndex, std::string& out, BaseFolderPredicate predicate, const void* argument) {
    // The order of the version folders outranks the number: if the first holds Base5 and the
    // second Base9, the answer is the Base5 folder. The second is looked at only when nothing in
    // the first passes the predicate.
    for (const std::string& versions : GetVersionsFolder(productIndex)) {
        std::string install;
        if (!GetKM2InstallPathRecord().Read(install))
            continue;
        BaseFolderSearch search{predicate, argument, {}};
        const std::string folder = Join(install, versions);
        (void)File::EnumerateDirectory(folder.c_str(), &search, &CollectBaseFolder,
                                       false);  // a missing folder has none
        if (search.numbers.empty())
            continue;
        // The numbers are compared as numbers, not as text: from 9, 10 and 7 the last after
        // sorting is 10, whereas by name "Base9" would come after "Base10".
        std::sort(search.numbers.begin(), search.numbers.end());
        char base[32];
        String::Format(base, sizeof(base), "%s%d", "Base", static_cast<int>(search.numbers.back()));
        // The result starts at the version folder and leaves out the install path, as the locators
        // take paths relative to the install folder.
        out = Join(versions, base);
        return true;
    }
    out.clear();
    return false;
}

}  // namespace

// The number is set to 0 before the match is examined, so a name that does not match also leaves
// 0. Only when the pattern cannot be compiled is it left untouched. The pattern is compiled and
// freed on each call.
bool MatchBaseFolderName(const char* name, long& number) {
    int error = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* pattern = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("^Base(\\d+)*$"), PCRE2_ZERO_TERMINATED,
                                        PCRE2_CASELESS, &error, &errorOffset, nullptr);
    if (!pattern)
        return false;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern, nullptr);
    const int result =
        match ? pcre2_match(pattern, reinterpret_cast<PCRE2_SPTR>(name), PCRE2_ZERO_TERMINATED, 0, 0, match, nullptr)
              : -1;
    number = 0;
    // A result of 2 or more means that the digit group took part. For "base123" its offsets are 4
    // and 7, which gives 123; a bare "Base" returns 1 and keeps the number at 0.
    if (result >= 2) {
        const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match);
        if (offsets[2] != PCRE2_UNSET)
            number = std::strtol(std::string(name + offsets[2], name + offsets[3]).c_str(), nullptr, 10);
    }
    pcre2_match_data_free(match);
    pcre2_code_free(pattern);
    return result >= 1;
}

// Brings the shared record up to date and returns a copy, so a record fetched earlier does not see
// later overrides. The key is replaced only while it still equals kGameKey; after that, another
// SetKM2RegistryKey has no effect until ResetKM2InstallPathRecord.
RegistryPath GetKM2InstallPathRecord() {
    KM2State& state = State();
    if (!state.keyOverride.empty() && state.record.key == kGameKey) {
        state.record.source = RegistryPath::kLocalMachine;
        state.record.key = state.keyOverride;
        state.record.valueName = kInstallPathValue;
    }
    // An empty override is passed over here, so a path applied earlier stays in the record.
    // ApplyKM2InstallPath copies the override even when it is empty and can thus remove it.
    if (!state.pathOverride.empty() && state.pathOverride != state.record.fixedText)
        state.record.fixedText = state.pathOverride;
    return state.record;
}

// Only stores the text; the record changes at the next GetKM2InstallPathRecord or
// ApplyKM2InstallPath. A null path counts as empty.
void SetKM2InstallPath(const char* path) {
    std::string text = path ? path : "";
    std::replace(text.begin(), text.end(), '/', '\\');
    State().pathOverride = text.substr(0, kInstallPathLength);
}

// The game's key and the backslash take 20 of the 79 characters, so at most 59 characters of the
// suffix are kept.
void SetKM2RegistryKey(const char* suffix) {
    State().keyOverride = (std::string(kGameKey) + "\\" + (suffix ? suffix : "")).substr(0, kRegistryKeyLength);
}

void ApplyKM2InstallPath() {
    State().record.fixedText = State().pathOverride;
}

void ResetKM2InstallPathRecord() {
    State() = KM2State();
}

// The order is the order of the search: the test product looks in its own folder first and falls
// back to the common one.
std::vector<std::string> GetVersionsFolder(uint32_t productIndex) {
    if (productIndex == BlueprintRegistry::kProductKelmspireTest)
        return {"Test/Versions", "Versions"};
    return {"Versions"};
}

// During a table build each search is done once and its answer reused; outside one, the disk is
// searched on every call. When nothing is found, out is empty and the result is false.
bool FindLatestBaseFolder(uint32_t productIndex, std::string& out, BaseFolderPredicate predicate,
                          const void* argument) {
    if (!t_scan)
        return SearchBaseFolders(productIndex, out, predicate, argument);
    // The argument is compared by address, not by text. This works for locales because both
    // programs pass the same pointers from kKM2Locales, so the second program finds the answers of
    // the first.
    const auto key = std::make_tuple(productIndex, predicate, argument);
    auto known = t_scan->searches.find(key);
    if (known == t_scan->searches.end()) {
        std::string found;
        if (!SearchBaseFolders(productIndex, found, predicate, argument))
            found.clear();
        // A failed search is stored as an empty string, which keeps it from being repeated as
        // well.
        known = t_scan->searches.emplace(key, found).first;
    }
    out = known->second;
    return !out.empty();
}

// The folder is chosen by the presence of the executable, so it can be a different Base folder
// from the one that supplies the patch archives.
bool GetVersionedExecutablePath(uint32_t productIndex, std::string& out) {
    std::string folder;
    if (!FindLatestBaseFolder(productIndex, folder, &HasExecutable, nullptr)) {
        out.clear();
        return false;
    }
    out = Join(folder, kExecutable);
    return true;
}

bool GetCoreModDataPath(std::string& out) {
    const RegistryPathLocator locator(GetKM2InstallPathRecord(), RegistryPathLocator::kNoAlternate,
                                      "Mods/Core.KM2Mod/Base.KM2Data", kDecodeFolderXml, 0);
    return locator.GetPath(out);
}

namespace {

// Each program gives one campaign blueprint, fourteen locale blueprints and, if found, one for the
// executable. With the three shared ones at the end that makes 33 blueprints, or 35 with
// executables.
void BuildKM2Table(uint32_t productIndex, ComponentBlueprints& out) {
    const RegistryPath record = GetKM2InstallPathRecord();
    for (const char* program : kKM2Programs) {
        MakeCampaignBlueprint(productIndex, record, program, out);
        MakeExecutableBlueprint(productIndex, record, program, out);
        AddModBlueprints(productIndex, record, program, out);
    }
    const bool test = productIndex == BlueprintRegistry::kProductKelmspireTest;
    ComponentBlueprint* data = new ComponentBlueprint(StringToCode("Kmor"), StringToCode("base"), nullptr);
    // For the test product the test files are added ahead of the common ones, which stay in the
    // list after them.
    if (test)
        data->AddLocator(KM2Locator(record, "Test/Kettlemoor/Kettlemoor-patch.TNK", kDecodeFolderXml));
    data->AddLocator(KM2Locator(record, "Kettlemoor/Kettlemoor-patch.TNK", kDecodeFolderXml));
    data->AddLocator(KM2Locator(record, "Kettlemoor/Kettlemoor.TNK", kDecodeFolderXml));
    out.push_back(data);
    ComponentBlueprint* library = new ComponentBlueprint(StringToCode("Kmor"), StringToCode("Win"), nullptr);
    if (test)
        library->AddLocator(KM2Locator(record, "Test/Support/Kettlemoor.dll", kDecodeResourceXmlLibrary));
    library->AddLocator(KM2Locator(record, "Support/Kettlemoor.dll", kDecodeResourceXmlLibrary));
    out.push_back(library);
    out.push_back(new ComponentBlueprint(StringToCode("Tool"), StringToCode("Win"),
                                         KM2Locator(record, "Support/tools.TNK", kDecodeFolderXml),
                                         KM2Locator(record, "Kelmspire II.exe", kDecodeResourceXml)));
}

}  // namespace

void BuildKM2Blueprints(uint32_t productIndex, ComponentBlueprints& out) {
    TableScan scan;
    TableScan* outer = t_scan;
    // The scan is a local object, so the pointer has to be put back before this function returns.
    // Restoring the previous value, not null, lets a build run inside another on the same thread.
    t_scan = &scan;
    BuildKM2Table(productIndex, out);
    t_scan = outer;
}

// The product index is not used. Each of the three programs gives one "Game" blueprint and ten
// locale blueprints, which with the two shared ones at the end makes 35.
void BuildDmlBlueprints(uint32_t, ComponentBlueprints& out) {
    const RegistryPath record(RegistryPath::kCurrentUser, kInstallPathValue, "Dunmoral");
    for (const char* program : kDmlPrograms) {
        out.push_back(new ComponentBlueprint(StringToCode(program), StringToCode("Game"),
                                             DmlLocator(record, "Dml.exe", kDecodeResourceXml),
                                             DmlLocator(record, "Dml.exe", kDecodeGameBuild)));
        for (const char* locale : kDmlLocales) {
            out.push_back(new ComponentBlueprint(
                StringToCode(program), StringToCode(locale),
                DmlLocator(record, Format("Data/%s/patch-%s-2.TNK", locale, locale), kDecodeFolderXml),
                DmlLocator(record, Format("Data/%s/patch-%s.TNK", locale, locale), kDecodeFolderXml),
                DmlLocator(record, Format("Data/%s/locale-%s.TNK", locale, locale), kDecodeFolderXml)));
        }
    }
    out.push_back(new ComponentBlueprint(StringToCode("Tool"), StringToCode("Win"),
                                         DmlLocator(record, "Data/tools.TNK", kDecodeFolderXml),
                                         DmlLocator(record, "Launcher.exe", kDecodeResourceXml)));
    out.push_back(new ComponentBlueprint(StringToCode("Kmor"), StringToCode("Win"),
                                         DmlLocator(record, "Kettlemoor.dll", kDecodeResourceXmlLibrary)));
}

}  // namespace Version
