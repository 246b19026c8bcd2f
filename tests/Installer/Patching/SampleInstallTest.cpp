/*
 * Runs whole install scripts through all passes against a temporary medium and target folder, then
 * compares the folder tree and Uninstall.xml with golden files. The fixture builds the medium,
 * writes the script to a file and resets the global installer state, which has to happen before
 * each further run in a test. The second script is run over the folder the first one left, so
 * uninstall data is both created and rewritten. The last test wraps the parsed operations so that
 * one of them fails in each round, and expects the target back as it was unless a nonfatal block
 * absorbs the error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "Services/InstallLocation.h"
#include "Patching/ScriptOperations.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/ScriptEngine/Delegate.h"
#include "Installer/Patching/PassRunner.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/FileListParser.h"
#include "ScriptEngine/PathOperations.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

// The sample install: every operation of the source, target, delete, nonfatal, install
// structure, message and uninstall-data elements, and a file copied out of the medium's signed
// archive, over a medium with that archive and a loose file.
const char kFirstScript[] =
    "<install>"
    "<log message='Sample install'/>"
    "<warn message='This is a sample.'/>"
    "<pad_install_size megabytes='1'/>"
    "<progress message='Installing'/>"
    "<disc with_file='Setup.txt' name='Disc 1'>"
    "<base path='Data'><archive path='Data.tnk' signature='1'></archive></base>"
    "<archive path='Data.tnk' signature='1'><target location='user'>"
    "<repack_into type='file'><repack from='readme.txt' size='5'/></repack_into>"
    "</target></archive>"
    "</disc>"
    "<source location='user'></source>"
    "<target location='user'>"
    "<create_folder path='Data' uninstall='recursive' option_message='Remove saved games?'/>"
    "<create_folder path='Data\\Maps'/>"
    "<create_folder path='Saves'/>"
    "<nonfatal><archive origin='target' path='Missing.tnk'></archive></nonfatal>"
    "<delete path='old.cfg' optional='1'/>"
    "<must_exist path='Data' type='folder' warning='Data is made later.'/>"
    "<launch_on_shutdown path='Kelmspire II.exe'/>"
    "</target>"
    "</install>";

// Adds one folder and deletes Saves, which the first script made. It also runs on a target without
// Saves and still commits.
const char kSecondScript[] =
    "<install><target location='user'>"
    "<create_folder path='Mods'/>"
    "<delete type='recursive_folder' path='Saves'/>"
    "</target></install>";

using TestSupport::FolderTree;
using TestSupport::ReadWholeFile;

std::string Golden(const std::string& name) {
    return TestSupport::ReadGolden("Installer/Uninstall/" + name);
}

struct SampleInstall : testing::Test {
    // Declared first, because the paths below are built from it when the fixture is constructed.
    TestSupport::TempFolder temp;
    std::string medium = temp.Join("medium");
    std::string target = temp.Join("target");
    std::string targetName = "Z:" + ToBackslashes(target);

    // Some of the values defined here contain < or &, which would break the XML if they were
    // written to it without escaping.
    void SetUp() override {
        fs::create_directories(medium);
        fs::create_directories(target);
        Reset();
        ::Conditions.Set("Win32", true);
        ::InstallerLocalization.Clear();
        ::InstallerLocalization.Define("A", "x<y");
        ::InstallerLocalization.Define("InstallSuccessful", "Done.");
        ::InstallerProductData.Define("AddRemoveProgramsKey", "Kelmspire II & Co");
        ::InstallerProductData.Define("ProductName", "Kelmspire II");
    }
    void TearDown() override {
        Reset();
        ::Conditions.Set("Win32", false);
        ::InstallerLocalization.Clear();
        ::InstallerProductData.Clear();
    }
    // Makes the next run start like a new installer process, while the files on disk stay. The
    // folders are set again after the state was reset. Conditions and defined texts are not
    // touched and carry over.
    void Reset() {
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        SetInstallFolder(targetName + "\\");
        ::InstallerState.uninstallFolder = targetName + "\\";
        SetBootstrapPath("Z:" + ToBackslashes(medium) + "\\");
    }
    bool MakeMedium() {
        // The script's disc element names this file and the text "Disc 1", so the two must change
        // together. The same goes for readme.txt, whose "hello" has the 5 bytes that the script
        // declares.
        std::ofstream(medium + "/Setup.txt") << "Disc 1";
        return PatchFixtures::MakeSignedArchive(medium + "/Data.tnk", {{"readme.txt", "hello"}});
    }
    std::string Script(const char* text) {
        const std::string path = temp.Join("InstallerFileList.xml");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its path is returned. Each call overwrites the script before it.
        std::ofstream(path) << text;
        return path;
    }
    // The temporary folder differs from run to run, so its name is replaced by TARGET before the
    // golden comparison.
    std::string Uninstall() { return ReplaceAll(ReadWholeFile(target + "/Uninstall.xml"), targetName, "TARGET"); }
    void ExpectWellFormed(const std::string& path) {
        // Without xmllint the check is passed over on a developer's machine but fails under CI.
        if (system("xmllint --version > /dev/null 2>&1") != 0) {
            if (VersionFixtures::UnderCI())
                FAIL() << "xmllint is missing";
            return;
        }
        EXPECT_EQ(system(("xmllint --noout '" + path + "'").c_str()), 0) << path;
    }
};

TEST_F(SampleInstall, AllPassesGiveTheGoldenTreeAndUninstallData) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(MakeMedium());
    const auto first = PassRunner::RunScriptFile(Script(kFirstScript));
    // A warning is the expected level, since the script itself contains warnings; the install
    // still has to commit.
    EXPECT_EQ(first.status.GetLevel(), InstallerStatus::WARNING) << first.status.Text();
    ASSERT_TRUE(first.committed) << first.failedPass << ": " << first.status.Text();
    EXPECT_EQ(FolderTree(target), Golden("first-tree.txt"));
    EXPECT_EQ(ReadWholeFile(target + "/readme.txt"), "hello") << "copied out of the medium's archive";
    EXPECT_EQ(Uninstall(), Golden("first.xml"));
    ExpectWellFormed(target + "/Uninstall.xml");
    EXPECT_EQ(::InstallerState.GetLaunchOnShutdown(), targetName + "\\Kelmspire II.exe");

    Reset();
    ::InstallerProductData.Define("BaseUninstallRegistryKey", "Kelmspire II");
    const auto second = PassRunner::RunScriptFile(Script(kSecondScript));
    ASSERT_TRUE(second.committed) << second.failedPass << ": " << second.status.Text();
    EXPECT_EQ(FolderTree(target), Golden("second-tree.txt"));
    EXPECT_EQ(Uninstall(), Golden("second.xml"));
    ExpectWellFormed(target + "/Uninstall.xml");
}

TEST_F(SampleInstall, AFailedRewriteKeepsTheOldRecord) {
    // The broken element is never closed, so this record cannot be parsed. The install goes
    // through with a warning and leaves these bytes alone rather than replacing them with a new
    // record.
    const std::string old = "<?xml version=\"1.0\"?><uninstall product=\"x\"><broken></uninstall>";
    std::ofstream(target + "/Uninstall.xml") << old;
    ::InstallerProductData.Define("BaseUninstallRegistryKey", "Kelmspire II");
    const auto result = PassRunner::RunScriptFile(Script(kSecondScript));
    EXPECT_TRUE(result.committed);
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::WARNING) << result.status.Text();
    EXPECT_EQ(ReadWholeFile(target + "/Uninstall.xml"), old);
}

TEST_F(SampleInstall, AFailureAtAnyOperationLeavesTheTargetAsItWas) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(MakeMedium());
    // A file that no operation knows, to show that taking an install back does not remove what the
    // user had.
    std::ofstream(target + "/keep.txt") << "user data";
    const std::string before = FolderTree(target);
    OperationList parsed;
    ASSERT_FALSE(LoadInstallScriptFromFile(Script(kFirstScript).c_str(), parsed, GetScriptOperationFactories()).IsFailure());
    for (size_t failing = 0; failing < parsed.Size(); ++failing) {
        Reset();
        OperationList wrapped;
        // Wraps all operations anew in each round, with only the one at the failing index told to
        // fail.
        for (size_t i = 0; i < parsed.Size(); ++i)
            wrapped.Add(std::make_unique<Delegate>(parsed[i], i == failing));
        const auto result = PassRunner::Run(wrapped);
        // Inside `nonfatal` (its end included, which then does not run) the executing error is a
        // message and the install goes on.
        bool absorbed = false;
        // Only the operations before the failing one are walked. If the failing one is the
        // EndNonfatal, the block still counts as open; if it is the BeginNonfatal, it does not
        // yet.
        for (size_t i = 0; i < failing; ++i) {
            if (dynamic_cast<BeginNonfatal*>(&parsed[i]))
                absorbed = true;
            if (dynamic_cast<EndNonfatal*>(&parsed[i]))
                absorbed = false;
        }
        EXPECT_EQ(result.committed, absorbed) << failing;
        if (absorbed) {
            // An absorbed error lets the install change the target, so the starting state is built
            // again for the next round. Elsewhere the check below proves that it is still in
            // place.
            fs::remove_all(target);
            fs::create_directories(target);
            std::ofstream(target + "/keep.txt") << "user data";
            continue;
        }
        EXPECT_EQ(FolderTree(target), before) << "operation " << failing;
    }
}

}  // namespace
