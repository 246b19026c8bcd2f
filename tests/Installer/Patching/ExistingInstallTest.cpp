/*
 * Tests how an installed game is found and how the conditions of a patch command are judged
 * against it. The first tests feed single conditions to the comparison functions, with a fake
 * reader in place of real files; the next ones cover the search for the install folder. The last
 * test joins these steps: it builds an install on disk and in the registry, finds it, parses a
 * command against the found folder and lists its locales. Registry, caches, product data and
 * install folder are process-wide, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Services/InstallLocation.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/ExistingInstall.h"
#include "Patching/PatchCommand.h"
#include "Patching/ProductLayout.h"
#include "Platform/Registry/Registry.h"
#include "Services/SymbolTable.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ComponentVersion.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Support/TempFolder.h"

using Version::ComponentVersion;
using VersionFixtures::ComponentXml;
using VersionFixtures::MakeArchive;
using VersionFixtures::WriteFile;

namespace {

// FakeReader is handed over as a plain function and can capture nothing, so a test sets its answer
// through these two globals.
ComponentVersion g_installed;
bool g_readable = true;
// The path is ignored. On failure the output stays untouched and only the return value tells the
// caller.
bool FakeReader(const char*, ComponentVersion* out) {
    if (g_readable)
        *out = g_installed;
    return g_readable;
}

class ExistingInstall : public testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Runs before and after each test, because the caches and records outlive the temporary folder
    // they were filled from. g_installed is left alone; the test that uses it sets it for each
    // case.
    static void Reset() {
        Platform::ClearRegistry();
        Version::ResetKM2InstallPathRecord();
        Version::ReleaseBlueprintRegistry();
        ResetProductLayoutCaches();
        GetPatchProcessValues() = PatchProcessValues();
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        SetInstallFolder(std::string());
        // VersionRules ends with the reader switched to failing.
        g_readable = true;
    }
    TestSupport::TempFolder m_root;
};

TEST_F(ExistingInstall, VersionRules) {
    struct Case {
        const char* condition;
        VersionRule rule;
        ComponentVersion installed;
        InstallerStatus::Level level;
        const char* message;
        // It is recorded even when the rule then fails, but stays empty when the condition cannot
        // be parsed, as with a three-part version or no mask.
        const char* source;  // the masked installed version
    } cases[] = {
        {"KM2.exe 1.2.3.4 0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF.0xFFFFFFFF",
         &CheckVersionEqualTo,
         {1, 2, 3, 4},
         InstallerStatus::SUCCESS,
         "",
         "1.2.3.4"},
        {"KM2.exe 1.0.0.0 65535.0.0.0", &CheckVersionEqualTo, {1, 2, 3, 4}, InstallerStatus::SUCCESS, "", "1.0.0.0"},
        {"KM2.exe 1.2.0.0 65535.0.0.0",
         &CheckVersionEqualTo,
         {1, 2, 3, 4},
         InstallerStatus::ERROR,
         "<KM2.exeExpectedVersion1.2.0.0ExactlyButYouHaveOlder1.0.0.0>",
         "1.0.0.0"},
        {"KM2.exe 0.9.0.0 65535.65535.0.0",
         &CheckVersionEqualTo,
         {1, 2, 3, 4},
         InstallerStatus::ERROR,
         "<KM2.exeExpectedVersion0.9.0.0ExactlyButYouHaveNewer1.2.0.0>",
         "1.2.0.0"},
        {"KM2.exe 1.2.3.4 0xFFFF.0xFFFF.0xFFFF.0xFFFF",
         &CheckVersionLessThan,
         {1, 2, 3, 4},
         InstallerStatus::ERROR,
         "<KM2.exeExpectedVersion1.2.3.4OrOlderButYouHave1.2.3.4>",
         "1.2.3.4"},
        {"KM2.exe 1.2.3.5 0xFFFF.0xFFFF.0xFFFF.0xFFFF",
         &CheckVersionLessThan,
         {1, 2, 3, 4},
         InstallerStatus::SUCCESS,
         "",
         "1.2.3.4"},
        {"KM2.exe 8.0.0.0 010.0.0.0", &CheckVersionEqualTo, {9, 1, 1, 1}, InstallerStatus::SUCCESS, "", "8.0.0.0"},
        {"KM2.exe 16.0.0.0 0x10.0.0.0", &CheckVersionEqualTo, {17, 1, 1, 1}, InstallerStatus::SUCCESS, "", "16.0.0.0"},
        {"\"$(InstallPath)\\Support\\My Tool.exe\" 1.0.0.0 65535.0.0.0",
         &CheckVersionNotEqualTo,
         {1, 0, 0, 0},
         InstallerStatus::ERROR,
         "<Support\\My Tool.exeNotExpectingVersion1.0.0.0>",
         "1.0.0.0"},
        {"KM2.exe 1.0.0 1.1.1.1",
         &CheckVersionEqualTo,
         {1, 0, 0, 0},
         InstallerStatus::ERROR,
         "Unrecognized version parameters: \"KM2.exe 1.0.0 1.1.1.1\". <ContactTechSupport>",
         ""},
        {"KM2.exe 1.0.0.0",
         &CheckVersionEqualTo,
         {1, 0, 0, 0},
         InstallerStatus::ERROR,
         "Unrecognized version parameters: \"KM2.exe 1.0.0.0\". <ContactTechSupport>",
         ""},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so that an expected empty value proves nothing was recorded.
        GetPatchProcessValues().sourceVersion.clear();
        g_installed = c.installed;
        const InstallerStatus status = CompareVersion(c.condition, "C:\\Game\\", &FakeReader, c.rule);
        EXPECT_EQ(status.GetLevel(), c.level) << c.condition << " " << status.GetMessage();
        EXPECT_EQ(status.GetMessage(), c.message) << c.condition;
        EXPECT_EQ(GetPatchProcessValues().sourceVersion, c.source) << c.condition;
    }
    g_readable = false;
    // The folder comes with a forward slash and no closing separator; the message shows it brought
    // into the "C:\Game\" form before the file name is joined on.
    const InstallerStatus unreadable =
        CompareVersion("KM2.exe 1.0.0.0 1.1.1.1", "C:/Game", &FakeReader, &CheckVersionEqualTo);
    EXPECT_EQ(unreadable.GetMessage(), "<ErrorReadingC:\\Game\\KM2.exe> <ContactTechSupport> (CompareVersion)");
}

// Leading blanks are skipped and the next four characters taken, whatever follows them: "frFRx"
// gives frFR. A shorter value is refused, but what there was of it is still copied out, so callers
// must go by the status and not by the code.
TEST_F(ExistingInstall, LanguageCodes) {
    struct Case {
        const char* value;
        bool accepted;
        const char* code;
    } cases[] = {{"enUS", true, "enUS"},
                 {"  deDE rest", true, "deDE"},
                 {"frFRx", true, "frFR"},
                 {"enU", false, "enU"},
                 {"", false, ""}};
    for (const Case& c : cases) {
        // Filled without a terminator, so the string comparison also shows that SetLanguage writes
        // one, even for an empty value.
        char code[5] = {'x', 'x', 'x', 'x', 'x'};
        const InstallerStatus status = SetLanguage(c.value, code);
        EXPECT_EQ(!status.IsFailure(), c.accepted) << c.value;
        EXPECT_STREQ(code, c.code);
        if (!c.accepted) {
            EXPECT_EQ(status.GetMessage(), std::string("Locale code not recognized: \"") + c.value +
                                               "\". <ContactTechSupport> (SetLanguage)");
        }
    }
}

TEST_F(ExistingInstall, AComponentWithoutBlueprintCountsAsZero) {
    EXPECT_FALSE(CompareComponentVersion("\"Nope.Win\" 1.0.0.5", "C:\\Game\\", &CheckVersionLessThan).IsFailure());
    const InstallerStatus equal = CompareComponentVersion("Nope.Win 1.0.0.5", "C:\\Game\\", &CheckVersionEqualTo);
    EXPECT_EQ(equal.GetMessage(), "<C:\\Game\\ExpectedVersion5.0.0.0ExactlyButYouHaveOlder0.0.0.0>");
    EXPECT_EQ(CompareComponentVersion("Nope.Win", "C:\\Game\\", &CheckVersionEqualTo).GetLevel(),
              InstallerStatus::ERROR);
}

TEST_F(ExistingInstall, TheInstallerFolderWinsWhenTheGameLiesBesideIt) {
    // Two bytes are enough here, so the search goes by the file's presence and not by a valid
    // executable.
    WriteFile(m_root.Join("Kelmspire II.exe"), "MZ");
    SetBootstrapPath(m_root.Path());
    // Key and value name are joined by a backslash here, while the registry call below takes them
    // apart. The path stored there must lose against the installer's own folder.
    InstallerProductData.Define("BaseInstallRegistryKey", "Kelmspire II Retail\\InstallPath");
    ASSERT_TRUE(
        KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, "/elsewhere", false));
    std::string folder, uninstaller;
    ASSERT_EQ(FindExistingInstall(folder, uninstaller).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(folder, PatchFixtures::AsInstallFolder(m_root.Path()));
    // A successful search also makes the folder the process-wide install folder and destination.
    EXPECT_EQ(GetInstallFolder(), folder);
    EXPECT_TRUE(HasInstallDestination());
    // No uninstall key is defined in this test; the search succeeds without one.
    EXPECT_EQ(uninstaller, "");
}

// The installer's folder is empty and no registry key is defined, so both ways of finding the game
// fail.
TEST_F(ExistingInstall, NoInstallFoundSetsNoDestination) {
    SetBootstrapPath(m_root.Path());
    std::string folder, uninstaller;
    const InstallerStatus status = FindExistingInstall(folder, uninstaller);
    EXPECT_EQ(status.GetMessage(), "<FileKelmspire II.exeNotFound> <ContactTechSupport>");
    EXPECT_FALSE(HasInstallDestination());
}

// The fixture install the install-script engine would leave: the game's files and data
// archives, its component XML, its version resources and its registry values.
TEST_F(ExistingInstall, AFixtureInstallIsFoundWithItsVersionAndLanguages) {
    const std::string game = m_root.Join("Kelmspire II");
    const std::string cross = VersionFixtures::CrossFixtures();
    if (cross.empty()) {
        // A developer's machine may lack the fixtures and skips; under CI a skip would hide that
        // the test never ran.
        if (VersionFixtures::UnderCI())
            FAIL() << "the Windows fixtures are missing";
        GTEST_SKIP() << "the Windows fixtures are missing";
    }
    // This file needs real version resources, because the file and product conditions below read
    // them.
    WriteFile(game + "/Versions/Base16117/KM2.exe", VersionFixtures::ReadFile(cross + "/pe/game.exe"));
    WriteFile(game + "/Uninstaller/Uninstall.exe", "MZ");
    ASSERT_TRUE(MakeArchive(
        game + "/Mods/Core.KM2Mod/Base.KM2Data",
        {{"ProductLocale.txt", "enSG"}, {"HalvorixComponent.xml", ComponentXml("K2", "base", "1.0.0.16117")}}));
    ASSERT_TRUE(MakeArchive(game + "/Mods/Core.KM2Mod/enUS.KM2Data",
                            {{"HalvorixComponent.xml", ComponentXml("K2", "enUS", "3.0.0.1")}}));
    ASSERT_TRUE(MakeArchive(game + "/Mods/Core.KM2Mod/deDE.KM2Data",
                            {{"HalvorixComponent.xml", ComponentXml("K2", "deDE", "3.0.0.1")}}));
    ASSERT_TRUE(MakeArchive(game + "/Kettlemoor/Kettlemoor.TNK",
                            {{"HalvorixComponent.xml", ComponentXml("Kmor", "base", "5.0.0.5")}}));
    ASSERT_TRUE(
        KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, game.c_str(), true));
    ASSERT_TRUE(KRegCompatSaveString("Kelmspire II Retail", "UninstallPath", KREGCOMPAT_MACHINE_ONLY,
                                     (game + "/Uninstaller/Uninstall.exe").c_str(), true));
    InstallerProductData.Define("BaseInstallRegistryKey", "Kelmspire II Retail\\InstallPath");
    InstallerProductData.Define("BaseUninstallRegistryKey", "Kelmspire II Retail\\UninstallPath");
    // An empty folder apart from the game, so that only the registry values can lead to the
    // install.
    TestSupport::TempFolder installer;
    SetBootstrapPath(installer.Path());

    std::string folder, uninstaller;
    ASSERT_EQ(FindExistingInstall(folder, uninstaller).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(folder, PatchFixtures::AsInstallFolder(game));
    // The registry names the uninstaller's executable; what comes back is the folder that holds
    // it.
    EXPECT_EQ(uninstaller, PatchFixtures::AsInstallFolder(game + "/Uninstaller"));

    const std::string text =
        "TargetVersion 1.0.0.16117\n"
        "FileVersionEqualTo \"$(InstallPath)\\Versions\\Base16117\\KM2.exe\" 1.2.3.4 "
        "0xFFFF.0xFFFF.0xFFFF.0xFFFF\n"
        "ProductVersionLessThan Versions\\Base16117\\KM2.exe 6.0.0.0 0xFFFF.0.0.0\n"
        "ComponentVersionLessThan K2.enUS 1.0.0.4\n"
        "ComponentVersionEqualTo \"Kmor.base\" x.5\n"
        "Language enUS\n";
    PatchCommand command;
    const InstallerStatus parsed =
        ParsePatchCommandText(folder, text.data(), uint32_t(text.size()), command, "patch.cmd");
    EXPECT_EQ(parsed.GetLevel(), InstallerStatus::SUCCESS) << parsed.GetMessage();
    EXPECT_EQ(GetPatchProcessValues().sourceVersion, "5.0.0.0");  // the last file condition, masked
    const std::string older =
        "TargetVersion 1.0.0.16117\nFileVersionLessThan Versions\\Base16117\\KM2.exe 1.2.3.4 "
        "0xFFFF.0xFFFF.0xFFFF.0xFFFF\n";
    EXPECT_EQ(ParsePatchCommandText(folder, older.data(), uint32_t(older.size()), command, "patch.cmd").GetMessage(),
              "<Versions\\Base16117\\KM2.exeExpectedVersion1.2.3.4OrOlderButYouHave1.2.3.4>");

    LocaleCodeTable locales;
    ASSERT_FALSE(GetProductLocales(folder.c_str(), locales).IsFailure());
    // The order is part of the result: base, then kmor for the Kettlemoor archive, then the
    // languages, with enUS ahead of deDE. An empty code ends the list.
    EXPECT_STREQ(locales.codes[0], "base");
    EXPECT_STREQ(locales.codes[1], "kmor");
    EXPECT_STREQ(locales.codes[2], "enUS");
    EXPECT_STREQ(locales.codes[3], "deDE");
    EXPECT_STREQ(locales.codes[4], "");
    std::string installed;
    EXPECT_TRUE(CheckInstalledLocale(command.language.c_str(), installed));
    EXPECT_EQ(installed, "enUS");
}

}  // namespace
