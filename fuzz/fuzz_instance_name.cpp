// Arbitrary bytes as a DNS-SD instance name another engine announced: decoding must not crash or
// read past the name, a name that decodes carries a non-empty peer id, and our own names fit the
// service's limit and decode back to their tag and the escaped peer id, or its front where the
// whole id would not fit.
#include <cstdlib>
#include <string>

#include "Glue/LocalPeerDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    uint32_t tag = 0;
    std::string escaped;
    if (LocalPeerDiscovery::DecodeInstanceName(name, tag, escaped) && escaped.empty())
        std::abort();
    // The same bytes as a peer id (the engine's are 20 bytes, but any length must round-trip).
    const std::string peerId = name.substr(0, 20);
    if (peerId.empty())
        return 0;
    const uint32_t ownTag = size > 4 ? uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | data[2] << 8 | data[3] : 0;
    uint32_t decodedTag = 0;
    std::string decoded;
    const std::string own = LocalPeerDiscovery::InstanceName(ownTag, peerId);
    const std::string full = LocalPeerDiscovery::EscapePeerId(peerId);
    if (own.size() > LocalPeerDiscovery::kMaxInstanceName ||
        !LocalPeerDiscovery::DecodeInstanceName(own, decodedTag, decoded) || decodedTag != ownTag ||
        full.compare(0, decoded.size(), decoded) != 0)
        std::abort();
    // Cut only where the whole name would not fit, and then by less than one more group.
    if (decoded.size() < full.size() && own.size() + 4 <= LocalPeerDiscovery::kMaxInstanceName)
        std::abort();
    // A peer callback with the name: only its safety.
    LocalPeerDiscovery discovery(LocalPeerDiscovery::Hooks{});
    discovery.AddRemovePeer(name, "host.local.", 6881, size % 2 == 0);
    return 0;
}
