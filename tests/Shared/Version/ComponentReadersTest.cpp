// The component XML and the readers of each kind of source: loose folders, archives and folders
// inside them, Mac bundles, binaries with an offset header.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Shared/Version/ComponentLocator.h"
#include "Shared/Version/ComponentReaders.h"
#include "Support/TempFolder.h"
#include "VersionFixtures.h"

using namespace VersionFixtures;
using Version::ComponentRecords;

namespace {

// A record reduced to plain text, so that the tables can spell out what they want. The source path
// is left out and checked separately.
struct Expected {
    std::string product;
    std::string component;
    std::string version;
};

std::vector<Expected> Describe(const ComponentRecords& records) {
    std::vector<Expected> out;
    for (const Version::ComponentRecord& record : records)
        out.push_back({Version::CodeToString(record.GetProduct()), Version::CodeToString(record.GetComponent()),
                       record.GetVersionText()});
    return out;
}

// EXPECT_EQ on two vectors compares their elements with this operator.
bool operator==(const Expected& a, const Expected& b) {
    return a.product == b.product && a.component == b.component && a.version == b.version;
}

// GoogleTest prints mismatches through this. The quotes around the version make an empty text or a
// lone line break visible.
std::ostream& operator<<(std::ostream& out, const Expected& e) {
    return out << "{" << e.product << "," << e.component << ",'" << e.version << "'}";
}

// Passes a fixed source name, which every record parsed from the text must carry. The length is
// given explicitly, so the empty text is a real case of zero bytes.
bool Parse(const std::string& xml, ComponentRecords& records) {
    return Version::ParseComponentXml("source", records, xml.data(), xml.size());
}

}  // namespace

TEST(ComponentXml, ElementsGiveRecords) {
    struct Row {
        const char* what;
        std::string xml;
        bool wellFormed;
        std::vector<Expected> records;
    };
    // Codes hold four characters, so Kelmspire becomes Kelm and Windows becomes Wind. Only the
    // exact product KM2 is turned into K2: KM2X and km2 stay as they are. Elements that are absent
    // give empty texts, not an error.
    const Row rows[] = {
        {"two components",
         "<c><component><product>K2</product><name>Win</name><version>1.0.0.1</version></component>"
         "<component><product>Dml</product><name>enUS</name><version>2.0.0.2</version></component></c>",
         true,
         {{"K2", "Win", "1.0.0.1"}, {"Dml", "enUS", "2.0.0.2"}}},
        {"no version, no product", "<component><name>Win</name></component>", true, {{"", "Win", ""}}},
        {"KM2 is K2", "<component><product>KM2</product><name>Win</name></component>", true, {{"K2", "Win", ""}}},
        {"KM2X keeps its four characters",
         "<component><product>KM2X</product><name>Win</name></component>",
         true,
         {{"KM2X", "Win", ""}}},
        {"km2 stays", "<component><product>km2</product><name>Win</name></component>", true, {{"km2", "Win", ""}}},
        {"long codes are cut",
         "<component><product>Kelmspire</product><name>Windows</name></component>",
         true,
         {{"Kelm", "Wind", ""}}},
        {"version on its own line",
         "<component><product>K2</product><version>\n1.2.3.4\n</version></component>",
         true,
         {{"K2", "", "\n"}}},
        {"broken after one component",
         "<c><component><product>K2</product><name>Win</name><version>1</version></component><oops></c>",
         false,
         {{"K2", "Win", "1"}}},
        {"empty text", "", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ComponentRecords records;
        // The return value and the records are checked apart, because a text that breaks off later
        // returns false but keeps the component completed before the break.
        EXPECT_EQ(Parse(row.xml, records), row.wellFormed);
        EXPECT_EQ(Describe(records), row.records);
        for (const Version::ComponentRecord& record : records)
            EXPECT_EQ(record.GetSourcePath(), "source");
    }
}

// A path without "#" reads the XML at the root of a folder or archive; "#Sub/Folder" picks the
// entry stored as Sub\Folder. A folder the archive lacks is a failure, with no fallback to the XML
// at its root.
TEST(FolderXml, ReadsLooseFoldersArchivesAndFoldersInsideArchives) {
    TestSupport::TempFolder root;
    WriteFile(root.Join("Loose/HalvorixComponent.xml"), ComponentXml("K2", "1Plr", "1.0.0.1"));
    ASSERT_TRUE(MakeArchive(root.Join("Packed.tnk"),
                            {{"HalvorixComponent.xml", ComponentXml("K2", "base", "2.0.0.2")},
                             {"Sub\\Folder\\HalvorixComponent.xml", ComponentXml("K2", "enUS", "3.0.0.3")}}));
    struct Row {
        std::string path;
        bool ok;
        std::vector<Expected> records;
    };
    const Row rows[] = {
        {root.Join("Loose"), true, {{"K2", "1Plr", "1.0.0.1"}}},
        {root.Join("Packed.tnk"), true, {{"K2", "base", "2.0.0.2"}}},
        {root.Join("Packed.tnk") + "#Sub/Folder", true, {{"K2", "enUS", "3.0.0.3"}}},
        {root.Join("Packed.tnk") + "#Nowhere", false, {}},
        {root.Join("Missing.tnk"), false, {}},
        {"", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        ComponentRecords records;
        EXPECT_EQ(Version::DecodeFolderXml(row.path, records), row.ok);
        EXPECT_EQ(Describe(records), row.records);
        // The path is kept exactly as given, including the part after "#".
        for (const Version::ComponentRecord& record : records)
            EXPECT_EQ(record.GetSourcePath(), row.path);
    }
}

TEST(BundleXml, ReadsContentsResourcesOfABundleOnReadOnlyMedia) {
    TestSupport::TempFolder root;
    const std::string bundle = root.Join("Kelmspire II.app");
    const std::string xml = bundle + "/Contents/Resources/HalvorixComponent.xml";
    WriteFile(xml, ComponentXml("K2", "Mac", "1.2.3.4"));
    // A bundle the user may not change (a mounted disk image): reading must not ask for writing.
    ASSERT_EQ(chmod(xml.c_str(), 0444), 0);
    // Only the XML file is read-only; the folders around it stay writable, so the tree can still
    // be deleted.
    ComponentRecords records;
    EXPECT_TRUE(Version::DecodeBundleXml(bundle, records));
    EXPECT_EQ(Describe(records), (std::vector<Expected>{{"K2", "Mac", "1.2.3.4"}}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetSourcePath(), bundle);
    records.clear();
    // The folder around the bundle has no Contents/Resources of its own, and the reader does not
    // search below it for one.
    EXPECT_FALSE(Version::DecodeBundleXml(root.Path(), records));
}

// The first four bytes hold the offset of the XML, lowest byte first and counted from the start of
// the file. In good.bin they are 08 00 00 00, so the XML begins at byte 8, after the header and
// four bytes of padding.
TEST(BinaryFile, ReadsTheXmlAtTheOffsetOfItsHeader) {
    TestSupport::TempFolder root;
    const std::string xml = ComponentXml("Tool", "Win", "4.0.0.4");
    // The explicit length of 8 is needed because the literal contains zero bytes; without it the
    // string would end after the first byte.
    WriteFile(root.Join("good.bin"), std::string("\x08\0\0\0pad!", 8) + xml);
    // An offset of 255 is beyond the end only while the four header bytes and the XML together
    // stay shorter than that.
    WriteFile(root.Join("past.bin"), std::string("\xFF\0\0\0", 4) + xml);
    // Two bytes are too few for the header itself.
    WriteFile(root.Join("short.bin"), "ab");
    ComponentRecords records;
    EXPECT_TRUE(Version::DecodeBinaryFile(root.Join("good.bin"), records));
    EXPECT_EQ(Describe(records), (std::vector<Expected>{{"Tool", "Win", "4.0.0.4"}}));
    // The records still hold the component from good.bin when the loop starts, so the first
    // failure also shows that the reader empties its output.
    for (const char* name : {"past.bin", "short.bin", "missing.bin"}) {
        EXPECT_FALSE(Version::DecodeBinaryFile(root.Join(name), records)) << name;
        EXPECT_TRUE(records.empty());
    }
}

// The folder holds a valid component, so each failure comes from the decode type and not from the
// data. The last check reads the same folder with a type that has a reader.
TEST(Locator, DecodeTypesWithoutAReaderFailAndEmptyTheOutput) {
    TestSupport::TempFolder root;
    WriteFile(root.Join("HalvorixComponent.xml"), ComponentXml("K2", "Win", "1.0.0.0"));
    for (int32_t type : {0, 1, 5, 11, -3}) {
        Version::AbsolutePathLocator locator(root.Path(), type, 0);
        // Two dummy records go in, so that a decoder which returns early without clearing would be
        // noticed.
        ComponentRecords records(
            2, Version::ComponentRecord(Version::StringToCode("x"), Version::StringToCode("y"), "", ""));
        EXPECT_FALSE(locator.Decode(records)) << type;
        EXPECT_TRUE(records.empty());
        // Of these types only 1 marks a locator as undefined. The others count as defined even
        // though decoding with them fails, and a blueprint drops undefined locators when they are
        // added.
        EXPECT_EQ(locator.IsDefined(), type != 1);
    }
    Version::AbsolutePathLocator folder(root.Path(), Version::kDecodeFolderXml, 0);
    ComponentRecords records;
    EXPECT_TRUE(folder.Decode(records));
    EXPECT_EQ(records.size(), 1u);
}
