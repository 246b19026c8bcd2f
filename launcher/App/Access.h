#pragma once
// Who may change the game: the user's rights, UAC, the security descriptors the launcher gives
// the game folder and its registry key, and the write-access check before each patch round.
//
// The descriptors grant full access to administrators, the system and the creator only; users
// keep read access. Opening the folder or the machine-wide key to every user would let any
// account replace the game's programs, which the launcher then starts for everyone.
#include <cstdint>
#include <string>

namespace Launcher {

extern const char kGameFolderSddl[];
extern const char kGameKeySddl[];

bool IsUserAdministrator();
// "EnableLUA" under HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System": true
// unless it is a DWORD 0.
bool IsUacEnabled();
// Windows Vista or later.
bool IsVistaOrLater();
// Records the game folder's descriptor; false when the path does not exist.
bool GrantFileFullAccess(const std::string& path);
// The key "Software\Halvorix Entertainment\<name>" in HKCU or HKLM, created with the key
// descriptor when missing; false when it cannot be opened or created.
bool SecureRegistryKey(bool currentUser, const std::string& name);
// Flags 1 read, 2 write, 4 read. False when the key cannot be opened with that access.
bool CheckRegistryKeyAccess(bool currentUser, const std::string& name, uint32_t flags);
// Before a patch round: the game folder (the working directory) must be writable. Failures
// show their message; false means the round must not run.
bool CheckWriteAccess();

}  // namespace Launcher
