// Versions, codes and records of the version library.
#include <gtest/gtest.h>

#include "Shared/Version/ComponentVersion.h"
#include "Support/TempFolder.h"
#include "VersionFixtures.h"

using Version::ComponentVersion;

TEST(ComponentVersion, ParsesExactlyFourNonNegativeParts) {
    struct Row {
        const char* text;
        ComponentVersion expected;
    };
    // A default-constructed version is the invalid one, and every failed parse must compare equal
    // to it.
    const ComponentVersion invalid;
    const Row rows[] = {
        {nullptr, invalid},
        {"", invalid},
        {"1.2.3", invalid},
        {"1.2.3.x", invalid},
        {"1.2.-3.4", invalid},
        {"1.-1.0.0", invalid},
        {"1.0.2", invalid},
        {"10.0.0.15405", {10, 0, 0, 15405}},
        {" 1.2.3.4xyz", {1, 2, 3, 4}},
        {"1.2.3.4 beta", {1, 2, 3, 4}},
        {"+1.2.3.4", {1, 2, 3, 4}},
        {"0.0.0.0", {0, 0, 0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text ? row.text : "null");
        EXPECT_EQ(ComponentVersion::Parse(row.text), row.expected);
    }
    EXPECT_FALSE(invalid.IsValid());
    EXPECT_FALSE(ComponentVersion(1, 2, -1, 4).IsValid());
    // All zeros is a valid version, so it can't be used to mean that there is none.
    EXPECT_TRUE(ComponentVersion(0, 0, 0, 0).IsValid());
    EXPECT_EQ(ComponentVersion(10, 0, 0, 15405).ToString(), "10.0.0.15405");
}

// K is 0x4B and 2 is 0x32, and unused bytes are zero, which gives 0x4B320000. In the 0x80 case the
// second byte widens to 0xFFFFFF80 and moves up 16 bits to 0xFF800000, which swallows the 0x41 of
// the A before it.
TEST(ComponentCode, CodesCompareAsTheirBytesReadBigEndian) {
    EXPECT_EQ(Version::CodeToInt(Version::StringToCode("enUS")), Version::CodeToInt(Version::StringToCode("enUSX")));
    EXPECT_EQ(Version::CodeToInt(Version::StringToCode("")), 0u);
    EXPECT_EQ(Version::CodeToString(Version::StringToCode("")), "");
    EXPECT_EQ(Version::CodeToString(Version::StringToCode("K2")), "K2");
    EXPECT_EQ(Version::CodeToInt(Version::StringToCode("K2")), 0x4B320000u);
    EXPECT_GT(Version::CodeToInt(Version::StringToCode("Tool")), Version::CodeToInt(Version::StringToCode("K2")));
    // A byte of 0x80 or more sets every bit above its own position.
    EXPECT_EQ(Version::CodeToInt(Version::StringToCode("A\x80")), 0xFF800000u);
    // Every zero byte is left out, not only the trailing ones.
    Version::ComponentCode gap;
    // The bytes become a, 0, b, 0.
    gap.Bytes()[0] = 'a';
    gap.Bytes()[2] = 'b';
    EXPECT_EQ(Version::CodeToString(gap), "ab");
}

// Text beyond the code's end is ignored within the four characters a code can hold: K2 equals
// K2BX, but Win does not equal Windows. A text shorter than the code fails, and case matters.
TEST(ComponentCode, EqualsTextUpToTheCodesFirstZeroByte) {
    struct Row {
        const char* code;
        const char* text;
        bool equal;
    };
    const Row rows[] = {
        {"Win", "Win", true}, {"Win", "Wine", true}, {"Win", "Windows", false}, {"Win", "Wi", false},
        {"K2", "K2B", true},  {"K2", "K2BX", true},  {"K2", "K", false},        {"enUS", "enus", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Version::CodeEqualsText(Version::StringToCode(row.code), row.text), row.equal)
            << row.code << " " << row.text;
}

// Records with the same product and component are equivalent in both directions, whatever their
// version, so a sort with Less doesn't put the newer one first.
TEST(ComponentRecord, OrderIgnoresPathAndVersion) {
    const Version::ComponentRecord a(Version::StringToCode("K2"), Version::StringToCode("Win"), "a", "1.0.0.0");
    const Version::ComponentRecord b(Version::StringToCode("K2"), Version::StringToCode("Win"), "b", "2.0.0.0");
    const Version::ComponentRecord c(Version::StringToCode("K2"), Version::StringToCode("enUS"), "b", "2.0.0.0");
    EXPECT_FALSE(Version::ComponentRecord::Less(a, b));
    EXPECT_FALSE(Version::ComponentRecord::Less(b, a));
    EXPECT_TRUE(Version::ComponentRecord::Less(a, c));  // "Win" < "enUS" as big-endian numbers
}

TEST(FileVersion, AFolderOrAFileWithoutAVersionResourceFails) {
    TestSupport::TempFolder folder;
    VersionFixtures::WriteFile(folder.Join("plain.txt"), "not an executable");
    for (const std::string& path : {folder.Path(), folder.Join("plain.txt"), folder.Join("missing.exe")}) {
        ComponentVersion version(7, 7, 7, 7);
        EXPECT_FALSE(Version::QueryFixedFileVersion(path.c_str(), 1, &version));
        EXPECT_EQ(version, ComponentVersion(0, 0, 0, 0));
        version = ComponentVersion(7, 7, 7, 7);
        EXPECT_FALSE(Version::ReadFileVersion(path.c_str(), &version));
        EXPECT_EQ(version, ComponentVersion(7, 7, 7, 7));
        EXPECT_FALSE(Version::GetFileVersion(path.c_str(), nullptr));
    }
    ComponentVersion version(7, 7, 7, 7);
    EXPECT_FALSE(Version::ReadProductVersion("", &version));
    EXPECT_EQ(version, ComponentVersion(7, 7, 7, 7));
}
