// Every operation of File_Win32 in a temporary folder, through the front ends and the process's
// stack (with the spy on top).
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "FileTestSupport.h"
#include "Platform/File/File.h"
#include "System/File/File_Win32.h"

using FileTest::ReadHost;
using FileTest::Spy;
using FileTest::SpyScope;
using FileTest::WriteHost;

namespace {

// Gives each test an empty temporary folder of its own and a last error of 0. The spy is fetched
// first because its first use pushes it on the stack; from then on operations issued at the top
// pass through it.
class Win32Layer : public testing::Test {
protected:
    void SetUp() override {
        Spy::Get();
        Error::SetLastError(0);
    }

    std::string Path(const std::string& name) const { return m_temp.Join(name); }

    // Issues an op that has no front end on the top layer.
    static bool TopOp(File::OpParams& params) {
        // Entering at the top layer, not at File_Win32 itself, lets the spy record these
        // operations or take them over.
        File::Layer* top = File::GetTopLayer();
        return top->ops[params.op](top, &params);
    }

    static bool Copy(const std::string& from, const std::string& to, bool overwrite) {
        File::OpParams params = {};
        params.op = File::kOpCopy;
        // The block borrows the text of both strings, which live until the call returns.
        params.path = from.c_str();
        params.secondPath = to.c_str();
        params.overwrite = overwrite;
        return TopOp(params);
    }

    // The handle value stays the same for the caller; what changes is the open file behind it and
    // its flags.
    static bool Reopen(File::Handle handle, uint32_t flags) {
        File::OpParams params = {};
        params.op = File::kOpReopen;
        params.handle = handle;
        params.openFlags = flags;
        return TopOp(params);
    }

    // Reads from offset 0 whatever the handle's position, in pieces of up to 256 bytes: 600 bytes
    // come as 256, 256 and 88. A failed read ends the loop just as the end of the file does, so an
    // error shows up as missing text.
    static std::string ReadAll(File::Handle handle) {
        std::string bytes;
        char buffer[256];
        for (int64_t offset = 0;;) {
            // The count goes in as the room in the buffer and comes back as the bytes read, so it
            // is set again for each piece.
            uint32_t count = sizeof(buffer);
            if (!File::ReadFromOffset(handle, buffer, offset, count, 0) || count == 0)
                return bytes;
            bytes.append(buffer, count);
            offset += count;
        }
    }

    TestSupport::TempFolder m_temp;
};

// Needs a file that is already there and keeps its content. It has no share flags, so another open
// of the same file can conflict while the handle is held.
const uint32_t kReadWriteExisting = File::kOpenRead | File::kOpenWrite | File::kOpenExisting;

}  // namespace

TEST_F(Win32Layer, OpenFlagsOnPresentAndAbsentFiles) {
    struct Row {
        uint32_t flags;
        bool present;
        bool opens;
        const char* after;  // the content afterwards
    };
    // With no creation flag, reading and writing opens an existing file with its content and
    // creates a missing one. When create-new is combined with create-or-truncate, create-new wins:
    // the open fails and "old" survives.
    const Row rows[] = {
        {File::kOpenReadExisting, false, false, "<none>"},
        {File::kOpenReadExisting, true, true, "old"},
        {File::kOpenReadWriteNew, false, true, ""},
        {File::kOpenReadWriteNew, true, true, ""},
        {File::kOpenWriteNew, true, true, ""},
        {File::kOpenWriteCreateOnly, false, true, ""},
        {File::kOpenWriteCreateOnly, true, false, "old"},
        {File::kOpenRead | File::kOpenWrite, false, true, ""},
        {File::kOpenRead | File::kOpenWrite, true, true, "old"},
        {File::kOpenWrite | File::kOpenCreateOrTruncate | File::kOpenCreateNew, true, false, "old"},
        {File::kOpenWrite | File::kOpenExisting, false, false, "<none>"},
    };
    const std::string file = Path("f");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << row.flags);
        // Each row starts without the file, since an earlier row may have created it; on the first
        // pass there is nothing to unlink, which is harmless.
        unlink(file.c_str());
        if (row.present)
            WriteHost(file, "old");
        Error::SetLastError(0);
        File::Handle handle = nullptr;
        EXPECT_EQ(File::Open(file.c_str(), row.flags, handle), row.opens) << row.flags;
        if (row.opens) {
            ASSERT_NE(handle, nullptr);
            EXPECT_TRUE(File::Close(handle));
        } else {
            EXPECT_EQ(Error::GetLastError(), File::kErrorOpen);
            // The record names the path with backslashes, the form in which the layer keeps it, so
            // the expected text is converted too.
            EXPECT_EQ(FileTest::NewestRecord(), "Win32 Open - " + FileTest::Backslashed(file));
        }
        EXPECT_EQ(ReadHost(file), row.after) << row.flags;
    }
}

TEST_F(Win32Layer, AppendPutsThePositionAtTheEnd) {
    const std::string file = Path("f");
    WriteHost(file, "12345");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenWrite | File::kOpenAppend, handle));
    int64_t position = -1;
    EXPECT_TRUE(File::GetPosition(handle, position));
    // The five existing bytes put the position at 5 before anything is written, so "67" lands
    // behind them.
    EXPECT_EQ(position, 5);
    uint32_t count = 2;
    EXPECT_TRUE(File::Write(handle, "67", count));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(ReadHost(file), "1234567");
}

// A handle left at the start would write over the file it was to append to.
TEST_F(Win32Layer, AnAppendOpenThatCannotReachTheEndFails) {
    const std::string file = Path("f");
    WriteHost(file, "12345");
    // The scope comes before SetTakeover because starting the spy clears any takeover. Its
    // destructor stops the spy even if an assertion leaves the test early.
    SpyScope scope;
    Spy::Get().SetTakeover([](File::Layer*, File::OpParams* params, bool& result) {
        // Only the seek is failed. The file itself opens, so the error must come from the append
        // step, and the caller must still get a null handle.
        if (params->op != File::kOpSetPosition)
            return false;
        result = false;
        return true;
    });
    File::Handle handle = nullptr;
    EXPECT_FALSE(File::Open(file.c_str(), File::kOpenWrite | File::kOpenAppend, handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(Error::GetLastError(), File::kErrorOpen);
    Spy::Get().Stop();
    EXPECT_EQ(ReadHost(file), "12345");
}

TEST_F(Win32Layer, ShareConflictsBetweenOpens) {
    const std::string file = Path("f");
    WriteHost(file, "x");
    struct Row {
        uint32_t first, second;
        bool secondOpens;
    };
    const uint32_t R = File::kOpenRead, W = File::kOpenWrite, SR = File::kOpenShareRead, SW = File::kOpenShareWrite;
    const uint32_t E = File::kOpenExisting;
    // Both sides must agree: each open has to share the access the other one asks for. In the
    // second row the first open shares reading only, so a writer is refused; in the third the
    // newcomer does not share reading while a reader is there. The fifth passes because the writer
    // shares reading and the reader shares writing.
    const Row rows[] = {
        {R | SR | E, R | SR | E, true},           {R | SR | E, W | SR | SW | E, false}, {R | SR | E, R | E, false},
        {R | SR | SW | E, W | SR | SW | E, true}, {W | SR | E, R | SR | SW | E, true},  {W | E, R | SR | SW | E, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - &rows[0]));
        File::Handle first = nullptr, second = nullptr;
        ASSERT_TRUE(File::Open(file.c_str(), row.first, first));
        EXPECT_EQ(File::Open(file.c_str(), row.second, second), row.secondOpens) << row.first << " " << row.second;
        // A refused open leaves the handle null, so only a second open that succeeded is closed.
        if (second) {
            EXPECT_TRUE(File::Close(second));
        }
        EXPECT_TRUE(File::Close(first));
        // With both handles closed the second set of flags opens alone, which shows that a refusal
        // above came from the conflict and not from the flags.
        EXPECT_TRUE(File::TestOpen(file.c_str(), row.second));
    }
}

TEST_F(Win32Layer, ReadsAndWrites) {
    const std::string file = Path("f");
    WriteHost(file, "0123456789");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), kReadWriteExisting, handle));
    char buffer[16];
    // Reading 0 bytes succeeds and stays at 0.
    uint32_t count = 0;
    EXPECT_TRUE(File::Read(handle, buffer, count));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(File::ReadExact(handle, buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), "0123");
    count = 3;
    // Starts at 7 although the last read ended at 4, and leaves the position at 10. The plain read
    // that follows relies on that to find itself at the end.
    EXPECT_TRUE(File::ReadFromOffset(handle, buffer, 7, count, 0));
    EXPECT_EQ(std::string(buffer, count), "789");
    // A plain read at the end gives nothing; one from an offset past it fails.
    count = 4;
    EXPECT_TRUE(File::Read(handle, buffer, count));
    EXPECT_EQ(count, 0u);
    // An exact read fails unless it gets the full count, where a plain read at the end succeeds
    // with 0 bytes.
    EXPECT_FALSE(File::ReadExact(handle, buffer, 1));
    count = 4;
    EXPECT_FALSE(File::ReadFromOffset(handle, buffer, 20, count, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Error::GetLastError(), File::kErrorRead);
    EXPECT_EQ(FileTest::NewestRecord(), "Win32 Read - " + FileTest::Backslashed(file));

    count = 2;
    // Writing two bytes at 12 in a 10-byte file leaves a gap at 10 and 11, which reads back as
    // zeros, and makes the size 14.
    EXPECT_TRUE(File::WriteToOffset(handle, "AB", 12, count, 5));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(File::SetPosition(handle, 0, 0));
    count = 1;
    EXPECT_TRUE(File::Write(handle, "Z", count));
    // The cached size follows the writes.
    EXPECT_EQ(File::GetFileInfoPtr(handle)->size, 14u);
    EXPECT_TRUE(File::Flush(handle));
    EXPECT_TRUE(File::Close(handle));
    // The length is given because the content holds zero bytes; without it the expected string
    // would stop after the tenth character.
    EXPECT_EQ(ReadHost(file), std::string("Z123456789\0\0AB", 14));

    // A read-only handle refuses writes: the caller's count stays, the code is the write's.
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting, handle));
    count = 3;
    EXPECT_FALSE(File::Write(handle, "abc", count));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(Error::GetLastError(), File::kErrorWrite);
    EXPECT_EQ(FileTest::NewestRecord(), "Win32 Write - " + FileTest::Backslashed(file));
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(Win32Layer, PositionsAndSizes) {
    const std::string file = Path("f");
    WriteHost(file, "0123456789");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), kReadWriteExisting, handle));
    struct Row {
        int64_t offset;
        uint32_t method;
        bool ok;
        int64_t position;
    };
    // Method 0 counts from the start, 1 from the position and 2 from the end. The rows build on
    // each other: 4, then 4 + 2 = 6, then 10 - 3 = 7. Going back 8 from 7 would be before the
    // start, so it fails and 7 stays. Method 7 acts like the end, giving 10. An offset past 32
    // bits is accepted, and the last row leaves 3 for the size checks.
    const Row positions[] = {{4, 0, true, 4},   {2, 1, true, 6},  {-3, 2, true, 7},
                             {-8, 1, false, 7}, {0, 7, true, 10}, {1LL << 33, 0, true, 1LL << 33},
                             {3, 0, true, 3}};
    for (const Row& row : positions) {
        SCOPED_TRACE(testing::Message() << "offset " << row.offset);
        EXPECT_EQ(File::SetPosition(handle, row.offset, row.method), row.ok) << row.offset;
        int64_t position = -1;
        EXPECT_TRUE(File::GetPosition(handle, position));
        EXPECT_EQ(position, row.position) << row.offset;
    }
    // SetSize takes a position relative to its method and leaves the file's position alone.
    const struct {
        int64_t size;
        uint32_t method;
        uint64_t after;
    } sizes[] = {{20, 0, 20}, {-5, 2, 15}, {2, 1, 5}, {0, 0, 0}};
    // Each row starts from the size the one before left: 20 from the start, 20 - 5 = 15 from the
    // end, 3 + 2 = 5 from the position, then 0. The position stays at 3 even when the file has
    // become shorter than that.
    for (const auto& row : sizes) {
        SCOPED_TRACE(testing::Message() << "size " << row.size);
        EXPECT_TRUE(File::SetSize(handle, row.size, row.method));
        EXPECT_EQ(File::GetFileInfoPtr(handle)->size, row.after);
        int64_t position = -1;
        EXPECT_TRUE(File::GetPosition(handle, position));
        EXPECT_EQ(position, 3);
    }
    EXPECT_TRUE(File::Close(handle));
}

// The next write would land at the new end instead of where the caller left the position.
TEST_F(Win32Layer, SetSizeThatCannotRestoreThePositionFails) {
    const std::string file = Path("f");
    WriteHost(file, "0123456789");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenRead | File::kOpenWrite | File::kOpenExisting, handle));
    // Done before the takeover is set, so this seek is not counted below.
    ASSERT_TRUE(File::SetPosition(handle, 2, 0));
    SpyScope scope;
    int seeks = 0;
    Spy::Get().SetTakeover([&](File::Layer*, File::OpParams* params, bool& result) {
        // SetSize seeks twice, first to the new end and then back to the old position. The
        // operation is tested first, so only seeks raise the counter, and only the second one is
        // failed.
        if (params->op != File::kOpSetPosition || ++seeks != 2)
            return false;
        result = false;  // the seek back
        return true;
    });
    EXPECT_FALSE(File::SetSize(handle, 6, 0));
    Spy::Get().Stop();
    // Exactly two seeks show that the failure hit the way back and that the seek was not tried
    // again.
    EXPECT_EQ(seeks, 2);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(Win32Layer, FileInfoByPathAndByHandle) {
    const std::string file = Path("f");
    WriteHost(file, "12345");
    mkdir(Path("d").c_str(), 0755);
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(file.c_str(), info));
    // Information asked for by path carries no name; only a handle's information does.
    EXPECT_EQ(info.name, nullptr);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(info.kind, File::kKindFile);
    // A newly written file has the archive mark as well as the normal one, while a folder has the
    // directory mark alone.
    EXPECT_EQ(info.attributes, File::kAttributeArchive | File::kAttributeNormal);
    EXPECT_EQ(info.regular, 1);
    EXPECT_GT(info.modified, 0);
    ASSERT_TRUE(File::GetFileInfo(Path("d").c_str(), info));
    EXPECT_EQ(info.kind, File::kKindDirectory);
    EXPECT_EQ(info.attributes, File::kAttributeDirectory);
    EXPECT_EQ(info.regular, 0);
    EXPECT_FALSE(File::GetFileInfo(Path("none").c_str(), info));
    // The code tells a missing path from a successful query; info is not to be read after a false
    // result.
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);

    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open((m_temp.Path() + "/./f").c_str(), File::kOpenReadExisting, handle));
    const File::Info* own = File::GetFileInfoPtr(handle);
    ASSERT_NE(own, nullptr);
    // The name is kept as it was given, "/./" included: only the separators are changed, and the
    // path is not shortened.
    EXPECT_EQ(std::string(own->name), FileTest::Backslashed(m_temp.Path() + "/./f"));
    EXPECT_EQ(own->size, 5u);
    EXPECT_EQ(own->kind, File::kKindFile);
    EXPECT_TRUE(File::GetFileInfoByHandle(handle, info));
    // Compares the pointers: the copied information shares the handle's name text and does not
    // hold a copy of its own.
    EXPECT_EQ(info.name, own->name);
    EXPECT_EQ(File::GetFileInfoPtr(handle), own);
    EXPECT_TRUE(File::Close(handle));
    // A null handle gives an Info that can still be read, with every bit of its size set, instead
    // of a null pointer.
    EXPECT_EQ(File::GetFileInfoPtr(nullptr)->size, ~0ull);
}

// What a handle says is the file it has open: after the name was given to another file (hidden,
// older, of another size), the handle still tells its own size, attributes and times.
TEST_F(Win32Layer, InfoByHandleIsTheOpenFilesWhereverItsNameLeads) {
    const std::string file = Path("f");
    WriteHost(file, "12345");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting, handle));
    File::Info own;
    // Taken by path while the name still leads to the open file, to compare with what the handle
    // says after the name has moved on.
    ASSERT_TRUE(File::GetFileInfo(file.c_str(), own));
    ASSERT_EQ(rename(file.c_str(), Path("moved").c_str()), 0);
    WriteHost(file, "another, longer file");
    File::Handle other = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), kReadWriteExisting, other));
    File::OpParams params = {};
    params.op = File::kOpSetFileInfo;
    params.handle = other;
    // The info pointer leads into the block itself, so a copied block would still point at the
    // fields of the first one.
    params.info = &params.inlineInfo;
    params.inlineInfo.modified = 1400000000LL * 1000000000;  // 2014
    params.setMask = File::kSetModified;
    ASSERT_TRUE(TopOp(params));
    EXPECT_TRUE(File::Close(other));
    // Clearing the block also clears its info pointer and the handle, so this call goes by path
    // and has to set info again.
    params = {};
    params.op = File::kOpSetFileInfo;
    params.path = file.c_str();
    params.info = &params.inlineInfo;
    params.inlineInfo.attributes = File::kAttributeHidden;
    params.setMask = File::kSetAttributes;
    ASSERT_TRUE(TopOp(params));

    const File::Info* seen = File::GetFileInfoPtr(handle);
    ASSERT_NE(seen, nullptr);
    // The handle still means the 5-byte file; following the name would give the new file's 20
    // bytes.
    EXPECT_EQ(seen->size, 5u);
    EXPECT_EQ(seen->attributes, own.attributes);
    EXPECT_EQ(seen->modified, own.modified);
    EXPECT_EQ(seen->kind, File::kKindFile);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(Win32Layer, SetFileInfoTimesAndAttributes) {
    const std::string file = Path("f");
    WriteHost(file, "x");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), kReadWriteExisting, handle));
    // 2021-06-01 plus 123,456,789 ns: kept to 100 ns, rounded down.
    const Time::Timestamp when = 675820800LL * 1000000000 + 123456789;
    File::OpParams params = {};
    params.op = File::kOpSetFileInfo;
    params.handle = handle;
    params.info = &params.inlineInfo;
    params.inlineInfo.modified = when;
    params.setMask = File::kSetModified;
    EXPECT_TRUE(TopOp(params));
    // The handle's cached information keeps the time exactly as it was set, down to the
    // nanosecond; the file queried by path below gives the coarser value.
    EXPECT_EQ(File::GetFileInfoPtr(handle)->modified, when);
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(file.c_str(), info));
    // The file keeps 123,456,700 of the 123,456,789 ns, hence the 89 missing here.
    EXPECT_EQ(info.modified, when - 89);
    // A mask bit that nothing sets makes the result false.
    params.setMask = File::kSetModified | 0x01;
    EXPECT_FALSE(TopOp(params));
    EXPECT_TRUE(File::Close(handle));

    params = {};
    params.op = File::kOpSetFileInfo;
    params.path = file.c_str();
    params.info = &params.inlineInfo;
    params.inlineInfo.attributes = File::kAttributeHidden | File::kAttributeReadOnly;
    params.setMask = File::kSetAttributes;
    EXPECT_TRUE(TopOp(params));
    EXPECT_TRUE(File::IsReadOnly(file.c_str()));
    ASSERT_TRUE(File::GetFileInfo(file.c_str(), info));
    // Attributes are replaced, not added to: the archive mark is gone because the call did not
    // name it, and the normal mark is reported along with the two that were set.
    EXPECT_EQ(info.attributes, File::kAttributeHidden | File::kAttributeReadOnly | File::kAttributeNormal);
    EXPECT_FALSE(File::TestOpen(file.c_str(), File::kOpenWrite | File::kOpenExisting));
    // Back to a normal file, writable again.
    EXPECT_TRUE(File::SetFileAttributesNormal(file.c_str()));
    EXPECT_FALSE(File::IsReadOnly(file.c_str()));
    ASSERT_TRUE(File::GetFileInfo(file.c_str(), info));
    // Setting a file to normal clears the hidden mark along with the read-only one, and the
    // archive mark does not come back.
    EXPECT_EQ(info.attributes, File::kAttributeNormal);
    EXPECT_TRUE(File::TestOpen(file.c_str(), File::kOpenWrite | File::kOpenExisting));
    // A missing file answers false like a writable one; the last error is what tells the two
    // apart.
    EXPECT_FALSE(File::IsReadOnly(Path("none").c_str()));
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
}

TEST_F(Win32Layer, KindsOfPaths) {
    WriteHost(Path("f"), "x");
    mkdir(Path("d").c_str(), 0755);
    // A single name of 1,100 characters goes past the path limit, so the path counts as nothing
    // there.
    const std::string tooLong = m_temp.Path() + "/" + std::string(1100, 'a');
    const struct {
        std::string path;
        // "D" finds the folder made as "d", since names are matched without regard to case, and a
        // separator at the end of a folder's path is accepted.
        uint32_t kind;
    } rows[] = {{Path("f"), File::kKindFile},       {Path("d"), File::kKindDirectory},
                {Path("d/"), File::kKindDirectory}, {Path("D"), File::kKindDirectory},
                {Path("none"), File::kKindNone},    {tooLong, File::kKindNone}};
    for (const auto& row : rows)
        EXPECT_EQ(File::GetKind(row.path.c_str()), row.kind) << row.path;
    EXPECT_TRUE(File::IsPlainFile(Path("f").c_str()));
    EXPECT_TRUE(File::IsDirectory(Path("d").c_str()));
}

TEST_F(Win32Layer, AbsolutePathsAndRoots) {
    const struct {
        const char* path;
        bool absolute;
        int root;
    } rows[] = {
        {"C:", false, 2},
        {"C:/x", true, 3},
        {"c:\\x", true, 3},
        {"C:\\", false, 3},
        {"//server/share/dir", true, 15},
        {"//server/share", true, 15},
        {"\\\\server", true, 9},
        {"dir/x", false, 0},
        {"x\\y", false, 0},
        {"", false, 0},
        {"//", false, 3},
        {"/tmp/x", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        // Cleared for each row, so the code checked below was set by this call and not by an
        // earlier row.
        Error::SetLastError(0);
        EXPECT_EQ(File::IsAbsolutePath(row.path), row.absolute) << row.path;
        if (!row.absolute) {
            EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
        }
        EXPECT_EQ(File::GetRootChars(row.path), row.root) << row.path;
    }
    EXPECT_FALSE(File::IsAbsolutePath(nullptr));
}

TEST_F(Win32Layer, WorkingDirectoryAndAbsolutePaths) {
    char before[1024];
    // The working directory belongs to the whole process, so it is saved here and put back at the
    // end for the tests that follow.
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof(before)));
    mkdir(Path("sub").c_str(), 0755);
    ASSERT_TRUE(File::SetWorkingDirectory(Path("sub").c_str()));
    char current[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(current, sizeof(current)));
    // The host's root folder appears as drive Z:, so a host path is the same path with that prefix
    // and backslashes.
    const std::string windows = "Z:" + FileTest::Backslashed(Path("sub"));
    EXPECT_EQ(std::string(current), windows);
    // A buffer too small gets nothing rather than a cut path.
    char small[8] = "junk";
    EXPECT_FALSE(File::GetWorkingDirectory(small, sizeof(small)));
    EXPECT_EQ(small[0], 0);
    EXPECT_FALSE(File::SetWorkingDirectory(nullptr));
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
    // A failed change leaves the directory where it was; the relative rows below still count from
    // "sub".
    EXPECT_FALSE(File::SetWorkingDirectory(Path("none").c_str()));

    std::string forward = windows;
    for (char& c : forward) {
        if (c == '\\')
            c = '/';
    }
    const struct {
        const char* path;
        std::string absolute;
    } rows[] = {
        {"a/b", forward + "/a/b"},
        {"a\\b\\..\\c", forward + "/a/c"},
        {"a/b/", forward + "/a/b/"},
        {"a/b//", forward + "/a/b/"},
        {"..", "Z:" + FileTest::Backslashed(m_temp.Path()).replace(0, 0, "")},
        {"C:/x/./y", "C:/x/y"},
    };
    for (const auto& row : rows) {
        char absolute[File::kAbsolutePathCapacity];
        ASSERT_TRUE(File::MakeAbsolutePath(row.path, absolute)) << row.path;
        std::string expected = row.absolute;
        // Results come with forward slashes, so the expected text is turned to match.
        for (char& c : expected) {
            if (c == '\\')
                c = '/';
        }
        EXPECT_EQ(std::string(absolute), expected) << row.path;
    }
    // A result longer than the buffer fails; it is not cut.
    char absolute[File::kAbsolutePathCapacity];
    EXPECT_FALSE(File::MakeAbsolutePath(std::string(300, 'n').c_str(), absolute));
    EXPECT_EQ(absolute[0], 0);
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
    ASSERT_TRUE(File::SetWorkingDirectory(before));
}

TEST_F(Win32Layer, CreateDirectoryPlainAndRecursive) {
    WriteHost(Path("file"), "x");
    mkdir(Path("exists").c_str(), 0755);
    struct Row {
        std::string path;
        bool recursive;
        bool ok;
        uint32_t kindAfter;
    };
    // A folder that already exists counts as success, but a file of that name does not. Without
    // the recursive flag the parent must exist, so "missing/x" fails; with it each missing level
    // is made, and a file in the middle of the path stops the call.
    const Row rows[] = {
        {Path("new"), false, true, File::kKindDirectory},
        {Path("exists"), false, true, File::kKindDirectory},
        {Path("exists/"), false, true, File::kKindDirectory},
        {Path("file"), false, false, File::kKindFile},  // a file is no folder
        {Path("missing/x"), false, false, File::kKindNone},
        {Path("a/b/c"), true, true, File::kKindDirectory},
        {Path("a\\b/c2\\d"), true, true, File::kKindDirectory},
        {Path("file/x/y"), true, false, File::kKindNone},
        {Path("exists"), true, true, File::kKindDirectory},
        {"Q:\\a\\b", true, false, File::kKindNone},  // no such drive
        {"C:/hx-recursive/x", true, true, File::kKindDirectory},
        {"/sys/hx-denied", false, false, File::kKindNone},  // the host refuses
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        Error::SetLastError(0);
        EXPECT_EQ(File::CreateDirectoryPath(row.path.c_str(), row.recursive), row.ok) << row.path;
        // Only the recursive failures are held to a particular code; for the plain ones the test
        // asks only for the false result.
        if (!row.ok && row.recursive) {
            EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
        }
        EXPECT_EQ(File::GetKind(row.path.c_str()), row.kindAfter) << row.path;
    }
    // Relative, from the working directory.
    char before[1024];
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof(before)));
    ASSERT_TRUE(File::SetWorkingDirectory(m_temp.Path().c_str()));
    EXPECT_TRUE(File::CreateDirectoryPath("rel/x/y", true));
    EXPECT_TRUE(File::IsDirectory(Path("rel/x/y").c_str()));
    ASSERT_TRUE(File::SetWorkingDirectory(before));
}

TEST_F(Win32Layer, SecureFolderGrantsNothingOnTheHost) {
    // With an empty umask the host would let group and others write, so the missing write bits
    // below must be the layer's doing. The mask belongs to the process and is restored before any
    // assertion can leave the test.
    const mode_t previous = umask(0);
    const bool created = File::CreateDirectory(Path("secure/inner").c_str(), true, true);
    umask(previous);
    ASSERT_TRUE(created);
    // The parent made on the way is checked as well as the folder that was asked for.
    for (const char* name : {"secure", "secure/inner"}) {
        SCOPED_TRACE(name);
        struct stat status;
        ASSERT_EQ(stat(Path(name).c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u) << name;
        char recorded[128] = {};
        // getxattr does not terminate the value; the zeroed buffer with its last byte held back
        // does.
        EXPECT_GT(getxattr(Path(name).c_str(), "user.hx.security", recorded, sizeof(recorded) - 1), 0);
        // On Windows this text would give built-in users full access (GA for BU). Here it is only
        // kept as an attribute of the folder, while the host's mode bits stay closed.
        EXPECT_STREQ(recorded, "D:(A;OICI;GA;;;BU)(A;OICI;GA;;;BA)(A;OICI;GA;;;CO)");
    }
}

TEST_F(Win32Layer, MoveNeverReplaces) {
    WriteHost(Path("a"), "from a");
    WriteHost(Path("b"), "from b");
    const struct {
        const char* from;
        const char* to;
        bool ok;
    } rows[] = {{"a", "b", false}, {"none", "c", false}, {"a", "c", true}, {"c", "a", true}};
    for (const auto& row : rows)
        EXPECT_EQ(File::Move(Path(row.from).c_str(), Path(row.to).c_str()), row.ok) << row.from << row.to;
    EXPECT_EQ(ReadHost(Path("a")), "from a");
    EXPECT_EQ(ReadHost(Path("b")), "from b");
}

TEST_F(Win32Layer, DeleteAndRemoveDirectory) {
    WriteHost(Path("f"), "x");
    WriteHost(Path("ro"), "x");
    // The host lets a file be unlinked according to its folder's rights, whatever the file's own
    // mode, so the refusal below comes from the read-only rule of the layer.
    chmod(Path("ro").c_str(), 0444);
    mkdir(Path("empty").c_str(), 0755);
    mkdir(Path("full").c_str(), 0755);
    WriteHost(Path("full/x"), "x");
    EXPECT_TRUE(File::Delete(Path("f").c_str()));
    EXPECT_FALSE(File::Delete(Path("f").c_str()));
    EXPECT_FALSE(File::Delete(Path("ro").c_str()));
    // Delete takes files only, so the folder is still there for RemoveDirectory on the next line;
    // RemoveDirectory in turn refuses a file.
    EXPECT_FALSE(File::Delete(Path("empty").c_str()));
    EXPECT_TRUE(File::RemoveDirectory(Path("empty").c_str()));
    EXPECT_FALSE(File::RemoveDirectory(Path("full").c_str()));
    EXPECT_FALSE(File::RemoveDirectory(Path("ro").c_str()));
    EXPECT_EQ(ReadHost(Path("ro")), "x");
    // Op 20 with the recursive flag removes the tree.
    File::OpParams params = {};
    params.op = File::kOpRemoveDirectory;
    params.path = Path("full").c_str();
    params.recursive = 1;
    // The block holds a bare pointer, so the path lives in a named string until the operation is
    // done.
    const std::string full = Path("full");
    params.path = full.c_str();
    EXPECT_TRUE(TopOp(params));
    EXPECT_FALSE(std::filesystem::exists(full));
}

TEST_F(Win32Layer, EnumerateDirectory) {
    mkdir(Path("list").c_str(), 0755);
    mkdir(Path("list/sub").c_str(), 0755);
    WriteHost(Path("list/a.txt"), "x");
    WriteHost(Path("list/b"), "x");
    struct Seen {
        std::vector<std::string> names;
        std::vector<std::string> directories;
        std::string folder;
        int stopAfter = -1;
    } seen;
    auto collect = [](const File::DirectoryEntry* entry) {
        // The walk hands the context back with each entry, which is how a callback without
        // captures reaches its results.
        Seen* into = static_cast<Seen*>(entry->context);
        into->folder = entry->directory;
        (entry->isDirectory ? into->directories : into->names).push_back(entry->name);
        // False ends the walk. With stopAfter at 1 the first entry makes 1 < 1 false, so exactly
        // one entry is collected; a negative value never stops.
        return into->stopAfter < 0 || static_cast<int>(into->names.size() + into->directories.size()) < into->stopAfter;
    };
    const std::string folder = Path("list");
    EXPECT_TRUE(File::EnumerateDirectory(folder.c_str(), &seen, collect, true));
    // The order of a folder's entries is the host's choice, so the names are sorted before
    // comparing.
    std::sort(seen.names.begin(), seen.names.end());
    EXPECT_EQ(seen.names, (std::vector<std::string>{"a.txt", "b"}));
    // Only "sub" is listed: the "." and ".." entries are not passed to the callback.
    EXPECT_EQ(seen.directories, (std::vector<std::string>{"sub"}));
    EXPECT_EQ(seen.folder, folder);
    // The callback can stop the walk.
    Seen stopped;
    stopped.stopAfter = 1;
    // A walk stopped by its callback returns false, just like one that could not start, so the
    // caller has to know which of the two happened.
    EXPECT_FALSE(File::EnumerateDirectory(folder.c_str(), &stopped, collect, false));
    EXPECT_EQ(stopped.names.size() + stopped.directories.size(), 1u);
    Seen none;
    EXPECT_FALSE(File::EnumerateDirectory(Path("none").c_str(), &none, collect, false));
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
    // A pattern that does not fit its buffer fails; it is not cut to a shorter folder.
    Error::SetLastError(0);
    EXPECT_FALSE(File::EnumerateDirectory((folder + "/" + std::string(600, 'x')).c_str(), &none, collect, false));
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
    EXPECT_TRUE(none.names.empty());
}

TEST_F(Win32Layer, FreeSpace) {
    EXPECT_GT(File::GetFreeSpace(m_temp.Path().c_str()), 0);
    // A missing folder, an empty path and a null one give 0, the same answer as a full disk.
    EXPECT_EQ(File::GetFreeSpace(Path("none").c_str()), 0);
    EXPECT_EQ(File::GetFreeSpace(""), 0);
    EXPECT_EQ(File::GetFreeSpace(nullptr), 0);
    // A folder whose path is longer than the short-path buffer still counts as itself.
    std::string deep = m_temp.Path();
    // Each step adds 41 characters, so the path ends between 300 and 340 while each single name
    // stays short.
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
        mkdir(deep.c_str(), 0755);
    }
    EXPECT_GT(File::GetFreeSpace(deep.c_str()), 0);
    // A missing folder gives 0 even below one that exists; the space of its parent is not reported
    // in its place.
    EXPECT_EQ(File::GetFreeSpace((deep + "/none").c_str()), 0);
}

TEST_F(Win32Layer, ReservedAndShutdownOps) {
    File::OpParams params = {};
    params.op = File::kOpReserved;
    EXPECT_FALSE(TopOp(params));
    EXPECT_EQ(Error::GetLastError(), File::kErrorNotSupported);
    // Taken from under the spy, so the shutdown goes straight to that layer instead of down from
    // the top of the stack.
    File::Layer* win32 = Spy::Get().Layer()->below;
    params.op = File::kOpShutdown;
    EXPECT_TRUE(win32->ops[File::kOpShutdown](win32, &params));
    // Operations on a handle that is not there.
    EXPECT_FALSE(File::Flush(nullptr));
    EXPECT_FALSE(File::Close(nullptr));
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
}

// ---- Copy -----------------------------------------------------------------------------------

TEST_F(Win32Layer, CopyWithAndWithoutOverwrite) {
    struct Row {
        bool sourceExists;
        bool destinationExists;
        bool overwrite;
        bool ok;
        uint32_t code;
        const char* destinationAfter;
    };
    // When the copy may not overwrite, an existing destination fails it as an open error. A
    // missing source has its own code, and the old destination survives although overwriting was
    // allowed.
    const Row rows[] = {
        {true, false, false, true, 0, "source bytes"},
        {true, false, true, true, 0, "source bytes"},
        {true, true, false, false, File::kErrorOpen, "old destination"},
        {true, true, true, true, 0, "source bytes"},
        {false, true, true, false, File::kErrorCopySource, "old destination"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("row " + std::to_string(&row - &rows[0]));
        TestSupport::TempFolder folder;
        const std::string source = folder.Join("source"), destination = folder.Join("destination");
        if (row.sourceExists)
            WriteHost(source, "source bytes");
        if (row.destinationExists)
            WriteHost(destination, "old destination");
        Error::SetLastError(0);
        EXPECT_EQ(Copy(source, destination, row.overwrite), row.ok);
        EXPECT_EQ(Error::GetLastError(), row.code);
        EXPECT_EQ(ReadHost(destination), row.destinationAfter);
        // Nothing but the two files is left.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}),
                  (row.sourceExists ? 1 : 0) + 1);
    }
}

TEST_F(Win32Layer, CopyOfEmptyAndMultiBlockFiles) {
    WriteHost(Path("empty"), "");
    EXPECT_TRUE(Copy(Path("empty"), Path("empty copy"), false));
    EXPECT_EQ(ReadHost(Path("empty copy")), "");
    // More than one 10 MiB block.
    std::string big(10485760 + 4099, 0);
    // Fills the file with a spread-out pattern, so a block that is missing, repeated or misplaced
    // changes the content.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 2654435761u >> 24);
    WriteHost(Path("big"), big);
    SpyScope scope;
    EXPECT_TRUE(Copy(Path("big"), Path("big copy"), true));
    // Compared with == inside EXPECT_TRUE so that a failure does not print ten megabytes of bytes.
    EXPECT_TRUE(ReadHost(Path("big copy")) == big);
    std::vector<uint32_t> transfers;
    for (const FileTest::SeenBlock& block : Spy::Get().Seen()) {
        if (block.op == File::kOpReadFromOffset || block.op == File::kOpWriteToOffset)
            transfers.push_back(block.count);
    }
    // Reads and writes alternate, one block each. The spy notes counts on the way down, so the
    // 4099 of the second read is what the copy asked for: it requests the remainder, not another
    // full block.
    EXPECT_EQ(transfers, (std::vector<uint32_t>{10485760, 10485760, 4099, 4099}));
}

TEST_F(Win32Layer, CopyChecksEveryTransfer) {
    struct Row {
        const char* name;
        uint32_t op;
        uint32_t reportedCount;  // what the faulty layer claims after passing the call down
        uint32_t code;
    };
    const Row rows[] = {
        {"short write", File::kOpWriteToOffset, 3, File::kErrorWrite},
        {"read of nothing", File::kOpReadFromOffset, 0, File::kErrorRead},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Both ways of copying are tried because they have different duties on failure: one keeps
        // the old destination, the other leaves none.
        for (bool overwrite : {false, true}) {
            SCOPED_TRACE(testing::Message() << "overwrite " << overwrite);
            TestSupport::TempFolder folder;
            const std::string source = folder.Join("source"), destination = folder.Join("destination");
            WriteHost(source, "source bytes");
            if (overwrite)
                WriteHost(destination, "old destination");
            SpyScope scope;
            int calls = 0;
            Spy::Get().SetTakeover([&](File::Layer* layer, File::OpParams* params, bool& result) {
                if (params->op != row.op)
                    return false;
                // Loops forever if the copy takes 0 bytes as progress: give up after a few.
                if (++calls > 3)
                    return result = false, true;
                // The transfer really happens below and only the reported count is changed, so the
                // copy has nothing but that count to notice the fault by.
                result = layer->below->ops[params->op](layer->below, params);
                params->count = row.reportedCount;
                return true;
            });
            Error::SetLastError(0);
            EXPECT_FALSE(Copy(source, destination, overwrite)) << row.name;
            // One call means the copy gave up at once: it neither sends the rest after 3 of 12
            // bytes nor repeats a read that gave nothing.
            EXPECT_EQ(calls, 1) << row.name;
            EXPECT_EQ(Error::GetLastError(), row.code) << row.name;
            // Without overwrite the partly written destination is removed again; with it the old
            // content is untouched.
            EXPECT_EQ(ReadHost(destination), overwrite ? "old destination" : "<none>") << row.name;
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), overwrite ? 2 : 1);
        }
    }
}

TEST_F(Win32Layer, CopyWithOverwriteFailingAtEachStepKeepsTheOldDestination) {
    // Fails the n-th operation the copy issues, for every n until the copy gets through.
    for (int failAt = 1;; ++failAt) {
        // Bounds the search, so a copy that keeps failing ends the test instead of looping for
        // good.
        ASSERT_LT(failAt, 50);
        TestSupport::TempFolder folder;
        const std::string source = folder.Join("source"), destination = folder.Join("destination");
        WriteHost(source, "new content");
        WriteHost(destination, "old content");
        SpyScope scope;
        int calls = 0;
        Spy::Get().SetTakeover([&](File::Layer*, File::OpParams* params, bool& result) {
            // Only the one operation numbered failAt is failed. Whatever the copy does afterwards
            // to clean up goes through, and a close is always passed on.
            if (++calls != failAt || params->op == File::kOpClose)
                return false;
            result = false;
            return true;
        });
        const bool copied = Copy(source, destination, true);
        Spy::Get().Stop();
        if (copied) {
            EXPECT_EQ(ReadHost(destination), "new content");
            break;
        }
        EXPECT_EQ(ReadHost(destination), "old content") << failAt;
        EXPECT_EQ(ReadHost(source), "new content") << failAt;
        // Source and destination alone may remain; a third entry would be a helper file the failed
        // copy did not remove.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 2) << failAt;
    }
}

// A destination that does not close cleanly may not hold the copy: the copy fails.
TEST_F(Win32Layer, ACopyWhoseDestinationFailsToCloseFails) {
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "with overwrite" : "without overwrite");
        TestSupport::TempFolder folder;
        const std::string source = folder.Join("source"), destination = folder.Join("destination");
        WriteHost(source, "new content");
        if (overwrite)
            WriteHost(destination, "old content");
        // Open files keep their names with backslashes, so the source's name is converted before
        // it is compared with a handle's.
        const std::string sourceName = FileTest::Backslashed(source);
        SpyScope scope;
        Spy::Get().SetTakeover([&](File::Layer* layer, File::OpParams* params, bool& result) {
            // Fails the close of any file but the source. The copy is thus caught whether it
            // writes under the destination's name or under another one first.
            if (params->op != File::kOpClose || static_cast<File_Win32::OpenFile*>(params->handle)->name == sourceName)
                return false;
            (void)layer->below->ops[params->op](layer->below, params);  // closed, but reported failed
            result = false;
            return true;
        });
        EXPECT_FALSE(Copy(source, destination, overwrite));
        Spy::Get().Stop();
        EXPECT_EQ(ReadHost(destination), overwrite ? "old content" : "<none>");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), overwrite ? 2 : 1);
    }
}

// ---- Reopen ---------------------------------------------------------------------------------

TEST_F(Win32Layer, ReopenChangesTheFlags) {
    const std::string file = Path("f");
    WriteHost(file, "0123");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting | File::kOpenWriteThrough, handle));
    EXPECT_TRUE(File::SetPosition(handle, 2, 0));
    ASSERT_TRUE(Reopen(handle, File::kOpenWrite));
    // The handle is the layer's own OpenFile record, which lets the test look at the flags and the
    // system handle inside.
    const File_Win32::OpenFile* record = static_cast<const File_Win32::OpenFile*>(handle);
    // The new access is added to the first flags, while write-through, not asked for again, is
    // dropped.
    EXPECT_EQ(record->openFlags, File::kOpenReadExisting | File::kOpenWrite);
    int64_t position = -1;
    EXPECT_TRUE(File::GetPosition(handle, position));
    // Reopening starts again at 0 and does not keep the position of 2, so "W" replaces the first
    // byte.
    EXPECT_EQ(position, 0);
    uint32_t count = 1;
    EXPECT_TRUE(File::Write(handle, "W", count));
    EXPECT_TRUE(File::Close(handle));
    EXPECT_EQ(ReadHost(file), "W123");
}

TEST_F(Win32Layer, ReopenOfACreatedFileKeepsItsContent) {
    const std::string file = Path("f");
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadWriteNew, handle));
    uint32_t count = 4;
    ASSERT_TRUE(File::Write(handle, "data", count));
    // The file was opened with flags that empty it. Repeating them in the reopen would lose
    // "data", so they must not be applied a second time.
    ASSERT_TRUE(Reopen(handle, File::kOpenRead));
    EXPECT_EQ(ReadAll(handle), "data");
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(Win32Layer, FailedReopenLeavesNoDeadHandle) {
    const std::string file = Path("f");
    WriteHost(file, "data");
    // Another reader that does not share writing: the reopen for writing cannot get the file,
    // and the record keeps a working handle with its old flags.
    File::Handle handle = nullptr, other = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting, handle));
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting, other));
    EXPECT_FALSE(Reopen(handle, File::kOpenWrite));
    EXPECT_EQ(Error::GetLastError(), File::kErrorOpen);
    EXPECT_EQ(FileTest::NewestRecord(), "Win32 Close");
    const File_Win32::OpenFile* record = static_cast<const File_Win32::OpenFile*>(handle);
    EXPECT_EQ(record->openFlags, File::kOpenReadExisting);
    // Reading the whole file shows that the old flags on the record belong to a handle that works.
    EXPECT_EQ(ReadAll(handle), "data");
    EXPECT_TRUE(File::Close(other));

    // When the name is gone there is nothing to take again: the record holds no handle, its
    // operations fail cleanly and Close still frees it.
    ASSERT_EQ(std::rename(file.c_str(), Path("moved").c_str()), 0);
    // The other reader is closed by now, so this time the missing name alone makes the reopen
    // fail.
    EXPECT_FALSE(Reopen(handle, File::kOpenWrite));
    EXPECT_EQ(record->osHandle, INVALID_HANDLE_VALUE);
    char buffer[4];
    uint32_t count = 4;
    EXPECT_FALSE(File::Read(handle, buffer, count));
    EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument);
    EXPECT_TRUE(File::Close(handle));
}

// ---- Recursive removal ------------------------------------------------------------------------

TEST_F(Win32Layer, RemoveDirectoryRecursive) {
    const std::string root = Path("tree");
    // Files at several depths force the removal to empty each folder before it can remove it.
    std::filesystem::create_directories(root + "/a/b/c");
    WriteHost(root + "/f", "x");
    WriteHost(root + "/a/g", "x");
    WriteHost(root + "/a/b/c/h", "x");
    EXPECT_TRUE(File::RemoveDirectoryRecursive(root.c_str(), false));
    EXPECT_FALSE(std::filesystem::exists(root));

    // A file is not a folder: nothing is deleted.
    WriteHost(Path("file"), "x");
    // The second argument lets the removal clear read-only marks; it does not widen the call to
    // plain files.
    EXPECT_FALSE(File::RemoveDirectoryRecursive(Path("file").c_str(), true));
    EXPECT_EQ(ReadHost(Path("file")), "x");
    EXPECT_FALSE(File::RemoveDirectoryRecursive(Path("none").c_str(), true));
}

TEST_F(Win32Layer, RemoveDirectoryRecursiveWithReadOnlyFiles) {
    for (bool clear : {false, true}) {
        SCOPED_TRACE(testing::Message() << "clear " << clear);
        const std::string root = Path(clear ? "cleared" : "kept");
        std::filesystem::create_directories(root + "/sub");
        WriteHost(root + "/sub/ro", "x");
        WriteHost(root + "/plain", "x");
        chmod((root + "/sub/ro").c_str(), 0444);
        // The separator at the end of the folder's path is accepted. The result is false as soon
        // as one entry had to stay.
        EXPECT_EQ(File::RemoveDirectoryRecursive((root + "/").c_str(), clear), clear);
        EXPECT_EQ(std::filesystem::exists(root + "/sub/ro"), !clear);
        // Without clearing, the read-only file keeps "sub" in place, and "sub" keeps the root.
        EXPECT_EQ(std::filesystem::exists(root), !clear);
        // The walk goes on past the failure.
        EXPECT_FALSE(std::filesystem::exists(root + "/plain"));
    }
}

TEST_F(Win32Layer, RemoveDirectoryRecursiveNeverFollowsLinks) {
    const std::string outside = Path("outside");
    std::filesystem::create_directories(outside + "/deep");
    WriteHost(outside + "/keep", "x");
    WriteHost(outside + "/deep/keep", "x");
    const std::string root = Path("tree");
    std::filesystem::create_directories(root);
    // Both links lead out of the tree. The links themselves must go, while a walk that entered the
    // folder link would delete the two files called "keep".
    std::filesystem::create_directory_symlink(outside, root + "/folder link");
    std::filesystem::create_symlink(outside + "/keep", root + "/file link");
    std::filesystem::create_directory_symlink(outside, Path("root link"));

    EXPECT_TRUE(File::RemoveDirectoryRecursive(root.c_str(), true));
    EXPECT_FALSE(std::filesystem::exists(root));
    // A link given as the folder goes alone.
    EXPECT_TRUE(File::RemoveDirectoryRecursive(Path("root link").c_str(), true));
    // is_symlink looks at the link itself, so a link left dangling would still be noticed.
    EXPECT_FALSE(std::filesystem::is_symlink(Path("root link")));
    EXPECT_EQ(ReadHost(outside + "/keep"), "x");
    EXPECT_EQ(ReadHost(outside + "/deep/keep"), "x");
}

TEST_F(Win32Layer, RemoveDirectoryRecursiveDoesNotCutLongPaths) {
    // The folder's own path does not fit: nothing is touched.
    std::string deep = m_temp.Path();
    // Each level adds 201 characters until the path has at least 1,100, more than the layer
    // accepts, though the host can still use it.
    while (deep.size() < 1100) {
        deep += "/" + std::string(200, 'p');
        mkdir(deep.c_str(), 0755);
    }
    WriteHost(deep + "/f", "x");
    EXPECT_FALSE(File::RemoveDirectoryRecursive(deep.c_str(), true));
    EXPECT_EQ(ReadHost(deep + "/f"), "x");
    // An entry whose path does not fit stays, and the removal fails.
    const std::string root = Path("tree");
    std::string inner = root;
    // Stops at 900 or more, so a separator and a 200-character name make the file's path at least
    // 1,101 long. The root's own path is short, so the failure has to arise during the walk.
    while (inner.size() < 900) {
        inner += "/" + std::string(200, 'q');
        std::filesystem::create_directories(inner);
    }
    WriteHost(inner + "/" + std::string(200, 'f'), "x");
    EXPECT_FALSE(File::RemoveDirectoryRecursive(root.c_str(), true));
    EXPECT_EQ(ReadHost(inner + "/" + std::string(200, 'f')), "x");
}

TEST_F(Win32Layer, ThreadsReadOneFileAtDifferentOffsets) {
    std::string bytes(1 << 16, 0);
    // The low byte of i * 7 repeats every 256 bytes; adding i / 256 shifts each block, so a read
    // from the wrong block does not match.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7 + i / 256);
    const std::string file = Path("shared");
    WriteHost(file, bytes);
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(file.c_str(), File::kOpenReadExisting, handle));
    std::vector<std::thread> readers;
    std::atomic<int> mismatches{0};
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&, reader] {
            char buffer[509];
            for (int round = 0; round < 200; ++round) {
                // The modulus is 65,536 - 509 = 65,027, so a full buffer always fits before the
                // end. Reader 1 in round 2 starts at 7,919 + 2,474 = 10,393.
                const int64_t offset = (reader * 7919 + round * 1237) % (bytes.size() - sizeof(buffer));
                uint32_t count = sizeof(buffer);
                // The threads share one handle and so one position. If another thread's seek came
                // between the seek and the read of this call, the bytes would belong to another
                // offset.
                if (!File::ReadFromOffset(handle, buffer, offset, count, 0) || count != sizeof(buffer) ||
                    bytes.compare(static_cast<size_t>(offset), count, buffer, count) != 0)
                    ++mismatches;
            }
        });
    }
    // All readers are joined before the count is read and the handle is closed, since they use
    // both.
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_TRUE(File::Close(handle));
}

TEST_F(Win32Layer, PathsTooLongAreRefusedNotCut) {
    // A file whose path is exactly what a cut at 1,023 bytes would leave of a longer one.
    std::string folder = m_temp.Path();
    while (folder.size() < 1023 - 250) {
        folder += "/" + std::string(200, 'k');
        mkdir(folder.c_str(), 0755);
    }
    // The name fills the path up to 1,023 bytes: a folder of 780 leaves 1,023 - 780 - 1 = 242. The
    // loop stops at 773 or more, which keeps the name at 249 or less, within what the host allows
    // for one name.
    const std::string victim = folder + "/" + std::string(1023 - folder.size() - 1, 'v');
    ASSERT_EQ(victim.size(), 1023u);
    WriteHost(victim, "keep");
    // Nine bytes longer, so cutting at 1,023 would give exactly the victim's path.
    const std::string longer = victim + "-and-more";
    File::Handle handle = nullptr;
    const struct {
        const char* name;
        std::function<bool()> call;
    } rows[] = {
        {"Open", [&] { return File::Open(longer.c_str(), File::kOpenWriteNew, handle); }},
        {"Delete", [&] { return File::Delete(longer.c_str()); }},
        {"Move", [&] { return File::Move(longer.c_str(), Path("moved").c_str()); }},
        {"CreateDirectory", [&] { return File::CreateDirectoryPath(longer.c_str(), false); }},
        {"RemoveDirectory", [&] { return File::RemoveDirectory(longer.c_str()); }},
    };
    for (const auto& row : rows) {
        Error::SetLastError(0);
        EXPECT_FALSE(row.call()) << row.name;
        EXPECT_EQ(Error::GetLastError(), File::kErrorBadArgument) << row.name;
        // Checked after each call, so a damaged file is blamed on the operation that did it.
        EXPECT_EQ(ReadHost(victim), "keep") << row.name;
    }
    // The path of exactly 1,023 bytes still works, so the refusals above are due to the extra
    // bytes.
    EXPECT_TRUE(File::TestOpen(victim.c_str(), File::kOpenReadExisting));
}
