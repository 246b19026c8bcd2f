// Arbitrary sectors through the decompression dispatcher: every method byte and chain.
// Input: 2 bytes of expected size, then the sector.
#include "fuzz/FuzzInput.h"
#include "packages/tarnok/Compression.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint32_t expected = input.Uint16() + 1;
    std::vector<uint8_t> sector = input.Rest();
    std::vector<uint8_t> out(expected);
    uint32_t produced = expected;
    if (System_KComp::Decompress(out.data(), &produced, sector.data(), uint32_t(sector.size())) && produced > expected)
        __builtin_trap();
    return 0;
}
