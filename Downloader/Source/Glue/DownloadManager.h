#pragma once
// The download sessions of the process: one thread per session and one manager thread that
// starts them, hands each running engine a queued peer every 50 ms, tells the owner when every
// session has completed, and stops them all on request. CDownloadManager is the base with empty
// hooks; CHXDownloadManager creates the installer's sessions and turns the hooks into the
// caller's events and callbacks.
//
// Lock order: the list lock, then a session's lock.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "Glue/DownloadSession.h"
#include "Platform/Process/Sync.h"
#include "System/Thread/Thread.h"

class CDownloadManager {
public:
    static constexpr uint32_t kFeedPeriodMs = 50;

    explicit CDownloadManager(bool keepSessions);
    // Stops a manager still running and waits for its thread; destroys no session.
    virtual ~CDownloadManager();
    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    virtual void OnThreadStart() {}
    virtual void OnBeforeStart() {}
    // A session's engine reported the download finished for the first time.
    virtual void OnSessionComplete(int32_t index);
    virtual void OnSessionRunEnded(int32_t) {}
    virtual void OnAllComplete() {}
    virtual void OnStopAll() {}
    virtual void OnShutdown() {}
    virtual void OnStopped() {}
    virtual void OnActiveSessionChanged(int32_t) {}
    virtual CDownloadSession* CreateSession() = 0;
    virtual void DestroySession(CDownloadSession* session) = 0;
    // The engine's folder questions; true: the folder now holds the chosen one.
    virtual bool CallFolderHookA(std::string&) { return false; }
    virtual bool CallFolderHookB(std::string&) { return false; }

    // Registers a session (once however often it is given); returns the number registered.
    size_t AddSession(CDownloadSession* session);
    // Starts every registered session and the manager thread; the number started, 0 when there
    // is none or the manager runs already.
    int32_t Start();
    void StopAll();
    bool IsStarted() const { return m_started.load(); }
    bool IsStopping() const { return m_stopping.load(); }

protected:
    // A manager still running is stopped and its thread waited for; destructors of subclasses
    // call it first, while their hooks still stand.
    void StopAndWait();
    // Takes the session out of the list, so that the manager thread no longer looks at it.
    void RemoveSession(CDownloadSession* session);

private:
    static uint32_t ThreadMain(void* manager);
    void FeedQueuedPeers();
    void Shutdown();

    bool m_keepSessions;
    std::set<CDownloadSession*> m_sessions;
    CRITICAL_SECTION m_lock;
    std::atomic<bool> m_started{false};
    int32_t m_activeIndex = -1;
    std::atomic<bool> m_stopping{false};
    Thread::Record* m_thread = nullptr;  // joined, not detached: it ends before its manager
};

typedef bool (*FolderHook)(std::string& folder);
typedef void (*ManagerCallback)(void* userData);

class CHXDownloadManager : public CDownloadManager {
public:
    CHXDownloadManager() : CDownloadManager(true) {}
    ~CHXDownloadManager() override { StopAndWait(); }

    void OnAllComplete() override;
    void OnStopped() override;
    CDownloadSession* CreateSession() override;
    // Stops the session's thread when it runs, takes it out of the list, then deletes its engine
    // (stopped first) and the session.
    void DestroySession(CDownloadSession* session) override;
    bool CallFolderHookA(std::string& folder) override { return m_folderHookA && m_folderHookA(folder); }
    bool CallFolderHookB(std::string& folder) override { return m_folderHookB && m_folderHookB(folder); }

    void SetCallbacks(FolderHook folderHookA, FolderHook folderHookB, bool stopWhenAllComplete, HANDLE allCompleteEvent,
                      HANDLE stoppedEvent, ManagerCallback allCompleteCallback, ManagerCallback stoppedCallback,
                      void* userData);

private:
    HANDLE m_stoppedEvent = nullptr;
    HANDLE m_allCompleteEvent = nullptr;
    ManagerCallback m_stoppedCallback = nullptr;
    ManagerCallback m_allCompleteCallback = nullptr;
    void* m_userData = nullptr;
    FolderHook m_folderHookA = nullptr;
    FolderHook m_folderHookB = nullptr;
    bool m_stopWhenAllComplete = true;
};
