// The game's settings files on disk: what loading finds in the "KCF" folder, what Save writes,
// the reset to the safe defaults, and the locale rewrites that must leave every other byte alone.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "Settings/GameConfig.h"
#include "Support/TempFolder.h"

namespace {

// Runs GameConfig and WriteConfigLocale on real files in a temporary folder and compares what they
// return, and the bytes they leave, with the expected text. The fixture makes the "KCF" folder
// before each test. Write then puts the starting files down, the code under test runs, and Read or
// Exists looks at the result. A test that loads its own files writes them before it constructs the
// GameConfig that is to find them. kDefaults is at once a Config.kcf in which nothing differs from
// the defaults and the exact file that Save must produce after ResetAll.
const char kDefaults[] =
    "SET Sound_EnableHardware \"0\"\n"
    "SET Sound_NumChannels \"32\"\n"
    "SET gxResolution \"800x600\"\n"
    "SET gxTripleBuffer \"0\"\n"
    "SET gxWindow \"0\"\n"
    "SET shadowLevel \"1\"\n"
    "SET showToolsUI \"1\"\n"
    "SET specular \"0\"\n"
    "SET textureFilteringMode \"1\"\n";

class GameConfigTest : public testing::Test {
protected:
    // The streams below make files but no folders, so the folder has to exist first. The quotes
    // keep a path with blanks as one shell word, and a failing mkdir ends the test here.
    void SetUp() override { ASSERT_EQ(std::system(("mkdir -p '" + Kcf("") + "'").c_str()), 0); }

    std::string Kcf(const std::string& name) const { return game.Join("KCF/" + name); }
    // Binary mode keeps "\r\n" and "\n" as the test spells them. The temporary stream closes at
    // the end of the statement, so the file is complete when the next line reads it.
    void Write(const std::string& name, const std::string& text) const {
        std::ofstream(Kcf(name), std::ios::binary) << text;
    }
    // A missing file reads as an empty string, just like an empty one. Where the difference
    // matters the tests ask Exists.
    std::string Read(const std::string& name) const {
        std::ifstream in(Kcf(name), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    bool Exists(const std::string& name) const { return std::ifstream(Kcf(name)).good(); }

    TestSupport::TempFolder game;
};

TEST_F(GameConfigTest, LoadingReadsEveryKcfFileLaterFilesWinAndDefaultsFillTheRest) {
    // One line for each form the parser takes: a CR LF end, blanks and tabs between the words, a
    // quoted name, a bare value whose trailing blanks are dropped, a comment, and a last line
    // without an end.
    Write("Config.kcf",
          "SET gxResolution \"1024x768\"\r\n"
          "  SET\tname\t\"two words\"\n"
          "SET \"quoted\" \"q\"\n"
          "SET bare 5  \n"
          "# SET comment \"no\"\n"
          "SET specular \"1\"\n"
          "SET empty \"\"");
    // The upper-case extension counts too. "specular" is "1" in Config.kcf and "2" here, and the
    // later file gives the value that Get returns.
    Write("Other.KCF", "SET fromOther \"yes\"\nSET specular \"2\"\n");
    Write("RunOnce_Launcher.kcf", "SET pending \"p\"\n");
    Write("notes.txt", "SET notAKcf \"x\"\n");
    GameConfig config(game.Path());
    struct Row {
        const char* name;
        const char* value;
    };
    // "shadowLevel" stands in none of the files, so its "1" can come only from the defaults. For
    // "empty" Get must return true with an empty value, which tells it from a name that does not
    // exist.
    const Row rows[] = {
        {"gxResolution", "1024x768"},
        {"name", "two words"},
        {"quoted", "q"},
        {"bare", "5"},
        {"specular", "2"},
        {"empty", ""},
        {"fromOther", "yes"},
        {"pending", "p"},
        {"shadowLevel", "1"},
    };
    for (const Row& row : rows) {
        std::string value;
        EXPECT_TRUE(config.Get(row.name, value)) << row.name;
        EXPECT_EQ(value, row.value) << row.name;
    }
    std::string value;
    EXPECT_FALSE(config.Get("notAKcf", value));
    EXPECT_FALSE(config.Get("comment", value));
}

TEST_F(GameConfigTest, SaveWritesTheChangedEntriesInNameOrderAndLongValuesWhole) {
    // Config.kcf holds all nine defaults, in another order than Save uses, so the expected output
    // has just the two entries changed below.
    std::string defaults;
    for (const char* line : {"gxResolution \"800x600\"", "gxTripleBuffer \"0\"", "gxWindow \"0\"", "shadowLevel \"1\"",
                             "showToolsUI \"1\"", "specular \"0\"", "textureFilteringMode \"1\"",
                             "Sound_EnableHardware \"0\"", "Sound_NumChannels \"32\""}) {
        defaults += std::string("SET ") + line + "\n";
    }
    Write("Config.kcf", defaults + "SET zoom \"1\"\nSET path \"old\"\n");
    GameConfig config(game.Path());
    // Setting the value an entry already has succeeds but marks nothing: gxWindow is missing from
    // the saved file.
    EXPECT_TRUE(config.Set("gxWindow", "0")) << "the same value";
    EXPECT_FALSE(config.Set("unknown", "1")) << "no entry is added";
    // Long enough to show a value cut at a fixed line length, both when it is saved here and when
    // it is loaded again below.
    const std::string longValue(5000, 'v');
    EXPECT_TRUE(config.Set("zoom", "2"));
    EXPECT_TRUE(config.Set("path", longValue));
    EXPECT_TRUE(config.Save());
    // "path" comes before "zoom" although Config.kcf names them, and the test sets them, the other
    // way round.
    EXPECT_EQ(Read("RunOnce_Launcher.kcf"), "SET path \"" + longValue + "\"\nSET zoom \"2\"\n");

    // Config.kcf still says "old", so the long value read here comes from RunOnce_Launcher.kcf.
    GameConfig again(game.Path());
    std::string value;
    EXPECT_TRUE(again.Get("path", value));
    EXPECT_EQ(value, longValue);
    // "1" is what Config.kcf holds for zoom, yet the entry is saved again. An entry that came from
    // the RunOnce file is written back whatever its value, as is "path", which this object never
    // sets.
    EXPECT_TRUE(again.Set("zoom", "1"));
    EXPECT_TRUE(again.Save()) << "RunOnce entries stay changed";
    EXPECT_EQ(Read("RunOnce_Launcher.kcf"), "SET path \"" + longValue + "\"\nSET zoom \"1\"\n");
}

TEST_F(GameConfigTest, NothingChangedLeavesNoRunOnceFile) {
    Write("Config.kcf", kDefaults);
    // The empty file must go: with nothing to write, Save deletes an earlier RunOnce file instead
    // of leaving it.
    Write("RunOnce_Launcher.kcf", "");
    GameConfig config(game.Path());
    std::string value;
    EXPECT_TRUE(config.Get("gxWindow", value));
    EXPECT_TRUE(config.Save());
    EXPECT_FALSE(Exists("RunOnce_Launcher.kcf"));
}

TEST_F(GameConfigTest, AfterResetAllSaveWritesExactlyTheNineDefaults) {
    Write("Config.kcf", "SET gxResolution \"1920x1080\"\nSET custom \"1\"\n");
    Write("RunOnce_Launcher.kcf", "SET custom \"2\"\n");
    GameConfig config(game.Path());
    std::string value;
    EXPECT_TRUE(config.Get("custom", value));
    // The reset deletes Config.kcf at once, without waiting for Save, and drops "custom" from
    // memory.
    config.ResetAll();
    EXPECT_FALSE(Exists("Config.kcf"));
    EXPECT_FALSE(config.Get("custom", value));
    EXPECT_TRUE(config.Save());
    // With no file left that holds them, all nine defaults count as changed. Capitals sort before
    // small letters, so the Sound_ entries precede the gx ones, and the old "custom" line is gone.
    EXPECT_EQ(Read("RunOnce_Launcher.kcf"), kDefaults);
}

TEST_F(GameConfigTest, WithoutAFolderOnlyTheDefaultsExist) {
    GameConfig config(game.Join("missing"));
    std::string value;
    EXPECT_TRUE(config.Get("Sound_NumChannels", value));
    EXPECT_EQ(value, "32");
}

TEST_F(GameConfigTest, TheLocaleLineIsRewrittenAndNoOtherByteMoves) {
    const std::string big(1100000, 'x');  // past the first megabyte the game's tools read
    struct Row {
        const char* name;
        std::string before;
        std::string after;
    };
    // The new line can be longer than the old: SET locale "x" has 14 characters and SET locale
    // "deDE" has 17, so what follows must shift by three bytes and not be overwritten. The
    // rewritten line ends in LF even where the old one ended in CR LF; the lines around it keep
    // their ends.
    const Row rows[] = {
        {"replaces the line in the middle", "SET a \"1\"\nSET locale \"enUS\"\nSET b \"2\"\n",
         "SET a \"1\"\nSET locale \"deDE\"\nSET b \"2\"\n"},
        {"a shorter line is not written past", "SET locale \"x\"\nSET b \"2\"\n", "SET locale \"deDE\"\nSET b \"2\"\n"},
        {"a line ended by CR LF", "SET locale \"frFR\"\r\nSET b \"2\"\r\n", "SET locale \"deDE\"\nSET b \"2\"\r\n"},
        {"appended after a last line without its end", "SET a \"1\"", "SET a \"1\"\nSET locale \"deDE\"\n"},
        {"appended at the true end of a big file", "SET a \"" + big + "\"\n",
         "SET a \"" + big + "\"\nSET locale \"deDE\"\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Write("Config.kcf", row.before);
        EXPECT_TRUE(WriteConfigLocale(game.Path(), "deDE"));
        // A plain comparison, because EXPECT_EQ would print over a megabyte when the big row
        // fails.
        EXPECT_TRUE(Read("Config.kcf") == row.after) << Read("Config.kcf").substr(0, 200);
    }
}

TEST_F(GameConfigTest, TheLocaleGoesIntoAMissingConfigAndEveryRunOnceFile) {
    // The blanks around the name must survive: only the quoted value is exchanged.
    Write("RunOnce_Launcher.kcf", "SET a \"1\"\nSET  locale   \"enUS\"\nSET b \"2\"\n");
    Write("runonce_game.kcf", "SET locale \"esMX\"\n");
    // The value "english" stays in a RunOnce file, although the test above has even "x" replaced
    // in Config.kcf.
    Write("RunOnceNoLocale.kcf", "SET locale \"english\"\n");
    Write("Other.kcf", "SET locale \"enUS\"\n");
    EXPECT_TRUE(WriteConfigLocale(game.Path(), "plPL"));
    EXPECT_EQ(Read("Config.kcf"), "SET locale \"plPL\"\n");
    EXPECT_EQ(Read("RunOnce_Launcher.kcf"), "SET a \"1\"\nSET  locale   \"plPL\"\nSET b \"2\"\n");
    EXPECT_EQ(Read("runonce_game.kcf"), "SET locale \"plPL\"\n");
    EXPECT_EQ(Read("RunOnceNoLocale.kcf"), "SET locale \"english\"\n");
    EXPECT_EQ(Read("Other.kcf"), "SET locale \"enUS\"\n");

    // Written as it is, this locale would close its quotes and start a second SET line. It is
    // refused and the file keeps its text.
    EXPECT_FALSE(WriteConfigLocale(game.Path(), "de\"\nSET x"));
    EXPECT_EQ(Read("Config.kcf"), "SET locale \"plPL\"\n");
}

TEST_F(GameConfigTest, TheKcfFolderIsMadeWhenMissing) {
    // SetUp makes "KCF" only in the fixture's own folder, so this second one starts without it.
    TestSupport::TempFolder other;
    EXPECT_TRUE(WriteConfigLocale(other.Path(), "koKR"));
    std::ifstream in(other.Join("KCF/Config.kcf"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "SET locale \"koKR\"\n");
}

}  // namespace
