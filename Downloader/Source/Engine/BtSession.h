#pragma once
// The peer-to-peer engine of one download run: it owns the storage, the piece bookkeeping, the
// picker, the peer connections, the choker, the meters, the tracker client and the HTTP direct
// downloader, runs them from its 10 ms tick on the session thread, and publishes its status.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BitTorrent/Storage.h"
#include "BitTorrent/StorageWrapper.h"
#include "Engine/EngineTick.h"
#include "Engine/HttpDirect.h"
#include "Engine/HttpGetAnnounceTransport.h"
#include "Engine/PeerIdentity.h"
#include "Engine/TrackerAnnounce.h"
#include "Glue/DownloadEngine.h"
#include "Glue/DownloaderLog.h"
#include "Glue/LocalPeerDiscovery.h"
#include "Glue/StreamingRequestBridge.h"
#include "Glue/StreamingServe.h"
#include "Platform/Process/Sync.h"
#include "Swarm/Choker.h"
#include "Swarm/ConnectionManager.h"
#include "Swarm/PeerDownload.h"
#include "Swarm/PeerNameLookup.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/SwarmEngine.h"

struct CReportParameter;

// The last error of a run.
enum SessionError : uint32_t {
    kErrorNone = 0,
    kErrorUnknownProfile = 1,
    kErrorDiskSpace = 2,
    kErrorNoTracker = 3,
    kErrorStorage = 4,
    kErrorInputOutput = 5,
    kErrorFolderInUse = 6,
    kErrorHttpForbidden = 7,
    kErrorNoFolder = 9,
};

class BtSession : public DownloadEngine,
                  public Downloader::SwarmEngine,
                  public StorageSession,
                  public TrackerEngine,
                  public HttpDirectEngine,
                  public StreamingEngine {
public:
    static constexpr uint32_t kTickMs = 10;

    BtSession(const EngineCallbacks& callbacks, uint32_t downloadMode, CReportParameter* report, void* session);
    ~BtSession() override;

    // Makes sessions create this engine.
    static void RegisterFactory();

    // DownloadEngine.
    int32_t Init(const DownloaderSettings& settings, const EngineSwitches& switches, const TorrentInfo& torrent,
                 const SpeedDictionary& dictionary, uint32_t speedProfile, const char* streamingFilePath) override;
    int32_t MainLoop() override;
    void Stop() override;
    void PublishStatus() override;
    bool IsFinished() const override { return m_finished; }
    uint32_t GetLastError() const override { return m_lastError; }
    uint64_t GetLastErrorDetail() const override { return m_lastErrorDetail; }
    bool RestartNeeded() const override;
    bool RestartEnabled() const override { return m_settings.restartEnabled != 0; }
    void SetLogPrefix(const std::string& prefix) override { m_logPrefix = prefix; }
    void SetFolderPerHash(bool on) override { m_folderPerHash = on; }
    bool FirstAnnounceSent() const override;
    bool TrackerRunning() const override { return m_trackerRunning; }
    uint32_t ConnectingCount() const override { return m_connectingCount; }
    void ConnectQueuedPeers() override;
    void SetHttpDirectOff(bool off) override { m_httpDirectOff = off; }
    void SetPeerDownloadPaused(bool paused) override { m_peerDownloadPaused = paused; }

    // One step of the main loop, under the engine lock; also for tests that drive the clock.
    void Tick();
    // The engine's clock in milliseconds (the monotonic clock when null); set before Init.
    void SetClock(int64_t (*milliseconds)()) { m_clock = milliseconds; }
    // A requested profile takes effect between ticks.
    void RequestSpeedProfile(uint32_t profile) { m_profileRequested = profile; }
    void ApplySpeedProfile();
    void EnqueuePeer(const std::string& host, uint32_t port, bool atFront);
    // Local peer discovery, registered at the end of Init.
    bool RegisterLocalPeer();
    bool IsLocalDiscoveryActive() const { return m_discovery.IsActive(); }
    // Whether the machine has no network connection; tests put their own answer here.
    static void SetInternetProbe(bool (*disconnected)());

    // StreamingEngine: read by the bridge's worker and the streaming layer's threads.
    uint32_t StreamingState() const override { return m_stateShown; }
    uint32_t StreamingDownloadRate() const override { return m_rateShown; }
    void ServeStreamingRequest(const StreamingRequest& request) override;
    void ApplyStreamingPriorities() override;

    // For the status and tests.
    const BtSessionStatus& Status() const { return m_status; }
    // The download path text of the settings, resolved (empty without one).
    const std::string& DownloadPath() const { return m_status.downloadPath; }
    // Whether the piece is stored and verified, under the engine lock.
    bool HasPiece(uint32_t piece);
    ConditionList& Conditions() override { return m_conditions; }
    uint32_t SpeedProfileInForce() const { return m_profile; }
    uint32_t RunResult() const { return m_runResult; }
    bool DiskPaused() const { return m_diskWatch.Paused(); }
    size_t QueuedPeers();
    // Built by Init; take its lock.
    Downloader::SessionMeters& Meters() { return *m_meters; }

    // ChokerEngine and SwarmEngine.
    Downloader::WatchState GetWatchState() const override { return Downloader::WatchState(m_watchState.load()); }
    bool IsStopping() const override;
    bool AcceptConnection(uint32_t address) override;
    void Log(const std::string& line) override;
    bool IsPeerDownloadPaused() const override { return m_peerDownloadPaused; }
    bool IsLocalDiscoveryRunning() const override { return IsLocalDiscoveryActive(); }
    bool IsPeerByDNSSD(const std::string& peerId) const override { return m_discovery.IsPeerByDNSSD(peerId); }
    bool IsDiskSpacePaused() const override { return m_diskWatch.Paused(); }
    uint32_t WaitingPeers() const override { return m_queuedCount; }
    bool IsSpecialMode() const override { return m_settings.IsSpecialMode(); }
    bool IsFastProfile() const override { return m_profile == kProfileFast; }
    void KickActivityWatch() override;
    void GetHttpDirectState(double& rate, uint64_t& bytes, std::string& url) override;

    // StorageSession.
    uint32_t GetState() const override { return m_status.state; }
    void SetState(uint32_t state) override { m_status.state = state; }
    void SetAmountLeft(int64_t left) override;
    void SetProgress(float percent) override { m_status.percent = percent; }
    void AddCondition(uint32_t code) override { m_conditions.Add(code); }
    void RemoveCondition(uint32_t code) override { m_conditions.Remove(code); }
    void RerequestPiece(PieceIndex piece) override;
    void AdjustTimeLeft(int64_t bytes) override;
    void MarkComplete() override;
    void MarkCompletedOnce() override;
    void ReportMessage(const char* text) override;
    void CheckDiskSpace() override;
    std::string InfoHash() const override { return m_infoHash; }
    std::string PieceStateName() const override;

    // TrackerEngine.
    void GetInfoHash(uint8_t infoHash[20]) override;
    AnnounceFigures TakeAnnounceFigures() override;
    void AddConnectStats(uint32_t connectMs, uint32_t totalMs) override;
    bool StopRaised() override { return IsStopping(); }
    bool PeerToPeerOn() override;
    void CountFailedAnnounce() override { ++m_failedAnnounces; }
    void EnqueueTrackerPeers(const std::vector<PeerEntry>& peers) override;
    void SetExternalAddress(const std::string& address) override;
    void SetDirectServers(const std::vector<DirectServer>& servers) override;
    void SetDirectThreshold(uint32_t threshold) override;
    void RenewIdentity() override;
    void CompletionExchanged(bool completionEvent) override;
    void RequestStop() override { m_stopRequested = true; }
    void ReportMessage(const std::string& text) override { ReportMessage(text.c_str()); }

    // HttpDirectEngine.
    bool FastProfileActive() override { return m_profile == kProfileFast; }
    void PeerLog(const std::string& line) override { m_peerLog.Log(line); }
    // For local peer discovery.
    void PeerLog(uint32_t level, const std::string& line) { m_peerLog.Log(level, line.c_str()); }
    void MarkStatusChanged() { m_statusChanged = true; }

private:
    int32_t Fail(uint32_t error, uint64_t detail, const std::string& line);
    // Init's groups, in their order. Those that return a number give 0 to go on, else Init's
    // result.
    bool ApplyStartProfile(uint32_t speedProfile);  // false for a profile that does not exist
    void IdentifyTorrent();                         // the info hash and what is made of it
    int32_t PrepareFolder();                        // settled, resolved and held by this engine
    int32_t PrepareIdentity();                      // the peer id and the peer log
    void SetTrackerAddresses();
    int32_t OpenStorage(const char* streamingFilePath);
    int64_t DescribeDownload(const std::vector<TorrentFileEntry>& files);  // the status's figures; the total
    int32_t EnableStreaming();
    void KeepDiskPath(const std::vector<TorrentFileEntry>& stored);
    int32_t CheckPieces();  // the storage wrapper's check, or its restored state
    int32_t CheckStartingSpace();
    int32_t StartNetwork();  // the parts, the tracker and the listening port
    void AnnounceRunning();
    bool SettleFolder();
    bool AskForFolder();
    void ResolveDownloadPath(bool folderSettled);
    std::vector<TorrentFileEntry> NumberedFiles() const;
    std::string RegistryKey() const { return "Downloader\\" + m_status.infoHashText; }
    void InternetCheck();
    void CopyMeterTotals();
    bool TakeFolderLock();
    void ReleaseFolderLock();
    std::vector<TorrentFileEntry> StorageFiles(bool& ok);
    void CreateParts();
    void StartListening();
    void PeriodicStep(int64_t now);
    void ApplyRateLimits();
    void HttpBackoffStep();
    void StepHttpDirect(int64_t now);
    bool StopForHttpRefusal();
    void StepPeerToPeer();
    bool StepConnections();
    void TenSecondStep(int64_t now);
    void NoReachCheck();
    void ConditionChecks();
    void FillStatusFigures();
    void ExchangeAnnounceState();
    uint64_t FreeSpace() const;
    uint64_t RecentFreeSpace(bool fresh);
    int64_t Now() const;
    int64_t Seconds() const;
    uint32_t NowMs() const { return uint32_t(Now()); }
    bool SwitchOn(const std::atomic<uint8_t>* flag) const { return !flag || *flag != 0; }

    int64_t (*m_clock)() = nullptr;
    EngineCallbacks m_callbacks;
    uint32_t m_downloadMode;
    CReportParameter* m_report;
    void* m_session;

    BtSessionStatus m_status;
    DownloaderSettings m_settings;
    EngineSwitches m_switches;
    TorrentInfo m_torrent;
    SpeedDictionary m_dictionary;
    std::atomic<uint32_t> m_profileRequested{0};
    std::atomic<uint32_t> m_profile{0};
    std::string m_infoHash;  // 20 bytes
    PeerIdentity m_identity;
    mutable std::mutex m_identityLock;  // renewed from an announce thread
    std::string m_logPrefix;
    bool m_folderPerHash = false;
    std::string m_folderLock;
    std::string m_diskPath;
    DownloaderLogFile m_peerLog;

    ConditionList m_conditions;
    std::atomic<uint32_t> m_lastError{kErrorNone};
    std::atomic<uint64_t> m_lastErrorDetail{0};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_finished{false};
    uint32_t m_runResult = 3;
    bool m_stopped = false;
    std::atomic<bool> m_httpDirectOff{false};
    std::atomic<bool> m_peerDownloadPaused{false};

    std::unique_ptr<Storage> m_storage;
    std::unique_ptr<StorageWrapper> m_wrapper;
    std::unique_ptr<Downloader::PiecePicker> m_picker;
    std::unique_ptr<Downloader::SessionMeters> m_meters;
    std::unique_ptr<Downloader::Choker> m_choker;
    std::unique_ptr<Downloader::PeerDownloads> m_downloads;
    std::unique_ptr<Downloader::ConnectionManager> m_connections;
    std::unique_ptr<HttpGetAnnounceTransport> m_transport;
    std::unique_ptr<TrackerClient> m_tracker;
    std::unique_ptr<HttpDirectDownloader> m_http;
    Downloader::TransferStats m_transferStats;

    CRITICAL_SECTION m_engineLock;
    // What other threads read of the status: the state as last published, and the download rate.
    std::atomic<uint32_t> m_stateShown{0};
    std::atomic<uint32_t> m_rateShown{0};
    StreamingServeParts m_streamingParts;
    std::mutex m_queueLock;
    std::deque<PeerEntry> m_queue;
    Downloader::PeerNameLookups m_lookups;  // of named peers taken from the queue
    std::atomic<uint32_t> m_queuedCount{0};
    std::atomic<bool> m_trackerRunning{false};
    std::atomic<bool> m_startedAnnounce{false};  // as the run ended
    std::atomic<uint32_t> m_connectingCount{0};
    bool m_connectionsDown = false;

    // What announce threads read and write, copied to and from the status by the engine thread.
    struct AnnounceState {
        ConnectStats connect;
        uint32_t port = 0;
        uint64_t uploaded = 0;
        uint64_t downloaded = 0;
        uint64_t left = 0;
        int64_t httpBytes = 0;
        uint32_t knownPeerIds = 0;
        uint32_t historyAddresses = 0;
        uint32_t peaks[6] = {0, 0, 0, 0, 0, 0};
        std::string externalAddress;
        uint32_t pendingThreshold = 0;
    };
    std::mutex m_figuresLock;
    AnnounceState m_announce;
    std::atomic<uint32_t> m_failedAnnounces{0};
    bool m_findLocalAddress = true;
    std::atomic<uint32_t> m_connectionsPerPeer{1};

    int64_t m_nextPeriodic = 0;
    int64_t m_nextTenSecond = 0;
    int64_t m_backoffStart = 0;
    int64_t m_backoffLength = 0;
    std::atomic<uint32_t> m_watchState{0};
    std::atomic<bool> m_noReachFired{false};
    std::atomic<bool> m_completionPending{false};
    std::atomic<bool> m_completionSent{false};
    uint32_t m_httpThreshold = 10485760;
    DiskSpaceWatch m_diskWatch;
    uint64_t m_freeSpace = 0;
    int64_t m_freeSpaceAt = -1;  // monotonic milliseconds of that answer; -1 none

    uint32_t m_torrentTag = 0;
    std::atomic<bool> m_statusChanged{false};
    LocalPeerDiscovery m_discovery;
};
