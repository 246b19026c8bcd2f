/*
 * Carries out the installer's work on Windows itself, one free function per task. Paths and texts
 * arrive as UTF-8 and are widened just before the system call that needs them. The COM tasks share
 * two small owners, one for interface pointers and one for BSTRs; none of them initialises COM, so
 * the calling thread must have done that first. The shortcut functions all end in one link writer,
 * the uninstall entry functions in one registry setter. Helpers hand back an HRESULT, a Windows
 * error or a reason text, which the status functions build into their messages or the log. Only
 * the message dialog pointer is kept between calls.
 */
#include "Application/WindowsIntegration.h"

#include "Application/InstallLocation.h"
#include "Application/TextUtils.h"
#include "Platform/DirectXSetup.h"
#include "Platform/Drives.h"
#include "Platform/Firewall.h"
#include "Platform/GameExplorer.h"
#include "Platform/Registry.h"
#include "Platform/ShellLink.h"
#include "Platform/ShellObjects.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/Localization.h"
#include "System/File/File.h"
#include "System/String/String.h"

namespace {

// The trailing backslash lets a product key be appended directly. The root, HKEY_LOCAL_MACHINE, is
// passed separately to SetRegistryText.
const char kUninstallKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

// Releases a COM interface when it goes out of scope.
template <class T>
class Held {
public:
    // The pointer is still null when the creating call failed or was never reached, so the
    // functions below can return early from any step without cleaning up.
    ~Held() {
        if (m_object)
            m_object->Release();
    }
    // Out and Any both hand out the address for a call to fill, Any in the void** form that
    // CoCreateInstance and QueryInterface take. Use them on an empty holder: a pointer already
    // held would be overwritten without its Release.
    T** Out() { return &m_object; }
    void** Any() { return reinterpret_cast<void**>(&m_object); }
    T* operator->() const { return m_object; }
    T* Get() const { return m_object; }

private:
    T* m_object = nullptr;
};

// Owns a BSTR for the length of a COM call. SysAllocString copies the characters, so the temporary
// wide string may end with the constructor. When the allocation fails m_text is null, which
// SysFreeString accepts.
class Text {
public:
    explicit Text(const std::string& text)
        : m_text(SysAllocString(reinterpret_cast<const OLECHAR*>(Utf8ToWide(text).c_str()))) {}
    ~Text() { SysFreeString(m_text); }
    // A copy would hold the same BSTR, and both destructors would free it.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR Get() const { return m_text; }

private:
    BSTR m_text;
};

// The cast to unsigned gives the usual eight-digit form of an error: E_ACCESSDENIED becomes
// "0x80070005".
std::string HresultText(HRESULT result) {
    return FormatString("0x%08X", unsigned(result));
}

// Writes one shell link; the reason of a failure in reason.
bool WriteShellLink(const std::string& target, const std::string& shortcut, const std::string& arguments,
                    const std::string& workingFolder, const std::string& description, std::string& reason) {
    // Each step runs only while result is still a success, so the first failure skips the rest and
    // its code becomes the reason. Only the working folder has its slashes converted here; target
    // and shortcut are used as the caller passes them.
    Held<IShellLinkW> link;
    HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.Any());
    const auto wide = [](const std::string& text) { return Utf8ToWide(text); };
    if (SUCCEEDED(result))
        result = link->SetPath(wide(target).c_str());
    // Empty optional texts are not set at all, so the new link keeps its defaults for them.
    if (SUCCEEDED(result) && !arguments.empty())
        result = link->SetArguments(wide(arguments).c_str());
    if (SUCCEEDED(result) && !workingFolder.empty())
        result = link->SetWorkingDirectory(wide(ToBackslashes(workingFolder)).c_str());
    if (SUCCEEDED(result) && !description.empty())
        result = link->SetDescription(wide(description).c_str());
    // Another interface of the same link object. Until Save runs, everything set above exists in
    // memory only.
    Held<IPersistFile> file;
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

// Shared by play and support tasks. It stops at the first step that fails and puts the cause in
// reason; folders made before a failed link stay on the disk.
bool CreateTaskShortcut(const GUID& instance, const char* kind, int32_t index, const std::string& name,
                        const std::string& target, const std::string& arguments, const std::string& workingFolder,
                        bool allUsers, std::string& reason) {
    std::string taskFolder;
    if (!GetKnownFolderPath(taskFolder, allUsers)) {
        reason = "no Games Explorer task folder";
        return false;
    }
    std::string guid = Platform::GuidToString(instance);
    // Drops the first and last character, the braces, because GetGameTaskFolder puts its own
    // around the text; otherwise the folder would be named "{{...}}".
    guid = guid.substr(1, guid.size() - 2);
    const std::string folder = GetGameTaskFolder(taskFolder, guid, kind, index);
    // The folders must exist before the link is written, since saving a link does not make them.
    if (!File::CreateDirectoryPath(folder.c_str(), true)) {
        reason = "the folder " + folder + " cannot be made";
        return false;
    }
    // The folder already ends in a backslash, so the name follows directly: index 0 and name
    // "Play" end in "PlayTasks\0\Play.lnk".
    return WriteShellLink(target, folder + name + ".lnk", arguments, workingFolder, std::string(), reason);
}

}  // namespace

InstallerStatus CreateShortcutWithStatus(const std::string& target, const std::string& shortcut,
                                         const std::string& tooltip) {
    std::string reason;
    // The backslash form is for the messages; the link itself is written to shortcut as given.
    const std::string shown = ToBackslashes(shortcut);
    if (!WriteShellLink(ToBackslashes(target), shortcut, std::string(), GetFolderPart(target.c_str()), tooltip, reason))
        return InstallerStatus::Warning(
            FormatLocalized("{CouldntCreateShortcut%s} (%s)", shown.c_str(), reason.c_str()));
    return InstallerStatus::Message(FormatLocalized("{CreatedShortcut%s}", shown.c_str()));
}

bool GetKnownFolderPath(std::string& path, bool allUsers) {
    PWSTR found = nullptr;
    if (FAILED(SHGetKnownFolderPath(allUsers ? FOLDERID_PublicGameTasks : FOLDERID_GameTasks, 0, nullptr, &found)))
        return false;
    path = WideToUtf8(found);
    // The shell allocates the string for the caller, who frees it once the text is converted. On
    // failure path keeps its old value.
    CoTaskMemFree(found);
    return true;
}

std::string GetGameTaskFolder(const std::string& taskFolder, const std::string& guidText, const char* kind,
                              int32_t index) {
    // For example "C:\Tasks", "1234", "PlayTasks" and 2 give "C:\Tasks\{1234}\PlayTasks\2\".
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
    // The two empty strings are arguments and working folder, which WriteShellLink then leaves
    // unset.
    return CreateTaskShortcut(instance, "SupportTasks", index, name, target, std::string(), std::string(), allUsers,
                              reason);
}

HRESULT GamesExplorerAddGame(const std::string& definition, const std::string& installFolder, GUID& instance) {
    Held<IGameExplorer> explorer;
    HRESULT result =
        CoCreateInstance(CLSID_GameExplorer, nullptr, CLSCTX_INPROC_SERVER, IID_IGameExplorer, explorer.Any());
    if (FAILED(result))
        return result;
    // Named objects keep both BSTRs alive until AddGame has returned.
    Text path(ToBackslashes(definition));
    Text folder(ToBackslashes(installFolder));
    return explorer->AddGame(path.Get(), folder.Get(), GIS_ALL_USERS, &instance);
}

HRESULT GamesExplorerUpdateGame(const GUID& instance) {
    Held<IGameExplorer> explorer;
    const HRESULT result =
        CoCreateInstance(CLSID_GameExplorer, nullptr, CLSCTX_INPROC_SERVER, IID_IGameExplorer, explorer.Any());
    return FAILED(result) ? result : explorer->UpdateGame(instance);
}

HRESULT WindowsFirewallAddApplication(const std::string& program, const std::string& displayName) {
    // Each interface is obtained from the one before: manager, policy, profile, then the list of
    // applications. The new entry is created on its own and joins that list only at the end.
    Held<INetFwMgr> manager;
    Held<INetFwPolicy> policy;
    Held<INetFwProfile> profile;
    Held<INetFwAuthorizedApplications> applications;
    Held<INetFwAuthorizedApplication> application;
    HRESULT result = CoCreateInstance(CLSID_NetFwMgr, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwMgr, manager.Any());
    if (SUCCEEDED(result))
        result = manager->get_LocalPolicy(policy.Out());
    if (SUCCEEDED(result))
        result = policy->get_CurrentProfile(profile.Out());
    if (SUCCEEDED(result))
        result = profile->get_AuthorizedApplications(applications.Out());
    if (SUCCEEDED(result))
        result = CoCreateInstance(CLSID_NetFwAuthorizedApplication, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_INetFwAuthorizedApplication, application.Any());
    if (FAILED(result))
        return result;
    Text path(ToBackslashes(program));
    Text name(displayName);
    // The entry is filled in completely before Add, so a failed property leaves the firewall's
    // list unchanged.
    result = application->put_ProcessImageFileName(path.Get());
    if (SUCCEEDED(result))
        result = application->put_Name(name.Get());
    if (SUCCEEDED(result))
        result = application->put_Scope(NET_FW_SCOPE_ALL);
    if (SUCCEEDED(result))
        result = application->put_Enabled(VARIANT_TRUE);
    return FAILED(result) ? result : applications->Add(application.Get());
}

DWORD SetRegistryText(void* root, const std::string& key, const std::string& valueName, const std::string& text) {
    HKEY opened = nullptr;
    const std::u16string wideKey = Utf8ToWide(key);
    LONG error = RegCreateKeyExW(static_cast<HKEY>(root), wideKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, &opened, nullptr);
    if (error != ERROR_SUCCESS)
        return DWORD(error);
    const std::u16string data = Utf8ToWide(text);
    const std::u16string name = Utf8ToWide(valueName);
    // The size is in bytes and counts the terminating null, as REG_SZ expects: "1.0" is (3 + 1) *
    // 2 = 8 bytes.
    error = RegSetValueExW(opened, name.empty() ? nullptr : name.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(data.c_str()), DWORD((data.size() + 1) * sizeof(char16_t)));
    (void)RegCloseKey(opened);  // nothing is lost by a failed close of a key
    return DWORD(error);
}

InstallerStatus WriteAddRemoveProgramsEntry(const std::string& key, const std::string& iconPath,
                                            const std::string& uninstallerPath, const std::string& installLocation,
                                            const std::string& displayVersion) {
    const std::string entry = kUninstallKey + key;
    // The key doubles as the display name. The uninstaller's path is quoted so that one with
    // spaces is still read as a single program name.
    const std::pair<const char*, std::string> values[] = {
        {"DisplayName", key},
        {"DisplayIcon", ToBackslashes(iconPath)},
        {"UninstallString", "\"" + ToBackslashes(uninstallerPath) + "\""},
        {"InstallLocation", ToBackslashes(installLocation)},
        {"DisplayVersion", displayVersion},
    };
    // The first failure ends the loop with a warning; values already written remain in the
    // registry.
    for (const auto& value : values) {
        // Only an empty version is left out; the other values are written even when empty. Making
        // the right side a std::string compares the characters, not two pointers.
        if (value.second.empty() && value.first == std::string("DisplayVersion"))
            continue;
        if (const DWORD error = SetRegistryText(HKEY_LOCAL_MACHINE, entry, value.first, value.second)) {
            return InstallerStatus::Warning(FormatLocalized(
                "{Win32_CouldNotCreateAddRemoveProgramsEntry%s} (Windows error %u)", key.c_str(), unsigned(error)));
        }
    }
    return InstallerStatus();
}

InstallerStatus WriteAddRemoveProgramsVersion(const std::string& key, const std::string& version) {
    // The caller gets the same default status either way, so a failure here cannot stop the
    // installation.
    if (const DWORD error = SetRegistryText(HKEY_LOCAL_MACHINE, kUninstallKey + key, "DisplayVersion", version)) {
        AddInstallLogEntry(FormatString("The display version of \"%s\" could not be set (Windows error %u).",
                                        key.c_str(), unsigned(error)));
    }
    return InstallerStatus();
}

InstallerStatus RunDirectXSetup(uint32_t minimumMajor, uint32_t minimumMinor, const std::string& versionText,
                                bool& restart) {
    // Cleared first, so that the early return for a recent enough runtime also leaves a defined
    // answer.
    restart = false;
    DWORD version = 0;
    DWORD revision = 0;
    if (DirectXSetupGetVersion(&version, &revision)) {
        // The version packs major and minor into the high and low word: 0x00040009 is 4 and 9.
        // Against a minimum of 4.8 that passes through the minor comparison; a higher major passes
        // whatever its minor. The revision is not compared. When the query itself fails, the
        // set-up runs.
        const uint32_t major = version >> 16;
        const uint32_t minor = version & 0xFFFF;
        if (major > minimumMajor || (major == minimumMajor && minor >= minimumMinor))
            return InstallerStatus();
    }
    // Joined without a separator, so the bootstrap path has to end in one.
    std::u16string folder = Utf8ToWide(std::string(GetBootstrapPath()) + "DirectX");
    const INT result = DirectXSetupW(nullptr, &folder[0], DSETUP_DIRECTX);
    if (result == DSETUPERR_SUCCESS_RESTART)
        restart = true;
    // Errors are negative, while plain success is 0 and success with a restart is 1, so both
    // successes pass here.
    if (result >= DSETUPERR_SUCCESS)
        return InstallerStatus();
    if (result == DSETUPERR_USERHITCANCEL)
        return InstallerStatus::Cancel(std::string());
    return InstallerStatus::Error(
        FormatLocalized("{ErrorInstallingDirectX} %s (DirectX set-up error %d)", versionText.c_str(), int(result)));
}

namespace {
// Null until SetStatusMessageDialog is called; ShowStatusMessage then answers 0.
StatusMessageDialog g_dialog = nullptr;
}  // namespace

void SetStatusMessageDialog(StatusMessageDialog dialog) {
    g_dialog = dialog;
}

int ShowStatusMessage(const InstallerStatus& status, const std::string& title, const std::string& firstButton,
                      const std::string& secondButton) {
    return g_dialog ? g_dialog(status, title, firstButton, secondButton) : 0;
}

bool IsRemovableOrCDDrive(const std::string& path) {
    // Network paths, relative paths and forward slashes such as "D:/x" are answered false without
    // asking the system.
    if (path.size() < 3 || path[1] != ':' || path[2] != '\\')
        return false;
    // Only the root counts: "D:\Setup\a.exe" is asked about as "D:\".
    const std::u16string root = Utf8ToWide(path.substr(0, 3));
    const UINT type = GetDriveTypeW(root.c_str());
    return type == DRIVE_REMOVABLE || type == DRIVE_CDROM;
}

std::string QueryVolumeNameOnDrives(const std::string& title, const std::string& checkFile) {
    const DWORD drives = GetLogicalDrives();
    // Bit 0 of the mask is drive A, so C is tested with 1 << 2 = 4. Starting at C leaves out A and
    // B.
    for (char letter = 'C'; letter <= 'Z'; ++letter) {
        if (!(drives & (1u << (letter - 'A'))))
            continue;
        const std::string root = std::string(1, letter) + ":\\";
        const std::u16string wideRoot = Utf8ToWide(root);
        // A drive with no readable volume, such as an empty CD drive, fails the query and is
        // passed over. A volume without a label is passed over too, even when title is empty.
        WCHAR label[MAX_PATH] = {};
        if (!GetVolumeInformationW(reinterpret_cast<LPCWSTR>(wideRoot.c_str()), label, MAX_PATH, nullptr, nullptr,
                                   nullptr, nullptr, 0) ||
            label[0] == 0)
            continue;
        if (!title.empty() && String::CompareNoCase(WideToUtf8(label).c_str(), title.c_str()) != 0)
            continue;
        // A matching label alone is not enough: without the check file the search goes on to the
        // next drive.
        if (File::GetKind((root + checkFile).c_str()) != File::kKindNone)
            return root;
    }
    return std::string();
}
