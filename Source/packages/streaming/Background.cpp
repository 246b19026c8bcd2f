/*
 * Downloads chunks of streamed files on a fixed set of threads and stores them through the layer
 * below. A request enters its level's queue through QueueChunk, a thread takes it with
 * TakeNextRequest, and DownloadChunk marks the blocks, fetches and stores them, or puts their
 * states back on failure. FetchForRead and FetchRange block on a Waiter until a thread answers it,
 * while QueueRange returns at once and its failed chunks are queued again. While the threads run,
 * the queue lock covers the queues, the requests in service, the thread masks and the pending
 * list; the sample ring has a mutex of its own. StartBackground has to succeed before ranges are
 * queued, and StopBackground returns once the threads have left.
 */
#include "packages/streaming/Background.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "System/Error/Error.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "packages/streaming/Manifests.h"
#include "packages/streaming/StreamingLayer.h"
#include "packages/streaming/Transport.h"

namespace Streaming {
namespace {

// Samples are taken more than 100 ms apart, so a full ring has 50 gaps and ByteRate averages over
// more than 5 seconds.
constexpr uint32_t kSampleCount = 51;
constexpr uint64_t kSampleSpacingMs = 100;
constexpr uint32_t kMaxRetryPauseMs = 2000;
// One past level 6, the last level TakeNextRequest serves, so it compares as less urgent than any
// real level.
constexpr int kNoLevel = 7;
constexpr int kFetchRounds = 4;

enum RequestKind : uint32_t { kRequestEmpty = 0, kRequestFetch = 1 };

// Lives in FetchAndWait's vector on the waiting thread. The serving thread fills ok and why before
// it sets the event and must not touch the waiter afterwards.
struct Waiter {
    HANDLE event = nullptr;
    bool ok = false;
    // Why the fetch failed: the error records of the thread that served it, oldest first, which
    // the waiting thread takes over (the serving thread clears its own after every request).
    struct Why {
        std::string message;
        uint32_t code;
        uint32_t level;
    };
    std::vector<Why> why;
};

// Copied by value into and out of the queues. Setting kind to kRequestEmpty cancels a request in
// place, so nothing has to be removed from the middle of a queue.
struct Request {
    File::Layer* below = nullptr;
    uint32_t kind = kRequestEmpty;
    File::Handle handle = nullptr;
    Piece piece{};
    Waiter* waiter = nullptr;
    int level = kNoLevel;
};

enum PendingState : uint32_t { kPendingNone = 0, kPendingComplete = 1, kPendingQueued = 2 };

// What QueueRange last did under one key: kPendingComplete means it found nothing to fetch,
// kPendingQueued means it queued chunks at this level. A smaller level number is more urgent.
struct PendingEntry {
    uint32_t state = kPendingNone;
    int level = kNoLevel;
};

struct Sample {
    uint64_t stored = 0;
    uint64_t time = 0;
    bool valid = false;
};

// current[i] points to the request thread i is serving, which that thread owns; the slot must be
// emptied under queueLock before the request is deleted. wake starts threads on new requests,
// sleep cuts their pauses short, and threadEvents wake one chosen thread.
struct BackgroundState {
    bool started = false;
    CRITICAL_SECTION queueLock;
    std::deque<Request> queues[kLevelCount];
    Request* current[kThreadCount] = {};
    HANDLE threadEvents[kThreadCount] = {};
    HANDLE wake = nullptr;
    HANDLE sleep = nullptr;
    uint32_t aliveMask = 0;
    uint32_t busyMask = 0;
    std::atomic<bool> stop{false};
    std::map<std::string, PendingEntry> pending;
    int foregroundTurn = 0;
    int backgroundTurn = 0;
};

// Never destroyed: the file system's shutdown at exit stops the threads, and static destructors
// may have run by then.
BackgroundState& TheQueues() {
    static BackgroundState* state = new BackgroundState;
    return *state;
}

// Threads started and not yet past their last use of the queues' state.
std::atomic<int> g_running{0};
// Gates levels 4 to 6 in TakeNextRequest; levels 0 to 3 are served either way.
std::atomic<bool> g_backgroundOn{true};

// Pacing, in milliseconds.
std::atomic<uint32_t> g_pause{0};
// SetBackgroundPacing sets the limit and the step. A step of 0 turns the growing pause off.
std::atomic<uint32_t> g_pauseLimit{0};
std::atomic<uint32_t> g_pauseStep{0};

// The stored, queued and busy hooks go from null to a function once and then stay, see
// SetDownloaderHooks.
std::atomic<StoredHook> g_storedHook{nullptr};
std::atomic<QueuedHook> g_queuedHook{nullptr};
std::atomic<BusyHook> g_busyHook{nullptr};
std::atomic<ProgressCallback> g_progress{nullptr};
// Null in the fetcher, the clock or the pause function selects the built-in one.
std::atomic<RangeFetcher> g_fetcher{nullptr};
std::atomic<uint64_t (*)()> g_clock{nullptr};
std::atomic<void (*)(uint32_t)> g_pauseFunction{nullptr};

struct Statistics {
    std::atomic<uint64_t> requested{0};
    std::atomic<uint64_t> complete{0};
    std::atomic<uint64_t> stored{0};
    std::atomic<bool> reporting{false};
    std::mutex lock;  // the ring and the report time
    uint64_t lastReport = 0;
    Sample samples[kSampleCount];
    uint32_t index = 0;
};

Statistics g_stats;

// Turn order of three levels, giving them 3, 2 and 1 of every six turns. Used as it stands for
// levels 0 to 2 and with 4 added for levels 4 to 6.
constexpr int kPattern[6] = {0, 1, 0, 2, 0, 1};

uint64_t NowMs() {
    uint64_t (*clock)() = g_clock.load();
    return clock ? clock() : Time::GetTickCount64();
}

void Pause(uint32_t milliseconds) {
    void (*pause)(uint32_t) = g_pauseFunction.load();
    if (pause) {
        pause(milliseconds);
        return;
    }
    HANDLE holder = TheQueues().sleep;
    (void)Event::WaitTimeout(milliseconds, &holder);  // a signal only cuts the pause short
}

// Under the stats lock.
void TakeSampleLocked() {
    // The index moves first, so samples[index] is the newest sample and the slot after it is the
    // oldest once the ring is full.
    g_stats.index = (g_stats.index + 1) % kSampleCount;
    Sample& sample = g_stats.samples[g_stats.index];
    sample.stored = g_stats.stored.load();
    sample.time = NowMs();
    sample.valid = true;
}

// A sample when more than 100 ms passed since the newest one; true when one was taken.
bool MaybeSample() {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    const Sample& newest = g_stats.samples[g_stats.index];
    if (newest.valid && NowMs() - newest.time <= kSampleSpacingMs)
        return false;
    TakeSampleLocked();
    return true;
}

void Signal(HANDLE event) {
    if (event)
        (void)Event::Set(event);
}

void Answer(Waiter* waiter, bool ok) {
    if (!waiter)
        return;
    // The result goes in before the event is set, because the waiting thread destroys the waiter
    // soon after it wakes.
    waiter->ok = ok;
    Signal(waiter->event);
}

// The caller holds the queue lock. A key not seen before gets an entry here.
void SetPending(const std::string& key, uint32_t state, int level) {
    PendingEntry& entry = TheQueues().pending[key];
    entry.state = state;
    entry.level = level;
}

// Under the queue lock.
bool TakeNextRequest(int thread, Request*& taken) {
    // On success the caller owns a heap copy of the request, which is also published in
    // current[thread] so that CancelHandleRequests and IsFetching can reach it while it is served.
    taken = nullptr;
    auto take = [&](int level) {
        std::deque<Request>& queue = TheQueues().queues[level];
        if (queue.empty())
            return false;
        taken = new Request(queue.front());
        taken->level = level;
        queue.pop_front();
        return true;
    };
    bool found = false;
    // Six tries visit every slot of the pattern, so no waiting level is missed. With
    // foregroundTurn at 4 and requests in level 2 alone, the tries go 0, 1, 0, 1, 0, 2 and the
    // last one finds it. The turn persists between calls, which keeps the 3:2:1 share.
    for (int tries = 0; tries < 6 && !found; ++tries) {
        const int level = kPattern[TheQueues().foregroundTurn];
        TheQueues().foregroundTurn = (TheQueues().foregroundTurn + 1) % 6;
        found = take(level);
    }
    // Level 3 gets a turn when levels 0 to 2 are all empty, and it still goes ahead of the
    // background levels.
    if (!found)
        found = take(3);
    if (!found && g_backgroundOn.load()) {
        for (int tries = 0; tries < 6 && !found; ++tries) {
            const int level = kPattern[TheQueues().backgroundTurn] + 4;
            TheQueues().backgroundTurn = (TheQueues().backgroundTurn + 1) % 6;
            found = take(level);
        }
    }
    if (!found)
        return false;
    // Foreground work resets the shared pause, so level 6 pacing has to grow again from zero.
    if (taken->level <= 3)
        g_pause.store(0);
    TheQueues().current[thread] = taken;
    return true;
}

// The caller holds the queue lock. Cancelled requests that no thread has taken yet are counted
// too.
size_t QueuedTotal() {
    size_t total = 0;
    for (const auto& queue : TheQueues().queues)
        total += queue.size();
    return total;
}

void QueueChunk(File::Layer* below, File::Handle handle, int level, Waiter* waiter, const Piece& piece,
                StorageRecord* record) {
    Request request;
    request.below = below;
    request.kind = kRequestFetch;
    request.handle = handle;
    request.piece = piece;
    request.waiter = waiter;
    request.level = level;
    // Called before the push and outside the queue lock, so the hook hears of a chunk before any
    // thread can start on it.
    if (QueuedHook hook = g_queuedHook.load())
        hook(handle, uint64_t(piece.downloadOffset), piece.downloadLength);
    {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        TheQueues().queues[level].push_back(request);
    }
    if (record)
        (void)SetBlockState(record, piece.downloadOffset, piece.downloadLength, kBlockQueued);
}

// A queued piece counts as well, because its first request may sit in a less urgent level.
// Whichever request comes second finds no block to take in BeginDownload and succeeds without a
// download. An arriving piece does not count, as its blocks are already being downloaded.
bool NeedsFetch(const Piece& piece) {
    return piece.state == kPieceMissing || piece.state == kPieceQueued || piece.state == kPieceRequired;
}

// Queues every piece with a waiter of its own at the level and waits for all; false when any
// was not fetched.
bool FetchAndWait(File::Handle handle, StorageRecord* record, const std::vector<Piece>& runs, int level) {
    if (runs.empty())
        return true;
    File::Layer* below = LayerBelow();
    // Sized once and not changed afterwards, since the queued requests hold pointers into it.
    std::vector<Waiter> waiters(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        // All events exist before the first request is queued. A failure here can therefore return
        // without leaving a request that points at a destroyed waiter.
        if (!Event::Create(&waiters[i].event)) {
            for (size_t j = 0; j < i; ++j)
                (void)Event::Close(&waiters[j].event);
            return false;
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        QueueChunk(below, handle, level, &waiters[i], runs[i], record);
        Signal(TheQueues().sleep);
        Signal(TheQueues().wake);
    }
    Signal(TheQueues().sleep);
    Signal(TheQueues().wake);
    bool ok = true;
    // Every waiter is waited for even after one has failed, because the threads still write to the
    // others.
    for (Waiter& waiter : waiters) {
        (void)Event::Wait(waiter.event);
        (void)Event::Close(&waiter.event);
        ok = ok && waiter.ok;
        for (const Waiter::Why& why : waiter.why)
            Error::Report(why.message.c_str(), why.code, why.level);
    }
    return ok;
}

// Makes one request out of pieces from up to, not including, to. They must adjoin in the file:
// pieces of 65536 bytes at 0 and at 65536 become one of 131072 bytes at 0. The wanted range is
// widened to the whole download.
Piece Join(const std::vector<Piece>& pieces, size_t from, size_t to) {
    Piece run = pieces[from];
    run.wantedOffset = pieces[from].downloadOffset;
    run.downloadLength = 0;
    for (size_t i = from; i < to; ++i)
        run.downloadLength += pieces[i].downloadLength;
    run.wantedLength = run.downloadLength;
    return run;
}

// The lock is needed because CancelHandleRequests may change the kind from another thread while
// the request is in service.
uint32_t KindOf(const Request* request) {
    CriticalSection::ScopeLock hold(&TheQueues().queueLock);
    return request->kind;
}

// Serves one request on a background thread; true when it is to be retried.
bool Serve(Request* request) {
    if (KindOf(request) == kRequestEmpty) {
        Answer(request->waiter, false);
        return false;
    }
    // Runs without the queue lock, so other threads can take and queue requests during the
    // transfer.
    const bool ok = DownloadChunk(request->piece, request->below, request->handle);
    bool retry = false;
    if (ok) {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        request->kind = kRequestEmpty;
    } else if (!request->waiter && KindOf(request) == kRequestFetch) {
        // Nobody waits for this chunk and it has not been cancelled, so it goes round again,
        // without a limit on the attempts. A request with a waiter is not retried, which means a
        // requeued request has no waiter pointer that could be stale.
        retry = true;
    } else {
        HandleData data;
        if (LookupStreamingHandle(request->handle, data) && data.record)
            ForgetBlocks(data.record, request->piece.downloadOffset, request->piece.downloadLength);
    }
    if (!ok && request->waiter) {
        std::vector<Waiter::Why>& why = request->waiter->why;
        // The records are linked from the newest to the oldest; inserting each at the front turns
        // them round.
        for (const Error::Record* record = Error::GetRecords(); record; record = record->next)
            why.insert(why.begin(), {record->message ? record->message : "", record->code, record->level});
    }
    Answer(request->waiter, ok);
    return retry;
}

// The step that follows a pause of current milliseconds.
uint32_t PacingStepFrom(uint32_t current) {
    const int64_t step = g_pauseStep.load();
    if (step <= 0)
        return 0;
    // The step grows as the pause nears the limit. With limit 1000 and step 10, a pause of 0 grows
    // by 10, one of 350 (650 left) by 20, one of 600 by 30, one of 800 by 40 and one of 950 by 50.
    // The last step may pass the limit; from there on the step is 0.
    const int64_t d = int64_t(g_pauseLimit.load()) - int64_t(current);
    if (d <= 0)
        return 0;
    const int64_t factor = 1 + (d < 70 * step) + (d < 50 * step) + (d < 30 * step) + (d < 10 * step);
    return uint32_t(step * factor);
}

// One step more on the shared pause; the background threads grow it together, so no step is lost.
uint32_t GrowPause() {
    uint32_t current = g_pause.load();
    uint32_t next;
    do {
        // A failed exchange reloads current, so the step is worked out again from the value
        // another thread has just stored.
        next = current + PacingStepFrom(current);
    } while (!g_pause.compare_exchange_weak(current, next));
    return next;
}

// Runs after each served request, with a failure count that belongs to the calling thread. Levels
// 0 to 2 go on without a pause unless the request is retried.
void PauseAfter(int level, uint32_t& failures, bool retried) {
    if (retried) {
        // Every server may be off: back off instead of spinning on the same request.
        ++failures;
        // Doubles with each failure in a row: 20 ms after the first, 40 after the second, 1280
        // after the seventh, and from the eighth on 2560 cut to 2000. Capping the shift at 8 keeps
        // it in range however long the failures go on.
        Pause(std::min<uint32_t>(kMaxRetryPauseMs, 10u << std::min<uint32_t>(failures, 8)));
        return;
    }
    failures = 0;
    if (level < 3 || level > 6)
        return;
    BusyHook busy = g_busyHook.load();
    const bool isBusy = busy && busy();
    uint32_t pause;
    // Level 6 alone uses the growing pause, and just while the busy hook says so; the other cases
    // take the fixed preload pause.
    if (isBusy && level == 6 && g_pauseStep.load() != 0) {
        pause = GrowPause();
    } else {
        pause = GetBgPreloadSleep();
    }
    if (pause > 0)
        Pause(pause);
}

uint32_t BackgroundThread(void* argument) {
    // The index arrives in a heap int that this thread now owns.
    const int index = *static_cast<int*>(argument);
    delete static_cast<int*>(argument);
    const uint32_t bit = 1u << index;
    {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        TheQueues().aliveMask |= bit;
        if (TheQueues().stop.load()) {
            TheQueues().aliveMask &= ~bit;
            // The lock is left before the count drops, because StopBackground deletes the lock as
            // soon as the count reaches zero.
            hold.Leave();
            g_running.fetch_sub(1);
            return 0;
        }
    }
    uint32_t failures = 0;
    while (!TheQueues().stop.load()) {
        HANDLE wake = TheQueues().wake;
        HANDLE own = TheQueues().threadEvents[index];
        // Both waits are short so that the stop flag is seen even without a signal. A thread that
        // gets neither event counts as idle and can be picked by FindIdleThread.
        if (!Event::WaitTimeout(100, &wake) && !Event::WaitTimeout(5, &own)) {
            CriticalSection::ScopeLock hold(&TheQueues().queueLock);
            TheQueues().busyMask &= ~bit;
            continue;
        }
        while (!TheQueues().stop.load()) {
            Request* request = nullptr;
            {
                CriticalSection::ScopeLock hold(&TheQueues().queueLock);
                // Set under the same lock as the search for work, so that a thread looking for an
                // idle helper does not pick this one.
                TheQueues().busyMask |= bit;
                if (!TakeNextRequest(index, request))
                    break;
                // Each thread that takes a request wakes one more while requests remain, so a
                // single wake signal spreads to as many threads as there is work for.
                if (QueuedTotal() > 0) {
                    const int idle = FindIdleThread();
                    if (idle >= 0)
                        Signal(TheQueues().threadEvents[idle]);
                }
            }
            const bool retry = Serve(request);
            const int level = request->level;
            {
                // The slot is emptied under the lock before the request is deleted below, so a
                // cancel from another thread cannot reach freed memory.
                CriticalSection::ScopeLock hold(&TheQueues().queueLock);
                TheQueues().current[index] = nullptr;
                // The kind is checked again because the handle may have been cancelled since Serve
                // decided to retry. The request joins the back of its level, so others get their
                // turn first.
                if (retry && request->kind == kRequestFetch) {
                    TheQueues().queues[level].push_back(*request);
                }
            }
            // A failed chunk stores nothing; sampling here lets the reported rate fall while
            // downloads keep failing.
            if (retry && MaybeSample())
                ReportProgress();
            delete request;
            // Cleared after Serve has copied them to the waiter, or the next failure on this
            // thread would pass on these errors too.
            Error::SetRecords(nullptr);
            PauseAfter(level, failures, retry);
        }
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        TheQueues().busyMask &= ~bit;
    }
    {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        TheQueues().aliveMask &= ~bit;
    }
    g_running.fetch_sub(1);  // the last touch of the shared state
    return 0;
}

// One buffer per thread, so concurrent downloads do not share it. It keeps the capacity of the
// largest chunk so far.
thread_local std::vector<uint8_t> t_downloadBuffer;

// Marks the range's Missing and Queued blocks Downloading; the states before, per block, with
// kBlockWritten for blocks left alone. False when no block needed it.
bool BeginDownload(StorageRecord* record, int64_t offset, uint32_t length, std::vector<uint32_t>& before) {
    // This call sets the number of blocks; the states themselves are read again below under the
    // storage lock, as they may have changed in between.
    before = BlockStates(record, offset, length);
    bool any = false;
    CriticalSection::ScopeLock hold(StorageLock());
    const uint64_t first = uint64_t(offset) / record->blockSize;
    for (size_t i = 0; i < before.size(); ++i) {
        uint32_t& state = record->blocks[first + i].state;
        before[i] = state;
        if (state == kBlockMissing || state == kBlockQueued) {
            state = kBlockDownloading;
            any = true;
        } else {
            before[i] = kBlockWritten;  // not ours to restore
        }
    }
    return any;
}

void EndFailedDownload(StorageRecord* record, int64_t offset, const std::vector<uint32_t>& before) {
    CriticalSection::ScopeLock hold(StorageLock());
    const uint64_t first = uint64_t(offset) / record->blockSize;
    for (size_t i = 0; i < before.size(); ++i) {
        uint32_t& state = record->blocks[first + i].state;
        // Blocks this download did not take keep their state, and so do blocks written meanwhile.
        // The rest go back to Missing or Queued, so that a retry can take them again.
        if (before[i] != kBlockWritten && state != kBlockWritten)
            state = before[i];
    }
}

}  // namespace

// Polls every millisecond and has no timeout: it returns when no block of the range is
// Downloading, whether the blocks were stored or their download failed.
void WaitWhileDownloading(StorageRecord* record, int64_t offset, int64_t length) {
    for (;;) {
        const std::vector<uint32_t> states = BlockStates(record, offset, length);
        if (std::find(states.begin(), states.end(), uint32_t(kBlockDownloading)) == states.end())
            return;
        (void)Thread::Sleep(1);
    }
}

// Works on the calling thread. From AcquireStorage on, every way out releases the storage again.
bool DownloadChunk(const Piece& piece, File::Layer* below, File::Handle handle) {
    HandleData data;
    if (!LookupStreamingHandle(handle, data) || !data.record)
        return false;
    StorageRecord* record = AcquireStorage(data.record);
    if (!record)
        return false;
    std::vector<uint32_t> before;
    // No block was Missing or Queued, so another request has dealt with them or is doing so. This
    // counts as success, although blocks may still be arriving.
    if (!BeginDownload(record, piece.downloadOffset, piece.downloadLength, before)) {
        ReleaseStorage(record);
        return true;
    }
    t_downloadBuffer.resize(piece.downloadLength);
    RangeFetcher fetcher = g_fetcher.load();
    const bool fetched = fetcher ? fetcher(data.key, t_downloadBuffer.data(), record->fileSize, piece.downloadOffset,
                                           piece.downloadLength)
                                 : FetchFileRange(data.key, t_downloadBuffer.data(), record->fileSize,
                                                  piece.downloadOffset, piece.downloadLength);
    bool stored = fetched;
    if (fetched) {
        stored = StoreRun(below, record, handle, t_downloadBuffer.data(), piece.downloadOffset, piece.downloadLength);
    }
    if (stored) {
        if (StoredHook hook = g_storedHook.load())
            hook(handle, uint64_t(piece.downloadOffset), piece.downloadLength);
    }
    // Covers a failed fetch as well as a failed store. Without it the blocks would stay
    // Downloading and WaitWhileDownloading would not return.
    if (!stored)
        EndFailedDownload(record, piece.downloadOffset, before);
    ReleaseStorage(record);
    return stored;
}

// Joins neighbouring pieces that need a fetch into runs and waits for them at level 0. The pieces
// must be in file order for neighbours to be found. Arriving pieces are passed over, so true does
// not say that they are stored.
bool FetchForRead(File::Handle handle, const Piece* pieces, size_t count) {
    HandleData data;
    if (!LookupStreamingHandle(handle, data) || !data.record)
        return false;
    std::vector<Piece> wanted(pieces, pieces + count);
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t i = 0; i < wanted.size();) {
        if (!NeedsFetch(wanted[i])) {
            ++i;
            continue;
        }
        size_t end = i + 1;
        while (end < wanted.size() && NeedsFetch(wanted[end]) &&
               wanted[end].downloadOffset == wanted[end - 1].downloadOffset + wanted[end - 1].downloadLength)
            ++end;
        runs.push_back({i, end});
        i = end;
    }
    std::vector<Piece> requests;
    for (size_t r = 0; r < runs.size(); ++r) {
        const size_t from = runs[r].first;
        const size_t to = runs[r].second;
        const size_t k = to - from;
        // A single long run is cut in two so that two threads can fetch it at once: five pieces
        // become requests of three and two. Several runs already spread over the threads and stay
        // whole.
        if (r + 1 == runs.size() && runs.size() == 1 && k >= 4) {
            const size_t half = (k + 1) / 2;
            requests.push_back(Join(wanted, from, from + half));
            requests.push_back(Join(wanted, from + half, to));
        } else {
            requests.push_back(Join(wanted, from, to));
        }
    }
    return FetchAndWait(handle, data.record, requests, 0);
}

// Marks requests instead of removing them, so a waiter hears its failure when a thread takes the
// emptied request. A download in progress runs to its end, but is not retried if it fails.
void CancelHandleRequests(File::Handle handle) {
    if (!TheQueues().started)
        return;
    CriticalSection::ScopeLock hold(&TheQueues().queueLock);
    for (auto& queue : TheQueues().queues) {
        for (Request& request : queue) {
            if (request.handle == handle)
                request.kind = kRequestEmpty;
        }
    }
    for (Request* request : TheQueues().current) {
        if (request && request->handle == handle)
            request->kind = kRequestEmpty;
    }
}

// The first function set for each hook stays; later calls and null arguments change nothing.
void SetDownloaderHooks(StoredHook stored, QueuedHook queued, BusyHook busy) {
    StoredHook noStored = nullptr;
    QueuedHook noQueued = nullptr;
    BusyHook noBusy = nullptr;
    if (stored)
        g_storedHook.compare_exchange_strong(noStored, stored);
    if (queued)
        g_queuedHook.compare_exchange_strong(noQueued, queued);
    if (busy)
        g_busyHook.compare_exchange_strong(noBusy, busy);
}

void SetProgressCallback(ProgressCallback callback) {
    g_progress.store(callback);
}

uint32_t GetBlockSize() {
    return kBlockSize;
}

void SetBackgroundPacing(uint32_t limit, uint32_t divisor) {
    g_pauseLimit.store(limit);
    if (g_pause.load() > limit)
        g_pause.store(limit);
    // Integer division: limit 2000 with divisor 100 gives a step of 20, while a divisor larger
    // than the limit gives 0, which turns growth off just as divisor 0 does.
    g_pauseStep.store(divisor == 0 ? 0 : limit / divisor);
}

uint32_t NextPacingStep() {
    return PacingStepFrom(g_pause.load());
}

uint32_t CurrentPause() {
    return g_pause.load();
}

// Makes QueueRange look at the blocks again for keys it had noted as complete or queued. Requests
// already in the queues stay there.
bool ClearPendingList() {
    if (!TheQueues().started)
        return true;
    CriticalSection::ScopeLock hold(&TheQueues().queueLock);
    TheQueues().pending.clear();
    return true;
}

// Counts cancelled requests that still wait their turn, but not those in service.
size_t GetQueueLength(int level) {
    if (!TheQueues().started || level < 0 || level >= kLevelCount)
        return 0;
    CriticalSection::ScopeLock hold(&TheQueues().queueLock);
    return TheQueues().queues[level].size();
}

// Takes no lock itself: the caller holds the queue lock, which covers both masks. Returns -1 when
// no thread is alive and idle.
int FindIdleThread() {
    for (int i = 0; i < kThreadCount; ++i) {
        const uint32_t bit = 1u << i;
        if ((TheQueues().aliveMask & bit) && !(TheQueues().busyMask & bit))
            return i;
    }
    return -1;
}

// Looks at requests in service, not at queued ones. A stored or cancelled request has an empty
// kind and does not count.
bool IsFetching() {
    if (!TheQueues().started)
        return false;
    CriticalSection::ScopeLock hold(&TheQueues().queueLock);
    for (Request* request : TheQueues().current) {
        if (request && request->kind == kRequestFetch)
            return true;
    }
    return false;
}

bool StartBackground() {
    if (TheQueues().started)
        return true;
    CriticalSection::Init(&TheQueues().queueLock);
    TheQueues().stop.store(false);
    if (!Event::Create(&TheQueues().wake) || !Event::Create(&TheQueues().sleep))
        return false;
    for (int i = 0; i < kThreadCount; ++i) {
        if (!Event::Create(&TheQueues().threadEvents[i]))
            return false;
    }
    // Set before the threads are created, so that after a failed creation StopBackground still
    // ends those already running.
    TheQueues().started = true;
    for (int i = 0; i < kThreadCount; ++i) {
        char name[32];
        String::Format(name, sizeof(name), "Stream BG DL %d", i);
        int* argument = new int(i);
        // Counted before the thread exists, so StopBackground also waits for one that has not run
        // yet. If creation fails, both the count and the argument are taken back here.
        g_running.fetch_add(1);
        if (!Thread::CreateSimple(&BackgroundThread, argument, name)) {
            g_running.fetch_sub(1);
            delete argument;
            return false;
        }
    }
    return true;
}

void StopBackground() {
    if (!TheQueues().started)
        return;
    ReportProgress();
    TheQueues().stop.store(true);
    // The signals are repeated every 10 ms, as a thread may begin a new wait or pause after the
    // last one. A transfer in progress is not broken off, so this can take as long as the transfer
    // does.
    for (;;) {
        Signal(TheQueues().wake);
        Signal(TheQueues().sleep);
        for (HANDLE event : TheQueues().threadEvents)
            Signal(event);
        // A thread that has not begun yet counts too: it must see the stop flag before the
        // lock goes.
        if (g_running.load() == 0)
            break;
        (void)Thread::Sleep(10);
    }
    // Nobody serves the queues any more: whoever still waits hears a failure.
    for (auto& queue : TheQueues().queues) {
        for (Request& request : queue)
            Answer(request.waiter, false);
        queue.clear();
    }
    (void)Event::Close(&TheQueues().wake);
    (void)Event::Close(&TheQueues().sleep);
    for (HANDLE& event : TheQueues().threadEvents)
        (void)Event::Close(&event);
    TheQueues().pending.clear();
    CriticalSection::Delete(&TheQueues().queueLock);
    TheQueues().aliveMask = TheQueues().busyMask = 0;
    TheQueues().started = false;
}

void NoteStoredBytes(uint32_t length) {
    g_stats.stored.fetch_add(length);
    if (MaybeSample())
        ReportProgress();
}

// Bytes per second between the oldest and the newest sample. With 100000 bytes stored at 1000 ms
// and 600000 at 3000 ms, the result is 500000 * 1000 / 2000 = 250000. The current time plays no
// part, so the value stands still until the next sample.
uint32_t ByteRate() {
    std::lock_guard<std::mutex> hold(g_stats.lock);
    const Sample& newest = g_stats.samples[g_stats.index];
    if (!newest.valid)
        return 0;
    Sample oldest = newest;
    uint32_t step = 1;
    // The search starts just after the newest slot and skips unused ones. With samples in slots 1
    // to 3 and index 3, step 49 reaches slot 1, the oldest.
    for (; step < kSampleCount; ++step) {
        const Sample& candidate = g_stats.samples[(g_stats.index + step) % kSampleCount];
        if (candidate.valid) {
            oldest = candidate;
            break;
        }
    }
    if (step == kSampleCount) {
        // One sample: it counts from the last report.
        oldest.stored = 0;
        oldest.time = g_stats.lastReport;
    }
    // Also keeps the division below from dividing by zero.
    if (newest.time <= oldest.time || newest.stored <= oldest.stored)
        return 0;
    return uint32_t((newest.stored - oldest.stored) * 1000 / (newest.time - oldest.time));
}

// The caller must not hold the stats lock, since ByteRate takes it and it is not recursive; this
// is why MaybeSample returns a flag instead of reporting. Totals are passed as low and high
// halves: 5000000000 goes out as 705032704 and 1.
void ReportProgress() {
    ProgressCallback callback = g_progress.load();
    if (!g_stats.reporting.load() || !callback)
        return;
    const uint64_t requested = g_stats.requested.load();
    const uint64_t complete = g_stats.complete.load();
    const uint64_t stored = g_stats.stored.load();
    callback(uint32_t(requested), uint32_t(requested >> 32), uint32_t(complete), uint32_t(complete >> 32),
             uint32_t(stored), uint32_t(stored >> 32), ByteRate());
}

void SetRangeFetcher(RangeFetcher fetcher) {
    g_fetcher.store(fetcher);
}

void SetBackgroundClock(uint64_t (*now)(), void (*pause)(uint32_t milliseconds)) {
    g_clock.store(now);
    g_pauseFunction.store(pause);
}

}  // namespace Streaming

namespace Halvorix {
namespace Streaming {

using namespace ::Streaming;

namespace {

// The handle's streamed file and the key its range is pending under; false before the layer has
// started, for a level out of range, or for a handle that is not a streamed file.
bool FindRangeFile(File::Handle handle, int level, const char* name, HandleData& data, std::string& key) {
    if (!TheQueues().started || level < 0 || level >= kLevelCount || !LookupStreamingHandle(handle, data) || !data.record)
        return false;
    // The key depends on the name or path and not on the offset or size, so different ranges under
    // one name share one pending entry.
    key = PendingKey(name ? name : data.path.c_str());
    return true;
}

}  // namespace

// True means the chunks are queued or were noted earlier, not that they are stored.
bool QueueRange(File::Handle handle, int64_t offset, int64_t size, int level, const char* name) {
    HandleData data;
    std::string key;
    if (!FindRangeFile(handle, level, name, data, key))
        return false;
    {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        auto found = TheQueues().pending.find(key);
        if (found != TheQueues().pending.end()) {
            if (found->second.state == kPendingComplete)
                return true;
            // With an entry at level 5, a call at level 6 ends here, while a call at level 2
            // queues the range again at 2. The older requests stay at 5 and find nothing left to
            // do once the blocks are stored.
            if (found->second.state == kPendingQueued && found->second.level <= level)
                return true;
        }
    }
    const std::vector<Piece> pieces = SplitRange(data.record, offset, size);
    if (pieces.empty())
        return false;
    File::Layer* below = LayerBelow();
    bool queued = false;
    for (const Piece& piece : pieces) {
        if (!NeedsFetch(piece) || piece.downloadLength == 0)
            continue;
        QueueChunk(below, handle, level, nullptr, piece, data.record);
        queued = true;
        // A piece that was already queued was counted when it was first requested.
        if (piece.state != kPieceQueued) {
            g_stats.requested.fetch_add(piece.downloadLength);
            ReportProgress();
        }
    }
    {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        SetPending(key, queued ? kPendingQueued : kPendingComplete, queued ? level : kNoLevel);
    }
    if (queued) {
        // Levels up to 3 are served whether background download is on or not.
        if (g_backgroundOn.load() || level <= 3)
            Signal(TheQueues().wake);
    } else {
        // Nothing needed a fetch, so the whole size counts as complete; a negative size adds
        // nothing.
        g_stats.complete.fetch_add(uint64_t(std::max<int64_t>(size, 0)));
        ReportProgress();
    }
    return true;
}

bool FetchRange(File::Handle handle, int64_t offset, int64_t size, int level, const char* name) {
    HandleData data;
    std::string key;
    if (!FindRangeFile(handle, level, name, data, key))
        return false;
    {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        auto found = TheQueues().pending.find(key);
        if (found != TheQueues().pending.end() && found->second.state == kPendingComplete)
            return true;
    }
    // Blocks that another request is downloading are waited for, and a chunk that found its
    // blocks already taken answers ok before they are stored: every round looks again, and
    // only a range found whole counts, so that true means stored.
    for (int round = 0; round < kFetchRounds; ++round) {
        // A fetch takes at least two rounds: the first downloads the missing pieces, and the next
        // finds nothing wanted or arriving and returns true. A range still not whole when the
        // fourth round looks is reported as failed.
        const std::vector<Piece> pieces = SplitRange(data.record, offset, size);
        if (pieces.empty())
            return false;
        std::vector<Piece> wanted;
        bool arriving = false;
        for (const Piece& piece : pieces) {
            arriving = arriving || piece.state == kPieceArriving;
            if (!NeedsFetch(piece))
                continue;
            if (piece.downloadLength == 0)
                return false;
            wanted.push_back(piece);
        }
        if (wanted.empty() && !arriving)
            return true;
        // With nothing wanted but pieces arriving this returns true at once, and the wait below
        // does the work.
        if (!FetchAndWait(handle, data.record, wanted, level))
            return false;
        WaitWhileDownloading(data.record, offset, size);
    }
    return false;
}

void EnableBackgroundDownload(bool on, bool resetStatistics) {
    g_backgroundOn.store(on);
    if (on) {
        // Levels 4 to 6 may hold requests that QueueRange added without a signal while background
        // download was off.
        Signal(TheQueues().wake);
        {
            std::lock_guard<std::mutex> hold(g_stats.lock);
            // The starting time for ByteRate while the ring holds a single sample.
            g_stats.lastReport = NowMs();
        }
        if (MaybeSample())
            ReportProgress();
        g_stats.reporting.store(true);
        return;
    }
    if (TheQueues().started) {
        CriticalSection::ScopeLock hold(&TheQueues().queueLock);
        // Drops what is queued from level 3 up; levels 0 to 2 and requests in service go on. The
        // blocks are forgotten, waiters hear a failure, and queued entries of the level are reset
        // so that a later QueueRange does not take them for still queued.
        for (int level = 3; level < kLevelCount; ++level) {
            for (Request& request : TheQueues().queues[level]) {
                HandleData data;
                if (request.kind == kRequestFetch && LookupStreamingHandle(request.handle, data) && data.record)
                    ForgetBlocks(data.record, request.piece.downloadOffset, request.piece.downloadLength);
                Answer(request.waiter, false);
            }
            TheQueues().queues[level].clear();
            for (auto& entry : TheQueues().pending) {
                if (entry.second.state == kPendingQueued && entry.second.level == level)
                    entry.second.state = kPendingNone;
            }
        }
    }
    g_stats.reporting.store(false);
    if (resetStatistics) {
        std::lock_guard<std::mutex> hold(g_stats.lock);
        for (Sample& sample : g_stats.samples)
            sample = Sample();
        g_stats.requested.store(0);
        g_stats.complete.store(0);
        g_stats.stored.store(0);
        g_stats.index = 0;
        g_stats.lastReport = NowMs();
    }
}

void GetStatusText(std::string& text) {
    char part[512];
    // A rate of 250000 gives "b,250000", followed directly by the server status.
    String::Format(part, sizeof(part), "b,%d", int(ByteRate()));
    text = part;
    text += ServerStatusText();
}

}  // namespace Streaming
}  // namespace Halvorix
