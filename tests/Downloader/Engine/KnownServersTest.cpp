/*
 * Checks how a table of server addresses, keyed by region and group name, fills up in stages.
 * Build resolves the host names into one group per region, and the first Contains call adds the
 * remaining groups, running the resolution itself if Build has not. CountGroups and GetGroup only
 * report what is there so far, so the order of calls within a test decides the expected numbers.
 * The last test covers a separate fixed address range that needs no table.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Engine/KnownServers.h"
#include "Glue/DownloaderLog.h"
#include "Support/TempFolder.h"
#include "System/Log/Log.h"
#include "System/Net/Net.h"
#include "Platform/Net/Winsock.h"

namespace {

// Network byte order, as the table keeps addresses.
uint32_t Address(const char* dotted) {
    const ULONG address = inet_addr(dotted);
    EXPECT_NE(address, INADDR_NONE) << dotted;
    return address;
}

class KnownServers : public ::testing::Test {
protected:
    void SetUp() override { Net::Startup(); }
};

// Numeric addresses resolve without a name server, so the tests built on this list do not depend
// on the network.
const KnownServerTable::HostNames kAllResolve = {
    {"NA", "127.0.0.1"}, {"EU", "127.0.0.1"}, {"KR", "127.0.0.1"}, {"CN", "127.0.0.1"}, {"TW", "127.0.0.1"}};

TEST_F(KnownServers, ResolvedHostsGiveOnlyTheirGroupsUntilTheFirstLookup) {
    KnownServerTable table(kAllResolve);
    table.Build();
    EXPECT_EQ(table.CountGroups("NA"), 1u);
    EXPECT_EQ(table.GetGroup("NA", "123"), std::vector<uint32_t>{Address("127.0.0.1")});
    EXPECT_EQ(table.CountGroups("TW"), 1u);
    EXPECT_EQ(table.CountGroups("DR"), 0u);
    // This first lookup adds the groups counted below; the counts above hold only before it.
    EXPECT_TRUE(table.Contains(Address("127.0.0.1")));
    EXPECT_EQ(table.CountGroups("NA"), 5u);  // "123" and the extra "4" to "7"
    EXPECT_EQ(table.CountGroups("DR"), 2u);
    EXPECT_EQ(table.GetGroup("DR", "1").size(), 72u);
    EXPECT_FALSE(table.Contains(Address("10.1.2.3")));
}

TEST_F(KnownServers, DrAddressesCountOnlyFromTheFirstLookup) {
    KnownServerTable table(kAllResolve);
    table.Build();
    EXPECT_TRUE(table.GetGroup("DR", "1").empty());
    EXPECT_TRUE(table.Contains(Address("203.0.113.71")));  // last of the first 72
    EXPECT_FALSE(table.Contains(Address("203.0.113.72")));
}

TEST_F(KnownServers, BuildRunsOnce) {
    KnownServerTable table(kAllResolve);
    table.Build();
    table.AddRange("NA", "123", 10, 0, 0, 1, 1);
    table.Build();
    EXPECT_EQ(table.GetGroup("NA", "123"), std::vector<uint32_t>{Address("10.0.0.1")});
}

// Nothing resolves the names until a lookup needs them: a run that filters no connection never
// waits for a name server.
TEST_F(KnownServers, TheFirstLookupResolvesTheHostsWhenNothingBuiltTheTable) {
    KnownServerTable table(kAllResolve);
    EXPECT_EQ(table.CountGroups("NA"), 0u);
    EXPECT_TRUE(table.Contains(Address("127.0.0.1")));
    EXPECT_EQ(table.GetGroup("TW", "2"), std::vector<uint32_t>{Address("127.0.0.1")});
}

TEST_F(KnownServers, AddRangeKeepsWithinTheLastOctet) {
    KnownServerTable table(kAllResolve);
    // Six addresses from 250 end at 250 + 6 - 1 = 255, the highest value the last octet can hold.
    table.AddRange("XX", "1", 10, 0, 0, 250, 6);
    const std::vector<uint32_t> list = table.GetGroup("XX", "1");
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list.front(), Address("10.0.0.250"));
    EXPECT_EQ(list.back(), Address("10.0.0.255"));
}

TEST_F(KnownServers, UnresolvedHostIsLoggedAndReplacedByFallbackBlocks) {
    TestSupport::TempFolder folder;
    const std::string base = folder.Path() + "/";
    Log::SetChannelOption(0, Log::kOptionBaseFolder, base.c_str());
    DownloaderLog::Instance().SetDirectory("Logs/");
    DownloaderLog::Instance().SetEnabled(true);

    KnownServerTable::HostNames hosts = kAllResolve;
    // The first entry is NA, so only that region falls back; the .invalid ending is reserved and
    // never resolves.
    hosts[0].second = "no-such-version-host.invalid";
    KnownServerTable table(hosts);
    table.Build();
    // Flushed while the base folder is still the temporary one, so the message is in the file read
    // below.
    Log::Flush(0);
    Log::SetChannelOption(0, Log::kOptionBaseFolder, static_cast<const char*>(nullptr));
    DownloaderLog::Instance().SetDirectory("Logs/");

    // Three fallback groups of eight addresses stand in for "123", which is not created.
    EXPECT_EQ(table.CountGroups("NA"), 3u);
    for (const char* group : {"1", "2", "3"}) {
        EXPECT_EQ(table.GetGroup("NA", group).size(), 8u) << group;
    }
    EXPECT_TRUE(table.GetGroup("NA", "123").empty());
    EXPECT_EQ(table.CountGroups("EU"), 1u);
    std::ifstream in(folder.Join("Logs/Downloader.log"));
    std::ostringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("User's computer cannot find IP address for no-such-version-host.invalid.  User's "
                              "Internet connection may not be working."),
              std::string::npos)
        << text.str();
}

TEST_F(KnownServers, FixedRangeCoversConsecutiveLastOctets) {
    // Both edges of 64 to 127 are tested from each side, then the same last octet under another
    // first octet.
    const struct {
        const char* address;
        bool inside;
    } cases[] = {{"192.0.2.63", false},  {"192.0.2.64", true},  {"192.0.2.127", true},
                 {"192.0.2.128", false}, {"193.0.2.64", false}, {"10.0.0.0", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(InFixedAddressRanges(Address(c.address)), c.inside) << c.address;
    }
}

}  // namespace
