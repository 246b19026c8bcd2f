// Decodes arbitrary bytes as a ".part" header; what decodes encodes back to the same 52 bytes
// except for the version text after its terminator.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "packages/streaming/Storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Streaming::PartHeader header;
    if (!Streaming::DecodePartHeader(data, size, header)) {
        if (size >= Streaming::kPartHeaderSize)
            std::abort();
        return 0;
    }
    uint8_t again[Streaming::kPartHeaderSize];
    Streaming::EncodePartHeader(header, again);
    if (std::memcmp(again, data, 4) != 0 || std::memcmp(again + 36, data + 36, 16) != 0)
        std::abort();
    return 0;
}
