#pragma once
// Steps of the engine's tick that decide on their own inputs: the condition list, the disk-space
// pause and the rate limits of the speed profiles.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The engine's conditions in the order they were raised; the tracker's announce threads raise
// them too, so the list has its own lock.
class ConditionList {
public:
    void Add(uint32_t code);
    void Remove(uint32_t code);
    bool Has(uint32_t code) const;
    std::vector<uint32_t> Codes() const;

private:
    mutable std::mutex m_lock;
    std::vector<uint32_t> m_codes;
};

// The codes of the list, raised by the engine, its tracker client and its storage (which keeps
// its own two, 5 and 10).
enum EngineCondition : uint32_t {
    kConditionNoPeerReached = 1,
    kConditionTrackerRefused = 1,
    kConditionTrackerUnreachable = 2,
    kConditionNoListen = 4,
    kConditionPeerToPeerOff = 6,
    kConditionPeerToPeerOffStyled = 7,
    kConditionPeerToPeerOnStyled = 8,
    kConditionTrackerBadData = 11,
    kConditionHttpRefused = 12,
    kConditionNotAuthorized = 12,
    kConditionTorrentGone = 13,
    kConditionBadRequest = 14,
    kConditionNoInternet = 15,
    kConditionDiskSpaceLow = 16,
    kConditionDiskFull = 17,
};

// Downloading pauses while the drive has less than 512 KiB free and less than what is left, and
// resumes once it has enough; uploading goes on meanwhile.
class DiskSpaceWatch {
public:
    static constexpr uint64_t kEnoughFreeBytes = 524288;

    enum Change { kUnchanged, kPaused, kResumed };

    // The log line of a change goes to logLine.
    Change Check(uint64_t freeBytes, int64_t amountLeft, ConditionList& conditions, std::string& logLine);
    bool Paused() const { return m_paused; }

private:
    bool m_paused = false;
};

struct RateLimits {
    bool set = false;       // false: an upload limit of the settings is in force, nothing set here
    uint32_t download = 0;  // bytes per second, 0 none
    uint32_t upload = 0;
};

// The limits of a tick. With an upload limit in the settings the no-progress watch is switched
// off (watchState becomes 0).
RateLimits ComputeRateLimits(bool profile1, uint32_t& watchState, uint32_t uploadEstimate, uint32_t uploadLimitKb);
