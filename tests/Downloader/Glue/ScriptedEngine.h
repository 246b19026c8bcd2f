#pragma once
// An engine that follows a script, for the tests of the sessions, the manager and the facade: it
// publishes its status every few milliseconds, completes after a number of steps, and runs until
// the session's stop flag comes up. Every engine made is kept in a registry the test reads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Glue/DownloadEngine.h"
#include "Glue/DownloadReport.h"
#include "System/Time/Time.h"

namespace EngineTest {

// What the next engines do; the test sets it before the runs start.
struct Script {
    int32_t initResult = 0;
    int32_t completeAfterSteps = -1;  // -1: never
    int32_t failAfterSteps = -1;      // last error 5, result 1
    bool firstAnnounce = false;
    bool restartOnce = false;  // the first engine asks for a restart
    uint32_t connecting = 0;
    uint32_t downloadedPerStep = 0;
    std::string localAddress = "127.0.0.1";  // the address the engine asks to map its port to
};

class ScriptedEngine : public DownloadEngine {
public:
    ScriptedEngine(const EngineCallbacks& callbacks, CReportParameter* report, void* session, const Script& script,
                   bool askRestart)
        : m_callbacks(callbacks), m_report(report), m_session(session), m_script(script), m_askRestart(askRestart) {}

    int32_t Init(const DownloaderSettings& settings, const EngineSwitches& switches, const TorrentInfo& torrent,
                 const SpeedDictionary&, uint32_t speedProfile, const char* streamingFilePath) override {
        m_settings = settings;
        streamingMode = settings.streamingMode;
        usePieceStateFile = settings.usePieceStateFile;
        m_switches = switches;
        pieceCount = torrent.pieceCount;
        profile = speedProfile;
        streamingPath = streamingFilePath ? streamingFilePath : "(none)";
        httpDirectOff = settings.httpDirectOff;
        peerDownloadPaused = settings.peerDownloadPaused;
        Publish(BtSessionStatus::kInitialisingStorage);
        if (m_script.initResult != 0) {
            return m_script.initResult;
        }
        m_trackerRunning = true;
        m_callbacks.firewall(6881, 0, m_session);
        m_callbacks.firewall(6881, 1, m_session);
        m_callbacks.portMapping(m_script.localAddress, 6881, m_session);
        if (m_report) {
            m_report->startTime = Time::GetSeconds();  // the clock the session's end is read from
        }
        Publish(BtSessionStatus::kRunning);
        return 0;
    }

    int32_t MainLoop() override {
        // Bounded: a run that nobody stops ends after five minutes.
        for (int32_t step = 0; step < 30000 && !m_switches.stopFlag->load() && !m_askRestart; ++step) {
            if (step == m_script.completeAfterSteps) {
                m_finished = true;
            }
            if (step == m_script.failAfterSteps) {
                m_lastError = 5;
                return 1;
            }
            if (m_report) {
                m_report->dn += m_script.downloadedPerStep;
            }
            Publish(m_finished ? BtSessionStatus::kComplete : BtSessionStatus::kRunning);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return m_finished ? 2 : 3;
    }

    void Stop() override {
        ++stops;
        m_callbacks.portMapping("", -1, m_session);
    }
    void PublishStatus() override { ++publishes; }
    bool IsFinished() const override { return m_finished.load(); }
    uint32_t GetLastError() const override { return m_lastError; }
    uint64_t GetLastErrorDetail() const override { return m_lastError ? 77 : 0; }
    bool RestartNeeded() const override { return m_askRestart; }
    bool RestartEnabled() const override { return m_settings.restartEnabled != 0; }
    void SetLogPrefix(const std::string& prefix) override {
        std::lock_guard<std::mutex> hold(m_lock);
        logPrefix = prefix;
    }
    void SetFolderPerHash(bool on) override { folderPerHash = on; }
    bool FirstAnnounceSent() const override { return m_script.firstAnnounce; }
    bool TrackerRunning() const override { return m_trackerRunning.load(); }
    uint32_t ConnectingCount() const override { return m_script.connecting; }
    void ConnectQueuedPeers() override { ++peersFed; }
    void SetHttpDirectOff(bool off) override { httpDirectOff = off; }
    void SetPeerDownloadPaused(bool paused) override { peerDownloadPaused = paused; }

    std::string LogPrefix() {
        std::lock_guard<std::mutex> hold(m_lock);
        return logPrefix;
    }

    uint32_t pieceCount = 0;
    uint32_t profile = 0;
    uint8_t streamingMode = 0;
    uint8_t usePieceStateFile = 0;
    std::string streamingPath;
    std::atomic<bool> folderPerHash{false};
    std::atomic<bool> httpDirectOff{false};
    std::atomic<bool> peerDownloadPaused{false};
    std::atomic<int> stops{0};
    std::atomic<int> publishes{0};
    std::atomic<int> peersFed{0};
    std::atomic<int> statuses{0};

private:
    void Publish(uint32_t state) {
        BtSessionStatus status;
        status.state = state;
        status.finished = m_finished ? 1 : 0;
        status.percent = m_finished ? 100.0f : 50.0f;
        ++statuses;
        m_callbacks.status(status, m_session);
    }

    EngineCallbacks m_callbacks;
    CReportParameter* m_report;
    void* m_session;
    Script m_script;
    bool m_askRestart;
    DownloaderSettings m_settings;
    EngineSwitches m_switches;
    std::atomic<bool> m_finished{false};
    std::atomic<bool> m_trackerRunning{false};
    uint32_t m_lastError = 0;
    std::mutex m_lock;
    std::string logPrefix;
};

// The engines made so far, by the factory below, in order.
class EngineRegistry {
public:
    static EngineRegistry& Instance() {
        static EngineRegistry registry;
        return registry;
    }

    // Registers the factory and clears the registry.
    void Use(const Script& script) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_script = script;
        m_restartAsked = false;
        m_engines.clear();
        m_sessions.clear();
        SetDownloadEngineFactory(&Make);
    }

    std::vector<ScriptedEngine*> Engines() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_engines;
    }
    // The engine made for the session, or null.
    ScriptedEngine* For(void* session) {
        std::lock_guard<std::mutex> hold(m_lock);
        for (size_t i = m_engines.size(); i-- > 0;) {
            if (m_sessions[i] == session) {
                return m_engines[i];
            }
        }
        return nullptr;
    }

private:
    static DownloadEngine* Make(const EngineCallbacks& callbacks, uint32_t, CReportParameter* report, void* session) {
        EngineRegistry& registry = Instance();
        std::lock_guard<std::mutex> hold(registry.m_lock);
        const bool askRestart = registry.m_script.restartOnce && !registry.m_restartAsked;
        registry.m_restartAsked = registry.m_restartAsked || askRestart;
        auto* engine = new ScriptedEngine(callbacks, report, session, registry.m_script, askRestart);
        registry.m_engines.push_back(engine);
        registry.m_sessions.push_back(session);
        return engine;
    }

    std::mutex m_lock;
    Script m_script;
    bool m_restartAsked = false;
    std::vector<ScriptedEngine*> m_engines;  // owned by their sessions
    std::vector<void*> m_sessions;
};

}  // namespace EngineTest
