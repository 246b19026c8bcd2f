/*
 * Runs argument lists through the command line parser and compares the result, the stored options,
 * the patch list and the wording of a refusal. Parse checks and stores, and the getters and the
 * usage text then read what it left behind. Options, selected locale and user language belong to
 * the process, so each row clears the options before parsing and the tests put the language back
 * at their end. The last test checks the option table itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Services/CommandLine.h"
#include "Platform/System/UserInfo.h"
#include "Services/InstallLocation.h"
#include "Services/StartUpTexts.h"

namespace {

// One command line and what must be left after it. The arguments do not include the program's
// name: the row that begins with "setup.exe" is refused for an unexpected argument, so a caller
// has to drop that first entry.
struct Row {
    const char* what;
    std::vector<const char*> arguments;
    bool parses;
    std::vector<std::pair<const char*, const char*>> values;  // option, value ("" not given)
    // Empty for a refused line even when valid entries came before the fault, as with
    // "--patchlist=a" followed by "--patchlist=".
    std::vector<std::string> patchList;
    // A part of the refusal, not all of it; empty for a line that parses.
    const char* error;
};

TEST(CommandLine, OptionTable) {
    Platform::SetUserDefaultLangID(0x0409);  // the refusals below are American English
    // A refused line stores none of its options, with one exception shown in the last row: the
    // errors option keeps its value so the refusal can be logged. Numbers are checked but kept as
    // typed, so "0x23a0", which is 9120, comes back as "0x23a0". An option given without a value
    // reads as "1", but destination, tomes and patchlist need a real one. A repeated patchlist
    // keeps its last value as the option and all values, in order, in the list.
    const Row rows[] = {
        {"values after '='",
         {"--destination=D:\\Games\\Kelmspire II", "--errors=C:\\log.txt"},
         true,
         {{"destination", "D:\\Games\\Kelmspire II"}, {"errors", "C:\\log.txt"}, {"locale", ""}},
         {},
         ""},
        {"an option without a value counts as given",
         {"--nopatchnotes", "--nondestructive"},
         true,
         {{"nopatchnotes", "1"}, {"nondestructive", "1"}},
         {},
         ""},
        {"one dash and a separate value",
         {"-locale", "deDE", "--hiddenPort", "9200"},
         true,
         {{"locale", "deDE"}, {"hiddenPort", "9200"}},
         {},
         ""},
        {"the launcher's hidden run",
         {"--hiddenProcessing=1", "--hiddenPort=9112"},
         true,
         {{"hiddenProcessing", "1"}, {"hiddenPort", "9112"}},
         {},
         ""},
        // The run's token comes in the environment, where other users cannot read it.
        {"a channel token on the command line",
         {"--hiddenProcessing=1", "--channelToken=0123456789abcdef0123456789abcdef"},
         false,
         {{"hiddenProcessing", ""}},
         {},
         "unknown option: --channelToken=0123456789abcdef0123456789abcdef"},
        {"patchlist repeats in order", {"--patchlist=a", "--patchlist=b"}, true, {{"patchlist", "b"}}, {"a", "b"}, ""},
        {"an unknown option stores nothing, not even what came before",
         {"--destination=D:\\x", "--bogus=1"},
         false,
         {{"destination", ""}},
         {},
         "unknown option: --bogus=1"},
        {"an unknown single-letter option", {"-x"}, false, {}, {}, "unknown option"},
        {"a plain argument",
         {"setup.exe", "--nopatchnotes"},
         false,
         {{"nopatchnotes", ""}},
         {},
         "unexpected argument: setup.exe"},
        {"an empty destination", {"--destination="}, false, {{"destination", ""}}, {}, "--destination needs a"},
        {"a destination without a value", {"--nopatchnotes", "--destination"}, false, {}, {}, "--destination needs a"},
        {"a relative destination",
         {"--destination=Games\\Kelmspire II"},
         false,
         {{"destination", ""}},
         {},
         "--destination needs an absolute folder, not Games\\Kelmspire II"},
        {"a destination relative to a drive's current folder",
         {"--destination=C:Games"},
         false,
         {},
         {},
         "--destination needs an absolute folder"},
        {"a host path and a share are absolute",
         {"--destination=/home/player/Game", "--tomes=\\\\server\\share\\Disc"},
         true,
         {{"destination", "/home/player/Game"}, {"tomes", "\\\\server\\share\\Disc"}},
         {},
         ""},
        {"a destination whose last folder ends in a blank",
         {"--destination=D:\\Games\\Kelmspire II "},
         false,
         {{"destination", ""}},
         {},
         "--destination names a folder that ends in a dot or a blank, which Windows cannot make: \"Kelmspire II \""},
        {"a destination with a folder on the way that ends in a dot",
         {"--destination=/home/player/Games./Kelmspire II"},
         false,
         {},
         {},
         "ends in a dot or a blank, which Windows cannot make: \"Games.\""},
        {"dots of their own and names with dots inside are folders Windows makes",
         {"--destination=D:\\Games\\..\\.\\Kelmspire.II\\"},
         true,
         {{"destination", "D:\\Games\\..\\.\\Kelmspire.II\\"}},
         {},
         ""},
        {"an empty tomes names no folder", {"--tomes="}, false, {}, {}, "--tomes needs a"},
        {"an empty patch list entry", {"--patchlist=a", "--patchlist="}, false, {}, {}, "--patchlist needs a"},
        {"a hidden mode that is no number",
         {"--hiddenProcessing=abc"},
         false,
         {{"hiddenProcessing", ""}},
         {},
         "--hiddenProcessing needs a number, not \"abc\""},
        {"a port with letters after its digits", {"--hiddenPort=91x2"}, false, {}, {}, "--hiddenPort needs a number"},
        {"numbers as start-up reads them",
         {"--hiddenPort=0x23a0", "--hiddenProcessing"},
         true,
         {{"hiddenPort", "0x23a0"}, {"hiddenProcessing", "1"}},
         {},
         ""},
        {"a refusal keeps the message log it can write to",
         {"--errors=C:\\log.txt", "--destination=D:\\x", "--tomes="},
         false,
         {{"errors", "C:\\log.txt"}, {"destination", ""}, {"tomes", ""}},
         {},
         "--tomes needs a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Parsed options stay until cleared. Without this a row that expects an option to be empty
        // could read the value an earlier row stored.
        CommandLine::Clear();
        std::string error;
        EXPECT_EQ(CommandLine::Parse(int(row.arguments.size()), row.arguments.data(), error), row.parses);
        // An empty expected text is found in any string, so for rows that parse this line proves
        // nothing; the next check is the one that demands an empty error there.
        EXPECT_NE(error.find(row.error), std::string::npos) << error;
        // An error text exists exactly when parsing fails.
        EXPECT_EQ(error.empty(), row.parses) << error;
        for (const auto& [name, value] : row.values)
            EXPECT_EQ(GetOptionString(name), value) << name;
        EXPECT_EQ(CommandLine::GetPatchList(), row.patchList);
    }
    CommandLine::Clear();
    // The language set at the top holds for the whole process and would otherwise colour the texts
    // of later tests.
    Platform::SetUserDefaultLangID(0);
}

// A refusal and the options it lists are told in the language of the locale asked for, else in
// the user's; a command line that parses chooses the language of the texts start-up shows next.
TEST(CommandLine, TheRefusalIsToldInThePlayersLanguage) {
    struct Case {
        const char* what;
        std::vector<const char*> arguments;
        // The user's language. Where the locale is usable it is set to a different language, so
        // the expected text shows which of the two was followed.
        uint16_t user;
        const char* error;
        const char* options;
    };
    // French is asked for by a German user and French is told, so the option wins. The locale
    // "enCN" gives Chinese, so the region counts there and not the language half. The unknown
    // "xxXX" falls back to the user's Russian instead of failing on the locale itself, and the
    // error is still about the destination.
    const Case cases[] = {
        {"the locale given, before the fault",
         {"--locale=deDE", "--tomes="},
         0x0409,
         "--tomes braucht den Namen einer Datei oder eines Ordners",
         "Optionen:\n  --path=<Datei oder Ordner>\n"},
        {"a plain argument after the locale",
         {"--locale=frFR", "extra"},
         0x0407,
         "argument inattendu : extra",
         "Options :\n  --path=<fichier ou dossier>\n"},
        {"no locale: the user's",
         {"--bogus"},
         0x0412,
         "알 수 없는 옵션: --bogus",
         "옵션:\n  --path=<파일 또는 폴더>\n"},
        {"a locale of the Chinese region",
         {"--locale=enCN", "--hiddenPort=x"},
         0x0409,
         "--hiddenPort 需要数字，而不是“x”",
         "选项：\n  --path=<文件或文件夹>\n"},
        {"an unknown locale: the user's",
         {"--locale=xxXX", "--destination=relative"},
         0x0419,
         "для --destination нужен полный путь к папке, а не relative",
         "Параметры:\n  --path=<файл или папка>\n"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        Platform::SetUserDefaultLangID(row.user);
        CommandLine::Clear();
        std::string error;
        EXPECT_FALSE(CommandLine::Parse(int(row.arguments.size()), row.arguments.data(), error));
        // The complete sentence is compared here, unlike in the option table, because the wording
        // and punctuation of each language are what is tested.
        EXPECT_EQ(error, row.error);
        // Usage takes no language, so it has to follow the choice made by the refused Parse. Only
        // the heading and the first option are compared, as a prefix.
        EXPECT_EQ(CommandLine::Usage().rfind(row.options, 0), 0u) << CommandLine::Usage();
    }
    // The user is American English, so "itIT" below can only have come from the option.
    Platform::SetUserDefaultLangID(0x0409);
    const std::vector<const char*> italian = {"--locale=itIT", "--nopatchnotes"};
    std::string error;
    EXPECT_TRUE(CommandLine::Parse(int(italian.size()), italian.data(), error)) << error;
    EXPECT_EQ(StartUpTexts::GetSelectedLocale(), "itIT");
    CommandLine::Clear();
    Platform::SetUserDefaultLangID(0);
    // The chosen locale is held apart from the options, so it is set back here explicitly.
    StartUpTexts::SelectLocale("enUS");
}

TEST(CommandLine, EveryOptionOfTheTableHasItsOwnSlot) {
    std::vector<int> slots;
    for (const CommandLine::Option& option : CommandLine::GetOptionTable())
        slots.push_back(option.slot);
    // Sorting brings equal slots together; adjacent_find compares neighbours only and would miss a
    // pair such as 3, 7, 3.
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());
    // The exact size of the table. Adding or removing an option means changing this number as
    // well.
    EXPECT_EQ(slots.size(), 23u);
}

}  // namespace
