// Arbitrary bytes as the update payload's description: a torrent, or a response file with its
// "PSER" trailer. Any verdict is fine; nothing may crash or read past the bytes.
#include <cstdint>
#include <string>

#include "Update/UpdateRunner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    for (bool isTorrent : {true, false}) {
        uint64_t payloadSize = 0;
        std::string payloadPath;
        (void)UpdateRunner::ReadPayloadDescription(bytes, isTorrent, payloadSize, payloadPath);
    }
    return 0;
}
