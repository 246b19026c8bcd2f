// Arbitrary bytes as what a peer sends: a handshake, then frames read one after another as the
// connection would. Nothing may crash or read past the input; every frame stays inside it.
#include <cstdlib>
#include <string>
#include <vector>

#include "Swarm/PeerWire.h"

using namespace Downloader::PeerWire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);  // exactly sized, so a read past it is caught
    std::string peerId;
    const std::string hash(20, '\0');
    (void)CheckHandshake(input.data(), input.size(), hash, peerId);  // any verdict is fine
    const uint32_t pieceCount = size ? input[0] : 0;
    size_t offset = 0;
    for (;;) {
        Message message;
        const FrameResult result =
            ReadFrame(input.data() + offset, input.size() - offset, kDefaultMaxMessageLength, pieceCount, message);
        if (result == FrameResult::kNeedMore || result == FrameResult::kViolation)
            break;
        if (message.consumed < 4 || message.consumed > input.size() - offset)
            std::abort();
        if (message.block && message.block + message.blockLength > input.data() + offset + message.consumed)
            std::abort();
        offset += message.consumed;
    }
    return 0;
}
