#pragma once
// Local peer discovery of one engine: it registers a DNS-SD instance of "_hxdn._tcp" whose name
// carries the torrent's tag and the engine's peer id, browses for the instances of other engines,
// queues the peers of the same torrent at the front of the engine's peer queue and keeps their
// peer ids, so that a connection from one of them counts as local.
//
// Instance name: "HXDN", the torrent tag in decimal, "-", then the base64 (standard, '=' padded)
// of the escaped peer id, where each byte below 32 or from 127 up is written as two upper-case
// hexadecimal digits. DNS-SD takes at most 63 bytes in an instance name, so a longer name keeps
// only as many whole base64 groups as fit; the peer id it carries is then the escaped id's front,
// and a handshake's peer id is matched by that same front.
//
// The engine drives it from its session thread (RegisterLocalPeer at the end of its start,
// StartBrowsing when the main loop begins and when peer-to-peer comes back on, ProcessPending on
// each loop pass, Stop at its own stop); IsPeerByDNSSD may be asked from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Glue/BonjourClient.h"
#include "Glue/DownloadReport.h"

class LocalPeerDiscovery {
public:
    static constexpr const char* kServiceType = "_hxdn._tcp";

    // What discovery asks of its engine; every hook may be null.
    struct Hooks {
        // Queues a peer at the front of the engine's peer queue.
        void (*enqueue)(const std::string& host, uint32_t port, void* context) = nullptr;
        // A line for the engine's log at the level given.
        void (*log)(uint32_t level, const std::string& line, void* context) = nullptr;
        // A progress text for the session's message route.
        void (*message)(const char* text, void* context) = nullptr;
        // Raises the engine's status-changed byte.
        void (*statusChanged)(void* context) = nullptr;
        void* context = nullptr;
    };

    explicit LocalPeerDiscovery(const Hooks& hooks) : m_hooks(hooks) {}
    ~LocalPeerDiscovery() { Stop(); }
    LocalPeerDiscovery(const LocalPeerDiscovery&) = delete;
    LocalPeerDiscovery& operator=(const LocalPeerDiscovery&) = delete;

    // A new client, registered unless off; the report's local-discovery flag tells whether the
    // service took the registration. report may be null.
    bool RegisterLocalPeer(uint32_t torrentTag, const std::string& peerId, uint16_t listenPort, bool off,
                           CReportParameter* report);
    // Only while registered.
    void StartBrowsing();
    // Only while registered (true otherwise); the engine may ignore a false.
    bool ProcessPending();
    bool IsActive() const { return m_client && m_client->Registered(); }
    // The peer id (20 bytes) is one that discovery found and that has not gone since.
    bool IsPeerByDNSSD(const std::string& peerId) const;
    void Stop();

    // The client's peer callback.
    void AddRemovePeer(const std::string& name, const std::string& host, uint16_t port, bool added);

    // The Adler-32 of the info hash from a start value of 0.
    static uint32_t TorrentTag(const void* infoHash);
    static constexpr size_t kMaxInstanceName = 63;

    static std::string EscapePeerId(const std::string& peerId);
    // At most kMaxInstanceName bytes.
    static std::string InstanceName(uint32_t torrentTag, const std::string& peerId);
    // False for a name that is not "HXDN<decimal>-<base64 of something>".
    static bool DecodeInstanceName(const std::string& name, uint32_t& torrentTag, std::string& escapedId);

private:
    void Log(const std::string& line) const;
    // The escaped peer id as an instance name of this torrent carries it.
    std::string AdvertisedId(const std::string& peerId) const;
    static void PeerFound(const std::string& name, const std::string& host, uint16_t port, bool added, void* context);

    Hooks m_hooks;
    std::unique_ptr<BonjourClient> m_client;
    uint32_t m_torrentTag = 0;
    CReportParameter* m_report = nullptr;
    mutable std::mutex m_lock;                    // the local-peer set
    std::map<std::string, uint8_t> m_localPeers;  // advertised peer id -> 1 while present
};
