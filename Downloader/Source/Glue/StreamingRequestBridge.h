#pragma once
// The bridge between the streaming file layer and the download engine that runs in streaming
// mode. Streaming tells it, through three hooks, which byte ranges of which file it is about to
// need (wanted) and which ranges it has just stored itself (arrived), and asks whether the
// peer-to-peer download is fast. The hooks only queue; one worker thread hands the requests to
// the engine, wanted ones first: the engine raises the priority of the pieces that cover a
// wanted range and takes arrived pieces in after their hash check.
//
// One engine is served at a time. The bridge's lock guards the queues and is never held while
// the engine is called.
#include <atomic>
#include <cstdint>
#include <deque>

#include "Platform/Process/Sync.h"
#include "System/File/File.h"

struct StreamingRequest {
    enum Kind : uint32_t { kWanted = 0, kArrived = 1 };
    uint32_t kind = kWanted;
    File::Handle handle = nullptr;  // as the streaming layer has the file open
    uint64_t offset = 0;            // in the file
    uint32_t length = 0;
};

// What the bridge needs of the engine it serves; called on the worker thread and, for the first
// three, on the streaming layer's threads under the bridge lock, so those three must not take
// the engine lock.
class StreamingEngine {
public:
    // The session's stop flag is up.
    virtual bool IsStopping() const = 0;
    // The state of the engine's status (3 running).
    virtual uint32_t StreamingState() const = 0;
    // The download rate of the engine's status, bytes per second.
    virtual uint32_t StreamingDownloadRate() const = 0;
    virtual void ServeStreamingRequest(const StreamingRequest& request) = 0;
    // The picker takes the pending priorities (under the engine lock).
    virtual void ApplyStreamingPriorities() = 0;

protected:
    ~StreamingEngine() = default;
};

class StreamingRequestBridge {
public:
    static constexpr uint32_t kRunningState = 3;
    static constexpr uint32_t kFastRate = 5000;

    static StreamingRequestBridge& Instance();

    // Starts the worker for the engine; false while another engine is served or when the thread
    // does not start.
    bool Start(StreamingEngine* engine);
    // Stops the worker when it serves this engine and waits for its end. Must not be called
    // under the engine lock, which the worker may be waiting for.
    void StopFor(StreamingEngine* engine);
    bool IsActive();

    // The hooks (stored, queued and busy in the streaming layer's terms). Installed once; they
    // queue nothing while no engine is served or its stop flag is up.
    static void OnRangeArrived(File::Handle handle, uint64_t offset, uint32_t length);
    static void OnRangeWanted(File::Handle handle, uint64_t offset, uint32_t length);
    static bool IsDownloadFast();

    // Requests waiting in each queue, for tests and logs.
    size_t QueuedCount(uint32_t kind);

private:
    StreamingRequestBridge();
    StreamingRequestBridge(const StreamingRequestBridge&) = delete;
    StreamingRequestBridge& operator=(const StreamingRequestBridge&) = delete;

    static uint32_t WorkerMain(void* argument);
    void Work();
    void Queue(uint32_t kind, File::Handle handle, uint64_t offset, uint32_t length);
    bool Stopped(const StreamingEngine* engine) const { return m_stopRequested.load() || engine->IsStopping(); }
    // Serves queued requests until both queues are empty or a stop comes.
    void Drain(StreamingEngine* engine);

    CRITICAL_SECTION m_lock;
    std::deque<StreamingRequest> m_wanted;
    std::deque<StreamingRequest> m_arrived;
    HANDLE m_requestEvent = nullptr;
    HANDLE m_stopEvent = nullptr;
    HANDLE m_endedEvent = nullptr;
    StreamingEngine* m_engine = nullptr;
    bool m_active = false;
    std::atomic<bool> m_stopRequested{false};
    bool m_prioritiesChanged = false;
};
