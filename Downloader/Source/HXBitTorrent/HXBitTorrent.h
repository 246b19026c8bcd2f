#pragma once
// The only door through which the installer drives the downloader: free operations around the
// process-wide download manager and the download items the caller holds. Every operation reports
// success as a bool (or returns nothing); none throws. A null item makes every operation a no-op
// that returns false (true for DestroyItem).
//
// The installer's sequence: Init, CreateItem, SetProductInfo, SetOption (streaming mode, the
// piece-state file, the settings path); before preloading SetCallbacks, SetManagerCallbacks and
// Start, or Pause when the download runs already; Resume after the install.
#include <cstdint>

#include "Glue/DownloadManager.h"
#include "Glue/DownloadSession.h"
#include "Glue/DownloaderSettings.h"

// One download as the installer holds it.
struct DOWNLOAD_ITEM {
    DownloaderSettings settings;
    CHXDownloadSession* session = nullptr;  // owned; null when the manager made none
};

class CHXBitTorrent {
public:
    // Indices of SetOption; for the byte options only the value's first byte counts.
    enum Option : uint32_t {
        kOptionStreamingMode = 0,
        kOptionPeerToPeer = 1,
        kOptionHttpDirect = 2,
        kOptionUnused = 3,
        kOptionPieceStateFile = 4,
        kOptionSettingsPath = 5,  // a text
    };

    virtual ~CHXBitTorrent() = default;

    static CHXBitTorrent& Instance();
    static CHXDownloadManager& GetDownloadManager();

    // Starts the downloader's services once; reads the "Logging" switch and level.
    static bool Init();
    // A new item for a torrent file that loads, downloading into the folder (or where the engine
    // settles it); null otherwise, leaving nothing behind.
    static DOWNLOAD_ITEM* CreateItem(const char* torrentPath, const char* installFolder);
    static void SetProductInfo(DOWNLOAD_ITEM* item, const char* applicationCode, const char* version,
                               const char* locale);
    // False, changing nothing, once the item's engine has begun.
    static bool SetOption(DOWNLOAD_ITEM* item, uint32_t index, const void* value);
    // flag 1 allows HTTP direct downloading, 0 forbids it.
    static void SetPaused(DOWNLOAD_ITEM* item, bool flag);
    // Peer-to-peer on when a or b; then a resumes peer downloading, else b pauses it.
    static void SetPauseFlags(DOWNLOAD_ITEM* item, bool a, bool b);
    static void SetSettingsPath(DOWNLOAD_ITEM* item, const char* path);
    // The item has a session and no run is in progress.
    static bool IsReady(DOWNLOAD_ITEM* item);
    // Registers the item's session with the manager; only registered sessions are started.
    static bool SetCallbacks(DOWNLOAD_ITEM* item, HANDLE completeEvent, SessionCompleteCallback completeCallback,
                             HANDLE finishedEvent, SessionFinishedCallback finishedCallback, void* userData);
    static bool SetManagerCallbacks(FolderHook folderHookA, FolderHook folderHookB, uint8_t stopWhenAllComplete,
                                    HANDLE allCompleteEvent, HANDLE stoppedEvent, ManagerCallback allCompleteCallback,
                                    ManagerCallback stoppedCallback, void* userData);
    // True when it started at least one session; once per manager.
    static bool Start();
    // Full downloading: HTTP direct allowed, peer-to-peer on and peer downloading resumed. Only
    // while peer-to-peer is on.
    static void Pause(DOWNLOAD_ITEM* item);
    // HTTP direct forbidden; with flag peer downloading paused (uploading goes on), without it
    // peer-to-peer off. Only while peer-to-peer is on.
    static void Resume(DOWNLOAD_ITEM* item, bool flag);
    // Stops and destroys the item's session (its run first, when it runs), then the item.
    static bool DestroyItem(DOWNLOAD_ITEM* item);
    static void FreeItem(DOWNLOAD_ITEM* item);

private:
    static DOWNLOAD_ITEM* NewItem();
    static bool EngineHasBegun(DOWNLOAD_ITEM* item);
};
