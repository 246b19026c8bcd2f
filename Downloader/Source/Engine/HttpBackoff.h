#pragma once
// The HTTP back-off of the tick: while the swarm alone delivers well above what the web servers
// give, HTTP direct pauses for a while; samples of the best download rate are kept in a ring of
// ten, once for the process.
#include <cstdint>
#include <mutex>

struct BackoffStep {
    bool setThreshold = false;  // the engine's threshold becomes the HTTP downloader's answer for the target
    bool started = false;       // a back-off starts now
    uint32_t lengthMs = 0;      // its length, also the report's speed sample
};

class HttpBackoffRing {
public:
    static HttpBackoffRing& Shared();

    // target: the highest download rate; threshold: the engine's HTTP direct threshold; httpRate:
    // what the web servers give; downloadRate: the download meter's rate (bytes per second).
    BackoffStep Step(uint32_t now, int64_t target, int64_t threshold, int64_t httpRate, int64_t downloadRate);

private:
    static constexpr int kSlots = 10;

    void Evaluate(int64_t target, int64_t threshold, int64_t httpRate, int64_t downloadRate, BackoffStep& step);

    std::mutex m_lock;
    bool m_kept = false;
    int64_t m_slots[kSlots] = {};
    int64_t m_sum = 0;
    int m_position = 0;
    bool m_full = false;
    uint32_t m_lastSample = 0;
};
