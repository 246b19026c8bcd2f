#pragma once
// What the backup archive of a locale holds: its file names (with '\' separators) and sizes,
// kept per locale code for the process, and the hard-disk files that the backup can serve as the
// old copies of a patch. UI thread, start-up.
#include <cstdint>
#include <map>
#include <string>

#include "Services/InstallerStatus.h"
#include "Patching/PatchRecords.h"

namespace PatchScript {

using ArchiveContents = std::map<std::string, uint32_t>;  // byte-wise name order

// Replaces the code's contents with the files of the archive; a file that cannot be opened or
// sized is left out.
InstallerStatus ScanArchiveContents(const std::string& archivePath, const char* code);
// The contents last scanned for the code; null before any scan of it got that far.
const ArchiveContents* GetArchiveContents(const char* code);
// Every file of the backup sets found and is marked in the hard-disk files (added with the code
// when no file of the code or "base" has its name) with the backup's size.
InstallerStatus FindHdFilesInBackup(const std::string& archivePath, const char* code, bool& found, HdFileMap& files);

}  // namespace PatchScript
