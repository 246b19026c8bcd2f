// Port mapping against a real UPnP gateway (miniupnpd in the test's own network namespaces):
// what a run maps is on the gateway while it runs, and afterwards the gateway's table is what it
// was before. upnpc, the library's own client, reads the table as the oracle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Glue/ScriptedEngine.h"
#include "Downloader/Glue/TestNetworks.h"
#include "Downloader/Glue/TorrentFile.h"
#include "Engine/BtSession.h"
#include "Glue/DownloadManager.h"
#include "Glue/NetworkConfig.h"
#include "Glue/UpnpLibraryClient.h"
#include "Support/TempFolder.h"
#include "System/Net/Net.h"

namespace {

using TestSupport::kLanAddress;

// The messages of a network record, and a way to wait for one of them.
class Messages {
public:
    // Static, so that it fits the plain callback pointer, with the object passed as context. A
    // session may report from its own threads while the test waits, hence the lock and the wake-up
    // after each text.
    static void Collect(const char* text, void* context) {
        Messages* messages = static_cast<Messages*>(context);
        std::lock_guard<std::mutex> hold(messages->m_lock);
        messages->m_texts.push_back(text);
        messages->m_changed.notify_all();
    }

    // Waits at most 30 s and returns false if the text has not come by then. The condition is
    // tested before the first wait, so a text that arrived earlier returns at once; for the same
    // reason each pass of a loop needs a new object.
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(30), [&] { return HasLocked(text); });
    }
    // Matches a whole message, not a part of one, so an expectation that a text is absent holds
    // only for that exact wording.
    bool Has(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        return HasLocked(text);
    }
    // Returns a copy made under the lock, which a failed expectation can print while further
    // messages arrive.
    std::string All() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string all;
        for (const auto& text : m_texts)
            all += text + "\n";
        return all;
    }

private:
    // The caller must hold m_lock. The condition in WaitFor uses this function rather than Has,
    // because std::mutex cannot be locked again by the thread that holds it.
    bool HasLocked(const std::string& text) const {
        for (const auto& seen : m_texts)
            if (seen == text)
                return true;
        return false;
    }

    // Guards m_texts; m_changed is waited on with it.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_texts;
};

// Builds one line of the gateway's table as GatewayMappings gives it, with the same port outside
// and inside. The line break at the end lets entries be joined to a whole table.
std::string Entry(int port, const char* description) {
    const std::string text = std::to_string(port);
    return "TCP " + text + "->" + kLanAddress + ":" + text + " '" + description + "'\n";
}

// These are the ways a run may try, while MappedThrough tells which one did the mapping: 2 for the
// library, even when mode 10 was asked for, and 1 for the Windows objects.
constexpr uint32_t kModeLibraryThenWindows = 10;
constexpr uint32_t kModeLibraryOnly = 2;
constexpr uint32_t kModeWindowsOnly = 1;

TEST(PortMapping, ARunMapsItsPortOnTheGatewayAndTheShutdownRemovesIt) {
    bool inside = false;
    TestSupport::EnterUpnpGateway(inside);
    // A skip or fatal failure raised inside a helper function does not end the calling test in
    // googletest, so the body has to return by itself when the gateway's network was not entered.
    if (!inside)
        return;
    const std::string before = TestSupport::GatewayMappings();
    // If the table cannot be read, its text holds the failure instead. Two such texts would
    // compare equal later and prove nothing, so the test stops here.
    ASSERT_EQ(before.find("upnpc failed"), std::string::npos) << before;
    Messages messages;
    CNetworkConfig network(&Messages::Collect, &messages, false);
    std::atomic<uint8_t> cancel{0};
    network.SetupPortMapping(kLanAddress, 7001, kModeLibraryThenWindows, cancel);
    EXPECT_TRUE(messages.Has("External port has been successfully mapped.")) << messages.All();
    EXPECT_TRUE(messages.Has("Model: Namespace Gateway")) << messages.All();
    EXPECT_TRUE(messages.Has("Manufacturer: Halvorix Test Lab")) << messages.All();
    // Mode 10 turns to the Windows objects only after the library, so the missing text shows that
    // the library managed alone.
    EXPECT_FALSE(messages.Has("Creating Windows UPnPEngine interface")) << messages.All();
    EXPECT_TRUE(network.Mapped());
    EXPECT_EQ(network.MappedThrough(), 2);
    EXPECT_EQ(network.ModelName(), "Namespace Gateway");
    EXPECT_EQ(TestSupport::GatewayMappings(), before + Entry(7001, "Halvorix Downloader"));

    // A second mapping request of the same run finds the session's own entry: it must not take
    // it for the gateway's state before.
    network.SetupPortMapping(kLanAddress, 7001, kModeLibraryThenWindows, cancel);
    network.ShutdownPortMapping();
    EXPECT_TRUE(messages.Has("Removing port 7001 from UPnP device")) << messages.All();
    EXPECT_TRUE(messages.Has("end - UPnP_Shutdown")) << messages.All();
    EXPECT_EQ(TestSupport::GatewayMappings(), before) << messages.All();
    EXPECT_FALSE(network.Mapped());
}

TEST(PortMapping, AMappingThatWasThereAndEnabledIsNeitherAddedNorRemoved) {
    bool inside = false;
    TestSupport::EnterUpnpGateway(inside);
    if (!inside)
        return;
    // Another client makes this entry, and its description, "libminiupnpc", tells it from one made
    // by a run.
    ASSERT_TRUE(TestSupport::MapWithUpnpc(7002));
    const std::string before = TestSupport::GatewayMappings();
    ASSERT_EQ(before, Entry(7002, "libminiupnpc"));
    Messages messages;
    CNetworkConfig network(&Messages::Collect, &messages, false);
    std::atomic<uint8_t> cancel{0};
    network.SetupPortMapping(kLanAddress, 7002, kModeLibraryOnly, cancel);
    EXPECT_TRUE(messages.Has("Port-mapping already exists.")) << messages.All();
    EXPECT_FALSE(messages.Has("Add UPnP Device port forward: 7002")) << messages.All();
    EXPECT_FALSE(messages.Has("Creating Windows UPnPEngine interface")) << messages.All();
    // Mapped is true although this run added nothing: it says that the port is mapped, not that
    // the entry belongs to this object. The shutdown must therefore decide on removal by something
    // other than this value.
    EXPECT_TRUE(network.Mapped());
    network.ShutdownPortMapping();
    EXPECT_FALSE(messages.Has("Removing port 7002 from UPnP device")) << messages.All();
    EXPECT_EQ(TestSupport::GatewayMappings(), before);
}

TEST(PortMapping, TheWindowsObjectsMapOnlyWhatWasNotMappedAndPutItBack) {
    bool inside = false;
    TestSupport::EnterUpnpGateway(inside);
    if (!inside)
        return;
    ASSERT_TRUE(TestSupport::MapWithUpnpc(7005));
    const std::string before = TestSupport::GatewayMappings();
    std::atomic<uint8_t> cancel{0};
    // 7004 has no entry yet and 7005 has the one made above, so the two passes cover adding and
    // leaving alone.
    for (int port : {7004, 7005}) {
        SCOPED_TRACE(port);
        // New objects for each port: the texts of the first pass would otherwise satisfy the
        // checks of the second.
        Messages messages;
        CNetworkConfig network(&Messages::Collect, &messages, false);
        network.SetupPortMapping(kLanAddress, port, kModeWindowsOnly, cancel);
        EXPECT_TRUE(messages.Has("Creating Windows UPnPEngine interface")) << messages.All();
        EXPECT_FALSE(messages.Has("Creating UPnP interface")) << messages.All();
        EXPECT_TRUE(messages.Has("Model: Namespace Gateway")) << messages.All();
        EXPECT_TRUE(messages.Has("External port has been successfully mapped.")) << messages.All();
        // Both ports are reported as successfully mapped, so only this text tells whether an entry
        // was really added.
        EXPECT_EQ(messages.Has("Add UPnP Device port forward: " + std::to_string(port)), port == 7004);
        EXPECT_TRUE(network.Mapped());
        EXPECT_EQ(network.MappedThrough(), 1);
        EXPECT_EQ(TestSupport::GatewayMappings(), port == 7004 ? Entry(7004, "Halvorix Downloader") + before : before);
        network.ShutdownPortMapping();
        EXPECT_EQ(TestSupport::GatewayMappings(), before) << messages.All();
    }
}

TEST(PortMapping, ACancelDuringDiscoveryEndsTheMappingAtOnceAndSkipsTheWindowsObjects) {
    bool inside = false;
    TestSupport::EnterUpnpGateway(inside);
    if (!inside)
        return;
    const std::string before = TestSupport::GatewayMappings();
    Messages messages;
    CNetworkConfig network(&Messages::Collect, &messages, false);
    std::atomic<uint8_t> cancel{0};
    // Written by the canceller and read only after the join, which orders the two accesses without
    // a lock. If the awaited text never comes, it keeps the clock's epoch and the time limit below
    // fails.
    std::chrono::steady_clock::time_point raised;
    std::thread canceller([&] {
        // Discovery listens for answers for 5 s once it has begun.
        ASSERT_TRUE(messages.WaitFor("Getting UPnPDevice Information"));
        // Taken before the flag is raised, so the measured time covers the whole reaction to it.
        raised = std::chrono::steady_clock::now();
        cancel = 1;
    });
    network.SetupPortMapping(kLanAddress, 7003, kModeLibraryThenWindows, cancel);
    const auto returned = std::chrono::steady_clock::now();
    canceller.join();
    const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(returned - raised).count();
    RecordProperty("cancel_to_return_ms", std::to_string(late));
    // Well inside the 5 s the discovery takes; the flag is looked at every 100 ms.
    EXPECT_LT(late, 2000);
    EXPECT_TRUE(messages.Has("No UPnP Device Found.")) << messages.All();
    EXPECT_FALSE(messages.Has("Creating Windows UPnPEngine interface")) << messages.All();
    EXPECT_FALSE(network.Mapped());
    network.ShutdownPortMapping();
    // A cancelled mapping returns without waiting for the library's exchange, which may still be
    // running. Waiting for it here means the table is read when nothing can change it any more.
    EXPECT_TRUE(UpnpLibraryClient::WaitForAbandonedExchanges(30000));
    EXPECT_EQ(TestSupport::GatewayMappings(), before);
}

// A session that hands its messages on to the test.
class MessageSession : public CHXDownloadSession {
public:
    // Only a reference is kept, so the Messages object must outlive the session. The tests declare
    // it first and destroy the session before it goes out of scope.
    MessageSession(CDownloadManager* manager, Messages& messages) : CHXDownloadSession(manager), m_messages(messages) {}
    void ReportMessage(const char* text) override { Messages::Collect(text, &m_messages); }

private:
    Messages& m_messages;
};

TEST(PortMapping, ASessionsRunMapsTheEnginesPortAndTheGatewayIsAsBeforeOnceTheSessionEnded) {
    bool inside = false;
    TestSupport::EnterUpnpGateway(inside);
    if (!inside)
        return;
    const std::string before = TestSupport::GatewayMappings();
    TestSupport::TempFolder folder;
    const std::string torrent = folder.Join("game.tor");
    EngineTest::WriteFile(torrent, EngineTest::TorrentText("game.dat", 100000));
    EngineTest::Script script;
    script.localAddress = kLanAddress;
    // A stop while the mapping is being made must leave nothing on the gateway either.
    for (bool stopWhileMapping : {false, true}) {
        SCOPED_TRACE(stopWhileMapping ? "stopped while mapping" : "stopped once mapped");
        // Installs the scripted engine's factory and empties the registry, so it has to come
        // before the start that makes an engine.
        EngineTest::EngineRegistry::Instance().Use(script);
        CHXDownloadManager manager;
        Messages messages;
        auto* session = new MessageSession(&manager, messages);  // with the session's own network record
        ASSERT_TRUE(session->LoadResponse(torrent));
        ASSERT_TRUE(session->InitFromTorrent(DownloaderSettings()));
        manager.AddSession(session);
        ASSERT_EQ(manager.Start(), 1);
        // The first text announces the adding and the second its success. Stopping after the first
        // one hits the run while the request to the gateway may still be under way.
        ASSERT_TRUE(messages.WaitFor(stopWhileMapping ? "Add UPnP Device port forward: 6881"
                                                      : "External port has been successfully mapped."))
            << messages.All();
        if (!stopWhileMapping) {
            // 6881 is the port that ScriptedEngine::Init asks to have mapped.
            EXPECT_EQ(TestSupport::GatewayMappings(), Entry(6881, "Halvorix Downloader") + before);
        }
        manager.StopAll();
        // StopAll asks for the end and WaitEnd waits for it. The report and the gateway's table
        // are read only afterwards, when the session has undone its mapping.
        session->WaitEnd();
        // A run stopped while mapping may or may not have got as far as recording these values, so
        // they are checked only for the other one.
        if (!stopWhileMapping) {
            EXPECT_EQ(session->Report().upnp, 2);
            EXPECT_EQ(session->Report().dev, "Namespace Gateway");
        }
        EXPECT_EQ(TestSupport::GatewayMappings(), before) << messages.All();
        manager.DestroySession(session);
    }
    EXPECT_TRUE(UpnpLibraryClient::WaitForAbandonedExchanges(30000));
}

// The real engine finds the address to map from the way to the gateway, not from the host's own
// name, which resolves to loopback in this network (as on most Linux hosts): the gateway maps the
// port to the host's address on its network.
TEST(PortMapping, TheEngineMapsItsPortToItsAddressOnTheGatewaysNetworkNotToItsHostName) {
    bool inside = false;
    TestSupport::EnterUpnpGateway(inside);
    if (!inside)
        return;
    Net::Startup();
    ULONG named = 0;
    ASSERT_TRUE(Net::GetLocalAddress(nullptr, named));
    ASSERT_EQ(ntohl(named) >> 24, 127u) << "the host's name is on loopback here";
    const std::string before = TestSupport::GatewayMappings();
    TestSupport::TempFolder folder;
    const std::string torrent = folder.Join("game.tor");
    EngineTest::WriteFile(torrent, EngineTest::TorrentText("game.dat", 100000));
    // An earlier test of the same process may have left the scripted engine's factory in place;
    // this run needs the real one.
    BtSession::RegisterFactory();
    DownloaderSettings settings;
    settings.installFolder = folder.Path();
    settings.settleFolder = 0;
    settings.listenPort = 7007;
    // The announce goes to the host itself, so the run depends on no outside tracker.
    settings.trackerText = "http://127.0.0.1:1/announce";
    CHXDownloadManager manager;
    Messages messages;
    auto* session = new MessageSession(&manager, messages);
    ASSERT_TRUE(session->LoadResponse(torrent));
    ASSERT_TRUE(session->InitFromTorrent(settings));
    manager.AddSession(session);
    ASSERT_EQ(manager.Start(), 1);
    EXPECT_TRUE(messages.WaitFor("External port has been successfully mapped.")) << messages.All();
    // Entry holds the host's address on the gateway's network, so a mapping to the loopback
    // address would not match.
    EXPECT_EQ(TestSupport::GatewayMappings(), Entry(7007, "Halvorix Downloader") + before);
    manager.StopAll();
    session->WaitEnd();
    EXPECT_EQ(TestSupport::GatewayMappings(), before) << messages.All();
    manager.DestroySession(session);
    EXPECT_TRUE(UpnpLibraryClient::WaitForAbandonedExchanges(30000));
    (void)Net::Shutdown();
}

}  // namespace
