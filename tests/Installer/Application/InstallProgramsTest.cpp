// The programs the installer starts itself: only from a folder an install of this process
// committed, authorised in the firewall first, with the arguments the command line gives them.
#include "Application/InstallPrograms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "Services/InstallLocation.h"
#include "Services/SymbolTable.h"
#include "Services/TextUtils.h"
#include "Platform/Core/Com.h"
#include "Platform/Net/Firewall.h"
#include "Support/EchoChild.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::OnDriveZ;

// A program that writes its arguments, one a line, to the file; the file appears whole (written
// beside it, then renamed), so a reader never sees it half written.
void WriteProgram(const std::string& path, const std::string& record) {
    fs::create_directories(fs::path(path).parent_path());
    // The subshell's output is redirected as a whole, so a run without arguments still leaves an
    // empty record. The record path stands in single quotes in the script and therefore must not
    // contain one.
    std::ofstream(path) << "#!/bin/sh\n(for a in \"$@\"; do printf '%s\\n' \"$a\"; done) > '" << record
                        << ".part' && mv '" << record << ".part' '" << record << "'\n";
    // A newly written file has no execute permission, and without it the script could not be
    // started.
    fs::permissions(path, fs::perms::owner_all);
}

// The file's text once the program has written it, or "<not run>" after a few seconds.
std::string WaitForRecord(const std::string& record) {
    // 500 tries of 10 ms make about five seconds. The started program runs on its own, so its
    // record can appear some time after the call that started it.
    for (int tries = 0; tries < 500; ++tries) {
        // With an error code, exists reports a failure as false instead of throwing out of the
        // wait.
        std::error_code error;
        if (fs::exists(record, error))
            return TestSupport::ReadWholeFile(record);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This differs from an empty text, which means that the program ran and got no arguments.
    return "<not run>";
}

// Gives each test a game folder path on drive Z, a record file that a started program leaves
// behind, and an error log that shows what was reported. The game folder is not created here;
// tests that need it make it themselves.
class StartedPrograms : public testing::Test {
protected:
    TestSupport::TempFolder temp;
    std::string game = OnDriveZ(temp.Join("Game"));
    std::string record = temp.Join("ran.txt");
    std::string errors = temp.Join("errors.log");

    void SetUp() override {
        // Empties the modelled firewall list, so that a rule found later was added by the test
        // itself.
        Platform::ResetSystemModels();
        ::InstallerLocalization.Define("CouldntOpenFile%s", "The file %s could not be opened.");
        ::InstallerLocalization.Define("UnableToLoadData", "Setup could not start a program.");
        // Failures are written to this file, so its absence means that nothing was reported.
        SetOptionString("errors", errors);
    }
    void TearDown() override {
        SetOptionString("errors", "");
        SetOptionString("passthroughparams", "");
        Platform::ResetSystemModels();
    }
};

TEST_F(StartedPrograms, AProgramIsInTheFolderOnlyAsAFileBelowItReachedThroughNoLink) {
    WriteProgram(temp.Join("Game/Kelmspire II.exe"), record);
    WriteProgram(temp.Join("Game/Support/Repair.exe"), record);
    WriteProgram(temp.Join("Game2/Other.exe"), record);
    WriteProgram(temp.Join("Elsewhere/Planted.exe"), record);
    fs::create_directories(temp.Join("Game/Folder.exe"));
    // One link replaces a folder on the way and the next replaces the program file itself; both
    // lead to a real program outside the game folder.
    fs::create_symlink(temp.Join("Elsewhere"), temp.Join("Game/Linked"));
    fs::create_symlink(temp.Join("Elsewhere/Planted.exe"), temp.Join("Game/Shortcut.exe"));
    // A plain text prefix is not enough: "Game2\Other.exe" begins with the folder's name, but the
    // next character is no separator. A "." or ".." part is refused even where the path would end
    // inside, as with "Support\.\Repair.exe", which names an existing program.
    const struct {
        std::string program;
        bool inside;
    } rows[] = {
        {game + "\\Kelmspire II.exe", true},
        {game + "/Support/Repair.exe", true},
        {ToUpper(game) + "\\KELMSPIRE II.EXE", true},  // Windows names ignore case
        {game + "\\Missing.exe", false},
        {game + "\\Folder.exe", false},
        {game + "2\\Other.exe", false},  // a folder whose name starts as the install folder's
        {game + "\\..\\Elsewhere\\Planted.exe", false},
        {game + "\\Support\\.\\Repair.exe", false},
        {game + "\\Linked\\Planted.exe", false},
        {game + "\\Shortcut.exe", false},
        {game + "\\", false},
        {OnDriveZ(temp.Join("Elsewhere/Planted.exe")), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.program);
        EXPECT_EQ(InstallPrograms::IsProgramInFolder(row.program, game), row.inside);
        // The answer must not depend on whether the folder is given with a closing backslash,
        // since callers pass both forms.
        EXPECT_EQ(InstallPrograms::IsProgramInFolder(row.program, game + "\\"), row.inside);
    }
    // An empty folder contains nothing; taken as a prefix, it would match all paths.
    EXPECT_FALSE(InstallPrograms::IsProgramInFolder(game + "\\Kelmspire II.exe", ""));
}

TEST_F(StartedPrograms, PassThroughArgumentsLoseEveryQuoteAndSplitAtBlanks) {
    // Quotes are dropped and never group words, so -name="Two Words" becomes "-name=Two" and
    // "Words". A backslash does not escape a quote either: it stays in the argument and the quote
    // after it goes.
    const struct {
        const char* text;
        std::vector<std::string> arguments;
    } rows[] = {
        {"", {}},
        {"  \t ", {}},
        {"-windowed", {"-windowed"}},
        {"-windowed  -skipintro\t-x", {"-windowed", "-skipintro", "-x"}},
        {"-name=\"Two Words\"", {"-name=Two", "Words"}},
        {"\"a\\\" & b\"", {"a\\", "&", "b"}},
        {"C:\\Games\\", {"C:\\Games\\"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(InstallPrograms::PassThroughArguments(row.text), row.arguments);
    }
}

TEST_F(StartedPrograms, TheProgramOfACommittedInstallIsAuthorisedAndStartedWithThePassThroughArguments) {
    WriteProgram(temp.Join("Game/Kelmspire II.exe"), record);
    SetOptionString("passthroughparams", "-windowed \"-name=Two Words\"");
    const std::string program = game + "\\Kelmspire II.exe";
    // The program lies in the second of the two folders, so the whole list has to be searched and
    // not just its first entry.
    InstallPrograms::StartLaunchOnShutdown(program, {OnDriveZ(temp.Join("Other")), game + "\\"});
    EXPECT_EQ(WaitForRecord(record), "-windowed\n-name=Two\nWords\n");
    const std::vector<Platform::FirewallApplication> rules = Platform::GetFirewallApplications();
    // The size is asserted because the lines below index the first rule. Exactly one rule also
    // shows that the program is not authorised twice.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].path, program);
    // The rule carries a fixed display name that does not come from the program's file name.
    EXPECT_EQ(rules[0].name, "Halvorix Launcher");
    EXPECT_TRUE(rules[0].enabled);
    EXPECT_FALSE(fs::exists(errors)) << TestSupport::ReadWholeFile(errors);
}

TEST_F(StartedPrograms, AProgramNoCommittedInstallPlacedIsNeitherAuthorisedNorStarted) {
    WriteProgram(temp.Join("Elsewhere/Kelmspire II.exe"), record);
    const std::string program = OnDriveZ(temp.Join("Elsewhere")) + "\\Kelmspire II.exe";
    const struct {
        const char* what;
        std::vector<std::string> folders;
    } rows[] = {{"no install committed", {}}, {"another folder committed", {game + "\\"}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row must produce its own report; a log left by the row before would satisfy the
        // search below.
        fs::remove(errors);
        InstallPrograms::StartLaunchOnShutdown(program, row.folders);
        EXPECT_TRUE(Platform::GetFirewallApplications().empty());
        EXPECT_NE(TestSupport::ReadWholeFile(errors).find("The file " + program + " could not be opened."),
                  std::string::npos)
            << TestSupport::ReadWholeFile(errors);
    }
    // A program started by mistake would write its record a little later, so the check for its
    // absence waits 200 ms first.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(StartedPrograms, AProgramThatCannotStartIsReported) {
    fs::create_directories(temp.Join("Game"));
    // The file exists inside the committed folder and so passes the folder check, but it is no
    // program and has no execute permission. The failure therefore comes from the start itself,
    // and is reported with the same text as a refusal.
    std::ofstream(temp.Join("Game/Kelmspire II.exe")) << "MZ not a program here";
    const std::string program = game + "\\Kelmspire II.exe";
    InstallPrograms::StartLaunchOnShutdown(program, {game});
    EXPECT_NE(TestSupport::ReadWholeFile(errors).find("The file " + program + " could not be opened."),
              std::string::npos)
        << TestSupport::ReadWholeFile(errors);
}

TEST_F(StartedPrograms, TheRepairToolIsTheInstallFoldersOwn) {
    // Before the file exists the answer is empty, so the returned path names something that was
    // found and not just a place to look.
    EXPECT_EQ(InstallPrograms::FindRepairProgram(game), "");
    EXPECT_EQ(InstallPrograms::FindRepairProgram(""), "");
    WriteProgram(temp.Join("Game/Repair.exe"), record);
    EXPECT_EQ(InstallPrograms::FindRepairProgram(game), game + "\\Repair.exe");
    // A folder with a closing backslash gives the same path, with one separator and not two.
    EXPECT_EQ(InstallPrograms::FindRepairProgram(game + "\\"), game + "\\Repair.exe");
    ASSERT_TRUE(InstallPrograms::StartRepairProgram(game + "\\Repair.exe"));
    // An empty record means that the tool ran without arguments; had it not run, the text would be
    // "<not run>".
    EXPECT_EQ(WaitForRecord(record), "");
}

}  // namespace
