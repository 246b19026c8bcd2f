#pragma once
// Every transfer rate of the downloader: windowed byte meters over a ring of time buckets, the
// two-window measure of a transfer, the displayed time left that does not flicker, and what the
// process learns about how much upload the line carries without hurting the download.
//
// No locks: each meter is used under its owner's lock; the transfer statistics are fed only from
// the engine tick. Times are the core's monotonic nanoseconds.
#include <array>
#include <cstdint>

namespace Downloader {

// n buckets of b nanoseconds; window W = n × b. The bucket for time t is (t div b) mod n.
template <uint32_t n, int64_t b>
class RateMeter {
public:
    static constexpr int64_t kWindow = int64_t(n) * b;

    // Drops the buckets that left the window since the last query.
    void Expire(int64_t now);
    // The bytes of an addition just after a bucket boundary are split by elapsed time between the
    // previous bucket and the current one.
    void Add(int64_t now, uint64_t bytes);
    // Bytes per second over the window, rounded.
    uint64_t Rate(int64_t now);
    uint64_t LastRate() const { return m_rate; }

private:
    static uint32_t Slot(int64_t bucket) { return uint32_t(bucket % int64_t(n)); }

    int64_t m_lastQuery = 0;
    int64_t m_lastAdd = 0;
    uint64_t m_total = 0;
    uint64_t m_rate = 0;
    std::array<uint64_t, n> m_buckets{};
};

using ShortRateMeter = RateMeter<20, 400000000>;     // 8 s
using LongRateMeter = RateMeter<40, 600000000>;      // 24 s
using TimeLeftRateMeter = RateMeter<32, 375000000>;  // 12 s

// An 8-second and a 24-second meter with a running total.
class Measure {
public:
    enum Which { kShort = 0, kLong = 1 };

    explicit Measure(double ratePeriod = 20.0, double fudge = 1.0);

    void Update(uint64_t bytes);
    // Brings both rates up to now first.
    double GetRate(int which = kShort);
    double RateNoUpdate() const { return m_shortRate; }
    uint64_t Total() const { return m_total; }
    // Seconds until the short rate falls to target, at most 20; 0 when it is there already.
    double TimeUntilRate(double target) const;

private:
    ShortRateMeter m_short;
    LongRateMeter m_long;
    int64_t m_ratePeriod;
    double m_rateSince;  // seconds
    double m_shortRate = 0;
    double m_longRate = 0;
    uint64_t m_total = 0;
};

// The displayed time left of a download.
class TimeLeftEstimator {
public:
    explicit TimeLeftEstimator(int64_t bytesLeft) : m_bytesLeft(bytesLeft) {}

    void Add(uint64_t bytes);
    // A block that has to be fetched again.
    void Undo(uint64_t bytes);
    // Seconds, -1 while unknown; a new value replaces the shown one only when it differs enough
    // or the shown one has stood long enough.
    int32_t SecondsLeft();

private:
    TimeLeftRateMeter m_meter;
    bool m_started = false;
    int64_t m_bytesLeft;
    int64_t m_bytesDone = 0;
    uint64_t m_rate = 0;
    int64_t m_startTime = 0;
    int32_t m_shown = -1;
    int64_t m_raw = 0;
    int64_t m_lastChange = 0;
};

// Learns, from the rates seen once per status period, how much upload the line carries without
// hurting the download.
class TransferStats {
public:
    static constexpr uint32_t kBuckets = 128;

    void SetContext(bool finished, uint8_t otherStatus, uint64_t uploaded, uint64_t downloaded);
    // hasQueuedUpload: the socket layer holds upload bytes not yet sent.
    void Sample(uint64_t downloadRate, uint64_t uploadRate, bool hasQueuedUpload);
    uint64_t UploadEstimate() const { return m_estimate; }
    uint64_t HighestDownloadRate() const { return m_highestDownload; }
    uint64_t DownloadEstimate() const { return 0; }
    int Phase() const { return m_phase; }

private:
    struct Bucket {
        uint64_t peak = 0;
        uint64_t periodPeak = 0;
        uint32_t samples = 0;
    };

    static uint32_t BucketFor(uint64_t uploadRate);
    uint64_t Candidate() const;
    void Decay();
    void EnterPhase(int phase, int64_t now);
    uint64_t FinalValue(bool hasQueuedUpload) const;
    double Factor() const;

    std::array<Bucket, kBuckets> m_buckets{};
    uint64_t m_highestUpload = 0;
    uint64_t m_highestDownload = 0;
    int m_phase = 0;
    int64_t m_phaseStart = 0;
    bool m_phaseStartSet = false;
    uint64_t m_accumulator = 0;
    bool m_finished = false;
    uint8_t m_otherStatus = 0;
    uint64_t m_uploaded = 0;
    uint64_t m_downloaded = 0;
    uint64_t m_probe = 0;  // the probing phases' estimate, before step 4 and the factor
    uint64_t m_estimate = 0;
};

}  // namespace Downloader
