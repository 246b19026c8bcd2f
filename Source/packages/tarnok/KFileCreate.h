#pragma once
// Creating new archives, and copying archived files into another archive: the fast copy moves
// the stored bytes, the slow copy reads the file decoded and writes it anew.
#include <cstdint>

#include "packages/tarnok/KFile.h"

struct ArchiveCreateSettings {
    uint32_t sectorSize;
    uint32_t value2;  // kept in the record; 0 from every caller
    uint8_t compressTables;
};

[[nodiscard]] bool KFileCreateArchive(const char* path, uint32_t value, uint32_t userDataSize, ArchiveHandle* out,
                                      const ArchiveCreateSettings* settings);
[[nodiscard]] bool KFileCreateArchiveOnIOUnit(KFileHandle* file, const char* name, uint32_t value,
                                              uint32_t userDataSize, ArchiveHandle* out,
                                              const ArchiveCreateSettings* settings);

[[nodiscard]] bool KFileCopyFile(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                                 uint32_t offsetLow, uint32_t offsetHigh);
[[nodiscard]] bool KFileCopyFileFastOnly(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                                         uint32_t offsetLow, uint32_t offsetHigh);
bool CanCopyFileFast(KFileHandle* source, ArchiveHandle target, uint32_t flags, uint32_t offsetLow,
                     uint32_t offsetHigh);
[[nodiscard]] bool InternalCopyFileSlow(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags,
                                        uint64_t offset);

namespace System_Tarnok {
[[nodiscard]] bool CopyFileFast(KFileHandle* source, ArchiveHandle target, const char* name, uint32_t flags);
}
