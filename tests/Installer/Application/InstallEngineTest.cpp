// The install engine's passes, flows and final reports, run with operations of the test's own
// and with the script operations over a fixture medium; no window: the UI-thread calls run on the
// calling thread.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Application/MediaPrompt.h"
#include "Application/InstallEngine.h"
#include "Services/InstallLocation.h"
#include "Application/InstallLog.h"
#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Application/MediaFiles.h"
#include "Application/StreamingDownloads.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Installer/ScriptEngine/Delegate.h"
#include "Patching/ArchiveExtraction.h"
#include "Platform/Core/Com.h"
#include "Platform/System/Shutdown.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/PathOperations.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/SymbolTable.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"
#include "System/Error/Error.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

namespace fs = std::filesystem;

// Keys for the answers of a Fake, one for each operation method it overrides.
enum Slot { kValidate, kCalculate, kConflict, kPreflight, kPreload, kExecute, kPostflight };

// Records its calls and answers each slot with the status the test gave it.
struct Fake : FileOperation {
    // Points to the fixture's list, which the fakes share, so the order of calls across several
    // operations can be checked. The list has to outlive the fakes.
    std::vector<std::string>* calls;
    std::string name;
    // A slot without an entry answers a default InstallerStatus, which lets the pass go on.
    std::map<Slot, InstallerStatus> answers;
    // Becomes installDuration in the sizing pass, before the engine scales the durations.
    float weight = 1.0f;
    // Runs at the start of Execute, before the call is recorded, so a test can act in the middle
    // of the executing pass.
    std::function<void()> onExecute;

    Fake(std::vector<std::string>* record, std::string label) : calls(record), name(std::move(label)) {}
    // The call is recorded before the answer is looked up, so an operation that fails is listed as
    // called too.
    InstallerStatus Answer(Slot slot, const char* what) {
        calls->push_back(name + "." + what);
        auto found = answers.find(slot);
        return found == answers.end() ? InstallerStatus() : found->second;
    }
    InstallerStatus Validate() override { return Answer(kValidate, "Validate"); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
        installDuration = weight;
        return Answer(kCalculate, "Calculate");
    }
    InstallerStatus ConflictCheck() override { return Answer(kConflict, "ConflictCheck"); }
    InstallerStatus Preflight() override { return Answer(kPreflight, "Preflight"); }
    InstallerStatus Preload() override { return Answer(kPreload, "Preload"); }
    InstallerStatus Execute() override {
        if (onExecute)
            onExecute();
        return Answer(kExecute, "Execute");
    }
    InstallerStatus Postflight() override { return Answer(kPostflight, "Postflight"); }
};

struct InstallEngineTest : testing::Test {
    TestSupport::TempFolder temp;
    std::vector<std::string> calls;
    // Initialised from temp, so it must stay declared after it.
    std::string messages = temp.Join("messages.log");

    // The engine, the options and the text tables are global and outlive a test, so each test
    // starts by resetting them. The "errors" option names the file that receives the reports and
    // questions, which lets tests read them without a window. The short texts defined here are
    // what the tests look for in titles and reports.
    void SetUp() override {
        ::InstallEngine.Reset();
        InstallLog::ResetTemplates();
        SetOptionString("errors", messages);
        ::InstallerLocalization.Define("InstallCanceled", "Canceled by you.");
        ::InstallerLocalization.Define("InstallFailed", "Failed.");
        ::InstallerLocalization.Define("InstallStopped", "Stopped.");
        ::InstallerLocalization.Define("InstalledWithWarnings", "Installed with warnings.");
        ::InstallerLocalization.Define("FilesMayBeLeftBehind", "Left behind.");
    }
    // Undoes the global settings, also "nondestructive", which only some tests set, so that
    // nothing carries over into the next test.
    void TearDown() override {
        ::InstallEngine.Reset();
        SetOptionString("errors", "");
        SetOptionString("nondestructive", "");
        ::InstallerLocalization.Clear();
    }
    // The engine's list takes ownership. The reference stays good while further operations are
    // added, since the fake lives on the heap, but it must not be used after the engine is reset.
    Fake& Add(const std::string& name) {
        auto fake = std::make_unique<Fake>(&calls, name);
        Fake& added = *fake;
        ::InstallEngine.GetOperations().Add(std::move(fake));
        return added;
    }
};

TEST_F(InstallEngineTest, PassRunners) {
    struct Row {
        const char* what;
        int count;
        int failing;  // the operation whose validating step answers the status, -1 none
        InstallerStatus answer;
        bool nonfatal;
        bool cancelFirst;
        bool passes;
        std::vector<std::string> called;
        // How many statuses the pass is expected to leave in the list handed to it.
        size_t listed;
        bool halted;  // the installer stopped the run itself
    };
    const InstallerStatus error = InstallerStatus::Error("broken");
    const Row rows[] = {
        {"an empty list only waits for the jobs", 0, -1, {}, false, false, true, {}, 0, false},
        {"an error at the third of five",
         5,
         2,
         error,
         false,
         false,
         false,
         {"0.Validate", "1.Validate", "2.Validate"},
         1,
         true},
        {"an error inside a nonfatal block goes on as a message",
         3,
         1,
         error,
         true,
         false,
         true,
         {"0.Validate", "1.Validate", "2.Validate"},
         0,
         false},
        {"a warning is listed and the pass goes on",
         2,
         0,
         InstallerStatus::Warning("careful"),
         false,
         false,
         true,
         {"0.Validate", "1.Validate"},
         1,
         false},
        {"a cancel before the pass stops it at the first operation, unlisted",
         3,
         -1,
         {},
         false,
         true,
         false,
         {"0.Validate"},
         0,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ::InstallEngine.Reset();
        calls.clear();
        for (int i = 0; i < row.count; ++i) {
            // Fakes are named by their index, which is what the expected entries such as
            // "2.Validate" refer to.
            Fake& fake = Add(std::to_string(i));
            if (i == row.failing)
                fake.answers[kValidate] = row.answer;
        }
        // The nonfatal state is entered by hand around the whole pass, in place of operations that
        // would do it, and left again straight after so that enter and leave stay paired.
        if (row.nonfatal)
            ::InstallerState.EnterNonfatal();
        if (row.cancelFirst)
            ::InstallEngine.RequestCancel();
        StatusList statuses;
        // In the cancel row "0.Validate" is still called: a pending cancel takes effect after an
        // operation has answered, not before the first one runs.
        EXPECT_EQ(::InstallEngine.Validate(statuses), row.passes);
        if (row.nonfatal)
            ::InstallerState.LeaveNonfatal();
        EXPECT_EQ(calls, row.called);
        EXPECT_EQ(statuses.size(), row.listed);
        // A fatal error raises the same flag as the user's request, and IsUserCancel tells the two
        // apart. The error row expects true here and false below; the cancel row expects true for
        // both.
        EXPECT_EQ(::InstallEngine.IsCancelRequested(), row.halted || row.cancelFirst);
        EXPECT_EQ(::InstallEngine.IsUserCancel(), row.cancelFirst);
    }
}

TEST_F(InstallEngineTest, ANonfatalErrorIsLoggedAsAMessageAndACancelAsTheCancelText) {
    ::InstallerProductData.Define("LogFileName", "log");
    // The temporary folder is given as a path on drive Z with backslashes, the form the installer
    // works with. Folder and product data are set before the log's file name is computed; the log
    // is read from log.html in this folder further down.
    SetInstallFolder("Z:" + ToBackslashes(temp.Path()) + "\\");
    InstallLog::SetFileName(InstallLog::ComputeFileName());
    ASSERT_FALSE(InstallLog::Open(InstallLog::GetFileName()).IsFailure());
    // The angle brackets and the ampersand are there to show that messages are escaped before they
    // go into the HTML log.
    Add("0").answers[kValidate] = InstallerStatus::Error("kept <going> & on");
    ::InstallerState.EnterNonfatal();
    StatusList statuses;
    EXPECT_TRUE(::InstallEngine.Validate(statuses));
    ::InstallerState.LeaveNonfatal();
    ::InstallEngine.RequestCancel();
    // The operation answers its error again, now outside the nonfatal state, yet the list stays
    // empty and the log gets only the cancel text: a pending cancel takes precedence over the
    // error.
    EXPECT_FALSE(::InstallEngine.Validate(statuses));
    EXPECT_TRUE(statuses.empty());
    ::InstallEngine.FlushInstallLog();
    const std::string log = TestSupport::ReadWholeFile(temp.Join("log.html"));
    // Matching the whole block, tags included, also proves that nothing else was logged before,
    // between or after the two messages.
    EXPECT_NE(log.find("<pre>\r\nkept &lt;going&gt; &amp; on\r\nCanceled by you.\r\n</pre>"), std::string::npos) << log;
    ::InstallerProductData.Clear();
}

TEST_F(InstallEngineTest, TheSizingPassMakesTheWeightsAddUpToOne) {
    Add("a").weight = 1;
    Add("b").weight = 1;
    Add("c").weight = 2;
    StatusList statuses;
    // The weights 1, 1 and 2 add up to 4, so the pass should leave 1/4, 1/4 and 2/4 in the
    // operations.
    ASSERT_TRUE(::InstallEngine.CalculateDiskSpaceAndInstallDuration(statuses));
    const OperationList& operations = ::InstallEngine.GetOperations();
    EXPECT_FLOAT_EQ(operations[0].installDuration, 0.25f);
    EXPECT_FLOAT_EQ(operations[1].installDuration, 0.25f);
    EXPECT_FLOAT_EQ(operations[2].installDuration, 0.5f);
}

// The install thread's run, through its final report and FinishInstall.
struct InstallRun : InstallEngineTest {
    // Runs the thread's function directly on the calling thread, so the outcome, the final report
    // and the message file can be read as soon as it returns.
    InstallEngine::Outcome RunInstall() {
        ::InstallEngine.RunInstallThread();
        return ::InstallEngine.GetOutcome();
    }
    std::string Messages() { return TestSupport::ReadWholeFile(messages); }
};

TEST_F(InstallRun, ARealErrorIsAFailureAndOnlyTheUsersCancelStopsTheInstall) {
    Add("0").answers[kExecute] = InstallerStatus::Error("disk on fire");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kFailed);
    EXPECT_EQ(::InstallEngine.GetFinalTitle(), "Failed.");
    // The report goes to the message file with its level in front; the file's text is printed if
    // the check fails.
    EXPECT_NE(Messages().find("  ERROR: disk on fire"), std::string::npos) << Messages();

    ::InstallEngine.Reset();
    // The operation itself answers success, so only the request raised during its Execute can stop
    // the run. The second operation must then never reach Execute.
    Add("0").onExecute = [] { ::InstallEngine.RequestCancel(); };
    Add("1");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kStopped);
    EXPECT_EQ(::InstallEngine.GetFinalTitle(), "Stopped.");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "1.Execute"), 0);
}

TEST_F(InstallRun, NondestructiveRunsEveryPassThenStopsWithItsText) {
    SetOptionString("nondestructive", "1");
    Add("0");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kStopped);
    EXPECT_EQ(::InstallEngine.GetFinalTitle(), "Stopped.");
    // Postflighting is absent from the calls: the run ends after executing, before anything is
    // committed.
    EXPECT_EQ(calls, (std::vector<std::string>{"0.Preflight", "0.Execute"}));
    ASSERT_EQ(::InstallEngine.GetFinalStatuses().size(), 1u);
    // The stop is reported as a cancel, not as an error, although no one asked for it.
    EXPECT_EQ(::InstallEngine.GetFinalStatuses()[0].GetLevel(), InstallerStatus::CANCEL);
}

TEST_F(InstallRun, APostflightFailureAfterTheCommitIsAWarningAndTheCommitStands) {
    const std::string target = "Z:" + ToBackslashes(temp.Join("target"));
    // Only the parent exists on disk; the folder "Made" below it is left for the conflict manager
    // to create.
    fs::create_directories(temp.Join("target"));
    ASSERT_FALSE(::ConflictManager
                     .AddFolder(1, target + "\\Made", ConflictManager::DefaultUninstallInfo(),
                                ConflictManager::ReplaceResolution(), false, false)
                     .IsFailure());
    StatusList staged;
    // Folders are staged here, ahead of the run. The run's own commit is what should make "Made"
    // permanent, which the check on the directory confirms afterwards.
    ASSERT_TRUE(::ConflictManager.CreateAll(staged));
    Fake& fake = Add("0");
    fake.answers[kPostflight] = InstallerStatus::Error("cleanup failed");
    // The only failure comes from Postflight, so the outcome remains a success and the title is
    // the one for warnings.
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    EXPECT_TRUE(fs::is_directory(temp.Join("target/Made")));
    EXPECT_EQ(::InstallEngine.GetFinalTitle(), "Installed with warnings.");
    bool warned = false;
    // Looks for at least one warning that starts with the left-behind text; other statuses may
    // stand beside it.
    for (const InstallerStatus& status : ::InstallEngine.GetFinalStatuses())
        warned |= status.GetLevel() == InstallerStatus::WARNING && status.Text().find("Left behind.") == 0;
    EXPECT_TRUE(warned);
}

// What the download layer could not fetch on the install thread is listed in a failed run's
// report, each record as an error; records of other layers are not.
TEST_F(InstallRun, TheDownloadLayersRecordsAreListedAsErrorsOfTheFinalReport) {
    // Starts from an empty set of records, so that the two reported below are the only ones the
    // report can draw on.
    Error::SetRecords(nullptr);
    Add("0").onExecute = [] {
        Error::Report("Streaming - Failed to write a block", 6, 20);
        Error::Report("DownloadURL failed - File not found - http://127.0.0.1:1/Data/Game.tnk", 3, 21);
    };
    // The run has to fail for a report to be made, and this error is the failure. The records come
    // from the operation before it, which itself succeeds.
    Add("1").answers[kExecute] = InstallerStatus::Error("Data\\Game.tnk could not be read.");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kFailed);
    std::vector<std::string> errors;
    for (const InstallerStatus& status : ::InstallEngine.GetFinalStatuses()) {
        if (status.GetLevel() == InstallerStatus::ERROR)
            errors.push_back(status.Text());
    }
    // The operation's own error comes first and the download record after it. The streaming record
    // reported by the same operation must not appear.
    EXPECT_EQ(errors,
              (std::vector<std::string>{"Data\\Game.tnk could not be read.",
                                        "DownloadURL failed - File not found - http://127.0.0.1:1/Data/Game.tnk"}));
    EXPECT_NE(Messages().find("  ERROR: DownloadURL failed - File not found"), std::string::npos) << Messages();

    // A run with nothing to report shows no report, whatever the records say.
    ::InstallEngine.Reset();
    Add("0");
    // The records of the first run are not cleared by the test before this one, so an empty report
    // shows that they alone do not cause one.
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    EXPECT_TRUE(::InstallEngine.GetFinalStatuses().empty());
    Error::SetRecords(nullptr);
}

// Where no one can be asked (here the "errors" log) the restart question is logged with the
// answer No, and the machine is not restarted; the condition is cleared either way.
TEST_F(InstallRun, TheRestartQuestionWithNoOneToAskIsLoggedAndRestartsNothing) {
    ::InstallerLocalization.Define("Win32_RestartRequired", "Restart required");
    ::InstallerLocalization.Define("Win32_SuccessfulInstall%sRestartMessage", "%s is installed. Restart now?");
    ::InstallerLocalization.Define("Win32_GenericRestartMessage", "Restart now?");
    ::InstallerProductData.Define("DisplayProductName", "Kelmspire II");
    // Forgets any earlier request, so that the -1 checked at the end, which stands for no request,
    // speaks for these two runs.
    Platform::ClearRequestedShutdown();
    ::Conditions.Set("PromptForRestart", true);
    Add("0");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    EXPECT_FALSE(::Conditions.IsSet("PromptForRestart"));
    // After a success the question names the product, with DisplayProductName put in place of %s.
    EXPECT_NE(Messages().find("Kelmspire II is installed. Restart now?"), std::string::npos) << Messages();
    EXPECT_NE(Messages().find("CLICKED: No"), std::string::npos) << Messages();

    ::InstallEngine.Reset();
    ::Conditions.Set("PromptForRestart", true);
    Add("0").answers[kExecute] = InstallerStatus::Error("disk on fire");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kFailed);
    EXPECT_FALSE(::Conditions.IsSet("PromptForRestart"));
    // A failed run asks the generic question, which does not claim that the product was installed.
    EXPECT_NE(Messages().find("MESSAGE: Restart now?"), std::string::npos) << Messages();
    EXPECT_EQ(Platform::GetRequestedShutdown(), -1);
    ::InstallerProductData.Clear();
}

// A run that installed tells the shell that file types and icons may have changed; a failed run,
// whose changes are undone, does not.
TEST_F(InstallRun, OnlyASuccessfulRunTellsTheShellThatAssociationsChanged) {
    const std::string notice = "SHChangeNotify 0x08000000 0x0";
    // Cleared once for both runs, since the counts below are taken over the whole log.
    Platform::ClearSystemCallLog();
    Add("0").answers[kExecute] = InstallerStatus::Error("disk on fire");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kFailed);
    std::vector<std::string> log = Platform::GetSystemCallLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), notice), 0);

    ::InstallEngine.Reset();
    Add("0");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    // The log still holds the calls of the failed run, which had none of these notices, so a count
    // of one means that the successful run sent exactly one.
    log = Platform::GetSystemCallLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), notice), 1);
}

// Global because the prompt is passed as a plain function pointer and cannot carry state. It stays
// empty as long as no medium is asked for.
std::string g_askedFor;
// Remembers the title asked for and returns an empty string, which the engine takes as no medium
// supplied.
std::string NoMediumSupplied(const std::string& title, const std::string&, const std::string&) {
    g_askedFor = title;
    return std::string();
}

// The release notes come from the installer data's notes folder, else its "patch.html" is
// copied out and shown; a medium that is asked for and not supplied ends the run.
TEST_F(InstallEngineTest, TheReleaseNotesAreTheNotesFolderOrElseTheDataArchivesPatchPage) {
    const std::string installer = temp.Join("installer");
    const std::string unpacked = temp.Join("unpacked");
    fs::create_directories(installer);
    SetBootstrapPath("Z:" + ToBackslashes(installer));
    // The real drive search is kept and only the prompt is replaced. The services are handed over
    // by pointer, so this object has to stay alive until they are set back to null at the end.
    const MediaServices media{&FindMediumDrive, &NoMediumSupplied, nullptr};
    SetMediaServices(&media);
    ::InstallerProductData.Define("Win32_InstallerData", "Disc 1:KELM1:Data.tnk");
    const std::string notesPage = "<html>notes</html>";
    const std::string patchPage = "<html>patch 1.1</html>";
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;  // no archive when empty
        bool goesOn;
        const char* shown;  // below the temporary folder; null: none
        const std::string* text;
    };
    const Row rows[] = {
        {"notes folder and patch page",
         {{"InstallCD\\Notes\\Notes.html", notesPage}, {"patch.html", patchPage}},
         true,
         "Notes.html",
         &notesPage},
        {"patch page only", {{"patch.html", patchPage}, {"other.txt", "x"}}, true, "patch.html", &patchPage},
        {"neither", {{"other.txt", "x"}}, true, nullptr, nullptr},
        {"medium not supplied", {}, false, nullptr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts without unpacked files, remembered names or an archive. Otherwise a page
        // or archive from the row before could satisfy the next one.
        fs::remove_all(unpacked);
        SetInstallerTempFolder("Z:" + ToBackslashes(unpacked));
        ResetUnpackedNames();
        fs::remove(installer + "/Data.tnk");
        g_askedFor.clear();
        // A row without members writes no archive at all, so the search fails and the prompt is
        // reached.
        if (!row.members.empty()) {
            std::vector<TnkTest::Member> members;
            std::string listfile;
            // The member names are also gathered, one per line, for the archive's list of files,
            // which is added as a last member of its own.
            for (const auto& [name, text] : row.members) {
                members.push_back({name, TnkTest::Bytes(text.begin(), text.end())});
                listfile += name + "\r\n";
            }
            members.push_back({"(listfile)", TnkTest::Bytes(listfile.begin(), listfile.end())});
            TnkTest::WriteFile(installer + "/Data.tnk", TnkTest::BuildArchive(members).bytes);
        }
        EXPECT_EQ(::InstallEngine.PrepareReleaseNotes(), row.goesOn);
        // The title asked for is the middle field of the Win32_InstallerData entry, "KELM1". In
        // the other rows the archive is found without asking.
        EXPECT_EQ(g_askedFor, row.goesOn ? "" : "KELM1");
        const std::string path = ::InstallEngine.GetReleaseNotesPath();
        // The path is empty both when the archive has no notes and when the medium is missing;
        // only the return value tells these cases apart.
        if (!row.shown) {
            EXPECT_EQ(path, "");
            continue;
        }
        EXPECT_EQ(path, "Z:" + ToBackslashes(unpacked + "/" + row.shown));
        // Compares the contents as well, so that a file with the right name but the wrong page
        // would be noticed.
        EXPECT_EQ(TestSupport::ReadWholeFile(unpacked + "/" + row.shown), *row.text);
    }
    // The services object is local to this test, so the global pointer to it has to go before it
    // does.
    SetMediaServices(nullptr);
    SetInstallerTempFolder(std::string());
    ResetUnpackedNames();
    ::InstallerProductData.Clear();
}

// Under streaming installation the run preloads between preflighting and executing; without it
// preloading never runs.
TEST_F(InstallRun, OnlyAStreamingInstallPreloads) {
    Add("0");
    // The first run is made before streaming is set up and shows the order of passes without
    // preloading. Validating and sizing are not part of the thread's run.
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    EXPECT_EQ(calls, (std::vector<std::string>{"0.Preflight", "0.Execute", "0.Postflight"}));

    fs::create_directories(temp.Join("source"));
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before the downloads are set up. Its 1000 bytes match the size given in the manifest
    // below.
    std::ofstream(temp.Join("source/game.dat")) << std::string(1000, 'g');
    std::ofstream(temp.Join("Installer.mfil"))
        << "server=local\nlocation=file://" << temp.Join("source") << "/\nfile=game.dat\nsize=1000\nfileversion=1\n";
    // Streaming has to be set up before the second run, and the test stops here if that fails,
    // since the run would then say nothing about preloading.
    ASSERT_EQ(InitStreamingDownloads("Z:" + ToBackslashes(temp.Path()) + "\\").GetLevel(), InstallerStatus::SUCCESS);
    ::InstallEngine.Reset();
    calls.clear();
    Add("0");
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    EXPECT_EQ(calls, (std::vector<std::string>{"0.Preflight", "0.Preload", "0.Execute", "0.Postflight"}));
    // Streaming is global state as well; left on, it would add the preloading pass to later tests.
    ShutdownStreamingDownloads();
}

TEST_F(InstallRun, ACancelOnceTheCommitHasBegunIsIgnored) {
    bool ignored = false;
    // Postflighting comes after the commit began: the request must change nothing.
    struct CancelInPostflight : Fake {
        // The engine owns the operation, so the result is passed out through a pointer to the
        // test's local variable.
        bool* ignored;
        CancelInPostflight(std::vector<std::string>* record, bool* flag) : Fake(record, "2"), ignored(flag) {}
        // Replaces the recording version, so this call does not show up in the list of calls. The
        // flag is read right after the request, while the run is still under way.
        InstallerStatus Postflight() override {
            ::InstallEngine.RequestCancel();
            *ignored = !::InstallEngine.IsCancelRequested();
            return InstallerStatus();
        }
    };
    ::InstallEngine.GetOperations().Add(std::make_unique<CancelInPostflight>(&calls, &ignored));
    // The run has to end as a success, not as stopped, even though a cancel was requested before
    // it finished.
    EXPECT_EQ(RunInstall(), InstallEngine::Outcome::kSucceeded);
    EXPECT_TRUE(ignored);
}

}  // namespace

namespace {

// Mixes new folders, one of them nested, a nonfatal block and a delete. The target contains
// old.cfg, so the delete has something to remove and undoing a failed run has something to bring
// back.
const char kScript[] =
    "<install>"
    "<log message='Sample'/>"
    "<target location='user'>"
    "<create_folder path='Data' uninstall='recursive'/>"
    "<create_folder path='Data\\Maps'/>"
    "<nonfatal><create_folder path='Saves'/></nonfatal>"
    "<delete path='old.cfg' optional='1'/>"
    "<create_folder path='Docs'/>"
    "</target>"
    "</install>";

// The whole flow over the script operations: loaded from a loose script beside the program,
// checked, staged, installed on this thread, committed or undone.
TEST_F(InstallRun, AFailureAtEachOperationLeavesTheTargetAsItWas) {
    const std::string target = temp.Join("target");
    fs::create_directories(target);
    std::ofstream(target + "/keep.txt") << "user data";
    std::ofstream(target + "/old.cfg") << "old settings";
    // The picture of the target that each failed run has to restore.
    const std::string before = TestSupport::FolderTree(target);
    std::ofstream(temp.Join("InstallerFileList.xml")) << kScript;
    SetProgramFolder("Z:" + ToBackslashes(temp.Path()));
    size_t count = 0;
    // Each round loads the script afresh and makes the next operation fail. The number of
    // operations is known only after loading, so the loop ends from inside: with ten operations,
    // rounds 0 to 9 fail one each and round 10 breaks off.
    for (size_t failing = 0;; ++failing) {
        SCOPED_TRACE("failing operation " + std::to_string(failing));
        ::InstallEngine.Reset();
        SetInstallFolder("Z:" + ToBackslashes(target) + "\\");
        ::InstallerState.uninstallFolder = GetInstallFolder();
        ASSERT_FALSE(::InstallEngine.LoadInstallScript().IsFailure());
        OperationList parsed;
        // Moves the loaded operations out and leaves the engine an empty list, to be filled with
        // wrappers. The wrappers work on the operations in parsed, so parsed has to stay alive
        // during the run.
        std::swap(parsed, ::InstallEngine.GetOperations());
        count = parsed.Size();
        if (failing >= count)
            break;
        for (size_t i = 0; i < count; ++i)
            ::InstallEngine.GetOperations().Add(std::make_unique<Delegate>(parsed[i], i == failing));
        StatusList statuses;
        // The thread's run starts with preflighting, so conflict check and staging have to be done
        // here first.
        ASSERT_TRUE(::InstallEngine.ConflictCheck(statuses));
        ASSERT_TRUE(::ConflictManager.CreateAll(statuses));
        // Inside `nonfatal` (its end included, which then does not run) the error is a message.
        bool insideNonfatal = false;
        // Only operations before the failing one count. If the failing one is the end of the
        // block, the block is still open and the error is a message; if it is the beginning, the
        // block was never entered and the run fails.
        for (size_t i = 0; i < failing; ++i) {
            if (dynamic_cast<BeginNonfatal*>(&parsed[i]))
                insideNonfatal = true;
            if (dynamic_cast<EndNonfatal*>(&parsed[i]))
                insideNonfatal = false;
        }
        const InstallEngine::Outcome outcome = RunInstall();
        if (insideNonfatal) {
            EXPECT_EQ(outcome, InstallEngine::Outcome::kSucceeded);
            // This run succeeded and changed the target for good, so the starting state is rebuilt
            // by hand. A failed run needs no such step, as it must restore the target itself.
            fs::remove_all(target);
            fs::create_directories(target);
            std::ofstream(target + "/keep.txt") << "user data";
            std::ofstream(target + "/old.cfg") << "old settings";
            continue;
        }
        EXPECT_EQ(outcome, InstallEngine::Outcome::kFailed);
        // Compared after each failed round, so a leftover is reported with the number of the
        // operation that caused it.
        EXPECT_EQ(TestSupport::FolderTree(target), before);
        EXPECT_EQ(::InstallEngine.GetFinalTitle(), "Failed.");
    }
    // Guards against a script that loads too few operations, with which the loop would end early
    // and prove little.
    EXPECT_GT(count, 8u);
    // The program folder is global and is not reset by the fixture.
    SetProgramFolder("");
}

}  // namespace
