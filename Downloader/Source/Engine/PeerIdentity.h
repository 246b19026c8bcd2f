#pragma once
// The engine's identity towards peers and trackers: a peer id and the tracker key that goes with
// it, both from the system's random source, so that nothing in them tells one machine, user or
// run from the next.
#include <string>

struct PeerIdentity {
    std::string peerId;      // 20 bytes
    std::string trackerKey;  // 8 upper-case hexadecimal digits
};

namespace PeerIdentities {

// "HVX", 0x00, 0x02 and fifteen random bytes; the key four further random bytes. A new one each
// call; false when the random source fails.
[[nodiscard]] bool Make(PeerIdentity& identity);
// The engine's piece-state name: the text, the peer id up to its first zero byte, the key, ".meta".
std::string MetaFileName(const std::string& text, const PeerIdentity& identity);

}  // namespace PeerIdentities
