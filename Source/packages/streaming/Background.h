#pragma once
// Background download: two threads ("Stream BG DL 0" and "1") serve seven request queues. Level
// 0 holds reads that wait; 1 and 2 foreground requests; 3 middle; 4 to 6 background, served only
// while background download is on, level 6 paced so that it yields to foreground work and to
// the downloader. Also the download statistics, the progress callback, the status text and the
// downloader's hooks.
#include <cstdint>
#include <string>

#include "System/File/File.h"
#include "packages/streaming/Storage.h"

namespace Streaming {

constexpr int kLevelCount = 7;
constexpr int kThreadCount = 2;

typedef void (*StoredHook)(File::Handle handle, uint64_t offset, uint32_t length);
typedef void (*QueuedHook)(File::Handle handle, uint64_t offset, uint32_t length);
typedef bool (*BusyHook)();
// requested lo, hi, complete lo, hi, stored lo, hi, bytes per second.
typedef void (*ProgressCallback)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);

// Each hook is taken only while its slot is empty; nulls never remove installed hooks.
void SetDownloaderHooks(StoredHook stored, QueuedHook queued, BusyHook busy);
void SetProgressCallback(ProgressCallback callback);
uint32_t GetBlockSize();

void SetBackgroundPacing(uint32_t limit, uint32_t divisor);
uint32_t NextPacingStep();
uint32_t CurrentPause();

[[nodiscard]] bool ClearPendingList();
// Requests waiting in a queue (levels 0 to 6); 0 for any other level or before start-up.
size_t GetQueueLength(int level);
// The same count under the name the install script engine asks for.
inline size_t GetQueueState(int level) {
    return GetQueueLength(level);
}
int FindIdleThread();
bool IsFetching();

// Brings the queues, events and threads up (start-up) and down (shutdown).
[[nodiscard]] bool StartBackground();
void StopBackground();

// Fetches one piece and waits for it (reads at level 0).
[[nodiscard]] bool FetchForRead(File::Handle handle, const Piece* pieces, size_t count);
// Fetches a piece's download range and stores it.
[[nodiscard]] bool DownloadChunk(const Piece& piece, File::Layer* below, File::Handle handle);
// Returns when no block of the range is downloading.
void WaitWhileDownloading(StorageRecord* record, int64_t offset, int64_t length);
// Turns every queued or running request of the handle into an empty one.
void CancelHandleRequests(File::Handle handle);

// Statistics, called by storing.
void NoteStoredBytes(uint32_t length);
void ReportProgress();
uint32_t ByteRate();

// Where a download takes its bytes: the transport by default. Tests put a fake here.
typedef bool (*RangeFetcher)(const std::string& key, void* buffer, uint64_t fileSize, int64_t offset, uint32_t length);
void SetRangeFetcher(RangeFetcher fetcher);
// The clock of statistics and pacing (milliseconds) and the pause of a background thread; nulls
// restore the tick count and the wait on the sleep event.
void SetBackgroundClock(uint64_t (*now)(), void (*pause)(uint32_t milliseconds));

}  // namespace Streaming

namespace Halvorix {
namespace Streaming {

[[nodiscard]] bool QueueRange(File::Handle handle, int64_t offset, int64_t size, int level, const char* name);
[[nodiscard]] bool FetchRange(File::Handle handle, int64_t offset, int64_t size, int level, const char* name);
void EnableBackgroundDownload(bool on, bool resetStatistics);
void GetStatusText(std::string& text);

}  // namespace Streaming
}  // namespace Halvorix
