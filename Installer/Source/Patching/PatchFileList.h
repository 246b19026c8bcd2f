#pragma once
// The patch-script generator's entry: finds the patch archives, reads their "patch.cmd", chooses
// what this start-up cycle applies (a single patch, or the component patches of a bundle, one
// cycle at a time) and writes "InstallerFileList.xml" into the installer's temporary folder.
// The install engine then runs that script like any other. UI thread, start-up.
#include <cstdint>
#include <string>
#include <vector>

#include "Services/InstallerStatus.h"
#include "Patching/PatchCommand.h"
#include "packages/tarnok/KFile.h"

// The whole generation; every patch archive it opened is closed again when it returns. With no
// patch archive that opens it is the ERROR of the last one that did not.
InstallerStatus GeneratePatchFileList();

// Reads the lists of the archives, scans the installed game and writes the script. Old files are
// read under installFolder, new ones written under foundInstallFolder (both end with '\'). The
// archives are closed on every return, once the patch notes were looked up in them.
InstallerStatus WritePatchFileList(int32_t campaignCount, const std::string& installFolder, PatchCommand command,
                                   const std::string& foundInstallFolder, std::vector<ArchiveHandle> archives);

// The version text the progress shows for this run (the target of the patch chosen last).
const std::string& GetPatchDisplayVersion();
// The folder, inside the bundle, of the last component patch a cycle of this process chose.
const std::string& GetAppliedComponentFolder();
// Between test runs: forgets both.
void ResetPatchFileListState();
