/*
 * Drives the error state through its public calls: reports are chained newest first, capped, cut
 * to a buffer, switched off, replaced and picked out by level. The fixture empties the calling
 * thread's list around each test and turns keeping back on, so one test's reports do not reach the
 * next. The last error code is not part of that reset. The closing tests cover the debug prints,
 * whose fatal form has to run in a child process.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "System/Debug/Debug.h"
#include "System/Error/Error.h"
#include "System/Thread/Thread.h"

namespace {

size_t ChainLength(const Error::Record* list) {
    size_t length = 0;
    for (; list; list = list->next) {
        ++length;
    }
    return length;
}

class ErrorRecords : public testing::Test {
protected:
    void SetUp() override { Error::SetRecords(nullptr); }
    void TearDown() override {
        Error::SetRecordKeeping(true);
        Error::SetRecords(nullptr);
    }
};

TEST_F(ErrorRecords, ThreeReportsChainNewestFirst) {
    Error::Report("a", 1, 4);
    Error::Record* head = Error::GetRecords();
    Error::Report("b", 2, 4);
    Error::Report("c", 3, 20);
    // The head keeps its address: a new report is written into the same record, and the older
    // content moves down to next.
    ASSERT_EQ(head, Error::GetRecords());
    // The depth counts the older records below: two for c, one for b, none for a. Each text lists
    // its own line first and then the lines below it.
    EXPECT_EQ(2u, head->depth);
    EXPECT_STREQ("c", head->message);
    EXPECT_EQ(3u, head->code);
    EXPECT_EQ(20u, head->level);
    EXPECT_STREQ("[2] err=3 text=c\n[1] err=2 text=b\n[0] err=1 text=a\n", head->text);
    ASSERT_EQ(3u, ChainLength(head));
    EXPECT_STREQ("b", head->next->message);
    EXPECT_EQ(1u, head->next->depth);
    EXPECT_STREQ("[1] err=2 text=b\n[0] err=1 text=a\n", head->next->text);
    EXPECT_EQ(0u, head->next->next->depth);
    EXPECT_STREQ("a", head->next->next->message);
}

TEST_F(ErrorRecords, ChainKeepsTheSixteenNewest) {
    for (uint32_t code = 1; code <= 20; ++code) {
        Error::Report(std::to_string(code).c_str(), code, 1);
        EXPECT_EQ(std::min<size_t>(code, Error::kMaxRecords), ChainLength(Error::GetRecords())) << code;
    }
    const Error::Record* record = Error::GetRecords();
    EXPECT_EQ(20u, record->code);
    while (record->next) {
        record = record->next;
    }
    // Of codes 1 to 20 the sixteen newest stay, 20 down to 5, so the oldest four fell off the end.
    EXPECT_EQ(5u, record->code);
}

TEST_F(ErrorRecords, NullMessageIsAnEmptyText) {
    Error::Report(nullptr, 7, 1);
    ASSERT_NE(nullptr, Error::GetRecords());
    EXPECT_STREQ("", Error::GetRecords()->message);
    EXPECT_STREQ("[0] err=7 text=\n", Error::GetRecords()->text);
}

TEST_F(ErrorRecords, LongTextsAreCutAtTheBufferLimit) {
    const std::string message(3000, 'x');
    Error::Report(message.c_str(), 1, 1);
    Error::Report(message.c_str(), 2, 1);
    const Error::Record* head = Error::GetRecords();
    EXPECT_EQ(message, head->message);
    const std::string text = head->text;
    // Each line takes 15 + 3000 + 1 = 3016 characters. One fits, but two would need 6032, so the
    // newer text ends at 4095 while the older record's own text stays whole.
    EXPECT_EQ(4095u, text.size());
    EXPECT_EQ(0u, text.find("[1] err=2 text=xxx"));
    EXPECT_EQ(std::string("[0] err=1 text=") + message + "\n", head->next->text);
}

TEST_F(ErrorRecords, NothingIsRecordedWhileKeepingIsOff) {
    Error::Report("kept", 1, 4);
    Error::Record* before = Error::GetRecords();
    Error::SetRecordKeeping(false);
    Error::Report("dropped", 2, 4);
    // Adding straight to a list is refused too, and the list passed in stays as it was.
    EXPECT_EQ(nullptr, Error::AddRecord(before, 3, "dropped", 4));
    EXPECT_EQ(before, Error::GetRecords());
    EXPECT_EQ(1u, ChainLength(before));
    EXPECT_STREQ("kept", before->message);
}

TEST_F(ErrorRecords, SetRecordsReplacesTheList) {
    Error::Record* own = Error::AddRecord(nullptr, 5, "own", 1);
    Error::Report("old", 1, 1);
    Error::SetRecords(own);
    EXPECT_EQ(own, Error::GetRecords());
    // Setting the list that is already current must leave its records usable.
    Error::SetRecords(own);
    EXPECT_STREQ("own", Error::GetRecords()->message);
}

TEST_F(ErrorRecords, CollectRecordsWithLevelPicksMatchingRecords) {
    const uint32_t levels[] = {21, 4, 21, 20};
    for (uint32_t level : levels) {
        Error::Report("m", level, level);
    }
    const struct {
        uint32_t level;
        size_t count;
    } rows[] = {{21, 2}, {4, 1}, {20, 1}, {1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - &rows[0]));
        // The vector starts with one null entry to show that matches are appended: two matches
        // give a size of 3, and the check below starts at index 1.
        std::vector<const Error::Record*> found(1, nullptr);
        EXPECT_EQ(row.count > 0, Error::CollectRecordsWithLevel(Error::GetRecords(), row.level, found));
        ASSERT_EQ(row.count + 1, found.size()) << row.level;
        for (size_t i = 1; i < found.size(); ++i) {
            EXPECT_EQ(row.level, found[i]->level);
        }
    }
    std::vector<const Error::Record*> none;
    EXPECT_FALSE(Error::CollectRecordsWithLevel(nullptr, 21, none));
}

uint32_t ReportOnCoreThread(void*) {
    // A new thread must start with code 0 and no records, whatever the main thread has set.
    const bool fresh = Error::GetLastError() == 0 && Error::GetRecords() == nullptr;
    Error::SetLastError(9);
    Error::Report("core thread", 9, 1);
    return fresh && Error::GetLastError() == 9;
}

TEST_F(ErrorRecords, StateIsPerThread) {
    Error::SetLastError(3);
    Error::Report("main", 3, 1);
    Thread::Record* record = nullptr;
    ASSERT_TRUE(Thread::Create(ReportOnCoreThread, nullptr, &record, "Reporter", 0, 0));
    // The result is read after the thread has ended and before the record is released.
    Thread::WaitForExit(record);
    EXPECT_EQ(1u, record->result);
    Thread::Release(record);

    // Starts at 1, so the 0 expected below must have come from the thread.
    uint32_t foreignError = 1;
    std::thread foreign([&] {
        foreignError = Error::GetLastError();
        Error::Report("foreign", 4, 1);
    });
    foreign.join();
    EXPECT_EQ(0u, foreignError);
    EXPECT_EQ(3u, Error::GetLastError());
    EXPECT_STREQ("main", Error::GetRecords()->message);
    // The fixture does not reset the code, so the test does it here.
    Error::SetLastError(0);
}

TEST(DebugPrint, NullPrintsNothing) {
    testing::internal::CaptureStderr();
    Debug::Print(nullptr);
    Debug::Print("shown");
    EXPECT_EQ("shown", testing::internal::GetCapturedStderr());
}

TEST(DebugPrintDeathTest, FatalPrintWritesAndAborts) {
    EXPECT_DEATH(Debug::FatalPrint("fatal text"), "fatal text");
    EXPECT_DEATH(Debug::FatalPrint(nullptr), "");
}

}  // namespace
