/*
 * Builds and reads the instance names under which engines find each other, and hands out discovery
 * clients from a registered factory. InstanceName escapes the peer id and then encodes it;
 * DecodeInstanceName undoes the encoding only, so its result compares with EscapePeerId's, not
 * with a raw peer id.
 */
#include "Engine/LocalPeers.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "Glue/DownloaderUtil.h"
#include "System/Hash/Hash.h"

namespace {

std::atomic<LocalDiscoveryFactory> g_factory{nullptr};

constexpr char kNamePrefix[] = "HXDN";

}  // namespace

void SetLocalDiscoveryFactory(LocalDiscoveryFactory factory) {
    g_factory = factory;
}

std::unique_ptr<LocalDiscoveryClient> CreateLocalDiscoveryClient() {
    // Read once, so the test and the call use the same pointer even if another thread sets the
    // factory in between.
    const LocalDiscoveryFactory factory = g_factory;
    return factory ? factory() : nullptr;
}

namespace LocalPeers {

uint32_t TorrentTag(const std::string& infoHash) {
    return Hash::Adler32(infoHash.data(), infoHash.size(), 0);
}

std::string EscapePeerId(const std::string& peerId) {
    return Downloader::PrintableEscape(peerId, false);
}

std::string InstanceName(uint32_t torrentTag, const std::string& peerId) {
    const std::string escaped = EscapePeerId(peerId);
    // Base64 turns three bytes into four characters; the 8 extra leave room for padding and the
    // closing zero. 40 escaped bytes need 56 characters and get 61.
    std::vector<char> encoded(escaped.size() * 4 / 3 + 8);
    Downloader::Base64Encode(escaped.data(), int64_t(escaped.size()), encoded.data(), encoded.size());
    return kNamePrefix + std::to_string(torrentTag) + "-" + encoded.data();
}

bool DecodeInstanceName(const std::string& name, uint32_t& torrentTag, std::string& escapedPeerId) {
    const size_t prefix = sizeof(kNamePrefix) - 1;
    if (name.size() < prefix || name.compare(0, prefix, kNamePrefix) != 0) {
        return false;
    }
    // The first dash after the prefix ends the tag; a dash right behind the prefix means an empty
    // tag.
    const size_t dash = name.find('-', prefix);
    if (dash == std::string::npos || dash == prefix) {
        return false;
    }
    torrentTag = uint32_t(std::strtoul(name.substr(prefix, dash - prefix).c_str(), nullptr, 10));
    const std::string encoded = name.substr(dash + 1);
    // Decoding shrinks the text, so its own length is room enough.
    std::vector<uint8_t> decoded(encoded.size() + 4);
    const size_t length =
        Downloader::Base64Decode(encoded.data(), int64_t(encoded.size()), decoded.data(), decoded.size());
    escapedPeerId.assign(reinterpret_cast<const char*>(decoded.data()), length);
    return !escapedPeerId.empty();
}

}  // namespace LocalPeers
