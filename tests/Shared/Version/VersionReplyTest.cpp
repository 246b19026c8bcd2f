// The patch server's reply to the version report, matched to the reported components.
#include <gtest/gtest.h>

#include "Shared/Version/VersionReplyParser.h"

namespace {

// Path and version are the same in every record, so the tests tell components apart by product and
// component alone.
Version::ComponentRecord Record(const char* product, const char* component) {
    return Version::ComponentRecord(Version::StringToCode(product), Version::StringToCode(component), "path",
                                    "1.0.0.0");
}

// Writes the results as one string that a row can compare. The quotes make an empty answer visible
// as K2/enUS='', while a component without an answer doesn't appear at all.
std::string Describe(const VersionReplyParser::Results& results) {
    std::string text;
    for (const auto& entry : results)
        text += Version::CodeToString(entry.first.GetProduct()) + "/" +
                Version::CodeToString(entry.first.GetComponent()) + "='" + entry.second + "' ";
    return text;
}

}  // namespace

// Each row gives a reply, whether it is well formed, and the answers expected from it. An answer
// needs the program attribute before the component. The program is cut to four characters, so
// "KmorXY" answers for Kmor, but the component is not: "enUSX" matches nothing. A second answer
// for the same component is ignored.
TEST(VersionReply, RecordsAreMatchedToTheReportedComponents) {
    struct Row {
        const char* what;
        std::string reply;
        bool wellFormed;
        std::string results;
    };
    const Row rows[] = {
        {"a match", "<version><record program=\"K2\" component=\"1Plr\">update</record></version>", true,
         "K2/1Plr='update' "},
        {"line breaks around the text",
         "<version><record program=\"K2\" component=\"1Plr\">\nupdate\n</record></version>", true, "K2/1Plr='update' "},
        {"component before program", "<version><record component=\"1Plr\" program=\"K2\">x</record></version>", true,
         ""},
        {"program compared on four characters",
         "<version><record program=\"KmorXY\" component=\"Win\">x</record></version>", true, "Kmor/Win='x' "},
        {"four-character program", "<version><record program=\"Kmor\" component=\"Win\">lib</record></version>", true,
         "Kmor/Win='lib' "},
        {"the first answer stays",
         "<v><record program=\"K2\" component=\"enUS\">one</record><record program=\"K2\" "
         "component=\"enUS\">two</record></v>",
         true, "K2/enUS='one' "},
        {"an empty answer", "<v><record program=\"K2\" component=\"enUS\"></record></v>", true, "K2/enUS='' "},
        {"other elements and attributes are ignored",
         "<v><note program=\"K2\" component=\"1Plr\">no</note><record id=\"3\" program=\"K2\" "
         "component=\"1Plr\">yes</record></v>",
         true, "K2/1Plr='yes' "},
        {"text outside a record", "<v>loose<record program=\"K2\" component=\"Win\">w</record>after</v>", true,
         "K2/Win='w' "},
        {"broken after a match", "<v><record program=\"K2\" component=\"Win\">w</record><oops></v>", false,
         "K2/Win='w' "},
        {"component text longer than four", "<v><record program=\"K2\" component=\"enUSX\">x</record></v>", true, ""},
    };
    // K2 and K2B both report Win, so a mix-up of the two products would show in the results.
    const std::vector<Version::ComponentRecord> reported = {
        Record("K2", "1Plr"), Record("K2", "enUS"), Record("K2", "Win"), Record("K2B", "Win"), Record("Kmor", "Win")};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new parser for each row, so that no answer carries over to the next.
        VersionReplyParser parser;
        parser.Init(reported);
        EXPECT_EQ(parser.Parse(row.reply), row.wellFormed);
        VersionReplyParser::Results results;
        // Taken even when Parse returned false: answers read before the break are kept, as the row
        // "broken after a match" expects.
        parser.TakeResults(results);
        EXPECT_EQ(Describe(results), row.results);
    }
}

// Within one record a later piece replaces the earlier one, unlike a second record for the same
// component, which changes nothing. "a&amp;b" arrives as "a", "&" and "b", and "b" remains.
TEST(VersionReply, TheLastPieceOfTextWins) {
    VersionReplyParser parser;
    parser.Init({Record("K2", "Win")});
    // An entity splits the character data into pieces.
    EXPECT_TRUE(parser.Parse("<v><record program=\"K2\" component=\"Win\">a&amp;b</record></v>"));
    VersionReplyParser::Results results;
    parser.TakeResults(results);
    EXPECT_EQ(Describe(results), "K2/Win='b' ");
}
