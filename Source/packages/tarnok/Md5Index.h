#pragma once
// The archive's index from the MD5 digest of a member's data to its block, for lookups by digest.
// Built from the block records on first need; blocks that share a digest are found as the first.
#include <cstdint>

#include "packages/tarnok/ArchiveRegistry.h"

namespace Halvorix::Tarnok {

void BuildMD5Index(KArchive* archive);
// The first block whose digest is `md5`, -1 when none.
BlockIndex FindBlockByMD5(KArchive* archive, const uint8_t md5[16]);
// The block table changed: the next lookup builds the index again.
void InvalidateMD5Index(KArchive* archive);
// A table with no blocks needs no building.
void MarkMD5IndexBuilt(KArchive* archive);

}  // namespace Halvorix::Tarnok
