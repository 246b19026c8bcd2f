// The crash report: each exception code's kind, and a real fault of the process written to
// "Logs/LauncherExceptions.log" before the process ends with the kind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "App/CrashReport.h"
#include "LauncherFixture.h"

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
