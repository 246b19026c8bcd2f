#pragma once
// Archives of the legacy patch path: the game's archives and the update archives whose locale
// folders hold patch members, written by the archive library itself so that their members carry
// the digests the patch layer finds an old file by.
#include <string>
#include <vector>

#include "packages/tarnok/TnkTestWriter.h"

namespace PatchFixtures {

// The archive at the host path (made anew, its folders too); with sign the strong signature of
// the test key goes behind it.
bool WriteLibraryArchive(const std::string& path, const std::vector<TnkTest::Member>& members, bool sign);
// A member of the update archive that patches old into new.
TnkTest::Member PatchMemberOf(const std::string& name, const TnkTest::Bytes& oldData, const TnkTest::Bytes& newData);

}  // namespace PatchFixtures
