/*
 * Builds the announce URL sent to a tracker, decides when the next announce is due, and turns the
 * bencoded answer into data the engine can act on. ParseReply only decodes bytes into a
 * TrackerReply; CheckReply then tells whether that reply is usable and lists conditions, log lines
 * and a possible identity change in ReplyActions, which the caller has to carry out. Nothing here
 * does network work or takes a lock, so shared state must be guarded by the caller.
 * AnnounceSchedule keeps its times on a 32-bit millisecond clock that may wrap: TakeDue hands out
 * an event, Began pushes the next time out, and ScheduleNext refines it.
 */
#include "Engine/TrackerClient.h"

#include <algorithm>
#include <cstdlib>

#include "BitTorrent/Bencode.h"
#include "Glue/DownloaderUtil.h"

using Downloader::FormatInt;
using Downloader::FormatInt64;
using Downloader::FormatUInt;
using Downloader::FormatUInt64;

namespace {

constexpr uint32_t kNoStartCeilingMs = 300000;
// Applies to finished engines only and lies below both general ceilings in ScheduleNext (600000
// and 1500000), so it is the bound that takes effect for them.
constexpr uint32_t kFinishedCeilingMs = 300000;
constexpr uint32_t kSuppressDelayMs = 3000;
// The servers one reply may name, as many as the ranges of one server text may make: the HTTP
// direct downloader compares each with all it knows, under the lock its every step takes.
constexpr size_t kMostReplyServers = 1024;

// ActOnFailure compares these two texts whole and case-sensitively, so changing a single character
// here stops the match with the tracker's wording.
const char kNotAuthorizedText[] = "Requested download is not authorized for use with this tracker.";
const char kKeyMismatchText[] = "key did not match key supplied earlier";

// Passes the length along with the pointer, so a zero byte inside a peer id or key does not end
// the value early.
std::string Escape(const std::string& bytes) {
    return Downloader::EscapeUrl(bytes.data(), bytes.size());
}

const char* EventParameter(AnnounceEvent event) {
    switch (event) {
    case kAnnounceStarted:
        return "&event=started";
    case kAnnounceStopped:
        return "&event=stopped";
    case kAnnounceCompleted:
        return "&event=completed";
    default:
        return "";
    }
}

// A text value's text, any other value's integer.
void ReadTextOrCode(const BencodeValue& value, std::string& text, int32_t& code) {
    // Exactly one of the two outputs is written; the other keeps its default, which is how
    // ActOnFailure later tells a text failure from a numeric one.
    if (value.GetType() == BencodeType::String) {
        text = value.Text();
    } else {
        code = static_cast<int32_t>(value.Integer());
    }
}

// Only web servers may give pieces: a tracker reply must not point the engine at other schemes.
bool AddServer(const std::string& url, int32_t firstPiece, int32_t lastPiece, std::vector<DirectServer>& servers) {
    // The lowered copy serves the scheme check only. The server keeps the URL as received, because
    // the path of a web address may be case-sensitive.
    const std::string lower = Downloader::ToLower(url);
    if (servers.size() >= kMostReplyServers ||
        (lower.compare(0, 7, "http://") != 0 && lower.compare(0, 8, "https://") != 0)) {
        return false;
    }
    DirectServer server;
    server.url = url;
    Downloader::SplitUrl(url, server.scheme, server.host, server.path);
    server.firstPiece = firstPiece;
    server.lastPiece = lastPiece;
    servers.push_back(server);
    return true;
}

// A "url" here has no piece range of its own, so each server expanded from it gets first piece 0
// and last piece -1. Without a "threshold" the reply keeps 0.
void ReadDirect(const BencodeValue& direct, TrackerReply& reply) {
    if (const BencodeValue* threshold = direct.Find("threshold")) {
        reply.threshold = static_cast<uint32_t>(threshold->Integer());
    }
    if (const BencodeValue* url = direct.Find("url")) {
        for (const std::string& expanded : ExpandServerUrls(url->Text())) {
            (void)AddServer(expanded, 0, -1, reply.servers);  // a refused scheme, or one too many, is left out
        }
    }
}

// An entry with a missing or wrongly typed field is skipped alone and the rest still count. The
// cap is shared with ReadDirect, which runs earlier: 1000 servers from there leave room for 24
// here.
void ReadServerList(const BencodeValue::List& list, TrackerReply& reply) {
    for (const BencodeValue& element : list) {
        const BencodeValue* begin = element.Find("begin");
        const BencodeValue* end = element.Find("end");
        const BencodeValue* url = element.Find("url");
        if (!begin || !end || !url || begin->GetType() != BencodeType::Integer ||
            end->GetType() != BencodeType::Integer || url->GetType() != BencodeType::String) {
            continue;
        }
        (void)AddServer(url->Text(), static_cast<int32_t>(begin->Integer()), static_cast<int32_t>(end->Integer()),
                        reply.servers);  // a refused scheme, or one too many, is left out
    }
}

void ReadPeerList(const BencodeValue::List& list, TrackerReply& reply) {
    for (const BencodeValue& element : list) {
        if (element.GetType() != BencodeType::Dictionary) {
            continue;
        }
        PeerEntry peer;
        if (const BencodeValue* ip = element.Find("ip")) {
            peer.address = ip->Text();
        }
        if (const BencodeValue* port = element.Find("port")) {
            peer.port = static_cast<int32_t>(port->Integer());
        }
        if (const BencodeValue* id = element.Find("peer id")) {
            peer.peerId = id->Text();
        }
        reply.peers.push_back(peer);
    }
}

// A text reason decides alone, and an unknown text asks for nothing. The numeric codes are looked
// at only when the text is empty; 100 and 102 have the same effect as the two known texts.
void ActOnFailure(const TrackerReply& reply, ReplyActions& actions) {
    if (!reply.failureReason.empty()) {
        if (reply.failureReason == kNotAuthorizedText) {
            actions.conditions.push_back(kConditionNotAuthorized);
        } else if (reply.failureReason == kKeyMismatchText) {
            actions.newIdentity = true;
        }
        return;
    }
    switch (reply.failureCode) {
    case 100:
        actions.conditions.push_back(kConditionNotAuthorized);
        break;
    case 101:
        actions.conditions.push_back(kConditionTorrentGone);
        break;
    case 102:
        actions.newIdentity = true;
        break;
    case 104:
        actions.conditions.push_back(kConditionBadRequest);
        break;
    case 201:
        actions.conditions.push_back(kConditionTrackerRefused);
        break;
    default:
        break;
    }
}

// The value of name= in the URL's query replaced by the mark.
void MaskParameter(std::string& url, const std::string& name) {
    // The leading character is part of the search, so masking "key" leaves a parameter such as
    // "monkey=" untouched.
    for (const char* lead : {"?", "&"}) {
        const std::string key = lead + name + "=";
        size_t start = url.find(key);
        while (start != std::string::npos) {
            const size_t value = start + key.size();
            size_t stop = url.find('&', value);
            if (stop == std::string::npos) {
                stop = url.size();
            }
            url.replace(value, stop - value, "*");
            // Continues from the start of the masked value, which lies behind the match just
            // handled, so the loop always advances. "?key=ab&port=1" becomes "?key=*&port=1".
            start = url.find(key, value);
        }
    }
}

}  // namespace

// Splits the total into connecting and waiting for the response: Add(30, 200) adds 30 and 170 to
// the sums, 900 and 28900 to the square sums. totalMs must not be below connectMs, or the unsigned
// difference wraps.
void ConnectStats::Add(uint32_t connectMs, uint32_t totalMs) {
    const uint32_t response = totalMs - connectMs;
    ++exchanges;
    connectSum += connectMs;
    connectSquareSum += static_cast<uint32_t>(connectMs * connectMs);
    responseSum += response;
    responseSquareSum += static_cast<uint32_t>(response * response);
}

// Starts the query with "?" itself, so trackerUrl must not already carry one. infoHash must point
// to 20 readable bytes.
std::string Tracker::BuildAnnounceUrl(const std::string& trackerUrl, const uint8_t infoHash[20],
                                      const AnnounceFigures& figures, AnnounceEvent event) {
    std::string url = trackerUrl;
    url += "?info_hash=" + Downloader::EscapeUrl(infoHash, 20);
    url += "&peer_id=" + Escape(figures.peerId);
    url += "&key=" + Escape(figures.key);
    url += "&port=" + FormatInt(figures.port);
    const ConnectStats& c = figures.connect;
    // Five numbers in fixed order. After Add(30, 200) and Add(10, 60) the value reads
    // "2,40,1000,220,31400".
    url += "&connectstats=" + FormatInt(static_cast<int32_t>(c.exchanges)) + "," + FormatUInt64(c.connectSum) + "," +
           FormatUInt64(c.connectSquareSum) + "," + FormatUInt64(c.responseSum) + "," +
           FormatUInt64(c.responseSquareSum);
    if (figures.findLocalAddress) {
        // A placeholder, as the local address is known only once the connection exists. The
        // spelling must stay equal to the marker in ReplaceIpParameter.
        url += "&ip=TBD";
    }
    if (figures.noReach) {
        url += "&shroud=1";
    }
    url += "&uploaded=" + FormatInt64(figures.uploaded);
    url += "&downloaded=" + FormatInt64(figures.downloaded);
    url += "&httpdownloaded=" + FormatUInt(static_cast<uint32_t>(figures.httpBytes));
    url += "&left=" + FormatInt64(figures.left);
    // The values are sent without names, so position alone identifies them: inserting or removing
    // an entry shifts all that follow.
    const int32_t stats[16] = {3,
                               figures.knownPeerIds,
                               figures.historyAddresses,
                               figures.peakIncomingPublic,
                               figures.peakOutgoingPublic,
                               figures.peakIncomingPrivate,
                               figures.peakOutgoingPrivate,
                               static_cast<int32_t>(figures.failedAnnounces),
                               figures.failedConnects,
                               figures.failedAccepts,
                               0,
                               0,
                               0,
                               0,
                               0,
                               0};
    url += "&stats=";
    for (size_t i = 0; i < 16; ++i) {
        url += (i ? "," : "") + FormatInt(stats[i]);
    }
    url += "&compact=1";
    // Adds nothing for a regular announce, so its URL ends with "&compact=1".
    url += EventParameter(event);
    return url;
}

std::string Tracker::MaskAnnounceUrl(const std::string& url) {
    std::string masked = url;
    MaskParameter(masked, "peer_id");
    MaskParameter(masked, "key");
    return masked;
}

std::string Tracker::ReplaceIpParameter(const std::string& request, const std::string& localAddress) {
    static const std::string kMarker = "&ip=TBD";
    std::string out = request;
    const std::string replacement = "&ip=" + localAddress;
    for (size_t at = out.find(kMarker); at != std::string::npos; at = out.find(kMarker, at + replacement.size())) {
        out.replace(at, kMarker.size(), replacement);
    }
    return out;
}

TrackerReply Tracker::ParseReply(const char* bytes, size_t length) {
    TrackerReply reply;
    size_t position = 0;
    BencodeValue root;
    // The length is tested before the first byte is read, and a body that does not open a
    // dictionary, such as an HTML error page, never reaches the decoder.
    if (length > 0 && bytes[0] == 'd') {
        root = Bencode::DecodeDictionary(bytes, position, length);
    }
    if (root.GetType() != BencodeType::Dictionary) {
        reply.badData = true;
        return reply;
    }
    // A failure ends the parsing, so peers and servers stay empty and the missing "peers" key is
    // not taken for bad data.
    if (const BencodeValue* failure = root.Find("failure reason")) {
        reply.failure = true;
        ReadTextOrCode(*failure, reply.failureReason, reply.failureCode);
        return reply;
    }
    if (const BencodeValue* warning = root.Find("warning")) {
        reply.hasWarning = true;
        ReadTextOrCode(*warning, reply.warningText, reply.warningCode);
    }
    const BencodeValue* direct = root.Find("direct");
    if (direct && direct->GetType() == BencodeType::Dictionary) {
        ReadDirect(*direct, reply);
    }
    const BencodeValue* serverList = root.Find("server list");
    if (serverList && serverList->GetList()) {
        ReadServerList(*serverList->GetList(), reply);
    }
    const BencodeValue* ip = root.Find("ip");
    if (ip && ip->GetType() == BencodeType::String) {
        reply.externalAddress = ip->Text();
    }
    // Two forms are accepted although the URL asks for the compact one: a list of dictionaries or
    // a packed string. Only a missing key marks the reply bad; an empty string is a valid answer
    // without peers.
    const BencodeValue* peers = root.Find("peers");
    if (!peers) {
        reply.badData = true;
    } else if (peers->GetList()) {
        ReadPeerList(*peers->GetList(), reply);
    } else if (peers->GetType() == BencodeType::String) {
        const std::string& compact = peers->Text();
        // A length that is no multiple of 6 gives no peers and is not reported.
        (void)DecodeCompactPeers(reinterpret_cast<const uint8_t*>(compact.data()), compact.size(), reply.peers);
    }
    return reply;
}

bool Tracker::CheckReply(TrackerReply& reply, const std::string& body, bool stopRaised, ReplyActions& actions) {
    if (reply.badData) {
        // While a stop is raised, a damaged body raises no condition and leaves no log line, but
        // the reply still counts as unusable. Failures sent by the tracker are handled either way.
        if (!stopRaised) {
            actions.conditions.push_back(kConditionTrackerBadData);
            actions.logLines.push_back("bad data from tracker: ");
            actions.logLines.push_back(body);
        }
        return true;
    }
    if (reply.failure) {
        actions.logLines.push_back("Failure msg from tracker: ");
        actions.logLines.push_back(reply.failureReason);
        ActOnFailure(reply, actions);
        return true;
    }
    if (reply.hasWarning) {
        actions.logLines.push_back("Warning from tracker: ");
        actions.logLines.push_back(reply.warningText);
        reply.warningText.clear();
    }
    return false;
}

// Uses the same conditions as the failure codes in ActOnFailure: 400 matches code 104, 404 matches
// 100 and 410 matches 101.
uint32_t Tracker::StatusCondition(int32_t status) {
    switch (status) {
    case 400:
        return kConditionBadRequest;
    case 404:
        return kConditionNotAuthorized;
    case 410:
        return kConditionTorrentGone;
    default:
        return 0;
    }
}

bool Tracker::PickTracker(std::vector<std::string>& trackers, std::string& current) {
    // Must come first: size() - 1 on an empty list would wrap to a huge index.
    if (trackers.empty()) {
        return false;
    }
    // Walks down from the last entry and swaps each with one at or below it; with i = 2 the
    // partner is 0, 1 or 2. The caller's list itself is reordered.
    for (size_t i = trackers.size() - 1; i > 0; --i) {
        std::swap(trackers[i], trackers[static_cast<size_t>(std::rand()) % (i + 1)]);
    }
    current = trackers.front();
    return true;
}

void AnnounceSchedule::Init(uint32_t now, bool suppressNoPeerCondition) {
    m_next = suppressNoPeerCondition ? now + kSuppressDelayMs : now;
    // Backdated by one interval so that m_last + m_interval equals m_next. Near clock zero this
    // wraps, which the unsigned arithmetic undoes again.
    m_last = m_next - m_interval;
}

void AnnounceSchedule::AnnounceNow(uint32_t now) {
    m_next = now;
    m_last = now - m_interval;
}

// With profile1, 5 interested connections give 300000 ms and 30 are cut from 1800000 to 1500000.
// Without it, 1 gives 30000, raised to the 60000 floor, and a finished engine with 20 connections
// is held at 300000. With peer-to-peer off the ceiling itself is the interval.
void AnnounceSchedule::ScheduleNext(bool profile1, bool peerToPeerOn, bool finished, uint32_t connections,
                                    uint32_t interested) {
    if (!m_started) {
        return;
    }
    const uint32_t unit = profile1 ? 60000 : 30000;
    const uint32_t ceiling = profile1 ? 1500000 : 600000;
    uint64_t interval = ceiling;
    if (peerToPeerOn && finished) {
        interval = std::min<uint64_t>(uint64_t(connections) * unit, kFinishedCeilingMs);
    } else if (peerToPeerOn) {
        // Multiplied in 64 bits, so a large count cannot wrap to a short interval before the
        // ceiling is applied.
        interval = uint64_t(interested) * unit;
    }
    interval = std::max<uint64_t>(interval, kFirstIntervalMs);
    interval = std::min<uint64_t>(interval, ceiling);
    m_interval = static_cast<uint32_t>(interval);
    // Counted from the last announce and not from the present, so frequent calls do not keep
    // pushing the next one away. A shortened interval can make it due at once.
    m_next = m_last + m_interval;
}

bool AnnounceSchedule::TakeDue(uint32_t now, AnnounceEvent& event) {
    // The signed difference keeps working when the clock wraps: now = 5 and m_next = 0xFFFFFFF0
    // differ by 21, so the announce is due. The two times must lie less than 2^31 ms apart.
    if (static_cast<int32_t>(now - m_next) < 0) {
        return false;
    }
    event = m_started ? kAnnounceNone : kAnnounceStarted;
    // Set when the event is handed out, not when the exchange succeeds; ClearStarted takes it
    // back. m_next is left alone, so without a call to Began the next check finds an announce due
    // again.
    m_started = true;
    return true;
}

void AnnounceSchedule::Began(uint32_t now) {
    m_last = now;
    m_next = now + kNoStartCeilingMs;
}
