/*
 * Runs small install scripts through PassRunner and checks how locations, deletes and nonfatal
 * blocks behave from parsing to commit. Run() wraps a body in the script's root element, writes it
 * to the temp folder and runs it with the real script operations plus the stubs below. The install
 * folder, installer state and conflict manager belong to the whole process, so the fixture resets
 * the last two around each test, and a test that runs several scripts calls SetUp() between them.
 * Outcomes are read both from the returned status and from the files left on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PassRunner.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/PathOperations.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// Stand-ins for the frame of a script and for an operation that fails when it executes.
struct Frame : FileOperation {
    // The empty status keeps the frame from adding anything to the result that a test reads.
    InstallerStatus Validate() override { return ReturnEmptyStatus(); }
    InstallerStatus Execute() override { return ReturnEmptyStatus(); }
};
// Raises the shared pass number by one in each method it overrides, so a run through all seven
// leaves it seven higher. Validate() and Execute() are overridden again because Frame's versions
// would not count.
struct Pass : Frame {
    InstallerStatus Bump() {
        ++::InstallerState.passNumber;
        return ReturnEmptyStatus();
    }
    InstallerStatus Validate() override { return Bump(); }
    InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Bump(); }
    InstallerStatus ConflictCheck() override { return Bump(); }
    InstallerStatus Preflight() override { return Bump(); }
    InstallerStatus Preload() override { return Bump(); }
    InstallerStatus Execute() override { return Bump(); }
    InstallerStatus Postflight() override { return Bump(); }
};
// Validate() is inherited and returns an empty status, so the failure first shows when the script
// executes, after the earlier passes have gone through.
struct FailingExecute : Frame {
    InstallerStatus Execute() override { return InstallerStatus::Error("it failed"); }
};

// Built by the lambda on the first call and then shared by every run in the process, so nothing
// that depends on a single test may be registered here.
const OperationFactories& Factories() {
    static const OperationFactories factories = [] {
        OperationFactories made;
        RegisterScriptOperations(made);
        made.Register("BeginInstall", MakeOperationIgnoringAttributes<Frame>);
        made.Register("FinishInstall", MakeOperationIgnoringAttributes<Frame>);
        made.Register("OpenPass", MakeOperationIgnoringAttributes<Pass>);
        made.Register("Repack", MakeOperationIgnoringAttributes<FailingExecute>);
        return made;
    }();
    return factories;
}

// The order of the members matters: target and outside are initialised from temp, so temp must be
// declared before them.
struct PathOperationsTest : testing::Test {
    TestSupport::TempFolder temp;
    std::string target = temp.Join("target");
    std::string outside = temp.Join("outside");

    // Also called by hand in the middle of tests. It clears the shared state but leaves the disk
    // alone: create_directories accepts a folder that exists, and files made earlier stay.
    void SetUp() override {
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        fs::create_directories(target);
        fs::create_directories(outside);
        // The scripts work on Windows paths with a closing backslash: a target of /tmp/a/target is
        // set as Z:\tmp\a\target\.
        SetInstallFolder("Z:" + ToBackslashes(target) + "\\");
        ::InstallerState.uninstallFolder = "Z:" + ToBackslashes(outside) + "\\";
    }
    void TearDown() override {
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
    }
    // Makes the parent folders first, since an ofstream does not create them and would silently
    // write nothing for a path such as "Saves/a.sav".
    void File(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << "old";
    }
    PassRunner::Result Run(const std::string& body) {
        const std::string script = temp.Join("script.xml");
        // The stream is a temporary, so the script is flushed and closed at the end of this
        // statement, before the runner opens it. Each run overwrites the script of the run before.
        std::ofstream(script) << "<multipass_install><pass/>" << body << "</multipass_install>";
        return PassRunner::RunScriptFile(script, Factories());
    }
};

TEST_F(PathOperationsTest, LocationsResolveToTheirFolders) {
    // Starts non-empty to show that location 1 really empties the string and does not just leave
    // it alone.
    std::string folder = "x";
    ASSERT_TRUE(ResolveLocation(1, folder));
    EXPECT_EQ(folder, "");
    ASSERT_TRUE(ResolveLocation(2, folder));
    EXPECT_EQ(folder, GetInstallFolder());
    ASSERT_TRUE(ResolveLocation(3, folder));
    EXPECT_EQ(folder, ::InstallerState.uninstallFolder);
    // The remaining folders depend on the system, so only their form is checked. The emptiness
    // check must come first and must stop the test, because back() on an empty string is
    // undefined.
    for (int32_t location = 4; location <= 10; ++location) {
        ASSERT_TRUE(ResolveLocation(location, folder)) << location;
        ASSERT_FALSE(folder.empty()) << location;
        EXPECT_EQ(folder.back(), '\\') << location;  // start_menu_user_root (7) too
    }
    // 0 and 11 lie just outside the accepted range of 1 to 10.
    EXPECT_FALSE(ResolveLocation(0, folder));
    EXPECT_FALSE(ResolveLocation(11, folder));
}

TEST_F(PathOperationsTest, DeletesHappenAtTheCommitInsideTheTarget) {
    File(target + "/old.cfg");
    File(target + "/Saves/a.sav");
    fs::create_directories(target + "/Empty");
    const auto result =
        Run("<target location='user'>"
            "<delete path='old.cfg'/>"
            "<delete type='recursive_folder' path='Saves'/>"
            "<delete type='folder' path='Empty'/>"
            "<delete path='missing.txt' optional='1' warning='never shown'/>"
            "</target>");
    // missing.txt was never created, so plain success also shows that an optional delete raises
    // neither an error nor its warning text.
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::SUCCESS) << result.status.Text();
    EXPECT_TRUE(result.committed);
    EXPECT_FALSE(fs::exists(target + "/old.cfg"));
    EXPECT_FALSE(fs::exists(target + "/Saves"));
    EXPECT_FALSE(fs::exists(target + "/Empty"));
}

TEST_F(PathOperationsTest, RefusedDeletesTouchNothing) {
    File(outside + "/keep.txt");
    File(target + "/Full/x.txt");
    // The first three paths try to escape by a parent step, a leading slash and a drive letter.
    // "outside" lies next to "target", so the first one names a file that really exists. The
    // others lack a base folder, name a folder with content, or omit the path or the location.
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {"<target location='user'><delete path='..\\outside\\keep.txt'/></target>", "leaves its folder"},
        {"<target location='user'><delete path='/etc/passwd'/></target>", "leaves its folder"},
        {"<target location='user'><delete path='C:\\x.txt'/></target>", "leaves its folder"},
        {"<target location='root'><delete path='keep.txt'/></target>", "not an absolute path"},
        {"<target location='user'><delete type='folder' path='Full'/></target>",
         "(DeleteFile::ConflictCheck/not empty)"},
        {"<target location='user'><delete/></target>", "Path not specified."},
        {"<target><delete path='x'/></target>", "Location not specified."},
    };
    for (const auto& c : cases) {
        // The previous case ended in an error and may have left its pass number and conflicts
        // behind, so each case starts from a reset state.
        SetUp();
        const auto result = Run(c.body);
        EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR) << c.body;
        EXPECT_NE(result.status.Text().find(c.text), std::string::npos) << c.body << ": " << result.status.Text();
        EXPECT_FALSE(result.committed) << c.body;
        // Both files are made once, before the loop, so checking them after each case shows which
        // body removed one.
        EXPECT_TRUE(fs::exists(outside + "/keep.txt")) << c.body;
        EXPECT_TRUE(fs::exists(target + "/Full/x.txt")) << c.body;
    }
}

TEST_F(PathOperationsTest, ParseErrorsOfTheAttributes) {
    const struct {
        const char* body;
        const char* text;
    } cases[] = {
        {"<target location='moon'/>", "Unrecognized location \"moon\". (OpenSourceOrTargetPath::SetLocation)"},
        {"<delete type='tree' path='x'/>", "Unrecognized delete type \"tree\". (DeleteFile::SetType)"},
        {"<nonfatal x='1'></nonfatal>", "Unrecognized attribute."},
    };
    for (const auto& c : cases) {
        SetUp();
        const auto result = Run(c.body);
        // These errors arise while the attributes are read, before any pass over the operations
        // has begun.
        EXPECT_EQ(result.failedPass, "parsing") << c.body;
        EXPECT_NE(result.status.Text().find(c.text), std::string::npos) << c.body << ": " << result.status.Text();
    }
}

TEST_F(PathOperationsTest, NonfatalTurnsExecutingErrorsIntoMessagesOnly) {
    File(target + "/old.cfg");
    // The same failing operation runs with and without the nonfatal wrapper, each time followed by
    // a valid delete whose effect shows whether the commit took place.
    auto result = Run("<target location='user'><nonfatal><repack/></nonfatal><delete path='old.cfg'/></target>");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::MESSAGE) << result.status.Text();
    EXPECT_EQ(result.status.Text(), "it failed");
    EXPECT_TRUE(result.committed);
    EXPECT_FALSE(fs::exists(target + "/old.cfg"));

    SetUp();
    // The first run deleted the file and SetUp() does not bring it back.
    File(target + "/old.cfg");
    result = Run("<target location='user'><repack/><delete path='old.cfg'/></target>");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(result.failedPass, "executing");
    // The delete itself was valid; it is held back because the error in the executing pass
    // prevents the commit.
    EXPECT_TRUE(fs::exists(target + "/old.cfg"));
}

TEST_F(PathOperationsTest, CloseEmptiesThePathInEveryPass) {
    File(target + "/old.cfg");
    // The second delete stands after the target's end: its path is relative to nothing.
    const auto result = Run("<target location='user'></target><delete path='old.cfg'/>");
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(result.status.Text().find("not an absolute path"), std::string::npos) << result.status.Text();
    // The file does exist in the target, so a base folder left over from the closed element would
    // let the delete succeed and remove it.
    EXPECT_TRUE(fs::exists(target + "/old.cfg"));
}

}  // namespace
