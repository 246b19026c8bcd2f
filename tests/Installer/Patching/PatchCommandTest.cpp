#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/PatchArchive.h"
#include "Patching/PatchCommand.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/ComponentVersion.h"
#include "Support/TempFolder.h"

namespace {

class PatchCommandFile : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset() {
        GetPatchProcessValues() = PatchProcessValues();
        InstallerState.runAgain = 0;
        SetOptionString("forceincremental", "");
        SetOptionString("externalpatchcmd", "");
        InstallerLocalization.Clear();
    }
    InstallerStatus Parse(const std::string& text, PatchCommand& command) const {
        return ParsePatchCommandText(PatchFixtures::AsInstallFolder(m_root.Path()), text.data(), uint32_t(text.size()),
                                     command, "patch.cmd");
    }
    TestSupport::TempFolder m_root;
};

const char kTarget[] = "TargetVersion 1.0.0.16117\n";

TEST_F(PatchCommandFile, Keywords) {
    struct Case {
        std::string text;
        InstallerStatus::Level level;
        std::string message;   // when not empty
        std::string expected;  // index|universal|launcher|component|source build|dest build|type|language|tools
    } cases[] = {
        {std::string(kTarget) + "PatchIndex 9\n", InstallerStatus::SUCCESS, "", "8|0|||||0|0"},
        {std::string(kTarget) + "DmlPatchIndex 2\r\n", InstallerStatus::SUCCESS, "", "1|0|||||0|0"},
        {std::string(kTarget) + "PatchIndex 1\nComponent late\n", InstallerStatus::ERROR,
         "Invalid PatchIndex \"1\". <ContactTechSupport>", "0|0|||||0|0"},
        {std::string(kTarget) + "PatchIndex 10\n", InstallerStatus::ERROR,
         "Invalid PatchIndex \"10\". <ContactTechSupport>", "0|0|||||0|0"},
        {std::string(kTarget) + "patchindex 5\n PatchIndex 5\n\nUnknown 3\n", InstallerStatus::SUCCESS, "",
         "0|0|||||0|0"},
        {std::string(kTarget) + "Universal\nPatchIndex 5\n", InstallerStatus::SUCCESS, "", "4|1|||||0|0"},
        {std::string(kTarget) + "PatchIndex 5\nUniversal yes\n", InstallerStatus::SUCCESS, "", "0|1|||||0|0"},
        {std::string(kTarget) + "PatchType RetailToPTR\n", InstallerStatus::SUCCESS, "", "0|0|||||1|0"},
        {std::string(kTarget) + "PatchType PTRToPTR\nPatchType ptrtoptr\n", InstallerStatus::SUCCESS, "",
         "0|0|||||0|0"},
        {std::string(kTarget) + "Component kmor-base\nSourceBaseBuildNumber 15405\nDestBaseBuildNumber 16117\n",
         InstallerStatus::SUCCESS, "", "0|0||kmor-base|||0|0"},
        {std::string(kTarget) + "SourceBaseBuildNumber 15405\nComponent kmor-bin\nDestBaseBuildNumber 16117\n",
         InstallerStatus::SUCCESS, "", "0|0||kmor-bin|15405||0|0"},
        {std::string(kTarget) + "SetLauncher \"$(InstallPath)\\Kelmspire II.exe\" -go\n", InstallerStatus::SUCCESS, "",
         "0|0|Kelmspire II.exe||||0|0"},
        {std::string(kTarget) + "SetLauncher\tSupport\\Launch.exe -x\n", InstallerStatus::SUCCESS, "",
         "0|0|Support\\Launch.exe||||0|0"},
        {std::string(kTarget) + "Language deDEx\n", InstallerStatus::SUCCESS, "", "0|0|||||0|deDE|0"},
        {std::string(kTarget) + "Language de\n", InstallerStatus::ERROR,
         "Locale code not recognized: \"de\". <ContactTechSupport> (SetLanguage)", "0|0|||||0|0"},
        {"ComponentPatch tools\n", InstallerStatus::SUCCESS, "", "0|0||tools|||0|1"},
        {"ToolsPatch\nTest\nProductCode K2\n", InstallerStatus::SUCCESS, "", "0|0|||||0|1"},
        {"PatchIndex 3\n", InstallerStatus::ERROR, "<Kelmspire IIExpectedVersion1.0.0.0>", "2|0|||||0|0"},
        {"TargetVersion 2.0.0.1\n", InstallerStatus::ERROR, "<Kelmspire IIExpectedVersion1.0.0.0>", "0|0|||||0|0"},
        {"TargetVersion 4.0.0.1\n", InstallerStatus::SUCCESS, "", "0|0|||||0|0"},
    };
    for (const Case& c : cases) {
        Reset();
        PatchCommand command;
        const InstallerStatus status = Parse(c.text, command);
        EXPECT_EQ(status.GetLevel(), c.level) << c.text << status.GetMessage();
        if (!c.message.empty()) {
            EXPECT_EQ(status.GetMessage(), c.message) << c.text;
        }
        const PatchProcessValues& values = GetPatchProcessValues();
        std::string shown = std::to_string(command.patchIndex) + "|" + std::to_string(command.universal) + "|" +
                            command.launcher + "|" + command.component + "|" + command.sourceBaseBuild + "|" +
                            command.destBaseBuild + "|" + std::to_string(command.patchType) + "|" +
                            (command.language.empty() ? "" : command.language + "|") +
                            std::to_string(values.toolsPatch);
        // The language column is present only when set.
        EXPECT_EQ(shown, c.expected) << c.text;
    }
}

TEST_F(PatchCommandFile, ProcessValuesAndOptions) {
    PatchCommand command;
    ASSERT_FALSE(Parse("TargetVersion 1.0.0.5\nSourceVersion 1.0.0.4\nPatchVersion 1.0.5\nIgnoreBackupTnk\nFixFonts\n"
                       "Repairlist logs\\repair.txt\nStandaloneBundle\n",
                       command)
                     .IsFailure());
    const PatchProcessValues& values = GetPatchProcessValues();
    EXPECT_EQ(values.targetVersion, "1.0.0.5");
    EXPECT_EQ(values.sourceVersion, "1.0.0.4");
    EXPECT_EQ(command.patchVersion, "1.0.5");
    EXPECT_TRUE(values.ignoreBackup && values.fixFonts);
    EXPECT_EQ(values.repairList, "logs\\repair.txt");
    EXPECT_EQ(InstallerState.runAgain, 1u);
    // A bundle is not checked against the product's version; the tools flag is cleared per file.
    GetPatchProcessValues().toolsPatch = true;
    ASSERT_FALSE(Parse("TargetVersion 2.0.0.0\nUniversal\n", command).IsFailure());
    EXPECT_FALSE(GetPatchProcessValues().toolsPatch);
    EXPECT_EQ(GetPatchProcessValues().sourceVersion, "Universal");

    Reset();
    SetOptionString("forceincremental", "1");
    PatchCommand forced;
    ASSERT_FALSE(Parse(kTarget, forced).IsFailure());
    EXPECT_EQ(forced.patchIndex, 2);
}

TEST_F(PatchCommandFile, PathsThatLeaveTheInstallFolderAreRefusedNamingTheLine) {
    struct Case {
        const char* line;
        const char* path;
    } cases[] = {
        {"SetLauncher C:\\Windows\\System32\\cmd.exe", "C:\\Windows\\System32\\cmd.exe"},
        {"SetLauncher \"..\\..\\evil.exe\"", "..\\..\\evil.exe"},
        {"SetLauncher \"$(InstallPath)\\..\\evil.exe\"", "..\\evil.exe"},
        {"SetLauncher /usr/bin/sh", "/usr/bin/sh"},
        {"SetLauncher \\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
        {"SetLauncher F:evil.exe", "F:evil.exe"},
        {"SetLauncher \"bin\\. .\\x.exe\"", "bin\\. .\\x.exe"},
        {"Repairlist ..\\repair.txt", "..\\repair.txt"},
        {"FileVersionEqualTo ..\\other.exe 1.0.0.0 0xFFFF.0.0.0", "..\\other.exe"},
        {"ProductVersionLessThan \"C:\\Program Files\\x.exe\" 1.0.0.0 1.1.1.1", "C:\\Program Files\\x.exe"},
    };
    for (const Case& c : cases) {
        Reset();
        PatchCommand command;
        const InstallerStatus status = Parse(std::string(kTarget) + c.line + "\nComponent after\n", command);
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << c.line;
        EXPECT_EQ(status.GetMessage(),
                  std::string("Line 2 of \"patch.cmd\" names the path \"") + c.path +
                      "\", which leaves the install folder. <ContactTechSupport> (CheckPatchPath)");
        EXPECT_EQ(command.launcher, "");
        EXPECT_EQ(command.component, "");  // reading stopped
        EXPECT_EQ(GetPatchProcessValues().repairList, "");
    }
}

TEST_F(PatchCommandFile, OnlyAPatchArchiveWithThePublishersSignatureIsRead) {
    REQUIRE_SIGNER();
    const std::string text = std::string(kTarget) + "PatchIndex 4\n";
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(m_root.Join("signed.tnk"), {{"patch.cmd", text}}));
    ASSERT_TRUE(VersionFixtures::MakeArchive(m_root.Join("plain.tnk"), {{"patch.cmd", text}}));
    // One byte of the signed archive changed after signing.
    std::string bytes = VersionFixtures::ReadFile(m_root.Join("signed.tnk"));
    VersionFixtures::WriteFile(m_root.Join("tampered.tnk"),
                               bytes.replace(bytes.find("PatchIndex 4"), 12, "PatchIndex 9"));
    // The signature block behind the archive cut off halfway, and one byte of it changed.
    const std::string signedBytes = VersionFixtures::ReadFile(m_root.Join("signed.tnk"));
    VersionFixtures::WriteFile(m_root.Join("cut.tnk"), signedBytes.substr(0, signedBytes.size() - 130));
    std::string altered = signedBytes;
    altered[altered.size() - 10] = char(altered[altered.size() - 10] ^ 0x01);
    VersionFixtures::WriteFile(m_root.Join("altered.tnk"), altered);

    ArchiveHandle archive = 0;
    ASSERT_EQ(OpenPatchArchive(m_root.Join("signed.tnk"), 0, archive).GetLevel(), InstallerStatus::SUCCESS);
    PatchCommand command;
    EXPECT_EQ(ParsePatchCommand(m_root.Path(), archive, command, "patch.cmd").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(command.patchIndex, 3);
    // A view into a checked archive counts as checked.
    ArchiveHandle view = 0;
    if (!OpenPatchArchiveView(archive, "folder", view).IsFailure()) {
        EXPECT_EQ(CheckPatchArchive(view).GetLevel(), InstallerStatus::SUCCESS);
        ASSERT_TRUE(KFileCloseArchive(view));
    }
    ASSERT_TRUE(KFileCloseArchive(archive));

    for (const char* name : {"plain.tnk", "tampered.tnk", "cut.tnk", "altered.tnk"}) {
        ArchiveHandle refused = 7;
        const InstallerStatus status = OpenPatchArchive(m_root.Join(name), 0, refused);
        EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << name;
        EXPECT_NE(status.GetMessage().find("does not carry the publisher's signature"), std::string::npos);
        EXPECT_EQ(refused, 0u);
        EXPECT_EQ(KFileFindOpenArchive(m_root.Join(name).c_str()), 0u);  // closed again
    }
    // An archive opened any other way is not read.
    ArchiveHandle plain = 0;
    ASSERT_TRUE(KFileOpenArchive(m_root.Join("plain.tnk").c_str(), 0, 0, &plain));
    PatchCommand unread;
    EXPECT_EQ(ParsePatchCommand(m_root.Path(), plain, unread, "patch.cmd").GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(unread.patchIndex, 0);
    ASSERT_TRUE(KFileCloseArchive(plain));
}

TEST_F(PatchCommandFile, TheExternalCommandFileReplacesTheArchives) {
    VersionFixtures::WriteFile(m_root.Join("external.cmd"), std::string(kTarget) + "PatchIndex 6\n");
    SetOptionString("externalpatchcmd", m_root.Join("external.cmd"));
    PatchCommand command;
    EXPECT_EQ(ParsePatchCommand(m_root.Path(), 0, command, "patch.cmd").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(command.patchIndex, 5);
    SetOptionString("externalpatchcmd", m_root.Join("missing.cmd"));
    EXPECT_EQ(ParsePatchCommand(m_root.Path(), 0, command, "patch.cmd").GetLevel(), InstallerStatus::ERROR);
}

TEST_F(PatchCommandFile, TheComponentBundleFolderIsTriedOncePerProcess) {
    REQUIRE_SIGNER();
    ASSERT_TRUE(PatchFixtures::MakeSignedArchive(
        m_root.Join("bundle.tnk"), {{"K2.Win.All\\patch.cmd", "ComponentPatch game\nTargetVersion 1.0.0.16117\n"},
                                    {"K2.Win.15405\\patch.cmd", "TargetVersion 1.0.0.16117\n"}}));
    ArchiveHandle archive = 0;
    ASSERT_FALSE(OpenPatchArchive(m_root.Join("bundle.tnk"), 0, archive).IsFailure());
    const Version::ComponentRecord game(Version::StringToCode("K2"), Version::StringToCode("Win"), "KM2.exe", "15405");
    EXPECT_EQ(FindComponentPatchFolder(m_root.Path(), game, archive), "K2.Win.All");
    EXPECT_EQ(FindComponentPatchFolder(m_root.Path(), game, archive), "K2.Win.15405");
    const Version::ComponentRecord newer(Version::StringToCode("K2"), Version::StringToCode("Mac"), "", "16117");
    EXPECT_EQ(FindComponentPatchFolder(m_root.Path(), newer, archive), "");
    ASSERT_TRUE(KFileCloseArchive(archive));
}

}  // namespace
