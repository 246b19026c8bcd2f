#pragma once
// Local peer discovery as the engine uses it: engines on one network register a DNS-SD service
// "_hxdn._tcp" whose instance name carries the torrent's tag and the engine's peer id, browse
// for the others and queue the peers of their own torrent first. The DNS-SD client is built
// apart; it registers its factory here, and without one an engine runs without local peers.
#include <cstdint>
#include <memory>
#include <string>

// One engine's client of the DNS-SD service. All of it runs on the session thread.
class LocalDiscoveryClient {
public:
    // A resolved instance (added) or one that left the network (removed).
    typedef void (*PeerCallback)(const std::string& instanceName, const std::string& host, uint16_t port, bool added,
                                 void* context);

    virtual ~LocalDiscoveryClient() = default;
    // port in host order; true once the service took the registration.
    virtual bool Register(const std::string& instanceName, const std::string& serviceType, uint16_t port) = 0;
    virtual bool Browse(const std::string& serviceType) = 0;
    // Handles the replies that are waiting, without blocking; false when processing failed.
    virtual bool ProcessPending() = 0;
    virtual void Stop() = 0;
    virtual bool IsRegistered() const = 0;
    // Whether any of its requests has a socket to wait on.
    virtual bool HasOpenSockets() const = 0;
    virtual void SetPeerCallback(PeerCallback callback, void* context) = 0;
};

typedef std::unique_ptr<LocalDiscoveryClient> (*LocalDiscoveryFactory)();
void SetLocalDiscoveryFactory(LocalDiscoveryFactory factory);
// Null while no factory is registered.
std::unique_ptr<LocalDiscoveryClient> CreateLocalDiscoveryClient();

namespace LocalPeers {

constexpr char kServiceType[] = "_hxdn._tcp";

// The Adler-32 of the info hash from a start value of 0.
uint32_t TorrentTag(const std::string& infoHash);
// Bytes below 32 and from 127 up as two upper-case hex digits.
std::string EscapePeerId(const std::string& peerId);
// "HXDN<tag>-<base64 of the escaped peer id>".
std::string InstanceName(uint32_t torrentTag, const std::string& peerId);
// False unless the name begins "HXDN", has a "-" after the tag and a peer id after that.
bool DecodeInstanceName(const std::string& name, uint32_t& torrentTag, std::string& escapedPeerId);

}  // namespace LocalPeers
