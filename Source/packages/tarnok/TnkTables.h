#pragma once
// Loading an archive's hash and block tables (once per archive) and resetting them after a
// failure, which leaves the archive open with no files.
#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

// Loads the tables unless they are loaded; safe to call from several threads at once.
bool EnsureTablesLoaded(KArchive* archive);
void ResetTables(KArchive* archive);

// Bytes a table may decompress to: compressed tables cannot grow without bound.
constexpr uint64_t kMaxTableEntries = 1u << 24;
constexpr uint64_t kMaxTableExpansion = 1032;

}  // namespace Halvorix::Tarnok
