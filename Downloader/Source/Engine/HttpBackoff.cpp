/*
 * Samples the highest download rate into a ring and, once ten samples are in, weighs the swarm's
 * lead over the web servers to decide on a pause. Step does the timing and bookkeeping and calls
 * Evaluate with the lock still held. Clearing m_kept discards the ring: the next call that gets as
 * far as sampling empties it and starts again.
 */
#include "Engine/HttpBackoff.h"

#include <cmath>

namespace {

constexpr uint32_t kMinSampleGapMs = 500;
constexpr uint32_t kMaxSampleGapMs = 2000;
constexpr int64_t kSwarmLeadBytes = 10240;
constexpr double kBytesPerSecondUnit = 12500000.0;
constexpr float kSteadyDeviation = 10.0f;

}  // namespace

HttpBackoffRing& HttpBackoffRing::Shared() {
    static HttpBackoffRing ring;
    return ring;
}

BackoffStep HttpBackoffRing::Step(uint32_t now, int64_t target, int64_t threshold, int64_t httpRate,
                                  int64_t downloadRate) {
    std::lock_guard<std::mutex> hold(m_lock);
    BackoffStep step;
    if (threshold < target) {
        step.setThreshold = true;
        return step;
    }
    if (httpRate <= 0) {
        m_kept = false;
        return step;
    }
    if (!m_kept) {
        for (int64_t& slot : m_slots) {
            slot = 0;
        }
        m_sum = 0;
        m_position = 0;
        m_full = false;
        m_kept = true;
        m_lastSample = now;
        return step;
    }
    // Unsigned subtraction survives a wrap of the clock: from 0xFFFFFF00 to 0x00000100 the gap is
    // 512.
    const uint32_t gap = now - m_lastSample;
    if (gap < kMinSampleGapMs) {
        return step;
    }
    if (gap >= kMaxSampleGapMs) {
        m_kept = false;
        return step;
    }
    // Swapping the oldest value out of the sum keeps it equal to the total of the slots.
    m_sum += target - m_slots[m_position];
    m_slots[m_position] = target;
    m_lastSample = now;
    if (m_full || m_position == kSlots - 1) {
        m_full = true;
        Evaluate(target, threshold, httpRate, downloadRate, step);
    }
    m_position = (m_position + 1) % kSlots;
    return step;
}

void HttpBackoffRing::Evaluate(int64_t target, int64_t threshold, int64_t httpRate, int64_t downloadRate,
                               BackoffStep& step) {
    const int64_t mean = m_sum / kSlots;
    int64_t spread = 0;
    for (int64_t slot : m_slots) {
        spread += (mean - slot) * (mean - slot) / kSlots;
    }
    const float deviation = std::trunc(std::sqrt(static_cast<float>(spread)));
    const int64_t lead = downloadRate - httpRate;
    if (lead <= kSwarmLeadBytes) {
        m_kept = false;
        return;
    }
    step.started = true;
    // With httpRate and lead both 3125000, each quotient is 0.25 and the length is 500 ms.
    step.lengthMs = static_cast<uint32_t>((httpRate / kBytesPerSecondUnit + lead / kBytesPerSecondUnit) * 1000.0);
    step.setThreshold = deviation < kSteadyDeviation && target < threshold;
}
