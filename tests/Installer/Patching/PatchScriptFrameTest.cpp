/*
 * Generates the frame of a patch script, which is everything around the patching of single files,
 * and checks it as text and by running it. The fixture builds a small game and signed patch
 * archives in a temporary folder and sets the process-wide installer state that the generator and
 * the engine read. The sections write through one LineWriter in a fixed order, the header first
 * and the script end last. Other tests call single sections to check a failed delete list, the
 * conditions around shortcuts and the progress texts.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PassRunner.h"
#include "Installer/ScriptEngine/ScriptDump.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/PatchArchive.h"
#include "Patching/PatchScriptFrame.h"
#include "Patching/PatchScriptServices.h"
#include "ScriptEngine/Conditions.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::ReadWholeFile;

// The installer code takes Windows paths, so a host path goes under drive Z: "/tmp/game" becomes
// "Z:\tmp\game".
std::string Windows(const std::string& host) {
    return "Z:" + ToBackslashes(host);
}

void Touch(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A game install, a signed patch archive holding "delete.lst" and the patch notes, and partial
// archives 1, 2 and 4 beside it.
struct PatchScriptFrame : testing::Test {
    TestSupport::TempFolder temp;
    // The members are initialized in the order of declaration: these paths need temp, and
    // installFolder needs game. As temp is declared first it is also destroyed last.
    std::string game = temp.Join("game");
    std::string patch = temp.Join("patch");
    std::string scratch = temp.Join("scratch");
    std::string installFolder = Windows(game) + "\\";
    std::vector<ArchiveHandle> archives;

    // Conditions, product data, the install folder and the patch values are global, so each test
    // sets them anew and TearDown clears them again. The ampersand in the product key checks that
    // the script escapes it.
    void SetUp() override {
        fs::create_directories(scratch);
        fs::create_directories(patch);
        SetInstallerTempFolder(Windows(scratch) + "\\");
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        SetInstallFolder(installFolder);
        ::InstallerState.uninstallFolder = installFolder;
        ::Conditions.Set("Win32", true);
        ::InstallerProductData.Define("AddRemoveProgramsKey", "Kelmspire II & Co");
        GetPatchProcessValues() = PatchProcessValues();
    }
    void TearDown() override {
        // Closes what is still listed. A test that closes the archives itself must also empty the
        // list, or they would be closed twice.
        for (ArchiveHandle archive : archives) {
            EXPECT_TRUE(KFileCloseArchive(archive));
        }
        SetInstallerTempFolder(std::string());
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        ::Conditions.Set("Win32", false);
        ::InstallerProductData.Clear();
        ::InstallerLocalization.Clear();
        ::Symbols.Clear();
        GetPatchProcessValues() = PatchProcessValues();
    }

    // Offers the delete list each kind of target: plain files, a name with an ampersand, a file
    // and a folder for "F:" lines, a folder with a dot in its name and an empty folder.
    void MakeGame() {
        Touch(game + "/old.txt");
        Touch(game + "/a&b.txt");
        Touch(game + "/marked.txt");
        Touch(game + "/Forced/inner.dat");
        Touch(game + "/Tools.app/inner.dat");
        fs::create_directories(game + "/Empty");
        // The player's own files, some named as the conflict manager names what it stages: the
        // patch deletes none of them.
        Touch(game + "/Data/left.txt.0a1b2c3d.temp", "12345");
        Touch(game + "/Data/Deep/gone.dat.DEADBEEF.Trash", "123");
        Touch(game + "/Data/mine.Temporary");
        Touch(game + "/Data/Deep/.0a1b2c3d.temp");
        Touch(game + "/Data/keep.txt");
        Touch(game + "/Kelmspire II.exe");
    }
    void MakePatch() {
        for (const char* partial : {"km2-partial-1.TNK", "km2-partial-2.TNK", "km2-partial-4.TNK"}) {
            ASSERT_TRUE(PatchFixtures::MakeSignedArchive(patch + "/" + partial, {{"unused.txt", "unused"}}));
        }
        ASSERT_TRUE(PatchFixtures::MakeSignedArchive(
            patch + "/patch.tnk",
            {{"delete.lst", "old.txt\nOLD.TXT\nF:Forced\nTools.app\nEmpty\nmissing.txt\nF:marked.txt\na&b.txt\n"},
             {"Patch.txt", "What changed.\r\n"}}));
        // The handle is kept in the fixture, since the sections read the delete list and the notes
        // from the open archive.
        ArchiveHandle archive = 0;
        const InstallerStatus opened = OpenPatchArchive(Windows(patch) + "\\patch.tnk", 0, archive);
        ASSERT_FALSE(opened.IsFailure()) << opened.Text();
        archives.push_back(archive);
    }
    std::string Script() const { return scratch + "/InstallerFileList.xml"; }

    // The sections in the generator's order, as the flow calls them.
    InstallerStatus Generate(const PatchCommand& command) {
        // WriteScriptHeader creates the script in the installer's temp folder, so the writer needs
        // no Create call here. The statuses are merged, and a failed section does not stop the
        // ones after it.
        LineWriter writer;
        InstallerStatus status = PatchScript::WriteScriptHeader(writer, command);
        status.Merge(PatchScript::WriteHardDiskRemovals(writer, installFolder, archives));
        // Set by the section that opens the archives and handed to WriteScriptEnd, which therefore
        // has to come later.
        int32_t count = 0;
        status.Merge(PatchScript::WriteOpenPatchArchives(writer, archives, count));
        DiskPatchList notes;
        status.Merge(PatchScript::WritePatchNotes(writer, installFolder, notes));
        EXPECT_TRUE(notes.empty());
        status.Merge(PatchScript::WriteArchivePatchingStart(writer));
        status.Merge(PatchScript::WritePostPatchActions(writer, command));
        status.Merge(PatchScript::WriteArchivePatchingEnd(writer));
        status.Merge(PatchScript::WriteScriptEnd(writer, count));
        return status;
    }
    // The temp folder differs with each run and the key with the build, so both are replaced by
    // fixed words before the comparison with the golden script.
    std::string Shown(const std::string& text) const {
        return ReplaceAll(ReplaceAll(text, Windows(temp.Path()), "ROOT"), PatchScript::GetArchiveKeyText(), "KEY");
    }
    void ExpectWellFormed() {
        if (system("xmllint --version > /dev/null 2>&1") != 0) {
            // Without xmllint the check is skipped on a developer's machine, but under CI it
            // fails, so that it cannot drop out unnoticed.
            if (VersionFixtures::UnderCI())
                FAIL() << "xmllint is missing";
            return;
        }
        EXPECT_EQ(system(("xmllint --noout '" + Script() + "'").c_str()), 0);
    }
};

TEST_F(PatchScriptFrame, TheScriptMatchesTheGoldenOneAndTheEngineRunsIt) {
    REQUIRE_SIGNER();
    MakeGame();
    // MakePatch uses fatal assertions, which only leave the helper itself. This wrapper stops the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(MakePatch());
    PatchCommand command;
    // Quotes, an ampersand and angle brackets in the versions make the script unreadable as XML
    // unless they are escaped.
    command.patchVersion = "1.1 \"Fix\" & more";
    command.launcher = "Kelmspire II.exe";
    GetPatchProcessValues().targetVersion = "1.1<2>";
    const InstallerStatus generated = Generate(command);
    ASSERT_EQ(generated.GetLevel(), InstallerStatus::SUCCESS) << generated.Text();
    const std::string script = ReadWholeFile(Script());
    EXPECT_EQ(Shown(script), TestSupport::ReadGolden("Installer/Patching/frame.xml"));
    const size_t key = script.find("  <replace symbol=\"PublicKey\"");
    ASSERT_NE(key, std::string::npos);
    // The golden comparison sees only the word KEY, so the real line is checked by its length: 561
    // characters from the two leading spaces up to the line break.
    EXPECT_EQ(script.find("\r\n", key) - key, 561u) << "the key line";
    ExpectWellFormed();

    // The archives are closed again: the script opens them itself.
    for (ArchiveHandle archive : archives) {
        ASSERT_TRUE(KFileCloseArchive(archive));
    }
    archives.clear();
    const PassRunner::Result run = PassRunner::RunScriptFile(Script());
    ASSERT_TRUE(run.committed) << run.failedPass << ": " << run.status.Text();
    // What the delete list names is gone, together with the contents of "Forced" and "Tools.app".
    // The files that merely look like staged ones are still there, and "Patch.txt" and
    // "Uninstall.xml" are new.
    EXPECT_EQ(TestSupport::FolderTree(game),
              "Data/\nData/Deep/\nData/Deep/.0a1b2c3d.temp\nData/Deep/gone.dat.DEADBEEF.Trash\nData/keep.txt\n"
              "Data/left.txt.0a1b2c3d.temp\nData/mine.Temporary\nKelmspire II.exe\nPatch.txt\nUninstall.xml\n");
    EXPECT_EQ(ReadWholeFile(game + "/Patch.txt"), "What changed.\r\n");
    EXPECT_EQ(::InstallerState.GetLaunchOnShutdown(), installFolder + "Kelmspire II.exe");
}

TEST_F(PatchScriptFrame, ASectionThatCannotReadTheDeleteListStopsAfterItsHead) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(patch + "/listless.tnk", {{"patch.lst", "\r\n"}}));
    ArchiveHandle listless = 0;
    ASSERT_FALSE(OpenPatchArchive(Windows(patch) + "\\listless.tnk", 0, listless).IsFailure());
    LineWriter writer;
    ASSERT_FALSE(writer.Create((scratch + "/part.xml").c_str()).IsFailure());
    // The archive has no "delete.lst", so the section reports an error, but its heading is already
    // written and stays in the script.
    EXPECT_EQ(PatchScript::WriteHardDiskRemovals(writer, installFolder, {listless}).GetLevel(), InstallerStatus::ERROR);
    ASSERT_TRUE(KFileCloseArchive(listless));
    // No archive line without a patch archive.
    int32_t count = 0;
    EXPECT_EQ(PatchScript::WriteOpenPatchArchives(writer, {}, count).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(count, 0);
    // The text is read back from disk, so the writer has to be closed first.
    ASSERT_FALSE(writer.Close().IsFailure());
    const std::string separator = PatchScript::Separator(2);
    EXPECT_EQ(ReadWholeFile(scratch + "/part.xml"),
              "\r\n" + separator + "\r\n  <!-- Remove hard disk files -->\r\n" + separator + "\r\n\r\n" + separator +
                  "\r\n  <!-- Patching -->\r\n" + separator + "\r\n  <!-- Open patch archives -->\r\n");
}

// After a tools patch every locale's start-menu entries are made: the Chinese blocks do not hang
// on the Korean condition, and localized names are escaped.
TEST_F(PatchScriptFrame, EveryLocaleGetsItsShortcutsAfterAToolsPatch) {
    ::InstallerLocalization.Define("StartMenuShortcutName", "Kelmspire \"II\"");
    ::InstallerLocalization.Define("StartMenuFolderName", "Kelmspire II");
    // These two values take the place of what a real run would have set. The header and the end
    // are written as well, so that the script is complete enough to be parsed.
    GetPatchProcessValues().toolsPatch = true;
    GetPatchProcessValues().targetVersion = "2.0";
    PatchCommand command;
    LineWriter writer;
    ASSERT_FALSE(PatchScript::WriteScriptHeader(writer, command).IsFailure());
    ASSERT_FALSE(PatchScript::WritePostPatchActions(writer, command).IsFailure());
    ASSERT_FALSE(PatchScript::WriteScriptEnd(writer, 0).IsFailure());
    const std::string script = ReadWholeFile(Script());
    EXPECT_EQ(script.find("update_add_remove_programs_version"), std::string::npos) << "not for a tools patch";
    EXPECT_NE(script.find("shortcut_name=\"Kelmspire &quot;II&quot;\""), std::string::npos);
    ExpectWellFormed();

    struct Case {
        std::vector<const char*> conditions;
        size_t shortcuts;
        size_t folders;
    };
    // The third row is the telling one: with "zhCN" but not "koKR" there must still be eight
    // shortcuts and one folder. Blocks nested in the Korean condition would show only in the
    // fourth row.
    const Case cases[] = {
        {{"Win32"}, 1, 0},
        {{"Win32", "koKR"}, 1, 0},
        {{"Win32", "zhCN"}, 8, 1},
        {{"Win32", "koKR", "zhCN"}, 8, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conditions.back());
        ::Conditions.Set("Win32", false);
        const TestSupport::ScriptDump dump = TestSupport::DumpScript(script, c.conditions);
        EXPECT_FALSE(dump.status.IsFailure()) << dump.status.Text();
        size_t shortcuts = 0;
        size_t folders = 0;
        // Counts the occurrences in the listing. The search resumes one character after each hit,
        // or it would find the same one for ever.
        for (size_t at = 0; (at = dump.listing.find("CreateShortcut", at)) != std::string::npos; ++at) {
            ++shortcuts;
        }
        for (size_t at = 0; (at = dump.listing.find("CreateFolder", at)) != std::string::npos; ++at) {
            ++folders;
        }
        EXPECT_EQ(shortcuts, c.shortcuts) << dump.listing;
        EXPECT_EQ(folders, c.folders) << dump.listing;
    }
}

TEST_F(PatchScriptFrame, ProgressTextsComeOncePerRunOfAnExtension) {
    ::InstallerLocalization.Define("MeaningOfExtensionDDS", "textures");
    ::InstallerLocalization.Define("UnknownExtension", "files");
    ::InstallerLocalization.Define("Installing%sInto%s", "Installing %s into %s");
    ::InstallerLocalization.Define("Migrating%sInto%s", "Moving %s into <%s>");
    // Holds the extension last described, between the calls. The start value is no extension, so
    // the first call always gives a text.
    std::string last = "<none>";
    std::string message;
    ASSERT_TRUE(PatchScript::DescribeRepackProgress(last, "dds", false, "Z:\\game\\Data\\common.TNK", message));
    EXPECT_EQ(message, "Installing textures into common.TNK");
    message = "kept";
    // Only the extension decides, ignoring case: neither the other archive nor the change from
    // installing to migrating starts a new text, and message stays as it was.
    EXPECT_FALSE(PatchScript::DescribeRepackProgress(last, "DDS", true, "Z:\\game\\x.TNK", message));
    EXPECT_EQ(message, "kept");
    // No meaning is defined for "ogg", so the text for unknown extensions is used. The archive is
    // named without its folder, and the brackets around it come out escaped.
    ASSERT_TRUE(PatchScript::DescribeRepackProgress(last, "ogg", true, "Z:\\game\\Backup.TNK", message));
    EXPECT_EQ(message, "Moving files into &lt;Backup.TNK&gt;");
    EXPECT_EQ(last, "ogg");
}

}  // namespace
