// What the message window shows of a status: the player's part of its text. The source tags,
// the library's own words, error numbers, digests and staging names stay in the message log.
#include <gtest/gtest.h>

#include <string>

#include "Application/MessageDialogs.h"

namespace {

// Detail is recognised by its shape, not its place. Parentheses go when they hold a function name,
// digests or library words, but "(US)" stays. A name with "::" after a final colon takes the colon
// with it, whereas a bare digest of 32 hex digits, in either letter case, leaves the colon
// standing.
TEST(PlayerText, TheWindowShowsWhatHappenedAndWhatToDoWithoutTheDevelopersDetail) {
    // The staging rows lose the dot, the eight hex digits and the ending together, so "Kelmspire
    // II.a64f4bd4.temp" reads "Kelmspire II" even in the middle of a path.
    const struct {
        const char* what;
        std::string text;
        std::string shown;
    } rows[] = {
        {"a job's name after a colon",
         "[error 0] Data\\Textures\\textures035.tex could not be read from Data\\Textures. Clean the disc. : "
         "DecompressJob::Execute()",
         "Data\\Textures\\textures035.tex could not be read from Data\\Textures. Clean the disc."},
        {"a function's name without its parentheses", "The file could not be read. : CompressJob::Execute",
         "The file could not be read."},
        {"a staging folder and a source tag",
         "Z:\\Games\\Kelmspire II.a64f4bd4.temp\\Data\\maps001.map could not be written. Check that the disk has "
         "room. (InstallerFile::Overwrite)",
         "Z:\\Games\\Kelmspire II\\Data\\maps001.map could not be written. Check that the disk has room."},
        {"a patch's digests and the library's words, inside German",
         "Data\\game.dat konnte nicht aktualisiert werden. (MD5 0123456789abcdef0123456789abcdef expected, "
         "fedcba9876543210fedcba9876543210 found.) (PTCApply_BSDiff failed.) Bitte wenden Sie sich an den "
         "Kundendienst. (KVUpdate::PTCApply)",
         "Data\\game.dat konnte nicht aktualisiert werden. Bitte wenden Sie sich an den Kundendienst."},
        {"a bare digest", "The file is damaged: 0123456789ABCDEF0123456789ABCDEF", "The file is damaged:"},
        {"a thrown-away copy", "old.cfg.0000beef.Trash could not be deleted.", "old.cfg could not be deleted."},
        {"a language's name in parentheses stays",
         "The game is installed in English (US), but this update is for French.",
         "The game is installed in English (US), but this update is for French."},
        {"nothing but detail is no line", "(InstallerState::PopArchive)", ""},
        {"a plain message", "Kelmspire II was installed.", "Kelmspire II was installed."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Whole strings are compared, so blanks left where a part was cut out would fail too. A
        // text that is nothing but detail must come back empty.
        EXPECT_EQ(PlayerText(row.text), row.shown);
    }
}

}  // namespace
