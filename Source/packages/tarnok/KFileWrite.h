#pragma once
// Creating, removing and marking members, the hash-table growth and the write-back of an archive
// opened for writing or created new.
#include <cstdint>

#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFile.h"

// Creation options of KFileCreateFile (never stored in a block entry).
enum : uint32_t {
    KFILE_CREATE_REPLACE = 0x01,
    KFILE_CREATE_ON_DISK = 0x02,
    KFILE_CREATE_OPEN_OPTIONS = KFILE_FILE_READ_STORED | KFILE_FILE_LOCKED | KFILE_FILE_WRITE,  // taken to the open
};

// KFileRemoveFile results.
enum : uint32_t {
    KFILE_REMOVE_FAILED = 0,
    KFILE_REMOVED_FROM_ARCHIVE = 1,
    KFILE_DELETED_FROM_DISK = 2,
};

// A new member written through the returned handle. An encrypted member (block flags 0x000F0000)
// is written enciphered with its file key and must be compressed: a stored one fails with
// KFILE_ERROR_INVALID_PARAMETER.
[[nodiscard]] bool KFileCreateFile(ArchiveHandle handle, const char* name, uint64_t size, uint32_t flags,
                                   KFileHandle** out);
[[nodiscard]] uint32_t KFileRemoveFile(ArchiveHandle handle, const char* name, uint32_t flags);
[[nodiscard]] bool KFileCreateDeleteMarker(ArchiveHandle handle, const char* name);
[[nodiscard]] bool KFileIsDeleteMarker(ArchiveHandle handle, const char* name, uint32_t flags);
[[nodiscard]] bool KFileSetFileTime(KFileHandle* file, uint32_t low, uint32_t high);
[[nodiscard]] bool KFileSetFileTimeEx(KFileHandle* file, uint32_t low, uint32_t high);
// A new file through the file layer; fails when it exists unless flags has 0x01.
[[nodiscard]] bool KFileCreateIOUnit(const char* path, uint32_t flags, const char* value3, uint32_t value4,
                                     KFileHandle** out);

namespace Halvorix::Tarnok {

// The first-change preparation every modifying function runs (caller holds the archive's lock).
[[nodiscard]] bool PrepareArchiveForWriting(KArchive* archive);
// KFileCreateFile on an archive with an archive file, view prefix already applied.
[[nodiscard]] bool CreateArchiveFile(KArchive* archive, const char* name, uint64_t size, uint32_t flags,
                                     KFileHandle** out);
[[nodiscard]] bool KFileInsertHashEntry(KArchive* archive, const char* name, const BlockEntry& record);
[[nodiscard]] bool GrowHashTable(KArchive* archive, uint32_t size);
[[nodiscard]] bool RemoveEntry(KArchive* archive, const char* name);
// The close hook: writes the listfile, the attributes, the tables and the header.
[[nodiscard]] bool WriteArchiveChanges(KArchive* archive);
// Hash-table size the write-back uses for a block count.
uint32_t WriteBackHashSize(uint32_t blockCount);
// The header's sector-size shift: 0 below 1,024 bytes, else the halvings of size / 1,024, plus 1.
uint16_t SectorShift(uint32_t sectorSize);

// A member name that stays inside its folder when it becomes a disk path: relative, no drive,
// no ".." part.
bool IsContainedMemberPath(const char* name);

}  // namespace Halvorix::Tarnok
