/*
 * Runs one torrent download on a thread of its own: the thread waits for the start signal, creates
 * an engine, initialises it and runs its main loop, then does so again with a new engine as long
 * as a restart is asked for. The engine reports back through static callbacks that get the session
 * as their argument and pass status, completion and messages on to virtual hooks. Other threads
 * reach the run through the session lock, atomic flags and two events. StartThread comes first,
 * then SignalStart or RaiseStop, and WaitEnd before the session is destroyed.
 */
#include "Glue/DownloadSession.h"

#include <cstdint>

#include "Glue/DownloadManager.h"
#include "Glue/DownloaderLog.h"
#include "Glue/DownloaderUtil.h"
#include "Glue/NetworkConfig.h"
#include "Glue/StatsPing.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"
#include "System/Thread/Sync.h"
#include "System/Time/Time.h"

namespace {

// StopPortMapping looks at the done flag at this interval, so it can return up to half a second
// after the attempt ended.
constexpr uint32_t kPortMappingPollMs = 500;

// The whole torrent file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, TorrentInfo& torrent) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle)) {
        return false;
    }
    File::Info info{};
    // UINT32_MAX itself is refused because size + 1 below would wrap to 0. The extra byte also
    // makes an empty file ask for a block of one byte, not of none.
    bool ok = File::GetFileInfoByHandle(handle, info) && info.size < UINT32_MAX;
    const uint32_t size = ok ? uint32_t(info.size) : 0;
    char* buffer = ok ? static_cast<char*>(Memory::Allocate(size + 1, 0, __FILE__, __LINE__, "LoadResponse")) : nullptr;
    // A failed size query, a file too large and a failed allocation all arrive here as a null
    // buffer, so this one test skips the read for each of them.
    ok = buffer && File::ReadExact(handle, buffer, size);
    (void)File::Close(handle);  // opened for reading: nothing to lose
    std::string refusal;
    // Only a refused torrent leaves a log line; a file that cannot be opened or read just gives
    // false.
    if (ok && !TorrentInfo::Read(buffer, size, torrent, refusal)) {
        DownloaderLogFile log;
        log.Open(nullptr, "Downloader.log");  // in the log folder, "Logs/"
        log.Log("The torrent " + path + " is refused: " + refusal + ".");
        ok = false;
    }
    if (buffer) {
        Memory::Free(buffer, 0, __FILE__, __LINE__, "LoadResponse");
    }
    return ok;
}

}  // namespace

// The network set-up gets MessageCallback with this session, so its messages come out of
// ReportMessage like the engine's.
CDownloadSession::CDownloadSession(CDownloadManager* manager)
    : m_network(new CNetworkConfig(&MessageCallback, this, false)), m_manager(manager) {
    CriticalSection::Init(&m_lock);
    (void)Event::Create(&m_startEvent);  // without it StartThread refuses
    (void)Event::Create(&m_endEvent);
}

CDownloadSession::~CDownloadSession() {
    StopPortMapping();  // a mapping attempt still running uses the session
    (void)Event::Close(&m_startEvent);
    (void)Event::Close(&m_endEvent);
    // Last, because a mapping attempt takes this lock through SettingsCopy.
    CriticalSection::Delete(&m_lock);
}

bool CDownloadSession::LoadResponse(const std::string& torrentPath) {
    // Reset comes first, so after an empty path or an unreadable file the session does not go on
    // holding the torrent of an earlier call.
    m_torrent.Reset();
    return !torrentPath.empty() && ReadWholeFile(torrentPath, m_torrent);
}

void CDownloadSession::OnComplete() {
    // The manager knows the session by the index from Configure, which is -1 until then.
    if (m_manager) {
        m_manager->OnSessionComplete(m_index);
    }
}

void CDownloadSession::OnRunEnded() {
    if (m_manager) {
        m_manager->OnSessionRunEnded(m_index);
    }
}

// Call it after LoadResponse, whose reset would drop the direct server set here.
bool CDownloadSession::InitFromTorrent(const DownloaderSettings& itemSettings) {
    {
        CriticalSection::ScopeLock hold(&m_lock);
        m_settings = itemSettings;
        if (!m_settings.directServerUrl.empty()) {
            DirectServer server;
            server.url = m_settings.directServerUrl;
            Downloader::SplitUrl(server.url, server.scheme, server.host, server.path);
            // The direct server becomes the whole list: a torrent with three servers ends up with
            // this one.
            m_torrent.servers.assign(1, server);
        }
    }
    // Outside the lock's scope, since the hook changes the settings through ChangeSettings, which
    // takes the lock itself.
    return OnTorrentLoaded();
}

void CDownloadSession::Configure(int32_t index, bool multiSession, bool multiSession2) {
    m_index = index;
    m_multiSession = multiSession;
    m_multiSession2 = multiSession2;
    if (multiSession) {
        // Index 0 gives "[1] ". RunEngine hands the prefix to each engine it creates; the call
        // below serves one that exists already.
        m_logPrefix = "[" + Downloader::FormatInt(index + 1) + "] ";
        if (DownloadEngine* engine = Engine()) {
            engine->SetLogPrefix(m_logPrefix);
        }
    }
}

bool CDownloadSession::StartThread() {
    if (!m_startEvent || !m_endEvent) {
        return false;
    }
    // Raised before the thread exists, so a WaitEnd right after the creation does wait. It is
    // taken back on failure, or WaitEnd would wait for an event nobody sets.
    m_threadStarted = true;
    if (!Thread::CreateSimple(&CDownloadSession::ThreadMain, this, nullptr)) {
        m_threadStarted = false;
        return false;
    }
    return true;
}

void CDownloadSession::SignalStart() {
    (void)Event::Set(m_startEvent);
}

void CDownloadSession::WaitEnd() {
    if (!m_threadStarted) {
        return;
    }
    (void)Event::Wait(m_endEvent);
    (void)Event::Set(m_endEvent);  // for the next one who waits
}

// Neither raises the session's stop flags nor waits for the thread; RaiseStop and WaitEnd do that.
void CDownloadSession::StopEngine() {
    if (DownloadEngine* engine = Engine()) {
        engine->Stop();
    }
}

void CDownloadSession::DeleteEngine() {
    DownloadEngine* engine = nullptr;
    {
        // Taking the pointer out under the lock lets a call such as FeedQueuedPeer finish with the
        // engine first or find null. The delete itself runs after the lock is released, so it
        // holds nobody up.
        CriticalSection::ScopeLock hold(&m_lock);
        engine = m_engine.exchange(nullptr);
        m_engineReady = false;
    }
    delete engine;
}

bool CDownloadSession::IsFinished() {
    DownloadEngine* engine = Engine();
    return engine && engine->IsFinished();
}

bool CDownloadSession::IsRestarting() {
    CriticalSection::ScopeLock hold(&m_lock);
    return m_restarting;
}

void CDownloadSession::RaiseStop() {
    // Kept apart from m_stopFlag because RunEngine sets that flag anew from this one; without it a
    // restart would forget the stop.
    m_stopRequested = 1;
    m_stopFlag = 1;
    m_cancelFlag = 1;
    // After the flags, because ThreadMain tests m_stopFlag as soon as it wakes and would begin a
    // run if it were still down.
    SignalStart();
}

void CDownloadSession::FeedQueuedPeer(uint32_t connectingLimit) {
    CriticalSection::ScopeLock hold(&m_lock);
    DownloadEngine* engine = Engine();
    // The lock keeps DeleteEngine from taking the engine away between these tests and the call.
    // With a limit of 10, nine connections in the making let one more peer through and ten do not.
    if (!m_restarting && engine && engine->TrackerRunning() && engine->ConnectingCount() < connectingLimit) {
        engine->ConnectQueuedPeers();
    }
}

void CDownloadSession::SetSettingsPath(const std::string& path) {
    CriticalSection::ScopeLock hold(&m_lock);
    m_settingsPath = path;
}

void CDownloadSession::SetHttpDirectOff(bool off) {
    CriticalSection::ScopeLock hold(&m_lock);
    DownloadEngine* engine = Engine();
    // Until Init is through, the change goes into m_settings, from where RunEngine passes it on
    // once Init has returned; after that it goes straight to the engine.
    if (m_engineReady && engine && IsThreadRunning()) {
        engine->SetHttpDirectOff(off);
    } else {
        m_settings.httpDirectOff = off ? 1 : 0;
    }
}

void CDownloadSession::SetPeerDownloadPaused(bool paused) {
    CriticalSection::ScopeLock hold(&m_lock);
    DownloadEngine* engine = Engine();
    // Chosen as in SetHttpDirectOff: a pause asked for during Init waits in m_settings until
    // RunEngine hands it over.
    if (m_engineReady && engine && IsThreadRunning()) {
        engine->SetPeerDownloadPaused(paused);
    } else {
        m_settings.peerDownloadPaused = paused ? 1 : 0;
    }
}

// A copy made under the lock, so that the session and port-mapping threads can read it while the
// facade changes the original.
DownloaderSettings CDownloadSession::SettingsCopy() {
    CriticalSection::ScopeLock hold(&m_lock);
    return m_settings;
}

uint32_t CDownloadSession::ThreadMain(void* argument) {
    CDownloadSession* session = static_cast<CDownloadSession*>(argument);
    session->m_threadRunning = 1;
    // Cleared once for the thread and not for each run, so a restart after completion does not
    // report completion again.
    session->m_completeReported = 0;
    (void)Event::Wait(session->m_startEvent);
    int32_t result = kStoppedBeforeStart;
    // A stop before the start creates no engine and does not call OnFinished; the result stays
    // kStoppedBeforeStart.
    if (!session->m_stopFlag.load()) {
        result = session->Run();
        session->OnFinished(result);
    }
    // Lowered before the end event is set, so whoever returns from WaitEnd finds IsThreadRunning
    // false.
    session->m_threadRunning = 0;
    // The last touch: whoever waits for the end may destroy the session.
    (void)Event::Set(session->m_endEvent);
    return uint32_t(result);
}

int32_t CDownloadSession::Run() {
    int32_t result = 1;
    for (;;) {
        // Each run starts with a fresh report, as AfterRun handles just the last one.
        m_report.Reset();
        result = RunEngine();
        DownloadEngine* engine = Engine();
        // The run's result plays no part here: the engine decides about a restart, and without an
        // engine the loop ends.
        if (!engine || !engine->RestartEnabled() || !engine->RestartNeeded()) {
            break;
        }
        {
            CriticalSection::ScopeLock hold(&m_lock);
            // Up before Stop and until the engine is deleted, so FeedQueuedPeer hands no peer to
            // an engine that is going away.
            m_restarting = true;
        }
        engine->Stop();
        DeleteEngine();
        {
            CriticalSection::ScopeLock hold(&m_lock);
            m_restarting = false;
        }
        OnRestart();
    }
    // Before OnRunEnded, so the manager finds the report and the last error filled in when it is
    // told.
    AfterRun();
    // Results 1 and 4 count as a run that ended, and 1 is also what RunEngine gives when no engine
    // could be created. With other results the manager is not called here and m_runEnded stays 0.
    if (result == 1 || result == 4) {
        m_runEnded = 1;
        OnRunEnded();
    }
    return result;
}

int32_t CDownloadSession::RunEngine() {
    EngineCallbacks callbacks;
    callbacks.status = &StatusCallback;
    callbacks.message = &MessageCallback;
    callbacks.folderHookA = &FolderHookA;
    callbacks.folderHookB = &FolderHookB;
    callbacks.firewall = &FirewallCallback;
    callbacks.portMapping = &PortMappingCallback;
    DownloadEngine* engine = CreateDownloadEngine(callbacks, m_downloadMode, &m_report, this);
    // m_engine is null at this point, on the first run and after DeleteEngine alike, so Run and
    // AfterRun see that there is no engine.
    if (!engine) {
        return 1;
    }
    if (m_multiSession) {
        engine->SetLogPrefix(m_logPrefix);
    }
    if (m_multiSession2) {
        engine->SetFolderPerHash(true);
    }
    DownloaderSettings settings;
    std::string settingsPath;
    {
        CriticalSection::ScopeLock hold(&m_lock);
        // A stop of the previous run's engine (its port-mapping stop raises the flag) does not
        // carry over; a stop asked for from outside does.
        m_stopFlag = m_stopRequested.load();
        m_runEnded = 0;
        m_engine = engine;
        // From here until Init returns, the facade's changes go to m_settings and not to the
        // engine.
        m_engineReady = false;
        // Copies let Init work without the lock while the facade goes on changing the originals.
        settings = m_settings;
        settingsPath = m_settingsPath;
    }
    EngineSwitches switches;
    // The engine gets the addresses of the atomics and not their values, so RaiseStop and
    // SetPeerToPeer can change them in the middle of a run.
    switches.stopFlag = &m_stopFlag;
    switches.httpDirect = &m_httpDirectSwitch;
    switches.peerToPeer = &m_peerToPeerSwitch;
    int32_t result = engine->Init(settings, switches, m_torrent, m_dictionary, GetInitialSpeedProfile(),
                                  settingsPath.empty() ? nullptr : settingsPath.c_str());
    {
        // What the facade changed while Init copied the settings reaches the engine now.
        CriticalSection::ScopeLock hold(&m_lock);
        engine->SetHttpDirectOff(m_settings.httpDirectOff != 0);
        engine->SetPeerDownloadPaused(m_settings.peerDownloadPaused != 0);
        // Raised under the same lock as the two calls above: a change comes either before and is
        // in m_settings, or after and goes to the engine, so none falls in between.
        m_engineReady = true;
    }
    // A result of Init other than 0 skips the main loop and becomes the result of the run.
    if (result == 0) {
        result = engine->MainLoop();
    }
    return result;
}

void CDownloadSession::AfterRun() {
    // Read while the mapping still stands, as it is shut down further below.
    if (m_network->Mapped()) {
        m_report.upnp = m_network->MappedThrough();
        m_report.dev = m_network->ModelName();
    } else {
        m_report.upnp = 0;
    }
    m_network->RestoreFirewall();
    // With mode 0 StartPortMapping makes no attempt, so there is nothing to shut down.
    if (SettingsCopy().upnpMode != 0) {
        m_network->ShutdownPortMapping();
    }
    m_report.endTime = Time::GetSeconds();
    DownloadEngine* engine = Engine();
    if (!engine) {
        return;
    }
    // The report goes out only when the engine has sent its first announce; the end time above has
    // to be set by then.
    if (engine->FirstAnnounceSent()) {
        Tracker::BuildDownloadReport(m_report);
    }
    // Copied into the session so that the error can still be read after DeleteEngine.
    m_engineLastError = engine->GetLastError();
    m_engineLastErrorDetail = engine->GetLastErrorDetail();
}

bool CDownloadSession::StartPortMapping(const std::string& localAddress, int32_t port) {
    const uint32_t mode = SettingsCopy().upnpMode;
    if (mode == 0) {
        ReportMessage("UPnP option is disabled.");
        return false;
    }
    StopPortMapping();  // one mapping attempt at a time
    // The thread gets only the session pointer, so address and port travel in members.
    // StopPortMapping above has made sure that no earlier attempt is still reading them.
    m_portMappingAddress = localAddress;
    m_portMappingPort = port;
    m_portMappingDone = 0;  // before the thread runs, so a stop request waits for it
    if (!Thread::Create(&CDownloadSession::PortMappingMain, this, &m_portMappingThread, nullptr, 0, 0)) {
        // Done and without a thread is the state in which StopPortMapping has nothing to wait for.
        m_portMappingDone = 1;
        m_portMappingThread = nullptr;
        return false;
    }
    return true;
}

// Waits for the attempt but does not cancel it; to end it early, raise m_cancelFlag first, as
// PortMappingCallback does.
void CDownloadSession::StopPortMapping() {
    if (!m_portMappingThread) {
        return;
    }
    while (!m_portMappingDone.load()) {
        (void)Thread::Sleep(kPortMappingPollMs);
    }
    (void)Thread::Release(m_portMappingThread);
    // Makes a second call, such as the destructor's, return at once and not release the thread
    // twice.
    m_portMappingThread = nullptr;
}

uint32_t CDownloadSession::PortMappingMain(void* argument) {
    CDownloadSession* session = static_cast<CDownloadSession*>(argument);
    // A stop that came before the thread got going skips the set-up.
    if (!session->m_stopFlag.load()) {
        session->m_network->SetupPortMapping(session->m_portMappingAddress, session->m_portMappingPort,
                                             session->SettingsCopy().upnpMode, session->m_cancelFlag);
    }
    // Must be reached on each path, or StopPortMapping would poll forever. Nothing may touch the
    // session after it, since the destructor may be waiting for just this flag.
    session->m_portMappingDone = 1;
    return 0;
}

void CDownloadSession::StatusCallback(const BtSessionStatus& status, void* argument) {
    CDownloadSession* session = static_cast<CDownloadSession*>(argument);
    session->SetStatus(status);
    DownloadEngine* engine = session->Engine();
    // Status keeps coming after the download is complete, so the flag lets OnComplete through
    // once. It goes up before the call, so a status sent from inside the hook does not report
    // again.
    if (!session->m_completeReported.load() && engine && engine->IsFinished()) {
        session->m_completeReported = 1;
        session->OnComplete();
    }
}

void CDownloadSession::MessageCallback(const char* text, void* session) {
    static_cast<CDownloadSession*>(session)->ReportMessage(text);
}

// Without a manager the answer is false and the folder stays as it was; FolderHookB does the same.
bool CDownloadSession::FolderHookA(std::string& folder, void* argument) {
    CDownloadManager* manager = static_cast<CDownloadSession*>(argument)->m_manager;
    return manager && manager->CallFolderHookA(folder);
}

bool CDownloadSession::FolderHookB(std::string& folder, void* argument) {
    CDownloadManager* manager = static_cast<CDownloadSession*>(argument)->m_manager;
    return manager && manager->CallFolderHookB(folder);
}

void CDownloadSession::FirewallCallback(uint32_t port, uint32_t phase, void* session) {
    static_cast<CDownloadSession*>(session)->m_network->SetupFirewall(port, phase);
}

void CDownloadSession::PortMappingCallback(const std::string& localAddress, int32_t port, void* argument) {
    CDownloadSession* session = static_cast<CDownloadSession*>(argument);
    // Port -1 asks for the end of the mapping. The cancel flag has to go up before
    // StopPortMapping, which would otherwise wait for the attempt to run its full course.
    if (port == -1) {
        session->m_stopFlag = 1;
        session->m_cancelFlag = 1;
        session->StopPortMapping();
        return;
    }
    (void)session->StartPortMapping(localAddress, port);  // failures arrive as messages
}

CHXDownloadSession::CHXDownloadSession(CDownloadManager* manager) : CDownloadSession(manager) {
    CriticalSection::Init(&m_statusLock);
}

CHXDownloadSession::~CHXDownloadSession() {
    CriticalSection::Delete(&m_statusLock);
}

void CHXDownloadSession::SetStatus(const BtSessionStatus& status) {
    // The status is copied whole under the lock, so GetStatus on another thread cannot get half of
    // an old and half of a new one.
    CriticalSection::ScopeLock hold(&m_statusLock);
    m_status = status;
}

void CHXDownloadSession::GetStatus(BtSessionStatus& status) {
    CriticalSection::ScopeLock hold(&m_statusLock);
    status = m_status;
}

bool CHXDownloadSession::OnTorrentLoaded() {
    // Without product texts the report is left alone; a later SetProductInfo writes them itself.
    if (m_productInfo) {
        MutableReport().SetProductInfo(m_application, m_version, m_locale);
    }
    ChangeSettings([](DownloaderSettings& settings) {
        if (!settings.installFolder.empty()) {
            settings.settleFolder = 0;  // the engine takes the install folder as it is
        }
    });
    return true;
}

void CHXDownloadSession::OnComplete() {
    // The caller's event and callback, either of which may be unset, come before the manager's
    // notice in the base class.
    if (m_completeEvent) {
        (void)Event::Set(m_completeEvent);
    }
    if (m_completeCallback) {
        m_completeCallback(m_item, m_userData);
    }
    CDownloadSession::OnComplete();
}

void CHXDownloadSession::OnFinished(int32_t result) {
    DownloadEngine* engine = Engine();
    // After an error, and unless a stop was raised, the status goes out once more before the
    // finished event, so a caller who wakes on the event can read the final state.
    if (!StopFlag().load() && engine && engine->GetLastError() != 0) {
        engine->PublishStatus();  // the status copy shows the final state
    }
    if (m_finishedEvent) {
        (void)Event::Set(m_finishedEvent);
    }
    if (m_finishedCallback) {
        m_finishedCallback(m_item, result, m_userData);
    }
}

void CHXDownloadSession::SetProductInfo(const std::string& applicationCode, const std::string& version,
                                        const std::string& locale) {
    // Remembered so that OnTorrentLoaded puts the same texts into the report when a torrent is
    // loaded later.
    m_productInfo = true;
    m_application = applicationCode.empty() ? "QRVNT" : applicationCode;
    m_version = version.empty() ? "-1" : version;
    m_locale = locale.empty() ? "Unknown" : locale;
    // The installer gives the texts after the torrent is loaded: the report takes them now too,
    // or it would never be sent.
    MutableReport().SetProductInfo(m_application, m_version, m_locale);
}

// Stored without a lock and read on the session thread, so set them before SignalStart. The event
// handles stay the caller's: the session signals them but does not close them.
void CHXDownloadSession::SetCallbacks(HANDLE completeEvent, SessionCompleteCallback completeCallback,
                                      HANDLE finishedEvent, SessionFinishedCallback finishedCallback, void* userData,
                                      DOWNLOAD_ITEM* item) {
    m_completeEvent = completeEvent;
    m_completeCallback = completeCallback;
    m_finishedEvent = finishedEvent;
    m_finishedCallback = finishedCallback;
    m_userData = userData;
    m_item = item;
}
