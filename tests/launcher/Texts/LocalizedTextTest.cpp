// The translated texts: the column each locale reads, missing keys, and the texts built from
// translated units.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "LauncherFixture.h"
#include "Shared/Version/VersionFixtures.h"

using namespace LauncherTests;

namespace {

class Texts : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LoadLocalizedText();
    }
};

}  // namespace

TEST_F(Texts, EachLocaleReadsItsColumnAndTheEnglishVariantsOfChineseReadChinese) {
    struct Row {
        int32_t locale;
        const char* play;
    };
    const Row rows[] = {{0, "Play"},      {1, "Spielen"},   {2, "Play"},      {6, "Jouer"},
                        {12, "Играть"},   {13, "开始游戏"}, {14, "開始遊戲"}, {15, "开始游戏"},
                        {16, "開始遊戲"}, {-1, "Play"},     {17, "Play"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        size_t play = 0;
        while (kLocalizedTable[play][0] && std::string(kLocalizedTable[play][0]) != "Play")
            ++play;
        ASSERT_NE(kLocalizedTable[play][0], nullptr);
        EXPECT_EQ(kLocalizedTable[play][LocalizedColumnOfLocale(row.locale) + 1], std::string(row.play));
    }
    // The product's locale selects the map.
    ASSERT_TRUE(VersionFixtures::MakeArchive(Game("Mods/Core.KM2Mod/Base.KM2Data"), {{"ProductLocale.txt", "enCN"}}));
    Launcher::ResetProductLocaleCode();
    Launcher::GetProduct()->ResetLocaleIndex();
    SelectLocalizedText();
    EXPECT_EQ(GetLocalizedText("Play"), "开始游戏");
}

TEST_F(Texts, TheTableHoldsEveryKeyOnceWithATextInEveryColumn) {
    std::set<std::string> keys;
    size_t records = 0;
    for (; kLocalizedTable[records][0]; ++records) {
        EXPECT_TRUE(keys.insert(kLocalizedTable[records][0]).second) << kLocalizedTable[records][0];
        for (int column = 1; column <= kLocalizedColumns; ++column)
            EXPECT_NE(kLocalizedTable[records][column], nullptr) << kLocalizedTable[records][0];
    }
    EXPECT_EQ(records, 208u);  // the 202 keys and six that the windows use for their own words
    for (const char* key : {"FailToRunLauncher", "LauncherIsAlone", "KM2PTRNotAvailable", "KM2PatchNoteURL", "Title"})
        EXPECT_FALSE(GetLocalizedText(key).empty()) << key;
}

namespace {

// The printf conversions of a text, in order ("%d", "%1$.1f", "%s"; "%%" is none).
std::vector<std::string> Conversions(const std::string& text) {
    static const std::regex kConversion("%(%|[0-9]*\\$?[-+ #0]*[0-9]*(\\.[0-9]+)?[a-zA-Z])");
    std::vector<std::string> found;
    for (std::sregex_iterator at(text.begin(), text.end(), kConversion), end; at != end; ++at)
        if ((*at)[1] != "%")
            found.push_back(at->str());
    return found;
}

bool IsAddressOrLanguageName(const std::string& key) {
    return key.find("URL") != std::string::npos ||
           (key.compare(0, 4, "Lang") == 0 && key != "LangInfo" && key != "LangTitle");
}

}  // namespace

// Every column of a text takes the English text's arguments in the same order, and the texts that
// the player reads are in the player's language: the German, Russian and Chinese
// columns differ from English except for names that no language translates.
TEST_F(Texts, EveryColumnTakesTheSameArgumentsAndTheWordsAreTranslated) {
    const std::set<std::string> sameEverywhere = {"DesktopDmlShortcut", "StartMenuDmlShortcut", "DmlTitle", "KM2Title",
                                                  "SysInfoDlgDirectX", "SysInfoDlgIE", "SysInfoDlgOpenGL", "OK",
                                                  "GB", "MB", "KB", "PatchProgress", "Second", "Title",
                                                  // words German shares with English
                                                  "Support", "StartMenuDmlSupport", "SysInfoDlgWindows"};
    const int english = LocalizedColumnOfLocale(0) + 1;
    for (size_t row = 0; kLocalizedTable[row][0]; ++row) {
        const std::string key = kLocalizedTable[row][0];
        SCOPED_TRACE(key);
        const std::string text = kLocalizedTable[row][english];
        for (int column = 1; column <= kLocalizedColumns; ++column)
            EXPECT_EQ(Conversions(kLocalizedTable[row][column]), Conversions(text)) << "column " << column;
        if (IsAddressOrLanguageName(key) || sameEverywhere.count(key))
            continue;
        for (int32_t locale : {1, 12, 13})  // deDE, ruRU, zhCN (French shares words such as "Options")
            EXPECT_NE(std::string(kLocalizedTable[row][LocalizedColumnOfLocale(locale) + 1]), text) << locale;
    }
}

TEST_F(Texts, AMissingKeyOrNoTableGivesAnEmptyTextAndAnEmptyFormat) {
    EXPECT_EQ(GetLocalizedText("NoSuchKey"), "");
    EXPECT_EQ(FormatLocalizedText("NoSuchKey", 5), "");
    EXPECT_EQ(GetLocalizedText(nullptr), "");
    EXPECT_EQ(FormatLocalizedText("ApplyingPatchXofX", 2, 3), "Applying Patch 2 of 3");
    UnloadLocalizedText();
    EXPECT_EQ(GetLocalizedText("Title"), "");
}

TEST_F(Texts, DurationsAreBuiltFromTranslatedUnits) {
    struct Row {
        uint32_t seconds;
        const char* text;
    };
    const Row rows[] = {
        {0, "0 secs"},
        {59, "59 secs"},
        {60, "1 min "},
        {3600, "1 hr 0 min "},
        {3661, "1 hr 1 min 1 secs"},
        {7322, "2 hrs 2 mins 2 secs"},
        {86400, "1 day 0 hr 0 min "},
        {2 * 86400 + 59, "2 days 0 hr 0 min 59 secs"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(FormatDuration(row.seconds), row.text) << row.seconds;
}

TEST_F(Texts, SizesChangeUnitAboveTheirThousands) {
    struct Row {
        uint64_t bytes;
        const char* text;
    };
    const Row rows[] = {
        {0, "0.0 KB"},          {999999, "1000.0 KB"},     {1000000, "1.0 MB"}, {999999999, "1000.0 MB"},
        {1000000000, "1.0 GB"}, {5000000000ull, "5.0 GB"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Launcher::FormatByteSize(row.bytes), row.text) << row.bytes;
}
