/*
 * These tests drive a PiecePicker by hand: GotHave and LostHave move a piece between buckets
 * indexed by availability, Requested, Complete and the priority calls change its standing, and
 * Next then has to name a particular piece. Each test calls srand before it constructs a picker,
 * so a failing seed can be replayed. ExpectConsistent cross-checks the buckets against
 * Availability after the changes that could upset them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "Swarm/PiecePicker.h"

namespace {

using namespace Downloader;

PieceIndex P(int32_t index) {
    return PieceIndex(index);
}

const PiecePicker::Wanted kAll = [](PieceIndex) { return true; };

// Every missing piece in exactly one bucket at its recorded position, no complete one in any.
void ExpectConsistent(const PiecePicker& picker, uint32_t pieceCount) {
    std::set<int32_t> seen;
    // LastBucket is the index of the highest bucket, not a count, hence the inclusive bound.
    for (uint32_t k = 0; k <= picker.LastBucket(); ++k) {
        const std::vector<PieceIndex>& bucket = picker.GetBucket(k);
        for (PieceIndex piece : bucket) {
            EXPECT_EQ(picker.Availability(piece), int32_t(k)) << piece.Value();
            EXPECT_TRUE(seen.insert(piece.Value()).second) << piece.Value();
        }
    }
    // Complete pieces report a negative availability, so this one equality catches both a missing
    // piece that fell out of the buckets and a complete one left in them.
    for (uint32_t i = 0; i < pieceCount; ++i)
        EXPECT_EQ(seen.count(int32_t(i)) == 1, picker.Availability(P(int32_t(i))) >= 0) << i;
}

TEST(PiecePicker, RandomFirstThenRarestFirst) {
    for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
        std::srand(seed);
        PiecePicker picker(8, 2);
        // Availability: piece i is announced by 8 - i peers, so piece 7 is the rarest.
        for (int32_t piece = 0; piece < 8; ++piece)
            for (int32_t peers = 0; peers < 8 - piece; ++peers)
                picker.GotHave(P(piece));
        ExpectConsistent(picker, 8);

        // With fewer than two pieces complete, the constructor's second argument, picks follow the
        // scrambled order even though piece 7 is the rarest.
        const std::vector<PieceIndex> order = picker.ScrambledOrder();
        EXPECT_EQ(picker.Next(kAll, false), order[0]) << seed;
        const PiecePicker::Wanted notFirst = [&](PieceIndex p) { return p != order[0]; };
        EXPECT_EQ(picker.Next(notFirst, false), order[1]) << seed;

        picker.Complete(order[0]);
        picker.Complete(order[1]);
        // The two completed pieces depend on the seed, so the expected one is searched from the
        // rare end: if 7 and 6 were completed, 5 is expected.
        int32_t rarest = 7;
        while (rarest == order[0].Value() || rarest == order[1].Value())
            --rarest;
        EXPECT_EQ(picker.Next(kAll, false), P(rarest)) << seed;
        ExpectConsistent(picker, 8);
    }
}

TEST(PiecePicker, StartedPiecesComeFirstRarestOfThemWithTiesAtRandom) {
    std::set<int32_t> tieWinners;
    for (unsigned seed = 0; seed < 30; ++seed) {
        std::srand(seed);
        PiecePicker picker(6, 0);
        // Availabilities become 1, 2, 2, 2, 3 and 0 for pieces 0 to 5; the zero threshold above
        // leaves out the random phase.
        for (int32_t piece : {0, 1, 1, 2, 2, 3, 3, 4, 4, 4})
            picker.GotHave(P(piece));
        picker.Requested(P(4), false);
        EXPECT_EQ(picker.Next(kAll, false), P(4)) << "started beats the rarest piece 0";
        picker.Requested(P(2), false);
        picker.Requested(P(3), false);
        // Pieces 2 and 3 tie at availability 2 and beat 4, which was started earlier but has 3.
        const std::optional<PieceIndex> next = picker.Next(kAll, false);
        ASSERT_TRUE(next == P(2) || next == P(3));
        tieWinners.insert(next->Value());
        // Seed connections look only at what seed connections started.
        EXPECT_EQ(picker.Next(kAll, true), P(0));
        picker.Requested(P(4), true);
        EXPECT_EQ(picker.Next(kAll, true), P(4));
    }
    // Both tied pieces must win at least once over the 30 seeds, which a fixed tie-break would
    // fail.
    EXPECT_EQ(tieWinners.size(), 2u);
}

TEST(PiecePicker, PrioritiesGoAheadOfRarestUntilNoneIsWanted) {
    std::srand(7);
    PiecePicker picker(6, 0);
    for (int32_t piece : {0, 1, 1, 2, 2, 2, 3, 3, 3, 3})
        picker.GotHave(P(piece));
    EXPECT_EQ(picker.Next(kAll, false), P(0));
    picker.AddPriority(P(3));
    EXPECT_EQ(picker.Next(kAll, false), P(0)) << "not applied yet";
    picker.AddPriority(P(2));
    picker.AddPriority(P(3));
    picker.ApplyPriorities();
    // Piece 3 was added twice but is listed once.
    EXPECT_EQ(picker.PriorityList(), (std::vector<PieceIndex>{P(3), P(2)}));
    EXPECT_EQ(picker.Next(kAll, false), P(3));
    const PiecePicker::Wanted noPriority = [](PieceIndex p) { return p != P(3) && p != P(2); };
    EXPECT_EQ(picker.Next(noPriority, false), P(0));
    EXPECT_EQ(picker.Next(kAll, false), P(0)) << "exhausted until new priorities are applied";
    picker.AddPriority(P(2));
    picker.ApplyPriorities();
    // Only 2 was added again, yet 3 wins: the earlier list is kept, and applying makes it count
    // again.
    EXPECT_EQ(picker.Next(kAll, false), P(3));
}

TEST(PiecePicker, PiecesNoPeerHasAreNeverPickedRarestFirst) {
    std::srand(3);
    PiecePicker picker(4, 1);
    // One completed piece reaches the threshold of 1, so the picks below are rarest first.
    picker.Complete(P(0));
    EXPECT_EQ(picker.Next(kAll, false), std::nullopt);
    picker.GotHave(P(2));
    EXPECT_EQ(picker.Next(kAll, false), P(2));
    picker.LostHave(P(2));
    picker.LostHave(P(2));  // below bucket 0: ignored
    EXPECT_EQ(picker.Next(kAll, false), std::nullopt);
    ExpectConsistent(picker, 4);
}

TEST(PiecePicker, CompleteUncompleteAndBumpKeepTheBuckets) {
    for (unsigned seed = 0; seed < 20; ++seed) {
        std::srand(seed);
        PiecePicker picker(5, 4);
        for (int32_t piece : {0, 1, 2, 3, 4, 1, 2})
            picker.GotHave(P(piece));
        picker.Requested(P(1), false);
        picker.Complete(P(1));
        picker.Complete(P(1));
        picker.Complete(P(9));
        EXPECT_EQ(picker.Availability(P(1)), -1);
        // One complete piece is below the threshold of 4, so this shows the random phase skips
        // complete pieces too.
        EXPECT_EQ(picker.Next([](PieceIndex p) { return p == P(1); }, false), std::nullopt);
        ExpectConsistent(picker, 5);

        picker.Uncomplete(P(1));  // back into the last bucket, then one higher
        // Pieces 1 and 2 were announced twice, so the last bucket was 2 and the returning piece
        // lands in 3.
        EXPECT_EQ(picker.Availability(P(1)), 3);
        EXPECT_EQ(picker.LastBucket(), 3u);
        picker.Uncomplete(P(1));  // not complete: ignored
        picker.Bump(P(0));
        // Bump changes the place within the bucket, not the availability: piece 0 stays in bucket
        // 1 but goes last.
        EXPECT_EQ(picker.GetBucket(1).back(), P(0));
        ExpectConsistent(picker, 5);

        for (int32_t piece = 0; piece < 5; ++piece)
            picker.Complete(P(piece));
        EXPECT_TRUE(picker.AllComplete());
        ExpectConsistent(picker, 5);
    }
}

}  // namespace
