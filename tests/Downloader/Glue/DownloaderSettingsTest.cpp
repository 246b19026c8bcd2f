/*
 * Applies speed profiles to DownloaderSettings objects and checks what comes out.
 * ApplyProfileToEngine reads the mode flags in the settings, a profile and a dictionary of text
 * overrides; its results go to the settings, to the limit passed by reference and to the shared
 * sizes that GetBufferSizes returns. Those sizes outlive the call, so the test that opens a real
 * socket ends by applying an empty dictionary. It reads the socket's buffers through the ss
 * program.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "Glue/DownloaderSettings.h"
#include "Swarm/NetConn.h"
#include "System/URL/HttpServers.h"

namespace {

TEST(DownloaderSettings, ProfilesWithAnEmptyDictionary) {
    // For the normal profile, high capacity alone raises maxUploads from 20 to 100 and maxAllowIn
    // from 55 to 1000, and sets an upload limit of 10000. With multi-connection added, maxAllowIn
    // is 100 and connectionsPerPeer 75. The background row has both flags set and still expects 2
    // uploads, no upload limit and one connection.
    struct Row {
        SpeedProfile profile;
        bool highCapacity, multiConnection;
        uint32_t minUploads, maxUploads, maxAllowIn, maxRequests, requestBacklog, uploadLimitKb, connectionsPerPeer;
        int32_t receive, send;
    } table[] = {
        {kProfileNormal, false, false, 4, 20, 55, 200, 5, 0, 1, 8192, 32768},
        {kProfileNormal, true, false, 4, 100, 1000, 200, 5, 10000, 1, 8192, 32768},
        {kProfileNormal, false, true, 4, 100, 100, 200, 5, 0, 75, 8192, 32768},
        {kProfileNormal, true, true, 4, 100, 100, 200, 5, 10000, 75, 8192, 32768},
        {kProfileBackground, true, true, 2, 2, 20, 8, 2, 0, 1, 3072, 3072},
        {kProfileFast, true, false, 4, 100, 100, 200, 10, 0, 1, 8192, 32768},
    };
    for (const Row& row : table) {
        DownloaderSettings settings;
        settings.highCapacityMode = row.highCapacity;
        settings.multiConnectionMode = row.multiConnection;
        // An arbitrary value that no profile sets, so any write to the limit would show below.
        uint32_t limit = 77;
        ApplyProfileToEngine(settings, limit, row.profile, SpeedDictionary());
        EXPECT_EQ(settings.minUploads, row.minUploads) << row.profile;
        EXPECT_EQ(settings.maxUploads, row.maxUploads) << row.profile;
        EXPECT_EQ(settings.maxAllowIn, row.maxAllowIn) << row.profile;
        EXPECT_EQ(settings.maxRequests, row.maxRequests) << row.profile;
        EXPECT_EQ(settings.requestBacklog, row.requestBacklog) << row.profile;
        EXPECT_EQ(settings.uploadLimitKb, row.uploadLimitKb) << row.profile;
        EXPECT_EQ(settings.connectionsPerPeer, row.connectionsPerPeer) << row.profile;
        EXPECT_EQ(settings.newThreshold, 1);
        EXPECT_EQ(limit, 77u);  // no threshold set: the engine's limit stays
        EXPECT_EQ(GetBufferSizes().receive, row.receive) << row.profile;
        EXPECT_EQ(GetBufferSizes().send, row.send) << row.profile;
    }
}

TEST(DownloaderSettings, DictionaryKeysOverrideTheirOwnProfile) {
    // The bracketed section ties a key to one profile. The normal profile reads [Downloader], so
    // maxUploads becomes 33 and the background entry's 9 must not reach it.
    SpeedDictionary dictionary = {
        {"[Downloader]maxUploads", "33"},          {"[Downloader]newThreshold", "0"},
        {"[Downloader]requestBacklog", "abc"},     {"[Downloader]minUploads", "-1"},
        {"[BackgroundDownloader]maxUploads", "9"}, {"[Downloader]directDownloadThreshold", "500"},
    };
    DownloaderSettings settings;
    uint32_t limit = 0;
    ApplyProfileToEngine(settings, limit, kProfileNormal, dictionary);
    EXPECT_EQ(settings.maxUploads, 33u);
    EXPECT_EQ(settings.newThreshold, 0);
    EXPECT_EQ(settings.requestBacklog, 0u);  // "abc" reads as 0
    EXPECT_EQ(settings.minUploads, 4u);      // -1 reads as missing
    EXPECT_EQ(limit, 500u);
    settings.directDownloadThreshold = 250;
    // With nothing in the dictionary the settings' own threshold becomes the limit: 250 replaces
    // the 500 of the call before.
    ApplyProfileToEngine(settings, limit, kProfileBackground, SpeedDictionary());
    EXPECT_EQ(limit, 250u);
}

// "SendBufSize" sizes the send buffer and "RcvBufSize" the receive buffer; one alone changes
// nothing.
TEST(DownloaderSettings, BufferKeysSizeTheBuffersTheyName) {
    DownloaderSettings settings;
    uint32_t limit = 0;
    ApplyProfileToEngine(settings, limit, kProfileNormal, {{"[Downloader]SendBufSize", "65536"}});
    EXPECT_EQ(GetBufferSizes().receive, 8192);
    EXPECT_EQ(GetBufferSizes().send, 32768);
    // The fast profile reads its own section. The two sizes differ, so swapped buffers would fail
    // the checks.
    ApplyProfileToEngine(settings, limit, kProfileFast,
                         {{"[DownloaderFast]SendBufSize", "65536"}, {"[DownloaderFast]RcvBufSize", "4096"}});
    EXPECT_EQ(GetBufferSizes().receive, 4096);
    EXPECT_EQ(GetBufferSizes().send, 65536);
}

// What `ss` reports of the buffers of the socket listening on the port: "rb<receive>,...tb<send>".
bool ListenerBuffers(int port, long& receive, long& send) {
    // Asks for listening TCP sockets with their memory figures and numeric ports, filtered by
    // source port. Error text is merged into the output so that it appears in the failure message.
    const std::string command = "ss -ltmn 'sport = :" + std::to_string(port) + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    std::string output;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) {
        output += buffer;
    }
    pclose(pipe);
    std::smatch match;
    // For "rb24690,t0,tb46912" the groups are 24690 and 46912. Without a match the raw output is
    // reported as a failure, and receive and send keep the caller's values.
    if (!std::regex_search(output, match, std::regex(R"(rb(\d+),t\d+,tb(\d+))"))) {
        ADD_FAILURE() << output;
        return false;
    }
    receive = std::stol(match[1]);
    send = std::stol(match[2]);
    return true;
}

bool IgnoreEvents(Halvorix::Net::Conn::ConnHandle, const sockaddr_in&, Halvorix::Net::Conn::ConnEvent, void*,
                  const uint8_t*, uint32_t*) {
    // The test connects nothing to the port; the callback exists because Listen takes one.
    return true;
}

// The profile's sizes reach the sockets the downloader opens afterwards (Linux keeps twice the
// size asked for).
TEST(DownloaderSettings, TheProfilesBufferSizesReachNewSockets) {
    if (TestSupport::FindProgram("ss").empty()) {
        // On CI a missing ss fails the test, so the check cannot drop out unnoticed; elsewhere it
        // is skipped. The variable may be unset, hence the null test before the comparison.
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") {
            FAIL() << "ss is not installed";
        }
        GTEST_SKIP() << "ss is not installed";
    }
    namespace Conn = Halvorix::Net::Conn;
    ASSERT_TRUE(Conn::Init());
    DownloaderSettings settings;
    uint32_t limit = 0;
    // Neither size is a profile default, so a socket that ignored the keys could not pass by
    // chance.
    ApplyProfileToEngine(settings, limit, kProfileNormal,
                         {{"[Downloader]SendBufSize", "23456"}, {"[Downloader]RcvBufSize", "12345"}});
    const int port = TestSupport::FreeLoopbackPort();
    int owner = 0;
    ASSERT_TRUE(Conn::Listen(uint16_t(port), IgnoreEvents, &owner, true));
    long receive = 0;
    long send = 0;
    // Kept, not asserted at once: a failed ASSERT leaves the function, and the port would go on
    // listening with the changed sizes still in force for later tests. Both are undone first.
    const bool read = ListenerBuffers(port, receive, send);
    (void)Conn::SetListening(uint16_t(port), false, true);
    ApplyProfileToEngine(settings, limit, kProfileNormal, SpeedDictionary());
    ASSERT_TRUE(read);
    EXPECT_EQ(receive, 2 * 12345);
    EXPECT_EQ(send, 2 * 23456);
}

TEST(DownloaderSettings, CopiesAreIndependent) {
    DownloaderSettings item;
    item.installFolder = "C:\\Games";
    DownloaderSettings session = item;
    session.installFolder += "\\Kelmspire";
    session.maxUploads = 1;
    EXPECT_EQ(item.installFolder, "C:\\Games");
    // 20 is the value a new object has before a profile is applied.
    EXPECT_EQ(item.maxUploads, 20u);
    EXPECT_FALSE(item.IsSpecialMode());
    // A non-zero storageExempt is enough on its own to make the mode special.
    item.storageExempt = 1;
    EXPECT_TRUE(item.IsSpecialMode());
}

}  // namespace
