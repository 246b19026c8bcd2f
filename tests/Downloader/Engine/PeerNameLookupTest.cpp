// The name lookups of named peers, against a name server that takes every query and answers
// none (each lookup would wait 30 s). Here beside the engine's tests for their network of a
// silent name server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Engine/EngineRun.h"
#include "Downloader/Glue/TestNetworks.h"
#include "Swarm/NetConn.h"
#include "Swarm/PeerNameLookup.h"

namespace {

using Downloader::PeerNameLookups;

PeerEntry Named(const std::string& host) {
    PeerEntry peer;
    peer.address = host;
    peer.port = 6881;
    return peer;
}

// Eight lookups at most run at once; each is given up after its time, which frees its place,
// and its answer would be dropped; a name the machine knows comes back with its address.
TEST(PeerNameLookups, EightAtOnceAtMostEachGivenUpAfterItsTime) {
    bool inside = false;
    TestSupport::EnterSilentNameServerNetwork(inside);
    if (!inside) {
        return;
    }
    ASSERT_TRUE(Halvorix::Net::Conn::Init());
    PeerNameLookups lookups;
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 1; i <= PeerNameLookups::kMaxRunning; ++i) {
        EXPECT_TRUE(lookups.Start(Named("peer" + std::to_string(i) + ".silent.test")));
    }
    EXPECT_FALSE(lookups.Start(Named("localhost")));
    ASSERT_TRUE(EngineTest::WaitFor([&] { return lookups.Start(Named("localhost")); }, std::chrono::seconds(20)));
    const auto freed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(freed).count(), PeerNameLookups::kLimitMs - 100);
    std::vector<PeerEntry> found;
    ASSERT_TRUE(EngineTest::WaitFor(
        [&] {
            found = lookups.TakeFound();
            return !found.empty();
        },
        std::chrono::seconds(5)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, "127.0.0.1");
    EXPECT_EQ(found[0].port, 6881);
}

}  // namespace
