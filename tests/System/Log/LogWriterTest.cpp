// Idle closing: the limits of each channel, the writer thread on its own, Flush and Shutdown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>
#include <string>

#include "LogFixture.h"
#include "System/Log/Log.h"
#include "System/Thread/Thread.h"

namespace {

using LogTest::LogFixture;
using LogTest::SpyLayer;

class LogWriter : public LogFixture {};

void CheckIdleFiles() {
    ASSERT_TRUE(Log::Lock(0));
    Log::CloseIdleFiles(false);
    Log::Unlock();
}

bool IsOpen(const std::string& name) {
    return SpyLayer::Instance().OpenCount(name) > SpyLayer::Instance().CloseCount(name);
}

// Each step moves the clock, optionally writes a line, runs the idle check and tells whether the
// file is still open. The writer thread may run the same check meanwhile; with the clock standing
// still between steps it decides the same.
TEST_F(LogWriter, OpenAndIdleLimitsOfTheChannels) {
    Log::SetChannelOption(13, Log::kOptionMaxIdle, 100);
    struct Step {
        int64_t advance;
        bool write;
        bool open;
    };
    struct Case {
        const char* what;
        int channel;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"idle 15 s on channel 0", 0, {{15000, false, true}, {1, false, false}}},
        {"a write restarts the idle time", 0, {{10000, true, true}, {15000, false, true}, {1, false, false}}},
        {"open 30 s however busy",
         0,
         {{10000, true, true}, {10000, true, true}, {10000, false, true}, {1, false, false}}},
        {"channel 1 closes at the next check", 1, {{2, false, false}}},
        {"channel 2 too", 2, {{2, false, false}}},
        {"an idle limit of its own", 13, {{100, false, true}, {1, false, false}}},
        {"channel 13 keeps channel 0's open limit", 13, {{90, true, true}, {90, true, true}, {0, false, true}}},
    };
    int index = 0;
    for (const Case& c : cases) {
        const std::string name = "limits-" + std::to_string(index++) + ".log";
        Log::Printf(c.channel, name.c_str(), "line\n");
        for (const Step& step : c.steps) {
            Advance(step.advance);
            if (step.write)
                Log::Printf(c.channel, name.c_str(), "line\n");
            CheckIdleFiles();
            EXPECT_EQ(IsOpen(name), step.open) << c.what << " after " << step.advance;
        }
        Log::Flush(0);
    }
}

TEST_F(LogWriter, WriterThreadClosesAnIdleFileAndTheNextLineReopensItWithoutHeader) {
    Log::Printf(0, "idle.log", "first\n");
    Advance(21000);
    ASSERT_TRUE(WaitForClose("idle.log", 1));
    Log::Printf(0, "idle.log", "second\n");
    EXPECT_EQ(SpyLayer::Instance().OpenCount("idle.log"), 2);
    EXPECT_EQ(Read("idle.log"), std::string(StartupHeaderText()) + "07:08:09.1234 first\n07:08:30.1234 second\n");
}

TEST_F(LogWriter, FlushClosesEveryFileAtOnce) {
    Log::Printf(0, "a.log", "a\n");
    Log::Printf(2, "b.log", "b\n");
    Log::Printf(5, "c.log", "c\n");
    EXPECT_EQ(SpyLayer::Instance().OpenHandles(), 3);
    Log::Flush(5);
    EXPECT_EQ(SpyLayer::Instance().OpenHandles(), 0);
}

int CountWriterThreads() {
    int count = 0;
    Thread::ForEachRecord(
        [](Thread::Record* record, void* context) {
            if (std::strcmp(record->name, "Log Writer") == 0)
                ++*static_cast<int*>(context);
        },
        &count);
    return count;
}

TEST_F(LogWriter, ShutdownEndsTheWriterThreadAndClosesTheFiles) {
    Log::Printf(0, "open.log", "line\n");
    EXPECT_EQ(CountWriterThreads(), 1);
    Log::Shutdown();
    // The ended thread drops its own reference on the record right after its procedure returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CountWriterThreads() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(CountWriterThreads(), 0);
    EXPECT_EQ(SpyLayer::Instance().OpenHandles(), 0);
}

}  // namespace
