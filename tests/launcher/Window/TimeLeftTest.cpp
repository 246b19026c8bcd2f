// The estimate of the time left: from the progress rate since timing started, in hours from two
// hours on, in minutes from two minutes on, else less than two minutes, nothing once complete.
#include <gtest/gtest.h>

#include "Texts/LocalizedText.h"
#include "Window/TimeLeft.h"

namespace {

using TimeLeft::Phrase;

TEST(TimeLeft, TheRateSinceTheStartGivesThePhrase) {
    struct Case {
        int progress, atStart;
        double elapsed;
        bool estimated;
        Phrase phrase;
        uint32_t count;
    };
    const Case cases[] = {
        {100, 0, 5.9, false, Phrase::kNone, 0},             // too early
        {100, 100, 60, false, Phrase::kNone, 0},            // no progress: no rate
        {10, 0, 60, true, Phrase::kMinutes, 99},            // 5940 s: under two hours
        {1, 0, 10, true, Phrase::kHours, 2},                // 9990 s
        {500, 0, 121, true, Phrase::kMinutes, 2},           // 121 s left: minutes from 2 on
        {500, 0, 119, true, Phrase::kLessThan2Minutes, 0},  // 119 s
        {600, 100, 10, true, Phrase::kLessThan2Minutes, 0},
        {1000, 0, 100, true, Phrase::kNone, 0},             // complete
        {999, 0, 100, true, Phrase::kLessThan2Minutes, 0},  // 0.1 s left but not complete
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.progress << " " << c.atStart << " " << c.elapsed);
        TimeLeft::Estimate estimate;
        ASSERT_EQ(TimeLeft::EstimateTimeLeft(c.progress, c.atStart, c.elapsed, &estimate), c.estimated);
        if (!c.estimated)
            continue;
        EXPECT_EQ(estimate.phrase, c.phrase);
        EXPECT_EQ(estimate.count, c.count);
    }
}

TEST(TimeLeft, TheTextIsTheUsersLanguage) {
    LoadLocalizedText();
    SelectLocalizedText();
    EXPECT_EQ(TimeLeft::EstimateText({Phrase::kHours, 3}), "Estimated time left: About 3 hours");
    EXPECT_EQ(TimeLeft::EstimateText({Phrase::kMinutes, 12}), "Estimated time left: About 12 minutes");
    EXPECT_EQ(TimeLeft::EstimateText({Phrase::kLessThan2Minutes, 0}), "Estimated time left: Less than 2 minutes");
    EXPECT_EQ(TimeLeft::EstimateText({Phrase::kNone, 0}), "");
    UnloadLocalizedText();
}

}  // namespace
