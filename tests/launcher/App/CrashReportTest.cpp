// The crash report: each exception code's kind, and a real fault of the process written to
// "Logs/LauncherExceptions.log" before the process ends with the kind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>

#include "App/CrashReport.h"
#include "LauncherFixture.h"
#include "Platform/System/Time.h"
#include "System/Debug/Check.h"

using namespace LauncherTests;

namespace {

// The death test's child runs the test anew in a process of its own, with a temporary folder of
// its own: the game folder is the parent's, handed down in the environment.
std::string SharedGameFolder(const TestSupport::TempFolder& folder) {
    (void)setenv("HX_CRASH_GAME", (folder.Path() + "/game/").c_str(), 0);
    return std::getenv("HX_CRASH_GAME");
}

void Crash(const std::string& game) {
    ResetLauncherState();
    (void)Launcher::GetGameDirectory(game.c_str());
    Launcher::InstallExceptionFilter(&Launcher::WriteCrashReport);
    std::raise(SIGSEGV);
}

}  // namespace

TEST(CrashReport, EveryExceptionCodeHasItsKind) {
    struct Row {
        uint32_t code;
        int kind;
    };
    const Row rows[] = {{0x80000002u, 3}, {0xC0000005u, 3}, {0xC0000006u, 3}, {0xC000001Du, 2},
                        {0xC0000096u, 2}, {0xC000008Cu, 1}, {0xC000008Du, 5}, {0xC0000093u, 5},
                        {0xC0000094u, 4}, {0xC0000095u, 1}, {0x80000003u, 1}, {0u, 1}};
    for (const Row& row : rows)
        EXPECT_EQ(Launcher::ExceptionKindOfCode(row.code), row.kind) << std::hex << row.code;
    EXPECT_STREQ(Launcher::ExceptionKindName(3), "memory access violation");
    EXPECT_STREQ(Launcher::ExceptionKindName(9), "unknown exception");
}

TEST(CrashReport, AFaultIsWrittenDownAndEndsTheProcessWithItsKind) {
    TestSupport::TempFolder folder;
    const std::string game = SharedGameFolder(folder);
    const std::string log = game + "Logs/LauncherExceptions.log";
    EXPECT_EXIT(Crash(game), testing::ExitedWithCode(3), "");
    const std::string text = Launcher::ReadTextFile(log);
    EXPECT_NE(text.find("Halvorix Core Exception: memory access violation\nNative Exception Code: 0xc0000005\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("EFLAGS = 0x"), std::string::npos) << text;
    unsetenv("HX_CRASH_GAME");
}

TEST(CrashReport, WithoutTheFilterAFaultEndsTheProcessAsItWould) {
    EXPECT_EXIT(
        {
            Launcher::InstallExceptionFilter(&Launcher::WriteCrashReport);
            Launcher::InstallExceptionFilter(nullptr);
            std::raise(SIGILL);
        },
        testing::KilledBySignal(SIGILL), "");
}

namespace {

// 2026-03-14 23:30:05 UTC as a FILETIME.
constexpr ULONGLONG kSomeEvening = 134180046050000000ull;

void BreakACheck(const std::string& game) {
    ResetLauncherState();
    (void)Launcher::GetGameDirectory(game.c_str());
    (void)setenv("TZ", "XYZ-9", 1);  // nine hours east of UTC: the date moves on too
    tzset();
    Platform::FakeClock clock;
    clock.fileTime = kSomeEvening;
    Platform::InstallFakeClock(clock);
    (void)Debug::SetAssertionHook(&Launcher::WriteAssertReport);
    Debug::CheckFailed("the slot map is a permutation", "Storage.cpp", 42, "slots[i] < count");
}

}  // namespace

// A broken check of the core's is written to "Logs/Assert.log" (made when missing) with the
// local date and time, then the process stops; a second one is appended.
TEST(CrashReport, ABrokenCheckIsReportedInAssertLogInLocalTime) {
    TestSupport::TempFolder folder;
    const std::string game = SharedGameFolder(folder);
    const std::string log = game + "Logs/Assert.log";
    const std::string line =
        "2026/03/15 08:30:05  Storage.cpp(42) : Assertion failed: slots[i] < count  \"the slot map is a "
        "permutation\"\n";
    EXPECT_DEATH(BreakACheck(game), "Assertion failed: slots\\[i\\] < count");
    EXPECT_EQ(Launcher::ReadTextFile(log), line);
    EXPECT_DEATH(BreakACheck(game), "Assertion failed");
    EXPECT_EQ(Launcher::ReadTextFile(log), line + line);
    unsetenv("HX_CRASH_GAME");
}
