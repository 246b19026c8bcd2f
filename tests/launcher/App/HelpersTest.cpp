// Small helpers the update runner leans on: an archive member written out, processes alive or
// gone, programs that can run.
#include <gtest/gtest.h>

#include "LauncherFixture.h"
#include "Platform/Process.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/Process/Process.h"

using namespace LauncherTests;
using VersionFixtures::MakeArchive;
using VersionFixtures::WriteFile;

namespace {

class Helpers : public LauncherTest {};

}  // namespace

TEST_F(Helpers, AnArchiveMemberIsWrittenUnderItsOwnNameOrNothingIs) {
    ASSERT_TRUE(MakeArchive(Game("Updates/update.tnk"), {{"Support\\HalvorixDownloader.exe", "program bytes"}}));
    WriteFile(Game("Updates/out/.keep"), "");
    EXPECT_TRUE(Launcher::ExtractArchiveFile(Game("Updates/update.tnk"), "Support\\HalvorixDownloader.exe",
                                             Game("Updates/out")));
    EXPECT_EQ(Launcher::ReadTextFile(Game("Updates/out/HalvorixDownloader.exe")), "program bytes");
    EXPECT_FALSE(Launcher::ExtractArchiveFile(Game("Updates/update.tnk"), "missing.exe", Game("Updates/out")));
    EXPECT_FALSE(File::IsFile(Game("Updates/out/missing.exe").c_str()));
    EXPECT_FALSE(Launcher::ExtractArchiveFile(Game("Updates/none.tnk"), "a", Game("Updates/out")));
}

TEST_F(Helpers, AProcessIsAliveUntilItEnds) {
    EXPECT_TRUE(Launcher::IsProcessAlive(GetCurrentProcessId()));
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    const String::WideBuffer program(HX_ECHO_ARGS_PROGRAM);
    ASSERT_TRUE(CreateProcessW(program, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_FALSE(Launcher::IsProcessAlive(child.dwProcessId));
}

TEST_F(Helpers, OnlyExistingProgramFilesCanRun) {
    struct Row {
        const char* name;
        bool runnable;
    };
    const Row rows[] = {{"a.exe", true}, {"b.COM", true}, {"c.bat", true}, {"d.txt", false}, {"e", false}};
    for (const Row& row : rows) {
        WriteFile(Game(row.name), "x");
        EXPECT_EQ(Launcher::IsRunnableFile(Game(row.name)), row.runnable) << row.name;
    }
    EXPECT_FALSE(Launcher::IsRunnableFile(Game("missing.exe")));
}
