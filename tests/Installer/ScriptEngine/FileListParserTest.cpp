/*
 * Feeds small XML file lists to the file list parser and compares what comes out: the operations
 * in order, printed one per line, and the level and text of the merged status. Most cases are rows
 * of a table run by one loop, and a trace names the row that fails. The parser reads and changes
 * global tables of symbols, product data and opened archives, so a test must set these before it
 * loads a script and reset them between scripts that could affect each other. The last test
 * compares whole scripts with stored dumps instead of literals.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Services/InstallerState.h"
#include "ScriptDump.h"
#include "ScriptEngine/FileListParser.h"
#include "Services/SymbolTable.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

using TestSupport::DumpScript;

namespace {

// Clears global state on both sides of a test. InstallerState is not touched here, so a test that
// leaves archives on its stack has to pop them itself.
class FileListParserTest : public ::testing::Test {
protected:
    // The expected messages are written for an empty localization table: ContactTechSupport stands
    // in them verbatim, in its angle brackets.
    void SetUp() override {
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        Symbols.Clear();
    }
    // Removes the registry key and the symbols that tests define, because other fixtures in the
    // same process share these tables.
    void TearDown() override {
        InstallerProductData.Clear();
        Symbols.Clear();
    }
};

const char* const kWarnCopy =
    "The <copy> and <extract> tags are deprecated. (Used on line 2 of the installer file list.) "
    "<ContactTechSupport> (FileListParser::SynthesizeCopyOp)";
// A move is warned about once, although it gives four or six operations, and the copy warning is
// not added to it. The rule of one leading newline holds here too.
const char* const kWarnMove =
    "The <move> tag is deprecated. (Used on line 2 of the installer file list.) <ContactTechSupport> "
    "(FileListParser::SynthesizeMoveOp)";

// Each script is wrapped in a `then` root, which appends nothing; the move and copy rows start on
// line 2.
TEST_F(FileListParserTest, ElementsConditionsAndTheOperationsTheyGive) {
    struct Row {
        const char* what;
        const char* body;
        // The conditions that hold while the script loads. A name that is not listed counts as
        // false, which is why a false form on Missing comes out true.
        std::vector<const char*> conditions;
        // The operations in the order they were appended, one per line, with their attributes as
        // name="value". An empty string demands that nothing was appended.
        const char* listing;
        InstallerStatus::Level level;
        // Compared as a whole, including the final newline that some messages carry, so a second
        // message merged into the status fails the row.
        const char* text;
    };
    // An if starts from false and folds its attributes in from left to right. With A set, an
    // and-form alone gives false and true, which is false, so nothing is listed. With A unset,
    // true_condition gives false, then or_false_condition9 on the unset Missing gives true, and
    // false or true lets Warn through. With A and B set, and_false_condition2 on B turns true into
    // false. An else counts only where the enclosing content is live: inside a false outer if,
    // neither branch of an inner one gives operations.
    const Row rows[] = {
        // if, then, else
        {"a false if skips its content",
         "<if true_condition='A'><repack to='x'/></if><warn/>",
         {},
         "Warn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"a true if keeps it",
         "<if true_condition='A'><then><repack to='x'/></then></if><warn/>",
         {"A"},
         "Repack to=\"x\"\nWarn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"else holds the false branch",
         "<if true_condition='A'><repack to='a'/><else><repack to='b'/></else></if>",
         {},
         "Repack to=\"b\"\n",
         InstallerStatus::SUCCESS,
         ""},
        {"else is skipped when the if holds",
         "<if true_condition='A'><repack to='a'/><else><repack to='b'/></else></if><warn/>",
         {"A"},
         "Repack to=\"a\"\nWarn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"a symbol names the condition",
         "<replace symbol='Lang' with='deDE'/><if true_condition='{Lang}'><warn/></if>",
         {"deDE"},
         "Warn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"an and-form alone is false",
         "<if and_true_condition='A'><warn/></if>",
         {"A"},
         "",
         InstallerStatus::SUCCESS,
         ""},
        {"and_false of a set condition makes it false",
         "<if true_condition='A' and_false_condition2='B'><warn/></if>",
         {"A", "B"},
         "",
         InstallerStatus::SUCCESS,
         ""},
        {"or-forms combine left to right",
         "<if true_condition='A' or_false_condition9='Missing'><warn/></if>",
         {},
         "Warn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"a true if inside a false one skips, its else too",
         "<if true_condition='A'><if true_condition='B'><warn/><else><flunk/></else></if></if><log/>",
         {"B"},
         "Installer::Log\n",
         InstallerStatus::SUCCESS,
         ""},
        {"an empty else changes nothing",
         "<if true_condition='A'><warn/><else/></if>",
         {"A"},
         "Warn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"a stray else skips exactly its content",
         "<warn/><else><repack/></else><flunk/>",
         {},
         "Warn\nFlunk\n",
         InstallerStatus::SUCCESS,
         ""},
        {"an unknown if attribute fails and skips the level",
         "<if Bogus='A'><warn/></if><flunk/>",
         {"A"},
         "Flunk\n",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"Bogus\". (AttributeParser::Parse)"},
        // datasets
        {"a named dataset skips",
         "<dataset name='hd'><warn/></dataset><flunk/>",
         {},
         "Flunk\n",
         InstallerStatus::SUCCESS,
         ""},
        {"a dataset without a name does not", "<dataset><warn/></dataset>", {}, "Warn\n", InstallerStatus::SUCCESS, ""},
        {"a dataset with a bad attribute skips its own content only",
         "<dataset><dataset size='1'><warn/></dataset><flunk/></dataset>",
         {},
         "Flunk\n",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"size\". (AttributeParser::Parse)"},
        // replace
        {"replace expands its value at once and later ifs see it",
         "<replace symbol='Y' with='v'/><replace symbol='X' with='{Y}'/><replace symbol='Y' with='w'/>"
         "<if true_condition='{X}'><warn/></if>",
         {"v"},
         "Warn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"replace inside a false if changes nothing",
         "<replace symbol='X' with='v'/><if true_condition='No'><replace symbol='X' with='w'/></if>"
         "<if true_condition='{X}'><warn/></if>",
         {"v"},
         "Warn\n",
         InstallerStatus::SUCCESS,
         ""},
        {"replace without a symbol",
         "<replace with='v'/><warn/>",
         {},
         "Warn\n",
         InstallerStatus::ERROR,
         "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol)\n"},
        {"replace with an unknown attribute",
         "<replace symbol='X' as='v'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"as\". (AttributeParser::Parse)"},
        // copy, extract, move
        {"copy gives three operations",
         "\n<copy from='a.txt' to='b.txt' size='10' type_and_creator='TEXTttxt' conflict='replace' uninstall='skip'/>",
         {},
         "OpenRepackTarget type=\"file\" conflict=\"replace\" uninstall=\"skip\" "
         "options=\"type_and_creator/TEXTttxt\"\n"
         "Repack input0=\"a.txt\" to=\"b.txt\" size=\"10\"\nCloseRepackTarget\n",
         InstallerStatus::WARNING,
         kWarnCopy},
        {"extract takes input0 and only what is given",
         "\n<extract input0='{P}a' to='b'/>",
         {},
         "OpenRepackTarget type=\"file\"\nRepack input0=\"{P}a\" to=\"b\"\nCloseRepackTarget\n",
         InstallerStatus::WARNING,
         kWarnCopy},
        {"copy inside a false if warns and gives nothing",
         "\n<if true_condition='No'><copy from='a' to='b'/></if>",
         {},
         "",
         InstallerStatus::WARNING,
         kWarnCopy},
        {"copy with an unknown attribute gives nothing",
         "\n<copy from='a' mode='x'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"mode\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
        {"move gives four operations",
         "\n<move from='old.dat' to='new.dat'/>",
         {},
         "DeleteFile type=\"file\" path=\"old.dat\" __use_source_path__=\"1\"\nOpenRepackTarget type=\"file\"\n"
         "Repack input0=\"old.dat\" to=\"new.dat\" size=\"1?\"\nCloseRepackTarget\n",
         InstallerStatus::WARNING,
         kWarnMove},
        {"an optional move gives six",
         "\n<move from='old.dat' to='new.dat' optional='1'/>",
         {},
         "DeleteFile type=\"file\" path=\"old.dat\" optional=\"1\" __use_source_path__=\"1\"\n"
         "OpenRepackTarget type=\"file\"\nBeginNonfatal\nRepack input0=\"old.dat\" to=\"new.dat\" size=\"1?\"\n"
         "EndNonfatal\nCloseRepackTarget\n",
         InstallerStatus::WARNING,
         kWarnMove},
        {"optional 0 is not optional",
         "\n<move from='a' to='b' optional='0'/>",
         {},
         "DeleteFile type=\"file\" path=\"a\" optional=\"0\" __use_source_path__=\"1\"\nOpenRepackTarget "
         "type=\"file\"\n"
         "Repack input0=\"a\" to=\"b\" size=\"1?\"\nCloseRepackTarget\n",
         InstallerStatus::WARNING,
         kWarnMove},
        {"move with an unknown attribute gives nothing",
         "\n<move from='a' into='b'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"into\". <ContactTechSupport> (FileListParser::SynthesizeMoveOp)"},
        // paths that would leave their folder
        {"copy from a parent folder is refused",
         "\n<copy from='..\\..\\boot.ini' to='b'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "The path \"..\\..\\boot.ini\" of a <copy> element leaves its folder. <ContactTechSupport> (CheckScriptPath)"},
        {"move to a name Windows shortens to .. is refused",
         "\n<move from='a' to='x/.. /y'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "The path \"x/.. /y\" of a <move> element leaves its folder. <ContactTechSupport> (CheckScriptPath)"},
        {"reuse_archive out of the install folder is refused",
         "<reuse_archive path='../Other/Data.tnk'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "The path \"../Other/Data.tnk\" of a <reuse_archive> element leaves its folder. <ContactTechSupport> "
         "(CheckScriptPath)"},
        {"reuse_archive with a drive is refused",
         "<reuse_archive path='C:\\Windows\\a.tnk'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "The path \"C:\\Windows\\a.tnk\" of a <reuse_archive> element leaves its folder. <ContactTechSupport> "
         "(CheckScriptPath)"},
        {"reuse_archive without a path",
         "<reuse_archive/>",
         {},
         "",
         InstallerStatus::ERROR,
         "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive)\n"},
        {"reuse_archive with an unknown attribute",
         "<reuse_archive path='a.tnk' name='b'/>",
         {},
         "",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"name\". (AttributeParser::Parse)"},
        // blocks and elements
        {"blocks open and close",
         "<target location='user'><source location='root'><base path='p'><disc name='1'><archive path='a.tnk'>"
         "<repack_into type='file'><nonfatal><repack/></nonfatal></repack_into></archive></disc></base></source>"
         "</target>",
         {},
         "OpenTargetPath location=\"user\"\nOpenSourcePath location=\"root\"\nOpenBasePath path=\"p\"\n"
         "RequestCD name=\"1\"\nOpenArchive path=\"a.tnk\"\nOpenRepackTarget type=\"file\"\nBeginNonfatal\nRepack\n"
         "EndNonfatal\nCloseRepackTarget\nCloseArchive\nCloseCD\nCloseBasePath\nCloseSourcePath\nCloseTargetPath\n",
         InstallerStatus::SUCCESS,
         ""},
        {"an unknown element fails both tags, its neighbours are made",
         "<warn/><bogus><flunk/></bogus><log/>",
         {},
         "Warn\nFlunk\nInstaller::Log\n",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"},
        {"element names are case-sensitive",
         "<Warn/>",
         {},
         "",
         InstallerStatus::ERROR,
         "Unrecognized attribute \"Warn\". (AttributeParser::Parse)"},
    };
    // The checks are EXPECT, so a failing row does not stop the ones after it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // SetUp runs once for the whole table. Without this, Lang, X or Y defined by one row would
        // still be expanded in a later one.
        Symbols.Clear();
        // XML allows one root element, while many bodies have several elements side by side. No
        // newline is put before the body, so the line numbers in the messages depend on the body
        // alone.
        TestSupport::ScriptDump dump = DumpScript(std::string("<then>") + row.body + "</then>", row.conditions);
        // Checked for failing rows too, because loading goes on after an error: the row with the
        // unknown element still lists Warn, Flunk and Installer::Log.
        EXPECT_EQ(dump.listing, row.listing);
        EXPECT_EQ(dump.status.GetLevel(), row.level);
        EXPECT_EQ(dump.status.GetMessage(), row.text);
    }
}

// A value that names itself twice doubles with every replace; one that names a long value many
// times grows as fast at once. Both stop at 64 KiB with an error, and the symbol keeps the last
// value that fitted.
TEST_F(FileListParserTest, AReplacedValueIsBounded) {
    // The seed value is 16 characters long, which makes the doublings below land exactly on the
    // limit.
    std::string doubling = "<replace symbol='X' with='0123456789abcdef'/>";
    // The length goes 16, 32, 64 and so on up to 65536 after twelve rounds. That last value must
    // be accepted, so the limit is inclusive and one more doubling is the first to exceed it.
    for (int i = 0; i < 12; ++i)
        doubling += "<replace symbol='X' with='{X}{X}'/>";  // 16 bytes times 2^12: exactly 64 KiB
    // The attribute itself takes just 15000 characters, but with X at 65536 bytes it would expand
    // to 327680000 bytes. The bound therefore has to apply to the expanded value, not to the text
    // in the script.
    std::string many;
    for (int i = 0; i < 5000; ++i)
        many += "{X}";
    // A format for snprintf: the symbol of the row takes the place of %s.
    const std::string tooLong = "The value of the symbol \"%s\" would be longer than 65536 bytes. <ContactTechSupport> "
                                "(FileListParser::CreateSymbol)\n";
    struct Row {
        const char* what;
        // The one replace that goes over the limit, placed after the doublings that fill X.
        std::string last;
        // The symbol being defined, which the message must name. In the second row this is Y,
        // although X supplies the long value.
        const char* symbol;
    } rows[] = {
        {"one doubling more", "<replace symbol='X' with='{X}{X}'/>", "X"},
        {"one value named many times", "<replace symbol='Y' with='" + many + "'/>", "Y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // X has to start undefined, or the second row would begin with the long value left by the
        // first.
        Symbols.Clear();
        TestSupport::ScriptDump dump = DumpScript("<then>" + doubling + row.last + "</then>");
        EXPECT_EQ(dump.status.GetLevel(), InstallerStatus::ERROR);
        // Ample for the message with a one-letter symbol. A much longer name would be cut off by
        // snprintf and the comparison would then fail.
        char expected[300];
        std::snprintf(expected, sizeof(expected), tooLong.c_str(), row.symbol);
        EXPECT_EQ(dump.status.GetMessage(), expected);
        // X is checked in both rows. In the first its own replacement was refused, so it keeps
        // 65536 bytes and does not become empty or truncated; in the second the refused symbol is
        // Y and X must be unchanged.
        EXPECT_EQ(Symbols.Expand("{X}").size(), 65536u) << "the last value that fitted";
    }
}

// Two things decide what is added before FinishInstall: the Win32 condition, and whether the
// product data already holds BaseUninstallRegistryKey.
TEST_F(FileListParserTest, TheEndOfInstallAddsTheUninstallDataOnWindows) {
    // The product attribute is expected on both operations that open the install, BeginInstall and
    // OpenPass.
    const std::string script = "<install product='KM2'><warn/></install>";
    EXPECT_EQ(DumpScript(script, {"Win32"}).listing,
              "BeginInstall product=\"KM2\"\nOpenPass product=\"KM2\"\nWarn\nOpenTargetPath location=\"uninstall\"\n"
              "CreateUninstallData path=\"Uninstall.xml\"\nCloseTargetPath\nFinishInstall\n");
    // The same script without Win32 loses the three uninstall operations and nothing else.
    EXPECT_EQ(DumpScript(script).listing,
              "BeginInstall product=\"KM2\"\nOpenPass product=\"KM2\"\nWarn\nFinishInstall\n");

    // From here on the key is defined, which turns CreateUninstallData into UpdateUninstallData.
    // It must come after the two dumps above, since it stays in the global product data until
    // TearDown.
    InstallerProductData.Define("BaseUninstallRegistryKey", "Kelmspire");
    TestSupport::ScriptDump update = DumpScript(script, {"Win32"});
    // The same seven operations as in the first dump, with one of them exchanged: an update that
    // came in addition to the creation would give eight.
    EXPECT_EQ(update.count, 7u);
    // The newlines on both sides make this match a complete line, so further attributes on the
    // operation would fail it.
    EXPECT_NE(update.listing.find("\nUpdateUninstallData path=\"Uninstall.xml\"\n"), std::string::npos)
        << update.listing;

    // A multipass install gets no uninstall operations, although Win32 holds and the key is still
    // defined. Its OpenPass comes from the pass element and carries the number given there.
    EXPECT_EQ(DumpScript("<multipass_install><pass number='1'><warn/></pass></multipass_install>", {"Win32"}).listing,
              "BeginInstall\nOpenPass number=\"1\"\nWarn\nFinishInstall\n");
}

// A class without a factory, or a factory that makes nothing without saying why, is an ERROR
// with the line; a factory's own failure is passed on, and an operation it made is kept.
TEST_F(FileListParserTest, OperationsThatCannotBeMade) {
    // Holds just three classes. The log element maps to Installer::Log, which is not among them
    // and so stands for the class without a factory.
    OperationFactories factories;
    // Leaves the output pointer empty and reports no problem, so the parser has to supply the
    // error itself.
    factories.Register("Warn", [](const char**, std::unique_ptr<FileOperation>&) { return InstallerStatus(); });
    // Makes nothing either, but says why. The parser must pass on this warning as it is and not
    // raise it to its own error.
    factories.Register(
        "Flunk", [](const char**, std::unique_ptr<FileOperation>&) { return InstallerStatus::Warning("no flunk"); });
    // Makes a real recording operation and then reports an error along with it. The result of Find
    // is called directly, so the recording factories must have an entry for Repack.
    factories.Register("Repack", [](const char** attributes, std::unique_ptr<FileOperation>& out) {
        InstallerStatus made = (*TestSupport::RecordingFactories().Find("Repack"))(attributes, out);
        return made.Merge(InstallerStatus::Error("bad size"));
    });
    struct Row {
        const char* body;
        InstallerStatus::Level level;
        const char* text;
        // The operations in the list after loading: 1 just for Repack, whose factory filled the
        // output pointer before it reported the error.
        size_t count;
    };
    const Row rows[] = {
        {"<then>\n\n<log/></then>", InstallerStatus::ERROR,
         "Unknown XML parse error on line 3. <ContactTechSupport> (FileListParser::CreateOp)", 0},
        {"<then>\n<warn/></then>", InstallerStatus::ERROR,
         "Unknown XML parse error on line 2. <ContactTechSupport> (FileListParser::CreateOp)", 0},
        {"<then><flunk/></then>", InstallerStatus::WARNING, "no flunk", 0},
        {"<then><repack/></then>", InstallerStatus::ERROR, "bad size", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.body);
        // A new list for each row, so the count starts from zero. It is declared before the parser
        // that appends to it and therefore outlives it.
        OperationList operations;
        FileListParser parser(operations, factories);
        // Serves the script from memory. Read goes on from where the previous call stopped and
        // does not look at the end of the text, so the reader must not ask for more bytes in total
        // than GetSize reports.
        struct Source : XMLParser::Source {
            std::string text;
            size_t at = 0;
            int64_t GetSize() override { return int64_t(text.size()); }
            bool Read(void* buffer, uint32_t size) override {
                memcpy(buffer, text.data() + at, size);
                at += size;
                return true;
            }
        } source;
        // The text must be in place before InternalLoad, which takes the size and the bytes from
        // this object.
        source.text = row.body;
        InstallerStatus status = parser.InternalLoad(source, "InstallerFileList.xml");
        EXPECT_EQ(status.GetLevel(), row.level);
        EXPECT_EQ(status.GetMessage(), row.text);
        EXPECT_EQ(operations.Size(), row.count);
    }
}

// Follows the archive sequence number and the archive stack separately, because a missing archive
// affects one and not the other.
TEST_F(FileListParserTest, ReuseArchivePushesTheArchiveItOpens) {
    TestSupport::TempFolder folder;
    ArchiveHandle made = 0;
    ASSERT_TRUE(KFileCreateArchive(folder.Join("Data.tnk").c_str(), 0, 0, &made, nullptr));
    // The archive must exist on disk and be closed before the script opens it again by its path.
    ASSERT_TRUE(KFileCloseArchive(made));
    // The path of reuse_archive is relative to the install folder, so this symbol makes Data.tnk
    // resolve to the file just created.
    Symbols.Define("OriginalInstallPath", folder.Path());

    // The sequence belongs to the global InstallerState, and earlier tests may have advanced it,
    // so the checks compare with this value and not with fixed numbers.
    const uint32_t before = InstallerState.GetArchiveSequence();
    // An archive that is not there is no error and is not pushed, yet it uses up a sequence
    // number: before becomes before + 1.
    TestSupport::ScriptDump dump = DumpScript("<then><reuse_archive path='Missing.tnk'/></then>");
    EXPECT_EQ(dump.status.GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_TRUE(InstallerState.GetArchiveStack().empty());
    EXPECT_EQ(InstallerState.GetArchiveSequence(), before + 1);

    // The first element opens and pushes the archive. The second sits in a false if and must
    // neither push nor take a number, so the sequence ends at before + 2 and the stack holds one
    // entry.
    dump = DumpScript(
        "<then><reuse_archive path='Data.tnk'/><if true_condition='No'><reuse_archive path='Data.tnk'/></if></then>");
    EXPECT_EQ(dump.status.GetLevel(), InstallerStatus::SUCCESS) << dump.status.GetMessage();
    ASSERT_EQ(InstallerState.GetArchiveStack().size(), 1u);
    EXPECT_EQ(InstallerState.GetArchiveSequence(), before + 2);
    // Empties the global stack for later tests while the temporary folder still exists.
    EXPECT_EQ(InstallerState.PopAllArchives().GetLevel(), InstallerStatus::SUCCESS);
}

// The golden scripts under tests/data/Installer/scripts: NAME.xml gives NAME.dump under the
// conditions named on the dump's first line. HX_UPDATE_GOLDEN=1 writes the dumps anew.
TEST_F(FileListParserTest, GoldenScripts) {
    // The variable must name the test data folder. The assertion stops the test when it is unset,
    // because building a string from a null pointer is undefined.
    const char* data = getenv("HX_TEST_DATA");
    ASSERT_NE(data, nullptr);
    const std::string folder = std::string(data) + "/Installer/scripts/";
    const struct {
        // The file name without its extension, used for both the script and its dump. The name
        // "patch" also selects the product data below.
        const char* name;
        const char* locale;  // the product's locale code, a condition too
        std::vector<const char*> conditions;
    } scripts[] = {
        {"retail-install", "enUS", {"Win32", "IsAdmin", "EnoughRAM", "enUS"}},
        {"retail-install-german", "deDE", {"Win32", "deDE"}},
        {"patch", "enUS", {"Win32"}},
        {"multipass", "enUS", {"Win32", "EnoughRAM"}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.name);
        // Opened in binary mode, like the dumps, so line ends are not translated and the
        // comparison is byte for byte.
        std::ifstream in(folder + script.name + ".xml", std::ios::binary);
        ASSERT_TRUE(in);
        std::stringstream text;
        text << in.rdbuf();
        // A patch updates the uninstall data of the install it patches.
        InstallerProductData.Clear();
        // The key makes the end of the install update the uninstall data instead of creating it.
        // Since the table is cleared in every round, the key does not carry over from patch to
        // multipass.
        if (strcmp(script.name, "patch") == 0) {
            InstallerProductData.Define("BaseUninstallRegistryKey", "Kelmspire II");
        }
        // Defined before the script loads, so that its replacements and conditions can refer to
        // the locale.
        Symbols.Define("ProductLocaleCode", script.locale);
        // The dump opens with two lines, for example "locale: enUS" and "conditions: Win32
        // EnoughRAM". They are compared too, so changing the locale or the conditions in the table
        // means writing the dump anew.
        std::string dump = std::string("locale: ") + script.locale + "\nconditions:";
        for (const char* name : script.conditions) {
            dump += std::string(" ") + name;
        }
        dump += "\n" + TestSupport::FormatDump(DumpScript(text.str(), script.conditions));
        const std::string goldenPath = folder + script.name + ".dump";
        // The variable just has to be set: its value is not looked at, so 0 also rewrites the
        // dumps. The temporary stream is closed at the end of the statement, and the read below
        // then sees the complete new file.
        if (getenv("HX_UPDATE_GOLDEN")) {
            std::ofstream(goldenPath, std::ios::binary) << dump;
        }
        std::ifstream golden(goldenPath, std::ios::binary);
        // Without a stored dump the test stops here, so a new script needs one run in update mode
        // first.
        ASSERT_TRUE(golden) << goldenPath;
        std::stringstream expected;
        expected << golden.rdbuf();
        EXPECT_EQ(dump, expected.str());
    }
}

}  // namespace
