#pragma once
// Where the installer finds its own files: the fixed folder layout of its data archives, loose
// copies beside the program (which win), and the per-run temporary folder.
#include <string>

#include "Services/InstallerStatus.h"
#include "packages/tarnok/KFile.h"

// The folder of the running program, ending with '\'; start-up sets it.
const std::string& GetProgramFolder();
void SetProgramFolder(const std::string& folder);
// The bootstrap program: the "path" option when it names a file, else the running program.
const std::string& GetBootstrapEXE();
void SetBootstrapEXE(const std::string& path);

// The names of the data archive's layout, from the product definitions.
std::string GetProductBase();   // "InstallCD\{ProductCode}" or "InstallCD"
std::string GetLocaleFolder();  // the product base and "\{LocCode}", or the product base
std::string GetGlobalFolder();  // the product base and "\Global"

bool ArchiveContains(ArchiveHandle archive, const std::string& name);
// The name under which the archive holds the file, searched through the layout's candidates
// (patch locale, user locale, locale, global, product base); empty when none holds it.
std::string FindInArchive(ArchiveHandle archive, const std::string& name);

// A disk path for one of the installer's files: the program folder (by language, then plain)
// first, then the temporary folder, else the name itself; empty once status is a failure.
std::string FindInstallerDataFile(const std::string& name, InstallerStatus& status, bool unpack);
