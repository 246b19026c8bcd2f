// Starting programs: the command line Launch builds, the arguments the program receives, the
// call when it ends, and what makes a launch fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Queue/Message.h"
#include "Platform/Process/Thread.h"
#include "Platform/Process/Win32/CommandLineCases.h"
#include "Support/EchoChild.h"
#include "Support/TempFolder.h"
#include "System/Process/Process.h"

namespace {

// Besides being the program to start, this is the first entry expected in the echoed arguments,
// because the child reports its own program path as argument zero.
const std::string kEcho = TestSupport::OnDriveZ(TestSupport::EchoProgram());

TEST(BuildCommandLine, QuotesEveryArgumentThatNeedsIt) {
    for (const CommandLineCases::Case& row : CommandLineCases::Built()) {
        SCOPED_TRACE(row.line);
        // The row's line follows the quoted program with nothing in between, so it has to carry
        // its own leading blank.
        EXPECT_EQ(Process::BuildCommandLine(CommandLineCases::kProgram, row.arguments),
                  std::string(CommandLineCases::kQuotedProgram) + row.line);
    }
}

TEST(BuildCommandLine, ArgumentWithABlankIsQuotedTheOtherNot) {
    // The program is quoted although its path holds no blank; among the arguments, "first arg"
    // gets quotes and "second" does not.
    EXPECT_EQ(Process::BuildCommandLine("C:\\Game.exe", Process::SplitArguments("first arg\nsecond")),
              "\"C:\\Game.exe\" \"first arg\" second");
}

TEST(SplitArguments, RunsOfNewlinesSeparate) {
    // Empty pieces between newlines are dropped, so an empty argument cannot be passed this way. A
    // blank does not separate: "b c" stays one argument.
    EXPECT_EQ(Process::SplitArguments("\n\na\n\n\nb c\n"), (std::vector<std::string>{"a", "b c"}));
    EXPECT_TRUE(Process::SplitArguments("").empty());
    EXPECT_TRUE(Process::SplitArguments(nullptr).empty());
    // The carriage return is ordinary text and stays at the end of "x".
    EXPECT_EQ(Process::SplitArguments("x\r\ny"), (std::vector<std::string>{"x\r", "y"}));
}

class LaunchTest : public testing::Test {
protected:
    void SetUp() override { TestSupport::SetEchoEnvironment(output); }

    // Runs this thread's message loop until the flag is set or about ten seconds have passed.
    static bool PumpUntil(const bool& done) {
        // Without a window, SetTimer picks the id itself and posts WM_TIMER to this thread's
        // queue. That wakes GetMessageW even if the program's end is never reported.
        const UINT_PTR guard = SetTimer(nullptr, 0, 10000, nullptr);
        MSG message;
        // The flag is a reference that changes inside DispatchMessageW, so it is read again before
        // each wait. A flag already set returns without blocking.
        while (!done && GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (message.message == WM_TIMER && message.wParam == guard) {
                break;
            }
            DispatchMessageW(&message);
        }
        // The timer is periodic and must be stopped on timeout as well as on success, or it would
        // keep posting during the next wait.
        KillTimer(nullptr, guard);
        return done;
    }

    // The flag is the context pointer given to Launch, so the bool must live until the call has
    // come.
    static void MarkEnded(void* flag) { *static_cast<bool*>(flag) = true; }

    TestSupport::TempFolder folder;
    // Must stay below folder: members are initialised in declaration order and this one calls into
    // it.
    const std::string output = folder.Join("echo.bin");
};

// Whatever an argument holds, the program receives exactly it: nothing splits or merges.
TEST_F(LaunchTest, ProgramReceivesExactlyTheArgumentsGiven) {
    // Under the Windows argument rules a backslash matters just before a quote. "C:\Program
    // Files\" needs quotes for its blank, and its last backslash would then escape the closing one
    // unless doubled. The UTF-8 literal is split because the hex escape would otherwise swallow
    // the "e". No entry may be empty or hold a newline, since the rows are joined by newlines
    // below.
    const std::vector<std::vector<std::string>> tables = {
        {},
        {"plain", "two words", "\ttab"},
        {"quote\"inside", "\"", "\"\"", "\"leading", "trailing\""},
        {"back\\slash", "trailing\\", "trailing\\\\", "\\\"", "\\\\\"", "C:\\Program Files\\"},
        {"a\\\\\"b c", "  ", " lead", "end "},
        {"--hiddenProcessing", "1", "--hiddenPort", "9112",
         "Gr\xC3\xBC\xC3\x9F"
         "e \xE6\x97\xA5"},
    };
    for (const std::vector<std::string>& arguments : tables) {
        SCOPED_TRACE("row " + std::to_string(&arguments - &tables[0]));
        std::string text;
        for (const std::string& argument : arguments) {
            text += argument + "\n";
        }
        bool ended = false;
        ASSERT_TRUE(Process::Launch(kEcho.c_str(), text.c_str(), MarkEnded, &ended));
        // The echo is read after the program has ended, so the file is complete and the flag is no
        // longer needed when the round closes.
        ASSERT_TRUE(PumpUntil(ended));
        std::vector<std::string> expected = {kEcho};
        expected.insert(expected.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(TestSupport::ReadEchoedArguments(output), expected);
    }
}

// The child has no message loop, yet the launch succeeds and the call comes once it has ended.
TEST_F(LaunchTest, CallbackRunsOnTheMessageLoopAfterTheProgramEnds) {
    // Has to come before both launches, since a child gets the environment as it stands when it is
    // started.
    TestSupport::SetEchoEnvironment(output, 400);
    bool first = false, second = false;
    ASSERT_TRUE(Process::LaunchSimple(kEcho.c_str(), MarkEnded, &first));
    ASSERT_TRUE(Process::Launch(kEcho.c_str(), "x", MarkEnded, &second));
    MSG message;
    // PM_NOREMOVE leaves a waiting message in the queue for PumpUntil to dispatch.
    EXPECT_FALSE(PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE) && first);
    EXPECT_TRUE(PumpUntil(first));
    // If the second program ended first, its flag was set during the previous wait and this
    // returns at once.
    EXPECT_TRUE(PumpUntil(second));
}

TEST_F(LaunchTest, WithoutCallbackTheProgramJustStarts) {
    ASSERT_TRUE(Process::Launch(kEcho.c_str(), "solo", nullptr, nullptr));
    // With no callback there is nothing to pump for, so the file is polled for about two seconds
    // (200 times 10 ms). Two entries, the program path and "solo", make the echo complete.
    for (int i = 0; i < 200 && TestSupport::ReadEchoedArguments(output).size() < 2; ++i) {
        Sleep(10);
    }
    EXPECT_EQ(TestSupport::ReadEchoedArguments(output), (std::vector<std::string>{kEcho, "solo"}));
}

TEST_F(LaunchTest, MissingProgramIsNoLaunch) {
    bool ended = false;
    // The folder exists and just the file is missing, so the failure comes from the program
    // itself.
    EXPECT_FALSE(Process::Launch(TestSupport::OnDriveZ(folder.Join("missing.exe")).c_str(), "a", MarkEnded, &ended));
    EXPECT_FALSE(Process::Launch(nullptr, "a", nullptr, nullptr));
    EXPECT_FALSE(ended);
}

}  // namespace
