/*
 * Checks the XML loader and the symbol table built on it, from bytes in memory up to real files.
 * The first tests feed documents through MemorySource into InternalLoad and compare the status
 * with the entries in the table. The LoadTest cases go through the file layer, where a name may
 * lead to a loose file or an archive member. The last test compares verdicts and error lines with
 * xmllint, using a parser that accepts whatever elements it meets.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "Services/SymbolTable.h"
#include "ScriptEngine/XMLParser.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

// Bytes in memory, counting the reads InternalLoad makes.
class MemorySource : public XMLParser::Source {
public:
    explicit MemorySource(std::string bytes) : m_bytes(std::move(bytes)) {}
    int64_t GetSize() override { return int64_t(m_bytes.size()); }
    bool Read(void* buffer, uint32_t size) override {
        // A request beyond the end fails as a whole: nothing is copied, the offset stays and no
        // chunk is recorded.
        if (m_offset + size > m_bytes.size()) {
            return false;
        }
        memcpy(buffer, m_bytes.data() + m_offset, size);
        m_offset += size;
        chunks.push_back(size);
        return true;
    }
    std::vector<uint32_t> chunks;

private:
    std::string m_bytes;
    size_t m_offset = 0;
};

// The bytes come from memory, so the file name serves only for messages. It is given with a
// forward slash, and the expected texts show it with a backslash.
InstallerStatus Parse(SymbolTable& table, const std::string& bytes, const char* root = "localization") {
    SymbolTableParser parser(table, root, true);
    MemorySource source(bytes);
    return parser.InternalLoad(source, "dir/Localization.xml");
}

std::string Document(const std::string& body) {
    return "<localization>\n" + body + "</localization>\n";
}

// Sets the size to exactly twice the read size, the case where a wrong end condition would ask for
// an extra empty chunk or lose the last one.
TEST(SymbolTableParser, AFileOf262144BytesIsTwoChunks) {
    // One Dup stands near the start and the other in the last bytes, so the duplicate is found
    // only if keys are remembered across chunks.
    std::string body = "# header comment\nDup first\n";
    std::string head = "<localization>\n", tail = "Dup second\n</localization>\n";
    const size_t target = 262144;
    int n = 0;
    // Stops within 40 bytes of the target. The last lines added have 28 bytes, so 13 to 40 bytes
    // remain and the padding length below cannot go under zero.
    while (head.size() + body.size() + tail.size() < target - 40) {
        body += "Key" + std::to_string(n++) + " value with  blanks \n";
    }
    // The filler is a comment line, so it adds no entry; the 1 taken off is for its line break.
    body += std::string(target - head.size() - body.size() - tail.size() - 1, '#') + "\n";
    std::string bytes = head + body + tail;
    ASSERT_EQ(bytes.size(), target);

    SymbolTable table;
    SymbolTableParser parser(table, "localization", true);
    MemorySource source(bytes);
    InstallerStatus status = parser.InternalLoad(source, "Localization.xml");
    EXPECT_EQ(source.chunks, (std::vector<uint32_t>{131072, 131072}));
    EXPECT_EQ(status.GetLevel(), InstallerStatus::WARNING);
    EXPECT_NE(status.GetMessage().find("\"Dup\""), std::string::npos);
    // The n numbered keys plus Dup, which counts once. The first value of a duplicate stays and
    // the second only raises the warning.
    EXPECT_EQ(table.Size(), size_t(n) + 1);
    EXPECT_EQ(*table.Find("Dup"), "first");
    // Only the blank after the key is a separator: the double blank inside the value and the one
    // at its end are kept.
    EXPECT_EQ(*table.Find("Key0"), "value with  blanks ");
    // The last numbered key lies in the second chunk, which shows that entries from there arrive
    // too.
    const std::string last = "Key" + std::to_string(n - 1);
    ASSERT_TRUE(table.Has(last.c_str()));
    EXPECT_EQ(*table.Find(last.c_str()), "value with  blanks ");
}

TEST(SymbolTableParser, DocumentsAndTheirStatuses) {
    struct Row {
        std::string bytes;
        InstallerStatus::Level level;
        const char* text;  // part of the status text
        // Also compared for failed loads, as lines outside the unknown element still become
        // entries. In the row with the b element the text is glued to x y, which defines a key x
        // beside A and gives 2.
        size_t entries;
    } rows[] = {
        {"", InstallerStatus::ERROR, "Expat: no element found at line 1 of \"dir\\Localization.xml\".", 0},
        {Document("A 1\nB &lt;b&gt;\n"), InstallerStatus::SUCCESS, "", 2},
        {"<localization/>", InstallerStatus::SUCCESS, "", 0},
        {"<localization></localization>", InstallerStatus::SUCCESS, "", 0},
        {"<other>\nA 1\n</other>", InstallerStatus::ERROR, "Unknown element \"other\"! (SymbolTableParser::EndElement)",
         0},
        {Document("A 1\n<b>x</b> y\n"), InstallerStatus::ERROR,
         "Unknown element \"b\"! (SymbolTableParser::EndElement)", 2},
        {Document("A 1\nA 2\nB 1\nB 2\n"), InstallerStatus::WARNING, "key \"B\"", 2},
        {Document("A 1\nA 2\n<x/>\n"), InstallerStatus::ERROR, "Unknown element \"x\"", 1},
    };
    for (const Row& row : rows) {
        // A new table for each row, so that the entry counts do not add up.
        SymbolTable table;
        InstallerStatus status = Parse(table, row.bytes);
        EXPECT_EQ(status.GetLevel(), row.level) << row.bytes;
        EXPECT_NE(status.GetMessage().find(row.text), std::string::npos) << status.GetMessage();
        EXPECT_EQ(table.Size(), row.entries) << row.bytes;
    }
}

// The status is ignored because the unknown element makes this load an error; what counts is that
// 1, 2 and 3 reach the same value.
TEST(SymbolTableParser, TextOfAChildElementIsGluedToTheRootText) {
    SymbolTable table;
    (void)Parse(table, Document("A 1<i>2</i>3\n"));
    EXPECT_EQ(*table.Find("A"), "123");
}

// Expat may deliver one line of text in several calls, split at entities, character references and
// CDATA sections. The parser therefore has to collect the text before it cuts it into lines.
TEST(SymbolTableParser, ValuesSplitIntoSeveralRunsAreReassembled) {
    SymbolTable table;
    EXPECT_EQ(Parse(table, Document("K a&amp;b&#x20AC;c<![CDATA[<d>]]>e\n")).GetLevel(), InstallerStatus::SUCCESS);
    // The expected literal is split after \xAC because the c that follows is a hexadecimal digit
    // and would be read as part of the escape.
    EXPECT_EQ(*table.Find("K"),
              "a&b\xE2\x82\xAC"
              "c<d>e");
}

// Makes the temporary folder the base path, so that plain names given to the loader resolve there,
// and clears the base path afterwards so that later tests do not inherit it.
class LoadTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(KFileSetBasePath(m_folder.Path().c_str())); }
    void TearDown() override {
        // Stays 0 in tests that never call MakeArchive, so there is nothing to close.
        if (m_archive) {
            (void)KFileCloseArchive(m_archive);
        }
        (void)KFileSetBasePath("");
    }
    void WriteLoose(const char* name, const std::string& text) {
        // Binary mode writes the line breaks unchanged, and the temporary stream closes the file
        // before the next statement.
        std::ofstream(m_folder.Join(name), std::ios::binary) << text;
    }
    // Writes the archive through a local handle, closes it to complete the file and opens it
    // again. Only the second handle goes into m_archive, for TearDown to close.
    void MakeArchive(const char* member, const std::string& text) {
        const std::string path = m_folder.Join("data.tnk");
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, member, text.size(), 0, &file));
        ASSERT_TRUE(KFileWriteFile(file, text.data(), uint32_t(text.size())));
        ASSERT_TRUE(KFileCloseFile(file));
        ASSERT_TRUE(KFileCloseArchive(archive));
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &m_archive));
    }

    TestSupport::TempFolder m_folder;
    ArchiveHandle m_archive = 0;
};

TEST_F(LoadTest, LooseFilesComeBeforeArchivedOnes) {
    MakeArchive("Localization.xml", Document("Where archive\n"));
    SymbolTable table;
    SymbolTableParser fromArchive(table, "localization", true);
    // Handle 0 names no particular archive, so the open archive is searched as well, and here it
    // holds the only copy.
    EXPECT_EQ(fromArchive.LoadFromArchive(0, "Localization.xml").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(*table.Find("Where"), "archive");

    WriteLoose("Localization.xml", Document("Where loose\n"));
    SymbolTableParser loose(table, "localization", true);
    // The table already has Where from the first load. A key from an earlier load is replaced with
    // SUCCESS, unlike a key repeated within one document.
    EXPECT_EQ(loose.LoadFromArchive(0, "Localization.xml").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(*table.Find("Where"), "loose");

    // Named with its archive, the archive's copy is read.
    SymbolTableParser named(table, "localization", true);
    EXPECT_EQ(named.LoadFromArchive(m_archive, "Localization.xml").GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(*table.Find("Where"), "archive");
}

// Takes the missing file through three ways of loading. Kept is defined beforehand to show that a
// load that finds no file leaves the table as it was.
TEST_F(LoadTest, MissingFiles) {
    SymbolTable table;
    table.Define("Kept", "yes");
    SymbolTableParser optional(table, "localization", true);
    // The last argument makes the file optional: its absence is a success without a message. The
    // same call with false below is an error.
    InstallerStatus status = optional.LoadNamed(0, "PageLocalization.xml", true);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(status.GetMessage(), "");
    EXPECT_TRUE(table.Has("Kept"));

    SymbolTableParser required(table, "localization", true);
    status = required.LoadNamed(0, "sub/Localization.xml", false);
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(status.GetMessage().find("sub\\Localization.xml"), std::string::npos) << status.GetMessage();
    EXPECT_NE(status.GetMessage().find("(TNKFile::OpenFromArchive)"), std::string::npos);
    EXPECT_TRUE(table.Has("Kept"));

    SymbolTableParser disk(table, "localization", true);
    status = disk.LoadFromFile(m_folder.Join("none.xml").c_str());
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(status.GetMessage().find("(InstallerFile::Open)"), std::string::npos);

    WriteLoose("p.xml", Document("P 1\n"));
    // With false as the last argument a successful load adds to the table, so Kept is still there
    // beside P.
    SymbolTableParser fromDisk(table, "localization", false);
    EXPECT_EQ(fromDisk.LoadFromFile(m_folder.Join("p.xml").c_str()).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_TRUE(table.Has("P"));
    EXPECT_TRUE(table.Has("Kept"));
}

// xmllint and our loader judge the same files alike: same verdict, and for malformed ones the
// same line for the first error.
TEST(XmlLintOracle, SameVerdictAndFirstErrorLine) {
    const char* data = getenv("HX_TEST_DATA");
    ASSERT_NE(data, nullptr);
    // Without xmllint there is nothing to compare with, so the test is skipped, except where CI is
    // set: there a missing tool fails the test and cannot go unnoticed.
    if (system("xmllint --version > /dev/null 2>&1") != 0) {
        if (getenv("CI")) {
            FAIL() << "xmllint is missing";
        }
        GTEST_SKIP() << "xmllint is missing";
    }
    const std::string folder = std::string(data) + "/Installer/xml";
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr);
    int files = 0;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        // The length is tested first because size() - 4 would wrap around for the entry "." and
        // make substr throw.
        if (name.size() < 4 || name.substr(name.size() - 4) != ".xml") {
            continue;
        }
        ++files;
        const std::string path = folder + "/" + name;
        std::string output;
        // xmllint reports errors on its error stream, so 2>&1 brings them into the pipe. The
        // quotes keep a path with blanks in one piece.
        FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        char line[512];
        // A line longer than the buffer arrives in pieces, and appending them restores it.
        while (fgets(line, sizeof(line), pipe)) {
            output += line;
        }
        const bool lintOk = pclose(pipe) == 0;

        // The root name plays no part in well-formedness: take whatever root the file has.
        class Any : public XMLParser {
            // The callbacks accept everything, so a failure below comes from reading or parsing
            // the file and not from its element names.
            InstallerStatus StartDocument() override { return {}; }
            InstallerStatus StartElement(const char*, const char**) override { return {}; }
            InstallerStatus CharacterData(const char*, int) override { return {}; }
            InstallerStatus EndElement(const char*) override { return {}; }
            InstallerStatus EndDocument() override { return {}; }
        } parser;
        InstallerStatus status = parser.LoadFromFile(path.c_str());
        EXPECT_EQ(lintOk, !status.IsFailure()) << name << ": " << output << " / " << status.GetMessage();
        if (!lintOk && status.IsFailure()) {
            std::smatch lint, ours;
            // The search stops at its first match, which is the first error: from ":12: parser
            // error" it takes 12.
            ASSERT_TRUE(std::regex_search(output, lint, std::regex(":([0-9]+): parser error"))) << output;
            // Needs a variable of its own, because the match refers to the characters of the
            // string it searched and is still used below.
            const std::string message = status.GetMessage();
            ASSERT_TRUE(std::regex_search(message, ours, std::regex("at line ([0-9]+) of"))) << message;
            EXPECT_EQ(lint[1], ours[1]) << name << ": " << output << " / " << message;
        }
    }
    closedir(dir);
    // Guards against a wrong or nearly empty folder, with which the loop would pass without
    // comparing anything.
    EXPECT_GE(files, 8);
}

}  // namespace
