#pragma once
// The stats ping: announce requests to a regional tracker that no torrent stands behind. They
// carry a fixed info hash and a "stats" text naming the application, its version and locale; the
// installer sends one at the start and one at the end of an install, and each download session
// sends its download report the same way. Answers are not read.
//
// The stats state (texts and the selected tracker) is process-wide and guarded by one lock; each
// request is built from one consistent copy of it, so a ping and a report sent at the same time
// never mix their values.
#include <cstdint>
#include <string>

#include "Platform/Process/Sync.h"
#include "System/URL/URL.h"

namespace Tracker {

enum StatsRegion : int32_t { kStatsNone = -1, kStatsUs = 0, kStatsEu, kStatsKr, kStatsCn, kStatsTw, kStatsRegionCount };

// Texts are cut to this many bytes, as their 260-byte buffers hold.
constexpr size_t kStatsTextMax = 259;
// The fixed info hash of every stats request.
constexpr char kStatsInfoHash[] = "TESTDUNMORALSTATPING";

struct StatsState {
    std::string application;
    std::string version;
    std::string locale;
    StatsRegion tracker = kStatsNone;
};

// The announce URL of a region (port 3724, path "/announce"); tests point them at loopback.
std::string GetStatsEndpoint(StatsRegion region);
void SetStatsEndpoint(StatsRegion region, const std::string& url);

// us for enUS and esMX; eu for deDE, enGB, esES, frFR and ruRU; kr, cn and tw for koKR, zhCN
// and zhTW; none for any other locale. Compared without case.
StatsRegion RegionOfLocale(const std::string& locale);

void SetStatsApplication(const std::string& text);
void SetStatsVersion(const std::string& text);
// Also selects the locale's tracker, but only while none is selected.
void SetStatsLocale(const std::string& text);
void SetStatsTracker(StatsRegion region);
std::string GetStatsApplication();
std::string GetStatsVersion();
std::string GetStatsLocale();
StatsRegion GetStatsTracker();
// One consistent copy of the whole state.
StatsState GetStatsState();

// "&stats=app=<application>,ver=<version>,lang=<locale>".
std::string BuildStatsText(const StatsState& state);
// The tracker URL with the query of a started request (carrying the stats text) or of a stopped
// one (without it). The stats peer id and key are the process's own.
std::string BuildStatsAnnounceUrl(const std::string& trackerUrl, const std::string& statsText, bool started);

// The started request, then the stopped one, each waited for; nothing without a tracker.
void SendStatsAnnounce(const StatsState& state, const std::string& statsText);
// The stats text with ",stg=", ",sta=" and, when error is not 0, ",err=".
void SendStatsPing(int32_t stage, int32_t status, int32_t error);
// The stats text with ",msg=" and the message.
void SendStatsMessage(const std::string& message);
void SendStatsMessage(const StatsState& state, const std::string& message);

// The download callback of one stats exchange: collects the answer and signals its completion.
class TrackerHttpDataDownloadCallBack : public Halvorix::URL::DownloadCallback {
public:
    TrackerHttpDataDownloadCallBack();
    ~TrackerHttpDataDownloadCallBack() override;
    TrackerHttpDataDownloadCallBack(const TrackerHttpDataDownloadCallBack&) = delete;
    TrackerHttpDataDownloadCallBack& operator=(const TrackerHttpDataDownloadCallBack&) = delete;

    uint32_t GetTimeoutMs() override { return m_timeoutMs; }
    bool WantsBody() override { return m_wantsBody; }
    bool OnData(const unsigned char* bytes, uint32_t count) override;
    void OnComplete(uint32_t status) override;
    virtual void SetTimeoutMs(uint32_t milliseconds) { m_timeoutMs = milliseconds; }

    // Sends the request and waits for its end; false when it could not be started.
    bool Exchange(const std::string& url);
    const std::string& Response() const { return m_response; }

private:
    std::string m_response;
    uint32_t m_timeoutMs = 10000;
    HANDLE m_completed = nullptr;
    bool m_wantsBody = true;
};

}  // namespace Tracker
