/*
 * Makes small decisions for an engine tick from the values passed in and a little kept state. A
 * locked list holds each condition code once; the disk check raises or clears its codes there and
 * reports only a change between paused and running. The rate computation stands apart and keeps
 * its state in the caller's watchState.
 */
#include "Engine/EngineTick.h"

#include <algorithm>

namespace {

constexpr uint32_t kBackgroundDownloadLimit = 10000;
constexpr uint32_t kBackgroundIdleDownloadLimit = 3000;
constexpr uint32_t kBackgroundUploadFloor = 7500;
constexpr uint32_t kBackgroundUploadCeiling = 15000;
constexpr uint32_t kWatchIdle = 1;

}  // namespace

void ConditionList::Add(uint32_t code) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A code already present keeps its place, so raising it again neither moves nor doubles it.
    if (std::find(m_codes.begin(), m_codes.end(), code) == m_codes.end()) {
        m_codes.push_back(code);
    }
}

void ConditionList::Remove(uint32_t code) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_codes.erase(std::remove(m_codes.begin(), m_codes.end(), code), m_codes.end());
}

bool ConditionList::Has(uint32_t code) const {
    std::lock_guard<std::mutex> hold(m_lock);
    return std::find(m_codes.begin(), m_codes.end(), code) != m_codes.end();
}

std::vector<uint32_t> ConditionList::Codes() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_codes;
}

DiskSpaceWatch::Change DiskSpaceWatch::Check(uint64_t freeBytes, int64_t amountLeft, ConditionList& conditions,
                                             std::string& logLine) {
    // The amount left counts only when it is not negative. With 300000 bytes free, 200000 left is
    // enough, while 400000 left pauses.
    const bool enough = freeBytes >= kEnoughFreeBytes || (amountLeft >= 0 && freeBytes >= uint64_t(amountLeft));
    if (!enough && !m_paused) {
        logLine = "Insufficient disk space, paused downloading but keep uploading.";
        conditions.Add(kConditionDiskFull);
        conditions.Remove(kConditionDiskSpaceLow);
        m_paused = true;
        return kPaused;
    }
    if (enough && m_paused) {
        logLine = "There is enough disk space. resumed downloader.";
        conditions.Remove(kConditionDiskFull);
        conditions.Remove(kConditionDiskSpaceLow);
        m_paused = false;
        return kResumed;
    }
    return kUnchanged;
}

RateLimits ComputeRateLimits(bool profile1, uint32_t& watchState, uint32_t uploadEstimate, uint32_t uploadLimitKb) {
    RateLimits limits;
    if (uploadLimitKb != 0) {
        watchState = 0;
        return limits;
    }
    limits.set = true;
    if (!profile1) {
        limits.upload = uploadEstimate;
        return limits;
    }
    const bool idle = watchState == kWatchIdle;
    limits.download = idle ? kBackgroundIdleDownloadLimit : kBackgroundDownloadLimit;
    // Outside idle, an estimate of 4000 becomes 7500 and 20000 becomes 15000, while 9000 passes
    // unchanged.
    limits.upload = idle ? 0 : std::clamp(uploadEstimate, kBackgroundUploadFloor, kBackgroundUploadCeiling);
    return limits;
}
