// Which drive is the medium asked for, where DirectX is set up from, and what the DirectX step
// decides, over the drive, file and set-up library models. Without a display the prompts are
// not shown: the medium prompt answers as cancelled, the DirectX question as closed.
#include "Platform/Display/DirectXSetup.h"
#include "Platform/File/Drives.h"
#include "Platform/Core/Library.h"
#include "Platform/File/Path.h"
#undef ERROR

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "Application/DirectXPrompt.h"
#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Application/MediaPrompt.h"
#include "Application/StartUp.h"
#include "Services/TextUtils.h"
#include "Services/WindowsIntegration.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Platform/Core/Com.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"

namespace {

// The host folder of a drive's root ("Q:\").
std::string DriveFolder(char letter) {
    // The root is built as UTF-16 with its trailing backslash, for example 'Q' becomes Q:\, and
    // the path model answers with the host folder that stands for it.
    const std::u16string root = {char16_t(letter), u':', u'\\'};
    return Platform::ResolvePath(root.c_str()).host;
}

// A small file at the path below the drive's root.
void Put(char letter, const std::string& relative) {
    std::string host = DriveFolder(letter) + "/" + relative;
    // The tables write paths the Windows way. Without this swap "Setup\Data1.tnk" would become one
    // file name containing a backslash on a POSIX host instead of a file in the folder Setup.
    for (char& c : host)
        c = c == '\\' ? '/' : c;
    std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement
    // and is there for the search that follows.
    std::ofstream(host) << "x";
}

// Drives are shared by the whole process and their files lie in host folders outside the temporary
// folder, so each test has to remove both. A test that uses a letter other than E, Q or R must add
// it to the list in TearDown, or its files stay behind for later tests.
struct Media : testing::Test {
    TestSupport::TempFolder temp;
    void TearDown() override {
        Platform::ResetDrives();
        for (char letter : {'E', 'Q', 'R'}) {
            std::error_code ignored;
            // The error code overload is used so that a drive folder no test created, or one that
            // cannot be deleted, does not throw out of the clean-up.
            std::filesystem::remove_all(DriveFolder(letter), ignored);
        }
    }
};

TEST_F(Media, TheMediumIsTheFirstDriveWhoseLabelAndCheckFileBothMatch) {
    struct Row {
        const char* what;
        std::vector<std::pair<char, Platform::DriveInfo>> drives;
        std::vector<std::pair<char, std::string>> files;
        std::string label;
        std::string file;
        // The drive's root with its backslash, or empty when no drive qualifies.
        std::string found;
    };
    // The two discs differ in both label and the last number, and the third volume has an empty
    // label for the row that expects no label.
    const Platform::DriveInfo disc1{DRIVE_CDROM, "KELMSPIRE_DISC1", 1};
    const Platform::DriveInfo disc2{DRIVE_CDROM, "KELMSPIRE_DISC2", 2};
    const Platform::DriveInfo unlabelled{DRIVE_REMOVABLE, "", 3};
    const Row rows[] = {
        {"label and file", {{'Q', disc1}}, {{'Q', "Setup\\Data1.tnk"}}, "KELMSPIRE_DISC1", "Setup\\Data1.tnk", "Q:\\"},
        {"label in other letter case", {{'Q', disc1}}, {{'Q', "Data1.tnk"}}, "kelmspire_disc1", "Data1.tnk", "Q:\\"},
        {"another disc's label", {{'Q', disc2}}, {{'Q', "Data1.tnk"}}, "KELMSPIRE_DISC1", "Data1.tnk", ""},
        {"the label without the file", {{'Q', disc1}}, {}, "KELMSPIRE_DISC1", "Data1.tnk", ""},
        {"the check file is a folder",
         {{'Q', disc1}},
         {{'Q', "Data1.tnk\\inside"}},
         "KELMSPIRE_DISC1",
         "Data1.tnk",
         ""},
        {"no label expected accepts no drive", {{'Q', disc1}}, {{'Q', "Data1.tnk"}}, "", "Data1.tnk", ""},
        {"a drive without a label is no medium", {{'R', unlabelled}}, {{'R', "Data1.tnk"}}, "", "Data1.tnk", ""},
        {"the first of two in letter order",
         {{'Q', disc1}, {'E', disc1}},
         {{'Q', "Data1.tnk"}, {'E', "Data1.tnk"}},
         "KELMSPIRE_DISC1",
         "Data1.tnk",
         "E:\\"},
        {"the one with the file of two with the label",
         {{'E', disc1}, {'Q', disc1}},
         {{'Q', "Data1.tnk"}},
         "KELMSPIRE_DISC1",
         "Data1.tnk",
         "Q:\\"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& drive : row.drives)
            Platform::SetDrive(drive.first, drive.second);
        for (const auto& file : row.files)
            Put(file.first, file.second);
        // The search and the prompt get the same label and file and must agree: both give the root
        // when the medium is in, and both give an empty string when it is not.
        EXPECT_EQ(FindMediumDrive(row.label, row.file), row.found);
        // Already inserted, the prompt answers at once; otherwise, without a display, nobody is asked.
        EXPECT_EQ(MediaPrompt::Run(nullptr, nullptr, row.label, row.file, "1"), row.found);
        TearDown();
    }
}

// The script operations' medium search is the same volume check: an empty title names no medium.
TEST_F(Media, TheScriptsVolumeSearchIsTheMediumCheck) {
    struct Row {
        const char* what;
        std::string title;
        std::string file;
        std::string found;
    } rows[] = {
        {"title and file", "KELMSPIRE_DISC2", "Data2.tnk", "Q:\\"},
        {"title in other letter case", "kelmspire_disc2", "Data2.tnk", "Q:\\"},
        {"another title", "KELMSPIRE_DISC1", "Data2.tnk", ""},
        {"the title without the file", "KELMSPIRE_DISC2", "Data3.tnk", ""},
        {"an empty title names no medium", "", "Data2.tnk", ""},
    };
    ConnectInstallerServices();
    // E comes first in letter order and holds the same Data2.tnk as Q, so only the title can make
    // the search pass over it and answer Q:\.
    Platform::SetDrive('E', {DRIVE_REMOVABLE, "STICK", 5});
    Platform::SetDrive('Q', {DRIVE_CDROM, "KELMSPIRE_DISC2", 2});
    Put('E', "Data2.tnk");
    Put('Q', "Data2.tnk");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(QueryVolumeName(row.title, row.file), row.found);
    }
    // Null is set at the end so that the services connected for this test do not outlast it.
    SetMediaServices(nullptr);
}

// Adds a bootstrap folder, the set-up library model and the texts for the error and cancel
// results. The installer path is built from the temporary folder of the base class, which is
// constructed first. SetUp only names that folder; it exists on disk once OwnFolder makes it.
struct DirectX : Media {
    std::string installer = temp.Join("installer");
    void SetUp() override {
        SetBootstrapPath("Z:" + ToBackslashes(installer) + "\\");
        Platform::RegisterDirectXSetupLibrary();
        Platform::ClearSystemCallLog();
        ::InstallerLocalization.Define("ErrorInstallingDirectX", "DirectX could not be installed.");
        ::InstallerLocalization.Define("InstallCanceled", "Canceled.");
    }
    // This override replaces the one in Media, so it has to call it for the drives to be reset.
    // The library is registered again because a row may have taken an export out of it, and the
    // model goes back to its defaults, since both would otherwise reach the next test.
    void TearDown() override {
        Media::TearDown();
        Platform::RegisterDirectXSetupLibrary();
        Platform::SetDirectXModel({});
        ::InstallerLocalization.Clear();
    }
    // Makes the DirectX folder beside the installer. The one-letter files only have to exist,
    // because the calls are answered by the registered library model. It adds files and removes
    // none, so a caller that wants no dsetup.dll must start from an empty folder.
    void OwnFolder(bool withLibrary) {
        std::filesystem::create_directories(installer + "/DirectX");
        std::ofstream(installer + "/DirectX/dxsetup.exe") << "x";
        if (withLibrary)
            std::ofstream(installer + "/DirectX/dsetup.dll") << "x";
    }
    // Picks the log lines that begin with "DirectXSetup", in call order. The prefix covers both
    // the licence call, DirectXSetupShowEULA, and the set-up itself, whose line goes on with the
    // folder and flags.
    std::vector<std::string> SetupRuns() {
        std::vector<std::string> runs;
        for (const std::string& line : Platform::GetSystemCallLog()) {
            if (line.rfind("DirectXSetup", 0) == 0)
                runs.push_back(line);
        }
        return runs;
    }
};

TEST_F(DirectX, TheDecisionFollowsTheInstalledVersionTheAnswersAndTheSetUpsResult) {
    const std::string own = "Z:" + ToBackslashes(installer) + "\\DirectX\\";
    struct Row {
        const char* what;
        bool folder;
        bool library;
        Platform::DirectXModel model;
        // Name of the library function to take away for this row; null leaves the library whole.
        const char* missingExport;
        InstallerStatus::Level level;
        bool restart;
        std::vector<std::string> runs;
    };
    const std::string setup = "DirectXSetup " + own + " | 65560";
    // Required is 9.3, which equals 0x00090003 with the major number in the high half and the
    // minor in the low half. So 0x00090002 is older and installs, while 0x000A0000, major 10, is
    // newer although its minor is 0. Once the set-up runs, a third value of 0 ends in success, 1
    // in success with a restart and -15 in an error. The expected runs also fix the order: the
    // licence comes first, and a refusal leaves the set-up uncalled.
    const Row rows[] = {
        {"no DirectX folder", false, false, {}, nullptr, InstallerStatus::ERROR, false, {}},
        {"installed equals required", true, true, {0x00090003, 0, 0, 0}, nullptr, InstallerStatus::SUCCESS, false, {}},
        {"installed major above", true, true, {0x000A0000, 0, 0, 0}, nullptr, InstallerStatus::SUCCESS, false, {}},
        {"older: the closed question installs",
         true,
         true,
         {0x00090002, 0, 0, 0x00090003},
         nullptr,
         InstallerStatus::SUCCESS,
         false,
         {"DirectXSetupShowEULA", setup}},
        {"the set-up asks for a restart",
         true,
         true,
         {0x00080000, 0, 1, 0x00090003},
         nullptr,
         InstallerStatus::SUCCESS,
         true,
         {"DirectXSetupShowEULA", setup}},
        {"the set-up fails",
         true,
         true,
         {0x00080000, 0, -15, 0},
         nullptr,
         InstallerStatus::ERROR,
         false,
         {"DirectXSetupShowEULA", setup}},
        {"the licence refused",
         true,
         true,
         {0x00080000, 0, 0, 0, 7},
         nullptr,
         InstallerStatus::CANCEL,
         false,
         {"DirectXSetupShowEULA"}},
        {"a library without the licence call",
         true,
         true,
         {0x00080000, 0, 0, 0},
         "DirectXSetupShowEULA",
         InstallerStatus::CANCEL,
         false,
         {}},
        {"a library without the set-up call",
         true,
         true,
         {0x00080000, 0, 0, 0},
         "DirectXSetupW",
         InstallerStatus::ERROR,
         false,
         {"DirectXSetupShowEULA"}},
        {"a library without the version call counts as up to date",
         true,
         true,
         {0x00080000, 0, 0, 0},
         "DirectXSetupGetVersion",
         InstallerStatus::SUCCESS,
         false,
         {}},
        {"a folder without the library counts as up to date",
         true,
         false,
         {0x00080000, 0, 0, 0},
         nullptr,
         InstallerStatus::SUCCESS,
         false,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // OwnFolder never deletes, so without this the last row, a folder without the library,
        // would still find the dsetup.dll of the row before it.
        std::filesystem::remove_all(installer);
        if (row.folder)
            OwnFolder(row.library);
        Platform::SetDirectXModel(row.model);
        // Registering first brings back the export that an earlier row removed; only then is this
        // row's own export taken out. In the other order the removal would be undone.
        Platform::RegisterDirectXSetupLibrary();
        if (row.missingExport)
            Platform::UnregisterLibraryExport("dsetup.dll", row.missingExport);
        Platform::ClearSystemCallLog();
        // Starts as the opposite of the expected value, so the function has to write it on every
        // path, including those that end early with an error or a cancel.
        bool restart = !row.restart;
        const InstallerStatus status = RunDirectXSetupWithPrompts(nullptr, nullptr, 9, 3, "9.0c", restart);
        EXPECT_EQ(status.GetLevel(), row.level) << status.Text();
        EXPECT_EQ(restart, row.restart);
        EXPECT_EQ(SetupRuns(), row.runs);
    }
}

TEST_F(DirectX, ADirectXFolderIsTakenFromADriveOnlyWhenItIsTheInstallersSignedMedium) {
    REQUIRE_SIGNER();
    // Version 8.0 is older than the 9.0 asked for below, so when nothing runs the reason is the
    // folder and not an installed version that is recent enough.
    Platform::SetDirectXModel({0x00080000, 0, 0, 0x00090003});
    Platform::SetDrive('E', {DRIVE_REMOVABLE, "STICK", 5});
    Put('E', "DirectX\\dxsetup.exe");
    Put('E', "DirectX\\dsetup.dll");
    EXPECT_EQ(GetDirectXFolder(), "");
    bool restart = false;
    // A rejected drive gives the same error as having no DirectX folder at all.
    EXPECT_EQ(RunDirectXSetupWithPrompts(nullptr, nullptr, 9, 0, "9.0", restart).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(SetupRuns(), std::vector<std::string>{}) << "nothing runs from a stranger's DirectX folder";
    // A tome that does not verify makes no medium either.
    Put('E', "Installer Tome.tnk");
    EXPECT_EQ(GetDirectXFolder(), "");

    Platform::SetDrive('Q', {DRIVE_CDROM, "KELMSPIRE_DISC1", 6});
    Put('Q', "DirectX\\dxsetup.exe");
    Put('Q', "DirectX\\dsetup.dll");
    // Asserted rather than expected, because without a signed archive Q is no medium either and
    // the checks below would fail for the wrong reason.
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(DriveFolder('Q') + "/Installer Tome.tnk",
                                                 {{"ProductData.xml", "<product_data>\n</product_data>\n"}}));
    // E is still present with its complete DirectX folder and an earlier letter, so the search has
    // to go past a drive that fails the check and not stop at it.
    EXPECT_EQ(GetDirectXFolder(), "Q:\\DirectX\\");
    EXPECT_EQ(RunDirectXSetupWithPrompts(nullptr, nullptr, 9, 0, "9.0", restart).GetLevel(), InstallerStatus::SUCCESS);
    // The log has not been cleared since SetUp, so this exact list covers both runs of the test:
    // the one with only E added nothing, and the one with Q added the licence and the set-up.
    EXPECT_EQ(SetupRuns(), (std::vector<std::string>{"DirectXSetupShowEULA", "DirectXSetup Q:\\DirectX\\ | 65560"}));
    // The installer's own folder comes first.
    OwnFolder(true);
    EXPECT_EQ(GetDirectXFolder(), "Z:" + ToBackslashes(installer) + "\\DirectX\\");
}

}  // namespace
