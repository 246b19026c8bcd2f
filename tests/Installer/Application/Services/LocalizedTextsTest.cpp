/*
 * Checks the texts for sizes, where a megabyte is 1,000,000 bytes, and the lookup of pretty names.
 * Both read the global InstallerLocalization table, which the tests therefore empty first.
 */
#include <gtest/gtest.h>

#include "Services/LocalizedTexts.h"
#include "Services/SymbolTable.h"

namespace {

TEST(LocalizedTexts, SizesInPowersOfTen) {
    InstallerLocalization.Clear();
    InstallerLocalization.Define("%.1fMB", "%.1f MB");
    InstallerLocalization.Define("%.1fGB", "%.1f GB");
    // The unit is chosen before rounding: 999999999 bytes are still megabytes and print as "1000.0
    // MB". The flag turns only a size of zero into dashes.
    struct Row {
        uint64_t bytes;
        bool dash;
        const char* text;
    } rows[] = {{0, true, "--"},
                {0, false, "0.0 MB"},
                {999999999, false, "1000.0 MB"},
                {1000000000, false, "1.0 GB"},
                {1048576, true, "1.0 MB"},
                {5000000000000ull, false, "5000.0 GB"}};
    for (const Row& row : rows) {
        EXPECT_EQ(FormatSize(row.bytes, row.dash), row.text) << row.bytes;
    }
    InstallerLocalization.Clear();
    EXPECT_EQ(FormatSize(2500000, false), "<2.5MB>");
}

// Percent signs in a code are part of the key and never read an argument, while %% in the stored
// text still becomes a single sign.
TEST(LocalizedTexts, PrettyNamesAreLookedUpNeverFormatted) {
    InstallerLocalization.Clear();
    InstallerLocalization.Define("Pretty_deDE", "Deutsch 100%%");
    InstallerLocalization.Define("Pretty_a%sb", "odd");
    EXPECT_EQ(GetPrettyName("deDE"), "Deutsch 100%");
    EXPECT_EQ(GetPrettyName("a%sb"), "odd");
    EXPECT_EQ(GetPrettyName("x%n%s"), "<Pretty_x%n%s>");
    EXPECT_EQ(LocalizeWide("{Pretty_deDE} %d", 3), u"Deutsch 100% 3");
    InstallerLocalization.Clear();
}

}  // namespace
