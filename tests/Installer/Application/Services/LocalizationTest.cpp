/*
 * Checks that FormatLocalized first replaces {key} with text from the global InstallerLocalization
 * table and only then formats the arguments. Where the table has no text, or one whose conversions
 * do not fit the key's, the key itself is shown in angle brackets with the arguments filled in.
 * GetFormatSignature is tested by itself: it turns a format into one letter per argument. The last
 * test maps Windows language identifiers to a language name and a locale code.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/System/UserInfo.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

namespace {

// The table is shared by the whole process, so each test starts with an empty one and leaves an
// empty one behind.
class LocalizationTest : public testing::Test {
protected:
    void SetUp() override { InstallerLocalization.Clear(); }
    void TearDown() override { InstallerLocalization.Clear(); }
};

TEST_F(LocalizationTest, KeysExpandBeforeTheArgumentsAreFormatted) {
    InstallerLocalization.Define("ContactTechSupport", "Please contact support.");
    InstallerLocalization.Define("CouldntOpenFile%s", "Could not open %s.");
    InstallerLocalization.Define("MediaError%dReading%sonDisk%s", "Error %d reading %s on %s.");
    // Numbered conversions let a translation change the word order: the call passes "x" and 3, and
    // the result is "3 then x".
    InstallerLocalization.Define("Swap%s%d", "%2$d then %1$s");
    EXPECT_EQ(FormatLocalized("{ContactTechSupport}"), "Please contact support.");
    // Braces that arrive through an argument stay as they are, because expansion is over by the
    // time arguments are filled in.
    EXPECT_EQ(FormatLocalized("{CouldntOpenFile%s}", "{ContactTechSupport}"), "Could not open {ContactTechSupport}.");
    EXPECT_EQ(FormatLocalized("{MediaError%dReading%sonDisk%s}", 5, "a", "b"), "Error 5 reading a on b.");
    EXPECT_EQ(FormatLocalized("{Swap%s%d}", "x", 3), "3 then x");
    // The missing key becomes "<Missing%s>" and is then formatted like any other text, which puts
    // the file name inside the brackets.
    EXPECT_EQ(FormatLocalized("{Missing%s}", "a.txt"), "<Missinga.txt>");
    InstallerLocalization.Clear();
    EXPECT_EQ(FormatLocalized("{ContactTechSupport}"), "<ContactTechSupport>");
}

TEST_F(LocalizationTest, LongResultsAreCut) {
    std::string big(5000, 'y');
    // The result holds at most 4095 characters, so 905 of the 5000 are dropped.
    EXPECT_EQ(FormatLocalized("%s", big.c_str()), std::string(4095, 'y'));
}

// A translation whose conversions differ from the call's arguments must not read them: under
// AddressSanitizer a %s over an integer or a missing argument would crash.
TEST_F(LocalizationTest, MismatchedTranslationsFallBackToTheBuiltInText) {
    std::string overCount = "%s";  // one conversion more than the formatter takes
    for (int i = 0; i < 64; ++i)
        overCount += "%%";
    const std::string overLong = "%" + std::string(62, '0') + "s";  // 64 characters
    // The key promises exactly one string argument. Rows fail by asking for another type, another
    // number of arguments or an unsupported conversion; a text that uses no argument at all is
    // refused as well.
    const std::string rows[] = {"%s %s %s", "%d", "%s and %n",      "%p",      "%lld",  "%f", "%2$s", "%1$s %1$d",
                                "100%",     "%S", "no placeholder", overCount, overLong};
    for (const std::string& row : rows) {
        InstallerLocalization.Define("File%sIsReadOnly", row.c_str());
        EXPECT_EQ(FormatLocalized("{File%sIsReadOnly}", "a.txt"), "<Filea.txtIsReadOnly>") << row;
    }
    InstallerLocalization.Define("Count%d", "%s items");
    // Only the part in braces falls back. The text after it is kept, and 42 is still read as the
    // integer that the key's %d names.
    EXPECT_EQ(FormatLocalized("{Count%d} (X::Y)", 42), "<Count42> (X::Y)");
    // Matching kinds in another order are fine.
    InstallerLocalization.Define("Two%s%d", "%2$d: %1$s");
    EXPECT_EQ(FormatLocalized("{Two%s%d}", "a", 1), "1: a");
}

// Letters stand in argument order and not in text order, so "%2$s %1$d" gives "is". %c counts as
// an integer, both 64-bit forms give "l", and %% takes no argument. A format is refused if it
// skips a position, as "%2$s" does, or gives one position two types, as "%1$s %1$d" does.
TEST(FormatSignature, ReadsTheKindsOfEveryPosition) {
    struct Row {
        const char* format;
        bool valid;
        const char* signature;
    } rows[] = {
        {"plain", true, ""},       {"%d %s", true, "is"},        {"%lld %I64u %f", true, "lld"},
        {"%2$s %1$d", true, "is"}, {"%% %c %S %p", true, "iwp"}, {"%2$s", false, ""},
        {"%n", false, ""},         {"%*d", false, ""},           {"%1$s %1$d", false, ""},
        {"%", false, ""},          {"%-08.3f", true, "d"},       {"%ld", false, ""},
    };
    for (const Row& row : rows) {
        std::string signature;
        EXPECT_EQ(GetFormatSignature(row.format, signature), row.valid) << row.format;
        // What the signature holds after a refusal is left open.
        if (row.valid) {
            EXPECT_EQ(signature, row.signature) << row.format;
        }
    }
}

// Name and code are looked up separately. 0x0407 and 0x0C07 share the language in their low ten
// bits and both give German, yet only the first has a code of its own and the second gets enUS.
// The other way round, 0x0419 has the code ruRU but the name English.
TEST(UserLanguage, EveryLanguageOfTheProduct) {
    struct Row {
        uint16_t id;
        const char* name;
        const char* code;
    } rows[] = {
        {0x0409, "English", "enUS"},
        {0x0809, "UK", "enGB"},
        {0x1009, "English", "enUS"},
        {0x0407, "German", "deDE"},
        {0x0C07, "German", "enUS"},
        {0x0C0A, "Spanish", "esES"},
        {0x080A, "Spanish", "esMX"},
        {0x040A, "Spanish", "enUS"},
        {0x040C, "French", "frFR"},
        {0x0C0C, "French", "enUS"},
        {0x0410, "Italian", "itIT"},
        {0x0411, "Japanese", "enUS"},
        {0x0412, "Korean", "koKR"},
        {0x0404, "TraditionalChinese", "zhTW"},
        {0x0804, "SimplifiedChinese", "zhCN"},
        {0x0C04, "English", "enUS"},
        {0x0419, "English", "ruRU"},
        {0x0415, "English", "plPL"},
        {0x0416, "English", "ptBR"},
        {0x0000, "English", "enUS"},
    };
    for (const Row& row : rows) {
        Platform::SetUserDefaultLangID(row.id);
        EXPECT_EQ(GetUserLanguageName(), row.name) << std::hex << row.id;
        EXPECT_EQ(GetUserLocaleCode(), row.code) << std::hex << row.id;
    }
    // The override would last beyond this test, so it is left at American English.
    Platform::SetUserDefaultLangID(0x0409);
}

}  // namespace
