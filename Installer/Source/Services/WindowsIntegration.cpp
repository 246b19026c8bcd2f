/*
 * Connects the installer to Windows: shell links, Games Explorer, the firewall, uninstall entries
 * in the registry, folder permissions, Windows Defender and drive types. Texts arrive as UTF-8 and
 * are widened just before a system call, and paths are mostly turned to backslashes on the way.
 * Small owner types release COM objects, strings and registry keys on every return path. Failures
 * come back as an HRESULT, a Windows error code, a reason text or an InstallerStatus, depending on
 * the layer. The DirectX set-up and the message dialog are hooks that other code has to register
 * before they do anything.
 */
#include "Services/WindowsIntegration.h"

#include "Services/InstallServices.h"
#include "Services/InstallLocation.h"
#include "Services/ShellFolders.h"
#include "Services/TextUtils.h"
#include "Platform/File/Acl.h"
#include "Platform/File/Drives.h"
#include "Platform/Net/Firewall.h"
#include "Platform/Shell/GameExplorer.h"
#include "Platform/Core/Library.h"
#include "Platform/Registry/Registry.h"
#include "Platform/Shell/Shell.h"
#include "Platform/System/Version.h"
#include "Platform/Shell/ShellLink.h"
#include "Platform/Shell/ShellObjects.h"
#include "Services/Localization.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

// Kept as UTF-8 because UpdateUninstallDisplayVersion appends the product name to it before
// widening; the cache key below goes to the wide API as it stands.
const char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const char16_t kArpCacheKey[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";
// Users may change the entry they install (the first entry), as the publisher's uninstaller
// expects; the registry records it.
const char16_t kUninstallEntrySecurity[] =
    u"D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)";
// Serves both as the Publisher value and as the folder name that GrantUsersAccessToGameFolders
// looks for, so changing it also changes which folders receive permissions.
const char kMaker[] = "Halvorix Entertainment";

// Releases a COM interface when it goes out of scope.
template <class T>
class Held {
public:
    ~Held() {
        if (m_object)
            m_object->Release();
    }
    // Out and Any hand out the raw slot without releasing what it holds, so each Held should be
    // filled once only. Any serves the calls that return an interface through a void**.
    T** Out() { return &m_object; }
    void** Any() { return reinterpret_cast<void**>(&m_object); }
    T* operator->() const { return m_object; }
    T* Get() const { return m_object; }

private:
    T* m_object = nullptr;
};

// Owns a BSTR made from UTF-8 text, for COM methods that require one. Copying is forbidden because
// two owners would free the same string. Get returns null when the allocation failed, which
// callers can test.
class Text {
public:
    explicit Text(const std::string& text)
        : m_text(SysAllocString(reinterpret_cast<const OLECHAR*>(Utf8ToWide(text).c_str()))) {}
    ~Text() { SysFreeString(m_text); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR Get() const { return m_text; }

private:
    BSTR m_text;
};

std::string HresultText(HRESULT result) {
    // Eight hex digits with leading zeros, so E_FAIL reads 0x80004005.
    return FormatString("0x%08X", unsigned(result));
}

// Writes one shell link; the reason of a failure in reason.
bool WriteShellLink(const std::string& target, const std::string& shortcut, const std::string& arguments,
                    const std::string& workingFolder, const std::string& description, std::string& reason) {
    // COM must already be initialised on the calling thread, since nothing here does it. One
    // HRESULT runs through all steps: after the first failure the rest are skipped, and that first
    // code becomes the reason.
    Held<IShellLinkW> link;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.Any());
    // The widened temporary lives until the end of the full expression, which covers the call that
    // reads its c_str().
    const auto wide = [](const std::string& text) { return Utf8ToWide(text); };
    if (SUCCEEDED(result))
        result = link->SetPath(wide(target).c_str());
    // Empty optional texts are not set at all, so the link keeps its defaults for them.
    if (SUCCEEDED(result) && !arguments.empty())
        result = link->SetArguments(wide(arguments).c_str());
    if (SUCCEEDED(result) && !workingFolder.empty())
        result = link->SetWorkingDirectory(wide(ToBackslashes(workingFolder)).c_str());
    if (SUCCEEDED(result) && !description.empty())
        result = link->SetDescription(wide(description).c_str());
    Held<IPersistFile> file;
    // Saving goes through a second interface of the same link object. It has its own reference,
    // which file releases independently of link.
    if (SUCCEEDED(result))
        result = link->QueryInterface(IID_IPersistFile, file.Any());
    if (SUCCEEDED(result))
        result = file->Save(wide(shortcut).c_str(), TRUE);
    if (FAILED(result)) {
        reason = HresultText(result);
        return false;
    }
    return true;
}

bool CreateTaskShortcut(const GUID& instance, const char* kind, int32_t index, const std::string& name,
                        const std::string& target, const std::string& arguments, const std::string& workingFolder,
                        bool allUsers, std::string& reason) {
    // Steps for both task kinds: find the task folder for one user or all users, build the game's
    // numbered subfolder, create it, then write the link there. Each step fills reason when it
    // fails, so the caller can report it without knowing which step it was.
    std::string taskFolder;
    if (!GetKnownFolderPath(taskFolder, allUsers)) {
        reason = "no Games Explorer task folder";
        return false;
    }
    std::string guid = Platform::GuidToString(instance);
    // Removes the first and last characters, the braces, because GetGameTaskFolder puts its own
    // around the id.
    guid = guid.substr(1, guid.size() - 2);
    const std::string folder = GetGameTaskFolder(taskFolder, guid, kind, index);
    if (!File::CreateDirectoryPath(folder.c_str(), true)) {
        reason = "the folder " + folder + " cannot be made";
        return false;
    }
    // The folder already ends with a backslash, so the name is simply appended: index 0 and name
    // "Play" under "PlayTasks" end in "\PlayTasks\0\Play.lnk".
    return WriteShellLink(target, folder + name + ".lnk", arguments, workingFolder, std::string(), reason);
}

}  // namespace

InstallerStatus CreateShortcutWithStatus(const std::string& target, const std::string& shortcut,
                                         const std::string& tooltip, const std::string& shownAs) {
    std::string reason;
    // shownAs changes only the path quoted in the message; the link is still written to shortcut.
    const std::string shown = ToBackslashes(shownAs.empty() ? shortcut : shownAs);
    // The link starts in the target's own folder: "C:/Games/a.exe" gives the working folder
    // "C:\Games\". A failure becomes a warning that carries the reason, not an error.
    if (!WriteShellLink(ToBackslashes(target), shortcut, std::string(), GetFolderPart(target.c_str()), tooltip, reason))
        return InstallerStatus::Warning(
            FormatLocalized("{CouldntCreateShortcut%s} (%s)", shown.c_str(), reason.c_str()));
    return InstallerStatus::Message(FormatLocalized("{CreatedShortcut%s}", shown.c_str()));
}

bool GetKnownFolderPath(std::string& path, bool allUsers) {
    // Looks up the Games task folder only, the public one or the user's own. The shell allocates
    // the text, so it is copied into path and then freed with CoTaskMemFree. On failure path keeps
    // its old value.
    PWSTR found = nullptr;
    if (FAILED(SHGetKnownFolderPath(allUsers ? FOLDERID_PublicGameTasks : FOLDERID_GameTasks, 0, nullptr, &found)))
        return false;
    path = WideToUtf8(found);
    CoTaskMemFree(found);
    return true;
}

std::string GetGameTaskFolder(const std::string& taskFolder, const std::string& guidText, const char* kind,
                              int32_t index) {
    // Expects taskFolder without a trailing backslash and guidText without braces, and adds both.
    // The result ends with a backslash, which CreateTaskShortcut depends on when it appends the
    // file name.
    return FormatString("%s\\{%s}\\%s\\%d\\", taskFolder.c_str(), guidText.c_str(), kind, index);
}

bool CreateGamePlayTaskShortcut(const GUID& instance, int32_t index, const std::string& name, const std::string& target,
                                const std::string& arguments, const std::string& workingFolder, bool allUsers,
                                std::string& reason) {
    return CreateTaskShortcut(instance, "PlayTasks", index, name, ToBackslashes(target), arguments, workingFolder,
                              allUsers, reason);
}

bool CreateGameSupportTaskShortcut(const GUID& instance, int32_t index, const std::string& name,
                                   const std::string& target, bool allUsers, std::string& reason) {
    // The target is passed on unchanged, unlike in CreateGamePlayTaskShortcut, so a target that
    // needs its forward slashes, such as a web address, keeps them.
    return CreateTaskShortcut(instance, "SupportTasks", index, name, target, std::string(), std::string(), allUsers,
                              reason);
}

namespace {

// Runs the call on Games Explorer with COM initialised for its duration.
HRESULT WithGameExplorer(HRESULT (*call)(IGameExplorer& explorer, void* context), void* context) {
    // The callback is a plain function pointer, so callers can pass only lambdas without captures
    // and hand their data over through context. A failed initialisation returns at once, because
    // CoUninitialize must be matched only with a successful one; S_FALSE counts as success and is
    // matched too.
    const HRESULT initialized = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (FAILED(initialized))
        return initialized;
    HRESULT result = S_OK;
    {
        // The inner block makes the explorer release its object before CoUninitialize runs;
        // releasing it afterwards would call into COM after it was shut down.
        Held<IGameExplorer> explorer;
        result = CoCreateInstance(CLSID_GameExplorer, nullptr, CLSCTX_INPROC_SERVER, IID_IGameExplorer, explorer.Any());
        if (result == S_OK && explorer.Get())
            result = call(*explorer.Get(), context);
    }
    CoUninitialize();
    return result;
}

// Carries the arguments of GamesExplorerAddGame through the void* context. It holds references
// only, so it must not outlive that call; WithGameExplorer runs the callback before returning,
// which keeps them valid.
struct AddedGame {
    const std::string& definition;
    const std::string& installFolder;
    GUID& instance;
};

}  // namespace

HRESULT GamesExplorerAddGame(const std::string& definition, const std::string& installFolder, GUID& instance) {
    AddedGame game{definition, installFolder, instance};
    return WithGameExplorer(
        [](IGameExplorer& explorer, void* context) {
            AddedGame& added = *static_cast<AddedGame*>(context);
            Text path(ToBackslashes(added.definition));
            Text folder(ToBackslashes(added.installFolder));
            // The address leads to the caller's own GUID, so the id that Games Explorer assigns
            // reaches the caller directly.
            return explorer.AddGame(path.Get(), folder.Get(), GIS_ALL_USERS, &added.instance);
        },
        &game);
}

HRESULT GamesExplorerUpdateGame(const GUID& instance) {
    // The context pointer is not const, so a local copy is passed instead of casting away the
    // const of instance.
    GUID updated = instance;
    return WithGameExplorer(
        [](IGameExplorer& explorer, void* context) { return explorer.UpdateGame(*static_cast<GUID*>(context)); },
        &updated);
}

INetFwProfile* GetFirewallProfile(HRESULT& why) {
    // Walks from the firewall manager to the local policy to the current profile. COM must already
    // be initialised on this thread. The manager and policy are released on return, while the
    // profile comes back with a reference that the caller has to release. On failure the result is
    // null and why holds the code of the step that failed.
    Held<INetFwMgr> manager;
    Held<INetFwPolicy> policy;
    INetFwProfile* profile = nullptr;
    why = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, manager.Any());
    if (SUCCEEDED(why))
        why = manager->get_LocalPolicy(policy.Out());
    if (SUCCEEDED(why))
        why = policy->get_CurrentProfile(&profile);
    return SUCCEEDED(why) ? profile : nullptr;
}

HRESULT AuthorizeFirewallApplication(const char16_t* program, const char16_t* displayName) {
    if (!program || !displayName)
        return E_INVALIDARG;
    // Text takes UTF-8, so the wide arguments are converted back before it widens them again. Both
    // strings are checked before COM is initialised, so the early return has nothing to undo.
    Text path(WideToUtf8(program));
    Text name(WideToUtf8(displayName));
    if (!path.Get() || !name.Get())
        return E_OUTOFMEMORY;
    // Unlike WithGameExplorer, this carries on when initialisation fails, for instance because the
    // thread already uses another threading model. The flag remembers whether a matching
    // CoUninitialize is owed.
    const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    HRESULT result = S_OK;
    {
        // The block ends the life of all three interfaces before CoUninitialize. Writing through
        // Out() makes profile the owner of the reference that GetFirewallProfile returned.
        Held<INetFwProfile> profile;
        *profile.Out() = GetFirewallProfile(result);
        // A success code without a profile is turned into a failure, so the caller is not told
        // that the program was added.
        if (!profile.Get() && SUCCEEDED(result))
            result = E_FAIL;
        Held<INetFwAuthorizedApplications> applications;
        Held<INetFwAuthorizedApplication> application;
        if (profile.Get()) {
            result = profile->get_AuthorizedApplications(applications.Out());
            // The entry is filled in completely, image path and then name, before Add hands it to
            // the list; any failed step leaves the list untouched.
            if (SUCCEEDED(result))
                result = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                                          IID_INetFwAuthorizedApplication, application.Any());
            if (SUCCEEDED(result))
                result = application->put_ProcessImageFileName(path.Get());
            if (SUCCEEDED(result))
                result = application->put_Name(name.Get());
            if (SUCCEEDED(result))
                result = applications->Add(application.Get());
        }
    }
    if (initialized)
        CoUninitialize();
    return result;
}

HRESULT WindowsFirewallAddApplication(const std::string& program, const std::string& displayName) {
    // Both temporaries live until the call returns, so the pointers stay valid throughout.
    return AuthorizeFirewallApplication(Utf8ToWide(ToBackslashes(program)).c_str(), Utf8ToWide(displayName).c_str());
}

DWORD SetRegistryText(void* root, const std::string& key, const std::string& valueName, const std::string& text) {
    // Creates the key if it is missing, then writes one string value. root is an HKEY passed as
    // void*. The result is a Windows error code, with ERROR_SUCCESS for success, and comes from
    // whichever of the two steps failed.
    HKEY opened = nullptr;
    const std::u16string wideKey = Utf8ToWide(key);
    LONG error = RegCreateKeyExW(static_cast<HKEY>(root), wideKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &opened, nullptr);
    if (error != ERROR_SUCCESS)
        return DWORD(error);
    const std::u16string data = Utf8ToWide(text);
    const std::u16string name = Utf8ToWide(valueName);
    // An empty value name becomes null, which addresses the key's default value. The size is in
    // bytes and includes the terminator: "ab" takes (2 + 1) * 2 = 6.
    error = RegSetValueExW(opened, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()), DWORD((data.size() + 1) * sizeof(char16_t)));
    (void)RegCloseKey(opened);  // nothing is lost by a failed close of a key
    return DWORD(error);
}

namespace {

// Closes a registry key when it goes out of scope.
class Key {
public:
    ~Key() {
        if (m_key)
            (void)RegCloseKey(m_key);  // nothing is lost by a failed close of a key
    }
    HKEY* Out() { return &m_key; }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

LONG SetText(HKEY key, const char16_t* name, const std::string& text) {
    const std::u16string data = Utf8ToWide(text);
    // REG_SZ data is stored with its terminator, so even an empty text writes 2 bytes.
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          DWORD((data.size() + 1) * sizeof(char16_t)));
}

bool GetVersion(OSVERSIONINFOEXW& info) {
    info = OSVERSIONINFOEXW();
    // The size given is that of the shorter structure, so Windows fills only the fields both
    // share. The extra fields, such as the service pack numbers, stay zero and must not be relied
    // on by callers.
    info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
    return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info));
}

std::string SpecialFolder(int csidl, bool create) {
    WCHAR path[MAX_PATH] = {};
    // Only S_OK counts. S_FALSE, which reports a folder that does not exist, also gives an empty
    // text, so callers can test for empty. They add the trailing backslash themselves.
    if (SHGetFolderPathW(nullptr, csidl | (create ? CSIDL_FLAG_CREATE : 0), nullptr, SHGFP_TYPE_CURRENT, path) != S_OK)
        return std::string();
    return WideToUtf8(reinterpret_cast<const char16_t*>(path));
}

std::string Trimmed(const std::string& folder) {
    // Brings a folder to one form for comparison: "C:/Games//" becomes "C:\Games", and a drive
    // root "C:\" becomes "C:".
    return StripTrailingSlashes(ToBackslashes(folder));
}

bool SameFolder(const std::string& a, const std::string& b) {
    // Compares the spelling only, ignoring case, slash direction and trailing slashes; two
    // different paths that lead to the same folder count as different.
    return String::EqualsNoCase(Trimmed(a).c_str(), Trimmed(b).c_str());
}

// A folder that other programs' folders share: never granted anything.
bool IsSharedParent(const std::string& folder, const std::string& programFiles) {
    // The first test catches roots. "C:\" is trimmed to "C:", and 2 + 1 is not more than the 3
    // characters of the root "C:\", so it is shared; "C:\Games" gives 9 against 3 and is not.
    const std::string trimmed = Trimmed(folder);
    return trimmed.size() + 1 <= GetPathRoot(trimmed + "\\").size() || SameFolder(folder, programFiles) ||
           SameFolder(folder, GetCommonFilesFolder());
}

void GrantIfFolder(const std::string& folder, InstallerStatus& result) {
    // A folder that does not exist is no failure; there is simply nothing to grant.
    if (!File::IsDirectory(folder.c_str()) || GrantUsersFullAccess(Utf8ToWide(folder)))
        return;
    const InstallerStatus failed =
        InstallerStatus::Error(FormatString("Could not set permissions for folder %s", folder.c_str()));
    // Never replaces a more severe status with a milder one; of two equal failures the later one
    // is kept.
    if (failed.GetLevel() >= result.GetLevel())
        result = failed;
}

}  // namespace

bool IsWindowsNT() {
    OSVERSIONINFOEXW info;
    return GetVersion(info) && info.dwPlatformId >= VER_PLATFORM_WIN32_NT;
}

bool IsUserAdmin() {
    if (!IsWindowsNT())
        return true;
    // The stand-in keeps no tokens or group membership: the one right that makes an administrator
    // there is writing the machine's registry hive, as the launcher also asks.
    return Platform::IsRegistryMachineWritable();
}

bool IsWindows2000OrLater() {
    OSVERSIONINFOEXW info;
    // Windows 2000 is version 5.0, so XP (5.1) and Vista (6.0) pass, while NT 4 and Windows 98
    // (4.10) do not.
    return GetVersion(info) && info.dwMajorVersion >= 5;
}

std::string GetWindowsFolder() {
    return SpecialFolder(CSIDL_WINDOWS, false) + "\\";
}

std::string GetCommonFilesFolder() {
    const std::string common = SpecialFolder(CSIDL_PROGRAM_FILES_COMMON, true);
    // The fallback relies on GetProgramFilesFolder ending with a backslash. Both branches return a
    // path that ends with one.
    return common.empty() ? GetProgramFilesFolder() + "Common Files\\" : common + "\\";
}

std::string GetVirtualStorePath(const std::string& path) {
    if (!IsWindowsVistaOrLater())
        return std::string();
    const std::string local = SpecialFolder(CSIDL_LOCAL_APPDATA, true);
    // match points into path, so everything from "Program Files" on is kept and the drive is
    // dropped: "C:\Program Files\Game" becomes "VirtualStore\Program Files\Game" under the local
    // application data folder. A path without that text has no counterpart, and the result is
    // empty.
    const char* match = String::FindSubstringNoCase(path.c_str(), "Program Files", path.size());
    if (local.empty() || !match)
        return std::string();
    return FormatString("%s\\VirtualStore\\%s", local.c_str(), match);
}

std::string GetDefenderClientPath() {
    const std::string programFiles = SpecialFolder(CSIDL_PROGRAM_FILES, false);
    return programFiles.empty() ? std::string() : programFiles + "\\Windows Defender\\mpclient.dll";
}

bool WriteUninstallEntry(const std::string& product, const std::string& iconPath, const std::string& uninstallCommand,
                         const std::string& installFolder, const std::string& version, LONG& error) {
    // The system's Uninstall key is opened, or made where a fresh machine lacks it.
    Key parent;
    error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(kUninstallKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, parent.Out(), nullptr);
    if (error != ERROR_SUCCESS)
        return false;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kUninstallEntrySecurity, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        error = LONG(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES security = {};
    security.nLength = sizeof(security);
    // security only points at the descriptor, so the descriptor is freed after the key has been
    // created and not before.
    security.lpSecurityDescriptor = descriptor;
    security.bInheritHandle = FALSE;
    Key entry;
    const LONG created = RegCreateKeyExW(parent.Get(), Utf8ToWide(product).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_ALL_ACCESS, &security, entry.Out(), nullptr);
    (void)LocalFree(descriptor);  // always null
    if (created != ERROR_SUCCESS)
        return false;
    // The product name is both the key's name and the DisplayName. The uninstall command is put in
    // quotes as a whole, so that spaces in its path do not split it; it must therefore be a bare
    // path without arguments.
    const std::pair<const char16_t*, std::string> values[] = {
        {u"DisplayIcon", ToBackslashes(iconPath)},
        {u"DisplayName", product},
        {u"UninstallString", "\"" + ToBackslashes(uninstallCommand) + "\""},
        {u"Publisher", kMaker},
        {u"InstallLocation", ToBackslashes(installFolder)},
        {u"InstallSource", ToBackslashes(installFolder)},
        {u"DisplayVersion", version},
    };
    for (const auto& value : values)
        (void)SetText(entry.Get(), value.first, value.second);  // the entry stands with what could be written
    DeleteArpCacheEntry(product);
    return true;
}

bool UpdateUninstallDisplayVersion(const std::string& product, const std::string& version, LONG& error) {
    Key entry;
    const std::string path = std::string(kUninstallKey) + "\\" + product;
    // Opens the entry but never creates it, so a product that was not registered gives an error
    // instead of a half-filled entry. Only the right to set values is requested.
    error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Utf8ToWide(path).c_str(), 0, KEY_SET_VALUE, entry.Out());
    if (error != ERROR_SUCCESS)
        return false;
    error = SetText(entry.Get(), u"DisplayVersion", version);
    // The cached data is dropped even if the write failed; the result still reports the write
    // alone.
    DeleteArpCacheEntry(product);
    return error == ERROR_SUCCESS;
}

void DeleteArpCacheEntry(const std::string& product) {
    const std::u16string name = Utf8ToWide(product);
    // Clears the product's cached Add/Remove Programs data under both the machine and the user
    // hive, so that old data does not outlast a changed entry. A hive without the cache key is
    // skipped.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        Key cache;
        if (RegOpenKeyExW(root, kArpCacheKey, 0, DELETE, cache.Out()) == ERROR_SUCCESS)
            (void)RegDeleteKeyW(cache.Get(), name.c_str());  // a product never cached has nothing to delete
    }
}

InstallerStatus WriteAddRemoveProgramsEntry(const std::string& key, const std::string& iconPath,
                                            const std::string& uninstallerPath, const std::string& installLocation,
                                            const std::string& displayVersion) {
    LONG error = ERROR_SUCCESS;
    // error is filled by WriteUninstallEntry and appears in the warning, so the user sees the
    // Windows code beside the product key.
    if (WriteUninstallEntry(key, iconPath, uninstallerPath, installLocation, displayVersion, error))
        return InstallerStatus();
    return InstallerStatus::Warning(FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s} (Windows error %u)",
                                                    key.c_str(), unsigned(error)));
}

InstallerStatus WriteAddRemoveProgramsVersion(const std::string& key, const std::string& version) {
    LONG error = ERROR_SUCCESS;
    if (UpdateUninstallDisplayVersion(key, version, error))
        return InstallerStatus();
    // Built once because the same text goes to the installation log and into the returned warning.
    const std::string text = FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s} (Windows error %u)",
                                             key.c_str(), unsigned(error));
    AddInstallLogEntry(text);
    return InstallerStatus::Warning(text);
}

bool GrantUsersFullAccess(const std::u16string& path) {
    // Kept in a local, writable string because the trustee field takes a non-const pointer; it
    // must live until SetEntriesInAclW has read it.
    std::u16string trustee = u"BUILTIN\\Users";
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_ALL_ACCESS;
    // GRANT_ACCESS adds these rights to what the group already has, and the inheritance flags pass
    // them on to subfolders and files.
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = &trustee[0];
    // current points into descriptor and has no storage of its own, so descriptor may be freed
    // only after SetEntriesInAclW has merged the old list with the new entry. Writing the new
    // entry alone would lose the existing permissions.
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    PACL merged = nullptr;
    const DWORD set = SetEntriesInAclW(1, &access, current, &merged);
    (void)LocalFree(descriptor);  // always null
    if (set != ERROR_SUCCESS)
        return false;
    // The call takes a non-const name, hence the copy. Only the access list is written; owner and
    // group are passed as null and stay as they are.
    std::u16string name = path;
    const bool written = SetNamedSecurityInfoW(&name[0], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                               merged, nullptr) == ERROR_SUCCESS;
    (void)LocalFree(merged);  // always null
    return written;
}

InstallerStatus GrantUsersAccessToGameFolders() {
    // Collects the outcome for all folders: a failure on one does not stop the others, and
    // GrantIfFolder keeps the most severe status.
    InstallerStatus result;
    const std::string programFiles = SpecialFolder(CSIDL_PROGRAM_FILES, false);
    if (programFiles.empty())
        return InstallerStatus::Error("Could not find Program Files folder!");
    const std::string destination = HasInstallDestination() ? GetInstallFolder() : std::string();
    // The added backslash keeps "C:\Program Files (x86)\Game" from matching "C:\Program Files". A
    // game in "C:\Program Files\Game" is granted, one in "D:\Games" is left alone, and
    // IsSharedParent rules out Program Files and Common Files themselves.
    if (String::FindSubstringNoCase(destination.c_str(), (programFiles + "\\").c_str(), destination.size()) &&
        !IsSharedParent(destination, programFiles))
        GrantIfFolder(destination, result);
    GrantIfFolder(String::JoinPathToString(GetCommonFilesFolder(), kMaker), result);
    const std::string commonData = GetCommonAppDataFolder();
    if (!commonData.empty()) {
        GrantIfFolder(String::JoinPathToString(commonData, kMaker), result);
        GrantIfFolder(String::JoinPathToString(commonData, "Halvorix"), result);
    }
    return result;
}

InstallerStatus DeleteFileOrFolder(const std::string& path) {
    const uint32_t kind = File::GetKind(path.c_str());
    // The kind selects the matching delete call; a path that is neither a file nor a directory is
    // reported as an error, just like a failed delete.
    const bool deleted = (kind == File::kKindFile && File::Delete(path.c_str())) ||
                         (kind == File::kKindDirectory && File::RemoveDirectory(path.c_str()));
    if (deleted)
        return InstallerStatus();
    return InstallerStatus::Error(FormatLocalized("{ErrorDeletingFile%s}", ToBackslashes(path).c_str()));
}

bool EnableWindowsDefenderIf(bool expectOff, std::string& report) {
    report.clear();
    const std::string client = GetDefenderClientPath();
    HMODULE library = client.empty() ? nullptr : LoadLibraryW(Utf8ToWide(client).c_str());
    // Without a client library the function returns false and leaves report empty, which tells
    // this case apart from those that explain themselves.
    if (!library)
        return false;
    // Both entry points are looked up by name and checked before either is called, so a client
    // that lacks one of them changes nothing.
    const auto status = Platform::FromFarProc<DWORD(DWORD*)>(GetProcAddress(library, "WDStatus"));
    const auto enable = Platform::FromFarProc<DWORD(BOOL)>(GetProcAddress(library, "WDEnable"));
    bool switched = false;
    DWORD state = 0;
    if (!status || !enable) {
        report = "Windows Defender: its client lacks WDStatus or WDEnable; nothing was changed.";
    } else if (status(&state) != 0) {
        // The order of the tests matters: state means something only after status has returned 0.
        // With expectOff true, state 0 goes on to the switch, while state 1 just reports that
        // Defender is on.
        report = "Windows Defender: its state could not be read; nothing was changed.";
    } else if (state != (expectOff ? 0u : 1u)) {
        report = FormatString("Windows Defender is %s; nothing was changed.", state == 0 ? "off" : "on");
    } else {
        // Always TRUE: the installer never switches Windows Defender off.
        switched = enable(TRUE) == 0;
        if (!switched)
            report = "Windows Defender could not be switched on.";
        else
            report = state == 0 ? "Windows Defender was off and has been switched on."
                                : "Windows Defender is on and was asked to stay on.";
    }
    (void)FreeLibrary(library);  // loaded for this call only
    // True only when WDEnable was called and returned 0; in the other cases that got as far as
    // loading the client, report says why.
    return switched;
}

namespace {
DirectXSetup g_directXSetup = nullptr;
}  // namespace

void SetDirectXSetup(DirectXSetup setup) {
    // The pointer is stored without a lock, so it should be set before any thread can call
    // RunDirectXSetup.
    g_directXSetup = setup;
}

InstallerStatus RunDirectXSetup(uint32_t minimumMajor, uint32_t minimumMinor, const std::string& versionText,
                                bool& restart) {
    // Cleared first, so the caller finds a defined value even when no set-up is registered.
    restart = false;
    if (!g_directXSetup)
        return InstallerStatus::Error("The DirectX set-up is not available (RunDirectXSetup)");
    return g_directXSetup(minimumMajor, minimumMinor, versionText, restart);
}

namespace {
StatusMessageDialog g_dialog = nullptr;
}  // namespace

void SetStatusMessageDialog(StatusMessageDialog dialog) {
    g_dialog = dialog;
}

int ShowStatusMessage(const InstallerStatus& status, const std::string& title, const std::string& firstButton,
                      const std::string& secondButton) {
    // With no dialog registered nothing is shown and the result is 0.
    return g_dialog ? g_dialog(status, title, firstButton, secondButton) : 0;
}

bool IsRemovableOrCDDrive(const std::string& path) {
    // The length is tested first, so the indexing stays in range. Network paths, relative paths
    // and "E:/" with a forward slash are answered with false.
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\')
        return false;
    // GetDriveTypeW expects a root with its backslash, so "E:\Setup\a.exe" is cut to "E:\".
    const std::u16string root = Utf8ToWide(path.substr(0, 3));
    const UINT type = GetDriveTypeW(root.c_str());
    return type == DRIVE_REMOVABLE || type == DRIVE_CDROM;
}
