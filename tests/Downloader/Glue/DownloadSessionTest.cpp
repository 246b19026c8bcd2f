// Download sessions under the download manager, on their own threads, with engines that follow a
// script: the run's steps and callbacks, completion, stops before and during runs, restarts,
// queued peers, the network set-up around a run and the download report a run sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Glue/ScriptedEngine.h"
#include "Downloader/Glue/StatsReceiver.h"
#include "Downloader/Glue/TorrentFile.h"
#include "Glue/DownloadManager.h"
#include "Glue/StatsPing.h"
#include "System/Thread/Sync.h"
#include "System/URL/UrlServerFixture.h"

namespace {

using EngineTest::EngineRegistry;
using EngineTest::Script;
using EngineTest::ScriptedEngine;

// An upper bound, not a delay: waits return as soon as their event or result is there, so the full
// 30 seconds pass only when something expected never comes.
constexpr uint32_t kWaitMs = 30000;

// WaitTimeout gives back the event that was signalled, or null when the time ran out; the null
// case is what turns a missing signal into a failed assertion.
bool Signalled(HANDLE& event) {
    return Event::WaitTimeout(kWaitMs, &event) != nullptr;
}

// The session's engine once it has published the given number of statuses.
ScriptedEngine* RunningEngine(void* session, int statuses = 3) {
    // There is no deadline here. The loop ends only when the engine has published enough statuses,
    // so use it with scripts that run until they are stopped; a run that completes or fails too
    // early would leave the caller waiting for good.
    for (;;) {
        // Looked up afresh each round, because the engine is made during the run and the registry
        // has none for this session until then.
        ScriptedEngine* engine = EngineRegistry::Instance().For(session);
        if (engine && engine->statuses.load() >= statuses) {
            return engine;
        }
        (void)Thread::Sleep(5);
    }
}

// Records the network calls of a run instead of acting on them. The counters are atomic because
// the session thread and the mapping thread write them while the test's thread may read.
class RecordingNetwork : public SessionNetwork {
public:
    // Each call appends "port:phase ", so one string checks the number, the order and the
    // arguments of the calls: phase 0 and then phase 1 on port 6881 give "6881:0 6881:1 ".
    void SetupFirewall(uint32_t port, uint32_t phase) override {
        firewall += std::to_string(port) + ":" + std::to_string(phase) + " ";
    }
    void RestoreFirewall() override { ++restores; }
    void SetupPortMapping(const std::string&, int32_t, uint32_t, const std::atomic<uint8_t>&) override { ++mappings; }
    void ShutdownPortMapping() override { ++shutdowns; }
    bool Mapped() const override { return mapped; }
    // Shows up as the report's upnp value when Mapped() is true; with Mapped() false the report
    // has 0 instead, although this still returns 2.
    int32_t MappedThrough() const override { return 2; }
    std::string ModelName() const override { return "Gateway 9"; }

    std::string firewall;  // written and read on the session thread, read after it ended
    std::atomic<int> restores{0};
    std::atomic<int> mappings{0};
    std::atomic<int> shutdowns{0};
    // A plain bool, so a test must set it before the manager's Start: the session's thread reads
    // it.
    bool mapped = false;
};

// A session that keeps the messages it is told.
class MessageSession : public CHXDownloadSession {
public:
    using CHXDownloadSession::CHXDownloadSession;
    // Runs on the session's thread while the test may call Messages(). The text is copied into a
    // string, so the caller's buffer need not outlive the call.
    void ReportMessage(const char* text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.push_back(text);
    }
    // Returns a copy taken under the lock, which the caller can search while the session goes on
    // adding messages.
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_messages;
    }

private:
    std::mutex m_lock;
    std::vector<std::string> m_messages;
};

class CountingManager : public CHXDownloadManager {
public:
    // The wait has to happen in this destructor: once the base destructor runs, the OnStopAll
    // override and its counter are gone, and a stop would no longer reach them.
    ~CountingManager() override { StopAndWait(); }
    void OnStopAll() override { ++stopAlls; }
    std::atomic<int> stopAlls{0};
};

// Handed to both callbacks as their user data and shared by all sessions of a test. Session
// threads write it, hence the lock around the vector and the atomic count.
struct Finished {
    std::mutex lock;
    // One entry per reported run, in the order of reporting. The tests expect 2 for a completed
    // run, 1 for a failed one and 3 for one that was stopped.
    std::vector<int32_t> results;
    std::atomic<int> completions{0};
};

void OnSessionComplete(DOWNLOAD_ITEM*, void* userData) {
    ++static_cast<Finished*>(userData)->completions;
}

void OnSessionFinished(DOWNLOAD_ITEM*, int32_t result, void* userData) {
    Finished* finished = static_cast<Finished*>(userData);
    std::lock_guard<std::mutex> hold(finished->lock);
    finished->results.push_back(result);
}

class DownloadSessionTest : public TestSupport::UrlServerTest {
protected:
    void SetUp() override {
        UrlServerTest::SetUp();
        m_torrent = folder().Join("game.tor");
        EngineTest::WriteFile(m_torrent, EngineTest::TorrentText("game.dat", 100000));
        for (HANDLE* event : {&m_complete, &m_finished, &m_allComplete, &m_stopped}) {
            ASSERT_TRUE(Event::Create(event));
        }
    }

    // Sessions go first, since a running one still uses the events, the callbacks and m_results.
    // Only then can the handles be closed.
    void TearDown() override {
        for (CDownloadSession* session : m_sessions) {
            m_manager.DestroySession(session);
        }
        for (HANDLE* event : {&m_complete, &m_finished, &m_allComplete, &m_stopped}) {
            (void)Event::Close(event);
        }
    }

    // A loaded session with its own recording network, registered with the manager.
    template <typename Session = CHXDownloadSession>
    Session* AddSession(DownloaderSettings settings = DownloaderSettings(), RecordingNetwork** network = nullptr) {
        // Kept in m_sessions from the start, so TearDown destroys the session even when a check
        // below fails. A test that destroys one itself must take it out of the list first.
        auto* session = new Session(&m_manager);
        m_sessions.push_back(session);
        auto owned = std::make_unique<RecordingNetwork>();
        // The raw pointer is taken before the move empties the unique_ptr. The session owns the
        // network from then on, so the pointer is good only as long as the session lives.
        if (network) {
            *network = owned.get();
        }
        session->SetNetwork(std::move(owned));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and this
        // function has to return the session.
        EXPECT_TRUE(session->LoadResponse(m_torrent));
        EXPECT_TRUE(session->InitFromTorrent(settings));
        // Every session added here shares the same two events, so a signal says only that some
        // session got there. Tests with several sessions wait for the manager's events or for a
        // number of results.
        session->SetCallbacks(m_complete, &OnSessionComplete, m_finished, &OnSessionFinished, &m_results, nullptr);
        m_manager.AddSession(session);
        return session;
    }

    // With true the manager stops the sessions itself once all are complete, and m_stopped follows
    // without a StopAll. With false the test has to stop them.
    void UseManagerEvents(bool stopWhenAllComplete) {
        m_manager.SetCallbacks(nullptr, nullptr, stopWhenAllComplete, m_allComplete, m_stopped, nullptr, nullptr,
                               nullptr);
    }

    // The finished event is signalled before the callback runs: a result is waited for.
    std::vector<int32_t> Results(size_t atLeast = 0) {
        // With atLeast 0 the first look returns at once whatever is there, even nothing. After the
        // deadline the results so far are returned, so the caller's comparison fails and shows
        // them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            {
                // The lock is held for the look only and released before the sleep; otherwise the
                // callback could hardly get in to add its result.
                std::lock_guard<std::mutex> hold(m_results.lock);
                if (m_results.results.size() >= atLeast || std::chrono::steady_clock::now() > deadline)
                    return m_results.results;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::string m_torrent;
    CountingManager m_manager;
    std::vector<CDownloadSession*> m_sessions;
    // Declared after m_manager and therefore destroyed before it. The manager's own wait at
    // destruction would come too late to keep callbacks away from this, which is why TearDown ends
    // the sessions.
    Finished m_results;
    HANDLE m_complete = nullptr;
    HANDLE m_finished = nullptr;
    HANDLE m_allComplete = nullptr;
    HANDLE m_stopped = nullptr;
};

TEST_F(DownloadSessionTest, TorrentFilesThatDoNotLoadAreRefused) {
    CHXDownloadSession session(&m_manager);
    // Well-formed bencoding with the wrong content: announce is "abc", but info is the integer 3
    // where a torrent has a dictionary.
    EngineTest::WriteFile(folder().Join("broken.tor"), "d8:announce3:abc4:infoi3ee");
    for (const std::string& path :
         {std::string(), folder().Join("missing.tor"), folder().Path(), folder().Join("broken.tor")}) {
        EXPECT_FALSE(session.LoadResponse(path)) << path;
    }
    // The same session object is used again, so this also shows that refused files do not keep a
    // later good one from loading.
    ASSERT_TRUE(session.LoadResponse(m_torrent));
    EXPECT_EQ(session.Torrent().pieceCount, 7u);
}

TEST_F(DownloadSessionTest, ADirectServerTextReplacesTheTorrentsServers) {
    CHXDownloadSession session(&m_manager);
    ASSERT_TRUE(session.LoadResponse(m_torrent));
    // A copy, because a later InitFromTorrent changes the session's list. The first call, with
    // default settings, must leave the number of servers as it was.
    const std::vector<DirectServer> own = session.Torrent().servers;
    ASSERT_TRUE(session.InitFromTorrent(DownloaderSettings()));
    EXPECT_EQ(session.Torrent().servers.size(), own.size());

    DownloaderSettings settings;
    // Expected to be split into a host that keeps its port 8080 and a path without the leading
    // slash, "data/game".
    settings.directServerUrl = "http://127.0.0.1:8080/data/game";
    settings.installFolder = folder().Path();
    ASSERT_TRUE(session.InitFromTorrent(settings));
    ASSERT_EQ(session.Torrent().servers.size(), 1u);
    const DirectServer& server = session.Torrent().servers[0];
    EXPECT_EQ(server.host, "127.0.0.1:8080");
    EXPECT_EQ(server.path, "data/game");
    EXPECT_EQ(server.firstPiece, 0);
    EXPECT_EQ(server.lastPiece, -1);
    EXPECT_EQ(session.SettingsCopy().settleFolder, 0);  // the install folder is taken as it is
}

TEST_F(DownloadSessionTest, ARunCompletesOnceAndTheStoppedEventComesAfterEverySessionThread) {
    Script script;
    script.completeAfterSteps = 5;
    // Set before Start, as engines are made during the run and follow the script given here.
    EngineRegistry::Instance().Use(script);
    RecordingNetwork* network = nullptr;
    CHXDownloadSession* session = AddSession(DownloaderSettings(), &network);
    UseManagerEvents(true);
    // Start returns how many sessions it started: 1 here, then 0 for the repeated call.
    EXPECT_EQ(m_manager.Start(), 1);
    EXPECT_EQ(m_manager.Start(), 0);  // once

    ASSERT_TRUE(Signalled(m_complete));
    ASSERT_TRUE(Signalled(m_allComplete));
    ASSERT_TRUE(Signalled(m_stopped));
    // Needs no wait of its own: the stopped event must not come before the session's thread has
    // ended.
    EXPECT_FALSE(session->IsThreadRunning());
    ASSERT_TRUE(Signalled(m_finished));
    EXPECT_EQ(Results(1), (std::vector<int32_t>{2}));
    ScriptedEngine* engine = EngineRegistry::Instance().For(session);
    ASSERT_NE(engine, nullptr);
    EXPECT_GT(engine->statuses.load(), 6);       // many statuses showed the download finished...
    EXPECT_EQ(m_results.completions.load(), 1);  // ...and it was reported once
    EXPECT_EQ(engine->streamingPath, "(none)");  // no settings path: none handed on
    EXPECT_EQ(engine->LogPrefix(), "");
    EXPECT_FALSE(engine->folderPerHash.load());
    EXPECT_GE(engine->stops.load(), 1);
    BtSessionStatus status;
    session->GetStatus(status);
    EXPECT_EQ(status.state, uint32_t(BtSessionStatus::kComplete));
    EXPECT_EQ(network->firewall, "6881:0 6881:1 ");
    // On its own thread, waited for by the engine's stop; a thread that starts only after the
    // run has stopped maps nothing.
    EXPECT_LE(network->mappings.load(), 1);
    EXPECT_EQ(network->restores.load(), 1);
    EXPECT_EQ(network->shutdowns.load(), 1);
    EXPECT_EQ(session->Report().upnp, 0);
}

TEST_F(DownloadSessionTest, SeveralSessionsLogWithTheirNumbersAndCompleteTogether) {
    Script script;
    script.completeAfterSteps = 3;
    EngineRegistry::Instance().Use(script);
    CHXDownloadSession* first = AddSession();
    CHXDownloadSession* second = AddSession();
    // Only the first session gets a path, and before Start, so that its engine is handed it.
    first->SetSettingsPath("/data/Installer.tor");
    UseManagerEvents(true);
    EXPECT_EQ(m_manager.Start(), 2);
    ASSERT_TRUE(Signalled(m_allComplete));
    ASSERT_TRUE(Signalled(m_stopped));
    std::set<std::string> prefixes;
    for (CHXDownloadSession* session : {first, second}) {
        ScriptedEngine* engine = EngineRegistry::Instance().For(session);
        ASSERT_NE(engine, nullptr);
        prefixes.insert(engine->LogPrefix());
        EXPECT_EQ(engine->LogPrefix(), session->LogPrefix());
        EXPECT_TRUE(engine->folderPerHash.load());
    }
    // A set, since either session may have either number. A single session has an empty prefix
    // instead, and no folder per hash.
    EXPECT_EQ(prefixes, (std::set<std::string>{"[1] ", "[2] "}));
    EXPECT_EQ(EngineRegistry::Instance().For(first)->streamingPath, "/data/Installer.tor");
    EXPECT_EQ(m_results.completions.load(), 2);
}

TEST_F(DownloadSessionTest, ASessionStoppedBeforeItsStartEndsWithoutARun) {
    EngineRegistry::Instance().Use(Script());
    CHXDownloadSession* session = AddSession();
    UseManagerEvents(false);
    m_manager.StopAll();
    m_manager.StopAll();  // runs once
    EXPECT_EQ(m_manager.stopAlls.load(), 1);
    // The session still counts as started, but its thread finds the stop already requested and
    // ends without making an engine.
    EXPECT_EQ(m_manager.Start(), 1);
    ASSERT_TRUE(Signalled(m_stopped));
    EXPECT_FALSE(session->IsThreadRunning());
    EXPECT_TRUE(EngineRegistry::Instance().Engines().empty());
    // A timeout of 0 only looks. That is enough here, because the stopped event has already shown
    // that the thread is over.
    EXPECT_EQ(Event::WaitTimeout(0, &m_finished), nullptr);  // no result reported
    EXPECT_TRUE(Results().empty());
    EXPECT_FALSE(session->RunEnded());
}

TEST_F(DownloadSessionTest, AManagerWithoutSessionsStartsNothing) {
    EXPECT_EQ(m_manager.Start(), 0);
    EXPECT_FALSE(m_manager.IsStarted());
}

TEST_F(DownloadSessionTest, WithUPnPOffNoMappingIsTriedNorShutDown) {
    EngineRegistry::Instance().Use(Script());
    DownloaderSettings settings;
    settings.upnpMode = 0;
    RecordingNetwork* network = nullptr;
    MessageSession* session = AddSession<MessageSession>(settings, &network);
    UseManagerEvents(false);
    ASSERT_EQ(m_manager.Start(), 1);
    (void)RunningEngine(session);
    m_manager.StopAll();
    ASSERT_TRUE(Signalled(m_stopped));
    const std::vector<std::string> messages = session->Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "UPnP option is disabled."), messages.end());
    EXPECT_EQ(network->mappings.load(), 0);
    // Shutting down belongs to a mapping that was tried, so both counts stay 0, while the firewall
    // is restored regardless.
    EXPECT_EQ(network->shutdowns.load(), 0);
    EXPECT_EQ(network->restores.load(), 1);
    EXPECT_EQ(Results(1), (std::vector<int32_t>{3}));
}

TEST_F(DownloadSessionTest, AFailedRunKeepsTheEnginesErrorAndShowsItsFinalStatus) {
    Script script;
    script.failAfterSteps = 3;
    EngineRegistry::Instance().Use(script);
    RecordingNetwork* network = nullptr;
    CHXDownloadSession* session = AddSession(DownloaderSettings(), &network);
    // Set before Start; it makes the report below carry the recording network's 2 and its model
    // name.
    network->mapped = true;
    UseManagerEvents(false);
    ASSERT_EQ(m_manager.Start(), 1);
    ASSERT_TRUE(Signalled(m_finished));
    EXPECT_EQ(Results(1), (std::vector<int32_t>{1}));
    EXPECT_EQ(session->EngineLastError(), 5u);
    EXPECT_EQ(session->EngineLastErrorDetail(), 77u);
    EXPECT_TRUE(session->RunEnded());
    EXPECT_EQ(EngineRegistry::Instance().For(session)->publishes.load(), 1);
    EXPECT_EQ(session->Report().upnp, 2);
    EXPECT_EQ(session->Report().dev, "Gateway 9");
    EXPECT_FALSE(CHXDownloadSession(&m_manager).HasEngine());
}

TEST_F(DownloadSessionTest, AnEngineAskingForARestartIsReplacedWhenRestartsAreOn) {
    Script script;
    script.restartOnce = true;
    script.completeAfterSteps = 2;
    EngineRegistry::Instance().Use(script);
    DownloaderSettings settings;
    settings.restartEnabled = 1;
    AddSession(settings);
    UseManagerEvents(true);
    ASSERT_EQ(m_manager.Start(), 1);
    ASSERT_TRUE(Signalled(m_stopped));
    // Two engines but a single result: the first asks for the restart, the second completes after
    // its two steps, and the replacement itself is not reported as a finished run.
    EXPECT_EQ(EngineRegistry::Instance().Engines().size(), 2u);
    EXPECT_EQ(Results(1), (std::vector<int32_t>{2}));
}

TEST_F(DownloadSessionTest, QueuedPeersAreFedOnlyWhileFewConnectionsAreBeingMade) {
    struct Case {
        uint32_t connecting;
        bool fed;
    };
    // With one session the limit is five: 4 connections being made leave room for a queued peer, 5
    // do not.
    for (const Case& c : {Case{4, true}, Case{5, false}}) {  // five per session
        SCOPED_TRACE(c.connecting);
        Script script;
        script.connecting = c.connecting;
        EngineRegistry::Instance().Use(script);
        // A manager per case, so that neither its stop state nor its session count carries over to
        // the next.
        CountingManager manager;
        auto* session = new CHXDownloadSession(&manager);
        ASSERT_TRUE(session->LoadResponse(m_torrent));
        ASSERT_TRUE(session->InitFromTorrent(DownloaderSettings()));
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1);
        // Ten feeding rounds at the least: the engine has run for 500 ms and more.
        ScriptedEngine* engine = RunningEngine(session, 250);
        // The long run before this matters most for the unfed case, where a count of 0 must mean
        // that peers were held back and not that no round had come yet.
        EXPECT_EQ(engine->peersFed.load() > 0, c.fed) << engine->peersFed.load();
        manager.DestroySession(session);
    }
}

// The mend: a session destroyed while it runs ends its run first and leaves the manager's list,
// while the other sessions go on.
TEST_F(DownloadSessionTest, ASessionDestroyedWhileItRunsEndsItsRunFirst) {
    EngineRegistry::Instance().Use(Script());
    CHXDownloadSession* first = AddSession();
    CHXDownloadSession* second = AddSession();
    UseManagerEvents(false);
    ASSERT_EQ(m_manager.Start(), 2);
    (void)RunningEngine(first);
    ScriptedEngine* engine = RunningEngine(second);
    // Taken out of the list first, or TearDown would destroy the same session a second time.
    m_sessions.erase(std::find(m_sessions.begin(), m_sessions.end(), first));
    m_manager.DestroySession(first);
    EXPECT_EQ(Results(1), (std::vector<int32_t>{3}));
    const int before = engine->statuses.load();
    // Twenty more statuses after the other session is gone show that this one's engine still
    // works, which a running thread alone would not.
    while (engine->statuses.load() < before + 20) {
        (void)Thread::Sleep(5);
    }
    EXPECT_TRUE(second->IsThreadRunning());
    m_manager.StopAll();
    ASSERT_TRUE(Signalled(m_stopped));
    EXPECT_EQ(Results(2), (std::vector<int32_t>{3, 3}));
}

// The report of a run that reached its tracker goes to the stats tracker of the session's
// locale, with the texts the installer gave after the torrent was loaded.
TEST_F(DownloadSessionTest, ARunThatReachedItsTrackerSendsItsReport) {
    TestSupport::StatsReceiver us;
    std::string error;
    // Without a receiver there is nothing to check, so the test gives the reason and ends here.
    if (!us.Start(folder().Path(), "us", error)) {
        Unavailable(error);
        return;
    }
    // The locale enUS set below selects this endpoint, so it has to point at the receiver before a
    // session reports.
    Tracker::SetStatsEndpoint(Tracker::kStatsUs, us.Url());
    std::string reportText;
    // The run that reaches its tracker comes last, so reportText ends up holding the text of the
    // report that was sent.
    for (bool reached : {false, true}) {
        Script script;
        script.firstAnnounce = reached;
        // Both runs download something, so the missing report of the first is due to the announce
        // and not to an empty run.
        script.downloadedPerStep = 1000;
        EngineRegistry::Instance().Use(script);
        CountingManager manager;
        auto* session = new CHXDownloadSession(&manager);
        ASSERT_TRUE(session->LoadResponse(m_torrent));
        ASSERT_TRUE(session->InitFromTorrent(DownloaderSettings()));
        session->SetProductInfo("QKEN", "27", "enUS");
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1);
        (void)RunningEngine(session);
        manager.StopAll();
        session->WaitEnd();  // the run has ended and reported
        // Read after WaitEnd, when the run no longer changes the report, and before
        // DestroySession, which takes the report with it.
        reportText = Tracker::BuildDownloadReportText(session->Report());
        EXPECT_GT(session->Report().dn, 0u);
        EXPECT_GE(session->Report().endTime, session->Report().startTime);
        manager.DestroySession(session);
    }
    const std::vector<std::string> requests = us.Requests();
    ASSERT_EQ(requests.size(), 2u);  // only the run that reached its tracker
    const std::string started = "&event=started&stats=app=QKEN,ver=27,lang=enUS,msg=" + reportText;
    // Guards the subtraction in the next line: with a shorter request the unsigned difference
    // would wrap around and substr would throw.
    ASSERT_GE(requests[0].size(), started.size());
    // Only the end of the request is compared; what comes before the event is left open.
    EXPECT_EQ(requests[0].substr(requests[0].size() - started.size()), started);
    // The expected text stops right before the number for dn, which depends on how many steps of
    // 1000 the engine made before it was stopped.
    EXPECT_NE(reportText.find("bg,0,bj,0,nbj,0,bn,-1,upnp,0,dev,,dn,"), std::string::npos) << reportText;
    EXPECT_NE(requests[1].find("&event=stopped"), std::string::npos);
}

}  // namespace
