#pragma once
// Patches and patch members for the archive tests.
#include "packages/tarnok/TnkTestWriter.h"

namespace TnkTest {

Bytes MD5Of(const Bytes& data);
// A "PTCH" patch from old to new (BSDIFF40: the common length as differences, the rest extra);
// its "MD5_" chunk holds the digests of old and new.
Bytes MakePatch(const Bytes& oldData, const Bytes& newData);
// The same in the run-length packing ("BSD0"): much smaller than the file when the two share
// most of their bytes.
Bytes MakePackedPatch(const Bytes& oldData, const Bytes& newData);
// The member bytes: the 28-byte header (patched size and digest, by default new's) and the patch.
Bytes PatchMember(const Bytes& patch, const Bytes& newData, Bytes digest = {});

}  // namespace TnkTest
