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
// Replays a backup onto the archive file at the path. True when there was nothing to replay or
// the replay succeeded; a backup that is incomplete, used up or belongs to another archive is
// never replayed.
bool RestoreWriteCacheBackup(const char* archivePath);

}  // namespace Halvorix::Tarnok
