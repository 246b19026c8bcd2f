/*
 * Reports the application's state to a regional tracker as a pair of announce requests, started
 * and stopped. Setters write the shared state under g_lock; a send takes one copy of it, builds
 * the text, looks up the tracker's URL and runs both requests in turn on the calling thread. The
 * lock is never held during a request, so a slow tracker does not block the setters. The callback
 * class at the end turns the download's completion into a blocking call through an event.
 */
#include "Glue/StatsPing.h"

#include <mutex>

#include "Glue/DownloaderUtil.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"

namespace Tracker {

namespace {

std::mutex g_lock;
StatsState g_state;
// Indexed by StatsRegion, so the order must follow the enum: us 0, eu 1, kr 2, cn 3, tw 4.
std::string g_endpoints[kStatsRegionCount] = {
    "http://stats-us.hxgames.net:3724/announce", "http://stats-eu.hxgames.net:3724/announce",
    "http://stats-kr.hxgames.net:3724/announce", "http://stats-cn.hxgames.net:3724/announce",
    "http://stats-tw.hxgames.net:3724/announce",
};

// Cuts by bytes, not characters: 300 bytes become 259, and a shorter text comes back whole.
std::string Bounded(const std::string& text) {
    return text.substr(0, kStatsTextMax);
}

std::string Escape(const std::string& bytes) {
    return Downloader::EscapeUrl(bytes.data(), bytes.size());
}

// Guards the array index: kStatsNone is -1 and fails the first test, kStatsRegionCount is 5 and
// fails the second.
bool ValidRegion(StatsRegion region) {
    return region >= 0 && region < kStatsRegionCount;
}

}  // namespace

std::string GetStatsEndpoint(StatsRegion region) {
    std::lock_guard<std::mutex> hold(g_lock);
    return ValidRegion(region) ? g_endpoints[region] : std::string();
}

void SetStatsEndpoint(StatsRegion region, const std::string& url) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (ValidRegion(region)) {
        g_endpoints[region] = url;
    }
}

// Must not take g_lock, because SetStatsLocale calls it with the lock held.
StatsRegion RegionOfLocale(const std::string& locale) {
    static const struct {
        const char* locale;
        StatsRegion region;
    } kRegions[] = {
        {"enUS", kStatsUs}, {"esMX", kStatsUs}, {"deDE", kStatsEu}, {"enGB", kStatsEu}, {"esES", kStatsEu},
        {"frFR", kStatsEu}, {"ruRU", kStatsEu}, {"koKR", kStatsKr}, {"zhCN", kStatsCn}, {"zhTW", kStatsTw},
    };
    for (const auto& entry : kRegions) {
        if (String::CompareNoCase(locale.c_str(), entry.locale) == 0) {
            return entry.region;
        }
    }
    return kStatsNone;
}

void SetStatsApplication(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.application = Bounded(text);
}

void SetStatsVersion(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.version = Bounded(text);
}

void SetStatsLocale(const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.locale = Bounded(text);
    // The first known locale wins: after "enUS", setting "deDE" changes the text but the tracker
    // stays us. An unknown locale leaves kStatsNone, so a later one can still choose.
    if (g_state.tracker == kStatsNone) {
        g_state.tracker = RegionOfLocale(g_state.locale);
    }
}

// An invalid region clears the selection, which lets the next SetStatsLocale choose again.
void SetStatsTracker(StatsRegion region) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_state.tracker = ValidRegion(region) ? region : kStatsNone;
}

// Each single getter copies the state anew, so two calls in a row may see different states; use
// GetStatsState for values that belong together.
std::string GetStatsApplication() {
    return GetStatsState().application;
}

std::string GetStatsVersion() {
    return GetStatsState().version;
}

std::string GetStatsLocale() {
    return GetStatsState().locale;
}

StatsRegion GetStatsTracker() {
    return GetStatsState().tracker;
}

StatsState GetStatsState() {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_state;
}

std::string BuildStatsText(const StatsState& state) {
    return "&stats=app=" + state.application + ",ver=" + state.version + ",lang=" + state.locale;
}

std::string BuildStatsAnnounceUrl(const std::string& trackerUrl, const std::string& statsText, bool started) {
    std::string url = trackerUrl + "?info_hash=" + Escape(kStatsInfoHash) +
                      "&peer_id=" + Escape(Downloader::GetStatsPeerId()) + "&key=" + Escape(Downloader::GetStatsKey()) +
                      "&port=3724&uploaded=0";
    // The pair looks like a one-byte transfer: one byte left at the start, one downloaded and none
    // left at the stop.
    if (started) {
        url += "&downloaded=0&left=1&event=started" + statsText;
    } else {
        url += "&downloaded=1&left=0&event=stopped";
    }
    return url;
}

// An empty URL, which GetStatsEndpoint gives for kStatsNone, ends the call quietly. The stopped
// request goes out even if the started one failed.
void SendStatsAnnounce(const StatsState& state, const std::string& statsText) {
    const std::string trackerUrl = GetStatsEndpoint(state.tracker);
    if (trackerUrl.empty()) {
        return;
    }
    TrackerHttpDataDownloadCallBack callback;
    (void)callback.Exchange(BuildStatsAnnounceUrl(trackerUrl, statsText, true));  // answers are not read
    (void)callback.Exchange(BuildStatsAnnounceUrl(trackerUrl, statsText, false));
}

// Stage 2 and status 1 without an error add ",stg=2,sta=1"; error 5 would add ",err=5" after them.
void SendStatsPing(int32_t stage, int32_t status, int32_t error) {
    const StatsState state = GetStatsState();
    std::string text =
        BuildStatsText(state) + ",stg=" + Downloader::FormatInt(stage) + ",sta=" + Downloader::FormatInt(status);
    if (error != 0) {
        text += ",err=" + Downloader::FormatInt(error);
    }
    SendStatsAnnounce(state, text);
}

void SendStatsMessage(const std::string& message) {
    SendStatsMessage(GetStatsState(), message);
}

// Takes the caller's copy, so later setter calls change neither the text nor the tracker chosen.
void SendStatsMessage(const StatsState& state, const std::string& message) {
    SendStatsAnnounce(state, BuildStatsText(state) + ",msg=" + message);
}

TrackerHttpDataDownloadCallBack::TrackerHttpDataDownloadCallBack() {
    (void)Event::Create(&m_completed);  // without an event Exchange sends nothing
}

TrackerHttpDataDownloadCallBack::~TrackerHttpDataDownloadCallBack() {
    (void)Event::Close(&m_completed);
}

bool TrackerHttpDataDownloadCallBack::OnData(const unsigned char* bytes, uint32_t count) {
    m_response.append(reinterpret_cast<const char*>(bytes), count);
    return true;
}

// The status is ignored: a failed request must wake the waiter too, so a true result from Exchange
// means ended, not succeeded.
void TrackerHttpDataDownloadCallBack::OnComplete(uint32_t) {
    (void)Event::Set(m_completed);
}

bool TrackerHttpDataDownloadCallBack::Exchange(const std::string& url) {
    // The request ends by itself after the time-out, so the wait needs no limit of its own; one
    // that never started has nothing to wait for.
    if (!m_completed || !DownloadURL(url.c_str(), this)) {
        return false;
    }
    return Event::Wait(m_completed);
}

}  // namespace Tracker
