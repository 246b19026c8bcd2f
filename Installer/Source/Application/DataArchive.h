#pragma once
// The installer's data archive ("tome"): the archive appended to the program, or one of the
// archives beside it, which holds the symbol tables, the install script and the installer's
// files. Nothing is read from it before its strong signature verified with the built-in key.
#include <string>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/InstallerFile.h"

constexpr uint32_t kDataArchivePriority = 1000;

// Opens the first tome that opens and holds "patch.cmd" or "Localization.xml" (or the archive
// that "optout" or the first "patchlist" entry names); the archive stays empty when none does.
// An archive whose signature fails is refused with an ERROR that names it.
InstallerStatus OpenDataArchive(TNKArchive& archive, std::string& path);
// The path that OpenDataArchive settled on; empty before.
const std::string& GetDataArchivePath();
void SetDataArchivePath(const std::string& path);
// Opens that archive again (the install script is read from it), checking it again.
InstallerStatus ReopenDataArchive(TNKArchive& archive);
// The strong signature with the built-in key.
InstallerStatus VerifyDataArchive(ArchiveHandle archive, const std::string& path);
