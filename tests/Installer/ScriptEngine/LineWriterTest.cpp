/*
 * Tests the buffered text writer by watching which writes actually reach the disk. A layer on the
 * file stack notes the size of each write and can make writes fail, so the tests see when the
 * buffer is flushed, what Close still has to write and how a failed flush is remembered. The last
 * test cuts the power at successive points of a longer output and checks the file after the runs
 * that reported success. The layer's record is static, so SetUp clears it before each test and a
 * test clears it again between its own parts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Services/TextUtils.h"
#include "ScriptEngine/LineWriter.h"
#include "Services/SymbolTable.h"
#include "Support/FileLayer.h"
#include "Support/PowerLoss.h"
#include "Support/TempFolder.h"

namespace {

// Records the size of every write to the disk, and fails them while failing is set.
struct WriteSpy {
    static std::vector<uint32_t> sizes;
    static bool failing;
    static void Push() {
        static const bool pushed =
            (TestSupport::PushFileLayer({{File::kOpWriteToOffset, &WriteToOffset}, {File::kOpWrite, &Write}}), true);
        (void)pushed;
    }
    // The size is noted before the failure is decided, so a write that is made to fail counts as
    // well.
    static bool Record(File::Layer* layer, File::OpParams* p, File::Operation op) {
        sizes.push_back(p->count);
        return !failing && layer->below->ops[op](layer->below, p);
    }
    static bool WriteToOffset(File::Layer* l, File::OpParams* p) { return Record(l, p, File::kOpWriteToOffset); }
    static bool Write(File::Layer* l, File::OpParams* p) { return Record(l, p, File::kOpWrite); }
};
std::vector<uint32_t> WriteSpy::sizes;
bool WriteSpy::failing = false;

class LineWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteSpy::Push();
        WriteSpy::sizes.clear();
        WriteSpy::failing = false;
        InstallerLocalization.Clear();
    }
    void TearDown() override { WriteSpy::failing = false; }
    std::string Path(const char* name) const { return m_folder.Join(name); }
    std::string ReadBack(const char* name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    TestSupport::TempFolder m_folder;
};

// Bytes reach the file only once 4096 or more are buffered, and at Close.
TEST_F(LineWriterTest, FlushCounts) {
    struct Row {
        const char* what;
        std::vector<size_t> writes;         // Write calls of that many bytes
        std::vector<uint32_t> beforeClose;  // the disk writes they make
        std::vector<uint32_t> all;          // and with Close
    };
    // For the gathered writes, four times 1000 is still below 4096. The fifth brings the buffer to
    // 5000, which goes down whole, and the last 10 bytes wait for Close.
    const Row rows[] = {
        {"4095 bytes wait for Close", {4095}, {}, {4095}},
        {"4096 bytes go at once", {4096}, {4096}, {4096}},
        {"the byte that reaches 4096", {4095, 1}, {4096}, {4096}},
        {"one large write in one piece", {10000}, {10000}, {10000}},
        {"short writes gather", {1000, 1000, 1000, 1000, 1000, 10}, {5000}, {5000, 10}},
        {"nothing written, nothing flushed", {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LineWriter writer;
        ASSERT_FALSE(writer.Create(Path("out.txt").c_str()).IsFailure());
        std::string expected;
        for (size_t count : row.writes) {
            // The letter depends on the position: after 4095 bytes of 'a', the next write is an
            // 'n', as 4095 % 26 is 13. Swapped or repeated pieces would then show in the file.
            const std::string text(count, char('a' + expected.size() % 26));
            expected += text;
            EXPECT_FALSE(writer.Write(text).IsFailure());
        }
        EXPECT_EQ(WriteSpy::sizes, row.beforeClose);
        EXPECT_EQ(writer.Close().GetLevel(), InstallerStatus::SUCCESS);
        EXPECT_EQ(WriteSpy::sizes, row.all);
        EXPECT_EQ(ReadBack("out.txt"), expected);
        // The record belongs to the layer and not to the writer, so it is emptied for the next
        // row.
        WriteSpy::sizes.clear();
    }
}

TEST_F(LineWriterTest, LinesEndInCRLFAndAppendGoesAfterTheLastByte) {
    {
        LineWriter writer;
        ASSERT_FALSE(writer.Create(Path("log.txt").c_str()).IsFailure());
        EXPECT_FALSE(writer.WriteLine("").IsFailure());
        EXPECT_FALSE(writer.WriteLine("one").IsFailure());
    }  // the destructor closes
    LineWriter append;
    ASSERT_FALSE(append.OpenForAppend(Path("log.txt").c_str()).IsFailure());
    EXPECT_FALSE(append.WriteLine("two").IsFailure());
    EXPECT_FALSE(append.Close().IsFailure());
    EXPECT_EQ(ReadBack("log.txt"), "\r\none\r\ntwo\r\n");

    WriteSpy::sizes.clear();
    LineWriter missing;
    InstallerStatus status = missing.OpenForAppend(Path("none.txt").c_str());
    EXPECT_EQ(status.GetMessage(),
              "<CouldntOpenFile" + ToBackslashes(Path("none.txt")) + "> <ContactTechSupport> (InstallerFile::Open)");
    EXPECT_FALSE(missing.WriteLine("lost").IsFailure());  // buffered: nothing is open
    // Without a file, Close drops the buffered line and still succeeds. A caller learns of the
    // loss only from the failed open.
    EXPECT_FALSE(missing.Close().IsFailure());
    EXPECT_TRUE(WriteSpy::sizes.empty());
    EXPECT_FALSE(std::filesystem::exists(Path("none.txt")));
}

// A failed flush empties the buffer, and the writer never closes as a success afterwards, even
// when every later write lands.
TEST_F(LineWriterTest, AFailedFlushFailsTheClose) {
    LineWriter writer;
    ASSERT_FALSE(writer.Create(Path("out.txt").c_str()).IsFailure());
    WriteSpy::failing = true;
    InstallerStatus status = writer.Write(std::string(5000, 'x'));
    WriteSpy::failing = false;
    const std::string lost =
        "<ErrorWriting" + ToBackslashes(Path("out.txt")) + "> <ContactTechSupport> (InstallerFile::Overwrite)";
    EXPECT_EQ(status.GetMessage(), lost);
    // Four bytes only go into the buffer, so this call succeeds. The earlier error comes up again
    // at Close, which is the status to check.
    EXPECT_FALSE(writer.Write("tail").IsFailure());
    status = writer.Close();
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(status.GetMessage(), lost);
    EXPECT_EQ(WriteSpy::sizes, (std::vector<uint32_t>{5000, 4}));  // the failed bytes are not written again
    // The tail stands at the start of the file: the failed write of 5000 bytes did not move the
    // position.
    EXPECT_EQ(ReadBack("out.txt"), "tail");
}

// The power goes at every write of a generated script, and after it: a writer that reported
// success left every line on the disk.
TEST_F(LineWriterTest, APowerLossNeverLosesAFileReportedWritten) {
    // The text comes to 34090 bytes. Written 70 at a time, the buffer reaches 4130 and is flushed
    // eight times, and Close writes the remaining 1050, so there are several places for the power
    // to fail.
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        expected += "    <repack input0=\"Units\\Unit" + std::to_string(i) + ".unit\" size=\"1024?\" />\r\n";
    }
    const std::string path = Path("InstallerFileList.xml");
    int reportedRuns = 0;
    TestSupport::ForEachPowerLoss(
        m_folder.Path(), 2, [&] { std::filesystem::remove(path); },
        [&] {
            LineWriter writer;
            InstallerStatus status = writer.Create(path.c_str());
            // The loop goes on after a failed write, and Merge keeps the failure, so later writes
            // that succeed cannot hide it.
            for (size_t at = 0; at < expected.size(); at += 70) {
                status.Merge(writer.Write(expected.substr(at, 70)));
            }
            // Close runs even if a write has failed. The run counts as reported only when both the
            // writes and the close succeeded.
            return !status.Merge(writer.Close()).IsFailure();
        },
        [&](bool reported) {
            // A run that reported a failure may leave anything behind, so its file is not looked
            // at.
            if (reported) {
                ++reportedRuns;
                EXPECT_EQ(ReadBack("InstallerFileList.xml"), expected);
            }
        });
    // Without this the test would pass even if no run ever reported success and nothing was
    // compared.
    EXPECT_GT(reportedRuns, 0);
}

}  // namespace
