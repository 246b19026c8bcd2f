#pragma once
// The peer connections of one engine: listens on its port, opens connections to the peers it is
// given, turns the socket layer's events into PeerConnections, runs each of them once per tick,
// keeps the connection limit and the upload rate limit, remembers departed peers for a while for
// the status, and writes the connection dump.
//
// The manager lock (recursive: a connect started at once reports from inside Connect) guards the
// map and every connection; the session thread and the socket layer's worker take it. A
// process-wide registry of live managers lets a late socket event find out that its owner is
// gone; a manager silenced at its end is heard again once it has gone, so a later manager at the
// same address receives its events.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Swarm/NetConn.h"
#include "Swarm/RateMeasure.h"

class StorageWrapper;

namespace Downloader {

class Choker;
class PeerConnection;
class PeerDownloads;
class PeerUpload;
class SwarmEngine;
struct SessionMeters;

// One peer as the status shows it.
struct PeerInfo {
    std::string address;
    std::string peerId;
    bool outgoing = false;
    bool peerChokesUs = true;
    bool weChokePeer = true;
    bool weAreInterested = false;
    bool peerIsInterested = false;
    uint64_t uploaded = 0;
    double uploadRate = 0;
    uint64_t downloaded = 0;
    double downloadRate = 0;
    double completion = 0;  // share of the pieces the peer has
    int64_t age = 0;        // seconds
    int64_t connectedTime = 0;
    uint64_t queuedBytes = 0;
    uint32_t pendingUploads = 0;
    uint32_t outstandingRequests = 0;
    uint32_t badPieces = 0;
    bool lan = false;
};

struct ConnectionSettings {
    uint32_t pieceCount = 0;
    int64_t totalLength = 0;
    uint32_t uploadLimit = 0;  // bytes per second, 0: none
    uint32_t keepAliveInterval = 40;
    uint32_t idleTimeout = 60;
    uint32_t noPieceTimeout = 300;
    uint32_t maxMessageLength = 131072;
    double ratePeriod = 20;
    double uploadFudge = 5;
    std::string peerId;    // 20 bytes
    std::string infoHash;  // 20 bytes
    uint32_t maxAllowIn = 55;
    uint32_t connectAttempts = 1;
    uint32_t handshakeTimeout = 30;  // seconds
    std::string httpDirectLabel = "HTTPDirectDownload";
};

class ConnectionManager {
public:
    ConnectionManager(SwarmEngine& engine, PeerDownloads& downloads, Choker& choker, StorageWrapper& storage,
                      SessionMeters& meters, const ConnectionSettings& settings);
    ~ConnectionManager();
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // On port, or port + 1 when exactPort is off.
    bool StartListening(uint16_t port, bool exactPort);
    void Relisten();
    void ConnectTo(const std::string& host, uint16_t port, const std::string& peerId);
    // The per-tick step; false when a connection reported a storage error.
    bool ProcessConnections();
    void GetPeerList(std::vector<PeerInfo>& list, bool includeHttpDirect);
    void DumpConnectionInfo();
    void EnforceMaxAllowed();
    void CloseAll();
    void Shutdown();
    void PeriodicRechoke();
    // After every block sent.
    void AccountUpload(uint32_t bytes);

    bool ReachedFromOutside() const { return m_reachedFromOutside; }
    bool UploadPaused() const { return m_uploadPaused; }
    bool IsClosing() const { return m_closing; }
    uint16_t ListenPort() const { return m_listenPort; }
    uint32_t KeepAliveInterval() const { return m_settings.keepAliveInterval; }
    size_t KnownPeerCount();
    size_t ConnectionCount();
    struct Counts {
        uint32_t privateConnections = 0;
        uint32_t publicConnections = 0;
        uint32_t privateIncoming = 0;
        uint32_t publicIncoming = 0;
        uint32_t interested = 0;  // their download side is interested
    };
    Counts GetConnectionCounts();

    void SetUploadRateLimit(uint32_t limit) { m_uploadLimit = limit; }
    void SetDownloadRateLimit(uint32_t limit) { m_downloadLimit = limit; }
    uint32_t DownloadRateLimit() const { return m_downloadLimit; }
    void SetConnectionLimit(uint32_t limit) { m_connectionLimit = limit; }
    uint32_t ConnectionLimit() const { return m_connectionLimit; }
    uint32_t EffectiveConnectionLimit() const;
    bool AtLimit(uint32_t count);

    // For the connections, under the manager lock.
    SwarmEngine& Engine() { return m_engine; }
    PeerDownloads& Downloads() { return m_downloads; }
    Choker& GetChoker() { return m_choker; }
    StorageWrapper& Storage() { return m_storage; }
    SessionMeters& Meters() { return m_meters; }
    const ConnectionSettings& Settings() const { return m_settings; }
    std::unique_ptr<PeerUpload> NewUpload(PeerConnection& connection);
    size_t CountPeerId(const std::string& peerId) const;
    // Peers that sent too many bad pieces, by IPv4 address (host byte order): a peer comes back
    // from another port each time it connects, and listens on yet another.
    bool IsDirty(uint32_t address) const { return m_dirtyPeers.count(address) > 0; }
    void AddDirty(uint32_t address) { m_dirtyPeers.insert(address); }
    void AddKnownPeer(const std::string& peerId) { m_knownPeerIds.insert(peerId); }
    void RemoveKnownPeer(const std::string& peerId) {
        const auto found = m_knownPeerIds.find(peerId);
        if (found != m_knownPeerIds.end())
            m_knownPeerIds.erase(found);
    }
    void SetReachedFromOutside() { m_reachedFromOutside = true; }
    void SendHaveToAll(uint32_t index);

private:
    static bool OnSocketEvent(Halvorix::Net::Conn::ConnHandle handle, const sockaddr_in& remote,
                              Halvorix::Net::Conn::ConnEvent event, void* owner, const uint8_t* data, uint32_t* length);
    void Dispatch(Halvorix::Net::Conn::ConnHandle handle, Halvorix::Net::Conn::ConnEvent event, const uint8_t* data,
                  uint32_t* length);
    void OnConnected(Halvorix::Net::Conn::ConnHandle handle);
    // Under the lock: whether a new connection may join those still waiting for their handshake
    // (see the limits in the source); it may close the stalest of them to make room.
    bool AdmitUnshaken(const sockaddr_in& remote, const sockaddr_in& local);
    // Under the lock: takes the closed connections out. True when any went.
    bool RemoveClosed();
    void Remove(std::map<Halvorix::Net::Conn::ConnHandle, std::unique_ptr<PeerConnection>>::iterator at);
    void ResumeUploads();
    void Log(const std::string& line);

    SwarmEngine& m_engine;
    PeerDownloads& m_downloads;
    Choker& m_choker;
    StorageWrapper& m_storage;
    SessionMeters& m_meters;
    ConnectionSettings m_settings;
    std::atomic<uint32_t> m_uploadLimit;
    std::atomic<uint32_t> m_downloadLimit{0};
    std::atomic<uint32_t> m_connectionLimit;
    std::atomic<uint16_t> m_listenPort{0};
    bool m_exactPort = true;
    std::atomic<bool> m_uploadPaused{false};
    std::atomic<bool> m_reachedFromOutside{false};
    std::atomic<bool> m_listening{false};
    std::atomic<bool> m_closing{false};
    int64_t m_uploadResumeMs = 0;
    int64_t m_departedRefreshMs = 0;
    std::recursive_mutex m_lock;
    std::atomic<int32_t> m_callbacks{0};
    std::map<Halvorix::Net::Conn::ConnHandle, std::unique_ptr<PeerConnection>> m_connections;
    std::vector<PeerInfo> m_departed;
    std::multiset<std::string> m_knownPeerIds;
    std::set<uint32_t> m_dirtyPeers;
};

}  // namespace Downloader
