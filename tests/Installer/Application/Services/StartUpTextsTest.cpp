#include <gtest/gtest.h>

#include <string>

#include "Platform/System/UserInfo.h"
#include "Services/Localization.h"
#include "Services/StartUpTexts.h"

namespace {

class StartUpTextsTest : public testing::Test {
protected:
    void TearDown() override {
        Platform::SetUserDefaultLangID(0);
        StartUpTexts::SelectLocale("enUS");
    }
};

// Every text is there in every locale, and takes the arguments of the American one: a text that
// read another argument than its call passes would crash the start-up it reports.
TEST_F(StartUpTextsTest, EveryLocaleHasEveryTextWithTheAmericanConversions) {
    for (const std::string& code : StartUpTexts::GetLocaleCodes()) {
        SCOPED_TRACE(code);
        for (int id = 0; id < StartUpTexts::kIdCount; ++id) {
            StartUpTexts::SelectLocale("enUS");
            const std::string american = StartUpTexts::Get(StartUpTexts::Id(id));
            StartUpTexts::SelectLocale(code);
            const char* text = StartUpTexts::Get(StartUpTexts::Id(id));
            ASSERT_NE(text, nullptr) << "text " << id;
            EXPECT_NE(std::string(text), "") << "text " << id;
            std::string wanted, given;
            ASSERT_TRUE(GetFormatSignature(american.c_str(), wanted)) << american;
            EXPECT_TRUE(GetFormatSignature(text, given)) << text;
            EXPECT_EQ(given, wanted) << text;
        }
    }
}

// The locale given wins, in any letter case; the regions without texts of their own show those
// of the language the launcher shows them; an unknown or missing code takes the user's.
TEST_F(StartUpTextsTest, TheLocaleGivenElseTheUsersChoosesTheLanguage) {
    struct Row {
        const char* given;
        uint16_t user;
        const char* shown;
        const char* title;
    };
    const Row rows[] = {
        {"deDE", 0x0409, "deDE", "Die Installation konnte nicht starten."},
        {"FRFR", 0x0409, "frFR", "L'installation n'a pas pu démarrer."},
        {"jaJP", 0x0407, "jaJP", "セットアップを起動できませんでした。"},
        {"enCN", 0x0409, "zhCN", "安装程序无法启动。"},
        {"enTW", 0x0409, "zhTW", "安裝程式無法啟動。"},
        {"enGB", 0x0419, "enUS", "Setup was unable to start up."},
        {"", 0x0419, "ruRU", "Не удалось запустить программу установки."},
        {"xxXX", 0x0415, "plPL", "Nie można uruchomić instalatora."},
        {"", 0x0C04, "enUS", "Setup was unable to start up."},  // Chinese of Hong Kong: no locale code of its own
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.given) + " for the user's " + std::to_string(row.user));
        Platform::SetUserDefaultLangID(row.user);
        StartUpTexts::SelectLocale(row.given);
        EXPECT_EQ(StartUpTexts::GetSelectedLocale(), row.shown);
        EXPECT_STREQ(StartUpTexts::Get(StartUpTexts::kUnableToStartUp), row.title);
    }
}

TEST_F(StartUpTextsTest, FormatFillsTheArgumentsIntoTheChosenLanguage) {
    StartUpTexts::SelectLocale("ruRU");
    EXPECT_EQ(StartUpTexts::Format(StartUpTexts::kNeedsNumber, "hiddenPort", "abc"),
              "для --hiddenPort нужно число, а не «abc»");
    StartUpTexts::SelectLocale("enUS");
    EXPECT_EQ(StartUpTexts::Format(StartUpTexts::kFileNotLoaded, "Localization.xml"),
              "The file \"Localization.xml\" could not be loaded.");
}

}  // namespace
