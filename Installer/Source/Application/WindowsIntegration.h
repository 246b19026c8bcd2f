#pragma once
// The installer's Windows registrations: shell links, the Games Explorer and its task links, the
// firewall exception, the Add/Remove Programs entry, the DirectX runtime and the drive queries.
// Each goes through the system's own interfaces (Platform); failures carry the system's reason.
#include <cstdint>
#include <string>

#include "Application/InstallerStatus.h"
#include "Platform/Com.h"

// MESSAGE "{CreatedShortcut%s}" with the link's path, or WARNING "{CouldntCreateShortcut%s}" and
// the reason. The link's working folder is the target's folder.
InstallerStatus CreateShortcutWithStatus(const std::string& target, const std::string& shortcut,
                                         const std::string& tooltip);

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

// Authorises the program in the firewall's current profile.
HRESULT WindowsFirewallAddApplication(const std::string& program, const std::string& displayName);

// The product's uninstall entry below the machine's Uninstall key; WARNING
// "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" with the reason on failure.
InstallerStatus WriteAddRemoveProgramsEntry(const std::string& key, const std::string& iconPath,
                                            const std::string& uninstallerPath, const std::string& installLocation,
                                            const std::string& displayVersion);
// Sets the entry's display version; a failure goes to the install log only.
InstallerStatus WriteAddRemoveProgramsVersion(const std::string& key, const std::string& version);

// The installed DirectX runtime against the minimum; below it the set-up of the installer's
// "DirectX" folder runs. SUCCESS, ERROR, or CANCEL when the user stopped the set-up; restart
// says the set-up asks for a restart.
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
// "X:\" of the first drive from C to Z whose label equals title ignoring case (any label when
// title is empty) and on which the check file exists; empty when none.
std::string QueryVolumeNameOnDrives(const std::string& title, const std::string& checkFile);
