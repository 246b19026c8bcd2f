/*
 * Gathers what the launcher has to know about the game: its paths, patch address, registry values,
 * locale and start. GetProduct creates the one KM2Product under a lock and first points the
 * version library at the game directory, from which the product builds its own paths too. The
 * edition switches the product type, the patch list name, the registry key and parts of the
 * addresses. The locale is looked up in the user's variables file, then in the core mod's archive,
 * then among the installed components. RunGame passes the starter program to LaunchProcess, which
 * puts the launcher's own arguments before the caller's.
 */
#include "Product/Product.h"

#include <memory>
#include <mutex>
#include <vector>

#include "App/Helpers.h"
#include "App/Locales.h"
#include "App/Paths.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Shell/Shell.h"
#include "Product/Edition.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/ProductBlueprints.h"
#include "System/File/File.h"
#include "System/Process/Process.h"
#include "System/String/String.h"
#include "Texts/LocalizedText.h"
#include "packages/tarnok/KFile.h"

namespace Launcher {

// Starts with a dot because GetPatchServer puts the portal name directly before it.
const char kPatchHostSuffix[] = ".patch.halvorix.example:1119/patch";

namespace {

const char kGameKey[] = "Kelmspire II Retail";
const char kLauncherProgram[] = "Kelmspire II.exe";
const char kDownloaderProgram[] = "HalvorixDownloader.exe";
const char kUpdaterProgram[] = "Halvorix Updater.exe";
// Limits only the launcher's own arguments; the extra ones are added after them without this
// check.
constexpr size_t kLaunchArgumentsCapacity = 1024;

// A value that cannot be loaded comes back as an empty string, so callers cannot tell a missing
// value from an empty one and treat both as "none".
std::string ReadValue(const std::string& key, const char* name, uint8_t flags) {
    char buffer[KREGCOMPAT_SHORT_BUFFER] = {};
    if (!KRegCompatLoadString(key.c_str(), name, flags, buffer, sizeof(buffer)))
        return std::string();
    return buffer;
}

std::unique_ptr<Product>& TheProduct() {
    static std::unique_ptr<Product> product;
    return product;
}

std::mutex& ProductLock() {
    static std::mutex lock;
    return lock;
}

// An empty path counts as missing, which lets callers pass on the empty result of a failed lookup.
bool Exists(const std::string& path) {
    return !path.empty() && File::GetKind(path.c_str()) != File::kKindNone;
}

// The extra arguments as a command line holds them: blanks separate outside quotes, and
// backslashes count only before a quote, so an argument that was quoted whole stays whole.
std::vector<std::string> SplitCommandLineArguments(const std::string& text) {
    std::vector<std::string> split;
    // A command line's first word is read by other rules: a placeholder takes its place.
    const String::WideBuffer line(("x " + text).c_str());
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(line.Get(), &count);
    if (!arguments)
        return split;
    // Starts at 1 to pass over the placeholder. An empty text leaves only that word, so the list
    // stays empty.
    for (int index = 1; index < count; ++index) {
        size_t units = 0;
        while (arguments[index][units])
            ++units;
        // One UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair needs four for
        // its two units, so three per unit plus the end mark is enough for any argument. Five
        // units, for example, get 16 bytes.
        std::vector<char> utf8(units * 3 + 1);
        (void)String::WideToUtf8Z(utf8.data(), utf8.size(), arguments[index]);
        split.emplace_back(utf8.data());
    }
    (void)LocalFree(arguments);
    return split;
}

// The launcher's own arguments, one a line, then the extra ones. An extra argument that is empty
// or holds a line break cannot be one line of that text: it is left out.
std::string BuildLaunchArguments(const std::string& extraArguments) {
    // With own arguments "-a" and "-b" and the extra text -x "c d", the result has four lines: -a,
    // -b, -x and c d. The quotes are gone by then, and the line break alone keeps "c d" one
    // argument.
    std::string text;
    System::Utf8Arguments arguments;
    if (System::GetUtf8Arguments(&arguments)) {
        for (int index = 1; index < arguments.count; ++index) {
            const std::string line = std::string(index > 1 ? "\n" : "") + arguments.values[index];
            // The first argument that would bring the text to 1024 characters ends the loop, so
            // the own part holds 1023 at most. An argument is never cut in half, and those after
            // the one that did not fit are left out as well.
            if (text.size() + line.size() >= kLaunchArgumentsCapacity)
                break;
            text += line;
        }
    }
    for (const std::string& argument : SplitCommandLineArguments(extraArguments)) {
        if (argument.empty() || argument.find('\n') != std::string::npos)
            continue;
        if (!text.empty())
            text += '\n';
        text += argument;
    }
    return text;
}

// The flag is kept apart from the code because an empty code is a valid cached answer: it means
// the lookup ran and found nothing.
struct LocaleCodeCache {
    std::mutex lock;
    bool known = false;
    std::string code;
};

LocaleCodeCache& LocaleCode() {
    static LocaleCodeCache cache;
    return cache;
}

// Takes the four characters after "LocaleIdData=" in the Variables.txt of the user's documents
// folder. They are not checked here; GetLocaleIndex looks them up in the locale table. A missing
// folder, file or marker gives an empty string.
std::string ReadUserVariablesLocale() {
    WCHAR folder[MAX_PATH] = {};
    // The call can also succeed with S_FALSE, when the folder is valid but does not exist, so only
    // S_OK counts.
    if (SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
        return std::string();
    char path[kPathCapacity] = {};
    String::WideToUtf8Z(path, sizeof(path), folder);
    const std::string text = ReadTextFile(CombinePath(CombinePath(path, "Kelmspire II"), "Variables.txt"));
    const std::string marker = "LocaleIdData=";
    const size_t found = text.find(marker);
    if (found == std::string::npos)
        return std::string();
    return text.substr(found + marker.size(), 4);
}

// Finds the locale by what is installed. It takes the product code from the game's binary, walks
// the blueprints of that product and turns each component code into a locale index. Components
// that stand for no locale are passed over, and the first locale component that is found installed
// decides, so the order of the blueprints matters when several languages are present.
int32_t LocaleOfInstalledComponents(Product& product) {
    const std::string program = product.GetBinaryProductCode();
    Version::ComponentBlueprints blueprints;
    Version::BuildKM2Blueprints(static_cast<uint32_t>(product.GetProductType()), blueprints);
    for (const Version::ComponentBlueprint* blueprint : blueprints) {
        if (!Version::CodeEqualsText(blueprint->GetProduct(), program.c_str()))
            continue;
        const int32_t index = LocaleComponentToIndex(Version::CodeToInt(blueprint->GetComponent()));
        if (index == kNoLocale)
            continue;
        Version::ComponentRecord* record = nullptr;
        if (blueprint->FindComponent(&record)) {
            // Only the fact that a record was found matters here; the record belongs to this
            // function and has to be freed.
            delete record;
            return index;
        }
    }
    return kNoLocale;
}

}  // namespace

// ---- Registry settings ----------------------------------------------------------------------

std::string KM2RegistrySettings::ReadInstallPath(uint8_t flags) {
    return ReadValue(GetKeyName(), "InstallPath", flags);
}

bool KM2RegistrySettings::WriteInstallPath(const std::string& value, uint8_t flags) {
    return KRegCompatSaveString(GetKeyName().c_str(), "InstallPath", flags, value.c_str(), false);
}

std::string KM2RegistrySettings::ReadGamePath(uint8_t flags) {
    return ReadValue(GetKeyName(), "GamePath", flags);
}

bool KM2RegistrySettings::WriteGamePath(const std::string& value, uint8_t flags) {
    return KRegCompatSaveString(GetKeyName().c_str(), "GamePath", flags, value.c_str(), false);
}

std::string KM2RegistrySettings::GetKeyName() {
    // Each demo has a subkey named after its install parameters, so its paths do not overwrite
    // those of the retail game.
    if (LauncherEdition::IsDemo())
        return std::string(kGameKey) + "\\" + LauncherEdition::GetInstallParams();
    return kGameKey;
}

uint8_t KM2RegistrySettings::GetFlags() {
    return KREGCOMPAT_MACHINE_ONLY;
}

// ---- The base's defaults ----------------------------------------------------------------------

std::string Product::GetPatchListName() {
    return "patchlist";
}

// Decodes the component records that the game's binary carries in its resources and takes the
// product code of the first one. No binary, a failed decode or an empty record list gives an empty
// string.
std::string Product::GetBinaryProductCode() {
    const std::string binary = GetGameBinaryPath();
    if (binary.empty())
        return std::string();
    Version::ComponentRecords records;
    const Version::AbsolutePathLocator locator(binary, Version::kDecodeResourceXml, 0);
    if (!locator.Decode(records) || records.empty())
        return std::string();
    return Version::CodeToString(records.front().GetProduct());
}

// ---- The game --------------------------------------------------------------------------------

bool KM2Product::IsGameInstalled() {
    return Exists(GetGameBinaryPath());
}

std::string KM2Product::GetGameDirectory() {
    return Launcher::GetGameDirectory();
}

// The version library picks the versioned executable for the product type, as a path relative to
// the game directory. The file is checked as well, so a path that is not empty named a file at the
// time of the call.
std::string KM2Product::GetGameBinaryPath() {
    std::string relative;
    if (!Version::GetVersionedExecutablePath(static_cast<uint32_t>(GetProductType()), relative))
        return std::string();
    const std::string path = CombinePath(GetGameDirectory(), relative);
    return File::IsFile(path.c_str()) ? path : std::string();
}

std::string KM2Product::GetPatchArchivePath() {
    return CombinePath(GetGameDirectory(), "km2-patch.TNK");
}

std::string KM2Product::GetBackupArchivePath() {
    return CombinePath(CombinePath(CombinePath(GetGameDirectory(), "Mods"), "Core.KM2Mod"), "Backup.TNK");
}

// A value in the realm list file wins. Otherwise the host is built from the last portal used, or
// from the locale code when no portal is stored. A portal "US" gives a host that starts with "US",
// or with "US-test" on the public test. The scheme is added to both kinds of value, so the realm
// list entry has to come without one.
std::string KM2Product::GetPatchServer() {
    std::string value;
    if (!ReadRealmListValue(value, GetPatchListName(), GetRealmListPath())) {
        std::string portal = GetLastPortal();
        if (portal.empty())
            portal = GetProductLocaleCode();
        value = portal + (LauncherEdition::IsPublicTest() ? "-test" : "") + kPatchHostSuffix;
    }
    return "http://" + value;
}

Version::BlueprintRegistry* KM2Product::GetComponentRegistry() {
    return Version::GetBlueprintRegistry(static_cast<uint32_t>(GetProductType()));
}

std::string KM2Product::GetRealmListName() {
    return "realmlist.stf";
}

std::string KM2Product::GetRealmListPath() {
    return CombinePath(CombinePath(GetGameDirectory(), "Support"), GetRealmListName());
}

std::string KM2Product::GetTitleKey() {
    return "KM2Title";
}

std::string KM2Product::FormatUpdateUrl(const std::string& host, const std::string& file) {
    char buffer[1024];
    String::Format(buffer, sizeof(buffer), "http://%s/update/km2/%s", host.c_str(), file.c_str());
    return buffer;
}

std::string KM2Product::GetLogoImageName() {
    return "logo.png";
}

std::string KM2Product::GetPatchListName() {
    return LauncherEdition::IsPublicTest() ? "ptrpatchlist" : "patchlist";
}

// Points into the product itself, so it must not be used after DeleteProduct.
ProductRegistrySettings* KM2Product::GetRegistrySettings() {
    return &m_settings;
}

bool KM2Product::RunGame(const std::string& arguments) {
    const char* support = LauncherEdition::IsPublicTest() ? "Test/Support" : "Support";
    const std::string start = CombinePath(CombinePath(GetGameDirectory(), support), "KM2Switcher.exe");
    // A missing starter is passed on as an empty path, which LaunchProcess answers with false.
    return LaunchProcess(File::IsFile(start.c_str()) ? start : std::string(), arguments);
}

bool KM2Product::IsGameRunning() {
    // The program is looked for by its full path, so without a binary on disk the answer is "not
    // running".
    const std::string binary = GetGameBinaryPath();
    return !binary.empty() && Process::IsProgramRunning(binary.c_str());
}

std::string KM2Product::GetBinaryProductCode() {
    return Product::GetBinaryProductCode();
}

// The number the version library's calls take to choose blueprints and executable: 2 for the
// public test, 1 for retail and the demo alike.
int32_t KM2Product::GetProductType() {
    return LauncherEdition::IsPublicTest() ? 2 : 1;
}

void KM2Product::CleanUpdatesDirectory() {
    const std::string folder = GetUpdatesDirectory();
    if (File::IsDirectory(folder.c_str()))
        (void)File::RemoveDirectoryRecursive(folder.c_str(), true);  // what stays is removed next time
}

std::string KM2Product::GetUpdatesDirectory() {
    return CombinePath(GetGameDirectory(), "Updates");
}

std::string KM2Product::GetDownloaderPath() {
    return CombinePath(CombinePath(GetGameDirectory(), "Support"), kDownloaderProgram);
}

std::string KM2Product::GetDownloaderRelativePath() {
    return std::string("Support/") + kDownloaderProgram;
}

std::string KM2Product::GetUpdaterPath() {
    return CombinePath(CombinePath(GetGameDirectory(), "Support"), kUpdaterProgram);
}

std::string KM2Product::GetUpdaterRelativePath() {
    return std::string("Support/") + kUpdaterProgram;
}

std::string KM2Product::GetGameExecutablePath() {
    return CombinePath(GetGameDirectory(), kLauncherProgram);
}

void KM2Product::RemoveStagedUpdater() {
    const std::string staged = CombinePath(GetUpdatesDirectory(), kUpdaterProgram);
    if (File::IsFile(staged.c_str()))
        (void)File::Delete(staged.c_str());  // a staged copy left behind is replaced by the next one
}

void KM2Product::MakeParentRelative(std::string& path) {
    path = CombinePath("..", path);
}

std::string KM2Product::GetPatchNotesUrl() {
    std::string url = GetLocalizedText("KM2PatchNoteURL");
    // The localized address may already carry a query: then the product is joined with "&",
    // otherwise it opens the query with "?". The type added below can therefore always use "&".
    url += url.find('?') == std::string::npos ? "?product=K2" : "&product=K2";
    if (LauncherEdition::IsDemo())
        url += "&type=demo";
    else if (LauncherEdition::IsPublicTest())
        url += "&type=ptr";
    return url;
}

void KM2Product::AddPatchArchives(std::vector<std::string>& list) {
    list.push_back(GetPatchArchivePath());
}

bool KM2Product::IsSupported(int32_t) {
    return true;
}

// The value -1 in m_localeIndex means "not computed". The product's code is asked for only when
// the variables file gives none. A code the locale table does not know is not tried again from the
// other source; the installed components decide then.
int32_t KM2Product::GetLocaleIndex() {
    if (m_localeIndex != -1)
        return m_localeIndex;
    std::string code = ReadUserVariablesLocale();
    if (code.empty())
        code = GetProductLocaleCode();
    int32_t index = code.empty() ? kNoLocale : LocaleCodeToIndex(code.c_str());
    if (index == kNoLocale)
        index = LocaleOfInstalledComponents(*this);
    m_localeIndex = index;
    return m_localeIndex;
}

// ---- Process-wide ----------------------------------------------------------------------------

Product* GetProduct() {
    std::lock_guard<std::mutex> hold(ProductLock());
    std::unique_ptr<Product>& product = TheProduct();
    if (!product) {
        // The version library looks for the game where the launcher is, whatever the registry says.
        Version::SetKM2InstallPath(Launcher::GetGameDirectory().c_str());
        // Both calls come before the product exists, so whoever holds a product can rely on the
        // path being applied. They run again when a product is created after DeleteProduct.
        Version::ApplyKM2InstallPath();
        product.reset(new KM2Product);
    }
    return product.get();
}

// Pointers from an earlier GetProduct are dangling after this. The cached locale code is kept
// apart from the product and survives; ResetProductLocaleCode clears it.
void DeleteProduct() {
    std::lock_guard<std::mutex> hold(ProductLock());
    TheProduct().reset();
}

bool LaunchProcess(const std::string& path, const std::string& extraArguments) {
    if (path.empty() || !File::IsFile(path.c_str()))
        return false;
    const std::string arguments = BuildLaunchArguments(extraArguments);
    return Process::Launch(path.c_str(), arguments.c_str(), nullptr, nullptr);
}

// The byte order mark FF FE selects UTF-16, low byte first; other text is taken byte by byte. The
// mark is converted along with the text and becomes three UTF-8 bytes, so the code starts at
// offset 3: the mark and "enUS" give seven bytes, of which the last four are returned. A text
// shorter than four characters is returned as it is.
std::string LocaleCodeOfText(const unsigned char* bytes, size_t size) {
    if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::u16string wide;
        for (size_t at = 0; at + 1 < size; at += 2)
            wide.push_back(static_cast<char16_t>(bytes[at] | (bytes[at + 1] << 8)));
        char utf8[64] = {};
        String::WideToUtf8Z(utf8, sizeof(utf8), reinterpret_cast<const WCHAR*>(wide.c_str()));
        const std::string text = utf8;
        return text.size() > 3 ? text.substr(3, 4) : std::string();
    }
    return std::string(reinterpret_cast<const char*>(bytes), size < 4 ? size : 4);
}

std::string GetProductLocaleCode() {
    (void)GetProduct();  // the version library looks in the game directory from then on
    LocaleCodeCache& cache = LocaleCode();
    // GetProduct has released its own lock by now, so this function never holds both.
    std::lock_guard<std::mutex> hold(cache.lock);
    if (cache.known)
        return cache.code;
    // Set before the lookup, so a failure is remembered too: without the archive or the file in
    // it, the code stays empty until ResetProductLocaleCode.
    cache.known = true;
    std::string archivePath;
    if (!Version::GetCoreModDataPath(archivePath))
        return cache.code;
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive))
        return cache.code;
    void* data = nullptr;
    uint64_t size = 0;
    if (KFileLoadFileData(archive, "ProductLocale.txt", &data, &size, 0, 0)) {
        // The code is copied out before the buffer is freed.
        cache.code = LocaleCodeOfText(static_cast<const unsigned char*>(data), static_cast<size_t>(size));
        KFileFreeFileData(data);
    }
    (void)KFileCloseArchive(archive);  // opened for reading only
    return cache.code;
}

void ResetProductLocaleCode() {
    LocaleCodeCache& cache = LocaleCode();
    std::lock_guard<std::mutex> hold(cache.lock);
    cache.known = false;
    cache.code.clear();
}

// The locale code is part of the value's name, so each locale has its own last portal.
std::string GetLastPortal() {
    const std::string name = "LastPortal-" + GetProductLocaleCode();
    return ReadValue("Kettlemoor\\K2", name.c_str(), KREGCOMPAT_USER_ONLY);
}

// For the key "patchlist", the line: set patchlist "host/patch" gives host/patch. Reading starts
// right after the blank behind the key, and both quotes are dropped on the way. The first key that
// stands alone decides: when its value is empty the result is false, and later occurrences are not
// looked at.
bool ReadRealmListValue(std::string& out, const std::string& key, const std::string& path) {
    const std::string text = ReadTextFile(path);
    if (key.empty())
        return false;
    // The key must stand alone: "patchlist" is not the end of "ptrpatchlist".
    for (size_t found = text.find(key); found != std::string::npos; found = text.find(key, found + 1)) {
        const size_t after = found + key.size();
        const bool startsAlone = found == 0 || String::FindChar(" \t\r\n\"", text[found - 1], 5) != nullptr;
        // A key at the very end of the text has no character after it and so no value; the size
        // test also keeps the next access in range.
        if (!startsAlone || after >= text.size() || String::FindChar(" \t=\"", text[after], 4) == nullptr)
            continue;
        std::string value;
        for (size_t at = after + 1; at < text.size(); ++at) {
            const char c = text[at];
            if (c == '\r' || c == '\n' || c == '\t' || c == ' ')
                break;
            if (c != '"')
                value.push_back(c);
        }
        out = value;
        return !value.empty();
    }
    return false;
}

}  // namespace Launcher
