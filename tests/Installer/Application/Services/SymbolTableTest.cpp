/*
 * Checks SharedString, the key type that either owns a counted block or borrows a pointer, and
 * SymbolTable, which maps such keys to texts. Tables are filled by Define, by Set or by ReadTable
 * from lines of text, and Expand replaces {key} in a string with the value found. The derived
 * tables differ in what they show for a missing key. GetInstallerTitle reads the global
 * InstallerProductData, so its test empties that table before and after.
 */
#include <gtest/gtest.h>

#include <string>

#include "Services/TextLineReader.h"
#include "Services/SymbolTable.h"

namespace {

InstallerStatus Read(SymbolTable& table, const std::string& text) {
    TextLineReader reader;
    (void)reader.SetBuffer(text.data(), uint32_t(text.size()));
    return table.ReadTable(reader);
}

TEST(SharedString, OwnedKeysShareTheirBlockAndBorrowedOnesOwnNothing) {
    SharedString owned = SharedString::Own("name");
    EXPECT_EQ(owned.ReferenceCount(), 1u);
    {
        // Copying adds a reference to the same block instead of duplicating the text; the end of
        // the scope gives it back.
        SharedString copy = owned;
        EXPECT_EQ(copy.ReferenceCount(), 2u);
        EXPECT_EQ(copy.Text(), owned.Text());
    }
    EXPECT_EQ(owned.ReferenceCount(), 1u);
    const char* text = "name";
    SharedString borrowed = SharedString::Borrow(text);
    EXPECT_FALSE(borrowed.IsOwned());
    EXPECT_EQ(borrowed.Text(), text);
    // Comparison and hash go by the characters and not by the pointer, so a borrowed key can find
    // an entry stored under an owned one.
    EXPECT_TRUE(borrowed == owned);
    EXPECT_EQ(SharedString::Hash()(borrowed), SharedString::Hash()(owned));
    owned = borrowed;  // the block goes away; ASan sees a leak or a double free otherwise
    EXPECT_FALSE(owned.IsOwned());
}

TEST(SymbolTable, ExpandTable) {
    class Symbols symbols;
    symbols.Define("Name", "World");
    // Values are inserted as they are and not expanded again, so "{A}" yields "{B}" and not "x".
    // This also keeps keys that refer to each other from looping.
    symbols.Define("A", "{B}");
    symbols.Define("B", "x");
    // A key runs from the first opening brace to the next closing one. In "{a{b}c}" that is "a{b",
    // and the rest, "c}", is copied unchanged.
    symbols.Define("a{b", "[ab]");
    struct Row {
        const char* text;
        const char* expanded;
    } rows[] = {
        {"Hello {Name}!", "Hello World!"},
        {"{A}", "{B}"},
        {"abc {unterminated", "abc {unterminated"},
        {"x}{y", "x}{y"},
        {"{a{b}c}", "[ab]c}"},
        {"{}", "{}"},
        {"{name}", "{name}"},
        {"{Name}{Name}", "WorldWorld"},
        {"", ""},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(symbols.Expand(row.text), row.expanded) << row.text;
    }
}

// A missing key stays in its braces, appears in angle brackets, vanishes or becomes a question
// mark, depending on the class.
TEST(SymbolTable, MissingKeysPerClass) {
    class Symbols symbols;
    class InstallerLocalization localization;
    class InstallerProductData productData;
    InstallerTomeSymbolTable tome;
    EXPECT_EQ(symbols.Expand("{Missing}"), "{Missing}");
    EXPECT_EQ(localization.Expand("{Missing}"), "<Missing>");
    EXPECT_EQ(productData.Expand("{Missing}"), "");
    EXPECT_EQ(tome.Expand("{Missing}"), "?");
    // Nothing was defined here, so the product name is a built-in default. The key has to match in
    // letter case, as the next check shows.
    EXPECT_EQ(productData.Expand("{DisplayProductName}"), "Halvorix Updater");
    EXPECT_EQ(productData.Expand("{displayproductname}"), "");
}

// Set hides a defined value without losing it. RestoreDefined brings that value back and drops
// keys that only Set created, whereas Clear removes the defined ones too.
TEST(SymbolTable, SetIsUndoneByRestoreDefined) {
    class Symbols symbols;
    symbols.Define("Path", "defined");
    symbols.Set("Path", "set");
    symbols.Set("Only", "set");
    EXPECT_FALSE(symbols.Has("path"));
    EXPECT_EQ(symbols.Expand("{Path}{Only}"), "setset");
    symbols.RestoreDefined();
    EXPECT_EQ(symbols.Expand("{Path}"), "defined");
    EXPECT_FALSE(symbols.Has("Only"));
    symbols.Clear();
    EXPECT_FALSE(symbols.Has("Path"));
}

// The key ends at the first blank or tab, and the blanks before the value are skipped while those
// at its end are kept. A # starts a comment only as the first visible character of a line; within
// a value it is ordinary text. The line end, with or without a carriage return, is not part of the
// value.
TEST(SymbolTable, ReadTableLineGrammar) {
    struct Row {
        const char* text;
        const char* key;
        const char* value;  // null: not defined
    } rows[] = {
        {"Key Value with  spaces  \n", "Key", "Value with  spaces  "},
        {"Key", "Key", ""},
        {"  # comment\n\n", "#", nullptr},
        {"Key\tValue", "Key", "Value"},
        {"  Key  {B} #x \"q\"\r\n", "Key", "{B} #x \"q\""},
        {"\r\nKey v", "Key", "v"},
    };
    for (const Row& row : rows) {
        // A fresh table for each row lets the size check prove that a line adds one entry and no
        // more.
        SymbolTable table;
        EXPECT_EQ(Read(table, row.text).GetLevel(), InstallerStatus::SUCCESS) << row.text;
        const std::string* value = table.Find(row.key);
        if (row.value) {
            ASSERT_NE(value, nullptr) << row.text;
            EXPECT_EQ(*value, row.value);
            EXPECT_EQ(table.Size(), 1u);
        } else {
            EXPECT_TRUE(table.Size() == 0) << row.text;
        }
    }
}

// Loading goes on after a duplicate: both keys are repeated here, B last, so one warning comes
// back and it names B.
TEST(SymbolTable, DuplicateKeysKeepTheFirstValueAndWarnWithTheLastName) {
    SymbolTable table;
    InstallerStatus status = Read(table, "A 1\nB 2\nA 3\nB 4\n");
    EXPECT_EQ(*table.Find("A"), "1");
    EXPECT_EQ(*table.Find("B"), "2");
    EXPECT_EQ(status.GetLevel(), InstallerStatus::WARNING);
    EXPECT_EQ(status.GetMessage(),
              "A symbol table contains multiple entries with the key \"B\". (SymbolTable::ReadTable)");
    // A key that an earlier load (or Set) put there counts as well.
    table.Set("C", "set");
    EXPECT_EQ(Read(table, "C file\n").GetLevel(), InstallerStatus::WARNING);
    EXPECT_EQ(*table.Find("C"), "set");
}

TEST(SymbolTable, InstallerTitle) {
    InstallerProductData.Clear();
    EXPECT_EQ(GetInstallerTitle(), "Halvorix Updater");
    // Each step adds a stronger source: the product name replaces the built-in title, and
    // OverrideTitle wins over both.
    InstallerProductData.Define("DisplayProductName", "Kelmspire II");
    EXPECT_EQ(GetInstallerTitle(), "Kelmspire II");
    InstallerProductData.Define("OverrideTitle", "Kelmspire II Patch");
    EXPECT_EQ(GetInstallerTitle(), "Kelmspire II Patch");
    InstallerProductData.Clear();
}

}  // namespace
