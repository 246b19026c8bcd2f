#include "Engine/PeerIdentity.h"

#include <cstdint>
#include <mutex>

#include "Glue/DownloaderUtil.h"
#include "Win32/DownloaderWin32.h"

namespace {

std::mutex g_uuidLock;
uint32_t g_counter = 0;  // under g_uuidLock

// User, computer, the UUID node and the counter (little-endian), the counter then advanced.
std::string IdentitySource() {
    std::string source = Downloader::GetUserNameText() + Downloader::GetComputerNameText();
    std::lock_guard<std::mutex> hold(g_uuidLock);
    uint8_t node[6];
    Downloader::GetSequentialUuidNode(node);
    source.append(reinterpret_cast<const char*>(node), sizeof node);
    for (int shift = 0; shift < 32; shift += 8) {
        source += static_cast<char>((g_counter >> shift) & 0xff);
    }
    ++g_counter;
    return source;
}

}  // namespace

PeerIdentity PeerIdentities::Make(const std::string& folder) {
    const std::string source = IdentitySource();
    const std::string first = Downloader::Sha1OfText(source);
    const std::string second = Downloader::Sha1OfText(source + folder);
    PeerIdentity identity;
    identity.peerId = std::string("HVX\x00\x02", 5) + first.substr(0, 10) + second.substr(0, 5);
    for (size_t i = 16; i < 20; ++i) {
        identity.trackerKey += Downloader::HexByte(static_cast<uint8_t>(second[i]));
    }
    return identity;
}

std::string PeerIdentities::MetaFileName(const std::string& text, const PeerIdentity& identity) {
    return text + identity.peerId.substr(0, identity.peerId.find('\0')) + identity.trackerKey + ".meta";
}
