/*
 * Checks the containers and lookups the patch code shares: the entry map with its own key order,
 * the hard-disk file map, the table of locale codes and the pool of interned texts. The lookups
 * differ in whether they respect case and whether they fall back to the base locale, and the tests
 * pin down each difference.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Patching/PatchRecords.h"

namespace {

// The locale is added to each key so that entries with equal keys can be told apart.
std::vector<std::string> Keys(const PatchEntryMap& map) {
    std::vector<std::string> keys;
    for (const auto& entry : map)
        keys.push_back(entry.first + "/" + entry.second.locale);
    return keys;
}

// Extensions are compared before paths: "noext" and "x.y\noext" have none and come first, then
// "dds", then "txt", so "Z\aa.dds" precedes "a\zz.txt". The map accepts equal keys, and those keep
// the order of insertion.
TEST(PatchRecords, KeysSortByExtensionFirstIgnoringCaseAndKeepInsertionOrder) {
    PatchEntryMap map;
    map.emplace("a\\zz.txt", MakeDeleteMarkerEntry("enUS"));
    map.emplace("Z\\aa.dds", MakeDeleteMarkerEntry("base"));
    map.emplace("A\\ZZ.TXT", MakeDeleteMarkerEntry("deDE"));  // equal to the first key
    map.emplace("noext", MakeDeleteMarkerEntry("base"));
    map.emplace("x.y\\noext", MakeDeleteMarkerEntry("kmor"));  // a dot in a folder is no extension
    EXPECT_EQ(Keys(map), (std::vector<std::string>{"noext/base", "x.y\\noext/kmor", "Z\\aa.dds/base", "a\\zz.txt/enUS",
                                                   "A\\ZZ.TXT/deDE"}));
    // Slashes, letter case and the case of the locale do not matter here. The search goes past the
    // "enUS" entry with the same key to the "deDE" one, and a locale without an entry gives end()
    // with no fallback.
    auto found = FindPatchEntry(map, "a/ZZ.txt", "DEDE");
    ASSERT_NE(found, map.end());
    EXPECT_STREQ(found->second.locale, "deDE");
    EXPECT_EQ(FindPatchEntry(map, "a\\zz.txt", "frFR"), map.end());
}

// The first four characters are the code. A subfolder follows only when the fifth is a separator,
// and it is stored with backslashes and one at its end, so "enUS/Mods" gives "Mods\". Shorter
// texts are taken as they are.
TEST(PatchRecords, TheLocaleTextGivesCodeAndSubfolder) {
    struct Case {
        const char* text;
        const char* locale;
        const char* subfolder;
    } cases[] = {
        {"base", "base", ""},
        {"enUS\\Mods\\Core.KM2Mod", "enUS", "Mods\\Core.KM2Mod\\"},
        {"enUS/Mods", "enUS", "Mods\\"},
        {"deDEx", "deDE", ""},  // the fifth character is no separator
        {"en", "en", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const PatchEntry entry = MakeListedEntry("s", "n", "", 3, false, nullptr, false, c.text);
        EXPECT_STREQ(entry.locale, c.locale) << c.text;
        EXPECT_EQ(entry.subfolder, c.subfolder) << c.text;
        EXPECT_FALSE(entry.located);
    }
    EXPECT_TRUE(MakeDeleteMarkerEntry("base").located);
    const char* tag = InternString("Mods\\Core.KM2Mod\\Base.KM2Data");
    const PatchEntry found = MakeFoundEntry(tag, 7, "kmor");
    EXPECT_TRUE(found.located && found.foundInArchive && !found.deleteMarker);
    EXPECT_EQ(found.archiveTag, tag);
    EXPECT_EQ(found.size, 7u);
}

TEST(PatchRecords, LocaleLookups) {
    PatchEntryMap map;
    map.emplace("a.txt", MakeDeleteMarkerEntry("enUS"));
    map.find("a.txt")->second.onHardDisk = true;
    EXPECT_FALSE(HasPatchEntryForLocale(map, "enUS"));  // only hard-disk entries carry it
    map.emplace("b.txt", MakeDeleteMarkerEntry("enUS"));
    EXPECT_TRUE(HasPatchEntryForLocale(map, "enUS"));
    // Unlike FindPatchEntry, this check respects the case of the code.
    EXPECT_FALSE(HasPatchEntryForLocale(map, "ENUS"));

    HdFileMap hd;
    HdFileInfo info;
    CopyLocaleCode(info.locale, "deDE");
    hd.emplace("Game.exe", info);
    CopyLocaleCode(info.locale, "BASE");
    hd.emplace("game.EXE", info);
    EXPECT_STREQ(FindHdFile(hd, "GAME.exe", "dede")->second.locale, "deDE");
    // A locale without its own line falls back to the base one, whose code is matched ignoring
    // case.
    EXPECT_STREQ(FindHdFile(hd, "GAME.exe", "frFR")->second.locale, "BASE");
    EXPECT_EQ(FindHdFile(hd, "other", "base"), hd.end());

    LocaleCodeTable table;
    EXPECT_FALSE(IsLocaleCodeInList("base", table));
    // Fills every slot with "c100", "c101" and so on, so "c116" sits in the seventeenth. Only the
    // first four characters are compared, which lets "c100xyz" match, and case counts.
    for (size_t i = 0; i < kLocaleSlots; ++i)
        CopyLocaleCode(table.codes[i], ("c" + std::to_string(100 + i)).c_str());
    EXPECT_TRUE(IsLocaleCodeInList("c116", table));
    EXPECT_TRUE(IsLocaleCodeInList("c100xyz", table));
    EXPECT_FALSE(IsLocaleCodeInList("C100", table));
}

// Equal texts share one address for as long as the pool lives, so callers can compare and keep the
// pointers. The pool respects case, and a null text becomes an empty one.
TEST(PatchRecords, TheInternPoolGrowsAndItsTextsNeverMove) {
    const char* first = InternString("Versions\\Base1\\patch.KM2Archive");
    EXPECT_EQ(InternString("Versions\\Base1\\patch.KM2Archive"), first);
    EXPECT_NE(InternString("VERSIONS\\Base1\\patch.KM2Archive"), first);
    EXPECT_STREQ(InternString(nullptr), "");

    // Far past the 8192 bytes of one block, one text larger than a block among them.
    std::vector<std::pair<std::string, const char*>> pooled;
    // Each text has 31 to 34 characters, about 100,000 in all, so the pool must add blocks many
    // times while earlier pointers are held.
    for (int i = 0; i < 3000; ++i) {
        const std::string text = "Mods\\Core.KM2Mod\\file-" + std::to_string(i) + ".KM2Data";
        pooled.emplace_back(text, InternString(text.c_str()));
    }
    const std::string huge(20000, 'x');
    const char* big = InternString(huge.c_str());
    EXPECT_EQ(big, InternString(huge.c_str()));
    for (const auto& entry : pooled) {
        // The first check compares addresses, the second the characters behind them: a pool that
        // moved its texts would fail one or the other.
        EXPECT_EQ(InternString(entry.first.c_str()), entry.second);
        ASSERT_EQ(entry.first, entry.second);
    }
    EXPECT_STREQ(first, "Versions\\Base1\\patch.KM2Archive");

    // A tag is a number that leads back to the pooled text. Zero means not pooled, and it and a
    // number out of range both give a null text.
    const uint32_t tag = GetInternedTag(pooled[2999].second);
    EXPECT_NE(tag, 0u);
    EXPECT_EQ(GetInternedText(tag), pooled[2999].second);
    const std::string copy = pooled[2999].first;
    EXPECT_EQ(GetInternedTag(copy.c_str()), 0u);  // an equal text elsewhere is not pooled
    EXPECT_EQ(GetInternedText(0), nullptr);
    EXPECT_EQ(GetInternedText(0xFFFFFFF0u), nullptr);
}

}  // namespace
