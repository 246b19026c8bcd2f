/*
 * Draws the random part of a peer id and its tracker key in one request, so that both succeed or
 * neither is set, and derives a file name from them.
 */
#include "Engine/PeerIdentity.h"

#include <cstdint>

#include "Glue/DownloaderUtil.h"
#include "Win32/DownloaderWin32.h"

namespace {

constexpr size_t kRandomIdBytes = 15;
constexpr size_t kKeyBytes = 4;

}  // namespace

bool PeerIdentities::Make(PeerIdentity& identity) {
    uint8_t bytes[kRandomIdBytes + kKeyBytes];
    if (!Downloader::FillSystemRandom(bytes, sizeof bytes)) {
        return false;
    }
    // The explicit length keeps the zero byte, at which a plain C string would end.
    identity.peerId = std::string("HVX\x00\x02", 5);
    identity.peerId.append(reinterpret_cast<const char*>(bytes), kRandomIdBytes);
    identity.trackerKey.clear();
    for (size_t i = kRandomIdBytes; i < sizeof bytes; ++i) {
        identity.trackerKey += Downloader::HexByte(bytes[i]);
    }
    return true;
}

std::string PeerIdentities::MetaFileName(const std::string& text, const PeerIdentity& identity) {
    // Cutting at the zero byte keeps it and the random bytes behind it out of the file name; for
    // an id from Make, "HVX" is left.
    return text + identity.peerId.substr(0, identity.peerId.find('\0')) + identity.trackerKey + ".meta";
}
