#pragma once
// Peers named by a host name (by a tracker, or by local peer discovery) are looked up here, each
// on a thread of its own and never under a lock of the engine: a name server that is slow to
// answer, or never answers, delays only the peer it was asked about. At most kMaxRunning
// lookups run at once; one that has not answered within kLimitMs is given up, and an answer that
// comes later is dropped.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BitTorrent/TorrentInfo.h"

namespace Downloader {

class PeerNameLookups {
public:
    static constexpr size_t kMaxRunning = 8;
    static constexpr uint32_t kLimitMs = 10000;

    PeerNameLookups();

    // Starts looking the peer's host name up; false (nothing started) when kMaxRunning lookups
    // still run or no thread could be started.
    bool Start(const PeerEntry& peer);
    // The peers whose names were found since the last call, with their dotted addresses.
    std::vector<PeerEntry> TakeFound();

private:
    using Clock = std::chrono::steady_clock;
    struct Lookup;
    // Shared with the lookup threads, which may outlive the engine.
    struct Running {
        uint64_t id;
        Clock::time_point started;
    };
    struct State {
        std::mutex lock;
        uint64_t nextId = 0;
        std::vector<Running> running;  // the lookups not yet ended nor given up
        std::vector<PeerEntry> found;
    };

    static uint32_t Run(void* argument);

    std::shared_ptr<State> m_state;
};

}  // namespace Downloader
