#pragma once
// The command file "patch.cmd" of a patch archive: what the patch is (versions, index, language,
// type) and the conditions on the installed game that must hold before it may be applied. One
// PatchCommand per generation; a later file overwrites what it sets. UI thread, start-up.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"
#include "packages/tarnok/KFile.h"

namespace Version {
class ComponentRecord;
}

struct PatchCommand {
    int32_t patchIndex = 0;
    bool universal = false;
    std::string launcher;  // relative to the install folder
    std::string patchVersion;
    std::string component;
    std::string destBaseBuild;
    std::string sourceBaseBuild;
    std::string language;
    int32_t patchType = 0;  // 1 "RetailToPTR", 2 "PTRToPTR"
};

// What the command files set for the whole process; kept from one file and one start-up cycle to
// the next.
struct PatchProcessValues {
    std::string sourceVersion;
    std::string targetVersion;
    bool toolsPatch = false;  // cleared at the start of every command file
    bool ignoreBackup = false;
    bool fixFonts = false;
    std::string repairList;             // at most 259 characters
    std::string triedComponentFolders;  // "|"-separated ".All" folder names
};
PatchProcessValues& GetPatchProcessValues();

// Reads the command file from the archive (or the disk file of the option "externalpatchcmd").
// The archive must be a patch archive whose signature was checked (PatchArchive.h).
InstallerStatus ParsePatchCommand(const std::string& installFolder, ArchiveHandle archive, PatchCommand& command,
                                  const char* fileName);
// The same over text already read; fileName names it in messages.
InstallerStatus ParsePatchCommandText(const std::string& installFolder, const char* data, uint32_t size,
                                      PatchCommand& command, const char* fileName);

// The folder of the patch for one installed component inside the archive: its ".All" bundle
// (tried once per process) when that brings a newer version, else its versioned folder, else "".
std::string FindComponentPatchFolder(const std::string& installFolder, const Version::ComponentRecord& component,
                                     ArchiveHandle archive);
