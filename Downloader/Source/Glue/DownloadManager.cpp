/*
 * Runs a set of download sessions under one manager thread. Start configures the sessions and
 * creates their threads; the manager thread then signals them to begin, feeds them until
 * m_stopping is set, and winds them down. The list lock guards the session set, while the started
 * and stopping flags are atomics that can be read without it. StopAll only requests the end:
 * Shutdown then waits for the sessions, and StopAndWait for the manager thread.
 */
#include "Glue/DownloadManager.h"

#include <vector>

#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"

namespace {

constexpr uint32_t kShutdownSettleMs = 100;
constexpr uint32_t kShutdownPollMs = 50;
constexpr uint32_t kShutdownStepMs = 10;
constexpr uint32_t kConnectingPerSession = 5;

}  // namespace

CDownloadManager::CDownloadManager(bool keepSessions) : m_keepSessions(keepSessions) {
    CriticalSection::Init(&m_lock);
}

CDownloadManager::~CDownloadManager() {
    StopAndWait();
    CriticalSection::Delete(&m_lock);
}

void CDownloadManager::StopAndWait() {
    Thread::Record* thread = nullptr;
    {
        CriticalSection::ScopeLock hold(&m_lock);
        // Taking the pointer under the lock leaves null behind, so only one caller waits for the
        // thread and releases it. The wait comes after the lock is let go, because the manager
        // thread needs that lock to finish.
        std::swap(thread, m_thread);
    }
    if (thread) {
        StopAll();
        (void)Thread::WaitForExit(thread);
        (void)Thread::Release(thread);
    }
}

size_t CDownloadManager::AddSession(CDownloadSession* session) {
    CriticalSection::ScopeLock hold(&m_lock);
    m_sessions.insert(session);
    return m_sessions.size();
}

void CDownloadManager::RemoveSession(CDownloadSession* session) {
    CriticalSection::ScopeLock hold(&m_lock);
    m_sessions.erase(session);
}

int32_t CDownloadManager::Start() {
    CriticalSection::ScopeLock hold(&m_lock);
    const int32_t count = int32_t(m_sessions.size());
    if (count < 1 || m_started.load()) {
        return 0;
    }
    // m_started turns false as the old thread's last step, after its last use of the list lock, so
    // waiting for it with the lock held cannot deadlock.
    if (m_thread) {  // a run that ended by itself: its thread is gone or going
        (void)Thread::WaitForExit(m_thread);
        (void)Thread::Release(m_thread);
        m_thread = nullptr;
    }
    int32_t index = 0;
    // The set is ordered by pointer, so a session's index does not follow the order of the
    // AddSession calls.
    for (CDownloadSession* session : m_sessions) {
        session->Configure(index++, count >= 2, count >= 2);
        (void)session->StartThread();  // a session without its thread never runs, as before
    }
    if (!Thread::Create(&CDownloadManager::ThreadMain, this, &m_thread, nullptr, 0, 0)) {
        // Nobody would signal the sessions' starts: end their threads at once.
        for (CDownloadSession* session : m_sessions) {
            session->RaiseStop();
        }
        return 0;
    }
    // The new thread may run already, but it needs the list lock held here before it can signal
    // the sessions, so its closing m_started = false cannot come before this line.
    m_started = true;
    // m_activeIndex begins at -1, so only the first successful start calls the hook, with the list
    // lock held.
    if (m_activeIndex != 0) {
        m_activeIndex = 0;
        OnActiveSessionChanged(0);
    }
    return count;
}

void CDownloadManager::StopAll() {
    {
        CriticalSection::ScopeLock hold(&m_lock);
        // Testing and setting the flag under one lock makes OnStopAll run once, however many
        // threads ask.
        if (m_stopping.load()) {
            return;
        }
        m_stopping = true;
    }
    OnStopAll();
    CriticalSection::ScopeLock hold(&m_lock);
    for (CDownloadSession* session : m_sessions) {
        session->RaiseStop();
    }
}

void CDownloadManager::OnSessionComplete(int32_t) {
    bool all = true;
    {
        CriticalSection::ScopeLock hold(&m_lock);
        for (CDownloadSession* session : m_sessions) {
            all = all && session->IsFinished();
        }
        // An empty list does not count as complete. The hook below runs with the lock released,
        // since it may call StopAll or the owner's callback.
        all = all && !m_sessions.empty();
    }
    if (all) {
        OnAllComplete();
    }
}

uint32_t CDownloadManager::ThreadMain(void* argument) {
    CDownloadManager* manager = static_cast<CDownloadManager*>(argument);
    manager->OnThreadStart();
    manager->OnBeforeStart();
    {
        CriticalSection::ScopeLock hold(&manager->m_lock);
        for (CDownloadSession* session : manager->m_sessions) {
            session->SignalStart();
        }
    }
    while (!manager->m_stopping.load()) {
        manager->FeedQueuedPeers();
        (void)Thread::Sleep(kFeedPeriodMs);
    }
    manager->Shutdown();
    (void)Thread::Sleep(kShutdownStepMs);
    // IsStarted still holds during this hook, so a Start made from it returns 0. The hook must not
    // destroy the manager either, as the destructor would wait for the very thread it runs on.
    manager->OnStopped();
    manager->m_started = false;
    return 0;
}

void CDownloadManager::FeedQueuedPeers() {
    CriticalSection::ScopeLock hold(&m_lock);
    // The limit grows with the list and is the same for each session: 3 sessions give 15.
    const uint32_t limit = kConnectingPerSession * uint32_t(m_sessions.size());
    for (CDownloadSession* session : m_sessions) {
        if (m_stopping.load()) {
            return;
        }
        session->FeedQueuedPeer(limit);
    }
}

void CDownloadManager::Shutdown() {
    (void)Thread::Sleep(kShutdownSettleMs);
    // Each pass asks the first session still running to stop, then sleeps with the lock free; the
    // loop ends only when a pass finds none running.
    for (;;) {
        bool running = false;
        {
            CriticalSection::ScopeLock hold(&m_lock);
            for (CDownloadSession* session : m_sessions) {
                if (session->IsThreadRunning()) {
                    session->RaiseStop();
                    running = true;
                    break;
                }
            }
        }
        if (!running) {
            break;
        }
        (void)Thread::Sleep(kShutdownPollMs);
    }
    (void)Thread::Sleep(kShutdownStepMs);
    OnShutdown();
    (void)Thread::Sleep(kShutdownStepMs);
    std::vector<CDownloadSession*> sessions;
    {
        CriticalSection::ScopeLock hold(&m_lock);
        for (CDownloadSession* session : m_sessions) {
            session->StopEngine();
        }
        sessions.assign(m_sessions.begin(), m_sessions.end());
    }
    for (CDownloadSession* session : sessions) {
        session->WaitEnd();
    }
    if (!m_keepSessions) {
        {
            CriticalSection::ScopeLock hold(&m_lock);
            // The list is emptied before the sessions are destroyed, so nobody taking the lock
            // finds a pointer to a deleted one.
            m_sessions.clear();
        }
        for (CDownloadSession* session : sessions) {
            session->DeleteEngine();
            DestroySession(session);
        }
    }
}

void CHXDownloadManager::OnAllComplete() {
    if (m_allCompleteEvent) {
        (void)Event::Set(m_allCompleteEvent);
    }
    if (m_allCompleteCallback) {
        m_allCompleteCallback(m_userData);
    }
    // Stopping comes last, so the event and the callback report completion before the sessions are
    // told to stop.
    if (m_stopWhenAllComplete) {
        StopAll();
    }
}

void CHXDownloadManager::OnStopped() {
    if (m_stoppedEvent) {
        (void)Event::Set(m_stoppedEvent);
    }
    if (m_stoppedCallback) {
        m_stoppedCallback(m_userData);
    }
}

CDownloadSession* CHXDownloadManager::CreateSession() {
    return new CHXDownloadSession(this);
}

void CHXDownloadManager::DestroySession(CDownloadSession* session) {
    if (!session) {
        return;
    }
    // A session destroyed while it runs must first end its run and leave the list: its thread
    // and the manager thread both use it until then.
    RemoveSession(session);
    session->RaiseStop();
    session->WaitEnd();
    session->StopEngine();
    session->DeleteEngine();
    delete session;
}

void CHXDownloadManager::SetCallbacks(FolderHook folderHookA, FolderHook folderHookB, bool stopWhenAllComplete,
                                      HANDLE allCompleteEvent, HANDLE stoppedEvent, ManagerCallback allCompleteCallback,
                                      ManagerCallback stoppedCallback, void* userData) {
    m_folderHookA = folderHookA;
    m_folderHookB = folderHookB;
    m_stopWhenAllComplete = stopWhenAllComplete;
    m_allCompleteEvent = allCompleteEvent;
    m_stoppedEvent = stoppedEvent;
    m_allCompleteCallback = allCompleteCallback;
    m_stoppedCallback = stoppedCallback;
    m_userData = userData;
}
