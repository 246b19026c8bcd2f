#pragma once
// What a download session and the download manager need of the peer-to-peer engine of one run,
// and the status record the engine publishes. Sessions create engines through the factory that
// the engine registers, so the glue does not depend on how the engine is built.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "BitTorrent/TorrentInfo.h"
#include "Glue/DownloaderSettings.h"
#include "Swarm/ConnectionManager.h"

struct CReportParameter;

// The engine's published status, copied whole by the session under its status lock.
struct BtSessionStatus {
    enum State : uint32_t {
        kCreated = 0,
        kInitialisingStorage = 1,
        kChecking = 2,
        kRunning = 3,
        kComplete = 4,
        kFailed = 5,
        kRechecking = 6,
    };
    struct Connections {
        uint32_t count = 0;
        uint32_t peak = 0;
    };

    float percent = 0;
    uint8_t finished = 0;
    uint32_t state = kCreated;
    uint8_t statsFlag = 1;
    uint32_t secondsLeft = 0;
    uint32_t createdAt = 0;
    uint8_t fastEnough = 0;
    uint32_t watchStart = 0;
    uint64_t uploadedTotal = 0;
    uint64_t downloadedTotal = 0;
    uint64_t totalLength = 0;
    uint64_t amountLeft = 0;
    uint64_t amountLeftCopy = 0;
    uint32_t downloadRate = 0;
    uint32_t uploadRate = 0;
    uint32_t peakUploadRate = 0;
    uint32_t peakDownloadRate = 0;
    std::string peerIdText;
    std::string downloadRoot;
    std::string downloadLabel;
    std::string downloadPath;
    std::string infoHashText;
    uint32_t listenPort = 0;
    std::string localAddress;
    std::string externalAddress;
    // Outgoing, incoming, incoming public, outgoing public, incoming private, outgoing private.
    Connections connections[6];
    uint32_t knownPeerIdCount = 0;
    uint32_t addressHistoryCount = 0;
    uint32_t failedAnnounceCount = 0;
    uint32_t downloadLimit = 0;
    uint32_t uploadLimit = 0;
    // The socket layer's last figures.
    uint64_t networkTotals[6] = {0, 0, 0, 0, 0, 0};
    uint32_t connectedCount = 0;
    uint32_t connectingCount = 0;
    uint32_t closingCount = 0;
    std::string connectionListing;
    uint32_t listingSequence = 0;
    // The connected peers (and the web servers' pseudo peer) at the last status step.
    std::vector<Downloader::PeerInfo> peers;
    uint32_t queuedPeerCount = 0;
    uint32_t firstCondition = 0;
    uint32_t secondCondition = 0;
    uint32_t conditionLevel = 1;
    uint32_t speedProfile = 0;
    uint64_t peerDownloadedTotal = 0;
    uint64_t lanDownloadedTotal = 0;
    uint64_t fastUploadedTotal = 0;
    uint64_t fastDownloadedTotal = 0;
};

// The session's side of an engine run; each receives the session as its context.
struct EngineCallbacks {
    void (*status)(const BtSessionStatus& status, void* session) = nullptr;
    void (*message)(const char* text, void* session) = nullptr;
    // The folder holds the proposal; true: it now holds the chosen folder.
    bool (*folderHookA)(std::string& folder, void* session) = nullptr;
    bool (*folderHookB)(std::string& folder, void* session) = nullptr;
    // phase 0 before listening, 1 after.
    void (*firewall)(uint32_t port, uint32_t phase, void* session) = nullptr;
    // port -1 (with an empty address) removes the mapping.
    void (*portMapping)(const std::string& localAddress, int32_t port, void* session) = nullptr;
};

// Bytes the session owns and the engine polls.
struct EngineSwitches {
    const std::atomic<uint8_t>* stopFlag = nullptr;
    std::atomic<uint8_t>* httpDirect = nullptr;  // the engine raises it again (see its tick)
    const std::atomic<uint8_t>* peerToPeer = nullptr;
};

class DownloadEngine {
public:
    virtual ~DownloadEngine() = default;

    // 0 success, 1 failure (the last error tells), 2 or 3 stopped while the storage was set up
    // (2 when nothing was left to download).
    virtual int32_t Init(const DownloaderSettings& settings, const EngineSwitches& switches, const TorrentInfo& torrent,
                         const SpeedDictionary& dictionary, uint32_t speedProfile, const char* streamingFilePath) = 0;
    // 2 completed, 3 stopped, 1 fatal error.
    virtual int32_t MainLoop() = 0;
    virtual void Stop() = 0;
    virtual void PublishStatus() = 0;
    virtual bool IsFinished() const = 0;
    virtual uint32_t GetLastError() const = 0;
    virtual uint64_t GetLastErrorDetail() const = 0;
    // The engine asks to be replaced by a new run; only heeded when RestartEnabled.
    virtual bool RestartNeeded() const = 0;
    virtual bool RestartEnabled() const = 0;
    virtual void SetLogPrefix(const std::string& prefix) = 0;
    // The download's folder lock names the info hash too (several sessions share a folder).
    virtual void SetFolderPerHash(bool on) = 0;
    virtual bool FirstAnnounceSent() const = 0;

    // Called by the manager thread under the session's lock, which the engine never takes; the
    // engine's own lock must not be taken by them either.
    virtual bool TrackerRunning() const = 0;
    virtual uint32_t ConnectingCount() const = 0;
    virtual void ConnectQueuedPeers() = 0;

    // Pause bytes of the engine's settings copy, written by the facade's thread while the engine
    // polls them.
    virtual void SetHttpDirectOff(bool off) = 0;
    virtual void SetPeerDownloadPaused(bool paused) = 0;
};

typedef DownloadEngine* (*DownloadEngineFactory)(const EngineCallbacks& callbacks, uint32_t downloadMode,
                                                 CReportParameter* report, void* session);
// The engine registers its factory once; a session without one cannot run.
void SetDownloadEngineFactory(DownloadEngineFactory factory);
DownloadEngine* CreateDownloadEngine(const EngineCallbacks& callbacks, uint32_t downloadMode, CReportParameter* report,
                                     void* session);
