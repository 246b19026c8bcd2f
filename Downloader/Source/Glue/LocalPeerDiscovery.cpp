/*
 * Turns DNS-SD announcements into a set of nearby peers of the same torrent. Registration puts the
 * torrent tag and peer id into an instance name; the browse callback decodes the names it is
 * given, drops those with another tag, queues the peer and updates the set under m_lock.
 * IsPeerByDNSSD sends a peer id through the same encoding before looking it up. RegisterLocalPeer
 * has to come first, since browsing and processing do nothing until the client is registered.
 */
#include "Glue/LocalPeerDiscovery.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "Glue/DownloaderUtil.h"
#include "System/Hash/Hash.h"

namespace {

constexpr uint32_t kLogLevel = 2;
constexpr const char* kPrefix = "HXDN";

}  // namespace

// infoHash must point to 20 bytes. Adler-32 usually starts from 1, so both sides have to use this
// start value of 0 for their tags to agree.
uint32_t LocalPeerDiscovery::TorrentTag(const void* infoHash) {
    return Hash::Adler32(infoHash, 20, 0);
}

std::string LocalPeerDiscovery::EscapePeerId(const std::string& peerId) {
    return Downloader::PrintableEscape(peerId, false);
}

std::string LocalPeerDiscovery::InstanceName(uint32_t torrentTag, const std::string& peerId) {
    const std::string escaped = EscapePeerId(peerId);
    // Base64 grows the text by a third; the 8 extra bytes cover the rounding up to a whole group
    // and the NUL. For 40 escaped bytes that is room for 61 characters, of which 57 are used.
    std::vector<char> encoded(escaped.size() * 4 / 3 + 8);
    Downloader::Base64Encode(escaped.data(), int64_t(escaped.size()), encoded.data(), encoded.size());
    char name[256];
    std::snprintf(name, sizeof name, "%s%u-%s", kPrefix, torrentTag, encoded.data());
    std::string text = name;
    if (text.size() > kMaxInstanceName) {
        // A 20-byte id with every byte escaped makes 40 bytes, or 56 base64 characters. After a
        // ten-digit tag head is 15, so (63 - 15) / 4 * 4 = 48 of them stay and the name is exactly
        // 63 bytes, carrying the first 36 escaped bytes.
        const size_t head = text.find('-') + 1;
        text.resize(head + (kMaxInstanceName - head) / 4 * 4);  // whole groups still decode
    }
    return text;
}

// The two outputs are written only on success, so a caller's values survive a name that is
// refused.
bool LocalPeerDiscovery::DecodeInstanceName(const std::string& name, uint32_t& torrentTag, std::string& escapedId) {
    if (name.size() < 4 || name.compare(0, 4, kPrefix) != 0)
        return false;
    const size_t dash = name.find('-', 4);
    if (dash == std::string::npos || dash == 4)
        return false;
    uint64_t tag = 0;
    for (size_t i = 4; i < dash; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return false;
        tag = tag * 10 + uint64_t(name[i] - '0');
        // Checking after each digit keeps the 64-bit sum from overflowing, however long the run of
        // digits is.
        if (tag > UINT32_MAX)
            return false;
    }
    const std::string encoded = name.substr(dash + 1);
    std::vector<uint8_t> decoded(encoded.size() + 4);
    const size_t length =
        Downloader::Base64Decode(encoded.data(), int64_t(encoded.size()), decoded.data(), decoded.size());
    if (length == 0)
        return false;
    torrentTag = uint32_t(tag);
    escapedId.assign(reinterpret_cast<const char*>(decoded.data()), length);
    return true;
}

bool LocalPeerDiscovery::RegisterLocalPeer(uint32_t torrentTag, const std::string& peerId, uint16_t listenPort,
                                           bool off, CReportParameter* report) {
    // Ends an earlier registration first, so the call can be repeated.
    Stop();
    m_client.reset(new BonjourClient);
    m_torrentTag = torrentTag;
    m_report = report;
    // With discovery off, no message is sent and the report's bj stays as it was.
    if (off)
        return false;
    const std::string name = InstanceName(torrentTag, peerId);
    Log("registering bonjour peer... : " + name);
    (void)m_client->Register(name, kServiceType, listenPort);  // the registered state tells
    const bool registered = m_client->Registered();
    if (m_hooks.message)
        m_hooks.message(
            registered ? "Found Bonjour service and registering a local peer." : "Not found Bonjour service.",
            m_hooks.context);
    if (m_report)
        m_report->bj = registered ? 1 : 0;
    return registered;
}

void LocalPeerDiscovery::StartBrowsing() {
    if (!IsActive())
        return;
    // The callback is set before browsing starts so that the first result already has a receiver.
    m_client->SetPeerCallback(&LocalPeerDiscovery::PeerFound, this);
    (void)m_client->Browse(kServiceType);  // without a browse, only our own registration stands
}

bool LocalPeerDiscovery::ProcessPending() {
    return !IsActive() || m_client->ProcessPending();
}

// Encoding and decoding the id cuts it exactly as a long instance name is cut, so it equals the
// key that AddRemovePeer stored. If the name does not decode, the full escaped id is used.
std::string LocalPeerDiscovery::AdvertisedId(const std::string& peerId) const {
    uint32_t tag = 0;
    std::string escaped;
    return DecodeInstanceName(InstanceName(m_torrentTag, peerId), tag, escaped) ? escaped : EscapePeerId(peerId);
}

bool LocalPeerDiscovery::IsPeerByDNSSD(const std::string& peerId) const {
    const std::string escaped = AdvertisedId(peerId);
    bool local;
    {
        // The lock covers just the lookup, so the log hook runs without it.
        std::lock_guard<std::mutex> hold(m_lock);
        auto found = m_localPeers.find(escaped);
        local = found != m_localPeers.end() && found->second == 1;
    }
    Log("Bonjour IsPeerByDNSSD " + escaped + " returns " + (local ? "true" : "false"));
    return local;
}

// Can be called repeatedly: once the client is gone, nothing is left to do.
void LocalPeerDiscovery::Stop() {
    if (m_client)
        m_client->Stop();
    m_client.reset();
}

void LocalPeerDiscovery::AddRemovePeer(const std::string& name, const std::string& host, uint16_t port, bool added) {
    uint32_t theirs = 0;
    std::string escaped;
    char line[512];
    if (!DecodeInstanceName(name, theirs, escaped)) {
        std::snprintf(line, sizeof line, "Bonjour AddRemovePeer : decoding name failed. : %s", name.c_str());
        Log(line);
        return;
    }
    const bool matched = theirs == m_torrentTag;
    std::snprintf(line, sizeof line, "Bonjour AddRemovePeer : %s with my torrent %s : %s : %u %s %u",
                  matched ? "matched" : "not matched", host.c_str(), name.c_str(), theirs,
                  matched ? "==" : "!=", m_torrentTag);
    Log(line);
    if (!matched)
        return;
    size_t count;
    if (added) {
        std::snprintf(line, sizeof line, "Bonjour AddPeerToQueue %s (%d): %s", host.c_str(), int(port),
                      escaped.c_str());
        Log(line);
        // The hook runs before the lock is taken; m_lock is not recursive, so a hook that asked
        // IsPeerByDNSSD under it would deadlock.
        if (m_hooks.enqueue)
            m_hooks.enqueue(host, port, m_hooks.context);
        std::lock_guard<std::mutex> hold(m_lock);
        // A peer announced twice is queued twice but stays one entry, so the count does not grow.
        m_localPeers[escaped] = 1;
        count = m_localPeers.size();
    } else {
        Log("Bonjour Remove Peer " + escaped);
        std::lock_guard<std::mutex> hold(m_lock);
        m_localPeers.erase(escaped);
        count = m_localPeers.size();
    }
    if (m_hooks.statusChanged)
        m_hooks.statusChanged(m_hooks.context);
    // nbj only rises here: it keeps the highest set size seen plus one. Three peers make it 4, and
    // it stays 4 when one leaves.
    if (m_report && count + 1 > m_report->nbj)
        m_report->nbj = uint32_t(count + 1);
}

void LocalPeerDiscovery::Log(const std::string& line) const {
    if (m_hooks.log)
        m_hooks.log(kLogLevel, line, m_hooks.context);
}

void LocalPeerDiscovery::PeerFound(const std::string& name, const std::string& host, uint16_t port, bool added,
                                   void* context) {
    static_cast<LocalPeerDiscovery*>(context)->AddRemovePeer(name, host, port, added);
}
