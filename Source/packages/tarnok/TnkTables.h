#pragma once
// Loading an archive's hash and block tables (once per archive) and resetting them after a
// failure, which leaves the archive open with no files.
#include <vector>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

// Loads the tables unless they are loaded; safe to call from several threads at once.
bool EnsureTablesLoaded(KArchive* archive);
void ResetTables(KArchive* archive);

// The structure the library's own changes keep (tables read from disk may break it): the hash
// table's size is a power of two, every live entry names an existing block, and no two live
// entries have the same name hashes, locale and platform. Checked in builds with checks
// after the hash table is rebuilt and before the write-back writes it.
void CheckTables(const KArchive* archive);
// What every change of the tables keeps, also for tables read from disk (their load checks it):
// the hash table's size is 0 or a power of two, and every live entry names an existing block.
// Checked when each change of the tables starts and ends.
void CheckTablesInvariant(const KArchive& archive);

// Whether `stored` bytes at `position` (from the archive start) can hold a table of `want` bytes.
bool TableFits(KArchive* archive, uint64_t position, uint64_t stored, uint64_t want);
// Where the block table's stored bytes end when no extended table follows it.
uint64_t WrittenBlockTableEnd(const ArchiveHeader& h);
// A table of `count` entries stored in `stored` bytes at `position`, read whole: plain when the
// sizes match, otherwise deciphered over its stored length and decompressed.
bool ReadWholeTable(KArchive* archive, uint64_t position, uint64_t stored, uint32_t count, uint32_t key,
                    std::vector<HashEntry>* out);
bool ReadWholeTable(KArchive* archive, uint64_t position, uint64_t stored, uint32_t count, uint32_t key,
                    std::vector<DiskBlockEntry>* out);

// Bytes a table may decompress to: compressed tables cannot grow without bound.
constexpr uint64_t kMaxTableEntries = 1u << 24;
constexpr uint64_t kMaxTableExpansion = 1032;

}  // namespace Halvorix::Tarnok
