#pragma once
// The write-cache backup "<archive>.writeCacheBackup": the archive's header and tail as they were
// before its first change, so that a crash or a failed write-back can be undone at the next open.
//
// Layout: the 32-byte record {u64 archive start, u32 header size, u32 0, u64 tail start,
// u32 tail length, u32 0}, the saved header, the saved tail, then an identity block that readers
// of the record alone never look at (see WriteCacheBackup.cpp). The record is written last.
#include <cstdint>
#include <string>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

std::string MakeWriteCacheBackupName(const std::string& archivePath);
// The disk path of the archive's file, empty for an archive that does not lie in a named file.
std::string ArchiveFilePath(KArchive* archive);

// Saves header and tail and makes them durable; the tail starts at tailStart. False leaves no
// backup behind.
bool SaveWriteCacheBackup(KArchive* archive, uint64_t tailStart);
// After a write-back that is on disk: marks the backup as used up and deletes it. False when
// neither reached the disk, so that the next open would still undo the change.
bool CommitWriteCacheBackup(const std::string& archivePath);
bool DeleteWriteCacheBackup(const std::string& archivePath);
// What an open found beside the archive.
enum class BackupFinding {
    kNone,       // no backup, or one that protects a change of this process still under way
    kReplayed,   // the archive is back as it was before the change
    kUsedUp,     // the change it guarded is on disk
    kKeptAside,  // unusable: moved to a name of its own beside the archive and reported
    kPending,    // left in place for the next open (the archive or the backup could not be read)
};

// Replays a backup onto the archive file at the path: a complete backup of the layout above that
// belongs to the archive, or one that is exactly the record, header and tail, when the archive's
// header shows that a change was under way. Any other backup is kept aside. Nothing is deleted:
// SettleWriteCacheBackup does that once the archive has opened.
BackupFinding RestoreWriteCacheBackup(const char* archivePath);
void SettleWriteCacheBackup(const char* archivePath, BackupFinding finding);

}  // namespace Halvorix::Tarnok
