#pragma once
// Where the current version of each patched file lives: for every locale the patch touches, the
// game's data archives and installed patch archives of that locale are opened, each patch entry
// learns the archive that holds its file (by the archive's path relative to the install folder,
// an interned text), and files that newer installed patch archives carry but no list names get
// entries of their own. The archives are closed again before each locale's scan returns. UI thread.
#include <string>

#include "Services/InstallerStatus.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchRecords.h"

namespace PatchScript {

// installFolder ends with a separator.
InstallerStatus FindSourceFiles(const std::string& installFolder, PatchEntryMap& entries, const PatchCommand& command);
InstallerStatus ScanComponentArchives(const char* code, const std::string& installFolder, PatchEntryMap& entries,
                                      const PatchCommand& command);
// Looks the entries of the pass (and of the code, unless it is empty) up among the open archives
// that this scan tagged; always SUCCESS.
InstallerStatus LocateTargetFiles(const char* code, const std::string& installFolder, PatchEntryMap& entries,
                                  bool revertPass);
// Empty matches all; "base" the shared archives, "kmor" the service's, any other code the
// per-locale ones.
bool MatchesArchiveComponent(bool perLocale, bool service, const char* code);

}  // namespace PatchScript
