// Child processes of the stand-in: the arguments a child receives, its exit code, folder and
// environment, the failures of CreateProcessW, and the executable's own path and arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/FileSecurity.h"
#include "Platform/Core/LastError.h"
#include "Platform/File/Path.h"
#include "Platform/Process/Process.h"
#include "Platform/Shell/Shell.h"
#include "Platform/Process/Sync.h"
#include "Support/EchoChild.h"
#include "Support/TempFolder.h"

namespace {

using Platform::ToUtf8;
using Platform::ToWide;
using Platform::WideString;

// The outcome of one CreateProcessW call. After a success, info holds two open handles that belong
// to the caller, who gives them up through WaitAndClose; error is meaningful only when ok is
// false.
struct Started {
    BOOL ok = FALSE;
    DWORD error = 0;
    PROCESS_INFORMATION info{};
};

// Runs CreateProcessW with the given parts. An empty application is passed as null, which makes
// the call take the program from the command line. The last error is read straight after the call,
// before anything else can change it.
Started Start(const WideString& application, const WideString& commandLine, LPVOID environment = nullptr,
              DWORD flags = 0, LPCWSTR folder = nullptr) {
    // CreateProcessW may write into its command line, so it gets a private, terminated copy
    // instead of the constant string.
    std::vector<WCHAR> line(commandLine.begin(), commandLine.end());
    line.push_back(0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    Started started;
    started.ok = CreateProcessW(application.empty() ? nullptr : application.c_str(), line.data(), nullptr, nullptr,
                                FALSE, flags, environment, folder, &startup, &started.info);
    started.error = started.ok ? 0 : GetLastError();
    return started;
}

// Waits up to ten seconds for the child, then reads its exit code and closes both handles. Call it
// once per started child, after every other use of the handles. Should the code not be read,
// 0xDEAD comes back and fails the caller's comparison as well.
DWORD WaitAndClose(const Started& started) {
    EXPECT_EQ(WaitForSingleObject(started.info.hProcess, 10000), WAIT_OBJECT_0);
    DWORD code = 0xDEAD;
    EXPECT_TRUE(GetExitCodeProcess(started.info.hProcess, &code));
    CloseHandle(started.info.hThread);
    CloseHandle(started.info.hProcess);
    return code;
}

class ProcessTest : public testing::Test {
protected:
    // Children started without an environment block inherit that of this process, so the echo
    // settings have to be in place before Start. Tests that need a delay or another exit code set
    // them again.
    void SetUp() override {
        output = folder.Join("echo.bin");
        TestSupport::SetEchoEnvironment(output);
    }

    // A script that writes its arguments, one per line, to ran.txt, written through the file calls.
    void WriteScript(const WideString& program, DWORD disposition, DWORD attributes) {
        // The quoted "$@" keeps an argument with spaces on one line, and it leaves out the program
        // name, so the first line of ran.txt is the first real argument. Single quotes around the
        // output path let it contain spaces.
        const std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + folder.Join("ran.txt") + "'\n";
        // Opened with share mode 0, so the handle is closed before a caller starts the script. A
        // failed ASSERT leaves only this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        HANDLE file = CreateFileW(program.c_str(), GENERIC_WRITE, 0, nullptr, disposition, attributes, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, script.data(), DWORD(script.size()), &written, nullptr));
        ASSERT_TRUE(CloseHandle(file));
    }

    // A missing or empty ran.txt gives "(nothing)", so a script that did not run shows up as a
    // readable mismatch.
    std::string FirstLineTheScriptWrote() {
        std::ifstream ran(folder.Join("ran.txt"));
        std::string line;
        return std::getline(ran, line) ? line : "(nothing)";
    }

    const WideString echo = ToWide(TestSupport::OnDriveZ(TestSupport::EchoProgram()));
    TestSupport::TempFolder folder;
    std::string output;
};

TEST_F(ProcessTest, ChildReceivesTheArgumentsOfItsCommandLine) {
    // The rows cover a quoted program path with spaces, backslashes before a quote, adjacent
    // quoted parts, an empty argument, trailing backslashes and UTF-8 text in octal escapes. In
    // the third row three backslashes and a quote stand for one backslash and a literal quote.
    const char* lines[] = {
        "echo",
        "\"C:\\Some Where\\echo.exe\" \"a b\" c",
        "echo a\\\\\\\"b \"c\"\"d\" \"\" \\\\x\\\\",
        "echo \"Gr\303\274\303\237e \346\227\245\"",
    };
    for (const char* line : lines) {
        SCOPED_TRACE(line);
        // Without this, the file of the previous row could pass for the result of a child that
        // wrote nothing.
        std::remove(output.c_str());
        Started started = Start(echo, ToWide(line));
        ASSERT_TRUE(started.ok) << started.error;
        EXPECT_EQ(WaitAndClose(started), 0u);
        std::vector<std::string> expected;
        for (const WideString& argument : Platform::ParseCommandLine(ToWide(line).c_str())) {
            expected.push_back(ToUtf8(argument));
        }
        EXPECT_EQ(TestSupport::ReadEchoedArguments(output), expected) << line;
    }
}

TEST_F(ProcessTest, ExitCodeIsStillActiveUntilTheChildEnds) {
    // The 300 keeps the child alive while the first checks run, and 7 is the code it ends with.
    TestSupport::SetEchoEnvironment(output, 300, 7);
    Started started = Start(echo, u"echo");
    ASSERT_TRUE(started.ok) << started.error;
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(started.info.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    // The thread handle follows the child as the process handle does: a wait of 0 only polls and
    // times out, and the longer one returns once the child has ended.
    EXPECT_EQ(WaitForSingleObject(started.info.hThread, 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(started.info.hThread, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitAndClose(started), 7u);
}

TEST_F(ProcessTest, TerminatedChildReportsTheGivenCode) {
    // The long delay keeps the child from ending by itself first, so 42 can only come from
    // TerminateProcess.
    TestSupport::SetEchoEnvironment(output, 60000);
    Started started = Start(echo, u"echo");
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(TerminateProcess(started.info.hProcess, 42));
    EXPECT_EQ(WaitAndClose(started), 42u);
}

TEST_F(ProcessTest, ApplicationNameMayComeFromTheCommandLine) {
    std::string withoutExtension = TestSupport::OnDriveZ(TestSupport::EchoProgram());
    // Cuts the dot and the three letters of the extension. CreateProcessW has to add .exe to find
    // the program, while the child still sees its name as it was written, without the extension.
    withoutExtension.resize(withoutExtension.size() - 4);
    Started started = Start(WideString(), ToWide("\"" + withoutExtension + "\" x"));
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(WaitAndClose(started), 0u);
    EXPECT_EQ(TestSupport::ReadEchoedArguments(output), (std::vector<std::string>{withoutExtension, "x"}));
}

TEST_F(ProcessTest, FolderAndEnvironmentAreTheGivenOnes) {
    // The terminators are added as separate strings because a literal converted to a string would
    // stop at its first null. The last two nulls end the PATH entry and then the block.
    const std::u16string block =
        u"HX_ECHO_ARGS=relative.bin" + std::u16string(1, u'\0') + u"PATH=/usr/bin" + std::u16string(2, u'\0');
    const WideString where = ToWide(TestSupport::OnDriveZ(folder.Path()));
    // The block replaces the inherited environment, so the child knows only the relative output
    // name. Finding relative.bin inside the folder proves that both the block and the working
    // folder reached it; the flag marks the block as UTF-16.
    Started started =
        Start(echo, u"echo here", const_cast<char16_t*>(block.c_str()), CREATE_UNICODE_ENVIRONMENT, where.c_str());
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_EQ(WaitAndClose(started), 0u);
    EXPECT_EQ(TestSupport::ReadEchoedArguments(folder.Join("relative.bin")),
              (std::vector<std::string>{"echo", "here"}));
}

TEST_F(ProcessTest, ProgramsThatCannotBeStarted) {
    {
        std::ofstream plain(folder.Join("plain.exe"));
        plain << "not a program";
    }
    const std::string base = TestSupport::OnDriveZ(folder.Path());
    // A missing file and a missing folder on the way to it give different errors. A folder in
    // place of a program, and a plain file without execute permission, are both refused with
    // access denied.
    struct Row {
        std::string application;
        DWORD error;
    } rows[] = {
        {base + "\\missing.exe", ERROR_FILE_NOT_FOUND},
        {base + "\\no\\such\\folder\\x.exe", ERROR_PATH_NOT_FOUND},
        {base, ERROR_ACCESS_DENIED},
        {base + "\\plain.exe", ERROR_ACCESS_DENIED},
    };
    for (const Row& row : rows) {
        Started started = Start(ToWide(row.application), u"x");
        EXPECT_FALSE(started.ok) << row.application;
        EXPECT_EQ(started.error, row.error) << row.application;
    }
    // The program itself is fine here, so the error can only concern the working folder.
    Started badFolder = Start(echo, u"echo", nullptr, 0, u"Z:\\no\\such\\folder");
    EXPECT_FALSE(badFolder.ok);
    EXPECT_EQ(badFolder.error, ERROR_DIRECTORY);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Start passes a command line buffer in every case, so the call with neither application nor
    // command line is made directly. Clearing the last error first shows that this call set it.
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// What an installer writes can be run, as the permissions Windows folders pass on allow; a file
// made read-only can still be run.
TEST_F(ProcessTest, ProgramsWrittenThroughTheFileCallsCanBeStarted) {
    for (const DWORD attributes : {DWORD(FILE_ATTRIBUTE_NORMAL), DWORD(FILE_ATTRIBUTE_READONLY)}) {
        SCOPED_TRACE(attributes);
        // The attribute value in the name gives each round its own file, which CREATE_NEW
        // requires.
        const WideString program = ToWide(TestSupport::OnDriveZ(folder.Path()) + "\\written " +
                                          std::to_string(attributes) + ".exe");
        ASSERT_NO_FATAL_FAILURE(WriteScript(program, CREATE_NEW, attributes));
        Started started = Start(program, u"written \"two words\"");
        ASSERT_TRUE(started.ok) << started.error;
        EXPECT_EQ(WaitAndClose(started), 0u);
        EXPECT_EQ(FirstLineTheScriptWrote(), "two words");
    }
}

// Windows holds a started program's file: removing it right after the start does not stop the
// program, as an installer removes its temporary folder once it started a package from there.
TEST_F(ProcessTest, AScriptRemovedRightAfterItsStartRunsWhole) {
    const WideString program = ToWide(TestSupport::OnDriveZ(folder.Join("package.exe")));
    // Removal races with the shell opening the script, so a single round could pass by luck;
    // twenty give the race more chances to show.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        std::remove(folder.Join("ran.txt").c_str());
        // The name is reused in each round, hence CREATE_ALWAYS and not CREATE_NEW.
        ASSERT_NO_FATAL_FAILURE(WriteScript(program, CREATE_ALWAYS, 0));
        Started started = Start(program, u"package ran");
        ASSERT_TRUE(started.ok) << started.error;
        // The removal has to come before the wait: after it the script would have finished and
        // nothing would be tested.
        ASSERT_TRUE(DeleteFileW(program.c_str()));
        EXPECT_EQ(WaitAndClose(started), 0u);
        EXPECT_EQ(FirstLineTheScriptWrote(), "ran");
    }
}

TEST_F(ProcessTest, ChildrenHaveNoMessageQueueToBecomeIdleIn) {
    Started started = Start(echo, u"echo");
    ASSERT_TRUE(started.ok) << started.error;
    SetLastError(0);
    EXPECT_EQ(WaitForInputIdle(started.info.hProcess, 1000), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_NOT_GUI_PROCESS);
    EXPECT_EQ(GetProcessId(started.info.hProcess), started.info.dwProcessId);
    WaitAndClose(started);

    // A made-up value that names no process fails with a different error from a real child without
    // a message queue.
    EXPECT_EQ(WaitForInputIdle(reinterpret_cast<HANDLE>(uintptr_t(0x1234)), 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ProcessSelf, ModuleFileNameIsTheExecutablesWindowsPath) {
    char host[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", host, sizeof host - 1);
    ASSERT_GT(length, 0);
    const WideString expected = ToWide(TestSupport::OnDriveZ(std::string(host, size_t(length))));

    WCHAR path[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(nullptr, path, MAX_PATH), expected.size());
    EXPECT_EQ(WideString(path), expected);

    // Eight units hold 7 characters and a terminator. On truncation the call returns the buffer
    // size, not the length needed, and only the last error tells this apart from a full result.
    WCHAR small[8];
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 8), 8u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(WideString(small), expected.substr(0, 7));

    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(uintptr_t(0x10)), path, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST(ProcessSelf, ArgumentsAreTheProgramsOwn) {
    // Linux ends each argument here with a null, so splitting at nulls gives the list to compare
    // with, empty arguments included.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> expected;
    for (std::string argument; std::getline(file, argument, '\0');) {
        expected.push_back(argument);
    }
    ASSERT_EQ(__argc, int(expected.size()));
    for (int i = 0; i < __argc; ++i) {
        EXPECT_EQ(ToUtf8(__wargv[i]), expected[size_t(i)]);
    }
    EXPECT_EQ(__wargv[__argc], nullptr);
}

}  // namespace
