#pragma once
// The section of a generated patch script that rebuilds the backup archive of the "base" locale
// from the lines the hard-disk scan collected: copies out of the old backup, then files of the
// data archive, then loose files. UI thread, start-up.
#include <array>
#include <list>
#include <map>
#include <string>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/LineWriter.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchRecords.h"

namespace PatchScript {

using PendingLineMap = std::multimap<std::string, PendingLine, PatchKeyLess>;
using PendingLineList = std::list<PendingLine>;

struct BackupLines {
    std::array<bool, kLocaleSlots> backupFound = {};  // the slot's backup archive holds files
    std::array<PendingLineMap, kLocaleSlots> backupCopyLines;
    PendingLineList backupSourced;
    PendingLineList baseSourced;
    PendingLineList diskSourced;
};

// installFolder ends with a separator.
InstallerStatus WriteBackupRebuild(LineWriter& writer, const LocaleCodeTable& locales, const std::string& installFolder,
                                   const PatchCommand& command, const BackupLines& lines);

}  // namespace PatchScript
