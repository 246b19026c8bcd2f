#pragma once
// The section of a generated patch script that patches plain files under the install folder:
// old copies read from the backup archive, from the files on disk or from the base component
// archive. What it writes leaves the entry map (reverted "base" files stay for later slots), and
// it collects the lines with which the backup archive is rebuilt afterwards. UI thread, start-up.
#include <string>

#include "Services/InstallerStatus.h"
#include "Patching/BackupRebuild.h"
#include "ScriptEngine/LineWriter.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchRecords.h"

namespace PatchScript {

// Both folders end with a separator: new files are written under foundInstallFolder, old ones
// read from installFolder. lines.backupFound comes from FindHdFilesInBackup.
InstallerStatus WriteHardDiskPatches(LineWriter& writer, const std::string& foundInstallFolder,
                                     const LocaleCodeTable& locales, const std::string& installFolder,
                                     PatchEntryMap& entries, HdFileMap& hdFiles, DiskPatchList& diskPatches,
                                     BackupLines& lines, const PatchCommand& command);

}  // namespace PatchScript
