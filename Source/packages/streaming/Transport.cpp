/*
 * Loads manifests from disk or over HTTP and fetches byte ranges of the listed files from their
 * servers. LoadManifest hands the text to the parser for its kind, and LoadManifests links the
 * items once reading has succeeded. FetchFileRange builds a url from a weighted server choice,
 * TransportFetch picks file or HTTP access by the url's scheme, and HttpFetch maps the range onto
 * the server's layout, downloads it through a callback object and checks any digests. A per-thread
 * fault value then decides whether another server is tried. Server choice and server marks share
 * one lock.
 */
#include "packages/streaming/Transport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "System/Error/Error.h"
#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"
#include "System/URL/URL.h"
#include "packages/streaming/Storage.h"

using Halvorix::Streaming::Manifests::FileItem;
using Halvorix::Streaming::Manifests::ScheduleStep;
using Halvorix::Streaming::Manifests::ServerItem;
using Halvorix::Streaming::Manifests::TimeslotItem;
using Halvorix::Streaming::Manifests::TransportItem;

namespace System_Streaming {

// A manifest longer than this is a server gone wrong; the block that would carry it further is
// refused.
constexpr uint32_t kManifestLimit = 64 * 1024 * 1024;

// The engine's timeout counts only silence, so a server dripping its answer would hold the fetch
// for ever: each window of two timeouts, from the request's start, must bring a whole block or
// the end, else the request ends, as timed out (and a next try, with its doubled timeout, has
// twice as long).
class DripWatch {
public:
    // The byte count restarts at zero, so the owner must reset its own received total in the same
    // step; otherwise old bytes would count for the first window.
    void Start() {
        m_windowStart = Clock::now();
        m_windowBytes = 0;
        m_slow = false;
    }
    // Asked with the bytes received so far; true once a window brought less than a block.
    bool TooSlow(uint64_t received, uint32_t timeoutMs) {
        const Clock::time_point now = Clock::now();
        // Stays true until Start, so OnComplete can still learn through Slow why the request was
        // cancelled.
        if (m_slow)
            return true;
        // With a timeout of 3000 ms, a window is judged once 6000 ms have passed.
        if (now - m_windowStart < std::chrono::milliseconds(uint64_t(timeoutMs) * 2))
            return false;
        if (received - m_windowBytes < Halvorix::URL::kBlockSize) {
            m_slow = true;
            return true;
        }
        // The next window runs from now, not from the old window's end, so a late call does not
        // shorten it.
        m_windowStart = now;
        m_windowBytes = received;
        return false;
    }
    bool Slow() const { return m_slow; }

private:
    using Clock = std::chrono::steady_clock;

    Clock::time_point m_windowStart = Clock::now();
    uint64_t m_windowBytes = 0;
    bool m_slow = false;
};

// Fetches a whole manifest.
class HttpCallback : public Halvorix::URL::DownloadCallback {
public:
    HttpCallback() {
        m_body.reserve(1024);
        (void)Event::Create(&m_event);
    }
    ~HttpCallback() override { (void)Event::Close(&m_event); }

    uint32_t GetTimeoutMs() override { return m_timeout; }
    bool GetAuxiliaryFlag() override { return true; }
    // Appending to the body is quick.
    bool TakesBlocksWhereTheyArrive() override { return true; }
    // Asked after every block and every 50 ms while the engine waits.
    bool IsCancelled() override { return m_drip.TooSlow(m_received, m_timeout); }
    bool OnData(const unsigned char* bytes, uint32_t count) override {
        // Comparing with the room left avoids an overflow in m_received + count. m_received never
        // passes the limit, so the subtraction cannot wrap.
        if (count > kManifestLimit - m_received) {
            m_tooLong = true;
            return false;
        }
        m_body.append(reinterpret_cast<const char*>(bytes), count);
        m_received += count;
        return true;
    }
    void OnComplete(uint32_t status) override {
        // A cancel raised by the drip watch is stored as a time-out, which makes ReadIndirect
        // double the timeout. The status must be stored before the event is set, because the
        // waiting thread reads it right after waking.
        m_status = m_drip.Slow() && status == Halvorix::URL::kStatusCancelled ? Halvorix::URL::kStatusTimedOut : status;
        (void)Event::Set(m_event);
    }
    virtual void SetTimeoutMs(uint32_t milliseconds) { m_timeout = milliseconds; }

    // Before each request.
    void Clear() {
        // The timeout is left alone, so a value doubled after a time-out applies to the next
        // request.
        m_body.clear();
        m_received = 0;
        m_drip.Start();
        m_tooLong = false;
    }
    HANDLE Event() const { return m_event; }
    uint32_t Status() const { return m_status; }
    bool TooLong() const { return m_tooLong; }
    // Writable because the manifest parsers take a mutable character buffer.
    std::string& Body() { return m_body; }

private:
    std::string m_body;
    uint32_t m_received = 0;
    uint32_t m_status = 0;
    uint32_t m_timeout = 3000;
    HANDLE m_event = nullptr;
    DripWatch m_drip;
    bool m_tooLong = false;
};

}  // namespace System_Streaming

namespace Halvorix {
namespace Streaming {
namespace Transport {

// Fetches one sub-range.
class TransportHttpCallback : public Halvorix::URL::DownloadCallback {
public:
    // The text belongs to the caller and must outlive the callback. HttpFetch passes its own
    // thread's t_receive, and the pointer keeps naming that thread's string whichever thread
    // delivers the data.
    explicit TransportHttpCallback(std::string* text) : m_text(text) {
        m_text->clear();
        m_timeout = ::Streaming::GetHttpTransportDefaults().timeoutMs;
        (void)Event::Create(&m_event);
    }
    ~TransportHttpCallback() override { (void)Event::Close(&m_event); }

    uint32_t GetTimeoutMs() override { return m_timeout; }
    Halvorix::URL::ByteRange GetRange() override { return {m_first, m_last}; }
    // Three things end a request early: a block came after or beyond the wanted bytes, the answer
    // is not the range asked for, or the data drips. OnComplete and Succeeded tell them apart
    // afterwards.
    bool IsCancelled() override { return m_enough || WrongAnswer() || m_drip.TooSlow(uint64_t(m_received), m_timeout); }
    bool GetAuxiliaryFlag() override { return ::Streaming::GetHttpTransportDefaults().flag; }
    Halvorix::URL::Cookie GetCookies() override { return {m_cookieName.c_str(), m_cookieValue.c_str()}; }
    // Appending to the text is quick.
    bool TakesBlocksWhereTheyArrive() override { return true; }
    // A server that ignores the range answers 200 with the whole file, or another length, or
    // a partial answer that is not the range asked for.
    void SetHttpStatus(uint32_t code) override {
        // A plain 200 can serve a range that starts at 0, since its bytes begin at the right
        // place. A declared length must still match: for bytes 0 to 99, a length of 100 passes and
        // 5000 is refused.
        const bool whole = m_first == 0 && code == 200;
        m_partial = code == 206;
        if (!m_partial && !whole)
            m_wrongAnswer = true;
    }
    void SetContentRange(const char* text) override {
        long long first = -1;
        long long last = -1;
        // For a request of bytes 100 to 199, "bytes 100-199/5000" confirms the range, while "bytes
        // 100-149/5000" is refused although it starts correctly.
        m_rangeConfirmed =
            std::sscanf(text, "bytes %lld-%lld/", &first, &last) == 2 && first == m_first && last == m_last;
        if (!m_rangeConfirmed)
            m_wrongAnswer = true;
    }
    void SetContentLength(int64_t length) override {
        if (length != Expected())
            m_wrongAnswer = true;
    }
    bool OnData(const unsigned char* bytes, uint32_t count) override {
        const int64_t expected = Expected();
        if (m_received >= expected) {
            m_enough = true;
            return true;
        }
        if (count == 0 || WrongAnswer())
            return true;
        // Surplus bytes are cut off. With 90 of 100 bytes in and a block of 16, 10 are kept and
        // m_enough makes the next IsCancelled end the request.
        const uint32_t keep = uint32_t(std::min<int64_t>(count, expected - m_received));
        m_text->append(reinterpret_cast<const char*>(bytes), keep);
        m_received += keep;
        if (keep < count)
            m_enough = true;
        return true;
    }
    void OnComplete(uint32_t status) override {
        const bool slow = m_drip.Slow() && status == Halvorix::URL::kStatusCancelled;
        m_status = slow ? Halvorix::URL::kStatusTimedOut : status;
        // A request that has all its bytes may end by a cancel, so a cancel counts as success
        // unless the drip watch raised it. Succeeded still rejects a wrong answer, and HttpFetch
        // compares the received length to catch a short one.
        m_success = status == Halvorix::URL::kStatusSuccess || (status == Halvorix::URL::kStatusCancelled && !slow);
        (void)Event::Set(m_event);
    }
    virtual void SetRange(int64_t first, int64_t last) {
        m_first = first;
        m_last = last;
    }
    virtual void SetCookies(const char* name, const char* value) {
        m_cookieName = name;
        m_cookieValue = value;
    }
    virtual void SetTimeoutMs(uint32_t milliseconds) { m_timeout = milliseconds; }

    void Reset() {
        // Needed before each attempt, as the flags and the text would otherwise carry over. Range,
        // cookies and timeout persist.
        m_text->clear();
        m_received = 0;
        m_drip.Start();
        m_enough = false;
        m_success = false;
        m_wrongAnswer = false;
        m_partial = false;
        m_rangeConfirmed = false;
    }
    HANDLE Event() const { return m_event; }
    uint32_t Status() const { return m_status; }
    bool Succeeded() const { return m_success && !WrongAnswer(); }
    // A partial answer without a Content-Range cannot be told from another range.
    bool WrongAnswer() const { return m_wrongAnswer || (m_partial && !m_rangeConfirmed); }
    int64_t Received() const { return m_received; }
    uint32_t Timeout() const { return m_timeout; }

private:
    // Both ends are inclusive: 100 to 199 is 100 bytes.
    int64_t Expected() const { return m_last - m_first + 1; }

    std::string* m_text;
    std::string m_cookieName;
    std::string m_cookieValue;
    int64_t m_received = 0;
    int64_t m_first = 0;
    int64_t m_last = 0;
    uint32_t m_timeout;
    HANDLE m_event = nullptr;
    bool m_enough = false;
    uint32_t m_status = 0;
    bool m_success = false;
    bool m_wrongAnswer = false;
    bool m_partial = false;
    bool m_rangeConfirmed = false;
    System_Streaming::DripWatch m_drip;
};

}  // namespace Transport
}  // namespace Streaming
}  // namespace Halvorix

namespace Streaming {
namespace {

using Halvorix::Streaming::GetStreamingState;
using Halvorix::Streaming::Transport::TransportHttpCallback;

constexpr uint32_t kLevel = 20;
constexpr uint32_t kFetchLevel = 21;
constexpr int kManifestAttempts = 5;
// An MD5 digest of 16 bytes, written as two hex digits per byte.
constexpr uint32_t kDigestChars = 32;

std::mutex g_serverLock;  // use counts, active flags and bad marks of the servers
// Per thread, so a caller reads the outcome of its own last fetch while other threads fetch too.
thread_local FetchFault t_fault = FetchFault::kNone;
// Reused by the fetches of a thread to keep its capacity. The next request overwrites it, so
// HttpFetch copies the bytes out before it goes on to another sub-range.
thread_local std::string t_receive;

bool IsHttp(const char* name) {
    return String::CompareNoCaseN(name, "http://", 7) == 0;
}

bool ReadText(ManifestKind kind, char* text, uint32_t length) {
    switch (kind) {
    case ManifestKind::kInfo:
        return GetStreamingState().ReadDirectFileFromBuffer(text, length);
    case ManifestKind::kFile:
        return FileManifest::ReadDirectFileFromBuffer(text, length);
    case ManifestKind::kSource:
        return SourceManifest::ReadDirectFileFromBuffer(text, length);
    case ManifestKind::kTransport:
        return Transport::ReadDirectFileFromBuffer(text, length);
    }
    return false;
}

bool ReadDirect(const char* path, ManifestKind kind) {
    static const char* const kNotRead[] = {
        "Manifests::ReadDirectFile - LoadFile failed", "FileManifest::ReadDirectFile - LoadFile failed",
        "SourceManifest::ReadDirectfile - failed to load file", "Transport::ReadDirectFile - failed to load file"};
    static const char* const kNotParsed[] = {"Manifests::ReadDirectFile - ReadDirectFileFromBuffer failed",
                                             "FileManifest::ReadDirectFile - ReadDirectFileFromBuffer failed", nullptr,
                                             nullptr};
    // Indexes both message tables, so their order must follow the values of ManifestKind. A null
    // entry means that a parse failure is not reported here.
    const int which = int(kind);
    char* data = nullptr;
    uint32_t size = 0;
    if (!LoadFile(path, data, size)) {
        Error::Report(kNotRead[which], 0, kLevel);
        return false;
    }
    const bool ok = ReadText(kind, data, size);
    // The buffer goes away here, so nothing the parser keeps may point into it.
    delete[] data;
    if (!ok && kNotParsed[which])
        Error::Report(kNotParsed[which], 0, kLevel);
    return ok;
}

// Downloads the whole manifest before parsing any of it, with up to kManifestAttempts tries on one
// callback object. A failure is reported once, after the last try.
bool ReadIndirect(const char* url, ManifestKind kind) {
    System_Streaming::HttpCallback callback;
    bool started = false;
    bool ok = false;
    bool tooLong = false;
    for (int attempt = 0; attempt < kManifestAttempts && !ok; ++attempt) {
        callback.Clear();
        const bool thisStarted = DownloadURL(url, &callback);
        started = started || thisStarted;
        // Only a started request is waited for; one that did not start still uses up an attempt.
        if (thisStarted) {
            (void)Event::Wait(callback.Event());
            ok = callback.Status() == Halvorix::URL::kStatusSuccess;
            tooLong = tooLong || callback.TooLong();
        }
        // If every try times out, the timeouts run 3000, 6000, 12000, 24000 and 48000 ms. Other
        // failures repeat with the timeout unchanged.
        if (!ok && thisStarted && callback.Status() == Halvorix::URL::kStatusTimedOut)
            callback.SetTimeoutMs(callback.GetTimeoutMs() * 2);
    }
    if (ok) {
        std::string& body = callback.Body();
        // Text that arrives but does not parse ends the load: the retries cover the download
        // alone.
        return ReadText(kind, body.data(), uint32_t(body.size()));
    }
    const char* prefix = kind == ManifestKind::kSource      ? "SourceManifest::ReadIndirectFile"
                         : kind == ManifestKind::kTransport ? "Transport::ReadIndirectFile"
                                                            : "FileManifest::ReadIndirectFile";
    char message[1200];
    if (!started) {
        String::Format(message, sizeof(message), "%s - DownloadURL failed%s", prefix,
                       kind == ManifestKind::kSource || kind == ManifestKind::kTransport ? "" : " with no error");
        Error::Report(message, 0, kLevel);
        return false;
    }
    if (tooLong) {
        String::Format(message, sizeof(message), "Streaming - manifest longer than %u bytes: %s",
                       System_Streaming::kManifestLimit, url);
        Error::Report(message, 0, kLevel);
    }
    String::Format(message, sizeof(message), "%s - DownloadURL failed - %s", prefix, url);
    Error::Report(message, callback.Status(), kLevel);
    if (kind == ManifestKind::kSource)
        Error::Report("Failed to load source manifest.", callback.Status(), kLevel);
    if (kind == ManifestKind::kTransport)
        Error::Report("Failed to load transport manifest.", callback.Status(), kLevel);
    return false;
}

// Matches when the url starts with the server's location, ignoring case. An empty location is
// excluded because comparing zero characters would match any url. Several servers can match one
// url if their locations are prefixes of each other.
bool LocationMatches(const ServerItem& server, const std::string& url) {
    return !server.location.empty() &&
           String::CompareNoCaseN(url.c_str(), server.location.c_str(), server.location.size()) == 0;
}

const FileItem* FindFile(const std::string& key) {
    auto& files = GetStreamingState().files;
    auto found = files.find(key);
    return found == files.end() ? nullptr : &found->second;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The data of records of M bytes each followed by its digest; false on any mismatch.
bool CheckDigests(const std::string& received, uint32_t m, std::string& data) {
    // On failure this may hold the records that passed before the bad one, so callers must go by
    // the result.
    data.clear();
    size_t at = 0;
    while (at < received.size()) {
        const size_t left = received.size() - at;
        // A record needs at least one data byte besides its digest. The test also keeps the
        // subtraction below from wrapping.
        if (left <= kDigestChars)
            return false;
        // The last record may be shorter. With m = 1000 and 1532 bytes received, the first record
        // takes 1000 + 32, and the 500 left are 468 data bytes and a digest.
        const size_t dataLength = std::min<size_t>(m, left - kDigestChars);
        uint8_t digest[Hash::kMD5DigestSize];
        Hash::MD5(dataLength, received.data() + at, digest);
        const char* digits = received.data() + at + dataLength;
        for (size_t i = 0; i < Hash::kMD5DigestSize; ++i) {
            const int high = HexValue(digits[2 * i]);
            const int low = HexValue(digits[2 * i + 1]);
            if (high < 0 || low < 0 || uint8_t(high * 16 + low) != digest[i])
                return false;
        }
        data.append(received, at, dataLength);
        at += dataLength + kDigestChars;
    }
    return true;
}

// One request of a fetch: an inclusive byte range of one url, counted in the served layout, where
// digests take up room as well.
struct SubRange {
    std::string url;
    int64_t first;
    int64_t last;
    int64_t dataStart;  // where its wanted bytes begin in its checked data
};

// Turns HttpFetch's error numbers into report text; a new number there needs a case here.
const char* ErrorText(int error, uint32_t status) {
    switch (error) {
    case 1:
        return "DownloadURL failed with no error";
    case 2:
        return "Downloaded smaller than expected";
    case 3:
        return status == Halvorix::URL::kStatusTimedOut   ? "DownloadURL failed - Timed out"
               : status == Halvorix::URL::kStatusNotFound ? "DownloadURL failed - File not found"
                                                          : "DownloadURL failed";
    case 4:
        return "MD5 check failed";
    case 5:
        return "Copied smaller than expected";
    case 6:
        return "Server ignored the byte range";
    case 7:
        return "Bad transport item";
    default:
        return "Unknown error";
    }
}

// The sub-ranges of the server layout; false for a transport item that cannot be mapped.
bool MapSubRanges(const RangeRequest& request, uint64_t fileSize, int64_t offset, uint32_t length,
                  std::vector<SubRange>& subRanges) {
    // Without a transport item the server holds the plain file, so offsets carry over unchanged.
    if (!request.transport) {
        subRanges.push_back({request.url, offset, offset + int64_t(length) - 1, 0});
        return true;
    }
    const int64_t m = request.transport->md5Size;
    const int64_t s = request.transport->splitSize;
    if (m <= 0 || fileSize == 0)
        return false;
    // Digests cover whole blocks, so the range is widened to block borders. With m = 1000, offset
    // 2500 and length 1000, blocks 2 and 3 are needed: first = 2 * 1032 = 2064, wantedStart = 500,
    // e = 3999 and last = 3999 + 4 * 32 = 4127, which makes two full records.
    const int64_t record = m + kDigestChars;
    const int64_t k = offset / m;
    const int64_t first = k * record;
    const int64_t wantedStart = offset - k * m;
    const int64_t lastBlock = (offset + int64_t(length) - 1) / m;
    // The file's last block may be short. If the file in that example had 3200 bytes, e would be
    // 3199 and last 3327, the end of the short record's digest.
    const int64_t e = std::min<int64_t>((lastBlock + 1) * m - 1, int64_t(fileSize) - 1);
    const int64_t last = e + (e / m + 1) * kDigestChars;
    if (s <= 0) {
        subRanges.push_back({request.url, first, last, wantedStart});
        return true;
    }
    if (s % m != 0)
        return false;  // parts must hold whole records
    // The served size of a full part: its data plus one digest for each block in it.
    const int64_t p = s + (s / m) * kDigestChars;
    // Cuts the range at part borders. With m = 1000, s = 2000 (p = 2064), offset 1500 and length
    // 1000, the range 1032 to 3095 becomes ".0" from 1032 to 2063 with dataStart 500, and ".1"
    // from 0 to 1031 with dataStart 0. Only the first piece has leading bytes to skip.
    for (int64_t n = first / p; n <= last / p; ++n) {
        const int64_t start = n == first / p ? first % p : 0;
        const int64_t end = n == last / p ? last % p : p - 1;
        subRanges.push_back({request.url + "." + std::to_string(n), start, end, n == first / p ? wantedStart : 0});
    }
    return true;
}

}  // namespace

HttpTransportDefaults& GetHttpTransportDefaults() {
    // One shared object handed out by reference. A callback copies the timeout when it is built
    // but reads the flag whenever it is asked.
    static HttpTransportDefaults defaults;
    return defaults;
}

bool LoadManifest(const char* name, ManifestKind kind) {
    if (!name)
        return false;
    // Must live until the read returns, so that it also covers manifests loaded from within the
    // parse.
    ManifestScope scope(IsHttp(name));
    char message[1200];
    if (scope.TooDeep()) {
        String::Format(message, sizeof(message), "Streaming - manifest chain deeper than %d: %s", kMaxManifestDepth,
                       name);
        Error::Report(message, 0, kLevel);
        return false;
    }
    if (!IsHttp(name) && ReadingRemoteManifest()) {
        // A remote manifest must not make the installer read its local files.
        String::Format(message, sizeof(message), "Streaming - local manifest refused in a remote manifest: %s", name);
        Error::Report(message, 0, kLevel);
        return false;
    }
    return IsHttp(name) ? ReadIndirect(name, kind) : ReadDirect(name, kind);
}

bool LoadManifests(const char* pathOrUrl) {
    // No manifest at all counts as success here, whereas LoadManifest treats a null name as a
    // failure.
    if (!pathOrUrl)
        return true;
    if (!LoadManifest(pathOrUrl, ManifestKind::kInfo))
        return false;
    return LinkManifestItems(GetStreamingState());
}

void MergeTimeslot(ServerItem& server, const TimeslotItem& slot) {
    // Equal times mean the whole day, so this slot replaces whatever was merged before.
    if (slot.start == slot.end) {
        server.schedule.clear();
        AddScheduleStep(server.schedule, {0, slot.usage}, 0);
    } else if (slot.start > slot.end) {
        // The slot crosses midnight and is split in two. On an empty schedule, 22:00 to 06:00 at
        // usage 40 gives 0:00 = 40, 06:00 = 100 and 22:00 = 40. The second call's end of 0 means
        // that the step lasts to the end of the day.
        AddScheduleStep(server.schedule, {0, slot.usage}, slot.end);
        AddScheduleStep(server.schedule, {slot.start, slot.usage}, 0);
    } else {
        AddScheduleStep(server.schedule, {slot.start, slot.usage}, slot.end);
    }
}

void AddScheduleStep(std::vector<ScheduleStep>& schedule, ScheduleStep step, Time::Timestamp end) {
    // Finds the first step not earlier than the new one, which keeps the list sorted by time, as
    // ScheduleUsageAt needs.
    size_t at = 0;
    while (at < schedule.size() && schedule[at].time < step.time)
        ++at;
    if (at == schedule.size()) {
        // Nothing follows the new step, so usage returns to 100 at its end, unless the end is 0.
        schedule.push_back(step);
        if (end != 0)
            schedule.push_back({end, 100});
        return;
    }
    schedule.insert(schedule.begin() + std::ptrdiff_t(at), step);
    const size_t moved = at + 1;
    schedule[moved].time = end;
    size_t next = moved + 1;
    // Steps the new slot covers are dropped, and the usage of the last one dropped applies from
    // the slot's end. Adding 0:00 to 10:00 at 30 to the steps 0:00 = 100, 06:00 = 50, 09:00 = 80
    // leaves 0:00 = 30 and 10:00 = 80.
    while (next < schedule.size() && schedule[next].time <= schedule[moved].time) {
        schedule[moved].usage = schedule[next].usage;
        schedule.erase(schedule.begin() + std::ptrdiff_t(next));
    }
}

// A result of 0 keeps the server out of the choice. The active flag and the bad mark are guarded
// by g_serverLock, which ChooseServer holds during the call.
int32_t ScheduleUsageAt(const ServerItem& server, Time::Timestamp t) {
    if (!server.active || (server.badUntilMs != 0 && Time::GetTickCount64() < server.badUntilMs))
        return 0;
    int32_t usage = 0;
    // The last step at or before t wins. An empty schedule, or a time before its first step, gives
    // 0.
    for (const ScheduleStep& step : server.schedule) {
        if (step.time > t)
            break;
        usage = step.usage;
    }
    return usage;
}

Time::Timestamp TimeOfDayNow() {
    const Time::Calendar now = Time::TimestampToCalendar(Time::Now());
    // Nanoseconds since midnight with the seconds dropped: 13:45:30 gives 49500 * 10^9. Schedule
    // times must be in the same unit.
    return (int64_t(now.hour) * 3600 + int64_t(now.minute) * 60) * 1000000000LL;
}

std::string ChooseServer(FileItem& file) {
    const Time::Timestamp t = TimeOfDayNow();
    auto& servers = GetStreamingState().servers;
    struct Candidate {
        ServerItem* server;
        int64_t total;
    };
    // Each entry stores the running total of usages up to and including its own server, which
    // turns the weighted draw into a simple search.
    Candidate table[kMaxCandidates];
    int count = 0;
    int64_t total = 0;
    std::lock_guard<std::mutex> hold(g_serverLock);
    auto consider = [&](ServerItem& server) {
        const int32_t usage = ScheduleUsageAt(server, t);
        if (usage <= 0 || count == kMaxCandidates)
            return;  // the table holds five; later servers wait for a free entry
        total += usage;
        table[count++] = {&server, total};
    };
    // An empty list allows every server; otherwise names that match no known server are skipped.
    if (file.validServers.empty()) {
        for (auto& entry : servers)
            consider(entry.second);
    } else {
        for (const std::string& name : file.validServers) {
            auto found = servers.find(name);
            if (found != servers.end())
                consider(found->second);
        }
    }
    // Also keeps the modulo below from dividing by zero.
    if (total == 0)
        return std::string();
    // With usages 100 and 50 the totals are 100 and 150 and r lies in 0 to 149: values below 100
    // take the first server, the rest the second, so the first gets about two thirds of the picks.
    const int64_t r = std::rand() % total;
    for (int i = 0; i < count; ++i) {
        if (table[i].total > r) {
            ++table[i].server->useCount;
            return table[i].server->location;
        }
    }
    return std::string();
}

std::string GetFileUrl(const std::string& key) {
    auto& files = GetStreamingState().files;
    auto found = files.find(key);
    if (found == files.end())
        return std::string();
    FileItem& file = found->second;
    // The pieces are joined without separators, so they must bring their own slashes. If no server
    // is available the location is empty and just path and name remain; without a scheme
    // TransportFetch fails on them.
    return ChooseServer(file) + file.path + file.name;
}

const TransportItem* GetFileTransport(const std::string& key) {
    const FileItem* file = FindFile(key);
    return file ? file->transport : nullptr;
}

// The number of tries per sub-range. Unknown files and urls that match no server get 5, and the
// first matching server decides otherwise.
int GetServerRetries(const std::string& url, const std::string& key) {
    if (!FindFile(key))
        return 5;
    for (const auto& entry : GetStreamingState().servers) {
        if (LocationMatches(entry.second, url))
            return entry.second.maxRetry;
    }
    return 5;
}

void DeactivateServer(const std::string& url, const std::string& key) {
    // The key serves only as a check that the file is known; the servers are found by the url.
    // Unlike a bad mark, a cleared active flag has no expiry time.
    if (!FindFile(key))
        return;
    std::lock_guard<std::mutex> hold(g_serverLock);
    for (auto& entry : GetStreamingState().servers) {
        if (LocationMatches(entry.second, url) && entry.second.canDeactivate >= 1)
            entry.second.active = false;
    }
}

void MarkServerBad(const std::string& url) {
    std::lock_guard<std::mutex> hold(g_serverLock);
    for (auto& entry : GetStreamingState().servers) {
        // Stored as a tick count, not as a time of day, so changes to the clock do not move it.
        // ScheduleUsageAt gives 0 until that tick is reached.
        if (LocationMatches(entry.second, url))
            entry.second.badUntilMs = Time::GetTickCount64() + kBadServerMs;
    }
}

std::string ServerStatusText() {
    std::string text;
    char part[512];
    std::lock_guard<std::mutex> hold(g_serverLock);
    for (const auto& entry : GetStreamingState().servers) {
        const ServerItem& server = entry.second;
        if (server.useCount <= 0)
            continue;
        // Every entry starts with a comma, so a server named "a" chosen three times and still
        // active adds ",a,3,1". Servers never chosen are left out.
        String::Format(part, sizeof(part), ",%s,%d,%d", entry.first.c_str(), server.useCount, server.active ? 1 : 0);
        text += part;
    }
    return text;
}

FetchFault LastFetchFault() {
    return t_fault;
}

bool TransportFetch(const RangeRequest& request, void* buffer, uint64_t fileSize, int64_t offset, uint32_t length) {
    // Set to failure first, so that every early return below leaves a fault behind.
    t_fault = FetchFault::kOther;
    // Reads the plain file directly: the transport layout, the retries and fileSize play no part
    // here.
    if (String::CompareNoCaseN(request.url.c_str(), "file://", 7) == 0) {
        File::Handle handle = nullptr;
        if (!File::Open(request.url.c_str() + 7, File::kOpenReadExisting, handle))
            return false;
        uint32_t got = length;
        // got goes in as the wanted count and comes back as the count read; a short read is a
        // failure.
        const bool ok = File::ReadFromOffset(handle, buffer, offset, got, 0) && got == length;
        (void)File::Close(handle);  // read only
        if (ok)
            t_fault = FetchFault::kNone;
        return ok;
    }
    if (String::CompareNoCaseN(request.url.c_str(), "http://", 7) == 0)
        return HttpFetch(request, buffer, fileSize, offset, length);
    return false;
}

bool HttpFetch(const RangeRequest& request, void* buffer, uint64_t fileSize, int64_t offset, uint32_t length) {
    // Sub-ranges are fetched one after another and copied into buffer in order, so buffer must
    // hold length bytes. After a failure it may already contain the data of earlier sub-ranges.
    t_fault = FetchFault::kOther;
    std::vector<SubRange> subRanges;
    int error = 0;
    uint32_t status = 0;
    uint64_t placed = 0;
    if (length == 0 || !MapSubRanges(request, fileSize, offset, length, subRanges)) {
        error = 7;
    } else {
        // One callback serves all sub-ranges, so a timeout doubled for one of them stays doubled
        // for the next.
        TransportHttpCallback callback(&t_receive);
        std::string checked;
        // At least one try is made even if retries is zero or negative.
        const int attempts = std::max(request.retries, 1);
        for (const SubRange& sub : subRanges) {
            bool done = false;
            for (int attempt = 0; attempt < attempts && !done; ++attempt) {
                callback.Reset();
                callback.SetRange(sub.first, sub.last);
                if (!DownloadURL(sub.url.c_str(), &callback)) {
                    error = 1;
                } else {
                    (void)Event::Wait(callback.Event());
                    status = callback.Status();
                    // Tested before Succeeded, which is false for a wrong answer too; in the other
                    // order this would count as an ordinary download failure and the server would
                    // not be marked bad.
                    if (callback.WrongAnswer()) {
                        error = 6;
                    } else if (!callback.Succeeded()) {
                        error = 3;
                    } else if (callback.Received() != sub.last - sub.first + 1) {
                        error = 2;
                    } else if (request.transport &&
                               !CheckDigests(t_receive, uint32_t(request.transport->md5Size), checked)) {
                        error = 4;
                    } else {
                        done = true;
                        error = 0;
                    }
                }
                if (!done) {
                    // Wrong bytes will not get better from the same server.
                    if (error == 6 || error == 4)
                        break;
                    (void)Thread::Sleep(10);
                    if (status == Halvorix::URL::kStatusTimedOut)
                        callback.SetTimeoutMs(callback.Timeout() * 2);
                }
            }
            if (!done)
                break;
            const std::string& data = request.transport ? checked : t_receive;
            // Keeps the subtraction below from wrapping when the checked data ends before the
            // wanted bytes begin.
            if (uint64_t(sub.dataStart) > data.size()) {
                error = 5;
                break;
            }
            // Cuts the surplus after the wanted range. In the two-part example at MapSubRanges the
            // first piece gives 1000 - 500 = 500 bytes, and the second has 1000 but only 500 are
            // still needed.
            const uint64_t take = std::min<uint64_t>(data.size() - uint64_t(sub.dataStart), length - placed);
            std::memcpy(static_cast<uint8_t*>(buffer) + placed, data.data() + sub.dataStart, take);
            placed += take;
        }
        // Every download succeeded but the data did not fill the request, for example because the
        // range reaches past the end of the file.
        if (error == 0 && placed != length)
            error = 5;
    }
    if (error == 0) {
        t_fault = FetchFault::kNone;
        return true;
    }
    // A failed digest or an ignored range points at the server's content, and this value tells
    // FetchFileRange to go on to another server.
    if (error == 4 || error == 6)
        t_fault = FetchFault::kWrongBytes;
    char message[1400];
    String::Format(message, sizeof(message), "%s - %s", ErrorText(error, status), request.url.c_str());
    Error::SetRecords(nullptr);
    Error::Report(message, status, kFetchLevel);
    return false;
}

bool FetchFileRange(const std::string& key, void* buffer, uint64_t fileSize, int64_t offset, uint32_t length) {
    // Each wrong answer takes its server out of the choice, so the next try asks another one.
    for (int server = 0; server < kMaxCandidates; ++server) {
        // Built anew in each round because GetFileUrl makes a fresh server choice, and the retry
        // count depends on the server chosen.
        RangeRequest request;
        request.url = GetFileUrl(key);
        request.transport = GetFileTransport(key);
        request.retries = GetServerRetries(request.url, key);
        if (TransportFetch(request, buffer, fileSize, offset, length))
            return true;
        // Other faults have already used up their retries in HttpFetch, so the server is
        // deactivated, if it allows that, and the fetch ends without asking another.
        if (LastFetchFault() != FetchFault::kWrongBytes) {
            DeactivateServer(request.url, key);
            return false;
        }
        MarkServerBad(request.url);
    }
    return false;
}

}  // namespace Streaming
