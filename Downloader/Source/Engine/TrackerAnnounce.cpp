/*
 * Runs tracker announces on threads of their own, one after another, and applies the replies to
 * the engine. AnnounceIfDue asks the schedule and StartAnnounce ends a running announce before it
 * starts the next; the thread goes through Exchange to Failed or ApplyReply. m_stateLock covers
 * the trackers, the current one and the schedule, m_threadsLock the threads with their cancel
 * flags, and m_running is what the waiting methods poll. Init has to come before the first
 * announce, because the threads use the engine it stores.
 */
#include "Engine/TrackerAnnounce.h"

#include <chrono>

#include "Engine/EngineTick.h"
#include "System/Time/Time.h"

namespace {

// How long AnnounceStopped lets an announce finish before cancelling it: the longer wait is for a
// completed or stopped announce, the shorter for the others.
constexpr uint32_t kCompletionWaitMs = 2500;
constexpr uint32_t kOtherWaitMs = 500;
constexpr auto kCancelStep = std::chrono::milliseconds(10);
constexpr auto kWaitStep = std::chrono::milliseconds(100);

// Cut to 32 bits; differences taken in uint32_t stay right across a wrap, so 0xFFFFFFF0 to 0x10
// gives 32.
uint32_t NowMs() {
    return static_cast<uint32_t>(Time::GetMilliseconds());
}

}  // namespace

TrackerClient::TrackerClient(AnnounceTransport& transport, uint32_t timeoutMs)
    : m_transport(transport), m_timeoutMs(timeoutMs) {}

// The threads work on this object's members, so it cannot go before the last one has ended.
TrackerClient::~TrackerClient() {
    while (m_running > 0) {
        CancelRunning();
        std::this_thread::sleep_for(kWaitStep);
    }
    JoinFinishedThreads();
}

// Only raises the flags; each transport call notices its own and returns in its own time. Flags of
// ended announces are still listed until the join and may be raised too, without effect.
void TrackerClient::CancelRunning() {
    std::lock_guard<std::mutex> hold(m_threadsLock);
    for (Announce& announce : m_announces) {
        *announce.cancel = 1;
    }
}

void TrackerClient::SetTrackers(const std::vector<std::string>& trackers) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_trackers = trackers;
}

// Announce threads read the engine and settings without a lock, so this must not run beside them.
void TrackerClient::Init(TrackerEngine& engine, const DownloaderSettings& settings, uint32_t now) {
    m_engine = &engine;
    m_settings = settings;
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_schedule.Init(now, settings.suppressNoPeerCondition != 0);
}

bool TrackerClient::PickTracker() {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return Tracker::PickTracker(m_trackers, m_current);
}

void TrackerClient::AnnounceNow(uint32_t now) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_schedule.AnnounceNow(now);
}

void TrackerClient::ScheduleNext(bool profile1, bool peerToPeerOn, bool finished, uint32_t connections,
                                 uint32_t interested) {
    std::lock_guard<std::mutex> hold(m_stateLock);
    m_schedule.ScheduleNext(profile1, peerToPeerOn, finished, connections, interested);
}

// The lock is released before StartAnnounce, which takes it again itself and may wait for a thread
// that needs it; holding it here would deadlock.
void TrackerClient::AnnounceIfDue(uint32_t now) {
    AnnounceEvent event = kAnnounceNone;
    bool due = false;
    {
        std::lock_guard<std::mutex> hold(m_stateLock);
        due = m_schedule.TakeDue(now, event);
    }
    if (due) {
        StartAnnounce(event, now);
    }
}

void TrackerClient::StartAnnounce(AnnounceEvent event, uint32_t now) {
    if (m_running > 0) {
        CancelRunning();
        m_engine->ReportMessage("Canceling existing connection attempt");
        // Has no time limit: the next announce waits until the cancelled transport call has really
        // returned.
        while (m_running > 0) {
            std::this_thread::sleep_for(kCancelStep);
        }
    }
    JoinFinishedThreads();
    // Raised before the thread exists, so a wait that begins right after this call does not miss
    // it.
    ++m_running;
    m_startedRunning = event == kAnnounceStarted;
    {
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_schedule.Began(now);
    }
    // Shared by the thread and the list, so the flag lives as long as either can reach it.
    auto cancel = std::make_shared<std::atomic<uint8_t>>(0);
    std::lock_guard<std::mutex> hold(m_threadsLock);
    m_announces.push_back(Announce{std::thread(&TrackerClient::AnnounceThread, this, event, cancel), cancel});
}

// Does nothing unless the schedule counts as started. Otherwise a running announce first gets 2500
// ms if it is the completed one, else 500 ms, so that the stopped announce goes out after it.
void TrackerClient::AnnounceStopped(uint32_t now) {
    if (!Started()) {
        return;
    }
    if (m_running > 0) {
        WaitForAnnounce(m_runningEvent == kAnnounceCompleted ? kCompletionWaitMs : kOtherWaitMs);
    }
    StartAnnounce(kAnnounceStopped, now);
    WaitForAnnounce(kCompletionWaitMs);
}

// Returns only when no announce runs: it waits quietly up to the timeout, then raises the cancel
// flags every 100 ms until the count is zero.
void TrackerClient::WaitForAnnounce(uint32_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (m_running > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(kWaitStep);
    }
    while (m_running > 0) {
        CancelRunning();
        std::this_thread::sleep_for(kWaitStep);
    }
}

bool TrackerClient::Started() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_schedule.Started();
}

std::string TrackerClient::CurrentTracker() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_current;
}

// Returns a copy, so the caller can read it without holding the lock.
AnnounceSchedule TrackerClient::Schedule() const {
    std::lock_guard<std::mutex> hold(m_stateLock);
    return m_schedule;
}

void TrackerClient::JoinFinishedThreads() {
    // Called with no announce running: every thread has ended or is returning.
    std::lock_guard<std::mutex> hold(m_threadsLock);
    // Joining under m_threadsLock works because AnnounceThread does not take that lock itself.
    for (Announce& announce : m_announces) {
        announce.thread.join();
    }
    m_announces.clear();
}

void TrackerClient::AnnounceThread(AnnounceEvent event, std::shared_ptr<std::atomic<uint8_t>> cancel) {
    // With announces switched off nothing is sent, yet the steps below still run, so that waiting
    // callers are released.
    if (!m_settings.announceOff) {
        std::lock_guard<std::mutex> hold(m_clientLock);
        m_runningEvent = event;
        Exchange(event, *cancel);
        m_runningEvent = kAnnounceNone;
    }
    m_startedRunning = false;
    // Must stay the last step: once the count is zero, the destructor or the next StartAnnounce
    // goes on to join this thread.
    --m_running;
}

void TrackerClient::Exchange(AnnounceEvent event, std::atomic<uint8_t>& cancel) {
    const std::string tracker = CurrentTracker();
    m_engine->ReportMessage("Connecting to: " + tracker + " with " + std::to_string(event));
    uint8_t infoHash[20];
    m_engine->GetInfoHash(infoHash);
    const std::string url = Tracker::BuildAnnounceUrl(tracker, infoHash, m_engine->TakeAnnounceFigures(), event);

    const uint32_t t0 = NowMs();
    AnnounceExchange exchange;
    if (!m_transport.Get(url, cancel, m_timeoutMs, exchange)) {
        Failed(event, url);
        return;
    }
    const uint32_t total = NowMs() - t0;
    // Limited to the total, as the unsigned difference in the message would wrap otherwise: a
    // connect time of 120 in a total of 110 is reported as 110+0.
    const uint32_t connect = std::min(exchange.connectMs, total);
    m_engine->AddConnectStats(connect, total);
    m_engine->ReportMessage("Connected in " + std::to_string(connect) + "+" + std::to_string(total - connect) + " ms");
    // The flag is read after the transfer, so a reply that still arrived for a cancelled announce
    // is not applied.
    ApplyReply(event, exchange.body, exchange.status, cancel != 0);
    if (exchange.status != 200) {
        m_engine->ReportMessage("Received an error code from tracker: " + std::to_string(exchange.status));
    }
}

// A failed stopped announce is only reported and counted. After any other one the unreachable
// condition is raised and a tracker is picked for the next attempt.
void TrackerClient::Failed(AnnounceEvent event, const std::string& url) {
    m_engine->ReportMessage("Failed to connect to tracker.");
    m_engine->CountFailedAnnounce();
    if (event == kAnnounceStopped) {
        return;
    }
    m_reachable = false;
    m_engine->Conditions().Add(kConditionTrackerUnreachable);
    m_engine->Log("couldn't connect to tracker: ");
    // The URL is masked before it reaches the log.
    m_engine->Log(Tracker::MaskAnnounceUrl(url));
    if (!PickTracker()) {
        m_engine->Log("couldn't find any working tracker from list");
    }
    m_engine->Log("New tracker:");
    m_engine->Log(CurrentTracker());
    // The tracker never took the started announce, so the schedule must not go on counting it as
    // made.
    if (event == kAnnounceStarted) {
        std::lock_guard<std::mutex> hold(m_stateLock);
        m_schedule.ClearStarted();
    }
}

void TrackerClient::ApplyReply(AnnounceEvent event, const std::string& body, uint32_t status, bool cancelled) {
    m_engine->CompletionExchanged(event == kAnnounceCompleted);
    // Replies to completed and stopped announces are not parsed, so neither their peers nor an
    // error status has any effect here.
    if (cancelled || event == kAnnounceCompleted || event == kAnnounceStopped) {
        return;
    }
    if (status == 200) {
        TrackerReply reply = Tracker::ParseReply(body.data(), body.size());
        ApplyUsableReply(reply, body);
        return;
    }
    const uint32_t condition = Tracker::StatusCondition(static_cast<int32_t>(status));
    if (condition) {
        m_engine->Conditions().Add(condition);
    }
    // These two statuses end the run only when the suppressNoPeerCondition setting is on.
    if ((status == 404 || status == 410) && m_settings.suppressNoPeerCondition) {
        m_engine->RequestStop();
    }
}

void TrackerClient::ApplyUsableReply(TrackerReply& reply, const std::string& body) {
    // A server or threshold in the settings wins over the tracker's. Both are handed on before
    // CheckReply, so they count even when the reply turns out unusable.
    if (!reply.servers.empty() && m_settings.directServerUrl.empty()) {
        m_engine->SetDirectServers(reply.servers);
    }
    if (reply.threshold > 0 && m_settings.directDownloadThreshold == 0) {
        m_engine->SetDirectThreshold(reply.threshold);
    }
    if (!reply.externalAddress.empty()) {
        m_engine->SetExternalAddress(reply.externalAddress);
    }
    ReplyActions actions;
    const bool unusable = Tracker::CheckReply(reply, body, m_engine->StopRaised(), actions);
    for (const std::string& line : actions.logLines) {
        m_engine->Log(line);
    }
    for (uint32_t condition : actions.conditions) {
        m_engine->Conditions().Add(condition);
    }
    // The started mark is cleared before the identity changes, since the tracker has not seen a
    // start from the new one. The inner block frees the lock before the engine is called.
    if (actions.newIdentity) {
        {
            std::lock_guard<std::mutex> hold(m_stateLock);
            m_schedule.ClearStarted();
        }
        m_engine->RenewIdentity();
    }
    if (unusable || !m_engine->PeerToPeerOn()) {
        return;
    }
    // Only a usable reply with peer-to-peer on gets this far and takes back the condition Failed
    // has added.
    if (!m_reachable) {
        m_reachable = true;
        m_engine->Conditions().Remove(kConditionTrackerUnreachable);
    }
    // Asked again, because a stop may have been raised while the reply was being applied.
    if (!m_engine->StopRaised()) {
        m_engine->EnqueueTrackerPeers(reply.peers);
    }
}
