// Log lines, file headers, channel options and the open-file entries, under a fake clock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogFixture.h"
#include "Support/FileLayer.h"
#include "System/Error/Error.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace {

using LogTest::LogFixture;
using LogTest::SpyLayer;

// Milliseconds in a day, the unit Advance takes.
constexpr int64_t kDay = 86400000;

class LogFiles : public LogFixture {};

TEST_F(LogFiles, FirstOpenInTheRunWritesTheStartupHeaderAndLaterOpensAppendOnly) {
    Log::Printf(0, "run.log", "first %d\n", 1);
    Advance(1500);
    // Flush closes the file, so the next line has to open it again. That makes two opens and one
    // close, with the second handle still open at the end.
    Log::Flush(0);
    Log::Printf(0, "run.log", "second %s\n", "line");

    // The second time is the first plus the 1500 milliseconds: 09.1234 becomes 10.6234. The header
    // stands once although the file was opened twice.
    EXPECT_EQ(Read("run.log"),
              std::string(StartupHeaderText()) + "07:08:09.1234 first 1\n" + "07:08:10.6234 second line\n");
    EXPECT_EQ(SpyLayer::Instance().OpenCount("run.log"), 2);
    EXPECT_EQ(SpyLayer::Instance().CloseCount("run.log"), 1);
}

TEST_F(LogFiles, FileFromBeforeTheRunKeepsItsTextAndGetsTheStartupHeaderAppended) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // log opens the file.
    std::ofstream(HostFolder() + "/old.log") << "yesterday\n";
    Log::Printf(0, "old.log", "today\n");
    EXPECT_EQ(Read("old.log"), std::string("yesterday\n") + StartupHeaderText() + "07:08:09.1234 today\n");
}

TEST_F(LogFiles, FileCreatedAnewLaterInTheRunGetsTheDateHeader) {
    Log::Printf(0, "daily.log", "before\n");
    // Without the flush the log would keep its handle, and the next line would go to the removed
    // file instead of a new one.
    Log::Flush(0);
    Remove("daily.log");
    // One day and one hour later, so the date in the header moves to 2024-03-06 and the time to
    // 08:08:09.
    Advance(kDay + 3600000);
    Log::Printf(0, "daily.log", "after\n");
    EXPECT_EQ(Read("daily.log"), DateHeaderText("2024-03-06") + "08:08:09.1234 after\n");
}

TEST_F(LogFiles, TruncatingModeCreatesTheFileAnewOnEveryOpen) {
    Log::SetChannelOption(5, Log::kOptionOpenMode, "w");
    Log::Printf(5, "fresh.log", "one\n");
    EXPECT_EQ(Read("fresh.log"), std::string(StartupHeaderText()) + "07:08:09.1234 one\n");
    Log::Flush(5);
    Log::Printf(5, "fresh.log", "two\n");
    // The second open drops the line "one". The start-up header was already given to this file in
    // this run, so the new file begins with the date header.
    EXPECT_EQ(Read("fresh.log"), DateHeaderText("2024-03-05") + "07:08:09.1234 two\n");
}

// More files than entries, with names long enough that the name pool has to start over: every
// file still gets its own lines, and its start-up header exactly once.
TEST_F(LogFiles, ManyFilesWithLongNamesEachGetTheirLinesAndOneStartupHeader) {
    // No more than 16 handles may be open, so at least 8 of the 24 files are closed at any time
    // and the rounds force files to be opened again.
    constexpr int kFiles = 24;
    auto name = [](int index) { return "file-" + std::to_string(index) + "-" + std::string(230, 'x') + ".log"; };
    for (int round = 0; round < 3; ++round) {
        for (int index = 0; index < kFiles; ++index)
            Log::Printf(0, name(index).c_str(), "file %d round %d\n", index, round);
        EXPECT_LE(SpyLayer::Instance().OpenHandles(), 16);
    }
    for (int index = 0; index < kFiles; ++index) {
        // The header is expected once, before the lines of all three rounds: reopening a file,
        // even after its entry went to another one, must not repeat it.
        std::string expected = StartupHeaderText();
        for (int round = 0; round < 3; ++round)
            expected += "07:08:09.1234 file " + std::to_string(index) + " round " + std::to_string(round) + "\n";
        EXPECT_EQ(Read(name(index)), expected) << index;
    }
}

TEST_F(LogFiles, SwitchedOffChannelsWriteNothing) {
    // Channel 3 is off from the start under this fixture, and the file is not even created.
    Log::Printf(3, "three.log", "dropped\n");
    EXPECT_FALSE(Exists("three.log"));
    Log::SetChannelOption(3, Log::kOptionOff, 0);
    Log::Printf(3, "three.log", "kept\n");
    EXPECT_EQ(Read("three.log"), std::string(StartupHeaderText()) + "07:08:09.1234 kept\n");

    // Channel 0 switched off silences every channel.
    Log::SetChannelOption(0, Log::kOptionOff, 1);
    Log::Printf(2, "two.log", "dropped\n");
    Log::Printf(0, "zero.log", "dropped\n");
    EXPECT_FALSE(Exists("two.log"));
    EXPECT_FALSE(Exists("zero.log"));
    // Channel 2 writes again without a change to its own option, so channel 0 only masks the other
    // channels and does not alter them.
    Log::SetChannelOption(0, Log::kOptionOff, 0);
    Log::Printf(2, "two.log", "kept\n");
    EXPECT_TRUE(Exists("two.log"));
}

TEST_F(LogFiles, NoTimestampOnChannelZeroAppliesToAllButOnAChannelOnlyToIt) {
    Log::SetChannelOption(6, Log::kOptionNoTimestamp, 1);
    Log::Printf(6, "six.log", "bare\n");
    Log::Printf(0, "zero.log", "stamped\n");
    // Set after the stamped line is written, so that line keeps its time and only later ones lose
    // it.
    Log::SetChannelOption(0, Log::kOptionNoTimestamp, 1);
    Log::Printf(2, "two.log", "bare too\n");
    EXPECT_EQ(Read("six.log"), std::string(StartupHeaderText()) + "bare\n");
    EXPECT_EQ(Read("zero.log"), std::string(StartupHeaderText()) + "07:08:09.1234 stamped\n");
    EXPECT_EQ(Read("two.log"), std::string(StartupHeaderText()) + "bare too\n");
}

TEST_F(LogFiles, HeaderFunctionsOfAChannelReplaceChannelZeros) {
    // The plus sign turns the lambda into a plain function pointer, the form in which the option's
    // value is passed.
    Log::SetChannelOption(
        7, Log::kOptionStartupHeader, +[]() { return String::Duplicate("[start]\n"); });
    Log::SetChannelOption(
        7, Log::kOptionDateHeader, +[]() { return String::Duplicate("[date]\n"); });
    Log::Printf(7, "own.log", "a\n");
    Log::Flush(7);
    // Removing the flushed file makes the next open create it anew, which calls for the date
    // header. own-2.log is opened for the first time in the run and gets the start-up header
    // instead.
    Remove("own.log");
    Log::Printf(7, "own.log", "b\n");
    EXPECT_EQ(Read("own.log"), "[date]\n07:08:09.1234 b\n");
    Log::Printf(7, "own-2.log", "c\n");
    EXPECT_EQ(Read("own-2.log"), "[start]\n07:08:09.1234 c\n");
}

TEST_F(LogFiles, FileThatCannotBeOpenedGetsNothingAndTheCallersErrorStays) {
    // A plain file takes the place of a folder, so "blocker/sub" can be neither found nor created.
    // Channel 9 fails in another way, through an open mode that does not exist.
    std::ofstream(HostFolder() + "/blocker") << "a file where a folder should be\n";
    Log::SetChannelOption(8, Log::kOptionBaseFolder, (Folder() + "blocker/sub").c_str());
    Log::SetChannelOption(9, Log::kOptionOpenMode, "z");
    // A recognisable value: the failed opens below must not leave their own error code in its
    // place.
    Error::SetLastError(1234);
    testing::internal::CaptureStderr();
    Log::Printf(8, "lost.log", "lost\n");
    Log::Printf(9, "mode.log", "lost\n");
    const std::string reported = testing::internal::GetCapturedStderr();
    // Not written, but not silently: each lost line is reported.
    EXPECT_NE(reported.find("lost.log"), std::string::npos) << reported;
    EXPECT_NE(reported.find("mode.log"), std::string::npos) << reported;
    EXPECT_EQ(Error::GetLastError(), 1234u);
    EXPECT_EQ(SpyLayer::Instance().OpenCount("lost.log"), 0);
    EXPECT_FALSE(Exists("mode.log"));

    // The same name through a channel that can open it.
    Log::Printf(0, "lost.log", "kept\n");
    // The failure belongs to the channel's folder, not to the name. The start-up header is still
    // there too, so the failed attempt did not use it up.
    EXPECT_EQ(Read("lost.log"), std::string(StartupHeaderText()) + "07:08:09.1234 kept\n");
}

TEST_F(LogFiles, LineLongerThanTheInlineBufferIsWrittenWhole) {
    // The second size is 3145728 characters. The "|7" after the long text shows that formatting
    // goes on correctly behind it.
    for (size_t size : {size_t(10000), size_t(3) << 20}) {
        const std::string text(size, 'q');
        const std::string name = "long" + std::to_string(size) + ".log";
        Log::Printf(0, name.c_str(), "%s|%d\n", text.c_str(), 7);
        EXPECT_EQ(Read(name.c_str()), std::string(StartupHeaderText()) + "07:08:09.1234 " + text + "|7\n") << size;
    }
}

// Lines are formatted by the C run time: every conversion it knows gives its text.
TEST_F(LogFiles, EveryConversionOfTheRunTimeIsWritten) {
    // The star takes the width from the arguments, so 4 and 42 give "  42".
    Log::Printf(0, "conv.log", "%ld %lu %hd %zu|%*d|%lld\n", -5L, 7UL, short(-3), size_t(9), 4, 42, -8LL);
    // Numbered arguments, a POSIX extension, are taken out of order here. The width of 5 pads 3.14
    // with one space, hence the two spaces before it in the expected line.
    Log::Printf(0, "conv.log", "%2$s %1$s %3$5.2f\n", "b", "a", 3.14159);
    Log::Printf(0, "conv.log", "%%|%c|%#x|%-3s|\n", 'z', 255u, "l");
    EXPECT_EQ(Read("conv.log"), std::string(StartupHeaderText()) + "07:08:09.1234 -5 7 -3 9|  42|-8\n" +
                                    "07:08:09.1234 a b  3.14\n" + "07:08:09.1234 %|z|0xff|l  |\n");
}

// Two names for one file keep two handles; each line still goes to the end.
TEST_F(LogFiles, TwoNamesForOneFileAppendWithoutOverwritingEachOther) {
    const std::string absolute = Folder() + "same.log";
    Log::Printf(0, "same.log", "a\n");
    Log::Printf(0, absolute.c_str(), "b\n");
    // This goes through the first handle, whose own position is still right after "a". Unless it
    // moves to the end first, it would overwrite what the second handle wrote.
    Log::Printf(0, "same.log", "c\n");
    const std::string header = StartupHeaderText();
    // The header appears twice because the log tells files apart by the name it is given, so the
    // absolute name counts as a file of its own.
    EXPECT_EQ(Read("same.log"), header + "07:08:09.1234 a\n" + header + "07:08:09.1234 b\n07:08:09.1234 c\n");
}

// Fails every seek while armed.
std::atomic<bool> g_failSeeks{false};

// While armed it fails without calling the layer below, so the file position stays where it was.
// Otherwise the call passes through unchanged.
bool FailingSeek(File::Layer* layer, File::OpParams* params) {
    return !g_failSeeks.load() && layer->below->ops[params->op](layer->below, params);
}

// A line that cannot get to the end of its file is dropped, not written over another's.
TEST_F(LogFiles, ALineThatCannotReachTheEndOverwritesNothing) {
    // The static variable makes sure the layer is pushed once, even if the test is repeated in one
    // process. The test does not remove it, so it must let seeks through whenever it is not armed.
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpSetPosition, &FailingSeek}}), true);
    (void)pushed;
    const std::string absolute = Folder() + "same.log";
    Log::Printf(0, "same.log", "a\n");
    Log::Printf(0, absolute.c_str(), "b\n");
    // Armed for this one line: the two before it need working seeks to build the file that must
    // stay intact.
    g_failSeeks = true;
    Log::Printf(0, "same.log", "c\n");
    g_failSeeks = false;
    const std::string header = StartupHeaderText();
    EXPECT_EQ(Read("same.log"), header + "07:08:09.1234 a\n" + header + "07:08:09.1234 b\n");
}

TEST_F(LogFiles, AfterShutdownEveryCallDoesNothing) {
    Log::Printf(0, "end.log", "before\n");
    Log::Shutdown();
    // Shutdown itself closes the file that the line above left open.
    EXPECT_EQ(SpyLayer::Instance().OpenHandles(), 0);
    Log::Printf(0, "end.log", "after\n");
    Log::SetChannelOption(0, Log::kOptionOff, 1);
    Log::Flush(0);
    EXPECT_FALSE(Log::Lock(0));
    char path[64] = "untouched";
    EXPECT_FALSE(Log::MakeFilePath(0, "end.log", path, sizeof(path), false));
    EXPECT_EQ(Read("end.log"), std::string(StartupHeaderText()) + "07:08:09.1234 before\n");
}

TEST_F(LogFiles, ConcurrentWritersKeepEveryLineWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    const char* names[] = {"shared.log", "odd.log", "even.log"};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            for (int line = 0; line < kLines; ++line) {
                Log::Printf(0, names[0], "thread %d line %d\n", thread, line);
                // Threads 0 and 2 write to odd.log, 1 and 3 to even.log. The two writers of a file
                // use different channels, so its lines must stay whole across channels too.
                Log::Printf(thread % 3, names[1 + thread % 2], "thread %d line %d\n", thread, line);
                // Each thread moves the shared clock four times, by six seconds each, so the times
                // in the lines depend on how the threads interleave.
                if (line % 50 == 0)
                    Advance(6000);  // lets the writer thread close files meanwhile
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    Log::Flush(0);

    auto lines = [&](const char* name) {
        // The order between threads is not fixed, so lines are compared as a multiset, which still
        // notices a line that is missing or written twice.
        std::multiset<std::string> found;
        std::ifstream file(HostFolder() + "/" + name);
        for (std::string line; std::getline(file, line);) {
            // Header lines start with '#' and are skipped along with empty ones. The prefix cut
            // off is "07:08:09.1234 ", 13 characters and a space, because the times vary from run
            // to run.
            if (!line.empty() && line[0] != '#')
                found.insert(line.substr(14));  // after the time prefix
        }
        return found;
    };
    std::multiset<std::string> shared, odd, even;
    for (int thread = 0; thread < kThreads; ++thread) {
        for (int line = 0; line < kLines; ++line) {
            const std::string text = "thread " + std::to_string(thread) + " line " + std::to_string(line);
            shared.insert(text);
            (thread % 2 ? even : odd).insert(text);
        }
    }
    EXPECT_EQ(lines("shared.log"), shared);
    EXPECT_EQ(lines("odd.log"), odd);
    EXPECT_EQ(lines("even.log"), even);
}

}  // namespace

namespace {

// Threads that keep logging while the log system shuts down: calls that began finish whole, later
// ones do nothing, and nothing touches the freed state.
TEST_F(LogFiles, ShutdownWhileOtherThreadsLogLeavesOnlyWholeLines) {
    constexpr int kThreads = 4;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([&, thread] {
            started.fetch_add(1);
            for (int line = 0; !stop.load(); ++line)
                Log::Printf(thread % 2, "race.log", "thread %d line %d\n", thread, line);
        });
    }
    // Shutdown must meet threads that are already running, otherwise it could finish before the
    // first call and test nothing.
    while (started.load() < kThreads)
        std::this_thread::yield();
    // The threads are told to stop only after this returns, so calls arrive before, during and
    // after the shutdown.
    Log::Shutdown();
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();

    // A late call that opened the file again would leave a handle here.
    EXPECT_EQ(SpyLayer::Instance().OpenHandles(), 0);
    const std::string text = Read("race.log");
    // How many lines got in is a matter of timing, and none is allowed. What is there must end
    // with a complete line.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    std::ifstream file(HostFolder() + "/race.log");
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // The time prefix takes 14 characters and "thread " another 7, which makes 21. The clock
        // is not moved in this test, so the time can be compared literally.
        EXPECT_EQ(line.compare(0, 21, "07:08:09.1234 thread "), 0) << line;
        EXPECT_NE(line.find(" line "), std::string::npos) << line;
    }
}

}  // namespace
