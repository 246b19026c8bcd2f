#pragma once
// What the swarm half (connection manager, peer connections, per-peer downloads) asks of the
// engine session that owns it, and the session's transfer meters that every source of blocks
// feeds.
#include <cstdint>
#include <mutex>
#include <string>

#include "Swarm/Choker.h"
#include "Swarm/RateMeasure.h"

namespace Downloader {

// The engine session. Called on the session thread under the connection manager's lock, except
// AcceptConnection and Log, which the socket layer's worker also calls (without the manager's
// lock): those two must not take the engine lock.
class SwarmEngine : public ChokerEngine {
public:
    // The session's stop flag.
    virtual bool IsStopping() const = 0;
    // The connection filter; address in network byte order.
    virtual bool AcceptConnection(uint32_t address) = 0;
    virtual void Log(const std::string& line) = 0;

    virtual bool IsLocalDiscoveryRunning() const { return false; }
    // The peer id was found through local peer discovery.
    virtual bool IsPeerByDNSSD(const std::string& peerId) const {
        (void)peerId;
        return false;
    }
    // Requesting is suspended (the settings' peerDownloadPaused byte).
    virtual bool IsPeerDownloadPaused() const { return false; }
    // Downloading is paused for lack of disk space.
    virtual bool IsDiskSpacePaused() const { return false; }
    // Peers waiting in the engine's peer queue.
    virtual uint32_t WaitingPeers() const { return 0; }
    // One of the settings' special connection modes is on.
    virtual bool IsSpecialMode() const { return false; }
    // Speed profile 2 is in force.
    virtual bool IsFastProfile() const { return false; }
    // A peer showed interest: the no-progress watch looks again.
    virtual void KickActivityWatch() {}
    // The HTTP direct downloader's pseudo peer: its rate, bytes and current server URL.
    virtual void GetHttpDirectState(double& rate, uint64_t& bytes, std::string& url) {
        rate = 0;
        bytes = 0;
        url.clear();
    }
};

// The session's meters. Every update and read takes the lock: the peer connections, the HTTP
// direct downloader and the streaming bridge feed them from their own paths. All share the rate
// period; only the upload meter has the settings' fudge, the others start with 1 s.
struct SessionMeters {
    SessionMeters(double ratePeriod, double uploadFudge)
        : download(ratePeriod),
          peer(ratePeriod),
          lan(ratePeriod),
          fast(ratePeriod),
          upload(ratePeriod, uploadFudge),
          lanUpload(ratePeriod),
          fastUpload(ratePeriod) {}

    std::mutex lock;
    Measure download;
    Measure peer;
    Measure lan;
    Measure fast;
    Measure upload;
    Measure lanUpload;
    Measure fastUpload;
    TimeLeftEstimator timeLeft{0};
};

}  // namespace Downloader
