/*
 * Runs the HTML install log through open, add, write and read cycles in a temporary folder and
 * compares the resulting text. The log, its templates, the product data, the folders and the patch
 * versions are process-wide, so the fixture sets them before a test and puts them back afterwards.
 * WriteRun carries one whole run, and a test that calls it twice sees how a new run joins the file
 * left by the last one. Other cases start from a file the log must not continue, from a symbolic
 * link, or from template pieces placed beside the program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Application/InstallLog.h"
#include "Services/InstallLocation.h"
#include "Application/MediaFiles.h"
#include "Services/TextUtils.h"
#include "Patching/PatchCommand.h"
#include "Services/SymbolTable.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

struct InstallLogTest : testing::Test {
    TestSupport::TempFolder temp;
    std::string path = temp.Join("Install Log.html");

    // The program folder is the temporary folder, so template pieces are looked for where a test
    // can put them. Resetting the templates first keeps pieces of an earlier test out of this one.
    void SetUp() override {
        InstallLog::ResetTemplates();
        SetProgramFolder("Z:" + ToBackslashes(temp.Path()));
        ::InstallerProductData.Define("ProductName", "Kelmspire <II> & \"Co\"");
        ::InstallerProductData.Define("LogFileName", "Install Log");
        ::InstallerLocalization.Define("Warning", "Warning");
        ::InstallerLocalization.Define("Error", "Error");
        SetInstallFolder("Z:" + ToBackslashes(temp.Path()));
    }
    void TearDown() override {
        InstallLog::ResetTemplates();
        SetProgramFolder("");
        ::InstallerProductData.Clear();
        ::InstallerLocalization.Clear();
        SetInstallFolder(std::string());
        // The template test expects empty version spans, so versions set by another test must not
        // outlive it.
        GetPatchProcessValues().sourceVersion.clear();
        GetPatchProcessValues().targetVersion.clear();
    }
    // Open comes first because it takes in the file already at the path, and Reset comes last so
    // that the next call begins a run of its own. Open has to succeed even when the existing file
    // is missing or unusable.
    std::string WriteRun(const std::vector<InstallerStatus>& statuses) {
        EXPECT_FALSE(InstallLog::Open(path).IsFailure());
        for (const InstallerStatus& status : statuses)
            InstallLog::AddStatus(status);
        EXPECT_FALSE(InstallLog::Write(path).IsFailure());
        InstallLog::Reset();
        return TestSupport::ReadWholeFile(path);
    }
};

TEST_F(InstallLogTest, TheFileNameComesFromTheProductData) {
    EXPECT_EQ(InstallLog::ComputeFileName(), ReplaceChar(GetInstallFolder(), '\\', '/') + "/Install Log.html");
    ::InstallerProductData.Clear();
    // Without a LogFileName there is no name at all, not a folder followed by a bare extension.
    EXPECT_EQ(InstallLog::ComputeFileName(), "");
}

TEST_F(InstallLogTest, StatusesBecomeEscapedLinesAndRunsStackNewestFirst) {
    GetPatchProcessValues().sourceVersion = "1.0<script>";
    GetPatchProcessValues().targetVersion = "1.1&";
    // Five statuses give four lines: the empty message leaves none. Warnings and errors get their
    // localized word in front, messages and cancels do not.
    const std::string first =
        WriteRun({InstallerStatus::Warning("a <b> & \"c\""), InstallerStatus::Error("it's bad"),
                  InstallerStatus::Message("plain"), InstallerStatus::Message(""), InstallerStatus::Cancel("stopped")});
    const std::string block =
        "<h2>Kelmspire &lt;II&gt; &amp; &quot;Co&quot; (<span class=\"ver\">1.0&lt;script&gt;</span> - "
        "<span class=\"ver\">1.1&amp;</span>)</h2>\r\n<pre>\r\n"
        "Warning: a &lt;b&gt; &amp; &quot;c&quot;\r\nError: it's bad\r\nplain\r\nstopped\r\n</pre>\r\n";
    EXPECT_NE(first.find("<title>Install Log</title>"), std::string::npos) << first;
    // Matching from the body tag to the closing tags proves that the block is the only entry after
    // one run.
    EXPECT_NE(first.find("<body>\r\n" + block + "</body>\r\n</html>\r\n"), std::string::npos) << first;
    const std::string second = WriteRun({InstallerStatus::Message("second run")});
    const size_t newer = second.find("second run");
    const size_t older = second.find("Warning: a");
    // npos is the largest size_t, so if the older text were lost the less-than check below would
    // still pass; both positions are asserted first.
    ASSERT_NE(newer, std::string::npos);
    ASSERT_NE(older, std::string::npos);
    EXPECT_LT(newer, older);
    // Starting at offset 1 skips a tag at the very start of the file. A hit would mean the old
    // document was put whole inside the new one instead of only its entries.
    EXPECT_EQ(second.find("<html>", 1), std::string::npos);
}

TEST_F(InstallLogTest, AForeignDamagedOrTooLargeLogIsStartedAfresh) {
    const std::string header = WriteRun({InstallerStatus::Message("first")}).substr(0, 10);
    const std::string whole = TestSupport::ReadWholeFile(path);
    struct Row {
        const char* what;
        std::string content;
    };
    // Cutting 4 characters leaves the file ending in "</htm", so the footer no longer matches. The
    // last row keeps start and end intact and puts kMaxExistingSize blanks before the final 20
    // characters, so size alone rules it out.
    const Row rows[] = {
        {"a foreign file", std::string(2000, 'x')},
        {"a log cut short", whole.substr(0, whole.size() - 4)},
        {"a log of 256 KiB", whole.substr(0, whole.size() - 20) + std::string(InstallLog::kMaxExistingSize, ' ') +
                                 whole.substr(whole.size() - 20)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before WriteRun opens the log.
        std::ofstream(path, std::ios::binary) << row.content;
        const std::string log = WriteRun({InstallerStatus::Message("fresh")});
        EXPECT_EQ(log.compare(0, header.size(), header), 0);
        EXPECT_NE(log.find("fresh"), std::string::npos);
        EXPECT_EQ(log.find("first"), std::string::npos);
        EXPECT_EQ(log.find("xxxx"), std::string::npos);
    }
}

TEST_F(InstallLogTest, ALogThatIsALinkToAnotherPlaceIsNotWrittenThroughIt) {
    const std::string elsewhere = temp.Join("elsewhere.txt");
    std::ofstream(elsewhere, std::ios::binary) << "the user's own";
    fs::create_symlink(elsewhere, path);
    (void)InstallLog::Open(path);
    InstallLog::AddStatus(InstallerStatus::Message("a run"));
    // The refusal has to come from Write; what Open returns for a link is left open here.
    const InstallerStatus written = InstallLog::Write(path);
    EXPECT_EQ(written.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(written.Text().find("is a link"), std::string::npos) << written.Text();
    EXPECT_EQ(TestSupport::ReadWholeFile(elsewhere), "the user's own");
    // The link itself must survive too: replacing it with a regular file would also leave the
    // target unchanged.
    EXPECT_TRUE(fs::is_symlink(path));
}

TEST_F(InstallLogTest, TemplatePiecesBesideTheProgramAreUsed) {
    fs::create_directories(temp.Join("InstallLogTemplate"));
    const std::pair<const char*, const char*> pieces[] = {
        {"BaseHeader.html", "<!DOCTYPE html><html><head><title>L</title></head><body>\n"},
        {"EntryStartToTitle.html", "<section><h1>"},
        {"EntryTitleToContent.html", "</h1><ul>\n"},
        {"EntryContentToEnd.html", "</ul></section>\n"},
        {"BaseFooter.html", "</body></html>\n"},
    };
    for (const auto& [name, text] : pieces)
        std::ofstream(temp.Join("InstallLogTemplate/") + name) << text;
    const std::string log = WriteRun({InstallerStatus::Message("one")});
    // The pieces appear in the order header, entry start, title, content, entry end, footer. Their
    // own "\n" endings stay as they are, while the status line still ends in "\r\n".
    EXPECT_EQ(log,
              "<!DOCTYPE html><html><head><title>L</title></head><body>\n<section><h1>Kelmspire &lt;II&gt; &amp; "
              "&quot;Co&quot; (<span class=\"ver\"></span> - <span class=\"ver\"></span>)</h1><ul>\none\r\n"
              "</ul></section>\n</body></html>\n");
}

}  // namespace
