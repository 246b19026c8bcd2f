#pragma once
// One engine run on its own thread, with the manager's 50 ms feed of queued peers beside it, for
// the tests that run whole engines; and the wait for a condition with a time limit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Engine/BtSession.h"

namespace EngineTest {

constexpr auto kRunLimit = std::chrono::seconds(120);

// True once done() holds, false when the limit passed first.
template <typename Done>
bool WaitFor(Done done, std::chrono::seconds limit = kRunLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class EngineRun {
public:
    EngineRun() : engine(Callbacks(), 0, nullptr, this) {}
    ~EngineRun() { Finish(); }

    int32_t Init(const DownloaderSettings& settings, const TorrentInfo& torrent, uint32_t profile = 0) {
        EngineSwitches switches{&stop, &httpDirect, &peerToPeer};
        return engine.Init(settings, switches, torrent, SpeedDictionary(), profile, nullptr);
    }
    // Without the feed the queued peers stay in the queue.
    void Start(bool feed = true) {
        m_loop = std::thread([this] { result = engine.MainLoop(); });
        if (!feed) {
            return;
        }
        m_feeder = std::thread([this] {
            while (!m_done) {
                engine.ConnectQueuedPeers();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // Raises the stop flag and waits for the loop and the feed; the engine's own record can then
    // be read without a race.
    void EndLoop() {
        stop = 1;
        if (m_loop.joinable()) {
            m_loop.join();
        }
        m_done = true;
        if (m_feeder.joinable()) {
            m_feeder.join();
        }
    }
    // EndLoop, then the engine stops.
    void Finish() {
        EndLoop();
        engine.Stop();
    }
    // The status the engine published last.
    BtSessionStatus Last() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_status;
    }

    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> httpDirect{1};
    std::atomic<uint8_t> peerToPeer{1};
    std::atomic<int32_t> result{-1};
    BtSession engine;

private:
    static EngineCallbacks Callbacks() {
        EngineCallbacks callbacks;
        callbacks.status = [](const BtSessionStatus& status, void* run) {
            EngineRun* self = static_cast<EngineRun*>(run);
            std::lock_guard<std::mutex> hold(self->m_lock);
            self->m_status = status;
        };
        return callbacks;
    }

    std::mutex m_lock;
    BtSessionStatus m_status;
    std::atomic<bool> m_done{false};
    std::thread m_loop;
    std::thread m_feeder;
};

}  // namespace EngineTest
