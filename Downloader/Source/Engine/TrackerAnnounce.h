#pragma once
// The tracker client's announces: each runs on a thread of its own, holds the client's lock for
// its whole exchange (so announces of one engine never overlap) and gives up at its own deadline,
// so a silent tracker never stalls the engine; announces of different engines share no lock.
#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Engine/TrackerClient.h"
#include "Glue/DownloaderSettings.h"

class ConditionList;

// What one exchange with the tracker brought back.
struct AnnounceExchange {
    std::string body;
    uint32_t status = 0;
    uint32_t connectMs = 0;
};

// Fetches an announce URL. Gives up, answering false, once cancel is raised or timeoutMs passed
// (and may raise cancel itself then); replaces "&ip=TBD" by this machine's address on the tracker
// connection.
class AnnounceTransport {
public:
    virtual ~AnnounceTransport() = default;
    virtual bool Get(const std::string& url, std::atomic<uint8_t>& cancel, uint32_t timeoutMs,
                     AnnounceExchange& exchange) = 0;
};

// What an announce reads from and hands to its engine; called on the announce thread.
class TrackerEngine {
public:
    virtual ~TrackerEngine() = default;
    virtual void GetInfoHash(uint8_t infoHash[20]) = 0;
    // The figures of the next announce; the connection peaks restart from the current counts.
    virtual AnnounceFigures TakeAnnounceFigures() = 0;
    virtual void AddConnectStats(uint32_t connectMs, uint32_t totalMs) = 0;
    virtual bool StopRaised() = 0;
    virtual bool PeerToPeerOn() = 0;
    virtual ConditionList& Conditions() = 0;
    virtual void CountFailedAnnounce() = 0;
    virtual void EnqueueTrackerPeers(const std::vector<PeerEntry>& peers) = 0;
    virtual void SetExternalAddress(const std::string& address) = 0;
    virtual void SetDirectServers(const std::vector<DirectServer>& servers) = 0;
    // The tracker's threshold becomes the HTTP direct cap and threshold.
    virtual void SetDirectThreshold(uint32_t threshold) = 0;
    // A new peer id and tracker key.
    virtual void RenewIdentity() = 0;
    // An exchange of the given event succeeded: a completion announce counts as made.
    virtual void CompletionExchanged(bool completionEvent) = 0;
    virtual void RequestStop() = 0;
    virtual void ReportMessage(const std::string& text) = 0;
    virtual void Log(const std::string& line) = 0;
};

class TrackerClient {
public:
    static constexpr uint32_t kDefaultTimeoutMs = 30000;

    explicit TrackerClient(AnnounceTransport& transport, uint32_t timeoutMs = kDefaultTimeoutMs);
    // Cancels a running announce and waits for its thread.
    ~TrackerClient();
    TrackerClient(const TrackerClient&) = delete;
    TrackerClient& operator=(const TrackerClient&) = delete;

    void SetTrackers(const std::vector<std::string>& trackers);
    void Init(TrackerEngine& engine, const DownloaderSettings& settings, uint32_t now);
    // False, nothing changed, when there is no tracker.
    bool PickTracker();
    void AnnounceNow(uint32_t now);
    void ScheduleNext(bool profile1, bool peerToPeerOn, bool finished, uint32_t connections, uint32_t interested);
    void AnnounceIfDue(uint32_t now);
    // Cancels an announce still running, then starts this one on its own thread.
    void StartAnnounce(AnnounceEvent event, uint32_t now);
    // The stop announce, when the started one was made; bounded by the waits below.
    void AnnounceStopped(uint32_t now);
    // Waits up to timeoutMs for the running announce, then cancels it and waits for its end.
    void WaitForAnnounce(uint32_t timeoutMs);

    bool Started() const;
    bool TrackerReachable() const { return m_reachable; }
    uint32_t RunningAnnounces() const { return m_running; }
    bool StartedAnnounceRunning() const { return m_startedRunning; }
    std::string CurrentTracker() const;
    AnnounceSchedule Schedule() const;

private:
    // Each announce has its own cancel flag, so a cancel meant for one never reaches the next.
    struct Announce {
        std::thread thread;
        std::shared_ptr<std::atomic<uint8_t>> cancel;
    };

    void AnnounceThread(AnnounceEvent event, std::shared_ptr<std::atomic<uint8_t>> cancel);
    void Exchange(AnnounceEvent event, std::atomic<uint8_t>& cancel);
    void CancelRunning();
    void ApplyReply(AnnounceEvent event, const std::string& body, uint32_t status, bool cancelled);
    void Failed(AnnounceEvent event, const std::string& url);
    void ApplyUsableReply(TrackerReply& reply, const std::string& body);
    void JoinFinishedThreads();

    AnnounceTransport& m_transport;
    const uint32_t m_timeoutMs;
    TrackerEngine* m_engine = nullptr;
    DownloaderSettings m_settings;

    mutable std::mutex m_stateLock;  // the tracker list, the current tracker and the schedule's flags
    std::vector<std::string> m_trackers;
    std::string m_current;
    AnnounceSchedule m_schedule;

    std::mutex m_clientLock;  // held by an announce for its whole exchange
    std::atomic<bool> m_reachable{true};
    std::atomic<uint32_t> m_running{0};
    std::atomic<uint32_t> m_runningEvent{0};
    std::atomic<bool> m_startedRunning{false};
    std::mutex m_threadsLock;
    std::vector<Announce> m_announces;
};
