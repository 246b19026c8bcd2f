/*
 * Carries file ranges reported by the streaming layer over to a download engine on a worker
 * thread. The hooks only queue a request and signal an event, so their callers do not wait for the
 * engine; the worker drains the queues once the engine runs. One engine is served at a time, from
 * Start until StopFor. The lock guards the queues, the engine pointer and the active flag, and is
 * not held while a request is served.
 */
#include "Glue/StreamingRequestBridge.h"

#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"
#include "packages/streaming/Background.h"

namespace {

constexpr uint32_t kStateCheckMs = 500;
// The running worker waits on the request event alone, so this also bounds how long an idle worker
// takes to notice a stop.
constexpr uint32_t kRequestWaitMs = 100;

}  // namespace

StreamingRequestBridge& StreamingRequestBridge::Instance() {
    // Never destroyed: engines stopped during the exit still ask it to stop their worker.
    static StreamingRequestBridge* bridge = new StreamingRequestBridge;
    return *bridge;
}

StreamingRequestBridge::StreamingRequestBridge() {
    CriticalSection::Init(&m_lock);
    (void)Event::Create(&m_requestEvent);  // without its events Start refuses
    (void)Event::Create(&m_stopEvent);
    (void)Event::Create(&m_endedEvent);
}

// Refuses while another engine is active. Holding the lock throughout makes the new worker, whose
// first step takes it, wait until the start is settled. If no thread can be made, the cleared flag
// makes Queue drop whatever the hooks bring.
bool StreamingRequestBridge::Start(StreamingEngine* engine) {
    CriticalSection::ScopeLock hold(&m_lock);
    if (m_active || !engine || !m_requestEvent || !m_stopEvent || !m_endedEvent) {
        return false;
    }
    m_active = true;
    m_stopRequested = false;
    m_engine = engine;
    // Installed before the worker runs, so that no range queued from now on is missed.
    if (!engine->IsStopping()) {
        Streaming::SetDownloaderHooks(&OnRangeArrived, &OnRangeWanted, &IsDownloadFast);
    }
    if (!Thread::CreateSimple(&StreamingRequestBridge::WorkerMain, this, nullptr)) {
        m_active = false;
        m_engine = nullptr;
        return false;
    }
    return true;
}

// Does nothing for an engine that is not the active one. The lock is let go before the wait
// because the worker needs it to finish draining; m_active stays set meanwhile, so a new Start is
// refused.
void StreamingRequestBridge::StopFor(StreamingEngine* engine) {
    {
        CriticalSection::ScopeLock hold(&m_lock);
        if (!m_active || m_engine != engine) {
            return;
        }
    }
    // The streaming layer keeps its hooks; they see the stop and queue nothing from now on.
    m_stopRequested = true;
    (void)Event::Set(m_stopEvent);
    (void)Event::Wait(m_endedEvent);
    // The engine is cleared only after the worker has ended. Once this returns, neither the worker
    // nor the hooks reach it.
    CriticalSection::ScopeLock hold(&m_lock);
    m_active = false;
    m_engine = nullptr;
}

bool StreamingRequestBridge::IsActive() {
    CriticalSection::ScopeLock hold(&m_lock);
    return m_active;
}

size_t StreamingRequestBridge::QueuedCount(uint32_t kind) {
    CriticalSection::ScopeLock hold(&m_lock);
    return kind == StreamingRequest::kWanted ? m_wanted.size() : m_arrived.size();
}

void StreamingRequestBridge::OnRangeArrived(File::Handle handle, uint64_t offset, uint32_t length) {
    Instance().Queue(StreamingRequest::kArrived, handle, offset, length);
}

void StreamingRequestBridge::OnRangeWanted(File::Handle handle, uint64_t offset, uint32_t length) {
    Instance().Queue(StreamingRequest::kWanted, handle, offset, length);
}

// The rate is read under the lock, so StopFor cannot clear the engine during the call. A rate
// equal to kFastRate does not count as fast.
bool StreamingRequestBridge::IsDownloadFast() {
    StreamingRequestBridge& bridge = Instance();
    CriticalSection::ScopeLock hold(&bridge.m_lock);
    return bridge.m_active && bridge.m_engine && bridge.m_engine->StreamingDownloadRate() > kFastRate;
}

// Only a wanted range marks the priorities as changed. The event is set after the lock is
// released, so the woken worker does not run straight into it.
void StreamingRequestBridge::Queue(uint32_t kind, File::Handle handle, uint64_t offset, uint32_t length) {
    {
        CriticalSection::ScopeLock hold(&m_lock);
        if (!m_active || !m_engine || Stopped(m_engine)) {
            return;
        }
        StreamingRequest request;
        request.kind = kind;
        request.handle = handle;
        request.offset = offset;
        request.length = length;
        if (kind == StreamingRequest::kWanted) {
            m_wanted.push_back(request);
            m_prioritiesChanged = true;
        } else {
            m_arrived.push_back(request);
        }
    }
    (void)Event::Set(m_requestEvent);
}

uint32_t StreamingRequestBridge::WorkerMain(void* argument) {
    static_cast<StreamingRequestBridge*>(argument)->Work();
    return 0;
}

void StreamingRequestBridge::Work() {
    StreamingEngine* engine = nullptr;
    {
        CriticalSection::ScopeLock hold(&m_lock);
        engine = m_engine;
    }
    // Requests that come while the engine initialises wait in their queues (and the request
    // event stays set for them) until it runs.
    while (!Stopped(engine) && engine->StreamingState() != kRunningState) {
        (void)Event::WaitTimeout(kStateCheckMs, &m_stopEvent);
    }
    while (!Stopped(engine)) {
        if (Event::WaitTimeout(kRequestWaitMs, &m_requestEvent)) {
            Drain(engine);
        }
    }
    (void)Event::Set(m_endedEvent);
}

// Serves all wanted ranges first, applies priorities once, then takes one arrived range and looks
// for wanted ones again. With W1, W2, A1 and A2 queued the order is W1, W2, apply, A1, A2; a W3
// queued during A1 goes before A2, with another apply.
void StreamingRequestBridge::Drain(StreamingEngine* engine) {
    while (!Stopped(engine)) {
        StreamingRequest request;
        bool taken = false;
        bool apply = false;
        {
            CriticalSection::ScopeLock hold(&m_lock);
            if (!m_wanted.empty()) {
                request = m_wanted.front();
                m_wanted.pop_front();
                taken = true;
            } else {
                // Read and cleared under the lock that found the wanted queue empty, so a range
                // queued afterwards sets the flag anew and is not lost.
                apply = m_prioritiesChanged;
                m_prioritiesChanged = false;
            }
        }
        if (!taken) {
            // Priorities are applied outside the bridge lock: the engine lock comes alone.
            if (apply) {
                engine->ApplyStreamingPriorities();
            }
            CriticalSection::ScopeLock hold(&m_lock);
            if (m_arrived.empty()) {
                return;
            }
            request = m_arrived.front();
            m_arrived.pop_front();
        }
        // Served without the lock, so the hooks can go on queueing in the meantime.
        engine->ServeStreamingRequest(request);
    }
}
