#pragma once
// Where the game is installed, and the checks that "patch.cmd" asks of it: versions of installed
// files and components, and the patch's language code. UI thread, start-up.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"

namespace Version {
class ComponentVersion;
}

// The installer's own folder when the game's executable lies there, else the folder the registry
// names; it becomes the install destination. Ends with '\'.
InstallerStatus FindExistingInstall(std::string& installFolder, std::string& uninstallerFolder);
std::string GetUninstallerFolder();
void SetUninstallerFolder(const std::string& folder);
std::string GetPatchDisplayName();

typedef bool (*VersionReader)(const char* path, Version::ComponentVersion* out);
typedef InstallerStatus (*VersionRule)(const char* name, const Version::ComponentVersion& installed,
                                       const Version::ComponentVersion& expected);

// "path expected mask" or "\"path\" expected mask": the file's version, masked, against the
// expected one. The path must stay inside the install folder.
// line names the condition's line of "patch.cmd" in a refusal.
InstallerStatus CompareVersion(const std::string& condition, const std::string& installFolder, VersionReader reader,
                               VersionRule rule, uint32_t line = 0);
// "Product.Component build": the installed component's first version number against the build.
InstallerStatus CompareComponentVersion(const std::string& condition, const std::string& installFolder,
                                        VersionRule rule);

InstallerStatus CheckVersionLessThan(const char* name, const Version::ComponentVersion& installed,
                                     const Version::ComponentVersion& expected);
InstallerStatus CheckVersionEqualTo(const char* name, const Version::ComponentVersion& installed,
                                    const Version::ComponentVersion& expected);
InstallerStatus CheckVersionNotEqualTo(const char* name, const Version::ComponentVersion& installed,
                                       const Version::ComponentVersion& expected);

// The first word of the value, four characters of it at most; fewer than four is an ERROR.
InstallerStatus SetLanguage(const std::string& value, char (&code)[5]);

// A path named by a patch's lists or "patch.cmd" stays inside the install folder: relative, no
// drive, no ".." name. The refusal names the file and the line.
InstallerStatus CheckPatchPath(const char* file, uint32_t line, const std::string& path);
// A path that names a file or folder of the game to patch, revert or delete: as CheckPatchPath,
// and it names something inside the install folder, not the folder itself (an empty path, ".",
// ".\" and the like would turn a delete of one entry into a delete of the whole game).
InstallerStatus CheckPatchTarget(const char* file, uint32_t line, const std::string& path);
