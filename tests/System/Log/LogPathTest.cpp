// Where the log files of a channel lie.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "LogFixture.h"
#include "Platform/Process/Process.h"
#include "System/Log/Log.h"
#include "System/String/String.h"

namespace {

using LogTest::LogFixture;

// Folder() uses '/' while MakeFilePath returns backslashes, so expected paths are converted with
// this.
std::string Backslashes(std::string path) {
    for (char& character : path) {
        if (character == '/')
            character = '\\';
    }
    return path;
}

// A failure comes back as text in angle brackets, which equals no expected path and shows what was
// left in the buffer.
std::string PathOf(int channel, const std::string& fileName, bool createFolders = false) {
    char path[1024];
    if (!Log::MakeFilePath(channel, fileName.c_str(), path, sizeof(path), createFolders))
        return "<failed:" + std::string(path) + ">";
    return path;
}

class LogPaths : public LogFixture {};

TEST_F(LogPaths, NamesBelowTheBaseFolders) {
    Log::SetChannelOption(9, Log::kOptionBaseFolder, "own");
    Log::SetChannelOption(10, Log::kOptionBaseFolder, "Z:\\other");
    const std::string base = Backslashes(Folder());
    struct Case {
        int channel;
        const char* fileName;
        std::string expected;
    };
    // The dates come from the fixture's fake start time. In the third name %% becomes a single %,
    // while the unknown %q and the lone % at the end are dropped.
    const Case cases[] = {
        {0, "logs/run-%T.log", base + "logs\\run-240305-070809.log"},
        {0, "day-%Y.log", base + "day-240305.log"},
        {0, "a%%b%qc%", base + "a%bc"},
        {0, "sub\\deep/x.log", base + "sub\\deep\\x.log"},
        {0, "Z:/elsewhere/x.log", "Z:\\elsewhere\\x.log"},
        {4, "x.log", base + "x.log"},                // no folder of its own: channel 0's
        {9, "x.log", base + "own\\x.log"},           // relative own folder below channel 0's
        {10, "sub/x.log", "Z:\\other\\sub\\x.log"},  // absolute own folder alone
        {10, "Z:/abs/x.log", "Z:\\abs\\x.log"},      // absolute name ignores both
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathOf(c.channel, c.fileName), c.expected) << c.channel << " " << c.fileName;
}

TEST_F(LogPaths, RelativeBaseFolderOfChannelZero) {
    Log::SetChannelOption(0, Log::kOptionBaseFolder, "rel");
    Log::SetChannelOption(11, Log::kOptionBaseFolder, "mine/");
    EXPECT_EQ(PathOf(0, "x.log"), "rel\\x.log");
    EXPECT_EQ(PathOf(11, "x.log"), "mine\\x.log");  // channel 0's is not absolute: only the own one
    // Clearing the option leaves names without any base folder. The fallback to the executable's
    // folder in the next test applies to a log system started afresh.
    Log::SetChannelOption(0, Log::kOptionBaseFolder, 0);
    EXPECT_EQ(PathOf(0, "x.log"), "x.log");
    EXPECT_EQ(PathOf(11, "x.log"), "mine\\x.log");
}

TEST_F(LogPaths, DefaultBaseIsTheExecutablesFolder) {
    // The restart drops the folders that SetUp gave to channels 0 to 3. The fake clock stays, so
    // %T still gives 240305-070809.
    Log::Shutdown();
    Log::Detail::AllowRestart();
    WCHAR wide[1024];
    ASSERT_GT(GetModuleFileNameW(nullptr, wide, 1024), 0u);
    char executable[2048];
    String::WideToUtf8Z(executable, sizeof(executable), wide);
    std::string folder = Backslashes(executable);
    // Keeps the last backslash, so file names can be appended directly.
    folder.erase(folder.rfind('\\') + 1);
    EXPECT_EQ(PathOf(0, "logs/run-%T.log"), folder + "logs\\run-240305-070809.log");
    EXPECT_EQ(PathOf(2, "x.log"), folder + "x.log");
}

TEST_F(LogPaths, PathsThatDoNotFitFailInsteadOfBeingCut) {
    char path[64];
    // "Z:\a\b.log" is 10 bytes; 20 bytes of the capacity stay free.
    EXPECT_TRUE(Log::MakeFilePath(0, "Z:/a/b.log", path, 31, false));
    EXPECT_STREQ(path, "Z:\\a\\b.log");
    // The 10 characters, the terminator and 20 spare bytes need 31, so 30 is one too few. A
    // failure must also empty the buffer.
    EXPECT_FALSE(Log::MakeFilePath(0, "Z:/a/b.log", path, 30, false));
    EXPECT_STREQ(path, "");
    // The expansion of %T counts.
    EXPECT_TRUE(Log::MakeFilePath(0, "Z:/a/%T", path, 13 + 1 + 5 + 20, false));
    // %T grows from 2 to 13 characters, so 5 + 13 + 1 + 20 = 39 bytes are needed and 38 fail.
    EXPECT_FALSE(Log::MakeFilePath(0, "Z:/a/%T", path, 13 + 5 + 20, false));

    // A second limit does not depend on the buffer: 3 + 1020 = 1023 characters pass, and one more
    // fails even with 4096 bytes of room.
    const std::string longest = "Z:/" + std::string(1020, 'n');
    char large[4096];
    EXPECT_TRUE(Log::MakeFilePath(0, longest.c_str(), large, sizeof(large), false));
    EXPECT_FALSE(Log::MakeFilePath(0, (longest + "n").c_str(), large, sizeof(large), false));
    EXPECT_STREQ(large, "");
}

TEST_F(LogPaths, FoldersAreCreatedOnlyWhenAsked) {
    namespace fs = std::filesystem;
    // The returned paths are ignored here; what counts is the disk. Both missing folder levels are
    // made when asked for, but not the file itself.
    PathOf(0, "plain/deeper/x.log", false);
    EXPECT_FALSE(fs::exists(HostFolder() + "/plain"));
    PathOf(0, "made/deeper/x.log", true);
    EXPECT_TRUE(fs::is_directory(HostFolder() + "/made/deeper"));
    EXPECT_FALSE(fs::exists(HostFolder() + "/made/deeper/x.log"));
}

}  // namespace
