/*
 * Runs the choker against a fake engine and fake connections and checks which peers it leaves
 * unchoked, and in which order it keeps them. A test builds the choker and its peers with Make,
 * adjusts the fakes and hands them over with ConnectAll; some then call PeriodicRechoke. The
 * choker answers through Choke and Unchoke, which set the flag that the checks read back. Its
 * choices are partly random, so the tests seed std::rand, and they check bounds over many seeds or
 * follow the choker's own list instead of expecting one fixed outcome.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Swarm/Choker.h"

namespace {

using namespace Downloader;

// The choker keeps looking at this object, so a test can change the fields after Make and the next
// rechoke goes by the new values.
struct FakeEngine : ChokerEngine {
    bool finished = false;
    WatchState watch = WatchState::kNormal;
    bool IsFinished() const override { return finished; }
    WatchState GetWatchState() const override { return watch; }
};

// Starts interested, choked and with zero rates. Choke and Unchoke just set the flag, so repeated
// calls leave no trace.
struct FakeConnection : ChokerConnection {
    bool interested = true;
    bool choked = true;
    bool snubbed = false;
    double uploadRate = 0;
    double downloadRate = 0;
    bool IsInterested() const override { return interested; }
    bool IsChoked() const override { return choked; }
    void Choke() override { choked = true; }
    void Unchoke() override { choked = false; }
    double GetUploadRate() override { return uploadRate; }
    bool IsSnubbed() const override { return snubbed; }
    double GetDownloadRate() override { return downloadRate; }
};

class ChokerTest : public testing::Test {
protected:
    void Make(size_t count, uint32_t maxUploads, uint32_t minUploads) {
        // Replacing the choker comes before clearing the peers: the old choker holds plain
        // pointers to connections that clear() frees.
        choker = std::make_unique<Choker>(engine, maxUploads, minUploads);
        peers.clear();
        for (size_t i = 0; i < count; ++i) {
            peers.push_back(std::make_unique<FakeConnection>());
            peers.back()->downloadRate = double(100 * (i + 1));  // peer 5 is the fastest
        }
    }
    // Kept apart from Make so that a test can set interest, snubbing and rates first; connecting
    // alone already leads to unchokes.
    void ConnectAll() {
        for (auto& peer : peers)
            choker->ConnectionMade(peer.get());
    }
    std::vector<size_t> Unchoked() const {
        std::vector<size_t> result;
        for (size_t i = 0; i < peers.size(); ++i)
            if (!peers[i]->choked)
                result.push_back(i);
        return result;
    }

    FakeEngine engine;
    std::unique_ptr<Choker> choker;
    std::vector<std::unique_ptr<FakeConnection>> peers;
};

TEST_F(ChokerTest, ThreeFastestPreferredAndOneOptimisticUnchokeAtTheRandomPosition) {
    int optimistic = 0;
    int none = 0;
    for (unsigned seed = 0; seed < 40; ++seed) {
        std::srand(seed);
        Make(6, 4, 1);
        ConnectAll();
        choker->PeriodicRechoke();
        const std::vector<size_t> unchoked = Unchoked();
        for (size_t fast : {3u, 4u, 5u})
            EXPECT_FALSE(peers[fast]->choked) << seed;
        // Three preferred peers leave one of the four upload slots for the random pick. Four
        // unchoked peers mean it went to a slower one, three that it fell on a preferred one.
        ASSERT_LE(unchoked.size(), 4u) << seed;
        (unchoked.size() == 4 ? optimistic : none) += 1;
    }
    // r falls on a slower peer in about half the rechokes, on a preferred one otherwise.
    EXPECT_GT(optimistic, 5);
    EXPECT_GT(none, 5);
}

TEST_F(ChokerTest, MinimumUploadsUnchokeInListOrderPastUninterestedPeers) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        std::srand(seed);
        // Both the maximum and the minimum are 4, so the two preferred peers leave two more
        // interested ones to be found.
        Make(8, 4, 4);
        // Interested: 0, 1, 3 (snubbing, so never preferred) and 6, 7 (preferred).
        for (size_t i = 0; i < 8; ++i) {
            peers[i]->interested = i == 0 || i == 1 || i == 3 || i >= 6;
            peers[i]->snubbed = i < 6;
        }
        ConnectAll();
        choker->PeriodicRechoke();
        // Walking the choker's order: everyone is unchoked until two more interested peers are.
        std::vector<bool> expected(8, false);
        expected[6] = expected[7] = true;
        int count = 2;
        // The choker's own order is followed because it differs by seed. If it begins 2, 0, 4, 1,
        // then 2 and 4 are unchoked without counting, 0 and 1 raise the count from 2 to 4, and the
        // peers after them stay choked.
        for (ChokerConnection* connection : choker->Connections()) {
            const size_t i =
                size_t(std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.get() == connection; }) -
                       peers.begin());
            if (i >= 6 || count >= 4)
                continue;
            expected[i] = true;
            count += peers[i]->interested ? 1 : 0;
        }
        for (size_t i = 0; i < 8; ++i)
            EXPECT_EQ(!peers[i]->choked, expected[i]) << "seed " << seed << " peer " << i;
    }
}

TEST_F(ChokerTest, WatchStatesAndSnubbing) {
    struct Case {
        WatchState watch;
        bool finished;
        bool snubFastest;
        size_t minUnchoked;
        size_t maxUnchoked;
        // False means that nothing is claimed about the fastest peer: when snubbing, it may still
        // be unchoked as the random pick.
        bool fastestUnchoked;
    } cases[] = {
        {WatchState::kChokeAll, false, false, 0, 0, false},
        {WatchState::kOneRandom, false, false, 1, 1, false},
        {WatchState::kNormal, false, true, 3, 4, false},  // snubbing: only the random pick
        {WatchState::kNormal, true, true, 3, 4, true},    // finished: preferred by upload rate
    };
    for (const Case& c : cases) {
        for (unsigned seed = 0; seed < 20; ++seed) {
            std::srand(seed);
            Make(6, 4, 1);
            engine.watch = c.watch;
            engine.finished = c.finished;
            // Upload rates rise in the same order as download rates, so peer 5 is the fastest by
            // either measure.
            for (size_t i = 0; i < 6; ++i)
                peers[i]->uploadRate = double(10 * (i + 1));
            peers[5]->snubbed = c.snubFastest;
            // No PeriodicRechoke follows: the counts below are what the connections alone bring
            // about.
            ConnectAll();
            const size_t count = Unchoked().size();
            EXPECT_GE(count, c.minUnchoked) << int(c.watch) << " seed " << seed;
            EXPECT_LE(count, c.maxUnchoked) << int(c.watch) << " seed " << seed;
            if (c.fastestUnchoked) {
                EXPECT_FALSE(peers[5]->choked) << seed;
            }
            if (c.snubFastest && !c.finished) {
                // Preferred are 2, 3 and 4; the snubbing peer only ever as the optimistic one.
                for (size_t fast : {2u, 3u, 4u})
                    EXPECT_FALSE(peers[fast]->choked) << seed;
            }
        }
    }
    engine = FakeEngine();
}

TEST_F(ChokerTest, EveryThirdCycleBringsAChokedInterestedPeerToTheFront) {
    std::srand(11);
    Make(5, 2, 0);
    for (auto& peer : peers)
        peer->interested = false;
    ConnectAll();
    FakeConnection* waiting = peers[2].get();
    waiting->interested = true;
    waiting->downloadRate = 0;
    choker->PeriodicRechoke();
    choker->PeriodicRechoke();
    // A copy, because the third rechoke reorders the list that Connections() refers to.
    const std::vector<ChokerConnection*> before = choker->Connections();
    // The first two rechokes may have unchoked this peer, and it must be choked to be brought
    // forward.
    waiting->choked = true;
    choker->PeriodicRechoke();
    const std::vector<ChokerConnection*>& after = choker->Connections();
    const auto at = std::find(before.begin(), before.end(), waiting);
    // The list is rotated, not sorted: with the waiting peer W, an order of a, b, W, c, d becomes
    // W, c, d, a, b.
    std::vector<ChokerConnection*> rotated(at, before.end());
    rotated.insert(rotated.end(), before.begin(), at);
    EXPECT_EQ(after, rotated);
    EXPECT_EQ(after.front(), waiting);

    choker->ConnectionLost(waiting);
    EXPECT_EQ(choker->Connections().size(), 4u);
    choker->ConnectionLost(waiting);  // already gone
    EXPECT_EQ(choker->Connections().size(), 4u);
}

}  // namespace
