/*
 * Turns byte counts into rates, a steady time-left figure and an upload estimate. RateMeter keeps
 * a ring of time buckets whose sum is m_total; Add and Rate both run Expire first, so the times
 * passed in must not go backwards. Measure feeds a short and a long meter with one clock reading,
 * while TimeLeftEstimator has its own meter and divides the bytes left by its rate. TransferStats
 * stands apart: Sample files download rates under the upload rate seen with them, steps through
 * probing phases and stores the estimate.
 */
#include "Swarm/RateMeasure.h"

#include <algorithm>
#include <cmath>

#include "System/Time/Time.h"

namespace Downloader {

namespace {

constexpr int64_t kSecond = 1000000000;

// Byte counts times nanoseconds overflow 64 bits.
using Wide = unsigned __int128;

double NowSeconds() {
    return double(Time::GetNanoseconds()) / double(kSecond);
}

}  // namespace

// ---- RateMeter --------------------------------------------------------------------------------

template <uint32_t n, int64_t b>
void RateMeter<n, b>::Expire(int64_t now) {
    // Starts after the bucket of the last query, so a second call within one bucket clears
    // nothing. Each slot leaves m_total before it is zeroed, which keeps the total equal to the
    // sum of the slots.
    const int64_t first = std::max(m_lastQuery, now - kWindow) / b + 1;
    const int64_t last = now / b;
    // A pause longer than the window clears each slot once; the loop never runs past n.
    for (int64_t bucket = std::max(first, last - int64_t(n) + 1); bucket <= last; ++bucket) {
        uint64_t& slot = m_buckets[Slot(bucket)];
        m_total -= slot;
        slot = 0;
    }
    m_lastQuery = now;
}

template <uint32_t n, int64_t b>
void RateMeter<n, b>::Add(int64_t now, uint64_t bytes) {
    Expire(now);
    const int64_t current = now / b;
    const int64_t previous = m_lastAdd / b;
    // When the last addition fell in the bucket just before, the bytes are spread as if they came
    // evenly over one bucket length. With 400 ms buckets, 1000 bytes added 100 ms after the
    // boundary give 250 to the current bucket and 750 to the previous one. The second share is a
    // subtraction, so rounding loses no byte.
    if (previous + 1 == current) {
        const uint64_t inCurrent = uint64_t(Wide(bytes) * uint64_t(now % b) / uint64_t(b));
        m_buckets[Slot(current)] += inCurrent;
        m_buckets[Slot(previous)] += bytes - inCurrent;
    } else {
        m_buckets[Slot(current)] += bytes;
    }
    m_total += bytes;
    m_lastQuery = now;
    m_lastAdd = now;
}

template <uint32_t n, int64_t b>
uint64_t RateMeter<n, b>::Rate(int64_t now) {
    Expire(now);
    // The oldest kept bucket stands in for the part of the window whose bucket was reused.
    const uint64_t oldest = m_buckets[Slot(now / b + 1)];
    // The ring covers n - 1 whole buckets plus the current one so far; 100 ms into a 400 ms
    // bucket, three quarters of the oldest bucket fill the gap. The divisor is the full window
    // even for a new meter, so its rate climbs gradually.
    const Wide windowTotal = m_total + Wide(oldest) * uint64_t(b - now % b) / uint64_t(b);
    m_rate = uint64_t((windowTotal * uint64_t(kSecond) + kWindow / 2) / uint64_t(kWindow));
    return m_rate;
}

// The member bodies live in this source file, so each size in use has to be instantiated here; a
// new alias without its line fails to link.
template class RateMeter<20, 400000000>;
template class RateMeter<40, 600000000>;
template class RateMeter<32, 375000000>;

// ---- Measure ----------------------------------------------------------------------------------

Measure::Measure(double ratePeriod, double fudge)
    : m_ratePeriod(int64_t(ratePeriod)), m_rateSince(NowSeconds() - std::trunc(fudge)) {}

void Measure::Update(uint64_t bytes) {
    const int64_t now = Time::GetNanoseconds();
    m_total += bytes;
    m_short.Add(now, bytes);
    m_long.Add(now, bytes);
    m_shortRate = double(m_short.Rate(now));
    m_longRate = double(m_long.Rate(now));
    // Keeps the start of the measured period at most m_ratePeriod seconds back.
    m_rateSince = std::max(m_rateSince, double(now) / double(kSecond) - double(m_ratePeriod));
}

double Measure::GetRate(int which) {
    // Adding zero bytes ages both windows, so an idle transfer's rate falls although nothing calls
    // Update with data.
    Update(0);
    return which == kLong ? m_longRate : m_shortRate;
}

double Measure::TimeUntilRate(double target) const {
    if (m_shortRate <= target)
        return 0;
    // Assumes no more bytes arrive, so the average thins out as time passes. With t = 10 s, a rate
    // of 3000 and a target of 2000, the target is met at 15 s, which leaves 5.
    const double t = NowSeconds() - m_rateSince;
    return std::min(std::trunc(t * m_shortRate / target) - t, 20.0);
}

// ---- TimeLeftEstimator ------------------------------------------------------------------------

namespace {

int64_t Granularity(int64_t raw) {
    if (raw <= 30)
        return 1;
    if (raw <= 120)
        return 2;
    if (raw <= 300)
        return 5;
    if (raw <= 600)
        return 15;
    if (raw <= 1800)
        return 30;
    return 60;
}

}  // namespace

void TimeLeftEstimator::Add(uint64_t bytes) {
    const int64_t now = Time::GetNanoseconds();
    if (!m_started) {
        m_started = true;
        m_startTime = now;
        m_lastChange = now;
    }
    m_bytesLeft -= int64_t(bytes);
    m_bytesDone += int64_t(bytes);
    m_meter.Add(now, bytes);
    m_rate = m_meter.Rate(now);
}

// The meter is left alone: the discarded bytes still count in the rate, only the progress goes
// back.
void TimeLeftEstimator::Undo(uint64_t bytes) {
    m_bytesLeft += int64_t(bytes);
    m_bytesDone -= int64_t(bytes);
}

int32_t TimeLeftEstimator::SecondsLeft() {
    if (!m_started)
        return 0;
    const int64_t now = Time::GetNanoseconds();
    m_meter.Add(now, 0);
    m_rate = m_meter.Rate(now);
    if (m_bytesLeft <= 0)
        return m_shown = 0;
    // In the first minute the rate is trusted only once 2097152 bytes are done; until then the
    // time is unknown.
    if (now - m_startTime < 60 * kSecond && m_bytesDone < 2097152)
        return m_shown = -1;
    // Also keeps a zero rate out of the division below.
    if (m_rate < 50)
        return m_shown = -1;

    m_raw = m_bytesLeft / int64_t(m_rate);
    const int64_t g = Granularity(m_raw);
    const int64_t remainder = m_raw % g;
    // Rounds to a multiple of g: 137 has g = 5 and remainder 2, which reaches g / 2 = 2, so it
    // becomes 140, while 136 becomes 135. The test for a nonzero remainder matters when g is 1,
    // where g / 2 is 0 and each value would otherwise gain a second.
    int64_t rounded = m_raw - remainder + (remainder != 0 && remainder >= g / 2 ? g : 0);
    // Zero is kept for a download with no bytes left.
    if (rounded == 0)
        rounded = 1;
    rounded = std::min<int64_t>(rounded, INT32_MAX);

    if (rounded != m_shown) {
        // With g = 5, a change of less than 20 s waits until the shown value has stood for 3.75 s;
        // a larger one shows at once. With g = 1 the allowance is 1, so each change shows at once.
        const int64_t allowance = g < 2 ? g : 4 * g;
        const int64_t hold = std::min<int64_t>(g * kSecond * 3 / 4, 10 * kSecond);
        const bool small = std::llabs(rounded - m_shown) < allowance;
        if (!(small && now - m_lastChange < hold)) {
            m_shown = int32_t(rounded);
            m_lastChange = now;
        }
    }
    return m_shown;
}

// ---- TransferStats ----------------------------------------------------------------------------

void TransferStats::SetContext(bool finished, uint8_t otherStatus, uint64_t uploaded, uint64_t downloaded) {
    m_finished = finished;
    m_otherStatus = otherStatus;
    m_uploaded = uploaded;
    m_downloaded = downloaded;
}

uint32_t TransferStats::BucketFor(uint64_t uploadRate) {
    // Buckets are centred on multiples of 2048: 1023 falls in bucket 0, 1024 to 3071 in bucket 1.
    // The last bucket takes everything above.
    return uint32_t(std::min<uint64_t>((uploadRate + 1024) / 2048, kBuckets - 1));
}

uint64_t TransferStats::Candidate() const {
    const uint32_t count = uint32_t(std::min<uint64_t>((m_highestUpload + 1024) / 2048 + 1, kBuckets));
    uint32_t chosen = 0;
    uint64_t best = 0;
    for (uint32_t j = 0; j < count; ++j) {
        // Picks the highest bucket whose download peak beats the last chosen one or reaches three
        // quarters of its own upload rate. With m_highestUpload = 5000 and peaks of 40000, 50000
        // and 2000, bucket 1 wins and the result is 2048.
        if (m_buckets[j].peak > best || m_buckets[j].peak >= 1536ull * j) {
            chosen = j;
            best = m_buckets[j].peak;
        }
    }
    // If the topmost bucket in use wins, no higher upload has been seen to slow the download, so
    // there is no candidate.
    if (chosen == kBuckets - 1 || int64_t(chosen) > int64_t(count) - 2)
        return 0;
    return uint64_t(chosen) * 2048;
}

void TransferStats::Decay() {
    int32_t highest = -1;
    for (uint32_t j = 0; j < kBuckets; ++j) {
        Bucket& bucket = m_buckets[j];
        // Old peaks fade so that the estimate can follow a changed line. A peak of 9000 with a
        // period peak of 6000 becomes 8000 after three or more samples, and 8100 after fewer.
        // Below 1000 the period's own peak replaces it, so unused buckets end at 0.
        if (bucket.peak >= 1000)
            bucket.peak = bucket.samples > 2 ? (bucket.periodPeak + 2 * bucket.peak) / 3 : bucket.peak * 9 / 10;
        else
            bucket.peak = bucket.periodPeak;
        bucket.samples = 0;
        bucket.periodPeak = 0;
        if (bucket.peak != 0)
            highest = int32_t(j);
    }
    // The upper edge of the highest bucket still holding a peak, which BucketFor maps back to that
    // same bucket.
    m_highestUpload = highest < 0 ? 0 : 2048ull * uint32_t(highest) + 1023;
}

void TransferStats::EnterPhase(int phase, int64_t now) {
    m_phase = phase;
    m_phaseStart = now;
}

uint64_t TransferStats::FinalValue(bool hasQueuedUpload) const {
    if (hasQueuedUpload && m_probe != 0)
        return std::max<uint64_t>({m_probe, m_highestDownload / 10, 10240});
    // Nothing downloaded: the upload was never measured free of this limit, so it sets none.
    if (m_downloaded == 0)
        return 0;
    if (m_finished || m_otherStatus == 0 || m_uploaded > m_downloaded)
        return m_highestUpload;
    return 0;
}

double TransferStats::Factor() const {
    double f = m_finished ? 0.475 : 0.95;
    if (m_otherStatus == 0)
        f *= 0.9;
    if (m_downloaded > 0 && m_uploaded > m_downloaded) {
        const double excess = double(m_uploaded) / double(m_downloaded) - 1.0;
        // Uploading more than was downloaded lowers the factor: 120 against 100 multiplies it by
        // 0.68. The cap on the excess stops this at 0.2.
        f *= 1.0 - 1.6 * std::min(excess, 0.5);
    }
    return f;
}

void TransferStats::Sample(uint64_t downloadRate, uint64_t uploadRate, bool hasQueuedUpload) {
    Bucket& bucket = m_buckets[BucketFor(uploadRate)];
    bucket.peak = std::max(bucket.peak, downloadRate);
    bucket.periodPeak = std::max(bucket.periodPeak, downloadRate);
    ++bucket.samples;
    m_highestUpload = std::max(m_highestUpload, uploadRate);
    m_highestDownload = std::max(m_highestDownload, downloadRate);

    const uint64_t candidate = Candidate();
    const int64_t now = Time::Now();
    if (!m_phaseStartSet) {
        m_phaseStart = now;
        m_phaseStartSet = true;
    }
    switch (m_phase) {
    case 0:
        // Probing starts only after more than 60 s without an upload rate under 1000; one slow
        // sample restarts the wait.
        if (uploadRate < 1000)
            m_phaseStart = now;
        if (now - m_phaseStart > 60 * kSecond) {
            Decay();
            m_accumulator = 0;
            EnterPhase(1, now);
        }
        break;
    case 1:
        m_probe = candidate;
        if (now - m_phaseStart > 50 * kSecond) {
            m_accumulator = 0;
            EnterPhase(2, now);
        }
        break;
    default:
        // Raises the probe a little with each sample: a candidate of 20480 adds 163 to the next
        // one. After 30 s the peaks decay and phase 1 returns to the plain candidate.
        m_probe = m_accumulator + candidate;
        m_accumulator += uint64_t(double(candidate) * 0.008);
        if (now - m_phaseStart > 30 * kSecond) {
            Decay();
            m_probe = candidate;
            EnterPhase(1, now);
        }
        break;
    }

    m_estimate = uint64_t(double(FinalValue(hasQueuedUpload)) * Factor());
}

}  // namespace Downloader
