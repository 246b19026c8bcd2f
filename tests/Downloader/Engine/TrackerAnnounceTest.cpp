/*
 * Runs the tracker client's announces over HTTP against two trackers on the loopback, one scripted
 * and one opentracker, and checks what reaches the engine side. A test gives a RecordingEngine to
 * an Announcer, which sets up transport, client and tracker list, and then starts an announce.
 * Announces go on after the starting call returns, so a test waits in Settled before it reads what
 * was recorded, and the recorder guards its state with a mutex or atomics. A test whose tracker
 * cannot be started hands the reason to Unavailable and returns early.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Engine/TrackerServers.h"
#include "Engine/EngineTick.h"
#include "Engine/TrackerAnnounce.h"
#include "Engine/HttpGetAnnounceTransport.h"
#include "Support/TempFolder.h"

namespace {

using TestSupport::Unavailable;

// An upper bound that only a hanging announce reaches, since Settled returns as soon as nothing
// runs. Timeouts that a test waits out must stay below it.
constexpr auto kLongWait = std::chrono::seconds(30);
// Shorter than kLongWait, so an exchange that hangs ends by its own timeout after 10 s and shows
// up as a wrong condition in its row, not as a failed wait.
constexpr uint32_t kTableTimeoutMs = 10000;

// The engine side of announces: what the tracker client hands over is recorded.
class RecordingEngine : public TrackerEngine {
public:
    // The info hash is given as a 20-byte text.
    explicit RecordingEngine(std::string infoHash, int32_t port = 6881)
        : m_infoHash(std::move(infoHash)), m_port(port) {
        // A wrong length is reported but does not end the constructor. The resize then makes sure
        // that GetInfoHash copies exactly 20 bytes into the caller's array.
        EXPECT_EQ(m_infoHash.size(), 20u);
        m_infoHash.resize(20);
        // The zero byte is added as its own string because a literal would end at it. The parts
        // make 3 + 1 + 1 + 13 + 2 = 20 bytes for the ports used here: 6881 gives the ending "91",
        // 5001 gives "11". A port ending in 90 to 99 would give three digits and 21 bytes.
        m_peerId = "HVX" + std::string(1, '\0') + "\x02" + "recordingpeer" + std::to_string(port % 100 + 10);
    }

    // Needs no lock, as the info hash does not change after construction.
    void GetInfoHash(uint8_t infoHash[20]) override { std::copy(m_infoHash.begin(), m_infoHash.end(), infoHash); }
    AnnounceFigures TakeAnnounceFigures() override {
        std::lock_guard<std::mutex> hold(m_lock);
        AnnounceFigures figures;
        figures.peerId = m_peerId;
        figures.key = "0A1B2C3D";
        figures.port = m_port;
        // Puts "&ip=TBD" into the announce URL, which the "/echo-ip" check depends on.
        figures.findLocalAddress = true;
        figures.left = left;
        return figures;
    }
    void AddConnectStats(uint32_t, uint32_t) override { ++exchanges; }
    bool StopRaised() override { return false; }
    bool PeerToPeerOn() override { return true; }
    ConditionList& Conditions() override { return conditions; }
    void CountFailedAnnounce() override { ++failedAnnounces; }
    // Appends and never clears, so the peers of several replies pile up. A test that wants only
    // those of a later reply must skip the ones it has already seen.
    void EnqueueTrackerPeers(const std::vector<PeerEntry>& peers) override {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const PeerEntry& peer : peers) {
            m_peers.push_back(peer.address + ":" + std::to_string(peer.port));
        }
    }
    void SetExternalAddress(const std::string& address) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_external = address;
    }
    void SetDirectServers(const std::vector<DirectServer>& servers) override {
        std::lock_guard<std::mutex> hold(m_lock);
        for (const DirectServer& server : servers) {
            // Written as "url first..last". A server without a range of its own appears as
            // "0..-1", where -1 means there is no last piece.
            m_servers.push_back(server.url + " " + std::to_string(server.firstPiece) + ".." +
                                std::to_string(server.lastPiece));
        }
    }
    void SetDirectThreshold(uint32_t value) override { threshold = value; }
    void RenewIdentity() override { ++renewals; }
    void CompletionExchanged(bool) override {}
    void RequestStop() override { stopRequested = true; }
    void ReportMessage(const std::string& text) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_messages.push_back(text);
    }
    void Log(const std::string& line) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_log.push_back(line);
    }

    // Hands out a copy made under the lock, so a test can search it while a later announce appends
    // to the original.
    std::vector<std::string> Peers() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_peers;
    }
    std::vector<std::string> Servers() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_servers;
    }
    std::string External() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_external;
    }
    // Matches a whole line, not a part of one. Use LogText to search for a fragment, or to show
    // that it is absent.
    bool Logged(const std::string& line) {
        std::lock_guard<std::mutex> hold(m_lock);
        return std::find(m_log.begin(), m_log.end(), line) != m_log.end();
    }
    bool Reported(const std::string& text) {
        std::lock_guard<std::mutex> hold(m_lock);
        return std::find(m_messages.begin(), m_messages.end(), text) != m_messages.end();
    }
    std::string LogText() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::string all;
        for (const std::string& line : m_log) {
            all += line + "\n";
        }
        return all;
    }

    ConditionList conditions;
    std::atomic<uint32_t> exchanges{0};
    std::atomic<uint32_t> failedAnnounces{0};
    std::atomic<uint32_t> threshold{0};
    std::atomic<uint32_t> renewals{0};
    std::atomic<bool> stopRequested{false};
    int64_t left = 1000;

private:
    // Guards the recorded lists and the external address, which announces write while the test
    // thread may read them. The plain counters are atomics instead.
    std::mutex m_lock;
    std::string m_infoHash;
    std::string m_peerId;
    int32_t m_port;
    std::vector<std::string> m_peers;
    std::vector<std::string> m_servers;
    std::string m_external;
    std::vector<std::string> m_messages;
    std::vector<std::string> m_log;
};

// Milliseconds cut to 32 bits, which wrap after about 49.7 days. Only differences between two
// values mean something, not which one is larger.
uint32_t Now() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// True once no announce of the client runs, within the long wait.
bool Settled(const TrackerClient& client) {
    const auto deadline = std::chrono::steady_clock::now() + kLongWait;
    // Polls every 5 ms and gives the result back instead of failing here, so that each caller can
    // stop its own test with ASSERT_TRUE.
    while (client.RunningAnnounces() > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One client with a single tracker, ready to announce. The list must be set before PickTracker can
// make its entry the current one. The engine is taken by reference and has to outlive the
// Announcer, so tests declare it first.
struct Announcer {
    Announcer(const std::string& tracker, RecordingEngine& engine, DownloaderSettings settings = DownloaderSettings(),
              uint32_t timeoutMs = TrackerClient::kDefaultTimeoutMs)
        : client(transport, timeoutMs) {
        client.SetTrackers({tracker});
        client.Init(engine, settings, Now());
        EXPECT_TRUE(client.PickTracker());
    }
    // Declared before the client, which is built on it: members are destroyed in reverse order, so
    // the client goes while its transport still exists.
    HttpGetAnnounceTransport transport;
    TrackerClient client;
};

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // The bytes are read as unsigned, because a negative char from 0x80 up would index outside the
    // digit table. The letter 's' (0x73) becomes "73", and a 20-byte hash becomes 40 digits.
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

class TrackerAnnounceTest : public ::testing::Test {
protected:
    bool StartScripted() {
        std::string error;
        if (!m_scripted.Start(m_folder.Path(), error)) {
            Unavailable(error);
            return false;
        }
        return true;
    }
    // Takes the info hashes to be served as hex text. An announce for any other hash is refused,
    // which the first test uses for its third engine.
    bool StartOpentracker(const std::vector<std::string>& hashes) {
        std::string error;
        if (!m_opentracker.Start(m_folder.Join("opentracker"), hashes, error)) {
            Unavailable(error);
            return false;
        }
        return true;
    }

    // Declared before the trackers that are started with its path, so it is destroyed after them.
    TestSupport::TempFolder m_folder;
    TestSupport::ScriptedTracker m_scripted;
    TestSupport::Opentracker m_opentracker;
};

TEST_F(TrackerAnnounceTest, EnginesMeetAtOpentrackerAndAStoppedOneLeavesTheSwarm) {
    const std::string hash = "swarm-info-hash-0001";
    const std::string other = "unlisted-info-hash-2";
    if (!StartOpentracker({Hex(hash)})) {
        return;
    }
    // The ports tell the engines apart in the peer lists, since all of them share the address
    // 127.0.0.1.
    RecordingEngine first(hash, 5001), second(hash, 5002), refused(other, 5003);
    Announcer a(m_opentracker.AnnounceUrl(), first), b(m_opentracker.AnnounceUrl(), second),
        c(m_opentracker.AnnounceUrl(), refused);

    a.client.AnnounceIfDue(Now());  // due at once after Init: the started announce
    // The first engine must be registered before the second one announces, or the second one's
    // reply could not name it.
    ASSERT_TRUE(Settled(a.client));
    EXPECT_TRUE(a.client.Started());
    b.client.AnnounceIfDue(Now());
    ASSERT_TRUE(Settled(b.client));
    const std::vector<std::string> seen = second.Peers();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "127.0.0.1:5001"), seen.end()) << ::testing::PrintToString(seen);
    // The number follows the event: 1 for this started announce, and 3 for the stop in the cancel
    // test below.
    EXPECT_TRUE(first.Reported("Connecting to: " + m_opentracker.AnnounceUrl() + " with 1"));
    EXPECT_EQ(first.exchanges, 1u);

    // Returns only when no announce is left running, so no Settled is needed. The stop has to be
    // over before the second engine asks for the peers again.
    a.client.AnnounceStopped(Now());
    EXPECT_EQ(a.client.RunningAnnounces(), 0u);
    b.client.StartAnnounce(kAnnounceNone, Now());
    ASSERT_TRUE(Settled(b.client));
    const std::vector<std::string> after = second.Peers();
    // Drops what the first reply brought. Those entries still hold port 5001 and would hide
    // whether the tracker has removed the stopped engine.
    const std::vector<std::string> last(after.begin() + seen.size(), after.end());
    EXPECT_EQ(std::find(last.begin(), last.end(), "127.0.0.1:5001"), last.end()) << ::testing::PrintToString(last);
    // The second engine finds itself in the new list, which shows that the first one is missing
    // from a real list and not just from an empty one.
    EXPECT_NE(std::find(last.begin(), last.end(), "127.0.0.1:5002"), last.end()) << ::testing::PrintToString(last);
    EXPECT_TRUE(second.conditions.Codes().empty()) << ::testing::PrintToString(second.conditions.Codes());

    // A torrent the tracker does not serve: its text refusal is the "not authorized" condition.
    c.client.AnnounceIfDue(Now());
    ASSERT_TRUE(Settled(c.client));
    EXPECT_TRUE(refused.conditions.Has(kConditionNotAuthorized));
    EXPECT_TRUE(refused.Peers().empty());
}

TEST_F(TrackerAnnounceTest, RepliesOfTheScriptedTracker) {
    if (!StartScripted()) {
        return;
    }
    // One path of the scripted tracker per row, with all that the engine should have received
    // afterwards. The condition numbers match the named constants of the client tests: 1 refused,
    // 2 unreachable, 11 bad data, 12 not authorized, 13 torrent gone, 14 bad request.
    const struct {
        const char* path;
        std::vector<std::string> peers;
        std::vector<uint32_t> conditions;
        std::vector<std::string> servers;
        uint32_t threshold;
        uint32_t renewals;
        // An input, not an expected value: it goes into the settings. With it, status 404 or 410
        // also asks the engine to stop; without it, 404 raises its condition alone.
        bool suppressNoPeer;
        bool stopRequested;
    } cases[] = {
        {"/compact", {"10.0.0.1:6881", "10.0.0.2:51413"}, {}, {}, 0, 0, false, false},
        {"/compact-13", {}, {}, {}, 0, 0, false, false},
        {"/dictionary", {"10.0.0.3:7000", "10.0.0.4:7001"}, {}, {}, 0, 0, false, false},
        {"/no-peers", {}, {11}, {}, 0, 0, false, false},
        {"/not-bencode", {}, {11}, {}, 0, 0, false, false},
        {"/failure-text/Requested%20download%20is%20not%20authorized%20for%20use%20with%20this%20tracker.",
         {},
         {12},
         {},
         0,
         0,
         false,
         false},
        {"/failure-text/key%20did%20not%20match%20key%20supplied%20earlier", {}, {}, {}, 0, 1, false, false},
        {"/failure-text/tracker%20is%20tired", {}, {}, {}, 0, 0, false, false},
        {"/failure-code/100", {}, {12}, {}, 0, 0, false, false},
        {"/failure-code/101", {}, {13}, {}, 0, 0, false, false},
        {"/failure-code/102", {}, {}, {}, 0, 1, false, false},
        {"/failure-code/104", {}, {14}, {}, 0, 0, false, false},
        {"/failure-code/201", {}, {1}, {}, 0, 0, false, false},
        {"/failure-code/999", {}, {}, {}, 0, 0, false, false},
        {"/warning", {"10.0.0.5:6000"}, {}, {}, 0, 0, false, false},
        {"/interval", {}, {}, {}, 0, 0, false, false},
        // Hosts named by a tracker serve pieces only over http or https.
        {"/direct", {}, {}, {"http://10.1.1.1/pieces 0..-1", "http://10.1.1.2/pieces 0..-1"}, 5000, 0, false, false},
        {"/server-list", {}, {}, {"http://10.2.2.1/a 0..9", "https://10.2.2.4/d 30..39"}, 0, 0, false, false},
        {"/status/400", {}, {14}, {}, 0, 0, false, false},
        {"/status/404", {}, {12}, {}, 0, 0, false, false},
        {"/status/404", {}, {12}, {}, 0, 0, true, true},
        {"/status/410", {}, {13}, {}, 0, 0, true, true},
        {"/status/500", {}, {}, {}, 0, 0, false, false},
        // A body beyond the reply limit ends the exchange as soon as the limit is passed: the
        // tracker counts as unreachable.
        {"/huge", {}, {2}, {}, 0, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Each row gets its own engine and client, because the recorder only adds up and a
        // condition or peer of one row would show in the next.
        RecordingEngine engine("scripted-info-hash-1");
        DownloaderSettings settings;
        settings.suppressNoPeerCondition = c.suppressNoPeer;
        Announcer announcer(m_scripted.Url(c.path), engine, settings, kTableTimeoutMs);
        // Started directly and without an event, so neither the schedule nor the started state
        // plays a part in the result.
        announcer.client.StartAnnounce(kAnnounceNone, Now());
        ASSERT_TRUE(Settled(announcer.client));
        EXPECT_EQ(engine.Peers(), c.peers);
        EXPECT_EQ(engine.conditions.Codes(), c.conditions) << engine.LogText();
        EXPECT_EQ(engine.Servers(), c.servers);
        EXPECT_EQ(engine.threshold, c.threshold);
        EXPECT_EQ(engine.renewals, c.renewals);
        EXPECT_EQ(engine.stopRequested, c.stopRequested);
    }
}

// Every server a reply names is compared with those known: a reply naming tens of thousands of
// them would hold the HTTP direct downloader, and so the engine, for seconds at each announce.
// The first 1024 in reply order are taken, as many as one text's ranges may make.
TEST_F(TrackerAnnounceTest, AReplyNamingTensOfThousandsOfServersGivesTheFirst1024) {
    if (!StartScripted()) {
        return;
    }
    RecordingEngine engine("scripted-info-hash-4");
    Announcer announcer(m_scripted.Url("/many-servers"), engine, DownloaderSettings(), kTableTimeoutMs);
    announcer.client.StartAnnounce(kAnnounceNone, Now());
    ASSERT_TRUE(Settled(announcer.client));
    const std::vector<std::string> servers = engine.Servers();
    // Asserted rather than expected, since front and back of an empty list are undefined.
    ASSERT_EQ(servers.size(), 1024u);
    EXPECT_EQ(servers.front(), "http://10.3.0.0/p 0..-1");
    EXPECT_EQ(servers.back(), "http://10.3.3.255/p 0..-1");
    EXPECT_TRUE(engine.conditions.Codes().empty()) << engine.LogText();
}

TEST_F(TrackerAnnounceTest, ReplyDetailsReachTheEngine) {
    if (!StartScripted()) {
        return;
    }
    RecordingEngine engine("scripted-info-hash-2");
    Announcer echo(m_scripted.Url("/echo-ip"), engine);
    echo.client.StartAnnounce(kAnnounceNone, Now());
    ASSERT_TRUE(Settled(echo.client));
    EXPECT_EQ(engine.External(), "127.0.0.1");  // "&ip=TBD" went out as the local address

    Announcer warning(m_scripted.Url("/warning"), engine);
    warning.client.StartAnnounce(kAnnounceNone, Now());
    ASSERT_TRUE(Settled(warning.client));
    // The heading and the tracker's text are two log lines, so each is looked up by itself.
    EXPECT_TRUE(engine.Logged("Warning from tracker: "));
    EXPECT_TRUE(engine.Logged("slow down"));

    // An "interval" in the reply leaves the schedule to the client.
    RecordingEngine scheduled("scripted-info-hash-3");
    Announcer interval(m_scripted.Url("/interval"), scheduled);
    interval.client.AnnounceIfDue(Now());
    ASSERT_TRUE(Settled(interval.client));
    // Three interested peers in an unfinished download give 90 s. With none it would be 60 s, so
    // the result shows that the schedule follows the peers passed here.
    interval.client.ScheduleNext(false, true, false, 0, 3);
    const AnnounceSchedule schedule = interval.client.Schedule();
    EXPECT_EQ(schedule.Interval(), 90000u);
    // The unsigned difference stays right even if the clock wraps between the two times.
    EXPECT_EQ(schedule.NextAnnounce() - schedule.LastAnnounce(), 90000u);
}

TEST_F(TrackerAnnounceTest, ASilentTrackerTimesOutWithoutHoldingUpOtherEngines) {
    if (!StartScripted()) {
        return;
    }
    RecordingEngine stalled("silent-info-hash-001"), other("other-info-hash-0001");
    // Long enough for the working exchange to finish while this one still waits, yet far below
    // kLongWait, so that Settled outlasts it.
    const uint32_t timeoutMs = 4000;
    Announcer silent(m_scripted.Url("/silent"), stalled, DownloaderSettings(), timeoutMs);
    Announcer working(m_scripted.Url("/compact"), other);

    const auto start = std::chrono::steady_clock::now();
    // The silent announce goes first. If the two shared one queue, the working one would be stuck
    // behind it.
    silent.client.AnnounceIfDue(Now());
    working.client.AnnounceIfDue(Now());
    ASSERT_TRUE(Settled(working.client));
    EXPECT_EQ(other.Peers().size(), 2u);
    // The other engine's exchange did not wait for the silent one.
    EXPECT_EQ(silent.client.RunningAnnounces(), 1u);

    ASSERT_TRUE(Settled(silent.client));
    // At least the whole timeout has passed, so the announce ended by running out of time and not
    // by an earlier error.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(timeoutMs));
    EXPECT_TRUE(stalled.conditions.Has(kConditionTrackerUnreachable));
    EXPECT_EQ(stalled.failedAnnounces, 1u);
    EXPECT_FALSE(silent.client.TrackerReachable());
    // A failed started announce is made again as a started one.
    EXPECT_FALSE(silent.client.Started());
    // The log shows the announce URL without the peer id and the key.
    EXPECT_TRUE(stalled.Logged("couldn't connect to tracker: "));
    // The peer id and the key from TakeAnnounceFigures are searched for by their readable parts,
    // which must not turn up anywhere in the log.
    EXPECT_EQ(stalled.LogText().find("recordingpeer"), std::string::npos) << stalled.LogText();
    EXPECT_EQ(stalled.LogText().find("0A1B2C3D"), std::string::npos) << stalled.LogText();
}

TEST_F(TrackerAnnounceTest, ANewerAnnounceAndTheStopCancelASilentOne) {
    if (!StartScripted()) {
        return;
    }
    RecordingEngine engine("silent-info-hash-002");
    // A timeout of ten minutes, so that within the limits of this test only a cancel can end the
    // silent exchange.
    Announcer announcer(m_scripted.Url("/compact"), engine, DownloaderSettings(), 600000);
    TrackerClient& client = announcer.client;
    client.AnnounceIfDue(Now());
    ASSERT_TRUE(Settled(client));
    ASSERT_TRUE(client.Started());
    // The tracker falls silent.
    client.SetTrackers({m_scripted.Url("/silent")});
    // The new list takes effect through a pick, which makes the silent tracker the current one.
    ASSERT_TRUE(client.PickTracker());
    client.StartAnnounce(kAnnounceNone, Now());
    // Taken after the first silent announce has begun, so the measured time covers the cancel by
    // the second announce and the stop.
    const auto start = std::chrono::steady_clock::now();
    client.StartAnnounce(kAnnounceNone, Now());  // waits until the first gave up
    EXPECT_TRUE(engine.Reported("Canceling existing connection attempt"));
    EXPECT_EQ(client.RunningAnnounces(), 1u);
    client.AnnounceStopped(Now());  // bounded by its own waits
    EXPECT_EQ(client.RunningAnnounces(), 0u);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the calls really waited for the silent exchanges. The upper one
    // is far below the ten-minute timeout, so they were cut short.
    EXPECT_GE(took, std::chrono::milliseconds(2500));
    EXPECT_LT(took, std::chrono::seconds(20));
    EXPECT_TRUE(engine.Reported("Connecting to: " + m_scripted.Url("/silent") + " with 3"));
}

TEST_F(TrackerAnnounceTest, AFailedTrackerMakesTheNextOneOfTheListCurrent) {
    if (!StartScripted()) {
        return;
    }
    // Nothing is meant to listen on this free port, so the connection fails without a tracker
    // having to play dead.
    const std::string closed = "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/announce";
    const std::string working = m_scripted.Url("/compact");
    RecordingEngine engine("failover-info-hash-1");
    HttpGetAnnounceTransport transport;
    TrackerClient client(transport);
    client.SetTrackers({closed, working});
    client.Init(engine, DownloaderSettings(), Now());
    // The pick is random, so it is repeated until the closed tracker is current. With two entries,
    // 100 tries all but rule out a miss, and the assert after the loop confirms the result.
    for (int attempt = 0; attempt < 100 && client.CurrentTracker() != closed; ++attempt) {
        ASSERT_TRUE(client.PickTracker());
    }
    ASSERT_EQ(client.CurrentTracker(), closed);
    client.StartAnnounce(kAnnounceNone, Now());
    ASSERT_TRUE(Settled(client));
    // Checked before the retries below, which may hit the closed tracker again and raise the
    // count.
    EXPECT_EQ(engine.failedAnnounces, 1u);
    EXPECT_TRUE(engine.conditions.Has(kConditionTrackerUnreachable));
    EXPECT_TRUE(engine.Logged("New tracker:"));
    // Each failure shuffles the list again; the working tracker comes up within a few tries.
    for (int attempt = 0; attempt < 30 && engine.Peers().empty(); ++attempt) {
        client.StartAnnounce(kAnnounceNone, Now());
        ASSERT_TRUE(Settled(client));
    }
    // The loop ends at the first reply with peers, so exactly the two of one "/compact" reply are
    // recorded.
    EXPECT_EQ(engine.Peers().size(), 2u);
    // The successful exchange has taken back the condition that the failed one raised.
    EXPECT_FALSE(engine.conditions.Has(kConditionTrackerUnreachable));
    EXPECT_TRUE(client.TrackerReachable());

    // A list of one: the same tracker again.
    RecordingEngine lonely("failover-info-hash-2");
    Announcer one(closed, lonely);
    one.client.StartAnnounce(kAnnounceNone, Now());
    ASSERT_TRUE(Settled(one.client));
    EXPECT_EQ(one.client.CurrentTracker(), closed);
    EXPECT_TRUE(lonely.conditions.Has(kConditionTrackerUnreachable));
}

TEST(TrackerClientList, AnEmptyListPicksNoTracker) {
    HttpGetAnnounceTransport transport;
    TrackerClient client(transport);
    // Neither Init nor an engine is needed to pick, and the failed pick leaves the current tracker
    // empty.
    EXPECT_FALSE(client.PickTracker());
    EXPECT_EQ(client.CurrentTracker(), "");
}

}  // namespace
