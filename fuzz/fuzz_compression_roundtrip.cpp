// Arbitrary data compressed with a mask list taken from the input must decompress to itself.
// Input: a mask count byte and that many masks (method byte, parameter), then the data.
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "packages/tarnok/Compression.h"

namespace {

const uint8_t kMethods[] = {0x02, 0x08, 0x10, 0x12, 0x20, 0x22, 0x30};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    std::vector<uint16_t> masks(input.Byte() % 4);
    for (uint16_t& mask : masks) {
        const uint8_t method = kMethods[input.Byte() % sizeof kMethods];
        mask = uint16_t(method | input.Byte() << 8);
    }
    const std::vector<uint8_t> sector = input.Rest();
    const uint32_t sectorSize = uint32_t(sector.size());
    std::vector<uint8_t> compressed(sectorSize + 1);
    uint32_t compressedSize = sectorSize;
    uint8_t needsChecksum = 0;
    if (!System_KComp::Compress(compressed.data(), &compressedSize, &needsChecksum, sector.data(), sectorSize,
                                uint32_t(masks.size()), masks.data()) ||
        compressedSize > sectorSize)
        __builtin_trap();
    if (sectorSize == 0)
        return 0;
    std::vector<uint8_t> out(sectorSize);
    uint32_t produced = sectorSize;
    compressed.resize(compressedSize);
    if (!System_KComp::Decompress(out.data(), &produced, compressed.data(), compressedSize) || produced != sectorSize ||
        std::memcmp(out.data(), sector.data(), sectorSize) != 0)
        __builtin_trap();
    return 0;
}
