/*
 * Checks how ProgressModel maps a fraction through nested ranges to one overall value and when it
 * posts that value. RecordValue is installed as the poster and collects the posts in g_posted,
 * which the tests then inspect. The remaining tests cover the helpers around the model: dividing
 * shares, the streaming status line with its own kind of post, and the text of the progress
 * dialog.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "Services/ProgressModel.h"
#include "Services/SymbolTable.h"

namespace {

struct Posted {
    float value, auxiliary;
    std::string text;
};
// Posts can come from several threads at once. The tests read g_posted without the lock, after the
// posting threads have been joined.
std::mutex g_lock;
std::vector<Posted> g_posted;

void RecordValue(float value, float auxiliary, const std::string& text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_posted.push_back({value, auxiliary, text});
}

class ProgressTest : public testing::Test {
protected:
    void SetUp() override {
        g_posted.clear();
        // The poster is in place before Reset, so a post made by Reset would upset the counts,
        // which start from an empty list.
        SetProgressPosters(RecordValue, nullptr);
        ProgressModel.Reset();
    }
    void TearDown() override { SetProgressPosters(nullptr, nullptr); }
};

TEST_F(ProgressTest, NestedRangesReportTheOverallValue) {
    // The arguments are start and length: half of the range is 0.02 + 0.5 * 0.96 = 0.5. The posted
    // value is 0.001 higher than the one the model remembers, hence 0.501 against 0.5.
    ProgressModel.Push(0.02f, 0.96f);
    ProgressModel.SetFraction(0.5f);
    ASSERT_EQ(g_posted.size(), 2u);  // the push reports the range's start
    EXPECT_FLOAT_EQ(g_posted[0].value, 0.021f);
    EXPECT_FLOAT_EQ(g_posted[1].value, 0.501f);
    EXPECT_FLOAT_EQ(ProgressModel.GetLastReported(), 0.5f);
    ProgressModel.Pop();
    ProgressModel.SetFraction(1.0f);
    EXPECT_EQ(g_posted.back().value, 1.0f);  // clamped, not 1.001
}

TEST_F(ProgressTest, SmallStepsAndBackwardMovesPostNothing) {
    ProgressModel.SetFraction(0.0006f);
    EXPECT_TRUE(g_posted.empty());
    // The step is measured from the last reported value and not from the last call: 0.0012 is far
    // enough from 0, although it is only 0.0006 past the previous call.
    ProgressModel.SetFraction(0.0012f);
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_FLOAT_EQ(g_posted[0].value, 0.0022f);
    EXPECT_FLOAT_EQ(ProgressModel.GetLastReported(), 0.0012f);
    ProgressModel.SetFraction(0.0005f);
    EXPECT_EQ(g_posted.size(), 1u);
    // A value that is not a number is not reported and does not stick.
    ProgressModel.SetFraction(std::numeric_limits<float>::quiet_NaN());
    // Only 0.0003 past the last report, so nothing is posted. Had the invalid value been stored,
    // the check of the last report below would fail.
    ProgressModel.SetFraction(0.0015f);
    EXPECT_EQ(g_posted.size(), 1u);
    EXPECT_FLOAT_EQ(ProgressModel.GetLastReported(), 0.0012f);
}

TEST_F(ProgressTest, ARangeObjectPopsWhatItPushed) {
    const size_t depth = ProgressModel.GetDepth();
    {
        ProgressRange range;
        range.Begin(0.98f, 0.01f);
        EXPECT_EQ(ProgressModel.GetDepth(), depth + 1);
    }
    EXPECT_EQ(ProgressModel.GetDepth(), depth);
    { ProgressRange unused; }
    // A range whose Begin never ran must not pop an entry that belongs to someone else.
    EXPECT_EQ(ProgressModel.GetDepth(), depth);
}

TEST_F(ProgressTest, WorkersAndTheInstallThreadReportAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i <= 1000; ++i) {
                // One thread plays the install thread and alone changes the ranges. Its range
                // covers 0 to 1, so it leaves the mapping of the other threads' fractions
                // unchanged.
                if (t == 0) {
                    ProgressModel.Push(0.0f, 1.0f);
                    ProgressModel.SetWeightTotal(float(i));
                    ProgressModel.Pop();
                }
                ProgressModel.SetFraction(float(i) / 1000.0f);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Four threads make 4004 calls to SetFraction, but the minimum step allows only about a
    // thousand posts between 0 and 1.
    EXPECT_LE(g_posted.size(), 1001u);
    float previous = 0.0f;
    for (const Posted& posted : g_posted) {
        // g_posted keeps the order of arrival, so a value below its predecessor would mean that
        // one thread's post had been overtaken by another's.
        EXPECT_GE(posted.value, previous);
        EXPECT_LE(posted.value, 1.0f);
        previous = posted.value;
    }
}

// 1024 and 3072 add up to 4096 and become 0.25 and 0.75. A sum of zero cannot be divided by, so
// four zeros get a quarter each, and an empty list stays empty.
TEST(NormalizeShares, DividesBySumAndSplitsZeroSumsEvenly) {
    struct Row {
        std::vector<float> in, out;
    } rows[] = {
        {{1024.0f, 3072.0f}, {0.25f, 0.75f}},
        {{0.0f, 0.0f, 0.0f, 0.0f}, {0.25f, 0.25f, 0.25f, 0.25f}},
        {{0.0f}, {1.0f}},
        {{}, {}},
        {{262144.0f, 0.0f}, {1.0f, 0.0f}},
    };
    for (Row& row : rows) {
        NormalizeShares(row.in);
        ASSERT_EQ(row.in.size(), row.out.size());
        for (size_t i = 0; i < row.in.size(); ++i) {
            EXPECT_FLOAT_EQ(row.in[i], row.out[i]);
        }
    }
}

TEST(StreamingStatus, SizeAndRateTexts) {
    struct Row {
        int64_t a, b, c;
        uint32_t rate;
        const char* text;
    } rows[] = {
        {1395864371 - 0, 0, 13107200, 870400, "12.5 MB / 1.3 GB - 850.0 KB/s"},
        {0, 0, 0, 0, "0 B / 0 B - 0 B/s"},
        {-5, 0, 1024, 1024, "1024 B / -5 B - 1024 B/s"},
        {104857601, 0, 1048577, 1048577, "1.0 MB / 100 MB - 1.0 MB/s"},
        {102401, 0, 1025, 1025, "1.0 KB / 100 KB - 1.0 KB/s"},
        {0, 1073741825, 0, 5, "1.0 GB / 1.0 GB - 5 B/s"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FormatStreamingStatus(row.a, row.b, row.c, row.rate), row.text);
    }
}

TEST(StreamingStatus, IsPostedWithAValueThatChangesNothing) {
    // This test does not use the fixture, so it clears the list and installs the poster itself.
    g_posted.clear();
    SetProgressPosters(RecordValue, nullptr);
    StreamingStatusCallback(0, 0, 0, 0);
    StreamingStatusCallback(100, 0, 50, 0);
    SetProgressPosters(nullptr, nullptr);
    ASSERT_EQ(g_posted.size(), 2u);
    EXPECT_EQ(g_posted[0].value, -1.0f);
    // With a total of zero the share is 0 and not the result of a division by zero; 50 of 100
    // gives 0.5.
    EXPECT_EQ(g_posted[0].auxiliary, 0.0f);
    EXPECT_EQ(g_posted[1].auxiliary, 0.5f);
}

TEST(ProgressText, FormatKeyTakesTheTextOrIsLeftOut) {
    InstallerLocalization.Clear();
    InstallerLocalization.Define("Copying%s", "Copying %s...");
    InstallerLocalization.Define("Plain", "Working");
    EXPECT_EQ(GetProgressDialogText("a.txt", "{Copying%s}"), "Copying a.txt...");
    EXPECT_EQ(GetProgressDialogText("a.txt", ""), "a.txt");
    EXPECT_EQ(GetProgressDialogText("a.txt", "{Plain}"), "Working");
    // The format needs more than the single text it is given, so the bare text is shown instead.
    EXPECT_EQ(GetProgressDialogText("a.txt", "%d of %s"), "a.txt");
    InstallerLocalization.Clear();
}

}  // namespace
