// The downloader facade as the installer drives it: nothing before Init, refused paths and
// torrents, the options before and after the run starts, Start once, two downloads run by their
// sessions, paused, resumed and destroyed while they run. The facade is process-wide: the tests
// that need it fresh run in processes of their own.
#include <gtest/gtest.h>

#include <string>

#include "Downloader/Glue/ScriptedEngine.h"
#include "Downloader/Glue/TorrentFile.h"
#include "Downloader/HXBitTorrent/FreshProcess.h"
#include "Downloader/HXBitTorrent/StopSocketLayer.h"
#include "HXBitTorrent/HXBitTorrent.h"
#include "Support/TempFolder.h"
#include "System/Thread/Sync.h"

namespace {

using EngineTest::EngineRegistry;
using EngineTest::ScriptedEngine;

// Upper bound in milliseconds for one wait on an event; a wait returns earlier once its event is
// signalled.
constexpr uint32_t kWaitMs = 30000;

// WaitTimeout returns null when the time runs out, so false here means that the event did not come
// within kWaitMs.
bool Signalled(HANDLE& event) {
    return Event::WaitTimeout(kWaitMs, &event) != nullptr;
}

// Polls the registry every 5 ms until the session has an engine that has counted at least three
// statuses, so the caller knows that the run is under way and not merely created. The loop has no
// deadline of its own: call it only for a session whose run has been started.
ScriptedEngine* RunningEngine(void* session) {
    for (;;) {
        ScriptedEngine* engine = EngineRegistry::Instance().For(session);
        if (engine && engine->statuses.load() >= 3) {
            return engine;
        }
        (void)Thread::Sleep(5);
    }
}

// Gives each test a folder of its own with one valid torrent in it. A test that runs in a child
// process goes through SetUp there again, so it shares no files with the parent's run.
class FacadeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_torrent = m_folder.Join("Installer.tor");
        // 50000 bytes in pieces of 16384 make four pieces, the last one short, so the torrent
        // carries 80 bytes of piece hashes.
        EngineTest::WriteFile(m_torrent, EngineTest::TorrentText("game.dat", 50000));
    }

    TestSupport::TempFolder m_folder;
    std::string m_torrent;
};

// Other tests of this program call Init, so the state before it can only be relied on in a child
// process. The name passed must match the disabled test exactly: a filter that matches nothing
// fails the helper's check for one passed test.
TEST_F(FacadeTest, BeforeInitNothingIsCreatedOrStarted) {
    EXPECT_TRUE(FacadeProcess::PassesInAFreshProcess("FacadeTest.DISABLED_BeforeInitNothingIsCreatedOrStartedAlone"));
}

// A normal run skips this test by its DISABLED_ prefix; the child process is started with the flag
// that runs it.
TEST_F(FacadeTest, DISABLED_BeforeInitNothingIsCreatedOrStartedAlone) {
    // The torrent and the folder are both valid here, so the null result comes from the missing
    // Init and not from a bad argument.
    EXPECT_EQ(CHXBitTorrent::CreateItem(m_torrent.c_str(), m_folder.Path().c_str()), nullptr);
    EXPECT_FALSE(CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_FALSE(CHXBitTorrent::Start());
}

TEST_F(FacadeTest, BadPathsAndTorrentsMakeNoItem) {
    // Several tests of this process call Init in turn, so it must return true on repeated calls
    // too.
    ASSERT_TRUE(CHXBitTorrent::Init());
    // Well-formed bencoding whose "info" is the number 1 instead of a dictionary, so it is the
    // torrent's structure that gets refused.
    EngineTest::WriteFile(m_folder.Join("broken.tor"), "d4:infoi1ee");
    // No path, a folder in place of a file, and a file that does not exist. The cast gives the
    // list's elements one common type.
    for (const char* path : {static_cast<const char*>(nullptr), m_folder.Path().c_str(), "/no/such/Installer.tor"}) {
        EXPECT_EQ(CHXBitTorrent::CreateItem(path, m_folder.Path().c_str()), nullptr) << (path ? path : "null");
    }
    const std::string broken = m_folder.Join("broken.tor");
    EXPECT_EQ(CHXBitTorrent::CreateItem(broken.c_str(), m_folder.Path().c_str()), nullptr);
    // Destroying no item counts as success, while the other calls that return a result refuse a
    // null item. Pause and Resume return nothing, so for them the test is that they come back at
    // all.
    EXPECT_TRUE(CHXBitTorrent::DestroyItem(nullptr));
    EXPECT_FALSE(CHXBitTorrent::SetOption(nullptr, 0, "\1"));
    EXPECT_FALSE(CHXBitTorrent::IsReady(nullptr));
    EXPECT_FALSE(CHXBitTorrent::SetCallbacks(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    CHXBitTorrent::Pause(nullptr);
    CHXBitTorrent::Resume(nullptr, true);
}

TEST_F(FacadeTest, OptionsChangeTheSessionsSettingsBeforeTheRun) {
    ASSERT_TRUE(CHXBitTorrent::Init());
    DOWNLOAD_ITEM* item = CHXBitTorrent::CreateItem(m_torrent.c_str(), m_folder.Path().c_str());
    ASSERT_NE(item, nullptr);
    // This refers to the item's own session, so it must not be used after DestroyItem at the end
    // of the test.
    CHXDownloadSession& session = *item->session;
    EXPECT_TRUE(CHXBitTorrent::IsReady(item));
    EXPECT_EQ(session.SettingsCopy().installFolder, m_folder.Path());

    // SetOption takes a pointer to the value: "\1" passes a byte of 1 and "\0" a byte of 0. A zero
    // value is therefore different from a null pointer, which is refused further down.
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionStreamingMode, "\1"));
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionPieceStateFile, "\0"));
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionUnused, "\0"));
    EXPECT_EQ(session.SettingsCopy().streamingMode, 1);
    EXPECT_EQ(session.SettingsCopy().usePieceStateFile, 0);
    EXPECT_EQ(session.SettingsCopy().option3, 0);
    EXPECT_FALSE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionStreamingMode, nullptr));

    const DownloaderSettings before = session.SettingsCopy();
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, 7, "\1"));  // accepted, changes nothing
    EXPECT_EQ(session.SettingsCopy().httpDirectOff, before.httpDirectOff);
    EXPECT_EQ(session.SettingsCopy().peerDownloadPaused, before.peerDownloadPaused);
    EXPECT_EQ(session.SettingsCopy().streamingMode, before.streamingMode);

    // HTTP direct forbidden, peer-to-peer off: Pause and Resume then change nothing.
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionHttpDirect, "\0"));
    // With peer-to-peer off as well, the Pause and Resume below must leave both switches alone. A
    // Pause that took effect would clear httpDirectOff, and a Resume that did would set
    // peerDownloadPaused to 1.
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionPeerToPeer, "\0"));
    EXPECT_FALSE(session.PeerToPeerOn());
    CHXBitTorrent::Pause(item);
    CHXBitTorrent::Resume(item, true);
    EXPECT_EQ(session.SettingsCopy().httpDirectOff, 1);
    EXPECT_EQ(session.SettingsCopy().peerDownloadPaused, 0);

    // Peer-to-peer on again makes the same two calls effective: Resume sets peerDownloadPaused,
    // and Pause clears both switches, even the httpDirectOff that the option had set.
    EXPECT_TRUE(CHXBitTorrent::SetOption(item, CHXBitTorrent::kOptionPeerToPeer, "\1"));
    EXPECT_TRUE(session.PeerToPeerOn());
    CHXBitTorrent::Resume(item, true);  // HTTP direct forbidden, peer downloading paused
    EXPECT_EQ(session.SettingsCopy().peerDownloadPaused, 1);
    CHXBitTorrent::Pause(item);
    EXPECT_EQ(session.SettingsCopy().httpDirectOff, 0);
    EXPECT_EQ(session.SettingsCopy().peerDownloadPaused, 0);
    EXPECT_TRUE(CHXBitTorrent::DestroyItem(item));
}

// The installer's sequence calls SetCallbacks and SetManagerCallbacks between CreateItem and
// Start; this test leaves out both.
TEST_F(FacadeTest, StartWithoutARegisteredSessionStartsNothing) {
    ASSERT_TRUE(CHXBitTorrent::Init());
    DOWNLOAD_ITEM* item = CHXBitTorrent::CreateItem(m_torrent.c_str(), m_folder.Path().c_str());
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(CHXBitTorrent::Start());  // created, never registered
    EXPECT_TRUE(CHXBitTorrent::DestroyItem(item));
}

// Plain handles without a destructor: the test itself destroys the item and closes the two events.
struct Download {
    DOWNLOAD_ITEM* item = nullptr;
    HANDLE complete = nullptr;
    HANDLE finished = nullptr;
};

// The installer's sequence with two downloads: they complete and keep running (the manager is
// not asked to stop when all are complete), are paused, resumed and destroyed while they run.
TEST_F(FacadeTest, TheInstallersSequenceWithTwoDownloads) {
    // Start succeeds once in a process, and the scripted engine replaces the real one for the
    // whole process, so this sequence needs a process to itself.
    EXPECT_TRUE(FacadeProcess::PassesInAFreshProcess("FacadeTest.DISABLED_TheInstallersSequenceWithTwoDownloadsAlone"));
}

TEST_F(FacadeTest, DISABLED_TheInstallersSequenceWithTwoDownloadsAlone) {
    ASSERT_TRUE(CHXBitTorrent::Init());  // before the scripted engine: Init registers the real one
    EngineTest::Script script;
    script.completeAfterSteps = 20;
    EngineRegistry::Instance().Use(script);
    const std::string second = m_folder.Join("Second.tor");
    EngineTest::WriteFile(second, EngineTest::TorrentText("second.dat", 90000));
    Download downloads[2];
    const std::string torrents[2] = {m_torrent, second};
    for (int i = 0; i < 2; ++i) {
        Download& download = downloads[i];
        download.item = CHXBitTorrent::CreateItem(torrents[i].c_str(), m_folder.Path().c_str());
        ASSERT_NE(download.item, nullptr);
        // The first text comes back as the application in the session's report, which is checked
        // once the run is in progress.
        CHXBitTorrent::SetProductInfo(download.item, "QKEN", "27", "enUS");
        EXPECT_TRUE(CHXBitTorrent::SetOption(download.item, CHXBitTorrent::kOptionStreamingMode, "\1"));
        EXPECT_TRUE(CHXBitTorrent::SetOption(download.item, CHXBitTorrent::kOptionPieceStateFile, "\1"));
        // Each item gets its own torrent's path, so settings that reached the wrong engine would
        // show in the streamingPath check below.
        EXPECT_TRUE(CHXBitTorrent::SetOption(download.item, CHXBitTorrent::kOptionSettingsPath, torrents[i].c_str()));
        ASSERT_TRUE(Event::Create(&download.complete));
        ASSERT_TRUE(Event::Create(&download.finished));
        ASSERT_TRUE(CHXBitTorrent::IsReady(download.item));
        ASSERT_TRUE(CHXBitTorrent::SetCallbacks(download.item, download.complete, nullptr, download.finished, nullptr,
                                                nullptr));
    }
    HANDLE allComplete = nullptr;
    HANDLE stopped = nullptr;
    ASSERT_TRUE(Event::Create(&allComplete));
    ASSERT_TRUE(Event::Create(&stopped));
    ASSERT_TRUE(
        CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, allComplete, stopped, nullptr, nullptr, nullptr));
    ASSERT_TRUE(CHXBitTorrent::Start());
    // The manager is already running, so a second Start is refused without disturbing the first.
    EXPECT_FALSE(CHXBitTorrent::Start());

    for (int i = 0; i < 2; ++i) {
        DOWNLOAD_ITEM* item = downloads[i].item;
        // Waiting for the engine comes first: the checks below hold only once the run has begun
        // and the engine has received its settings.
        ScriptedEngine* engine = RunningEngine(item->session);
        EXPECT_FALSE(CHXBitTorrent::IsReady(item));  // the run is in progress
        // The range includes index 7, which was accepted and ignored before a run; now it is
        // refused like the rest. The engine's values are read after these attempts to write zeros,
        // so they must still be 1.
        for (uint32_t index = 0; index <= 7; ++index) {
            EXPECT_FALSE(CHXBitTorrent::SetOption(item, index, "\0")) << index;  // the engine has begun
        }
        EXPECT_EQ(engine->streamingMode, 1);
        EXPECT_EQ(engine->usePieceStateFile, 1);
        EXPECT_EQ(engine->streamingPath, torrents[i]);
        EXPECT_EQ(item->session->Report().application, "QKEN");

        // The engine's switches are read straight after the call, without a wait, so Resume and
        // Pause must have reached the running engine by the time they return.
        CHXBitTorrent::Resume(item, true);  // after the install: upload only
        EXPECT_TRUE(engine->httpDirectOff.load());
        EXPECT_TRUE(engine->peerDownloadPaused.load());
        CHXBitTorrent::Pause(item);  // before preloading, when the download runs already
        EXPECT_FALSE(engine->httpDirectOff.load());
        EXPECT_FALSE(engine->peerDownloadPaused.load());
        ASSERT_TRUE(Signalled(downloads[i].complete));
    }
    ASSERT_TRUE(Signalled(allComplete));
    // Nothing asked the manager to stop: the downloads run on, uploading.
    EXPECT_TRUE(downloads[0].item->session->IsThreadRunning());
    // A wait of 0 ms only polls the event; null means that it has not been signalled.
    EXPECT_EQ(Event::WaitTimeout(0, &stopped), nullptr);

    // The loop's last Pause left httpDirectOff false. The true read below therefore comes from
    // this Resume, and the Pause in between has not cleared it.
    CHXBitTorrent::Resume(downloads[1].item, false);  // peer-to-peer off
    EXPECT_FALSE(downloads[1].item->session->PeerToPeerOn());
    CHXBitTorrent::Pause(downloads[1].item);  // changes nothing now
    EXPECT_TRUE(RunningEngine(downloads[1].item->session)->httpDirectOff.load());

    for (Download& download : downloads) {
        // The item is destroyed in mid-run. Its events are closed after the wait for finished,
        // because the run still signals that one on its way out.
        EXPECT_TRUE(CHXBitTorrent::DestroyItem(download.item));
        EXPECT_TRUE(Signalled(download.finished));  // the run ended before the session went
        (void)Event::Close(&download.complete);
        (void)Event::Close(&download.finished);
    }
    // Even with both sessions gone the manager has not reported a stop.
    EXPECT_EQ(Event::WaitTimeout(0, &stopped), nullptr);
    // The manager lives on until the process ends; its events go before they are closed.
    ASSERT_TRUE(CHXBitTorrent::SetManagerCallbacks(nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr));
    (void)Event::Close(&allComplete);
    (void)Event::Close(&stopped);
}

}  // namespace
