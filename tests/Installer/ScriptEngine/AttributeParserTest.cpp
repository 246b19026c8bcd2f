/*
 * Checks the tables that turn script attributes into calls of member functions, and the two value
 * types that read a file conflict rule and an uninstall rule from text. The table tests use a
 * small target type whose setters record what they were given, so the dispatch and the merged
 * status can both be seen. The rule tests run rows of input against expected levels and texts,
 * which draw on the process-wide localization table that their fixture fills before each test and
 * empties after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "ScriptEngine/AttributeParser.h"
#include "Services/SymbolTable.h"

namespace {

// The path setter is inherited on purpose of the table tests: &Operation::SetPath is a pointer to
// a member of Base, and a table for Operation must take it too. A null value is stored as "<end>"
// to tell it from text.
struct Base {
    std::string path;
    InstallerStatus SetPath(const char* value) {
        path = value ? value : "<end>";
        return {};
    }
};

struct Operation : Base {
    int count = 0;
    InstallerStatus SetCount(const char* value) {
        count = atoi(value);
        return count < 0 ? InstallerStatus::Warning("negative") : InstallerStatus();
    }
};

// Of the five entries two remain: the second "warn" does not replace the 0, and the null name ends
// the list, so "after" behind it is not found. The value starts at -1 because 0 is a real result.
TEST(KeywordTable, FirstValueWinsAndLookupLeavesTheValueWhenMissing) {
    KeywordTable table;
    table.Init({{"warn", 0}, {"replace", 2}, {"warn", 9}, {nullptr, 5}, {"after", 7}});
    int32_t value = -1;
    EXPECT_TRUE(table.Lookup("warn", value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(table.Lookup("Warn", value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(table.Lookup("after", value));
    EXPECT_EQ(table.Size(), 2u);
}

TEST(AttributeParser, DispatchesByExactNameAndMergesEveryAttribute) {
    AttributeParser<Operation> table;
    table.BuildTable({{"path", &Operation::SetPath}, {"count", &Operation::SetCount}});
    Operation operation;
    const char* attributes[] = {"count", "-2", "path", "a/b", nullptr};
    InstallerStatus status = table.ParseAttributes(operation, attributes);
    EXPECT_EQ(operation.path, "a/b");
    EXPECT_EQ(operation.count, -2);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::WARNING);

    // "Path" fails by its case alone, and "one" and "two" are unknown too. Of these three errors
    // of equal level the merged status carries the last.
    const char* unknown[] = {"Path", "x", "one", "1", "count", "3", "two", "2", nullptr};
    status = table.ParseAll(operation, unknown);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(status.GetMessage(), "Unrecognized attribute \"two\". (AttributeParser::Parse)");
    EXPECT_EQ(operation.count, 3);  // handled after the first error
    EXPECT_EQ(table.Parse(operation, "path", nullptr).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(operation.path, "<end>");
}

// Names run from a0 to a1099, so a1023 is the 1024th and last one taken, and a1024 is the first
// left out.
TEST(AttributeParser, TakesAt1024Entries) {
    AttributeParser<Operation> table;
    // All names are made before the first c_str(), because a growing vector moves its strings, and
    // short ones carry their text inside themselves.
    std::vector<std::string> names;
    for (int i = 0; i < 1100; ++i) {
        names.push_back("a" + std::to_string(i));
    }
    for (const std::string& name : names) {
        table.Add(name.c_str(), &Operation::SetPath);
    }
    EXPECT_EQ(table.Size(), 1024u);
    Operation operation;
    EXPECT_EQ(table.Parse(operation, "a1023", "x").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(table.Parse(operation, "a1024", "x").GetLevel(), InstallerStatus::ERROR);
    // A null name in front ends the list at once, so the valid entry after it is not added.
    AttributeParser<Operation> empty;
    empty.BuildTable({{nullptr, &Operation::SetPath}, {"path", &Operation::SetPath}});
    EXPECT_EQ(empty.Size(), 0u);
}

class SharedAttributes : public testing::Test {
protected:
    // The %s in a key is part of its name, while the %s in a text is where the path or the product
    // goes.
    void SetUp() override {
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        InstallerLocalization.Define("%sAlreadyInstalled", "%s is already installed.");
        InstallerLocalization.Define("File%sIsReadOnly", "%s is read-only.");
        InstallerLocalization.Define("File%sWillBeOverwritten", "%s will be overwritten.");
        InstallerLocalization.Define("ContactTechSupport", "Call us.");
    }
    void TearDown() override { InstallerLocalization.Clear(); }
};

TEST_F(SharedAttributes, ConflictResolutionVerdicts) {
    // The first level is what Parse returns for the value; the second, with the text, is what
    // ReplaceFile then answers for a/b. Text between the first slash and the next replaces the
    // standard message unless it is empty, and a read-only file turns both replace and warn into
    // an error.
    struct Row {
        const char* value;
        bool readOnly;
        InstallerStatus::Level parse, level;
        const char* text;
    } rows[] = {
        {"replace", true, InstallerStatus::SUCCESS, InstallerStatus::ERROR, "a\\b is read-only."},
        {"replace", false, InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, ""},
        {"warn", false, InstallerStatus::SUCCESS, InstallerStatus::WARNING, "a\\b will be overwritten."},
        {"warn/", false, InstallerStatus::SUCCESS, InstallerStatus::WARNING, "a\\b will be overwritten."},
        {"warn/Custom text/more", false, InstallerStatus::SUCCESS, InstallerStatus::WARNING, "Custom text"},
        {"warn", true, InstallerStatus::SUCCESS, InstallerStatus::ERROR, "a\\b is read-only."},
        {"already_installed", false, InstallerStatus::SUCCESS, InstallerStatus::ERROR,
         "Halvorix Updater is already installed."},
        {"already_installed/Have it", true, InstallerStatus::SUCCESS, InstallerStatus::ERROR, "Have it"},
        {"overlay_folders", false, InstallerStatus::SUCCESS, InstallerStatus::ERROR,
         "Folder-overlay isn't a valid file conflict resolution strategy. Call us. (ConflictResolution::ReplaceFile)"},
        {"bogus", false, InstallerStatus::ERROR, InstallerStatus::WARNING, "a\\b will be overwritten."},
    };
    for (const Row& row : rows) {
        ConflictResolution conflict;
        InstallerStatus parsed = conflict.Parse(row.value);
        EXPECT_EQ(parsed.GetLevel(), row.parse) << row.value;
        if (parsed.IsFailure()) {
            EXPECT_EQ(parsed.GetMessage(),
                      "Unrecognized conflict resolution \"bogus\". Call us. (ConflictResolution::Parse)");
            // A failed Parse leaves kWarn behind, which is why the bogus row still expects the
            // overwrite warning below.
            EXPECT_EQ(conflict.resolution, ConflictResolution::kWarn);
        }
        InstallerStatus verdict = conflict.ReplaceFile("a/b", row.readOnly);
        EXPECT_EQ(verdict.GetLevel(), row.level) << row.value;
        EXPECT_EQ(verdict.GetMessage(), row.text) << row.value;
    }
}

TEST_F(SharedAttributes, UninstallInfoValidationAndAttributes) {
    // The last two levels are those of the file and folder validations. The recursive type is
    // refused for a file only, a message with the normal type is refused for both, and the normal
    // type writes no attributes even when a message is set. A rejected type then behaves like
    // normal.
    struct Row {
        const char* type;
        const char* message;
        InstallerStatus::Level parse, file, folder;
        const char* xml;
    } rows[] = {
        {"normal", "", InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, ""},
        {"skip", "", InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, "type=\"skip\""},
        {"defer", "", InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, "type=\"defer\""},
        {"recursive", "", InstallerStatus::SUCCESS, InstallerStatus::ERROR, InstallerStatus::SUCCESS,
         "type=\"recursive\""},
        {"recursive", "Keep \"saves\" & <maps>?", InstallerStatus::SUCCESS, InstallerStatus::ERROR,
         InstallerStatus::SUCCESS, "type=\"recursive\" option_message=\"Keep &quot;saves&quot; &amp; &lt;maps&gt;?\""},
        {"normal", "m", InstallerStatus::SUCCESS, InstallerStatus::ERROR, InstallerStatus::ERROR, ""},
        {"bogus", "", InstallerStatus::ERROR, InstallerStatus::SUCCESS, InstallerStatus::SUCCESS, ""},
    };
    for (const Row& row : rows) {
        UninstallInfo info;
        EXPECT_EQ(info.SetUninstallType(row.type).GetLevel(), row.parse) << row.type;
        info.message = row.message;
        EXPECT_EQ(info.ValidateForFile().GetLevel(), row.file) << row.type;
        EXPECT_EQ(info.ValidateForFolder().GetLevel(), row.folder) << row.type;
        EXPECT_EQ(info.GetXmlAttributes(), row.xml) << row.type;
        EXPECT_EQ(info.ShouldUninstall(), std::string(row.type) != "skip");
    }
    UninstallInfo bogus;
    EXPECT_EQ(bogus.SetUninstallType("bogus").GetMessage(),
              "Unrecognized uninstall type \"bogus\". Call us. (UninstallInfo::SetUninstallType)");
}

}  // namespace
