#pragma once
// Where the installer runs and installs: its own folder, its command-line options, the install
// destination, and the install folders the registry names. UI thread, start-up.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"

// The installer's own folder, ending with a separator: the executable's folder unless set.
const char* GetBootstrapPath();
void SetBootstrapPath(const std::string& folder);  // a separator is added when missing

// The value of a command-line option by name ("externalpatchcmd", "forceincremental", ...);
// empty when absent. Start-up sets them; an empty value removes one.
std::string GetOptionString(const char* name);
void SetOptionString(const char* name, const std::string& value);

// The install folder: where the product goes. Start-up sets the default location; the
// "destination" option, or the existing install that a patch updates, names the destination,
// and only a named destination lets the install start by itself.
const std::string& GetInstallFolder();
bool HasInstallDestination();
void SetInstallFolder(const std::string& folder);       // the default: no destination named
void SetInstallDestination(const std::string& folder);  // named
void ClearInstallFolder();                              // between installs; a named one stays named

// Where a product goes when nothing else says so: "{Win32_BaseInstallLocation}" of the product
// data, else the Program Files folder; then "{AppendToInstallLocation}" appended directly with
// backslashes and a trailing '\'.
std::string GetBaseInstallLocation();
std::string GetDefaultInstallLocation();

const char* GetGameExecutableName();  // "Kelmspire II.exe"
int32_t GetProductPatchIndex();       // 1

// How many consecutive generations of the common data archives the game folder holds, plus one
// ("Data\common.TNK", then "-2", then "-3", each in the folder or the one above it): 1 to 4.
// Probed on the first call and kept for the process, whatever folder a later call names.
int32_t GetExistingGameDataLevel(const char* gameFolder);
int32_t ProbeGameDataLevel(const char* gameFolder);  // the probe itself, uncached

// The longest start of the path that names an existing folder, cut after a separator; the
// path's root, unchecked, when none does (empty for a relative path).
std::string FindExistingFolder(const char* path);
// SUCCESS while the folder that holds the path has at least the required bytes free; else ERROR
// with the message key formatted with the item, the free and the required size.
InstallerStatus CheckDiskSpace(const char* path, const char* itemName, const char* messageKey, uint64_t required);
bool IsWindowsVistaOrLater();

// The text value through the registry layer when it names an existing file or folder, with
// backslashes and, for a folder, a trailing '\'; otherwise empty.
std::string ReadRegistryFolder(const char* key, const char* valueName, uint8_t flags);
// The folder or file that a registry value names; the key text is the key, '\' and the value
// name. Empty when there is none.
std::string FindOriginalInstallPath(const std::string& keyText, uint8_t flags);
