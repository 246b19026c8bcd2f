#pragma once
// The members that an archive's "(listfile)" names, each with its block record, found without
// loading the archive's tables: the listfile is read a piece of names at a time, and for each
// piece the hash and block tables are read a window at a time, so that what is held stays the
// same whatever the archive holds. For a caller that asks once for every name, as a listing does.
#include <functional>

#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkFormat.h"

namespace Halvorix::Tarnok {

// Calls `visit` for every name of the listfile, in its order, that the hash table holds (names
// without an entry, delete markers and the library's own members are left out, as the
// enumerator does), with the block record and the CRC-32 that "(attributes)" holds for it (file
// times, MD5 digests and delta flags stay 0). A byte 0x0D, 0x0A or 0 ends a name; a line longer
// than 1,023 bytes is no name. The tables are read as stored: changes not yet written back are
// not seen. Tables that cannot be read give no members, with the table load's message; a
// missing or unusable listfile gives none. False, with the last error, when the handle is not
// an archive's, or when the listfile, or a table after the first pass had read it, cannot be
// read: the names of the pieces before have been visited.
bool WalkListedMembers(ArchiveHandle handle,
                       const std::function<void(const char* name, const BlockEntry& entry)>& visit);

}  // namespace Halvorix::Tarnok
