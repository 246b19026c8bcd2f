// The main window's weighted progress and the notched outline of the framed windows.
#include <gtest/gtest.h>

#include <vector>

#include "Platform/Gdi/Gdi.h"
#include "Window/FrameRegion.h"
#include "Window/ProgressSegments.h"

namespace {

// The total is the full weight of every segment already passed plus the current weight times its
// fraction. The weights here add up to 0.75, so the total can never reach 1.
TEST(ProgressSegments, SegmentsRunInTurnAndTheTotalWeighsTheirFractions) {
    ProgressSegments progress;
    progress.AddSegment(0.25, false);
    progress.AddSegment(0.5, false);
    EXPECT_EQ(progress.Current(), -1);
    progress.SetFraction(0.5);  // the rest segment before the first: counts nothing
    EXPECT_DOUBLE_EQ(progress.Total(), 0);

    progress.NextSegment(10);
    progress.SetFraction(0.5);
    // Half of the first weight: 0.25 * 0.5 = 0.125.
    EXPECT_DOUBLE_EQ(progress.Total(), 0.125);
    EXPECT_DOUBLE_EQ(progress.CurrentStartMark(), 10);
    progress.SetFraction(7);  // clamped
    EXPECT_DOUBLE_EQ(progress.Total(), 0.25);

    progress.NextSegment(20);
    // A negative fraction counts as 0, so the total stays at the 0.25 of the finished first
    // segment.
    progress.SetFraction(-1);
    EXPECT_DOUBLE_EQ(progress.Total(), 0.25);
    progress.SetFraction(0.5);
    // 0.25 done plus 0.5 * 0.5 gives 0.5.
    EXPECT_DOUBLE_EQ(progress.Total(), 0.5);

    // past the last: the rest segment; the ones before are done
    progress.NextSegment(30);
    // Index 2 equals the number of segments, which marks the rest segment. The second segment was
    // left at half but now counts in full, lifting the total from 0.5 to 0.75.
    EXPECT_EQ(progress.Current(), 2);
    EXPECT_DOUBLE_EQ(progress.Total(), 0.75);
    EXPECT_DOUBLE_EQ(progress.CurrentStartMark(), 30);
    // Moving on from the rest segment keeps the index at 2, yet still takes the new start mark.
    progress.NextSegment(40);
    EXPECT_EQ(progress.Current(), 2);
    EXPECT_DOUBLE_EQ(progress.CurrentStartMark(), 40);
    progress.SetFraction(1);
    EXPECT_DOUBLE_EQ(progress.Total(), 0.75);
}

// The weights end up as 0.75, 0.25 and 0. The third segment therefore adds nothing at fraction 1,
// and the total is exactly 1.
TEST(ProgressSegments, WeightsAreCutAtOneAndResetStartsOver) {
    ProgressSegments progress;
    progress.AddSegment(0.75, false);
    progress.AddSegment(0.5, false);  // only 0.25 left
    progress.AddSegment(0.5, false);  // nothing left
    progress.NextSegment(0);
    progress.NextSegment(0);
    progress.NextSegment(0);
    progress.SetFraction(1);
    EXPECT_DOUBLE_EQ(progress.Total(), 1.0);

    // Passing true returns to the state before the first segment but keeps the list, so the count
    // goes from three to four. Clear below empties the list as well and puts the start mark back
    // to 0.
    progress.AddSegment(0.1, true);
    EXPECT_EQ(progress.Current(), -1);
    EXPECT_EQ(progress.Count(), 4u);
    EXPECT_DOUBLE_EQ(progress.Total(), 0);
    progress.Clear();
    EXPECT_EQ(progress.Count(), 0u);
    EXPECT_EQ(progress.Current(), -1);
    EXPECT_DOUBLE_EQ(progress.CurrentStartMark(), 0);
}

// Most probes come in neighbouring pairs on either side of an edge, such as (16, 1) inside and
// (17, 1) outside, so an outline off by one pixel fails.
TEST(FrameRegion, TheNotchesOfEachTypeCutTheOutline) {
    struct Probe {
        int x, y;
        bool inside;
    };
    // The types differ in where their notches begin: the left edge steps in at y = 5 for type 0
    // but at y = 4 for type 1, and the right edge at y = 3 for type 2.
    struct Case {
        int type;
        std::vector<Probe> probes;
    };
    // a 200 x 100 window
    const Case cases[] = {
        {0,
         {{5, 0, true},
          {10, 0, false},
          {16, 1, true},
          {17, 1, false},
          {100, 2, true},  // top notch
          {0, 4, true},
          {0, 5, false},
          {1, 50, true},
          {0, 94, false},
          {0, 95, true},  // left edge
          {199, 4, true},
          {199, 5, false},
          {198, 50, true},  // right edge
          {100, 97, true},
          {100, 98, false},
          {5, 99, true},
          {189, 99, false},
          {190, 99, true}}},  // bottom notch
        {1, {{0, 3, true}, {0, 4, false}, {1, 50, true}}},
        {2,
         {{199, 2, true},
          {199, 3, false},
          {189, 0, false},
          {190, 0, true},
          {188, 99, false},
          {189, 99, true},
          {10, 99, true},
          {11, 99, false},
          {11, 98, true}}},
    };
    for (const Case& c : cases) {
        const std::vector<POINT> points = FrameRegion::NotchedFrame(200, 100, c.type);
        ASSERT_EQ(points.size(), 29u);
        // A region leaves out its right and bottom boundary, so for (199, 4) to be inside, the
        // outline has to reach x = 200.
        HRGN region = CreatePolygonRgn(points.data(), int(points.size()), WINDING);
        ASSERT_NE(region, nullptr);
        for (const Probe& probe : c.probes)
            EXPECT_EQ(bool(PtInRegion(region, probe.x, probe.y)), probe.inside)
                << "type " << c.type << " at " << probe.x << "," << probe.y;
        DeleteObject(region);
    }
}

}  // namespace
