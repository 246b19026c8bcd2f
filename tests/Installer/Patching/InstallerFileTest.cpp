/*
 * Checks the classes that read and write disk files, archives and archive members, above all the
 * exact text and level of their failures. A layer pushed onto the file stack can make writes,
 * flushes, resizes and closes fail on demand, which real files seldom do. The fixture gives each
 * test its own folder, starts it with that layer disarmed and clears the localization table, so
 * messages appear as bare symbol names in angle brackets. ExpectText compares such a message as a
 * whole, leaving room only for error numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include "Application/TextUtils.h"
#include "Patching/InstallerFile.h"
#include "ScriptEngine/SymbolTable.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

// Fails the chosen operations of the file stack while armed.
struct FailingLayer {
    // Static because the layer's operations are plain functions with no object to hold state. The
    // flags therefore outlive a test and have to be cleared between tests.
    static std::atomic<bool> writes, flushes, resizes, closes;
    // Called before each test, but the local static runs the push once per process; otherwise
    // every test would stack another layer on top. The comma expression only gives the static a
    // value to hold.
    static void Push() {
        static const bool pushed = (TestSupport::PushFileLayer({{File::kOpWriteToOffset, &WriteToOffset},
                                                                {File::kOpWrite, &Write},
                                                                {File::kOpFlush, &Flush},
                                                                {File::kOpSetSize, &SetSize},
                                                                {File::kOpClose, &Close}}),
                                    true);
        (void)pushed;
    }
    static void Disarm() { writes = flushes = resizes = closes = false; }
    // A failing operation returns false without calling the layer below, so nothing reaches the
    // disk; otherwise the call goes down unchanged and its result comes back.
    static bool Forward(File::Layer* layer, File::OpParams* p, File::Operation op, bool fail) {
        return !fail && layer->below->ops[op](layer->below, p);
    }
    // Shares its flag with Write, so arming writes covers both ways of writing.
    static bool WriteToOffset(File::Layer* l, File::OpParams* p) {
        return Forward(l, p, File::kOpWriteToOffset, writes);
    }
    static bool Write(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpWrite, writes); }
    static bool Flush(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpFlush, flushes); }
    static bool SetSize(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpSetSize, resizes); }
    // The handle is released either way, as a failing CloseHandle leaves nothing open.
    static bool Close(File::Layer* l, File::OpParams* p) {
        // The order matters: the layer below closes first, and only then does the flag turn the
        // result into a failure.
        return l->below->ops[File::kOpClose](l->below, p) && !closes;
    }
};
std::atomic<bool> FailingLayer::writes{false}, FailingLayer::flushes{false}, FailingLayer::resizes{false},
    FailingLayer::closes{false};

class InstallerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        FailingLayer::Push();
        FailingLayer::Disarm();
        InstallerLocalization.Clear();
    }
    // Disarmed before the fixture's folder is removed, as that happens after TearDown.
    void TearDown() override { FailingLayer::Disarm(); }

    // The path as the system takes it; Shown gives the same path with backslashes, the form in
    // which messages print it.
    std::string Path(const char* name) const { return m_folder.Join(name); }
    std::string Shown(const char* name) const { return ToBackslashes(Path(name)); }
    void Write(const char* name, const std::string& bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }
    std::string ReadBack(const char* name) const {
        std::ifstream in(Path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestSupport::TempFolder m_folder;
};

// '#' in the expected text stands for an error number.
void ExpectText(const InstallerStatus& status, InstallerStatus::Level level, const std::string& expected) {
    EXPECT_EQ(status.GetLevel(), level) << status.GetMessage();
    std::string pattern;
    for (char c : expected) {
        pattern += c == '#' ? std::string("[0-9]+")
                            : std::regex_replace(std::string(1, c), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
    }
    EXPECT_TRUE(std::regex_match(status.GetMessage(), std::regex(pattern)))
        << status.GetMessage() << "\n  expected " << expected;
}

TEST_F(InstallerFileTest, FailureTexts) {
    Write("a.txt", "abc");
    // Only a.txt exists. The name b.txt serves to show which path a message prints.
    const std::string a = Shown("a.txt"), b = Shown("b.txt");
    // The call sits in a function so that it runs inside the loop, one row after another, while
    // the expected text is built along with the table.
    struct Row {
        const char* what;
        std::function<InstallerStatus()> run;
        InstallerStatus::Level level;
        std::string text;
    };
    // The tail shared by most messages, up to the name of the method that failed.
    const char* const cts = " <ContactTechSupport> ";
    const Row rows[] = {
        {"open of a missing file",
         [&] {
             InstallerFile f;
             return f.Open(Path("missing.txt").c_str());
         },
         InstallerStatus::ERROR, "<CouldntOpenFile" + Shown("missing.txt") + ">" + cts + "(InstallerFile::Open)"},
        {"open of an open file",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             // b.txt doesn't exist, yet the message speaks of the file already open: that check
             // comes before any look at the new path.
             return f.Open(Path("b.txt").c_str());
         },
         InstallerStatus::ERROR, "<File" + b + "AlreadyOpenedAs" + a + ">" + cts + "(InstallerFile::Open)"},
        {"a resource fork",
         [&] {
             InstallerFile f;
             return f.OpenRF(Path("a.txt").c_str());
         },
         InstallerStatus::ERROR,
         std::string("Resource forks are not supported on this platform.") + cts + "(InstallerFile::OpenRF)"},
        {"a resource fork of an open file",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             // The new name is printed as it was given, with its forward slash, while the name of
             // the open file has backslashes.
             return f.OpenRF("x/y");
         },
         InstallerStatus::ERROR, "<Filex/yAlreadyOpenedAs" + a + ">" + cts + "(InstallerFile::OpenRF)"},
        {"create in a missing folder",
         [&] {
             InstallerFile f;
             // Create makes the file but not the folders leading to it.
             return f.Create(Path("no/c.txt").c_str());
         },
         InstallerStatus::ERROR, "<CouldntCreateFile" + Shown("no/c.txt") + ">" + cts + "(InstallerFile::Create)"},
        {"resize closed",
         [] {
             InstallerFile f;
             // Nothing was ever opened, so the message has no name to show after the symbol. The
             // same holds for the other rows on a closed file.
             return f.Resize(1);
         },
         InstallerStatus::ERROR, std::string("<CouldntOpenFile>") + cts + "(InstallerFile::Resize)"},
        {"size closed",
         [] {
             InstallerFile f;
             uint32_t s = 0;
             return f.GetFileSize(s);
         },
         InstallerStatus::ERROR, std::string("<CouldntOpenFile>") + cts + "(InstallerFile::GetFileSize)"},
        {"read closed",
         [] {
             InstallerFile f;
             char c;
             return f.Read(1, &c);
         },
         InstallerStatus::ERROR, std::string("<CouldntOpenFile>") + cts + "(InstallerFile::Read)"},
        {"overwrite closed",
         [] {
             InstallerFile f;
             return f.Overwrite(1, "x");
         },
         InstallerStatus::ERROR, std::string("<CouldntOpenFile>") + cts + "(InstallerFile::Overwrite)"},
        {"type closed",
         [] {
             InstallerFile f;
             return f.SetTypeAndCreator(1, 2);
         },
         InstallerStatus::ERROR, std::string("<CouldntOpenFile>") + cts + "(InstallerFile::SetTypeAndCreator)"},
        {"flags closed",
         [] {
             InstallerFile f;
             return f.SetFinderFlags(1);
         },
         InstallerStatus::ERROR, std::string("<CouldntOpenFile>") + cts + "(InstallerFile::SetFinderFlags)"},
        {"a read past the end",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             char bytes[8];
             // The file holds three bytes, so asking for eight is an error and not a short read.
             return f.Read(8, bytes);
         },
         InstallerStatus::ERROR,
         "<MediaError#Reading" + a + "onDisk" + ToBackslashes(m_folder.Path()) + ">" + cts + "(InstallerFile::Read)"},
        {"a failing write",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             // Armed after Open, so that only the call under test meets the failure. The other
             // failing rows do the same.
             FailingLayer::writes = true;
             return f.Overwrite(3, "xyz");
         },
         InstallerStatus::ERROR, "<ErrorWriting" + a + ">" + cts + "(InstallerFile::Overwrite)"},
        {"a failing resize",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             FailingLayer::resizes = true;
             return f.Resize(100);
         },
         InstallerStatus::ERROR, "<Error#Creating" + a + "With100Bytes>" + cts + "(InstallerFile::Resize)"},
        {"a flush that fails at close",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             EXPECT_FALSE(f.Overwrite(1, "z").IsFailure());
             // The write before this has already succeeded; the flush is made by Close, which must
             // report its failure instead of dropping it.
             FailingLayer::flushes = true;
             return f.Close();
         },
         InstallerStatus::ERROR, "<Error#Closing" + a + ">" + cts + "(InstallerFile::Close)"},
        {"a close that fails",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             FailingLayer::closes = true;
             return f.Close();
         },
         InstallerStatus::ERROR, "<Error#Closing" + a + ">" + cts + "(InstallerFile::Close)"},
        {"an archive file that is missing",
         [&] {
             TNKFile f;
             // Handle 0 names no particular archive, which the message shows as <any>. The
             // member's name is printed with a backslash although it was given with a forward
             // slash.
             return f.Open("Data/none.bin", 0);
         },
         InstallerStatus::ERROR,
         std::string("<Error2OpeningData\\none.binInArchive<any>>") + cts + "(TNKFile::OpenFromArchive)"},
        {"an archive that is missing",
         [&] {
             TNKArchive t;
             return t.Open(Path("none.tnk").c_str(), 0, 0);
         },
         InstallerStatus::ERROR, "<Error2Opening" + Shown("none.tnk") + ">" + cts + "(TNKArchive::Open)"},
        {"an archive file that is no archive",
         [&] {
             TNKArchive t;
             // The text file is found but isn't an archive, hence a different number from the
             // missing one above. The message names Open, though OpenUnit was called.
             return t.OpenUnit(Path("a.txt").c_str(), 0, 0);
         },
         InstallerStatus::ERROR, "<Error108Opening" + a + ">" + cts + "(TNKArchive::Open)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectText(row.run(), row.level, row.text);
        // A row may leave a flag set, which would make later rows fail for the wrong reason.
        FailingLayer::Disarm();
    }
    EXPECT_EQ(ReadBack("a.txt"), "zbc");  // only the write whose flush failed is the row's doing
}

// Open never makes a file; Create replaces one whole, so nothing of a longer old file stays.
TEST_F(InstallerFileTest, OpenFindsCreateReplaces) {
    InstallerFile file;
    // The same object is used again below, so a failed Open must leave it ready for another try.
    EXPECT_TRUE(file.Open(Path("new.txt").c_str()).IsFailure());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(Path("new.txt")));

    Write("old.txt", "a long old text");
    ASSERT_FALSE(file.Create(Path("old.txt").c_str()).IsFailure());
    EXPECT_EQ(file.GetName(), Shown("old.txt"));
    ASSERT_FALSE(file.Overwrite(3, "new").IsFailure());
    uint32_t size = 0;
    EXPECT_FALSE(file.GetFileSize(size).IsFailure());
    // The old text had 15 characters; a size of 3 shows that its tail is gone and not just
    // overwritten at the front.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(file.Close().GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(file.Close().GetLevel(), InstallerStatus::SUCCESS);  // closed already
    EXPECT_EQ(ReadBack("old.txt"), "new");

    ASSERT_FALSE(file.Open(Path("old.txt").c_str()).IsFailure());
    // Cuts the file to nothing through Resize, without creating it anew.
    EXPECT_FALSE(file.Resize(0).IsFailure());
    EXPECT_FALSE(file.Close().IsFailure());
    EXPECT_EQ(ReadBack("old.txt"), "");
}

// An archive opened for a script is only read: a missing one stays missing.
TEST_F(InstallerFileTest, OpeningAMissingArchiveUnitMakesNoFile) {
    TNKArchive archive;
    EXPECT_TRUE(archive.OpenUnit(Path("missing.tnk").c_str(), 0, 0).IsFailure());
    EXPECT_FALSE(std::filesystem::exists(Path("missing.tnk")));
}

// A sparse file of exactly 4 GiB: the disk file's size warns, the archive file's size fails, and
// the whole-file readers fail without trying a buffer of that size.
TEST_F(InstallerFileTest, ASparse4GiBFile) {
    { std::ofstream(Path("big.bin"), std::ios::binary); }
    // The shift is done in 64 bits, as 32 would overflow. The result is 4294967296, one more than
    // a uint32_t can hold. Growing the file by its size alone writes no data.
    std::filesystem::resize_file(Path("big.bin"), uint64_t(1) << 32);

    InstallerFile file;
    ASSERT_FALSE(file.Open(Path("big.bin").c_str()).IsFailure());
    uint32_t size = 0;
    InstallerStatus status = file.GetFileSize(size);
    ExpectText(status, InstallerStatus::WARNING,
               "<File" + Shown("big.bin") + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
    // The size is capped at the largest 32-bit value, so a caller that goes on after the warning
    // works with a number one byte too small.
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_FALSE(file.Close().IsFailure());

    TNKFile archived;
    // With handle 0 and a path on disk, TNKFile opens the plain file, so no archive is needed
    // here.
    ASSERT_FALSE(archived.Open(Path("big.bin").c_str(), 0).IsFailure());
    // A recognisable value: the failing call must leave it alone, unlike the disk file's call
    // above, which stores the capped size.
    size = 7;
    ExpectText(archived.GetFileSize(size), InstallerStatus::ERROR,
               "<File" + Shown("big.bin") + "IsOver4GB> (TNKFile::GetFileSize)");
    EXPECT_EQ(size, 7u);

    Halvorix::Util::Buffer<0, unsigned char> buffer;
    // Five bytes as a mark, to show below that neither reader resized the buffer before failing.
    buffer.Resize(5);
    EXPECT_EQ(ReadInstallerFile(Path("big.bin").c_str(), buffer).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(ReadTNKFile(Path("big.bin").c_str(), buffer).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(buffer.Size(), 5u);  // left as it was
}

TEST_F(InstallerFileTest, WholeFileReaders) {
    Write("a.txt", "hello");
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    ASSERT_FALSE(ReadInstallerFile(Path("a.txt").c_str(), buffer).IsFailure());
    // The string is built with an explicit length, since the buffer holds just the file's bytes
    // and no closing zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size()), "hello");
    EXPECT_EQ(ReadInstallerFile(Path("none").c_str(), buffer).GetLevel(), InstallerStatus::ERROR);
    // Still the five bytes of "hello": a failed read doesn't empty the buffer.
    EXPECT_EQ(buffer.Size(), 5u);

    // From an archive, by name and by MD5.
    const std::string archivePath = Path("data.tnk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(archivePath.c_str(), 0, 0, &archive, nullptr));
    KFileHandle* member = nullptr;
    // Stored with a backslash, while the reads below ask with a forward slash; the readers have to
    // bring the two together.
    ASSERT_TRUE(KFileCreateFile(archive, "Units\\Hero.unit", 4, 0, &member));
    ASSERT_TRUE(KFileWriteFile(member, "hero", 4));
    ASSERT_TRUE(KFileCloseFile(member));
    ASSERT_TRUE(KFileCloseArchive(archive));
    TNKArchive held;
    ASSERT_FALSE(held.Open(archivePath.c_str(), 0, 0).IsFailure());
    // A second Open is refused even for the same path. The message prints the new name with
    // backslashes and the held one as it was first given.
    ExpectText(
        held.Open(archivePath.c_str(), 0, 0), InstallerStatus::ERROR,
        "<File" + Shown("data.tnk") + "AlreadyOpenedAs" + archivePath + "> <ContactTechSupport> (TNKArchive::Open)");
    ASSERT_FALSE(ReadTNKFile("Units/Hero.unit", held.GetHandle(), buffer).IsFailure());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size()), "hero");
    EXPECT_EQ(ReadTNKFile("Units/None.unit", held.GetHandle(), buffer).GetLevel(), InstallerStatus::ERROR);
    // Four bytes, the length of "hero", so the failed read left the buffer from the read before.
    EXPECT_EQ(buffer.Size(), 4u);

    TNKFile file;
    // The first byte is 1 and the rest are 0, which is not the sum of "hero", so the name alone
    // must not be enough to open the member.
    const uint8_t wrong[16] = {1};
    EXPECT_EQ(file.OpenWithMD5("Units/Hero.unit", wrong).GetLevel(), InstallerStatus::ERROR);
    // Works on the object whose open just failed, so that failure must not have left it half open.
    ASSERT_FALSE(file.Open("Units/Hero.unit", held.GetHandle()).IsFailure());
    EXPECT_EQ(file.GetArchiveName(), archivePath);
    char bytes[8];
    // Eight bytes from a member of four. The message names both the member and its archive, as
    // well as the folder they lie in.
    ExpectText(file.Read(8, bytes), InstallerStatus::ERROR,
               "<MediaError#ReadingUnits\\Hero.unitin" + Shown("data.tnk") + "onDisk" + ToBackslashes(m_folder.Path()) +
                   "> <ContactTechSupport> (TNKFile::Read)");
    // The member is closed before its archive, which is still needed by the enumerator below.
    EXPECT_FALSE(file.Close().IsFailure());

    TNKEnumerator names;
    ASSERT_FALSE(names.Open(held.GetHandle(), "", 3).IsFailure());
    std::string name;
    EXPECT_FALSE(names.Next(name).IsFailure());
    EXPECT_EQ(name, "Units\\Hero.unit");
    // The end of the list is not a failure: Next succeeds and hands back an empty name, which is
    // what a loop over the names has to test for.
    EXPECT_FALSE(names.Next(name).IsFailure());
    EXPECT_EQ(name, "");
    EXPECT_FALSE(held.Close().IsFailure());
}

}  // namespace
