#pragma once
// Two small sections of the generated install script and the services the section writers
// share: the patch notes copied into the install folder, the clean-up of staging files an
// interrupted install left behind, the progress text before a run of files of one kind, and the
// one patch locale list of a generator run. UI thread, start-up.
#include <string>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/LineWriter.h"
#include "Patching/PatchRecords.h"

namespace PatchScript {

// Copies "Patch.html" and "Patch.txt" (from the disk or an open archive) to the install folder,
// which ends with a separator; each copy is nonfatal. Appends to the list and empties it.
InstallerStatus WritePatchNotes(LineWriter& writer, const std::string& installFolder, DiskPatchList& items);
// True with a new, escaped message when the extension differs (ignoring case) from the last one.
bool DescribeRepackProgress(std::string& lastExtension, const std::string& extension, bool migrating,
                            const std::string& containerPath, std::string& message);

// The run's list, built from the folder and entries of the first call.
InstallerStatus GetPatchLocaleList(LocaleCodeTable& out, const char* installFolder, const PatchEntryMap& entries);
void ReleasePatchLocaleList();

}  // namespace PatchScript
