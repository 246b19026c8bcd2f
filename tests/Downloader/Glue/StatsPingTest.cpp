// The stats ping and the download report against stats trackers on loopback: the exact request
// targets they receive, which tracker a locale selects, and pings and reports sent at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Glue/StatsReceiver.h"
#include "Glue/DownloadReport.h"
#include "Glue/DownloaderUtil.h"
#include "Glue/StatsPing.h"
#include "Shared/SystemIdentity.h"
#include "System/URL/UrlServerFixture.h"

namespace {

using namespace Tracker;
using TestSupport::StatsReceiver;

// Percent-decoding of a query value.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the percent sign; a cut one at the end is copied as
        // it stands. "%41b" gives "Ab": 0x41 is 65, i moves on by 2, and the loop's own step
        // reaches the "b". A plus sign is not turned into a space.
        if (text[i] == '%' && i + 2 < text.size()) {
            out += char(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The target with the peer id's value replaced by "<id>", after checking that it decodes to the
// process's stats peer id.
std::string WithoutPeerId(const std::string& target) {
    const std::string mark = "&peer_id=";
    const size_t begin = target.find(mark);
    // A target without the parameter comes back unchanged, so the comparison with the expected
    // targets shows it whole.
    if (begin == std::string::npos) {
        return target;
    }
    const size_t valueBegin = begin + mark.size();
    // The value runs up to the next "&", so another parameter has to follow it, as the key does in
    // the expected targets. An "&" inside the id must arrive escaped, or the value would end early
    // and fail the check.
    const size_t end = target.find('&', valueBegin);
    EXPECT_EQ(Unescape(target.substr(valueBegin, end - valueBegin)), Downloader::GetStatsPeerId());
    return target.substr(0, valueBegin) + "<id>" + target.substr(end);
}

// Keeps the order of arrival, which the comparisons therefore check too.
std::vector<std::string> WithoutPeerIds(const std::vector<std::string>& targets) {
    std::vector<std::string> out;
    for (const std::string& target : targets) {
        out.push_back(WithoutPeerId(target));
    }
    return out;
}

// The first of the two requests that make up a ping. It alone carries the stats text, and reports
// 0 downloaded and 1 left.
std::string Started(const std::string& stats) {
    return "/announce?info_hash=TESTDUNMORALSTATPING&peer_id=<id>&key=" + Downloader::GetStatsKey() +
           "&port=3724&uploaded=0&downloaded=0&left=1&event=started&stats=" + stats;
}

// The second request of a ping, with the two numbers swapped to 1 downloaded and 0 left and no
// stats text.
std::string Stopped() {
    return "/announce?info_hash=TESTDUNMORALSTATPING&peer_id=<id>&key=" + Downloader::GetStatsKey() +
           "&port=3724&uploaded=0&downloaded=1&left=0&event=stopped";
}

class StatsPingTest : public TestSupport::UrlServerTest {
protected:
    void SetUp() override {
        UrlServerTest::SetUp();
        // These settings belong to the process, not to the test. The tracker has to be cleared
        // because a region once chosen is kept when a later locale is set.
        SetStatsTracker(kStatsNone);
        SetStatsApplication("");
        SetStatsVersion("");
        SetStatsLocale("");
    }

    // Points a region's endpoint at a new receiver.
    bool Receive(StatsReceiver& receiver, StatsRegion region, const std::string& name) {
        // On false the test has already been marked through Unavailable, and the caller only has
        // to return.
        std::string error;
        if (!receiver.Start(folder().Path(), name, error)) {
            Unavailable(error);
            return false;
        }
        // Comes after the start, since the receiver's address is used from here on by every ping
        // to that region.
        SetStatsEndpoint(region, receiver.Url());
        return true;
    }

    // What the installer sets at the start of an install.
    static void StartOfInstall(const std::string& locale) {
        SetStatsApplication("QKTV");
        // Also selects the region, provided none is chosen yet, which SetUp sees to.
        SetStatsLocale(locale);
        SetStatsVersion("27");
    }
};

TEST_F(StatsPingTest, TheInstallsPingsArriveAsTheirTargets) {
    StatsReceiver us;
    if (!Receive(us, kStatsUs, "us")) {
        return;
    }
    StartOfInstall("enUS");
    // Each send has finished both its requests when it returns, so four sends leave eight requests
    // in this order. An error of 0 is left out of the text, while -7 appears as "err=-7".
    SendStatsPing(0, 0, 0);
    SendStatsMessage("b,0");
    SendStatsPing(2, 1, 0);
    SendStatsPing(2, 2, -7);
    const std::string stats = "app=QKTV,ver=27,lang=enUS";
    const std::vector<std::string> expected = {
        Started(stats + ",stg=0,sta=0"),
        Stopped(),
        Started(stats + ",msg=b,0"),
        Stopped(),
        Started(stats + ",stg=2,sta=1"),
        Stopped(),
        Started(stats + ",stg=2,sta=2,err=-7"),
        Stopped(),
    };
    EXPECT_EQ(WithoutPeerIds(us.Requests()), expected);
}

TEST_F(StatsPingTest, TheStatsPeerIdIsRandomNotTheMachines) {
    const std::string peerId = Downloader::GetStatsPeerId();
    ASSERT_EQ(peerId.size(), 20u);
    uint8_t machine[16];
    if (GetMachineId(machine)) {
        // Ten bytes in hexadecimal are 20 characters, the length of the peer id, so the two texts
        // could really be equal. Where the machine has no identifier to read, this comparison is
        // left out.
        EXPECT_NE(peerId, Downloader::HexEncode(machine, 10));
    }
    // Not made of hexadecimal digits, as a machine identifier's text would be (a 2^-75 chance
    // that twenty random characters are).
    EXPECT_NE(peerId.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(StatsPingTest, TheFirstLocaleChoosesTheTracker) {
    struct Case {
        const char* locale;
        StatsRegion region;
    };
    // The whole locale counts, not just the language: esMX goes to the US and esES to the EU.
    // Letter case does not matter, as ENus shows, but a fifth letter makes the locale unknown.
    const Case cases[] = {
        {"enUS", kStatsUs}, {"esMX", kStatsUs},   {"deDE", kStatsEu}, {"enGB", kStatsEu},    {"esES", kStatsEu},
        {"frFR", kStatsEu}, {"ruRU", kStatsEu},   {"koKR", kStatsKr}, {"zhCN", kStatsCn},    {"zhTW", kStatsTw},
        {"ENus", kStatsUs}, {"plPL", kStatsNone}, {"", kStatsNone},   {"enUSx", kStatsNone},
    };
    for (const Case& c : cases) {
        // Without this the region of the first case would stay for all the others.
        SetStatsTracker(kStatsNone);
        SetStatsLocale(c.locale);
        EXPECT_EQ(GetStatsTracker(), c.region) << c.locale;
    }
    SetStatsTracker(kStatsNone);
    SetStatsLocale("koKR");
    // A second locale replaces the text but not the tracker already chosen.
    SetStatsLocale("deDE");
    EXPECT_EQ(GetStatsTracker(), kStatsKr);
    EXPECT_EQ(GetStatsLocale(), "deDE");
}

TEST_F(StatsPingTest, TextsAreCutToTheirBuffers) {
    SetStatsApplication(std::string(300, 'a'));
    // Of the 300 characters the first 259 are kept and the rest dropped.
    EXPECT_EQ(GetStatsApplication(), std::string(259, 'a'));
}

CReportParameter SampleReport(const std::string& locale) {
    CReportParameter report;
    report.SetProductInfo("QKEN", "27", locale);
    // Clears the numbers but keeps the product texts, so it may follow SetProductInfo; the values
    // below must come after it.
    report.Reset();
    report.bj = 1;
    report.nbj = 3;
    report.bn = 0;
    report.upnp = 2;
    report.dev = "Gateway Model 2000 Extra!";  // 25 characters
    // The three large byte counts are above 4294967296, so a cut to 32 bits would change the
    // report's text.
    report.up = 5000000000ull;
    report.dn = 7000000000ull;
    report.dnp2p = 6000000000ull;
    report.dnb = 11;
    report.dni = 12;
    report.upi = 13;
    report.upb = 14;
    report.badCount = 2;
    report.badFlags[1] = 1;
    report.badFlags[3] = 1;
    report.ti = "0123456789ABCDEF0123456789ABCDEF01234567";
    report.startTime = 1000;
    report.completionTime = 1300;
    report.endTime = 1360;
    return report;
}

TEST_F(StatsPingTest, TheReportTextHoldsTheRunsValues) {
    CReportParameter report = SampleReport("enUS");
    // The device name is cut to its first 20 characters, ending in the "E" of "Extra!", and then
    // escaped. The value dnd is derived: 7000000000 - 6000000000 = 1000000000.
    const std::string head =
        "bg,0,bj,1,nbj,3,bn,0,upnp,2,dev,Gateway%20Model%202000%20E,dn,7000000000,dnp2p,6000000000,"
        "dnd,1000000000,dnb,11,dni,12,up,5000000000,upi,13,upb,14,";
    const std::string tail = "ti,0123456789ABCDEF0123456789ABCDEF01234567";
    // The value bad joins the count and the flags: 2 * 65536 + 2 + 8 = 131082, flag 1 giving 2 and
    // flag 3 giving 8. The times are differences: td is 1300 - 1000 = 300 and ts is 1360 - 1300 =
    // 60. Without a speed sample the fields mnsp and mxsp are absent.
    EXPECT_EQ(BuildDownloadReportText(report), head + "bad,131082,td,300,ts,60," + tail);

    report.AddSpeedSample(900);  // the first sample is the smallest and the largest so far
    EXPECT_EQ(BuildDownloadReportText(report), head + "mnsp,900,mxsp,900,bad,131082,td,300,ts,60," + tail);
    report.AddSpeedSample(400);
    report.AddSpeedSample(1200);
    // With no completion time td runs to the end, 1360 - 1000 = 360, and ts is 0.
    report.completionTime = 0;  // not completed: all of the run was downloading
    report.badCount = 0;
    report.badFlags[1] = report.badFlags[3] = 0;
    EXPECT_EQ(BuildDownloadReportText(report), head + "mnsp,400,mxsp,1200,bad,0,td,360,ts,0," + tail);

    report.Reset();  // a new run keeps the texts and the hash
    EXPECT_EQ(BuildDownloadReportText(report),
              "bg,0,bj,0,nbj,0,bn,-1,upnp,-1,dev,Gateway%20Model%202000%20E,dn,0,dnp2p,0,dnd,0,dnb,0,dni,0,up,0,upi,0,"
              "upb,0,bad,0,td,0,ts,0," +
                  tail);
}

TEST_F(StatsPingTest, AReportGoesToItsLocalesTrackerAndLeavesThePingsState) {
    StatsReceiver us;
    StatsReceiver eu;
    if (!Receive(us, kStatsUs, "us") || !Receive(eu, kStatsEu, "eu")) {
        return;
    }
    StartOfInstall("deDE");
    const CReportParameter report = SampleReport("enUS");
    // Sent before the ping on purpose: had the report left its application or region behind, the
    // ping would go to the US tracker as QKEN.
    BuildDownloadReport(report);
    SendStatsPing(0, 0, 0);

    const std::vector<std::string> reported = {
        Started("app=QKEN,ver=27,lang=enUS,msg=" + BuildDownloadReportText(report)), Stopped()};
    EXPECT_EQ(WithoutPeerIds(us.Requests()), reported);
    EXPECT_EQ(WithoutPeerIds(eu.Requests()),
              (std::vector<std::string>{Started("app=QKTV,ver=27,lang=deDE,stg=0,sta=0"), Stopped()}));
    EXPECT_EQ(GetStatsApplication(), "QKTV");
    EXPECT_EQ(GetStatsTracker(), kStatsEu);
}

TEST_F(StatsPingTest, WithoutARegionOrAStartNothingIsSent) {
    StatsReceiver us;
    if (!Receive(us, kStatsUs, "us")) {
        return;
    }
    StartOfInstall("plPL");
    SendStatsPing(0, 0, 0);
    EXPECT_TRUE(us.Requests().empty());

    CReportParameter report = SampleReport("enUS");
    // A report without a start time belongs to no run and is not sent; one without product
    // information is not sent either.
    report.startTime = 0;
    BuildDownloadReport(report);
    CReportParameter noTexts = SampleReport("enUS");
    noTexts.productInfo = 0;
    BuildDownloadReport(noTexts);
    EXPECT_TRUE(us.Requests().empty());

    BuildDownloadReport(SampleReport("enUS"));  // selects us for itself only
    // One report makes two requests, started and stopped.
    EXPECT_EQ(us.Requests().size(), 2u);
    EXPECT_EQ(GetStatsTracker(), kStatsNone);
}

TEST_F(StatsPingTest, AnUnreachableOrUnusableTrackerEndsThePing) {
    StartOfInstall("enUS");
    const std::string refused = "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/announce";
    // A refused connection completes the request with nothing; a scheme the engine cannot speak
    // never starts one, so nothing is waited for.
    TrackerHttpDataDownloadCallBack toRefused;
    // The result says that the request was begun and is over, not that it was answered; the empty
    // response tells the refusal.
    EXPECT_TRUE(toRefused.Exchange(refused));
    EXPECT_TRUE(toRefused.Response().empty());
    TrackerHttpDataDownloadCallBack toGopher;
    EXPECT_FALSE(toGopher.Exchange("gopher://127.0.0.1/announce"));
    // The ping over either ends, its requests done or never begun.
    SetStatsEndpoint(kStatsUs, refused);
    // Nothing is compared after these two pings: the test passes if both return instead of waiting
    // for an answer.
    SendStatsPing(0, 0, 0);
    SetStatsEndpoint(kStatsUs, "gopher://127.0.0.1/announce");
    SendStatsPing(0, 0, 0);
}

// Pings of the install and reports of sessions at the same time: each request carries the values
// of its own sender and goes to its own sender's tracker.
TEST_F(StatsPingTest, PingsAndReportsSentAtOnceKeepTheirOwnValues) {
    StatsReceiver us;
    StatsReceiver eu;
    if (!Receive(us, kStatsUs, "us") || !Receive(eu, kStatsEu, "eu")) {
        return;
    }
    StartOfInstall("deDE");
    constexpr int kRounds = 15;
    std::thread pinger([] {
        for (int i = 0; i < kRounds; ++i) {
            SendStatsPing(1, i, 0);
        }
    });
    std::thread reporter([] {
        const CReportParameter report = SampleReport("enUS");
        for (int i = 0; i < kRounds; ++i) {
            BuildDownloadReport(report);
        }
    });
    pinger.join();
    reporter.join();
    const std::vector<std::string> atEu = eu.Requests();
    const std::vector<std::string> atUs = us.Requests();
    // Each tracker gets 15 pings or reports of two requests each, 30 in all.
    ASSERT_EQ(atEu.size(), 2u * kRounds);
    ASSERT_EQ(atUs.size(), 2u * kRounds);
    // Each tracker has a single sender here, so its pairs do not mix: even positions hold the
    // started requests, the only ones with a stats text.
    for (size_t i = 0; i < atEu.size(); i += 2) {
        EXPECT_NE(atEu[i].find("&stats=app=QKTV,ver=27,lang=deDE,stg=1,sta="), std::string::npos) << atEu[i];
    }
    for (size_t i = 0; i < atUs.size(); i += 2) {
        EXPECT_NE(atUs[i].find("&stats=app=QKEN,ver=27,lang=enUS,msg=bg,"), std::string::npos) << atUs[i];
    }
}

}  // namespace
