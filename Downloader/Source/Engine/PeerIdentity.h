#pragma once
// The engine's identity towards peers and trackers: a peer id made from this user, machine and
// process, and the tracker key that goes with it.
#include <string>

struct PeerIdentity {
    std::string peerId;      // 20 bytes
    std::string trackerKey;  // 8 upper-case hexadecimal digits
};

namespace PeerIdentities {

// "HVX", 0x00, 0x02, ten bytes of one digest over user, computer, UUID node and a per-process
// counter, and five bytes of a digest over the same with the folder text; a new one each call.
PeerIdentity Make(const std::string& folder);
// The engine's piece-state name: the text, the peer id up to its first zero byte, the key, ".meta".
std::string MetaFileName(const std::string& text, const PeerIdentity& identity);

}  // namespace PeerIdentities
