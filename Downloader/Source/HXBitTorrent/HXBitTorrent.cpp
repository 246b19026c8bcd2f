/*
 * Forwards the installer's calls to one process-wide download manager and to the session inside
 * each item. Init comes first: until it succeeds, CreateItem, SetCallbacks, SetManagerCallbacks
 * and Start fail. An item from CreateItem takes its options before its engine begins, is
 * registered with the manager by SetCallbacks, and is then run by Start. HTTP and peer traffic can
 * still be switched during a run, and FreeItem ends the item, session first.
 */
#include "HXBitTorrent/HXBitTorrent.h"

#include <atomic>
#include <new>

#include "Engine/BtSession.h"
#include "Glue/DownloaderLog.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Swarm/NetConn.h"
#include "System/File/File.h"
#include "System/Memory/Memory.h"

namespace {

constexpr uint8_t kCurrentUserOnly = 1;

// Holds the result of the network start, set as the last step of Init, so a thread that reads true
// also finds the session factory registered and the log configured.
std::atomic<bool> g_initialised{false};

// Needs a non-null value, which SetOption checks beforehand. A little-endian 32-bit 1 reads as 1,
// but 256 reads as 0.
uint8_t FirstByte(const void* value) {
    return *static_cast<const uint8_t*>(value);
}

}  // namespace

CHXBitTorrent& CHXBitTorrent::Instance() {
    static CHXBitTorrent instance;
    return instance;
}

CHXDownloadManager& CHXBitTorrent::GetDownloadManager() {
    static CHXDownloadManager manager;
    return manager;
}

bool CHXBitTorrent::Init() {
    const bool started = Halvorix::Net::Conn::Init();
    BtSession::RegisterFactory();  // the engine every session runs
    uint32_t logging = 0;
    // One number serves as switch and level: 2 turns logging on at level 2, while 0 or a value
    // that cannot be loaded turns it off.
    if (!KRegCompatLoadNumber("Halvorix Downloader", "Logging", kCurrentUserOnly, &logging)) {
        logging = 0;
    }
    DownloaderLog& log = DownloaderLog::Instance();
    (void)log.SetDirectory("Logs/");
    (void)log.SetEnabled(logging != 0);
    (void)log.SetLevel(logging);  // the switch is also the highest level written
    g_initialised = started;
    return started;
}

// The item is built in place in a block from Memory::Allocate, so it must end through FreeItem and
// never through delete. The session may be null, which CreateItem checks.
DOWNLOAD_ITEM* CHXBitTorrent::NewItem() {
    void* block = Memory::Allocate(sizeof(DOWNLOAD_ITEM), 0, "HXBitTorrent", __LINE__, "DOWNLOAD_ITEM");
    DOWNLOAD_ITEM* item = new (block) DOWNLOAD_ITEM;
    item->session = static_cast<CHXDownloadSession*>(GetDownloadManager().CreateSession());
    return item;
}

DOWNLOAD_ITEM* CHXBitTorrent::CreateItem(const char* torrentPath, const char* installFolder) {
    Instance();
    if (!g_initialised.load() || !torrentPath || File::GetKind(torrentPath) != File::kKindFile) {
        return nullptr;
    }
    DOWNLOAD_ITEM* item = NewItem();
    if (installFolder) {
        item->settings.installFolder = installFolder;
    }
    // The torrent has to be loaded before the session is initialised from it. FreeItem copes with
    // a null session, so one exit serves all three failures.
    if (!item->session || !item->session->LoadResponse(torrentPath) ||
        !item->session->InitFromTorrent(item->settings)) {
        FreeItem(item);
        return nullptr;
    }
    return item;
}

void CHXBitTorrent::SetProductInfo(DOWNLOAD_ITEM* item, const char* applicationCode, const char* version,
                                   const char* locale) {
    Instance();
    if (item && item->session) {
        item->session->SetProductInfo(applicationCode ? applicationCode : "", version ? version : "",
                                      locale ? locale : "");
    }
}

// Dereferences item and session unchecked; SetOption tests both first in the same condition.
bool CHXBitTorrent::EngineHasBegun(DOWNLOAD_ITEM* item) {
    BtSessionStatus status;
    item->session->GetStatus(status);
    return status.state != BtSessionStatus::kCreated;
}

bool CHXBitTorrent::SetOption(DOWNLOAD_ITEM* item, uint32_t index, const void* value) {
    Instance();
    if (!item || !item->session || EngineHasBegun(item)) {
        return false;
    }
    // Covers indices 0 to 5, the ones that read the value. A higher index may come with null; it
    // changes nothing and still returns true.
    if (index <= kOptionSettingsPath && !value) {
        return false;
    }
    CHXDownloadSession& session = *item->session;
    switch (index) {
    case kOptionStreamingMode:
        session.ChangeSettings([value](DownloaderSettings& settings) { settings.streamingMode = FirstByte(value); });
        break;
    case kOptionPeerToPeer:
        // Both flags come from the same byte: non-zero turns peer-to-peer on with downloading
        // resumed, zero turns it off.
        SetPauseFlags(item, FirstByte(value) != 0, FirstByte(value) != 0);
        break;
    case kOptionHttpDirect:
        SetPaused(item, FirstByte(value) != 0);
        break;
    case kOptionUnused:
        session.ChangeSettings([value](DownloaderSettings& settings) { settings.option3 = FirstByte(value); });
        break;
    case kOptionPieceStateFile:
        session.ChangeSettings(
            [value](DownloaderSettings& settings) { settings.usePieceStateFile = FirstByte(value); });
        break;
    case kOptionSettingsPath:
        SetSettingsPath(item, static_cast<const char*>(value));
        break;
    default:
        break;
    }
    return true;
}

// The session stores the opposite sense, hence the negation: true here means
// SetHttpDirectOff(false).
void CHXBitTorrent::SetPaused(DOWNLOAD_ITEM* item, bool flag) {
    Instance();
    if (item && item->session) {
        item->session->SetHttpDirectOff(!flag);
    }
}

// a wins over b: (true, true) resumes peer downloading, (false, true) pauses it. (false, false)
// only turns peer-to-peer off and leaves the download pause as it was.
void CHXBitTorrent::SetPauseFlags(DOWNLOAD_ITEM* item, bool a, bool b) {
    Instance();
    if (!item || !item->session) {
        return;
    }
    item->session->SetPeerToPeer(a || b);
    if (a) {
        item->session->SetPeerDownloadPaused(false);
    } else if (b) {
        item->session->SetPeerDownloadPaused(true);
    }
}

void CHXBitTorrent::SetSettingsPath(DOWNLOAD_ITEM* item, const char* path) {
    Instance();
    if (item && item->session) {
        item->session->SetSettingsPath(path ? path : "");
    }
}

bool CHXBitTorrent::IsReady(DOWNLOAD_ITEM* item) {
    Instance();
    return item && item->session && !item->session->HasEngine();
}

bool CHXBitTorrent::SetCallbacks(DOWNLOAD_ITEM* item, HANDLE completeEvent, SessionCompleteCallback completeCallback,
                                 HANDLE finishedEvent, SessionFinishedCallback finishedCallback, void* userData) {
    Instance();
    if (!g_initialised.load() || !item || !item->session) {
        return false;
    }
    // The callbacks go in before the session is registered, so the manager cannot start a session
    // that still lacks them. The item itself is handed over too, so it must outlive the session.
    item->session->SetCallbacks(completeEvent, completeCallback, finishedEvent, finishedCallback, userData, item);
    (void)GetDownloadManager().AddSession(item->session);
    return true;
}

bool CHXBitTorrent::SetManagerCallbacks(FolderHook folderHookA, FolderHook folderHookB, uint8_t stopWhenAllComplete,
                                        HANDLE allCompleteEvent, HANDLE stoppedEvent,
                                        ManagerCallback allCompleteCallback, ManagerCallback stoppedCallback,
                                        void* userData) {
    Instance();
    if (!g_initialised.load()) {
        return false;
    }
    GetDownloadManager().SetCallbacks(folderHookA, folderHookB, stopWhenAllComplete != 0, allCompleteEvent,
                                      stoppedEvent, allCompleteCallback, stoppedCallback, userData);
    return true;
}

bool CHXBitTorrent::Start() {
    Instance();
    return g_initialised.load() && GetDownloadManager().Start() > 0;
}

void CHXBitTorrent::Pause(DOWNLOAD_ITEM* item) {
    Instance();
    // Resume with flag false turns peer-to-peer off, and from then on this test makes Pause and
    // Resume do nothing until SetPauseFlags turns it on again.
    if (item && item->session && item->session->PeerToPeerOn()) {
        SetPaused(item, true);
        SetPauseFlags(item, true, true);
    }
}

void CHXBitTorrent::Resume(DOWNLOAD_ITEM* item, bool flag) {
    Instance();
    if (item && item->session && item->session->PeerToPeerOn()) {
        // Forbids HTTP direct first; then flag true gives (false, true), peer-to-peer on with
        // downloading paused, and flag false gives (false, false), peer-to-peer off.
        SetPaused(item, false);
        SetPauseFlags(item, false, flag);
    }
}

bool CHXBitTorrent::DestroyItem(DOWNLOAD_ITEM* item) {
    FreeItem(item);
    return true;
}

void CHXBitTorrent::FreeItem(DOWNLOAD_ITEM* item) {
    Instance();
    if (!item) {
        return;
    }
    if (item->session) {
        // The session goes before the item's memory, because SetCallbacks gave it a pointer to the
        // item. The explicit destructor and Memory::Free below then mirror the placement new in
        // NewItem.
        GetDownloadManager().DestroySession(item->session);
        item->session = nullptr;
    }
    item->~DOWNLOAD_ITEM();
    Memory::Free(item, 0, "HXBitTorrent", __LINE__, "DOWNLOAD_ITEM");
}
