// Small helpers the update runner leans on: an archive member written out, processes alive or
// gone, programs that can run.
#include <gtest/gtest.h>

#include "LauncherFixture.h"
#include "Platform/Process/Process.h"
#include "Platform/Registry/Registry.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/Process/Process.h"

using namespace LauncherTests;
using VersionFixtures::MakeArchive;
using VersionFixtures::WriteFile;

namespace {

class Helpers : public LauncherTest {};

}  // namespace

TEST_F(Helpers, AnArchiveMemberIsWrittenUnderItsOwnNameOrNothingIs) {
    // The member's name holds a folder, but the file is expected directly in the output folder
    // under its last part.
    ASSERT_TRUE(MakeArchive(Game("Updates/update.tnk"), {{"Support\\HalvorixDownloader.exe", "program bytes"}}));
    // The small file is there so that the output folder exists before anything is extracted.
    WriteFile(Game("Updates/out/.keep"), "");
    EXPECT_TRUE(Launcher::ExtractArchiveFile(Game("Updates/update.tnk"), "Support\\HalvorixDownloader.exe",
                                             Game("Updates/out")));
    EXPECT_EQ(Launcher::ReadTextFile(Game("Updates/out/HalvorixDownloader.exe")), "program bytes");
    EXPECT_FALSE(Launcher::ExtractArchiveFile(Game("Updates/update.tnk"), "missing.exe", Game("Updates/out")));
    // A failed extraction must not leave an empty file under the member's name.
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
    // The child must have ended before its id is asked about, otherwise the last check would
    // depend on timing.
    ASSERT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    // Both handles are closed first, so nothing here still holds on to the ended process. The id
    // is a plain number and stays readable.
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    EXPECT_FALSE(Launcher::IsProcessAlive(child.dwProcessId));
}

TEST_F(Helpers, OnlyExistingProgramFilesCanRun) {
    struct Row {
        const char* name;
        bool runnable;
    };
    // The extension decides, in either case of letters. The files hold just "x", so the content
    // plays no part.
    const Row rows[] = {{"a.exe", true}, {"b.COM", true}, {"c.bat", true}, {"d.txt", false}, {"e", false}};
    for (const Row& row : rows) {
        WriteFile(Game(row.name), "x");
        EXPECT_EQ(Launcher::IsRunnableFile(Game(row.name)), row.runnable) << row.name;
    }
    EXPECT_FALSE(Launcher::IsRunnableFile(Game("missing.exe")));
}

namespace {

// Sets the default value of a key under HKEY_CLASSES_ROOT, which is what a null value name means.
// The size is in bytes and includes the terminator: "HxTest.Html" has 11 characters and is stored
// as 24 bytes.
void SetClassesDefault(const std::u16string& subKey, const std::string& value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, subKey.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const String::WideBuffer wide(value.c_str());
    const std::u16string text(wide.Get());
    EXPECT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             DWORD((text.size() + 1) * sizeof(WCHAR))),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

}  // namespace

// An address the shell cannot open goes to the program registered for HTML files, as its one
// argument; an address that a quote would split, or no such program, starts nothing.
TEST_F(Helpers, AnAddressTheShellCannotOpenGoesToTheHtmlProgram) {
    // The address holds an ampersand and a blank, so it shows whether it reaches the browser as
    // one argument.
    const std::string address = "http://www.halvorix.example/support?a=1&b=two words";
    EXPECT_FALSE(Launcher::OpenUrlInBrowser(address)) << "no program for HTML files yet";

    const std::string browser = Game("Browser.exe");
    WriteFile(browser, VersionFixtures::ReadFile(HX_ECHO_ARGS_PROGRAM));
    ASSERT_EQ(std::system(("chmod +x '" + browser + "'").c_str()), 0);
    // The lookup takes two steps: ".html" names a class, and that class holds the command to run,
    // in which "%1" stands for the address.
    SetClassesDefault(u".html", "HxTest.Html");
    SetClassesDefault(u"HxTest.Html\\shell\\open\\command", "\"" + browser + "\" \"%1\"");
    const std::string echoed = m_root.Join("browser.args");
    ASSERT_EQ(setenv("HX_ECHO_ARGS", echoed.c_str(), 1), 0);
    // Placed inside the quotes around "%1", this address would close them and hand the browser
    // "--evil" as an argument of its own.
    EXPECT_FALSE(Launcher::OpenUrlInBrowser("http://a.example/\" --evil"));
    EXPECT_FALSE(File::IsFile(echoed.c_str())) << "a quote in the address starts nothing";
    EXPECT_TRUE(Launcher::OpenUrlInBrowser(address));
    const std::vector<std::string> arguments = EchoedArguments(echoed);
    unsetenv("HX_ECHO_ARGS");
    // The program's name and the whole address; a third entry would mean that the blank had split
    // it.
    ASSERT_EQ(arguments.size(), 2u) << testing::PrintToString(arguments);
    EXPECT_EQ(arguments[1], address);
}
