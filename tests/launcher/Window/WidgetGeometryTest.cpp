// Where the progress bar's fill ends and where the slider puts its track, fill and thumb.
#include <gtest/gtest.h>

#include <vector>

#include "Window/WidgetGeometry.h"

namespace {

using WidgetGeometry::SliderImages;

// Without a table the fill is the position's share of the width: 15 in 10..20 is half of 200, so
// 100. With a table of five entries the range has four steps and the entry of the step reached is
// taken whole: 250 of 1000 is step 1, so 10, and 999 is still step 3, so 60. Positions outside the
// range count as its nearer end.
TEST(WidgetGeometry, TheFillFollowsThePositionOrTheWidthsTable) {
    const std::vector<int32_t> none;
    const std::vector<int32_t> table = {0, 10, 25, 60, 200};
    struct Case {
        int position, minimum, maximum;
        const std::vector<int32_t>* widths;
        int fill;
    };
    const Case cases[] = {
        {50, 0, 100, &none, 100},   {0, 0, 100, &none, 0},        {100, 0, 100, &none, 200},
        {150, 0, 100, &none, 200},  {-5, 0, 100, &none, 0},       {15, 10, 20, &none, 100},
        {5, 5, 5, &none, 0},        {5, 9, 5, &none, 0},  // empty ranges fill nothing
        {0, 0, 1000, &table, 0},    {1, 0, 1000, &table, 0},      {250, 0, 1000, &table, 10},
        {999, 0, 1000, &table, 60}, {1000, 0, 1000, &table, 200}, {4000, 0, 1000, &table, 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WidgetGeometry::ProgressFillWidth(200, c.position, c.minimum, c.maximum, *c.widths), c.fill)
            << c.position << " in " << c.minimum << ".." << c.maximum << " table " << c.widths->size();
}

TEST(WidgetGeometry, TheSliderCentresItsTrackAndMovesItsThumb) {
    const SliderImages images{10, 16, 106, 6};  // thumb 10 x 16, fill 106 x 6
    // Centring gives (126 - 106) / 2 = 10 and (20 - 6) / 2 = 7 for the track, and (20 - 16) / 2 =
    // 2 for the thumb's top.
    const WidgetGeometry::SliderLayout low = WidgetGeometry::LayOutSlider(126, 20, 0, 0, images, 0, 0, 94);
    EXPECT_EQ(low.trackX, 10);
    EXPECT_EQ(low.trackY, 7);
    EXPECT_EQ(low.fillWidth, 5 + 0 + 10 + 1);
    EXPECT_EQ(low.thumbX, 11);
    EXPECT_EQ(low.thumbY, 2);
    // A range of 94 moves the thumb one pixel a step: 11 + 94 = 105.
    const WidgetGeometry::SliderLayout high = WidgetGeometry::LayOutSlider(126, 20, 0, 0, images, 94, 0, 94);
    EXPECT_EQ(high.fillWidth, 5 + 94 + 10 + 1);
    EXPECT_EQ(high.thumbX, 105);
    // An empty range has no share to compute and is laid out as at its minimum.
    const WidgetGeometry::SliderLayout empty = WidgetGeometry::LayOutSlider(126, 20, 0, 0, images, 3, 3, 3);
    EXPECT_EQ(empty.fillWidth, low.fillWidth);

    struct Click {
        int x, position;
    };
    // travel 90 over a range of 90: one step a pixel beyond the thumb's half and the track's start
    const Click clicks[] = {{0, 0}, {16, 0}, {17, 1}, {56, 40}, {500, 90}};
    for (const Click& click : clicks)
        EXPECT_EQ(WidgetGeometry::SliderPositionAt(click.x, 126, 0, images, 0, 90), click.position) << click.x;
    // With an empty range the click's place does not matter.
    EXPECT_EQ(WidgetGeometry::SliderPositionAt(60, 126, 0, images, 7, 7), 7);
}

}  // namespace
