/*
 * Checks where the archives of an installed game lie and what is read from them: patch and backup
 * paths, the component table, the installed locales and the locale of the data. The path functions
 * are compared with tables of expected strings, while the others look into a temp folder where the
 * tests place one-byte files or small archives. Some answers are kept between calls in caches of
 * the process, so the fixture resets them around each test, and a test that changes the install
 * midway must reckon with what an earlier call has stored.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Services/InstallLocation.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/PatchLocaleList.h"
#include "Patching/ProductLayout.h"
#include "Platform/Registry/Registry.h"
#include "Services/SymbolTable.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ProductBlueprints.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"

using VersionFixtures::WriteFile;

namespace {

// Made afresh: the library creates new archive files only.
bool MakeArchive(const std::string& path, const PatchFixtures::Members& members) {
    // The result is ignored because there is nothing to remove the first time a path is used.
    std::remove(path.c_str());
    return VersionFixtures::MakeArchive(path, members);
}

class ProductLayout : public testing::Test {
protected:
    // Clears the registry and the localized texts as well as the caches, so a message without a
    // definition shows its key and no install path is left from an earlier test.
    void SetUp() override {
        ResetProductLayoutCaches();
        Platform::ClearRegistry();
        Version::ResetKM2InstallPathRecord();
        InstallerLocalization.Clear();
    }
    // The temp folder goes away with the fixture object after this, so answers cached about it
    // must not reach the next test in the process.
    void TearDown() override {
        ResetProductLayoutCaches();
        Version::ResetKM2InstallPathRecord();
    }
    // The temp folder in the form the layout functions take; m_root.Join() gives the form used for
    // creating files.
    std::string Folder() const { return PatchFixtures::AsInstallFolder(m_root.Path()); }
    // One byte is enough where only the presence of a file counts; tests that need content use
    // MakeArchive().
    void Touch(const std::string& relative) const { WriteFile(m_root.Join(relative), "x"); }
    TestSupport::TempFolder m_root;
};

TEST_F(ProductLayout, PatchArchivePaths) {
    // The index counts from zero and the name from one: index 0 adds no number, index 1 gives "-2"
    // and index 2 gives "-3". Types 1 and 2 put "Test\" in front. Without a build the base and
    // locale paths are empty, but "kmor", in either case, has one fixed path that uses neither
    // index nor build.
    struct Case {
        bool isBase;
        int32_t index;
        const char* code;
        const char* build;
        int32_t type;
        const char* path;
    } cases[] = {
        {true, 0, "base", "15405", 0, "Versions\\Base15405\\patch.KM2Archive"},
        {true, 2, "base", "15405", 0, "Versions\\Base15405\\patch-3.KM2Archive"},
        {true, 0, "base", "15405", 1, "Test\\Versions\\Base15405\\patch.KM2Archive"},
        {true, 0, "base", "", 0, ""},
        {false, 1, "enGB", "15405", 0, "Versions\\Base15405\\patch-enGB-2.KM2Archive"},
        {false, 0, "enGB", "15405", 2, "Test\\Versions\\Base15405\\patch-enGB.KM2Archive"},
        {false, 1, "enGB", "", 0, ""},
        {false, 5, "KMOR", "", 0, "Kettlemoor\\Kettlemoor-patch.TNK"},
        {false, 0, "kmor", "9", 1, "Test\\Kettlemoor\\Kettlemoor-patch.TNK"},
    };
    for (const Case& c : cases) {
        const char* path = GetPatchArchivePath(c.isBase, c.index, c.code, c.build, c.type);
        EXPECT_STREQ(path, c.path) << c.code << " " << c.index << " " << c.type;
        // Compares pointers, not text: the function must return the interned string itself, so
        // equal paths share one address.
        EXPECT_EQ(path, InternString(c.path));
    }
}

TEST_F(ProductLayout, TemplatesBackupsAndConstants) {
    // '$' takes the build and '*' the locale; a null build puts nothing in place of '$'.
    EXPECT_EQ(ExpandLayoutTemplate("Versions\\Base$\\Patch-*.KM2Archive", "deDE", nullptr),
              "Versions\\Base\\Patch-deDE.KM2Archive");
    // Only the first four characters of the locale are used, so "deDEXX" becomes "deDE".
    EXPECT_EQ(ExpandLayoutTemplate("Versions\\Base$\\Patch-*.KM2Archive", "deDEXX", "77"),
              "Versions\\Base77\\Patch-deDE.KM2Archive");
    // Longer results are cut: 600 characters go in and 511 come out.
    EXPECT_EQ(ExpandLayoutTemplate(std::string(600, 'a').c_str(), "x", nullptr).size(), 511u);

    // Type 1 reads the ordinary backup but writes under "Test", while type 2 uses "Test" for both.
    // The "kmor" component has no backup, which shows as an empty path. The build passed below,
    // "1", appears in none of the results.
    struct Backup {
        const char* code;
        int32_t type;
        const char* source;
        const char* dest;
    } backups[] = {
        {"base", 0, "Mods/Core.KM2Mod/Backup.TNK", "Mods/Core.KM2Mod/Backup.TNK"},
        {"base", 1, "Mods/Core.KM2Mod/Backup.TNK", "Test/Mods/Core.KM2Mod/Backup.TNK"},
        {"enUS", 2, "Test/Mods/Core.KM2Mod/Backup.TNK", "Test/Mods/Core.KM2Mod/Backup.TNK"},
        {"Kmor", 0, "", ""},
    };
    for (const Backup& b : backups) {
        EXPECT_EQ(GetSourceBackupArchivePath(b.code, "1", b.type), b.source) << b.code << b.type;
        EXPECT_EQ(GetDestBackupArchivePath(b.code, "1", b.type), b.dest) << b.code << b.type;
    }
    EXPECT_EQ(GetComponentArchivePath("KMOR"), "Kettlemoor/Kettlemoor.TNK");
    EXPECT_EQ(GetComponentArchivePath("enUS"), "Mods/Core.KM2Mod/Base.TNK");
    EXPECT_STREQ(GetPatchArchiveKinds(1)[1].pathTemplate, "Versions\\Base$\\Patch-*.KM2Archive");
    EXPECT_STREQ(GetPatchArchiveKinds(2)[2].pathTemplate, "Test\\Kettlemoor\\Kettlemoor-patch.TNK");
    // An empty numbered template means this kind has a single archive, in line with index 5 giving
    // the plain name in PatchArchivePaths.
    EXPECT_STREQ(GetPatchArchiveKinds(2)[2].numberedTemplate, "");
    // Unlike "kmor", the base code must match exactly, in case and in length.
    EXPECT_TRUE(IsBaseLocale("base"));
    EXPECT_FALSE(IsBaseLocale("BASE"));
    EXPECT_FALSE(IsBaseLocale("based"));
    // An index past the end gives null, while index 0 gives an empty string, so a caller has to
    // tell the two apart.
    EXPECT_EQ(GetExpansionListName(4), nullptr);
    EXPECT_STREQ(GetExpansionListName(0), "");
    EXPECT_STREQ(GetExpansionListName(3), "expansion3only.lst");
    EXPECT_EQ(GetPartialArchiveName(1), "km2-partial-1.TNK");
    InstallerLocalization.Define("{Kelmspire IIExpectedVersion1.0.0.0}", "Needs 1.0.0.0");
    const InstallerStatus expected = MakeExpectedVersionError(GetProductMajorVersion());
    EXPECT_EQ(expected.GetLevel(), InstallerStatus::ERROR);
    // No text is defined for this key, so the message is the key itself in angle brackets; major
    // version 2 asks for 2.0.0.4.
    EXPECT_EQ(MakeExpectedVersionError(2).GetMessage(), "<Kelmspire IIExpectedVersion2.0.0.4>");
}

TEST_F(ProductLayout, TheBuiltInComponentTable) {
    const std::vector<ArchiveComponent>& table = GetBuiltInComponents();
    ASSERT_EQ(table.size(), size_t(GetBuiltInComponentCount()));
    // These rows are pinned by index, so inserting or moving a row in the built-in table breaks
    // the checks from there on.
    EXPECT_EQ(table[0].path, "Mods\\Core.KM2Mod\\Teen.KM2Data");
    EXPECT_EQ(table[2].path, "Mods\\Core.KM2Mod\\*.KM2Data");
    EXPECT_EQ(table[12].path, "Mods\\TorvessMulti.KM2Mod\\Base.KM2Data");
    EXPECT_EQ(table[27].path, "Campaigns\\Torvess.KM2Campaign\\*.KM2Maps");
    EXPECT_EQ(table[28].path, "Mods\\Challenges.KM2Mod");
    EXPECT_EQ(table[52].path, "Campaigns\\Quen.KM2Campaign\\*.KM2Assets");
    EXPECT_EQ(table[53].path, "Kettlemoor\\Kettlemoor.TNK");
    std::vector<std::string> required;
    int perLocale = 0, service = 0;
    for (const ArchiveComponent& row : table) {
        if (row.required)
            required.push_back(row.path);
        // The flags are bools and add 1 for each row where they are set.
        perLocale += row.perLocale;
        service += row.service;
        // The per-locale flag and the '*' in the path must agree in every row, since '*' is where
        // the locale code goes.
        EXPECT_EQ(row.perLocale, row.path.find('*') != std::string::npos);
        EXPECT_FALSE(row.fontArchive);
    }
    // Compares the order as well as the set of required rows.
    EXPECT_EQ(required, (std::vector<std::string>{"Mods\\Core.KM2Mod\\Base.KM2Data", "Mods\\Core.KM2Mod\\*.KM2Data",
                                                  "Mods\\Core.KM2Mod\\Base.KM2Assets", "Kettlemoor\\Kettlemoor.TNK"}));
    EXPECT_EQ(service, 1);
    EXPECT_EQ(perLocale, 19);
}

TEST_F(ProductLayout, ComponentsTxt) {
    struct Case {
        // The first case mixes line ends, a blank line, spaces and a quoted path whose doubled
        // backslashes become single. Its "version" line makes no row, and the service mark follows
        // from the path, as no field states it. Only lower-case "true" marks a row as required,
        // and the '*' path in the second case stays unmarked even so. "Archive" with a capital
        // rejects the text.
        const char* text;
        bool accepted;
        std::vector<std::string> rows;  // path, then 'R' when required, 'S' for the service
    } cases[] = {
        {"version,3\r\narchive, \"Mods\\\\Core.KM2Mod\\\\Base.KM2Data\" "
         ",true,1,1\n\narchive,Kettlemoor\\Kettlemoor.TNK,false,1,1\n",
         true,
         {"Mods\\Core.KM2Mod\\Base.KM2Data R", "Kettlemoor\\Kettlemoor.TNK S"}},
        {"archive,Mods\\Core.KM2Mod\\*.KM2Assets,true,1,1\n", true, {"Mods\\Core.KM2Mod\\*.KM2Assets"}},
        {"archive,a.TNK,TRUE,1,1\narchive,b.TNK,true,,1\n", true, {"a.TNK"}},  // an empty field drops the line
        {"archive,a.TNK,true,1,1\nArchive,b.TNK,true,1,1\n", false, {"a.TNK R"}},
    };
    for (const Case& c : cases) {
        // A rejected text still leaves the rows read before the bad line, as the last case shows,
        // so the return value has to be checked before the rows are used.
        std::vector<ArchiveComponent> rows;
        EXPECT_EQ(ParseComponentsTable(c.text, uint32_t(std::string(c.text).size()), rows), c.accepted) << c.text;
        std::vector<std::string> shown;
        for (const ArchiveComponent& row : rows) {
            shown.push_back(row.path + (row.required ? " R" : "") + (row.service ? " S" : ""));
        }
        EXPECT_EQ(shown, c.rows) << c.text;
    }
}

TEST_F(ProductLayout, TheComponentListComesFromTheInstalledPatchArchiveOrTheBuiltInTable) {
    // A rejected file leaves the built-in table.
    ASSERT_TRUE(MakeArchive(m_root.Join("Versions/Base15405/patch.KM2Archive"),
                            {{"Mods\\Core.KM2Mod\\Base.KM2Data\\Components.txt", "archive,a.TNK,true,1,1\nbad\n"}}));
    // The line "bad" rejects the whole file, so even its valid first row is dropped and the 54
    // built-in rows are returned.
    EXPECT_EQ(GetArchiveComponents(Folder().c_str(), 15405, 0).size(), 54u);
    // The call returns a reference to the stored list. Emptying it makes the next call load again;
    // otherwise the 54 rows would hide the new archive.
    GetArchiveComponents(Folder().c_str(), 15405, 0).clear();
    ASSERT_TRUE(MakeArchive(m_root.Join("Versions/Base15405/patch.KM2Archive"),
                            {{"Mods\\Core.KM2Mod\\Base.KM2Data\\Components.txt", "archive,a.TNK,true,1,1\n"}}));
    std::vector<ArchiveComponent>& list = GetArchiveComponents(Folder().c_str(), 15405, 0);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, "a.TNK");
    // The test set looks under "Test" first, then falls back to the ordinary archive.
    list.clear();
    EXPECT_EQ(GetArchiveComponents(Folder().c_str(), 15405, 2).size(), 1u);
}

// The empty code after the last locale marks the end of the table, so the checks on it also show
// that no further locale was found.
TEST_F(ProductLayout, InstalledLocalesAndCampaignsOfAFixtureInstall) {
    Touch("Mods/Core.KM2Mod/base.KM2Data");
    Touch("Mods/Core.KM2Mod/deDE.KM2Data");
    Touch("Mods/Core.KM2Mod/enUS.KM2Data");
    Touch("Kettlemoor/Kettlemoor.TNK");
    Touch("Campaigns/Vexil.KM2Campaign/Base.KM2Assets");
    LocaleCodeTable table;
    ASSERT_EQ(GetProductLocales(Folder().c_str(), table).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_STREQ(table.codes[0], "base");
    EXPECT_STREQ(table.codes[1], "kmor");
    EXPECT_STREQ(table.codes[2], "enUS");  // product order, not the order found
    EXPECT_STREQ(table.codes[3], "deDE");
    EXPECT_STREQ(table.codes[4], "");
    EXPECT_EQ(GetCampaignCount(Folder().c_str()), 1);

    // The patch locale list: installed codes that an entry carries, exactly.
    PatchEntryMap entries;
    // The code is the part before the backslash, so "deDE\Mods" counts for deDE. "ENUS" differs in
    // case from the installed enUS and is ignored, and frFR is not installed. That leaves kmor and
    // deDE, in the order of the product table and not of the entries.
    entries.emplace("a.txt", MakeDeleteMarkerEntry("deDE\\Mods"));
    entries.emplace("b.txt", MakeDeleteMarkerEntry("ENUS"));
    entries.emplace("c.txt", MakeDeleteMarkerEntry("frFR"));
    entries.emplace("d.txt", MakeDeleteMarkerEntry("kmor"));
    const PatchLocaleList list(Folder().c_str(), entries);
    EXPECT_EQ(list.GetStatus().GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_STREQ(list.GetLocales().codes[0], "kmor");
    EXPECT_STREQ(list.GetLocales().codes[1], "deDE");
    EXPECT_STREQ(list.GetLocales().codes[2], "");
}

TEST_F(ProductLayout, NoInstalledLocaleIsAnErrorThatStays) {
    LocaleCodeTable table;
    const InstallerStatus status = GetProductLocales(Folder().c_str(), table);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    // The keys appear in angle brackets because SetUp() removed all localized texts.
    EXPECT_EQ(status.GetMessage(), "<NoLanguagesInstalled> <ContactTechSupport> (SetLanguage)");
    Touch("Mods/Core.KM2Mod/enUS.KM2Data");
    // The locale file now exists, yet the error remains: the failure is cached like any other
    // answer until ResetProductLayoutCaches() is called.
    EXPECT_EQ(GetProductLocales(Folder().c_str(), table).GetLevel(), InstallerStatus::ERROR);
    PatchEntryMap entries;
    entries.emplace("a.txt", MakeDeleteMarkerEntry("enUS"));
    // The list takes over the stored failure and stays empty, although its entry names the locale
    // whose file has just been added.
    const PatchLocaleList list(Folder().c_str(), entries);
    EXPECT_EQ(list.GetStatus().GetLevel(), InstallerStatus::ERROR);
    EXPECT_STREQ(list.GetLocales().codes[0], "");
}

TEST_F(ProductLayout, TheInstalledLocaleIsReadWithoutMovingTheWorkingFolder) {
    // enSG data counts as enUS and is reported as such, while enGB stays a locale of its own. The
    // third text is UTF-16 with a byte order mark: 2 bytes plus 4 characters of 2 bytes make the
    // length of 10, which must be given because of the zeros inside. Its literal is split because
    // "\xFE" would otherwise take in the following 'd' as a hex digit. The fourth text ends at its
    // zero byte, leaving "fr".
    struct Case {
        std::string data;
        const char* expected;
        bool matches;
        const char* installed;
    } cases[] = {
        {"enSG", "enUS", true, "enUS"},
        {"enGB", "enUS", false, "enGB"},
        {std::string("\xFF\xFE"
                     "d\0e\0D\0E\0",
                     10),
         "deDE", true, "deDE"},
        {std::string("fr\0FR", 5), "fr", true, "fr"},
    };
    char before[1024] = {};
    // The working folder belongs to the whole process, so it is noted first and compared after
    // each case.
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof(before)));
    // The registry names the game relative to the installer's folder.
    SetBootstrapPath(m_root.Path());
    // "game" is joined to the bootstrap path set above, which leads to the folder where the loop
    // places its archives.
    ASSERT_TRUE(KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, "game", false));
    for (const Case& c : cases) {
        ASSERT_TRUE(MakeArchive(m_root.Join("game/Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", c.data}}));
        std::string installed;
        EXPECT_EQ(CheckInstalledLocale(c.expected, installed), c.matches) << c.installed;
        EXPECT_EQ(installed, c.installed);
        char after[1024] = {};
        ASSERT_TRUE(File::GetWorkingDirectory(after, sizeof(after)));
        EXPECT_STREQ(after, before);
    }
    // No data: the caller's text stays.
    Platform::ClearRegistry();
    std::string installed = "kept";
    // With the registry cleared the game cannot be found: the check fails and the output is left
    // untouched, so a caller must not take its content for a result.
    EXPECT_FALSE(CheckInstalledLocale("enUS", installed));
    EXPECT_EQ(installed, "kept");
}

}  // namespace
