/*
 * Tests the script engine's file and archive wrappers against real files in a temporary folder. A
 * layer pushed onto the file stack makes chosen writes, flushes, resizes or closes fail, so the
 * tests can check the exact error texts and what state a failure leaves behind. Later tests build
 * small archives, read members by name and by MD5, and let a member's handle outlive its archive.
 * The last fixture checks where LocateInput finds an input, in a list of archives or on disk. The
 * failure flags and the installer state are global, so the fixtures put them back around each
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/InstallerFile.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/SymbolTable.h"
#include "System/Hash/Hash.h"
#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

// Fails the chosen operations of the file stack while armed.
struct FailingLayer {
    static std::atomic<bool> writes, flushes, resizes, closes;
    // Negative means off. Armed with 2, the first write finds 2, the second finds 1, and the third
    // finds 0 and fails; that leaves -1, so later writes go through again.
    static std::atomic<int> writesBeforeFailure;
    // The static's initialiser runs once per process, so the layer is pushed a single time however
    // many tests call this. The comma expression turns the call into a value to store.
    static void Push() {
        static const bool pushed = (TestSupport::PushFileLayer({{File::kOpWriteToOffset, &WriteToOffset},
                                                                {File::kOpWrite, &Write},
                                                                {File::kOpFlush, &Flush},
                                                                {File::kOpSetSize, &SetSize},
                                                                {File::kOpClose, &Close}}),
                                    true);
        (void)pushed;
    }
    static void Disarm() {
        writes = flushes = resizes = closes = false;
        writesBeforeFailure = -1;
    }
    // Counts writes down while armed (not negative): the write that finds it at 0 fails.
    static bool WriteFails() { return writes || (writesBeforeFailure >= 0 && writesBeforeFailure-- == 0); }
    // A failing operation returns before the layer below is called, so nothing of it reaches the
    // disk.
    static bool Forward(File::Layer* layer, File::OpParams* p, File::Operation op, bool fail) {
        return !fail && layer->below->ops[op](layer->below, p);
    }
    // Both write operations share WriteFails, so one countdown covers them whichever of the two a
    // write arrives as.
    static bool WriteToOffset(File::Layer* l, File::OpParams* p) {
        return Forward(l, p, File::kOpWriteToOffset, WriteFails());
    }
    static bool Write(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpWrite, WriteFails()); }
    static bool Flush(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpFlush, flushes); }
    static bool SetSize(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpSetSize, resizes); }
    // The handle is released either way, as a failing CloseHandle leaves nothing open.
    static bool Close(File::Layer* l, File::OpParams* p) {
        // The lower close runs first and its result is then overridden. With the operands swapped,
        // an armed flag would skip the real close and leave the file open.
        return l->below->ops[File::kOpClose](l->below, p) && !closes;
    }
};
std::atomic<bool> FailingLayer::writes{false}, FailingLayer::flushes{false}, FailingLayer::resizes{false},
    FailingLayer::closes{false};
std::atomic<int> FailingLayer::writesBeforeFailure{-1};

class InstallerFileTest : public ::testing::Test {
protected:
    // The text table is emptied so that messages come out as their bare keys, such as
    // <CouldntOpenFile...>, which is the form the expected texts are written in.
    void SetUp() override {
        FailingLayer::Push();
        FailingLayer::Disarm();
        InstallerLocalization.Clear();
    }
    // The flags are static and outlive the test, so one that stops early at an ASSERT must not
    // leave them armed for the next.
    void TearDown() override { FailingLayer::Disarm(); }

    std::string Path(const char* name) const { return m_folder.Join(name); }
    // Messages show paths with backslashes, whatever separators the caller passed, so expected
    // texts are built from this form.
    std::string Shown(const char* name) const { return ToBackslashes(Path(name)); }
    // The stream is a temporary and closes at the end of the statement, so the bytes are in the
    // file before the caller opens it.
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
    // Builds a regular expression one character at a time: '#' becomes a run of digits and each
    // special character gets a backslash, so "<Error#Closing" accepts "<Error5Closing" and a '.'
    // matches only a dot. regex_match needs the whole message to fit, so extra text fails too.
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
    const std::string a = Shown("a.txt"), b = Shown("b.txt");
    // Each row runs its own scenario when called, so a flag it arms is set only after the files it
    // needs are open. Its InstallerFile is destroyed when run returns, which is before the loop
    // disarms the layer.
    struct Row {
        const char* what;
        std::function<InstallerStatus()> run;
        InstallerStatus::Level level;
        std::string text;
    };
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
             // This open must succeed, or the second one would fail for a different reason. The
             // wrapper holds one file at a time and refuses another until it is closed.
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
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
             // The check for an open file comes before the platform's refusal, so this row gets
             // the "already opened" text. The path appears here as passed, with its slash, unlike
             // the one Open reports.
             return f.OpenRF("x/y");
         },
         InstallerStatus::ERROR, "<Filex/yAlreadyOpenedAs" + a + ">" + cts + "(InstallerFile::OpenRF)"},
        {"create in a missing folder",
         [&] {
             InstallerFile f;
             // Create makes the file but not the folder above it.
             return f.Create(Path("no/c.txt").c_str());
         },
         InstallerStatus::ERROR, "<CouldntCreateFile" + Shown("no/c.txt") + ">" + cts + "(InstallerFile::Create)"},
        {"resize closed",
         [] {
             InstallerFile f;
             // With no file open there is no name to show, so the key stands without a path. The
             // closed rows below share that text and differ only in the method named at the end.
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
             // The file has 3 bytes and 8 are asked for. A short read counts as an error, so a
             // caller that gets success has all the bytes it wanted.
             char bytes[8];
             return f.Read(8, bytes);
         },
         InstallerStatus::ERROR,
         "<MediaError#Reading" + a + "onDisk" + ToBackslashes(m_folder.Path()) + ">" + cts + "(InstallerFile::Read)"},
        {"a failing write",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             // Armed after the open, so the failure can only come from the write under test.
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
             // This write goes through, and only the flush at close fails. The file therefore
             // holds "zbc" from here on, which the check after the loop relies on.
             EXPECT_FALSE(f.Overwrite(1, "z").IsFailure());
             FailingLayer::flushes = true;
             return f.Close();
         },
         InstallerStatus::ERROR, "<Error#Closing" + a + ">" + cts + "(InstallerFile::Close)"},
        {"a close that fails",
         [&] {
             InstallerFile f;
             EXPECT_FALSE(f.Open(Path("a.txt").c_str()).IsFailure());
             // Nothing was written in this row, so the error comes from the close itself and still
             // uses the same text as a failed flush.
             FailingLayer::closes = true;
             return f.Close();
         },
         InstallerStatus::ERROR, "<Error#Closing" + a + ">" + cts + "(InstallerFile::Close)"},
        {"an archive file that is missing",
         [&] {
             TNKFile f;
             // Archive 0 names no particular archive, which the text shows as <any>. The name is
             // shown with a backslash although it was passed with a slash.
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
             // The row opens through OpenUnit, yet the message ends in TNKArchive::Open, so the
             // text does not tell which of the two was called.
             return t.OpenUnit(Path("a.txt").c_str(), 0, 0);
         },
         InstallerStatus::ERROR, "<Error108Opening" + a + ">" + cts + "(TNKArchive::Open)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ExpectText(row.run(), row.level, row.text);
        // The next row must start with a working file stack, since most rows expect their first
        // open to succeed.
        FailingLayer::Disarm();
    }
    EXPECT_EQ(ReadBack("a.txt"), "zbc");  // only the write whose flush failed is the row's doing
}

// A staged file is flushed by the commit with its whole volume, so its own close does not flush
// it; every other file is on the disk when its close succeeds, unless its writer closes it
// unflushed (a temporary file).
TEST_F(InstallerFileTest, OnlyAFileUnderAStagingNameClosesWithoutAFlushOfItsOwn) {
    // The third row has the staging part in the middle of its name, which is not enough: the name
    // must end in it for Close to leave out the flush.
    const struct {
        const char* name;
        bool unflushedClose;
        bool flushed;
    } rows[] = {{"setup.ini", false, true},
                {"setup.ini.0badf00d.temp", false, false},
                {"notes.0badf00d.temp.txt", false, true},
                {"vcredist_x86.exe", true, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InstallerFile file;
        ASSERT_FALSE(file.Create(Path(row.name).c_str()).IsFailure());
        ASSERT_FALSE(file.Overwrite(4, "data").IsFailure());
        FailingLayer::flushes = true;  // a flush shows as a failed close
        // With flushes armed to fail, a failed close proves that one was tried and a successful
        // close proves that none was.
        EXPECT_EQ((row.unflushedClose ? file.CloseUnflushed() : file.Close()).IsFailure(), row.flushed);
        FailingLayer::Disarm();
        // The bytes are readable in either case: a failed flush reports an error but does not take
        // back what was written.
        EXPECT_EQ(ReadBack(row.name), "data");
    }
}

// A large write goes down in pieces: it lands whole, or fails with the file's position where it
// was, whichever piece fails.
TEST_F(InstallerFileTest, AWriteOfManyPiecesLandsWholeOrLeavesThePositionAsItWas) {
    // That is 393223 bytes: three blocks of 128 KiB and a rest of 7, so the last piece need not be
    // a full one.
    std::string bytes(3 * 128 * 1024 + 7, '\0');
    // The first term repeats every 256 bytes, so on its own it would make blocks of 128 KiB look
    // alike. The second shifts the pattern: byte 0 is 0 and byte 131072 is 31, so a piece written
    // at the wrong place shows up in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 131 + i / 4099);
    InstallerFile file;
    ASSERT_FALSE(file.Create(Path("big.bin").c_str()).IsFailure());
    // Moves the start off zero, so a failure that rewinds to the beginning of the file instead of
    // to the old position is noticed.
    ASSERT_FALSE(file.Overwrite(3, "abc").IsFailure());
    ASSERT_FALSE(file.Overwrite(uint32_t(bytes.size()), bytes.data()).IsFailure());
    // Fails the first, third and fourth disk write of the call. Since the last case has to fail as
    // well, the data must take at least four writes.
    for (int failing : {0, 2, 3}) {
        SCOPED_TRACE(failing);
        FailingLayer::writesBeforeFailure = failing;
        EXPECT_TRUE(file.Overwrite(uint32_t(bytes.size()), bytes.data()).IsFailure());
        FailingLayer::Disarm();
        // The expected position is 3 + 393223 = 393226, the end of the one write that succeeded,
        // after each of the failed attempts.
        EXPECT_EQ(KFileGetFilePointer(file.GetHandle()), int64_t(3 + bytes.size()));
    }
    ASSERT_FALSE(file.Close().IsFailure());
    // Only the first 393226 bytes are compared, because the pieces that went down before a failure
    // may remain in the file after that point.
    EXPECT_EQ(ReadBack("big.bin").substr(0, 3 + bytes.size()), "abc" + bytes);
}

// Open never makes a file; Create replaces one whole, so nothing of a longer old file stays.
TEST_F(InstallerFileTest, OpenFindsCreateReplaces) {
    // The same object serves the whole test: a failed Open leaves it closed, so it can go on to
    // create and reopen other files.
    InstallerFile file;
    EXPECT_TRUE(file.Open(Path("new.txt").c_str()).IsFailure());
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(Path("new.txt")));

    Write("old.txt", "a long old text");
    ASSERT_FALSE(file.Create(Path("old.txt").c_str()).IsFailure());
    EXPECT_EQ(file.GetName(), Shown("old.txt"));
    ASSERT_FALSE(file.Overwrite(3, "new").IsFailure());
    uint32_t size = 0;
    EXPECT_FALSE(file.GetFileSize(size).IsFailure());
    // The old text had 15 characters. A size of 3 shows that Create emptied the file instead of
    // writing over its beginning.
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(file.Close().GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_EQ(file.Close().GetLevel(), InstallerStatus::SUCCESS);  // closed already
    EXPECT_EQ(ReadBack("old.txt"), "new");

    ASSERT_FALSE(file.Open(Path("old.txt").c_str()).IsFailure());
    // Opening keeps the three bytes, so the empty file read back below is the work of Resize
    // alone.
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
    // Sets the length without writing data, so a file system with sparse files uses almost no
    // space. 1 << 32 is 4294967296, one more than a uint32_t can hold and so the smallest size
    // that does not fit.
    std::filesystem::resize_file(Path("big.bin"), uint64_t(1) << 32);

    InstallerFile file;
    ASSERT_FALSE(file.Open(Path("big.bin").c_str()).IsFailure());
    uint32_t size = 0;
    InstallerStatus status = file.GetFileSize(size);
    ExpectText(status, InstallerStatus::WARNING,
               "<File" + Shown("big.bin") + "IsOver4GB> <ContactTechSupport> (InstallerFile::GetFileSize)");
    // The size is capped at the largest 32-bit value, not wrapped: the low 32 bits of 4 GiB are 0,
    // which would look like an empty file.
    EXPECT_EQ(size, 0xFFFFFFFFu);
    EXPECT_FALSE(file.Close().IsFailure());

    TNKFile archived;
    ASSERT_FALSE(archived.Open(Path("big.bin").c_str(), 0).IsFailure());
    // A value no result would give, to show that the archive version leaves the argument alone
    // when it fails, where the disk version fills it in.
    size = 7;
    ExpectText(archived.GetFileSize(size), InstallerStatus::ERROR,
               "<File" + Shown("big.bin") + "IsOver4GB> (TNKFile::GetFileSize)");
    EXPECT_EQ(size, 7u);

    Halvorix::Util::Buffer<0, unsigned char> buffer;
    buffer.Resize(5);
    EXPECT_EQ(ReadInstallerFile(Path("big.bin").c_str(), buffer).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(ReadTNKFile(Path("big.bin").c_str(), buffer).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(buffer.Size(), 5u);  // left as it was
}

TEST_F(InstallerFileTest, WholeFileReaders) {
    Write("a.txt", "hello");
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    ASSERT_FALSE(ReadInstallerFile(Path("a.txt").c_str(), buffer).IsFailure());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size()), "hello");
    // A failed read keeps the buffer's old contents, so the 5 bytes of "hello" are still there.
    // Callers must go by the status and not by the buffer's size.
    EXPECT_EQ(ReadInstallerFile(Path("none").c_str(), buffer).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(buffer.Size(), 5u);

    // From an archive, by name and by MD5.
    const std::string archivePath = Path("data.tnk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(archivePath.c_str(), 0, 0, &archive, nullptr));
    KFileHandle* member = nullptr;
    // The member's size is given when it is created, and exactly that many bytes follow. The
    // member is closed before its archive.
    ASSERT_TRUE(KFileCreateFile(archive, "Units\\Hero.unit", 4, 0, &member));
    ASSERT_TRUE(KFileWriteFile(member, "hero", 4));
    ASSERT_TRUE(KFileCloseFile(member));
    ASSERT_TRUE(KFileCloseArchive(archive));
    TNKArchive held;
    ASSERT_FALSE(held.Open(archivePath.c_str(), 0, 0).IsFailure());
    // Opening the same path again is refused as well. The text shows the new path with backslashes
    // but the held one just as it was passed to Open.
    ExpectText(
        held.Open(archivePath.c_str(), 0, 0), InstallerStatus::ERROR,
        "<File" + Shown("data.tnk") + "AlreadyOpenedAs" + archivePath + "> <ContactTechSupport> (TNKArchive::Open)");
    // The member was stored with a backslash and is found with a slash, so script paths can use
    // either.
    ASSERT_FALSE(ReadTNKFile("Units/Hero.unit", held.GetHandle(), buffer).IsFailure());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size()), "hero");
    EXPECT_EQ(ReadTNKFile("Units/None.unit", held.GetHandle(), buffer).GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(buffer.Size(), 4u);

    TNKFile file;
    const uint8_t wrong[16] = {1};
    // No member has this digest, so the open fails. It must leave the object closed, as the next
    // open uses it again.
    EXPECT_EQ(file.OpenWithMD5("Units/Hero.unit", wrong).GetLevel(), InstallerStatus::ERROR);
    ASSERT_FALSE(file.Open("Units/Hero.unit", held.GetHandle()).IsFailure());
    EXPECT_EQ(file.GetArchiveName(), archivePath);
    char bytes[8];
    // The message takes the archive's path apart: the file name goes after "in" and the folder
    // after "onDisk". Eight bytes were asked of a member that has four.
    ExpectText(file.Read(8, bytes), InstallerStatus::ERROR,
               "<MediaError#ReadingUnits\\Hero.unitin" + Shown("data.tnk") + "onDisk" + ToBackslashes(m_folder.Path()) +
                   "> <ContactTechSupport> (TNKFile::Read)");
    EXPECT_FALSE(file.Close().IsFailure());

    TNKEnumerator names;
    ASSERT_FALSE(names.Open(held.GetHandle(), "", 3).IsFailure());
    std::string name;
    EXPECT_FALSE(names.Next(name).IsFailure());
    EXPECT_EQ(name, "Units\\Hero.unit");
    // The end of the list is not an error: Next succeeds and gives an empty name, so a loop over
    // the names has to stop on that.
    EXPECT_FALSE(names.Next(name).IsFailure());
    EXPECT_EQ(name, "");
    EXPECT_FALSE(held.Close().IsFailure());
}

// An archive file holding the given members (with their MD5s recorded) and delete markers.
void MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& members,
                 const std::vector<std::string>& deleted = {}) {
    ArchiveHandle archive = 0;
    // An ASSERT in here only leaves this helper. The calling test goes on and then fails at its
    // own open of the archive.
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    // Set before the first member is added, so that each one gets the MD5 which the lookups by
    // digest compare with.
    ASSERT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
    for (const auto& [name, bytes] : members) {
        KFileHandle* member = nullptr;
        ASSERT_TRUE(KFileCreateFile(archive, name.c_str(), uint32_t(bytes.size()), 0, &member));
        ASSERT_TRUE(KFileWriteFile(member, bytes.data(), uint32_t(bytes.size())));
        ASSERT_TRUE(KFileCloseFile(member));
    }
    for (const std::string& name : deleted) {
        ASSERT_TRUE(KFileCreateDeleteMarker(archive, name.c_str()));
    }
    ASSERT_TRUE(KFileCloseArchive(archive));
}

// Makes the lookup key for a member with these contents. Empty text is not hashed and leaves the
// key as initialised, which is what the rows that search by name pass.
FileLookupKey KeyOf(const std::string& bytes) {
    FileLookupKey key{};
    if (!bytes.empty()) {
        Hash::MD5(bytes.size(), bytes.data(), key.md5);
    }
    return key;
}

TEST_F(InstallerFileTest, ADetachedFileOutlivesItsArchive) {
    const std::string data(70000, 'd');
    const std::string path = Path("detach.tnk");
    MakeArchive(path, {{"Big\\data.bin", data}});
    TNKArchive archive;
    ASSERT_FALSE(archive.Open(path.c_str(), 0, 0).IsFailure());
    KFileHandle* handle = nullptr;
    ExpectText(TNKFile::OpenDetached("Big/none.bin", {}, archive.GetHandle(), 0, handle), InstallerStatus::ERROR,
               "<Error#OpeningBig\\none.binInArchive" + Shown("detach.tnk") +
                   "> <ContactTechSupport> (TNKFile::OpenFromArchive)");
    // A failed call leaves the caller's handle null, so there is nothing to close after it.
    EXPECT_EQ(handle, nullptr);
    ASSERT_FALSE(TNKFile::OpenDetached("Big/data.bin", KeyOf(data), archive.GetHandle(), 0, handle).IsFailure());
    ASSERT_FALSE(archive.Close().IsFailure());
    // Asks the archive layer itself whether the path is still open. A detached file that held on
    // to its archive would keep it listed here after Close.
    EXPECT_EQ(KFileFindOpenArchive(path.c_str()), 0u) << "the detached file kept its archive open";
    std::string got(data.size(), '\0');
    uint32_t read = 0;
    // The read comes after the archive was closed, and all 70000 bytes must still arrive through
    // the detached handle.
    ASSERT_TRUE(KFileReadFile(handle, got.data(), uint32_t(got.size()), &read));
    EXPECT_EQ(read, data.size());
    EXPECT_EQ(got, data);
    // A detached handle belongs to the caller, who must close it; no TNKFile does so.
    EXPECT_TRUE(KFileCloseFile(handle));

    // Found on disk (archive 0 searches the disk first): there is no archive to let go of.
    Write("loose.txt", "loose");
    ASSERT_FALSE(TNKFile::OpenDetached(Path("loose.txt").c_str(), {}, 0, 0, handle).IsFailure());
    char bytes[5];
    ASSERT_TRUE(KFileReadFile(handle, bytes, 5, &read));
    EXPECT_EQ(std::string(bytes, read), "loose");
    EXPECT_TRUE(KFileCloseFile(handle));
}

// Adds the global state that LocateInput reads: the conflict manager, and the source path, base
// path and pass number. They are saved before each test and put back after it. Archives opened
// through OpenArchive are closed here too, provided the test has put them into m_entries.
class LocateInputTest : public InstallerFileTest {
protected:
    void SetUp() override {
        InstallerFileTest::SetUp();
        ::ConflictManager.Clear();
        m_saved = {::InstallerState.sourcePath, ::InstallerState.basePath, ::InstallerState.passNumber};
    }
    void TearDown() override {
        // Runs before the temporary folder is removed, so no archive in it is still open by then.
        // Entries may have handle 0, which is skipped, and EXPECT lets the restoring below go on
        // after a failed close.
        for (ArchiveListEntry& entry : m_entries) {
            if (entry.handle) {
                EXPECT_TRUE(KFileCloseArchive(entry.handle));
            }
        }
        ::ConflictManager.Clear();
        ::InstallerState.sourcePath = std::get<0>(m_saved);
        ::InstallerState.basePath = std::get<1>(m_saved);
        ::InstallerState.passNumber = std::get<2>(m_saved);
        InstallerFileTest::TearDown();
    }
    ArchiveHandle OpenArchive(const char* name) {
        ArchiveHandle handle = 0;
        EXPECT_TRUE(KFileOpenArchive(Path(name).c_str(), 0, 0, &handle));
        return handle;
    }

    std::vector<ArchiveListEntry> m_entries;  // the channel's list, then the stack
    std::tuple<std::string, std::string, uint32_t> m_saved;
};

// The channel holds old.tnk then new.tnk, the stack patch.tnk: each has its own "Data\x.bin";
// "Data\y.bin" is in old.tnk and deleted in new.tnk; "Data\z.bin" only on the stack.
TEST_F(LocateInputTest, TheNewestArchiveHoldingTheInputWinsAndTheStackOnlyByDigest) {
    MakeArchive(Path("old.tnk"), {{"Data\\x.bin", "old x"}, {"Data\\y.bin", "old y"}});
    MakeArchive(Path("new.tnk"), {{"Data\\x.bin", "new x"}}, {"Data\\y.bin"});
    MakeArchive(Path("patch.tnk"), {{"Data\\x.bin", "patch x"}, {"Data\\z.bin", "patch z"}});
    const ArchiveHandle oldArchive = OpenArchive("old.tnk");
    const ArchiveHandle newArchive = OpenArchive("new.tnk");
    const ArchiveHandle patch = OpenArchive("patch.tnk");
    // The channel runs from oldest to newest. The entry with handle 0 has no archive and must be
    // passed over, not searched.
    m_entries = {{oldArchive, 6001}, {0, 6002}, {newArchive, 6003}, {patch, InstallerState::kStackSequence}};
    std::vector<const ArchiveListEntry*> list;
    // The list holds pointers into m_entries, so that vector must not grow or shrink from here
    // until the lookups are done.
    for (const ArchiveListEntry& entry : m_entries) {
        list.push_back(&entry);
    }
    ::InstallerState.basePath = "Data\\";

    struct Case {
        const char* label;
        const char* input;
        std::string digestOf;  // empty: any
        ArchiveHandle expected;
    };
    // Take "x.bin" with the digest of "old x": the copies in patch.tnk and new.tnk have other
    // contents and are passed over, so old.tnk is the answer although it is the oldest.
    const Case cases[] = {
        {"by name: the newest of the channel", "x.bin", "", newArchive},
        {"by the stack's digest: the stack first", "x.bin", "patch x", patch},
        {"by the oldest's digest", "x.bin", "old x", oldArchive},
        {"a digest nobody has", "x.bin", "other", 0},
        {"a delete marker is absent, the older copy is found", "y.bin", "", oldArchive},
        {"only on the stack, by name: the stack is not searched", "z.bin", "", 0},
        {"only on the stack, by digest", "z.bin", "patch z", patch},
        {"nowhere", "w.bin", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ArchiveHandle archive = 0;
        std::string path;
        // Finding nothing is still a success. The archive then stays at the 0 set above, which is
        // why the rows without a match expect 0.
        EXPECT_FALSE(LocateInput(c.input, KeyOf(c.digestOf), list, archive, path).IsFailure());
        EXPECT_EQ(archive, c.expected);
        // The path is the base path plus the input in every row, including those where no archive
        // holds it.
        EXPECT_EQ(path, std::string("Data\\") + c.input);
    }
    ArchiveHandle kept = 77;
    std::string path;
    EXPECT_FALSE(LocateInput("w.bin", {}, list, kept, path).IsFailure());
    EXPECT_EQ(kept, 77u) << "the caller's archive stays when none holds the input";
}

// Without archives the input is read where the current pass finds it: under the staged names an
// earlier pass gave it and its folder, or at its own path; whether it exists does not matter.
TEST_F(LocateInputTest, WithoutArchivesThePathIsWhereTheCurrentPassFindsIt) {
    // The conflict manager and LocateInput have to see the same spelling of a path, so everything
    // below is built from this one root with its closing backslash.
    const std::string root = "Z:" + ToBackslashes(m_folder.Path()) + "\\";
    ::InstallerState.sourcePath = root;
    ::InstallerState.basePath = "Base\\";
    const std::string full = root + "Base\\made.bin";
    // Stages the file for pass 1 without creating it on disk; the lookups below need only the
    // recorded name.
    ASSERT_FALSE(
        ::ConflictManager
            .AddFile(1, full, ConflictManager::DefaultUninstallInfo(), ConflictManager::ReplaceResolution(), false)
            .IsFailure());
    const std::string staged = ::ConflictManager.GetObjectPath(1, full);
    // If the staged name equalled the real one, the rows for pass 1 and pass 2 would expect the
    // same path and prove nothing.
    ASSERT_NE(staged, full);
    const std::string stagedFolder = ::ConflictManager.GetObjectPath(1, root + "Base");  // made by pass 1 too
    ASSERT_NE(stagedFolder, root + "Base");

    const std::vector<const ArchiveListEntry*> none;
    struct Case {
        uint32_t pass;
        const char* input;
        std::string expected;
    };
    // Pass 2 sees what pass 1 staged, so "missing.bin", which was never added, still gets the
    // staged name of its folder in front. Pass 1 does not see its own staging and gets the plain
    // paths.
    const Case cases[] = {
        {2, "made.bin", staged},
        {1, "made.bin", full},
        {2, "missing.bin", stagedFolder + "\\missing.bin"},
        {1, "missing.bin", root + "Base\\missing.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + std::string(" in pass ") + std::to_string(c.pass));
        ::InstallerState.passNumber = c.pass;
        // A marker that must survive: with no archives to search, the caller's handle is not
        // written to.
        ArchiveHandle archive = 5;
        std::string path;
        EXPECT_FALSE(LocateInput(c.input, {}, none, archive, path).IsFailure());
        EXPECT_EQ(path, c.expected);
        EXPECT_EQ(archive, 5u);
    }
}

}  // namespace
