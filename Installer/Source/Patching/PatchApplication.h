#pragma once
// The installer's side of applying patches: one patch to one buffer, and whether a patch needs
// the old file at all. The patch engine reads the formats; here the old file is checked before
// the patch is applied and the new file after it, against the digests the patch carries, so a
// damaged patch, a wrong old file or bytes that are no patch never become the item.
#include <cstdint>
#include <string>

#include "Services/InstallerStatus.h"
#include "System/Memory/Buffer.h"

namespace Halvorix::Patch {
class Patch;
}

using ByteBuffer = Halvorix::Util::Buffer<0, unsigned char>;

// The patch job's call: ApplyPatchToBuffer with its buffers.
InstallerStatus ApplyPatchForJob(const std::string& fileName, const uint8_t* oldData, uint32_t oldSize,
                                 const uint8_t* patch, uint32_t patchSize, ByteBuffer& output);
// The new file in output; fileName is the game file it makes, for the messages. Bytes that are
// no patch are an ERROR; a patch that makes an empty file leaves output as it was.
InstallerStatus ApplyPatchToBuffer(const std::string& fileName, const uint8_t* patch, uint32_t patchSize,
                                   ByteBuffer& output, const uint8_t* oldData, uint32_t oldSize);

namespace KVUpdate {
// By the patch's transform; output already has the new file's size.
InstallerStatus PTCApply(const std::string& fileName, Halvorix::Patch::Patch& patch, ByteBuffer& output,
                         const uint8_t* oldData, uint32_t oldSize);
}  // namespace KVUpdate

InstallerStatus PTCApply_BSDiff(const std::string& fileName, Halvorix::Patch::Patch& patch, ByteBuffer& output,
                                const uint8_t* oldData, uint32_t oldSize);

// False for "COPY" and "CPOG" patches and for bytes that are no patch (whose application fails
// without reading an old file); true for the others.
bool PatchNeedsOldFile(const uint8_t* bytes, uint32_t size);

// Checks made data against the digest the patch carries for it; SUCCESS when it carries none.
InstallerStatus VerifyPatchResult(const std::string& fileName, Halvorix::Patch::Patch& patch, const uint8_t* data,
                                  uint32_t size);
