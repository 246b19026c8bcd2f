#pragma once
// One download (one torrent) as the download manager sees it: its metainfo, its own settings,
// the report counters and the thread its runs go on. Each run creates an engine, hands it the
// settings and the session's callbacks, runs it, and afterwards restores the network set-up,
// sends the download report and tells the owner how the run ended. CDownloadSession is the base
// with empty hooks; CHXDownloadSession turns them into the caller's events and callbacks.
//
// Locks: the session lock guards the engine pointer while it changes, the restarting byte and the
// settings the facade writes; the status lock guards the status copy and is always taken alone.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "BitTorrent/TorrentInfo.h"
#include "Glue/DownloadEngine.h"
#include "Glue/DownloadReport.h"
#include "Glue/DownloaderSettings.h"
#include "Platform/Process/Sync.h"
#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"

class CDownloadManager;
struct DOWNLOAD_ITEM;

// What the firewall and port-mapping set-up of a run does and keeps; this base changes nothing
// and maps nothing.
class SessionNetwork {
public:
    virtual ~SessionNetwork() = default;
    virtual void SetupFirewall(uint32_t, uint32_t) {}
    virtual void RestoreFirewall() {}
    virtual void SetupPortMapping(const std::string&, int32_t, uint32_t, const std::atomic<uint8_t>&) {}
    virtual void ShutdownPortMapping() {}
    virtual bool Mapped() const { return false; }
    // 1 through the Windows UPnP objects, 2 through the UPnP library.
    virtual int32_t MappedThrough() const { return 0; }
    virtual std::string ModelName() const { return std::string(); }
};

class CDownloadSession {
public:
    // Run results besides the engine's: 2 when a stop came before the start.
    static constexpr int32_t kStoppedBeforeStart = 2;

    explicit CDownloadSession(CDownloadManager* manager);
    virtual ~CDownloadSession();
    CDownloadSession(const CDownloadSession&) = delete;
    CDownloadSession& operator=(const CDownloadSession&) = delete;

    virtual bool LoadResponse(const std::string& torrentPath);
    virtual void SetStatus(const BtSessionStatus&) {}
    virtual void ReportMessage(const char*) {}
    virtual bool OnTorrentLoaded() { return true; }
    virtual void OnRestart() {}
    virtual void OnComplete();
    virtual void OnRunEnded();
    virtual void OnFinished(int32_t) {}
    virtual uint32_t GetInitialSpeedProfile() { return kProfileNormal; }

    // Copies the item's settings; a direct server text replaces the torrent's server list.
    bool InitFromTorrent(const DownloaderSettings& itemSettings);
    void Configure(int32_t index, bool multiSession, bool multiSession2);

    // The manager's side of the session thread.
    [[nodiscard]] bool StartThread();
    void SignalStart();
    // Returns once the session thread has ended (at once when it never started), however often
    // it is called.
    void WaitEnd();
    void StopEngine();
    void DeleteEngine();
    bool IsFinished();
    bool IsRestarting();
    bool IsThreadRunning() const { return m_threadRunning.load() != 0; }
    // Stop and cancel raised and the start event signalled, so that a waiting session ends at
    // once and a running one stops.
    void RaiseStop();
    // Under the session lock: when the engine runs and takes peers, hands it one queued peer
    // unless connectingLimit connections are being made already.
    void FeedQueuedPeer(uint32_t connectingLimit);

    // Facade operations.
    void SetSettingsPath(const std::string& path);
    void SetPeerToPeer(bool on) { m_peerToPeerSwitch = on ? 1 : 0; }
    bool PeerToPeerOn() const { return m_peerToPeerSwitch.load() != 0; }
    // Into the engine's settings copy while it runs, else into the session's.
    void SetHttpDirectOff(bool off);
    void SetPeerDownloadPaused(bool paused);
    // The settings change the facade's options make before the run.
    template <typename Change>
    void ChangeSettings(Change change) {
        CriticalSection::ScopeLock hold(&m_lock);
        change(m_settings);
    }
    bool HasEngine() const { return m_engine.load() != nullptr; }

    const TorrentInfo& Torrent() const { return m_torrent; }
    DownloaderSettings SettingsCopy();
    const CReportParameter& Report() const { return m_report; }
    const std::string& LogPrefix() const { return m_logPrefix; }
    int32_t Index() const { return m_index; }
    uint32_t EngineLastError() const { return m_engineLastError; }
    uint64_t EngineLastErrorDetail() const { return m_engineLastErrorDetail; }
    bool RunEnded() const { return m_runEnded.load() != 0; }
    void SetNetwork(std::unique_ptr<SessionNetwork> network) { m_network = std::move(network); }
    // The engine's port-mapping request; false when UPnP is off or the thread does not start.
    bool StartPortMapping(const std::string& localAddress, int32_t port);

protected:
    DownloadEngine* Engine() const { return m_engine.load(); }
    CDownloadManager* Manager() const { return m_manager; }
    const std::atomic<uint8_t>& StopFlag() const { return m_stopFlag; }
    CReportParameter& MutableReport() { return m_report; }
    DownloaderSettings& Settings() { return m_settings; }

private:
    static uint32_t ThreadMain(void* session);
    static uint32_t PortMappingMain(void* session);
    static void StatusCallback(const BtSessionStatus& status, void* session);
    static void MessageCallback(const char* text, void* session);
    static bool FolderHookA(std::string& folder, void* session);
    static bool FolderHookB(std::string& folder, void* session);
    static void FirewallCallback(uint32_t port, uint32_t phase, void* session);
    static void PortMappingCallback(const std::string& localAddress, int32_t port, void* session);

    int32_t Run();
    // Creates the run's engine and starts it; the engine stays set whatever the result.
    int32_t RunEngine();
    void AfterRun();
    void StopPortMapping();

    TorrentInfo m_torrent;
    DownloaderSettings m_settings;
    SpeedDictionary m_dictionary;
    std::atomic<DownloadEngine*> m_engine{nullptr};
    bool m_engineReady = false;  // Init has taken the settings; guarded by the session lock
    std::unique_ptr<SessionNetwork> m_network;
    CReportParameter m_report;
    std::atomic<uint8_t> m_stopFlag{0};
    std::atomic<uint8_t> m_stopRequested{0};  // a stop from outside the run
    std::atomic<uint8_t> m_cancelFlag{0};
    std::atomic<uint8_t> m_runEnded{0};
    std::atomic<uint8_t> m_httpDirectSwitch{1};
    std::atomic<uint8_t> m_peerToPeerSwitch{1};
    uint32_t m_downloadMode = 0;
    CDownloadManager* m_manager;
    int32_t m_index = -1;
    std::string m_logPrefix;
    uint32_t m_engineLastError = 0;
    uint64_t m_engineLastErrorDetail = 0;
    HANDLE m_startEvent = nullptr;
    std::atomic<uint8_t> m_threadRunning{0};
    std::atomic<bool> m_threadStarted{false};
    HANDLE m_endEvent = nullptr;
    std::string m_portMappingAddress;
    int32_t m_portMappingPort = 0;
    CRITICAL_SECTION m_lock;
    bool m_restarting = false;
    std::atomic<uint8_t> m_completeReported{0};
    bool m_multiSession = false;
    bool m_multiSession2 = false;
    std::string m_settingsPath;
    std::atomic<uint8_t> m_portMappingDone{1};
    Thread::Record* m_portMappingThread = nullptr;
};

typedef void (*SessionCompleteCallback)(DOWNLOAD_ITEM* item, void* userData);
typedef void (*SessionFinishedCallback)(DOWNLOAD_ITEM* item, int32_t result, void* userData);

class CHXDownloadSession : public CDownloadSession {
public:
    explicit CHXDownloadSession(CDownloadManager* manager);
    ~CHXDownloadSession() override;

    void SetStatus(const BtSessionStatus& status) override;
    bool OnTorrentLoaded() override;
    void OnComplete() override;
    void OnFinished(int32_t result) override;

    // For the download report; empty texts become "QRVNT", "-1" and "Unknown".
    void SetProductInfo(const std::string& applicationCode, const std::string& version, const std::string& locale);
    void GetStatus(BtSessionStatus& status);
    void SetCallbacks(HANDLE completeEvent, SessionCompleteCallback completeCallback, HANDLE finishedEvent,
                      SessionFinishedCallback finishedCallback, void* userData, DOWNLOAD_ITEM* item);

private:
    CRITICAL_SECTION m_statusLock;
    BtSessionStatus m_status;
    HANDLE m_completeEvent = nullptr;
    SessionCompleteCallback m_completeCallback = nullptr;
    HANDLE m_finishedEvent = nullptr;
    SessionFinishedCallback m_finishedCallback = nullptr;
    void* m_userData = nullptr;
    DOWNLOAD_ITEM* m_item = nullptr;
    bool m_productInfo = false;
    std::string m_application;
    std::string m_version;
    std::string m_locale;
};
