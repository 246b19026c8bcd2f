/*
 * Builds small game installs in a temporary folder and runs PatchScript::ScanComponentArchives
 * over them, checking what the scan writes into a PatchEntryMap. The fixture creates the archives
 * and fills the component list for base build 15405; a test then adds listed entries, sets the
 * patch index or process flags, scans, and reads the entries back. Member sizes differ between
 * archives, so a size shows which copy was taken. A last test checks the component matching rule
 * without files.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/PatchCommand.h"
#include "Patching/ProductLayout.h"
#include "Patching/SourceFileScan.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFile.h"

namespace {

using PatchFixtures::Members;

// The scan is expected to report archive tags in this form, relative to the install folder, so the
// same constants serve for creating the archives and for comparing tags.
const char* const kLocaleArchive = "Data\\enUS\\Locale-enUS.TNK";
const char* const kPatch1 = "Versions\\Base15405\\Patch-enUS.KM2Archive";
const char* const kPatch5 = "Versions\\Base15405\\Patch-enUS-5.KM2Archive";
const char* const kPatch7 = "Versions\\Base15405\\Patch-enUS-7.KM2Archive";

// A game whose "enUS" data sits in one per-locale archive beside a shared one (not named
// "Data\common.TNK", which would raise the data version past the patch archives' range), with the
// installed "enUS" patch archives 1, 5 and 7.
struct SourceFileScan : testing::Test {
    // The order of these members matters: game is built from temp and installFolder from game, and
    // members are initialised in the order of their declaration.
    TestSupport::TempFolder temp;
    std::string game = temp.Join("game");
    // Ends in a backslash because relative archive names are appended to it directly.
    std::string installFolder = "Z:" + ToBackslashes(game) + "\\";
    PatchCommand command;

    void SetUp() override {
        ResetProductLayoutCaches();
        // These values are process-wide. One test sets toolsPatch in them, so they are put back
        // before and after each test.
        GetPatchProcessValues() = PatchProcessValues();
        ::InstallerLocalization.Define("CouldntOpenFile%s", "Couldn't open %s.");
        ::InstallerLocalization.Define("ContactTechSupport", "Contact support.");
        // Has to agree with the Base15405 folder in the patch archive names and with the build
        // that UseComponents passes.
        command.sourceBaseBuild = "15405";
        command.destBaseBuild = "15405";
        // Sound\a.wav is in the shared archive with 6 bytes and in the locale archive with 10, so
        // a lookup has two places where it could find it.
        Make("Data\\shared.TNK", {{"Sound\\a.wav", "shared"}});
        Make(kLocaleArchive, {{"Sound\\a.wav", "0123456789"}, {"Text\\b.txt", "0123456789"}, {"rev.txt", "r"}});
        Make(kPatch1, {{"only1.txt", "1"}});
        // The last argument lists delete markers: gone.txt is in this archive as a deletion, not
        // as a file with data.
        Make(kPatch5, {{"both.txt", "55555"}, {"five.txt", "555"}}, {"gone.txt"});
        Make(kPatch7, {{"both.txt", "7777777"}});
        // The first flag makes an archive required: Missing-*.TNK has it false and is never
        // created, so each ordinary scan here also passes over an absent optional archive. The
        // fifth value is true for the masks, whose stars stand for the locale.
        UseComponents({{"Data\\shared.TNK", true, 1, 4, false, false, false},
                       {"Data\\*\\Locale-*.TNK", true, 1, 4, true, false, false},
                       {"Data\\*\\Missing-*.TNK", false, 1, 4, true, false, false}});
    }
    void TearDown() override {
        ResetProductLayoutCaches();
        GetPatchProcessValues() = PatchProcessValues();
        ::InstallerLocalization.Clear();
    }

    void Make(const std::string& relative, const Members& members, const std::vector<std::string>& markers = {}) {
        ASSERT_TRUE(PatchFixtures::MakeArchiveWithMarkers(installFolder + relative, members, markers));
    }
    // Assigns through the reference that GetArchiveComponents returns, so the scan reads this list
    // for the folder and build. SetUp clears the caches first, and a later call replaces the whole
    // list.
    void UseComponents(const std::vector<ArchiveComponent>& components) {
        GetArchiveComponents(installFolder.c_str(), 15405, 0) = components;
    }
    // Makes an entry whose key and name are the same and whose source is the key under "patch\",
    // which lets a test recognise a listed entry by its source.
    static void AddListed(PatchEntryMap& entries, const std::string& key, uint32_t size, const std::string& locale) {
        entries.emplace(key, MakeListedEntry("patch\\" + key, key, "", size, false, nullptr, false, locale));
    }
    // The key must be present. The reference points into the map and is valid only while that
    // entry stays there.
    static const PatchEntry& Only(const PatchEntryMap& entries, const std::string& key) {
        EXPECT_EQ(entries.count(key), 1u) << key;
        return entries.find(key)->second;
    }
    static std::string Tag(const PatchEntry& entry) { return entry.archiveTag ? entry.archiveTag : "(none)"; }
};

// Listed entries learn the archive that holds them (the larger size kept), another locale's
// entry and a file of an archive the scan did not open stay unlocated, and the scan's archives
// are closed when it returns.
TEST_F(SourceFileScan, ListedEntriesLearnTheirArchiveAndOnlyTheirLocaleIsTouched) {
    ArchiveHandle own = 0;
    ASSERT_TRUE(VersionFixtures::MakeArchive(temp.Join("own.TNK"), {{"own.txt", "o"}}));
    // Kept open across the scan: a lookup through whatever archives happen to be open would find
    // own.txt here, and the entry would wrongly become located.
    ASSERT_TRUE(KFileOpenArchive(("Z:" + ToBackslashes(temp.Join("own.TNK"))).c_str(), 0, 0, &own));
    PatchEntryMap entries;
    // The listed size 4 is below the member's 10 bytes, so 10 is expected. For five.txt the listed
    // 900 is above the member's 3 bytes and stays.
    AddListed(entries, "Text\\b.txt", 4, "enUS");
    AddListed(entries, "five.txt", 900, "enUS");
    AddListed(entries, "Sound\\a.wav", 0, "deDE");
    AddListed(entries, "own.txt", 0, "enUS");
    command.patchIndex = 4;

    const InstallerStatus status = PatchScript::ScanComponentArchives("enUS", installFolder, entries, command);
    EXPECT_FALSE(status.IsFailure()) << status.Text();

    const PatchEntry& b = Only(entries, "Text\\b.txt");
    EXPECT_TRUE(b.located);
    EXPECT_EQ(Tag(b), kLocaleArchive);
    EXPECT_EQ(b.size, 10u);
    const PatchEntry& five = Only(entries, "five.txt");
    EXPECT_EQ(Tag(five), kPatch5);
    EXPECT_EQ(five.size, 900u);
    EXPECT_FALSE(Only(entries, "Sound\\a.wav").located);
    EXPECT_FALSE(Only(entries, "own.txt").located);
    for (const char* relative : {kLocaleArchive, kPatch1, kPatch5, kPatch7})
        EXPECT_EQ(KFileFindOpenArchive((installFolder + relative).c_str()), 0u) << relative;
    // Succeeds only if the scan left the test's own handle open while closing its own.
    EXPECT_TRUE(KFileCloseArchive(own));
}

// Files that no list names come from the patch archives newer than the installed patch index,
// the newest archive walked first so that its copy decides.
TEST_F(SourceFileScan, UnlistedFilesComeFromTheNewPatchArchivesTheNewestFirst) {
    struct Case {
        int32_t patchIndex;
        std::set<std::string> keys;
    };
    // The archives are numbered 1, 5 and 7. Index 4 leaves out archive 1 and so only1.txt; index 6
    // leaves only archive 7; index 9 is past them all and adds nothing.
    const std::vector<Case> cases = {
        {0, {"both.txt", "five.txt", "gone.txt", "only1.txt"}},
        {4, {"both.txt", "five.txt", "gone.txt"}},
        {6, {"both.txt"}},
        {9, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patchIndex);
        // A new map for each case, since entries from an earlier scan would count as already
        // known.
        PatchEntryMap entries;
        command.patchIndex = c.patchIndex;
        const InstallerStatus status = PatchScript::ScanComponentArchives("enUS", installFolder, entries, command);
        EXPECT_FALSE(status.IsFailure()) << status.Text();
        std::set<std::string> keys;
        for (const auto& [key, entry] : entries) {
            keys.insert(key);
            EXPECT_STREQ(entry.locale, "enUS");
        }
        EXPECT_EQ(keys, c.keys);
        if (c.keys.count("both.txt") != 0) {
            // Archive 5 holds both.txt with 5 bytes and archive 7 with 7, so tag and size together
            // show that the newest copy won.
            EXPECT_EQ(Tag(Only(entries, "both.txt")), kPatch7);
            EXPECT_EQ(Only(entries, "both.txt").size, 7u);
        }
        if (c.keys.count("gone.txt") != 0) {
            EXPECT_TRUE(Only(entries, "gone.txt").deleteMarker);
            EXPECT_EQ(Only(entries, "gone.txt").size, 0u);
        }
        if (c.keys.count("five.txt") != 0) {
            EXPECT_EQ(Only(entries, "five.txt").size, 3u);
        }
    }
}

// A listed entry keeps precedence over a newer patch archive's copy of the file.
TEST_F(SourceFileScan, AListedFileIsNotReplacedByTheArchivesCopy) {
    PatchEntryMap entries;
    // The listed size 1 matches neither archive copy, and index 0 makes all three patch archives
    // new, so both copies are candidates for replacing the entry.
    AddListed(entries, "both.txt", 1, "enUS");
    command.patchIndex = 0;
    EXPECT_FALSE(PatchScript::ScanComponentArchives("enUS", installFolder, entries, command).IsFailure());
    const PatchEntry& both = Only(entries, "both.txt");
    EXPECT_EQ(both.source, "patch\\both.txt");
    EXPECT_FALSE(both.foundInArchive);
}

// Universal and tools patches open no patch archives, but reverted files are still found in the
// data archives.
TEST_F(SourceFileScan, UniversalAndToolsPatchesLookOnlyForRevertedFiles) {
    for (const bool tools : {false, true}) {
        SCOPED_TRACE(tools);
        // Exactly one of the two flags is set in each pass, so each is shown to be enough by
        // itself.
        command.universal = !tools;
        GetPatchProcessValues().toolsPatch = tools;
        PatchEntryMap entries;
        AddListed(entries, "rev.txt", 0, "enUS");
        // Must come before the next AddListed: begin() is certain to be rev.txt only while it is
        // the sole entry.
        entries.begin()->second.revert = true;
        AddListed(entries, "Text\\b.txt", 0, "enUS");
        EXPECT_FALSE(PatchScript::ScanComponentArchives("enUS", installFolder, entries, command).IsFailure());
        // Still two entries: nothing was added from the patch archives. Text\b.txt lies in the
        // same archive as rev.txt but is not marked as reverted, so it stays unlocated.
        EXPECT_EQ(entries.size(), 2u);
        EXPECT_EQ(Tag(Only(entries, "rev.txt")), kLocaleArchive);
        EXPECT_FALSE(Only(entries, "Text\\b.txt").located);
    }
}

// An entry whose list named an archive subfolder is looked up by its key first, then by its name
// in that archive alone.
TEST_F(SourceFileScan, ASubfolderEntryIsFoundByKeyOrInItsOwnArchive) {
    PatchEntryMap entries;
    // The locale argument can carry an archive path after the locale, here
    // enUS\Data\enUS\Locale-enUS.TNK.
    const std::string view = std::string("enUS\\") + kLocaleArchive;
    // No archive has the key Sub\a.wav, so the name Sound\a.wav decides, and the shared archive's
    // copy must not be taken. The next entry is the reverse: its key exists and its name does not,
    // which sets sameName.
    entries.emplace("Sub\\a.wav", MakeListedEntry("p", "Sound\\a.wav", "", 0, false, nullptr, false, view));
    entries.emplace("Text\\b.txt", MakeListedEntry("p", "elsewhere.txt", "", 0, false, nullptr, false, view));
    EXPECT_FALSE(PatchScript::ScanComponentArchives("enUS", installFolder, entries, command).IsFailure());
    const PatchEntry& a = Only(entries, "Sub\\a.wav");
    EXPECT_EQ(Tag(a), kLocaleArchive);
    EXPECT_FALSE(a.sameName);
    const PatchEntry& b = Only(entries, "Text\\b.txt");
    EXPECT_EQ(Tag(b), kLocaleArchive);
    EXPECT_TRUE(b.sameName);
}

// A missing required data archive ends the scan with its file name; a missing optional one does
// not.
TEST_F(SourceFileScan, OnlyARequiredDataArchiveMustOpen) {
    PatchEntryMap entries;
    EXPECT_FALSE(PatchScript::ScanComponentArchives("enUS", installFolder, entries, command).IsFailure());
    // The locale archive stands first so that it is already open when Gone-enUS.TNK fails; the
    // last check shows that the failing scan closes it too.
    UseComponents({{"Data\\*\\Locale-*.TNK", true, 1, 4, true, false, false},
                   {"Data\\*\\Gone-*.TNK", true, 1, 4, true, false, false}});
    const InstallerStatus status = PatchScript::ScanComponentArchives("enUS", installFolder, entries, command);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    // The star in the mask is replaced by the locale, the folder is left out, and the two texts
    // defined in SetUp are joined by a space.
    EXPECT_EQ(status.Text(), "Couldn't open Gone-enUS.TNK. Contact support.");
    EXPECT_EQ(KFileFindOpenArchive((installFolder + kLocaleArchive).c_str()), 0u);
}

// An empty code matches every kind, "base" only the shared archive and "kmor" only the service
// one. Any other code here counts as a locale and matches both per-locale kinds; the comparison is
// case-sensitive, so "BASE" is treated like "enUS".
TEST(SourceFileScanMatch, EachCodeMatchesItsKindOfArchive) {
    struct Case {
        const char* code;
        bool shared, perLocale, service, perLocaleService;
    };
    const Case cases[] = {
        {"", true, true, true, true},       {"base", true, false, false, false}, {"kmor", false, false, true, false},
        {"enUS", false, true, false, true}, {"BASE", false, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The first argument says whether the component is per locale, the second whether it is a
        // service one.
        EXPECT_EQ(PatchScript::MatchesArchiveComponent(false, false, c.code), c.shared);
        EXPECT_EQ(PatchScript::MatchesArchiveComponent(true, false, c.code), c.perLocale);
        EXPECT_EQ(PatchScript::MatchesArchiveComponent(false, true, c.code), c.service);
        EXPECT_EQ(PatchScript::MatchesArchiveComponent(true, true, c.code), c.perLocaleService);
    }
}

}  // namespace
