// Arbitrary payloads through both ADPCM decoders. Input: 2 bytes of capacity, then the payload.
#include "fuzz/FuzzInput.h"
#include "packages/tarnok/Adpcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint32_t capacity = input.Uint16();
    std::vector<uint8_t> payload = input.Rest();
    for (auto routine : {KCompADPCMDecompressMono, KCompADPCMDecompressStereo}) {
        std::vector<uint8_t> out(capacity);
        uint32_t produced = capacity;
        if (routine(out.data(), &produced, payload.data(), uint32_t(payload.size())) && produced > capacity)
            __builtin_trap();
    }
    return 0;
}
