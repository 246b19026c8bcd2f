#pragma once
// Test-side makers of patches in this system's forms, and the converter between the BSDIFF40
// files of the bsdiff tool (bzip2 blocks, 8-byte integers) and the plain form the engine reads.
#include <cstdint>
#include <string>
#include <vector>

namespace PatchTest {

using Bytes = std::vector<uint8_t>;

struct Control {
    int64_t add;
    int64_t extra;
    int64_t seek;
};

// BSDIFF40 data as the engine reads it; newSize < 0 means the sum of the add and extra lengths.
Bytes MakeBSDiff40(const std::vector<Control>& controls, const Bytes& diff, const Bytes& extra, int64_t newSize = -1);
// The run-length packing whose leading word is the packed data's size plus headerAdjust.
Bytes PackRLE(const Bytes& data, uint32_t headerAdjust);

// A "PTCH" patch: PTCH, MD5_ (digest of the old data, then of the new data), XFRM.
Bytes MakePtchPatch(const Bytes& oldData, uint32_t sizeAfter, const Bytes& newData, uint32_t tag, const Bytes& payload);
// An old-style patch with the CRC-32 of the old data.
Bytes MakeLegacyPatch(uint8_t flag, const Bytes& oldData, uint32_t sizeAfter, const Bytes& payload);

// A file of the bsdiff tool in the engine's form; fails the current test on a malformed input.
Bytes ConvertToolPatch(const Bytes& toolPatch);
// The engine's form back into a file for the bspatch tool.
Bytes ConvertToToolPatch(const Bytes& plainPatch);

void PutWord(Bytes* out, uint32_t value);
void PutSignMagnitude(Bytes* out, int64_t value);
Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
Bytes MD5Of(const Bytes& data);

}  // namespace PatchTest
