// The executable's path and arguments, Toolhelp walks and the running-program check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Core/Library.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Platform/Process/Toolhelp.h"
#include "Support/EchoChild.h"
#include "Support/TempFolder.h"
#include "System/Process/Process.h"

namespace {

// Gives the path with forward slashes, as the host sees it; the tests convert it with OnDriveZ
// before comparing. readlink writes no terminator, so the string is built from the returned
// length. A failed read gives an empty string.
std::string OwnHostPath() {
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, size_t(length)) : std::string();
}

TEST(ExecutablePath, IsTheFullPathAndNeverCut) {
    const std::string expected = TestSupport::OnDriveZ(OwnHostPath());
    char path[1024];
    ASSERT_TRUE(Process::GetExecutablePath(path, sizeof path));
    EXPECT_EQ(std::string(path), expected);

    // The buffer starts with text so that the empty result below proves it was cleared. A path
    // that does not fit gives false and no partial path.
    char small[8] = "unset";
    EXPECT_FALSE(Process::GetExecutablePath(small, sizeof small));
    EXPECT_EQ(std::string(small), "");
    EXPECT_FALSE(Process::GetExecutablePath(nullptr, 100));
    EXPECT_FALSE(Process::GetExecutablePath(path, 0));
}

TEST(ExecutablePath, FolderEndsWithTheSeparator) {
    const std::string path = TestSupport::OnDriveZ(OwnHostPath());
    // The +1 keeps the last separator; it would also turn a failed search into 0, giving an empty
    // folder.
    const std::string expected = path.substr(0, path.rfind('\\') + 1);
    char folder[1024];
    ASSERT_TRUE(Process::GetExecutableFolder(folder, sizeof folder));
    EXPECT_EQ(std::string(folder), expected);
    // A capacity well above the path's length must not change the result.
    std::vector<char> large(5000);
    ASSERT_TRUE(Process::GetExecutableFolder(large.data(), large.size()));
    EXPECT_EQ(std::string(large.data()), expected);
    char exact[256];
    ASSERT_LT(expected.size(), sizeof exact);
    // The capacity includes the terminator: a folder of 10 characters fits in 11 bytes and is
    // refused with 10.
    EXPECT_TRUE(Process::GetExecutableFolder(exact, expected.size() + 1));
    EXPECT_FALSE(Process::GetExecutableFolder(exact, expected.size()));
}

TEST(Utf8Arguments, AreTheProcessArguments) {
    // The kernel ends each argument with a zero byte, so reading up to '\0' yields one argument at
    // a time. "a\0b\0" gives two entries, with no empty third one.
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> expected;
    for (std::string argument; std::getline(file, argument, '\0');) {
        expected.push_back(argument);
    }
    System::Utf8Arguments arguments;
    ASSERT_TRUE(System::GetUtf8Arguments(&arguments));
    // Stops the test on a mismatch, because the loop below indexes expected by this count.
    ASSERT_EQ(arguments.count, int(expected.size()));
    for (int i = 0; i < arguments.count; ++i) {
        EXPECT_EQ(std::string(arguments.values[i]), expected[size_t(i)]);
    }
    // The count leaves out the closing null pointer, as with argc and argv.
    EXPECT_EQ(arguments.values[arguments.count], nullptr);
    EXPECT_FALSE(System::GetUtf8Arguments(nullptr));
}

TEST(ToolhelpWalks, FindThisProcessAndItsExecutable) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    uint32_t id = 0;
    char name[Process::kToolhelpNameSize];
    bool found = false;
    // Both calls overwrite id and name, so an entry has to be checked before moving on. The walk
    // ends when a call returns false.
    for (bool more = Process::FirstProcess(snapshot, &id, name); more;
         more = Process::NextProcess(snapshot, &id, name)) {
        if (id == GetCurrentProcessId()) {
            found = true;
            // The process walk reports the bare file name, while the module walk further down
            // reports the full path.
            EXPECT_EQ(std::string(name), OwnHostPath().substr(OwnHostPath().rfind('/') + 1));
        }
    }
    EXPECT_TRUE(found);
    CloseHandle(snapshot);

    // For a module snapshot, process id 0 means the calling process.
    snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    // The executable itself is the first module, which is why its path can be checked without
    // searching.
    ASSERT_TRUE(Process::FirstModule(snapshot, &id, name));
    EXPECT_EQ(id, GetCurrentProcessId());
    EXPECT_EQ(std::string(name), TestSupport::OnDriveZ(OwnHostPath()));
    // The libraries the process has loaded follow the executable, so there is a second module.
    EXPECT_TRUE(Process::NextModule(snapshot, &id, name));
    CloseHandle(snapshot);
}

// Without the wide walks in "kernel32.dll" the ANSI ones serve, with the same results. The
// lookup happens once per process, so this runs in a process of its own.
TEST(ToolhelpWalks, FallBackToTheAnsiWalks) {
    // The block runs in a child process, so removing the exports does not affect the other tests.
    // They must go before the walk, which then has to find this process and its path. The outcome
    // travels back as the exit code: 0 if the three conditions held, otherwise 1.
    EXPECT_EXIT(
        {
            for (const char* name : {"Process32FirstW", "Process32NextW", "Module32FirstW", "Module32NextW"}) {
                Platform::UnregisterLibraryExport("kernel32.dll", name);
            }
            HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
            uint32_t id = 0;
            char path[Process::kToolhelpNameSize];
            const bool ok = Process::FirstModule(snapshot, &id, path) && id == GetCurrentProcessId() &&
                            std::string(path) == TestSupport::OnDriveZ(OwnHostPath());
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Keeps one echo program running for the length of a test. SetUp starts it from startedAs, the
// tests ask about path, and TearDown ends it. The fixture owns both handles in child.
class RunningProgram : public testing::Test {
protected:
    void SetUp() override {
        // The child inherits this environment, so it has to be set before CreateProcessW.
        TestSupport::SetEchoEnvironment(folder.Join("out"), 60000);
        // CreateProcessW may write into the command line, so it needs a writable, zero-terminated
        // buffer. The text can be a mere "x" because the image is named separately.
        std::vector<WCHAR> line = {u'x', 0};
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        const std::u16string image = Wide(startedAs);
        ASSERT_TRUE(
            CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child));
    }
    void TearDown() override {
        // TerminateProcess returns before the process is gone. The wait, at most ten seconds, lets
        // it finish before the handles are closed and the temporary folder is destroyed.
        TerminateProcess(child.hProcess, 1);
        WaitForSingleObject(child.hProcess, 10000);
        CloseHandle(child.hProcess);
        CloseHandle(child.hThread);
    }

    // Widens byte by byte without decoding UTF-8, so it suits ASCII paths.
    static std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

    const std::string path = TestSupport::OnDriveZ(TestSupport::EchoProgram());
    // Starts as a copy of path, which must therefore be declared first. A derived fixture can
    // change it in its constructor, since SetUp reads it later.
    std::string startedAs = path;
    TestSupport::TempFolder folder;
    PROCESS_INFORMATION child{};
};

TEST_F(RunningProgram, IsFoundByItsPathInAnyCaseAndSeparator) {
    EXPECT_TRUE(Process::IsProgramRunning(path.c_str()));
    std::string upper = path, slashed = path;
    for (char& c : upper) {
        // The cast keeps bytes above 127 from reaching toupper as negative values, which would be
        // undefined.
        c = char(toupper(static_cast<unsigned char>(c)));
    }
    for (char& c : slashed) {
        if (c == '\\') {
            c = '/';
        }
    }
    EXPECT_TRUE(Process::IsProgramRunning(upper.c_str()));
    EXPECT_TRUE(Process::IsProgramRunning(slashed.c_str()));
}

// The same file name in another folder is another program.
TEST_F(RunningProgram, SameNameElsewhereIsNotRunning) {
    const std::string copy = folder.Join("hx_echo_args.exe");
    {
        // The inner block closes both streams, so the copy is fully written before the check. The
        // copy itself is never started.
        std::ifstream in(TestSupport::EchoProgram(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    EXPECT_FALSE(Process::IsProgramRunning(TestSupport::OnDriveZ(copy).c_str()));
}

TEST_F(RunningProgram, OnlyProgramsCanRun) {
    std::string batch = path;
    // Swaps the last three characters, turning ".exe" into ".bat"; the path must end in a
    // three-letter extension.
    batch.replace(batch.size() - 3, 3, "bat");
    for (const char* candidate : {batch.c_str(), "C:\\x\\hx_echo_args", "", static_cast<const char*>(nullptr)}) {
        // Streaming a null char pointer is undefined, so the failure message substitutes a word
        // for it.
        EXPECT_FALSE(Process::IsProgramRunning(candidate)) << (candidate ? candidate : "null");
    }
}

class RunningUnderLongPath : public RunningProgram {
protected:
    // The constructor runs after the base members are set and before SetUp, so the child is
    // started through the prefixed path while path itself stays plain.
    RunningUnderLongPath() { startedAs = "\\\\?\\" + path; }
};

// A module path with the "\\?\" prefix still names the program.
TEST_F(RunningUnderLongPath, IsFoundWithoutThePrefix) {
    EXPECT_TRUE(Process::IsProgramRunning(path.c_str()));
}

}  // namespace
