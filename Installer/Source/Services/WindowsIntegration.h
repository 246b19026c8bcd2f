#pragma once
// The installer's Windows registrations: shell links, the Games Explorer and its task links, the
// firewall exception, the Add/Remove Programs entry, the DirectX runtime and the drive queries.
// Each goes through the system's own interfaces (Platform); failures carry the system's reason.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"
#include "Platform/Core/Com.h"
#include "Platform/Net/Firewall.h"

// MESSAGE "{CreatedShortcut%s}" with the link's path (or shownAs), or WARNING "{CouldntCreateShortcut%s}" and
// the reason. The link's working folder is the target's folder.
InstallerStatus CreateShortcutWithStatus(const std::string& target, const std::string& shortcut,
                                         const std::string& tooltip, const std::string& shownAs = std::string());

// The Games Explorer task folder of all users or of the current user, without a trailing
// separator; false when the system has none.
bool GetKnownFolderPath(std::string& path, bool allUsers);
// The task folder, "{GUID}", "PlayTasks" (or "SupportTasks") and the index, each followed by '\'.
std::string GetGameTaskFolder(const std::string& taskFolder, const std::string& guidText, const char* kind,
                              int32_t index);
// The link "<name>.lnk" in the task folder of the game's play (support) task index, its folders
// made; false, with the reason in reason, when it cannot be written. A support task's target is
// taken as it is (an address, say).
bool CreateGamePlayTaskShortcut(const GUID& instance, int32_t index, const std::string& name, const std::string& target,
                                const std::string& arguments, const std::string& workingFolder, bool allUsers,
                                std::string& reason);
bool CreateGameSupportTaskShortcut(const GUID& instance, int32_t index, const std::string& name,
                                   const std::string& target, bool allUsers, std::string& reason);

// IGameExplorer AddGame for all users and UpdateGame.
HRESULT GamesExplorerAddGame(const std::string& definition, const std::string& installFolder, GUID& instance);
HRESULT GamesExplorerUpdateGame(const GUID& instance);

// The current profile of the firewall's local policy (the caller releases it), or null with the
// failing step's result in why.
INetFwProfile* GetFirewallProfile(HRESULT& why);
// Authorises the program under the name in the current profile; the rule keeps the firewall's
// defaults (enabled, every scope). E_INVALIDARG for a null text, else the first failing step's
// result.
HRESULT AuthorizeFirewallApplication(const char16_t* program, const char16_t* displayName);
// The same with UTF-8 texts.
HRESULT WindowsFirewallAddApplication(const std::string& program, const std::string& displayName);

// Version tests of the running system (GetVersionExW).
bool IsWindowsNT();  // platform id 2 or more
bool IsWindows2000OrLater();

// True when the caller may administer the machine; always before Windows NT.
bool IsUserAdmin();

// The Windows folder, and Common Files (CSIDL_PROGRAM_FILES_COMMON, else Program Files +
// "Common Files\"), each ending in '\'.
std::string GetWindowsFolder();
std::string GetCommonFilesFolder();
// On Windows Vista or later, the VirtualStore counterpart of a path below a "Program Files"
// folder (matched ignoring case): the local application data folder, "\VirtualStore\" and the
// path from the match on; empty otherwise.
std::string GetVirtualStorePath(const std::string& path);
// Program Files + "\Windows Defender\mpclient.dll"; empty when Program Files cannot be found.
std::string GetDefenderClientPath();

// The product's Add/Remove Programs entry below the machine's Uninstall key, with its seven
// values; a key that is made gets a descriptor letting the Users group change it (recorded by
// the registry, see Platform/Registry/Registry.h), an existing one keeps its own. The uninstall command
// is written in quotes, so a path with blanks names one program. Then the product's cached
// entry goes (DeleteArpCacheEntry). False, with the system's error in error, when the key cannot
// be opened or made.
bool WriteUninstallEntry(const std::string& product, const std::string& iconPath, const std::string& uninstallCommand,
                         const std::string& installFolder, const std::string& version, LONG& error);
// The entry's DisplayVersion; false, with the system's error, when the entry is missing or the
// value cannot be written.
bool UpdateUninstallDisplayVersion(const std::string& product, const std::string& version, LONG& error);
// Deletes the product's key below "App Management\ARPCache" of the machine and of the user.
void DeleteArpCacheEntry(const std::string& product);
// WARNING "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" and the system's error when the entry
// cannot be written.
InstallerStatus WriteAddRemoveProgramsEntry(const std::string& key, const std::string& iconPath,
                                            const std::string& uninstallerPath, const std::string& installLocation,
                                            const std::string& displayVersion);
// WARNING with the same text when the version cannot be set; the install log has it too.
InstallerStatus WriteAddRemoveProgramsVersion(const std::string& key, const std::string& version);

// Merges a grant of full control to the Users group, inherited by files and folders, into the
// path's access list. The stand-in records the list beside the path; host permissions stay.
bool GrantUsersFullAccess(const std::u16string& path);
// Grants it on the install destination when it lies below Program Files, and on the maker's
// folders under Common Files and the common application data, each when it exists. A shared parent
// (Program Files or Common Files itself, a drive root) is never granted anything. ERROR "Could
// not set permissions for folder %s" for the last that failed.
InstallerStatus GrantUsersAccessToGameFolders();

// Deletes a file, or a folder that is empty: SUCCESS, else ERROR "{ErrorDeletingFile%s}".
InstallerStatus DeleteFileOrFolder(const std::string& path);

// Switches Windows Defender on when its client reports it off (expectOff) or on (not
// expectOff) and never switches it off; true when it was switched on. report says what
// happened, empty when the system has no Defender client.
bool EnableWindowsDefenderIf(bool expectOff, std::string& report);

// The DirectX step of an install: the installer application sets it (it asks on the UI thread,
// with its own prompts, and the caller waits). SUCCESS, ERROR or CANCEL; restart says the set-up
// asks for a restart. ERROR while none is set.
using DirectXSetup = InstallerStatus (*)(uint32_t minimumMajor, uint32_t minimumMinor, const std::string& versionText,
                                         bool& restart);
void SetDirectXSetup(DirectXSetup setup);
InstallerStatus RunDirectXSetup(uint32_t minimumMajor, uint32_t minimumMinor, const std::string& versionText,
                                bool& restart);

// A key below the root made (or opened) and its value set as UTF-16 text (the default value for
// an empty name): ERROR_SUCCESS or the system's error.
DWORD SetRegistryText(void* root, const std::string& key, const std::string& valueName, const std::string& text);

// The status text in the message dialog with the title and two buttons: the number of the button
// chosen, 1 for the first. The installer application sets the dialog; without one no button is
// chosen (0).
using StatusMessageDialog = int (*)(const InstallerStatus& status, const std::string& title,
                                    const std::string& firstButton, const std::string& secondButton);
void SetStatusMessageDialog(StatusMessageDialog dialog);
int ShowStatusMessage(const InstallerStatus& status, const std::string& title, const std::string& firstButton,
                      const std::string& secondButton);

// "X:\..." on a removable or CD drive.
bool IsRemovableOrCDDrive(const std::string& path);
