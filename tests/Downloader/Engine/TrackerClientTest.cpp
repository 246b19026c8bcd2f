/*
 * Checks the parts of the tracker client that need no network: building and masking the announce
 * URL, reading a reply, choosing a tracker and timing the announces. A reply goes through two
 * steps: ParseReply turns the bytes into a TrackerReply, then CheckReply says whether it is
 * unusable and fills ReplyActions with conditions, log lines and the wish for a new identity. The
 * schedule is given its time as an argument, so its tests set the clock themselves and never wait.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Engine/TrackerClient.h"

namespace {

// Mixes bytes that must be escaped with some that must not: 0x34, 0x56 and 0x78 are the characters
// "4Vx" and stay as they are, the space becomes %20, and the slash is left alone.
const uint8_t kInfoHash[20] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 'a', 'b',
                               'c',  'd',  'e',  'f',  'g',  'h',  'i',  'j',  ' ', '/'};

AnnounceFigures Figures() {
    AnnounceFigures figures;
    figures.peerId = "-HX0100-secretpeerid";
    // The '&' would end the parameter if it went out raw, and 0x01 is not printable. Both have to
    // appear escaped, as "k3y%26%01xyz".
    figures.key = "k3y&\x01xyz";
    figures.port = 6881;
    figures.left = 1000;
    return figures;
}

std::string Compact(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(TrackerAnnounceUrl, CarriesEveryKeyInOrderAndEndsWithTheEvent) {
    AnnounceFigures figures = Figures();
    // The two times give "1,70000,square,10,100": a count, the first time and its square, then the
    // difference of 10 and its square.
    figures.connect.Add(70000, 70010);  // the square wraps in 32 bits
    figures.findLocalAddress = true;
    figures.noReach = true;
    // Only the low 32 bits are sent, so 2^32 + 5 appears as "httpdownloaded=5".
    figures.httpBytes = (uint64_t(1) << 32) + 5;
    // Comes out as the eighth number of "stats".
    figures.failedAnnounces = 2;
    const std::string url =
        Tracker::BuildAnnounceUrl("http://t.example/announce", kInfoHash, figures, kAnnounceStarted);
    // Multiplied as unsigned, where the wrap is well defined: 4900000000 - 4294967296 = 605032704.
    const std::string square = std::to_string(uint32_t(70000u * 70000u));
    EXPECT_EQ(url,
              "http://t.example/announce?info_hash=%124Vx%9A%BC%DE%F0abcdefghij%20/"
              "&peer_id=-HX0100-secretpeerid&key=k3y%26%01xyz&port=6881&connectstats=1,70000," +
                  square +
                  ",10,100&ip=TBD&shroud=1&uploaded=0&downloaded=0&httpdownloaded=5&left=1000"
                  "&stats=3,0,0,0,0,0,0,2,0,0,0,0,0,0,0,0&compact=1&event=started");
    const struct {
        AnnounceEvent event;
        const char* ending;
    } endings[] = {{kAnnounceNone, "&compact=1"},
                   {kAnnounceCompleted, "&compact=1&event=completed"},
                   {kAnnounceStopped, "&compact=1&event=stopped"}};
    for (const auto& e : endings) {
        const std::string other = Tracker::BuildAnnounceUrl("http://t/a", kInfoHash, Figures(), e.event);
        // Compares only the tail of the URL. For an announce without an event this shows that
        // nothing follows "&compact=1".
        EXPECT_EQ(other.substr(other.size() - std::string(e.ending).size()), e.ending) << e.event;
    }
}

TEST(TrackerAnnounceUrl, LogFormHidesPeerIdAndKey) {
    const std::string url = Tracker::BuildAnnounceUrl("http://t.example/announce", kInfoHash, Figures(), kAnnounceNone);
    const std::string masked = Tracker::MaskAnnounceUrl(url);
    EXPECT_EQ(masked.find("secretpeerid"), std::string::npos) << masked;
    EXPECT_EQ(masked.find("k3y"), std::string::npos) << masked;
    EXPECT_NE(masked.find("&peer_id=*&key=*&port=6881"), std::string::npos) << masked;
    EXPECT_NE(masked.find("?info_hash=%124Vx"), std::string::npos) << masked;
    // The key is found right after the '?' as well, and its value may run to the end of the text.
    EXPECT_EQ(Tracker::MaskAnnounceUrl("http://t/a?key=abc"), "http://t/a?key=*");
}

TEST(TrackerAnnounceUrl, IpMarkerBecomesTheLocalAddress) {
    // Both markers are replaced, and the text after them stays, here the next parameter and the "
    // HTTP/1.0" of the request line.
    EXPECT_EQ(Tracker::ReplaceIpParameter("GET /a?x=1&ip=TBD&y=2&ip=TBD HTTP/1.0", "10.0.0.7"),
              "GET /a?x=1&ip=10.0.0.7&y=2&ip=10.0.0.7 HTTP/1.0");
    EXPECT_EQ(Tracker::ReplaceIpParameter("GET /a?x=1", "10.0.0.7"), "GET /a?x=1");
}

// One reply body, what parsing and checking it gives.
struct ReplyCase {
    const char* name;
    std::string body;
    // The expected result of CheckReply: true means the reply gives nothing to work with, even
    // where no condition is raised.
    bool unusable;
    std::vector<uint32_t> conditions;
    bool newIdentity;
    size_t peers;
    size_t servers;
};

TEST(TrackerReplies, ParseAndCheck) {
    // Six bytes per peer, four for the address and two for the port with the high byte first:
    // 0x1a, 0xe1 is 6881, and 0, 80 is 80.
    const std::string twoPeers = Compact({127, 0, 0, 1, 0x1a, 0xe1, 10, 0, 0, 2, 0, 80});
    const std::vector<ReplyCase> cases = {
        {"compact peers", "d5:peers12:" + twoPeers + "e", false, {}, false, 2, 0},
        {"13 compact bytes", "d5:peers13:" + twoPeers + "xe", false, {}, false, 0, 0},
        {"peer dictionaries", "d5:peersld2:ip8:10.0.0.14:porti80eei5ed2:ip8:10.0.0.2eee", false, {}, false, 2, 0},
        {"no peers", "d8:intervali1800ee", true, {kConditionTrackerBadData}, false, 0, 0},
        {"not a dictionary", "li1ee", true, {kConditionTrackerBadData}, false, 0, 0},
        {"truncated", "d5:peers", true, {kConditionTrackerBadData}, false, 0, 0},
        {"empty", "", true, {kConditionTrackerBadData}, false, 0, 0},
        {"unknown failure text", "d14:failure reason5:later5:peers0:e", true, {}, false, 0, 0},
        {"not authorized text",
         "d14:failure reason63:Requested download is not authorized for use with this tracker.e",
         true,
         {kConditionNotAuthorized},
         false,
         0,
         0},
        {"key mismatch text", "d14:failure reason38:key did not match key supplied earliere", true, {}, true, 0, 0},
        {"code 100", "d14:failure reasoni100ee", true, {kConditionNotAuthorized}, false, 0, 0},
        {"code 101", "d14:failure reasoni101ee", true, {kConditionTorrentGone}, false, 0, 0},
        {"code 102", "d14:failure reasoni102ee", true, {}, true, 0, 0},
        {"code 104", "d14:failure reasoni104ee", true, {kConditionBadRequest}, false, 0, 0},
        {"code 201", "d14:failure reasoni201ee", true, {kConditionTrackerRefused}, false, 0, 0},
        {"code 999", "d14:failure reasoni999ee", true, {}, false, 0, 0},
        {"warning", "d7:warning4:slow5:peers0:e", false, {}, false, 0, 0},
        {"direct",
         "d6:directd9:thresholdi5000e3:url34:http://10.0.0.[1-3]/pieces|ftp://xe5:peers0:e",
         false,
         {},
         false,
         0,
         3},
        {"server list",
         "d11:server listld5:begini0e3:endi9e3:url10:http://a/pe"
         "d5:begini1e3:url10:http://b/pe"
         "d5:begini0e3:endi9e3:url10:file:///ete"
         "i7ee5:peers0:e",
         false,
         {},
         false,
         0,
         1},
    };
    for (const ReplyCase& c : cases) {
        TrackerReply reply = Tracker::ParseReply(c.body.data(), c.body.size());
        ReplyActions actions;
        EXPECT_EQ(Tracker::CheckReply(reply, c.body, false, actions), c.unusable) << c.name;
        EXPECT_EQ(actions.conditions, c.conditions) << c.name;
        EXPECT_EQ(actions.newIdentity, c.newIdentity) << c.name;
        EXPECT_EQ(reply.peers.size(), c.peers) << c.name;
        EXPECT_EQ(reply.servers.size(), c.servers) << c.name;
    }
}

TEST(TrackerReplies, FieldsOfAUsableReply) {
    const std::string body = "d6:directd9:thresholdi4294967396e3:url9:http://h/e2:ip7:1.2.3.45:peers6:" +
                             Compact({127, 0, 0, 1, 0x1a, 0xe1}) +
                             "11:server listld5:begini2e3:endi4e3:url9:https://se" + "e7:warning4:slowe";
    TrackerReply reply = Tracker::ParseReply(body.data(), body.size());
    ASSERT_FALSE(reply.badData);
    EXPECT_EQ(reply.threshold, 100u);  // the low 32 bits
    EXPECT_EQ(reply.externalAddress, "1.2.3.4");
    ASSERT_EQ(reply.peers.size(), 1u);
    EXPECT_EQ(reply.peers[0].address, "127.0.0.1");
    EXPECT_EQ(reply.peers[0].port, 6881);
    ASSERT_EQ(reply.servers.size(), 2u);
    EXPECT_EQ(reply.servers[0].url, "http://h/");
    // A server from "direct" carries no range and gets -1 as its last piece, unlike the server
    // list entry below with 2 to 4.
    EXPECT_EQ(reply.servers[0].lastPiece, -1);
    EXPECT_EQ(reply.servers[1].url, "https://s");
    EXPECT_EQ(reply.servers[1].firstPiece, 2);
    EXPECT_EQ(reply.servers[1].lastPiece, 4);
    ReplyActions actions;
    EXPECT_FALSE(Tracker::CheckReply(reply, body, false, actions));
    EXPECT_EQ(actions.logLines, (std::vector<std::string>{"Warning from tracker: ", "slow"}));
    // CheckReply moves the warning into the log lines and so changes the reply it is given.
    EXPECT_TRUE(reply.warningText.empty());
}

TEST(TrackerReplies, BadDataWhileStoppingRaisesNothing) {
    TrackerReply reply = Tracker::ParseReply("x", 1);
    ReplyActions actions;
    // The third argument says that the client is stopping. The reply still counts as unusable, but
    // the condition that the same bad data raises otherwise is left out.
    EXPECT_TRUE(Tracker::CheckReply(reply, "x", true, actions));
    EXPECT_TRUE(actions.conditions.empty());
    EXPECT_TRUE(actions.logLines.empty());
}

TEST(TrackerReplies, StatusConditions) {
    EXPECT_EQ(Tracker::StatusCondition(400), kConditionBadRequest);
    EXPECT_EQ(Tracker::StatusCondition(404), kConditionNotAuthorized);
    EXPECT_EQ(Tracker::StatusCondition(410), kConditionTorrentGone);
    // Zero means that the status has no condition of its own, which holds for a success as well as
    // for a server error.
    EXPECT_EQ(Tracker::StatusCondition(500), 0u);
    EXPECT_EQ(Tracker::StatusCondition(200), 0u);
}

TEST(TrackerList, PicksFromTheListAndRefusesAnEmptyOne) {
    std::vector<std::string> one = {"http://only/announce"};
    std::string current;
    ASSERT_TRUE(Tracker::PickTracker(one, current));
    EXPECT_EQ(current, "http://only/announce");
    ASSERT_TRUE(Tracker::PickTracker(one, current));
    EXPECT_EQ(current, "http://only/announce");
    std::vector<std::string> none;
    current = "kept";
    EXPECT_FALSE(Tracker::PickTracker(none, current));
    // A failed pick must not touch the current tracker.
    EXPECT_EQ(current, "kept");
    std::vector<std::string> three = {"a", "b", "c"};
    bool seen[3] = {};
    // The pick is random. If each of the three is equally likely, the chance of missing one in 200
    // picks is negligible.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(Tracker::PickTracker(three, current));
        seen[current[0] - 'a'] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2]);
}

// The schedule on a fake millisecond clock that starts near the wrap.
TEST(AnnounceScheduleClock, StartedFirstThenIntervalsFromTheInterestedPeers) {
    // Lies 4096 ms before the wrap, so start + 60000 is 55904 and smaller than start. Comparing
    // the times with a plain less-than would give wrong answers here.
    const uint32_t start = 0xFFFFF000u;
    AnnounceSchedule schedule;
    schedule.Init(start, false);
    AnnounceEvent event = kAnnounceNone;
    ASSERT_TRUE(schedule.TakeDue(start, event));
    EXPECT_EQ(event, kAnnounceStarted);
    // Sets the time from which ScheduleNext counts, which is why each row expects start plus its
    // interval.
    schedule.Began(start);
    // While downloading, the interested peers decide: 0, 3 and 30 give 60, 90 and 600 s. Once
    // finished, the connections do: 4 give 120 s and 40 give 300 s. With peer-to-peer off it is
    // 600 s, and the rows with profile1 set give 1500 s.
    const struct {
        bool profile1, peerToPeerOn, finished;
        uint32_t connections, interested, interval;
    } cases[] = {
        {false, true, false, 0, 0, 60000},    {false, true, false, 3, 3, 90000},   {false, true, false, 30, 30, 600000},
        {true, true, false, 30, 30, 1500000}, {false, true, true, 4, 0, 120000},   {false, true, true, 40, 0, 300000},
        {false, false, false, 0, 0, 600000},  {true, false, false, 0, 0, 1500000},
    };
    for (const auto& c : cases) {
        schedule.ScheduleNext(c.profile1, c.peerToPeerOn, c.finished, c.connections, c.interested);
        EXPECT_EQ(schedule.Interval(), c.interval) << c.connections;
        EXPECT_EQ(schedule.NextAnnounce(), start + c.interval);
    }
    // Brings back 90 s after the last row's 1500 s, so that the two calls below test the last
    // millisecond before the time and the time itself.
    schedule.ScheduleNext(false, true, false, 3, 3);
    EXPECT_FALSE(schedule.TakeDue(start + 89999, event));
    ASSERT_TRUE(schedule.TakeDue(start + 90000, event));
    EXPECT_EQ(event, kAnnounceNone);
}

TEST(AnnounceScheduleClock, FailedStartRetriesAfterFiveMinutesAndSuppressDelays) {
    AnnounceSchedule schedule;
    // The true delays the first announce by 3 s, from 1000 to 4000. With false it is due at once,
    // as in the test above.
    schedule.Init(1000, true);
    AnnounceEvent event = kAnnounceNone;
    EXPECT_FALSE(schedule.TakeDue(3999, event));
    ASSERT_TRUE(schedule.TakeDue(4000, event));
    schedule.Began(4000);
    // Has two effects: the next interval is 300 s instead of the 60 s for no interested peers, so
    // 4000 becomes 304000, and the event due then is started again.
    schedule.ClearStarted();  // the started announce failed
    schedule.ScheduleNext(false, true, false, 0, 0);
    EXPECT_EQ(schedule.NextAnnounce(), 304000u);
    EXPECT_FALSE(schedule.TakeDue(303999, event));
    ASSERT_TRUE(schedule.TakeDue(304000, event));
    EXPECT_EQ(event, kAnnounceStarted);
    schedule.Began(304000);
    // Makes an announce due at once, only 6 s after the last one began. It carries no event,
    // because the started one has not been cleared this time.
    schedule.AnnounceNow(310000);
    ASSERT_TRUE(schedule.TakeDue(310000, event));
    EXPECT_EQ(event, kAnnounceNone);
}

}  // namespace
