#pragma once
// The tracker client's own steps: the announce URL and its log form, the announce schedule, the
// tracker list, and parsing and checking a bencoded reply into what the engine acts on.
#include <cstdint>
#include <string>
#include <vector>

#include "BitTorrent/TorrentInfo.h"
#include "Engine/EngineTick.h"

enum AnnounceEvent : uint32_t { kAnnounceNone = 0, kAnnounceStarted = 1, kAnnounceCompleted = 2, kAnnounceStopped = 3 };

// Times and counts of the successful tracker exchanges; each square is taken in 32 bits.
struct ConnectStats {
    uint32_t exchanges = 0;
    uint64_t connectSum = 0;
    uint64_t connectSquareSum = 0;
    uint64_t responseSum = 0;
    uint64_t responseSquareSum = 0;

    void Add(uint32_t connectMs, uint32_t totalMs);
};

// What the engine reports in an announce.
struct AnnounceFigures {
    std::string peerId;  // 20 bytes
    std::string key;     // 8 bytes
    int32_t port = 0;
    ConnectStats connect;
    bool findLocalAddress = false;
    bool noReach = false;
    int64_t uploaded = 0;
    int64_t downloaded = 0;
    uint64_t httpBytes = 0;
    int64_t left = 0;
    int32_t knownPeerIds = 0;
    int32_t historyAddresses = 0;
    int32_t peakIncomingPublic = 0;
    int32_t peakOutgoingPublic = 0;
    int32_t peakIncomingPrivate = 0;
    int32_t peakOutgoingPrivate = 0;
    uint32_t failedAnnounces = 0;
    int32_t failedConnects = 0;
    int32_t failedAccepts = 0;
};

struct TrackerReply {
    bool badData = false;
    bool failure = false;
    std::string failureReason;
    int32_t failureCode = 0;
    bool hasWarning = false;
    std::string warningText;
    int32_t warningCode = 0;
    std::vector<PeerEntry> peers;
    uint32_t threshold = 0;
    std::vector<DirectServer> servers;
    std::string externalAddress;
};

// What checking a reply asks of the engine, beside the answer.
struct ReplyActions {
    std::vector<uint32_t> conditions;
    bool newIdentity = false;  // clear the started flag, make a new peer id and key
    std::vector<std::string> logLines;
};

namespace Tracker {

// The tracker URL with the announce's query appended.
std::string BuildAnnounceUrl(const std::string& trackerUrl, const uint8_t infoHash[20], const AnnounceFigures& figures,
                             AnnounceEvent event);
// The URL as the logs show it: the values of peer_id and key replaced by a mark.
std::string MaskAnnounceUrl(const std::string& url);
// Every "&ip=TBD" replaced by "&ip=" and the dotted local address.
std::string ReplaceIpParameter(const std::string& request, const std::string& localAddress);

TrackerReply ParseReply(const char* bytes, size_t length);
// True when the reply is not usable; the warning text is emptied once logged.
bool CheckReply(TrackerReply& reply, const std::string& body, bool stopRaised, ReplyActions& actions);
// The condition an HTTP status other than 200 raises (0: none).
uint32_t StatusCondition(int32_t status);

// Shuffles the list (C library generator) and makes its first entry current; false, nothing
// changed, when the list is empty.
bool PickTracker(std::vector<std::string>& trackers, std::string& current);

}  // namespace Tracker

// When the engine announces, on the millisecond clock it is given.
class AnnounceSchedule {
public:
    static constexpr uint32_t kFirstIntervalMs = 60000;

    void Init(uint32_t now, bool suppressNoPeerCondition);
    void AnnounceNow(uint32_t now);
    // Recomputes the interval from the connections (all of them when finished, else those this
    // engine wants pieces from); nothing while the started announce is not made.
    void ScheduleNext(bool profile1, bool peerToPeerOn, bool finished, uint32_t connections, uint32_t interested);
    // The event of the announce due now, marking the started one made; false when none is due.
    bool TakeDue(uint32_t now, AnnounceEvent& event);
    // An announce begins: the next one at the latest 300 s later.
    void Began(uint32_t now);
    // The tracker asked for a new identity or a started announce failed.
    void ClearStarted() { m_started = false; }
    bool Started() const { return m_started; }
    uint32_t Interval() const { return m_interval; }
    uint32_t NextAnnounce() const { return m_next; }
    uint32_t LastAnnounce() const { return m_last; }

private:
    uint32_t m_last = 0;
    uint32_t m_next = 0;
    uint32_t m_interval = kFirstIntervalMs;
    bool m_started = false;
};
