#pragma once
// How streaming reaches its servers: the manifests fetched from disk or over HTTP, each server's
// daily usage schedule, the choice of a server per download, and range fetches from "file://"
// locations or with HTTP byte ranges, optionally from a layout in which every block carries its
// MD5 as 32 hexadecimal digits and the file is cut into numbered parts.
//
// A server that answers a range with other bytes than asked (200 for a part, another length),
// or whose digests do not match, is marked bad for kBadServerMs and the range is asked of
// another server; its bytes are never stored.
#include <cstdint>
#include <string>

#include "packages/streaming/Manifests.h"

namespace Streaming {

constexpr uint64_t kBadServerMs = 60000;
constexpr int kMaxCandidates = 5;

struct HttpTransportDefaults {
    uint32_t timeoutMs = 10000;
    bool flag = true;
};
HttpTransportDefaults& GetHttpTransportDefaults();

[[nodiscard]] bool LoadManifests(const char* pathOrUrl);

void AddScheduleStep(std::vector<Halvorix::Streaming::Manifests::ScheduleStep>& schedule,
                     Halvorix::Streaming::Manifests::ScheduleStep step, Time::Timestamp end);
int32_t ScheduleUsageAt(const Halvorix::Streaming::Manifests::ServerItem& server, Time::Timestamp t);
// The time of day now, as a time on 2000-01-01.
Time::Timestamp TimeOfDayNow();
std::string ChooseServer(Halvorix::Streaming::Manifests::FileItem& file);

std::string GetFileUrl(const std::string& key);
const Halvorix::Streaming::Manifests::TransportItem* GetFileTransport(const std::string& key);
int GetServerRetries(const std::string& url, const std::string& key);
void DeactivateServer(const std::string& url, const std::string& key);
// Takes the server that serves the URL out of the choice for a while.
void MarkServerBad(const std::string& url);
// ",%s,%d,%d" with name, use count and active flag of every server used so far.
std::string ServerStatusText();

struct RangeRequest {
    const Halvorix::Streaming::Manifests::TransportItem* transport = nullptr;
    std::string url;
    int retries = 5;
};

// Why the last fetch of this thread failed.
enum class FetchFault { kNone, kOther, kWrongBytes };
FetchFault LastFetchFault();

[[nodiscard]] bool TransportFetch(const RangeRequest& request, void* buffer, uint64_t fileSize, int64_t offset,
                                  uint32_t length);
[[nodiscard]] bool HttpFetch(const RangeRequest& request, void* buffer, uint64_t fileSize, int64_t offset,
                             uint32_t length);

// A range of the file under the key from a chosen server, trying others after wrong bytes.
[[nodiscard]] bool FetchFileRange(const std::string& key, void* buffer, uint64_t fileSize, int64_t offset,
                                  uint32_t length);

}  // namespace Streaming
