#pragma once
// The heart of a generated patch script: per locale of the patch, one `repack_into` that rebuilds
// the locale's patch archive under the install folder from delete markers, files migrated from
// older archives, whole files of the patch and patches applied to files of installed archives.
// Every entry written leaves the map, so what remains is what no section placed. UI thread.
#include <string>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/LineWriter.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchRecords.h"

namespace PatchScript {

// foundInstallFolder ends with a separator.
InstallerStatus WritePatchArchiveUpdates(LineWriter& writer, const std::string& foundInstallFolder,
                                         const LocaleCodeTable& locales, const PatchCommand& command,
                                         PatchEntryMap& entries);

}  // namespace PatchScript
