#pragma once
// Space accounting of an archive's data area: where the next member goes and how many bytes are
// promised to members being written. Every function takes the archive's append lock.
#include <cstdint>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

uint64_t GetRemainingSpace(KArchive* archive);
bool ReserveSpace(KArchive* archive, uint64_t bytes);
uint64_t AllocateSpace(KArchive* archive, uint64_t bytes);
void TrimSpace(KArchive* archive, uint64_t position, uint64_t oldLength, uint64_t newLength);
// Returns the append position with the append lock held until EndAllocation.
uint64_t BeginAllocation(KArchive* archive);
void EndAllocation(KArchive* archive, uint64_t used, uint64_t unreserve);

// The block's record, or null when the index names none of the archive's blocks: the one bounds
// check of a block index. The caller holds the archive's lock while it uses the record.
BlockEntry* BlockAt(KArchive* archive, BlockIndex block);
// Copies a whole record into the archive's block table (nothing for an index outside it).
void SetBlockRecord(KArchive* archive, BlockIndex block, const BlockEntry& record);

}  // namespace Halvorix::Tarnok
