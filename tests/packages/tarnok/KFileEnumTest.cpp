// Listing the names below a folder of an archive: name order and block order over a TNK
// archive's listfile, and the disk walk of an archive on a directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "System/Error/Error.h"
#include "System/File/File.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/CompactIndex.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileEnum.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"
#include "packages/tarnok/WriteTestSupport.h"

using namespace TnkTest;
using Halvorix::Tarnok::Enumerator;

namespace {

// One answer of the enumerator: the code it returned and the name it left in the buffer. Whole
// listings are compared as vectors of these, so a wrong code, name or position fails the same
// check.
struct Listed {
    uint32_t result;
    std::string name;
    bool operator==(const Listed& other) const { return result == other.result && name == other.name; }
};

// gtest finds this operator when a comparison fails and prints entries as code:name instead of raw
// bytes.
std::ostream& operator<<(std::ostream& out, const Listed& item) {
    return out << item.result << ":" << item.name;
}

// Short aliases that keep the expected listings below readable as tables.
constexpr uint32_t F = KFILE_ENUM_FILE;
constexpr uint32_t D = KFILE_ENUM_FOLDER;
constexpr uint32_t M = KFILE_ENUM_DELETE_MARKER;

// Everything up to the end code; the end must then repeat.
std::vector<Listed> Drain(Enumerator* e, uint32_t* end, size_t capacity = 260) {
    std::vector<Listed> listed;
    // The extra byte lies beyond the capacity told to the enumerator and stays zero, so the text
    // read from the buffer ends there at the latest. It also keeps data() usable for a capacity of
    // 0.
    std::vector<char> buffer(capacity + 1, 0);
    // The bound turns a listing that never ends into a failure instead of a hang. On that path
    // *end keeps the caller's value.
    for (int guard = 0; guard < 10000; ++guard) {
        const uint32_t r = KFileEnumeratorNext(e, buffer.data(), capacity);
        // All three codes stop the loop without adding an entry, so a name cut off by a small
        // buffer does not show up in the result; the caller sees it in *end alone.
        if (r == KFILE_ENUM_END || r == KFILE_ENUM_END_INCOMPLETE || r == KFILE_ENUM_BUFFER_TOO_SMALL) {
            *end = r;
            return listed;
        }
        // The name is copied into a std::string here because the next call reuses the buffer.
        listed.push_back({r, buffer.data()});
    }
    ADD_FAILURE() << "the enumeration does not end";
    return listed;
}

// Opens, drains and closes one enumerator. If the open fails, *end is left untouched, so callers
// preset it to a value they do not expect and their check of the end fails as well.
std::vector<Listed> List(ArchiveHandle archive, const char* mask, uint32_t flags, uint32_t* end) {
    Enumerator* e = nullptr;
    if (!KFileOpenArchiveEnumerator(archive, mask, flags, &e)) {
        ADD_FAILURE() << "no enumerator, code " << KFileGetLastError();
        return {};
    }
    std::vector<Listed> listed = Drain(e, end);
    char buffer[8];
    // This holds for a complete and for an incomplete end, but not after a buffer that was too
    // small, which is followed by KFILE_ENUM_END. Listings expected to stop that way therefore
    // have to be driven without List.
    EXPECT_EQ(KFileEnumeratorNext(e, buffer, sizeof(buffer)), *end) << "a further call after the end";
    EXPECT_TRUE(KFileCloseEnumerator(e));
    return listed;
}

// A TNK archive with these members in block order and a listfile naming them (all but the
// unlisted ones).
struct Fixture {
    std::vector<std::string> names;
    std::vector<std::string> markers;   // stored as delete markers, after the names
    std::vector<std::string> unlisted;  // in the archive, not in the listfile
};

// Blocks are laid out as names, markers, unlisted members and then the listfile, and the expected
// block order of the cases relies on that. The running seed gives members with data different
// contents.
std::string WriteArchive(const TestSupport::TempFolder& folder, const std::string& file, const Fixture& fixture) {
    std::vector<Member> members;
    std::string listfile;
    uint32_t seed = 1;
    for (const std::string& name : fixture.names) {
        members.push_back({name, MakeData(100, seed++), 0, {}});
        listfile += name + "\r\n";
    }
    for (const std::string& name : fixture.markers) {
        // A marker has no data, just the flag, yet its name goes into the listfile; without that
        // the enumerator could not report it by name.
        members.push_back({name, {}, Halvorix::Tarnok::kBlockDeleteMarker, {}});
        listfile += name + "\r\n";
    }
    for (const std::string& name : fixture.unlisted)
        members.push_back({name, MakeData(10, seed++), 0, {}});
    // Added last because its text is complete only after the loops above. It does not name itself,
    // and the cases expect neither an entry for it nor an incomplete end because of it.
    members.push_back({"(listfile)", Bytes(listfile.begin(), listfile.end()), 0, {}});
    const std::string path = folder.Join(file);
    WriteFile(path, BuildArchive(members).bytes);
    return path;
}

// The block order differs from the name order on purpose. Readme.txt tells the two kinds of
// comparison apart: 'R' comes before 'a' by character value, but after "data" when case is
// ignored.
const Fixture kMixed = {{"data\\x.txt", "a\\b\\c.txt", "a\\d.txt", "Readme.txt", "data\\sub\\y.txt"}, {}, {}};
// No file lies at the root, so the folders a and a\b exist only as parts of member names.
const Fixture kNested = {{"a\\b\\c.txt", "a\\d.txt"}, {}, {}};
const Fixture kMarkers = {{"keep.txt"}, {"gone.txt"}, {}};
// The member missing from the listfile has no known name, so it cannot be listed and shows up
// solely as end code 1.
const Fixture kIncomplete = {{"named.txt"}, {}, {"secret.bin"}};

// One listing and its outcome. The expected names are relative to the mask's folder and use
// backslashes, whichever separator the mask has. An end of 0 means a complete listing, 1 one with
// unnamed entries.
struct TnkCase {
    const char* label;
    // Also serves as the fixture's identity: the compact index test compares this address to skip
    // kIncomplete.
    const Fixture* fixture;
    const char* mask;
    uint32_t flags;
    std::vector<Listed> expected;
    uint32_t end;
};

// The flags combine 0x01 for sub-folders, 0x02 for files, 0x04 for folders, 0x08 for delete
// markers and 0x10 for block order. With mask "data", 0x02 gives x.txt alone, since sub\y.txt is
// one level deeper; 0x03 adds it, and 0x07 also reports sub, just before the first name below it.
const TnkCase kTnkCases[] = {
    {"block order, all files from the root",
     &kMixed,
     "",
     0x13,
     {{F, "data\\x.txt"}, {F, "a\\b\\c.txt"}, {F, "a\\d.txt"}, {F, "Readme.txt"}, {F, "data\\sub\\y.txt"}},
     0},
    {"name order ignores case",
     &kMixed,
     nullptr,
     0x03,
     {{F, "a\\b\\c.txt"}, {F, "a\\d.txt"}, {F, "data\\sub\\y.txt"}, {F, "data\\x.txt"}, {F, "Readme.txt"}},
     0},
    {"mask without separator", &kMixed, "data", 0x02, {{F, "x.txt"}}, 0},
    {"mask with slash", &kMixed, "data/", 0x02, {{F, "x.txt"}}, 0},
    {"mask with backslash", &kMixed, "data\\", 0x02, {{F, "x.txt"}}, 0},
    {"mask with a leading separator", &kMixed, "/data", 0x02, {{F, "x.txt"}}, 0},
    {"mask, recursive", &kMixed, "data", 0x03, {{F, "sub\\y.txt"}, {F, "x.txt"}}, 0},
    {"mask in other case, folders too", &kMixed, "DATA", 0x07, {{D, "sub"}, {F, "sub\\y.txt"}, {F, "x.txt"}}, 0},
    {"deeper mask", &kMixed, "a/b", 0x07, {{F, "c.txt"}}, 0},
    {"unknown folder", &kMixed, "nothing", 0x07, {}, 0},
    {"files and folders, one level", &kMixed, "", 0x06, {{D, "a"}, {D, "data"}, {F, "Readme.txt"}}, 0},
    {"folders only, recursive", &kMixed, "", 0x05, {{D, "a"}, {D, "a\\b"}, {D, "data"}, {D, "data\\sub"}}, 0},
    {"one level over nested names", &kNested, "", 0x06, {{D, "a"}}, 0},
    {"recursive over nested names",
     &kNested,
     "",
     0x07,
     {{D, "a"}, {D, "a\\b"}, {F, "a\\b\\c.txt"}, {F, "a\\d.txt"}},
     0},
    {"recursive over nested names, block order",
     &kNested,
     "",
     0x17,
     {{D, "a"}, {D, "a\\b"}, {F, "a\\b\\c.txt"}, {F, "a\\d.txt"}},
     0},
    {"markers skipped", &kMarkers, "", 0x03, {{F, "keep.txt"}}, 0},
    {"markers reported", &kMarkers, "", 0x0B, {{M, "gone.txt"}, {F, "keep.txt"}}, 0},
    {"markers reported, block order", &kMarkers, "", 0x1B, {{F, "keep.txt"}, {M, "gone.txt"}}, 0},
    {"the marker bit lists files beside folders", &kMarkers, "", 0x0C, {{M, "gone.txt"}, {F, "keep.txt"}}, 0},
    {"incomplete listfile", &kIncomplete, "", 0x03, {{F, "named.txt"}}, 1},
    {"incomplete listfile, block order", &kIncomplete, "", 0x13, {{F, "named.txt"}}, 1},
};

TEST(KFileEnum, TnkListingsFollowFlagsMaskAndOrder) {
    TestSupport::TempFolder folder;
    for (const TnkCase& c : kTnkCases) {
        SCOPED_TRACE(c.label);
        ArchiveHandle archive = 0;
        // The label becomes the file name, so labels must be unique and free of path separators.
        const std::string path = WriteArchive(folder, std::string(c.label) + ".tnk", *c.fixture);
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        // 99 is not an expected end code, so an end that was never set cannot pass for a real one.
        uint32_t end = 99;
        EXPECT_EQ(List(archive, c.mask, c.flags, &end), c.expected);
        EXPECT_EQ(end, c.end);
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

// Runs the same table against an archive opened with the compact index, so both ways of keeping
// the names must agree in order, mask handling and end code.
TEST(KFileEnum, CompactIndexListsTheSameNames) {
    TestSupport::TempFolder folder;
    for (const TnkCase& c : kTnkCases) {
        if (c.fixture == &kIncomplete)
            continue;  // the compact index keeps no unnamed entries
        SCOPED_TRACE(c.label);
        ArchiveHandle archive = 0;
        const std::string path = WriteArchive(folder, std::string(c.label) + ".tnk", *c.fixture);
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_COMPACT, &archive));
        uint32_t end = 99;
        EXPECT_EQ(List(archive, c.mask, c.flags, &end), c.expected);
        EXPECT_EQ(end, c.end);
        {
            // Confirms that the index is really in use; otherwise the case could pass without
            // testing it. The inner scope ends ref before the handle is closed.
            Halvorix::Tarnok::ArchiveRef ref(archive);
            EXPECT_TRUE(Halvorix::Tarnok::HasCompactIndex(ref.get()));
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
    }
}

TEST(KFileEnum, ViewListsRelativeToItsFolder) {
    TestSupport::TempFolder folder;
    ArchiveHandle archive = 0, view = 0;
    const std::string path = WriteArchive(folder, "a.tnk", kMixed);
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    ASSERT_TRUE(KFileOpenArchiveView(archive, "data", 0, &view));
    uint32_t end = 99;
    // The names start below the view's folder: data\sub\y.txt is listed as sub\y.txt. The mask in
    // the next listing is applied below that folder too, which leaves y.txt.
    EXPECT_EQ(List(view, "", 0x07, &end), (std::vector<Listed>{{D, "sub"}, {F, "sub\\y.txt"}, {F, "x.txt"}}));
    EXPECT_EQ(List(view, "sub", 0x03, &end), (std::vector<Listed>{{F, "y.txt"}}));
    EXPECT_TRUE(KFileCloseArchive(view));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// The capacity counts the terminator. w\longname\f has 12 characters, so 13 is enough, while 12
// leaves room for 11 and cuts the name to w\longname\. A null cut means the buffer's contents are
// not checked.
struct CapacityCase {
    const char* label;
    uint32_t flags;
    size_t capacity;
    std::vector<Listed> expected;
    uint32_t end;
    const char* cut;  // what the buffer holds after a 6
};

// Stored names: "abc" and, in block order after it, "w\\longname\\f".
const CapacityCase kCapacityCases[] = {
    {"a name of capacity - 1 characters fits", 0x03, 13, {{F, "abc"}, {F, "w\\longname\\f"}}, 0, nullptr},
    {"a name of capacity characters", 0x03, 12, {{F, "abc"}}, 6, "w\\longname\\"},
    {"the first name", 0x03, 3, {}, 6, "ab"},
    {"a folder", 0x07, 4, {{F, "abc"}, {D, "w"}}, 6, nullptr},
    {"a folder never listed cannot end the listing", 0x06, 4, {{F, "abc"}, {D, "w"}}, 0, nullptr},
    {"no buffer", 0x03, 0, {}, 6, nullptr},
};

TEST(KFileEnum, NameTooLongForTheBufferEndsTheListing) {
    TestSupport::TempFolder folder;
    const std::string path = WriteArchive(folder, "a.tnk", {{"abc", "w\\longname\\f"}, {}, {}});
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    for (const CapacityCase& c : kCapacityCases) {
        // Name order and block order coincide for these two members, so one expected list serves
        // both runs.
        for (uint32_t order : {0u, 0x10u}) {
            SCOPED_TRACE(std::string(c.label) + (order ? ", block order" : ", name order"));
            Enumerator* e = nullptr;
            ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", c.flags | order, &e));
            // Filled with 'Q' rather than zeros, so the terminator of a cut name has to come from
            // the enumerator. The spare element keeps data() usable when the capacity is 0.
            std::vector<char> buffer(c.capacity + 1, 'Q');
            std::vector<Listed> listed;
            uint32_t r;
            // Stops at the first code that is neither a file nor a folder, which leaves that code
            // in r for the check below. For capacity 0 a null buffer is passed, and the answer
            // must still be the too-small code.
            while ((r = KFileEnumeratorNext(e, c.capacity ? buffer.data() : nullptr, c.capacity)) == F || r == D)
                listed.push_back({r, buffer.data()});
            EXPECT_EQ(listed, c.expected);
            EXPECT_EQ(r, c.end);
            if (c.cut != nullptr) {
                EXPECT_STREQ(buffer.data(), c.cut);
            }
            // The listing cannot be resumed: every later call gives the end.
            EXPECT_EQ(KFileEnumeratorNext(e, buffer.data(), c.capacity), KFILE_ENUM_END);
            EXPECT_EQ(KFileEnumeratorNext(e, buffer.data(), c.capacity), KFILE_ENUM_END);
            EXPECT_TRUE(KFileCloseEnumerator(e));
        }
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileEnum, BadFlagsAndHandlesMakeNoEnumerator) {
    TestSupport::TempFolder folder;
    const std::string path = WriteArchive(folder, "a.tnk", kNested);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
    // None of these values has the file bit 0x02 or the folder bit 0x04. Recursion, marker and
    // order bits, even combined as 0x19, do not select anything to start a listing with; 0x0C in
    // the table above works because it holds 0x04.
    for (uint32_t flags : {0x00u, 0x01u, 0x08u, 0x10u, 0x19u}) {
        SCOPED_TRACE(flags);
        // A non-null start value that is never dereferenced. It shows that the failing call itself
        // sets the pointer to null.
        Enumerator* e = reinterpret_cast<Enumerator*>(1);
        EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, "", flags, &e));
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_PARAMETER);
        // An ASSERT, because the next line reads through the record.
        ASSERT_NE(Error::GetRecords(), nullptr);
        EXPECT_STREQ(Error::GetRecords()->message, "KFileOpenArchiveEnumerator- KFILE_ERROR_INVALID_PARAMETER");
    }
    EXPECT_TRUE(KFileCloseArchive(archive));

    Enumerator* e = reinterpret_cast<Enumerator*>(1);
    EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, "", 0x03, &e));  // closed: no longer live
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_INVALID_HANDLE);
    EXPECT_FALSE(KFileOpenArchiveEnumerator(0, "", 0x03, &e));
    EXPECT_EQ(e, nullptr);
    // Closing a null enumerator counts as success, so callers may close without checking first.
    EXPECT_TRUE(KFileCloseEnumerator(nullptr));
}

TEST(KFileEnum, EnumeratorKeepsItsArchiveAfterTheHandleCloses) {
    TestSupport::TempFolder folder;
    const std::string path = WriteArchive(folder, "a.tnk", kMarkers);
    for (uint32_t order : {0u, 0x10u}) {
        SCOPED_TRACE(order);
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        Enumerator* e = nullptr;
        ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", 0x0B | order, &e));
        // Closed before the first name is read, so the whole listing runs on the enumerator's own
        // hold on the archive.
        ASSERT_TRUE(KFileCloseArchive(archive));
        // A marker stays a marker with no handle left on the archive.
        uint32_t end = 99;
        const std::vector<Listed> expected = order ? std::vector<Listed>{{F, "keep.txt"}, {M, "gone.txt"}}
                                                   : std::vector<Listed>{{M, "gone.txt"}, {F, "keep.txt"}};
        EXPECT_EQ(Drain(e, &end), expected);
        EXPECT_EQ(end, 0u);
        EXPECT_TRUE(KFileCloseEnumerator(e));
        // With the enumerator closed the archive must be gone from the open ones, which shows that
        // its hold was the last and was released.
        EXPECT_EQ(KFileFindOpenArchive(path.c_str()), 0u);
    }
}

TEST(KFileEnum, NameOrderFollowsMembersCreatedAndRemovedMeanwhile) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    for (const char* name : {"b.txt", "d.txt", "f.txt"})
        ASSERT_TRUE(AddMember(archive, name, MakeData(50, 1), 0));
    ASSERT_TRUE(KFileCloseArchive(archive));
    // Reopened for writing so that members can be added and removed while both enumerators are
    // open.
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));

    Enumerator* name = nullptr;
    Enumerator* block = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", 0x03, &name));
    // Not advanced until after the changes below, yet it must list the old members. Its copy is
    // therefore taken when it is opened, not at the first call for a name.
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", 0x13, &block));
    char buffer[260];
    ASSERT_EQ(KFileEnumeratorNext(name, buffer, sizeof(buffer)), F);
    EXPECT_STREQ(buffer, "b.txt");
    // Behind the cursor, the next name and ahead of it.
    ASSERT_TRUE(AddMember(archive, "a.txt", MakeData(10, 2), 0));
    ASSERT_EQ(KFileRemoveFile(archive, "d.txt", 0), KFILE_REMOVED_FROM_ARCHIVE);
    ASSERT_TRUE(AddMember(archive, "e.txt", MakeData(10, 3), 0));
    uint32_t end = 99;
    // Name order continues from the last name returned: after b.txt, a.txt is already passed,
    // d.txt is gone, and e.txt is the next one present.
    EXPECT_EQ(Drain(name, &end), (std::vector<Listed>{{F, "e.txt"}, {F, "f.txt"}}));
    EXPECT_EQ(end, 0u);
    // The block-order list is the copy taken when it started.
    std::vector<Listed> copy = Drain(block, &end);
    // Sorted because this test is about which members the copy holds, not about the block
    // positions the archive gave them.
    std::sort(copy.begin(), copy.end(), [](const Listed& a, const Listed& b) { return a.name < b.name; });
    EXPECT_EQ(copy, (std::vector<Listed>{{F, "b.txt"}, {F, "d.txt"}, {F, "f.txt"}}));
    EXPECT_TRUE(KFileCloseEnumerator(name));
    EXPECT_TRUE(KFileCloseEnumerator(block));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

// Every write fails while armed.
class FailWritesLayer {
public:
    static FailWritesLayer& Instance() {
        // The initializer runs once, so the layer is pushed a single time however often Instance
        // is called. The object stays allocated because the pushed callback reads armed through
        // it.
        static FailWritesLayer* layer = [] {
            auto* made = new FailWritesLayer;
            TestSupport::PushFileLayer(
                {{File::kOpWrite, &FailWritesLayer::Write}, {File::kOpWriteToOffset, &FailWritesLayer::Write}});
            return made;
        }();
        return *layer;
    }
    bool armed = false;

private:
    static bool Write(File::Layer* layer, File::OpParams* p) {
        // While armed, the short circuit keeps the call from the layers below and reports failure.
        // Otherwise the request goes on under its own op code, which lets one function serve both
        // write operations.
        return !Instance().armed && layer->below->ops[p->op](layer->below, p);
    }
};

TEST(KFileEnum, ClosingTheLastHolderReportsAFailedWriteBack) {
    FailWritesLayer& layer = FailWritesLayer::Instance();
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("a.tnk");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr));
    ASSERT_TRUE(AddMember(archive, "old.txt", MakeData(50, 1), 0));
    ASSERT_TRUE(KFileCloseArchive(archive));

    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &archive));
    ASSERT_TRUE(AddMember(archive, "new.txt", MakeData(5000, 2), 0));
    Enumerator* e = nullptr;
    ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", 0x03, &e));
    ASSERT_TRUE(KFileCloseArchive(archive));  // the enumerator now holds the last reference
    // Armed only now, after the handle was closed successfully, so the failure can come from
    // nothing but the enumerator's close, which has to write new.txt back.
    layer.armed = true;
    EXPECT_FALSE(KFileCloseEnumerator(e));
    // Disarmed before the archive is read back and before other tests run, since the layer stays
    // in place. The check above is an EXPECT so that this line is reached even when it fails.
    layer.armed = false;
    // The failed write-back must leave the archive as it was last closed, with old.txt intact.
    ExpectArchiveHolds(path, {{"old.txt", MakeData(50, 1)}});
}

// ---- Archives on a directory ---------------------------------------------------------------

void MakeTree(const std::string& root, const std::vector<std::string>& files) {
    // Creates the folders each file needs. The contents are arbitrary, as the listings look at
    // names alone; a folder without files cannot be made this way.
    for (const std::string& file : files) {
        const std::filesystem::path p = std::filesystem::path(root) / file;
        std::filesystem::create_directories(p.parent_path());
        WriteFile(p.string(), Bytes{1, 2, 3});
    }
}

// Has no end code, because a directory has no listfile that could be incomplete and each of these
// listings must end with 0.
struct DiskCase {
    const char* label;
    const char* mask;
    uint32_t flags;
    std::vector<Listed> expected;
};

// Given out of order, so that sorted results cannot come from the order of creation. A0 is there
// to pin the folder order: '0' sorts before the backslash, so the walk goes A, A0, A\Sub, and
// A0\q.txt comes ahead of A\Sub\s.txt.
const std::vector<std::string> kTree = {"f2.txt",   "f1.txt",      "B/b1.txt",         "A/a2.txt",
                                        "A/a1.txt", "A/Sub/s.txt", "A/Sub/Deep/z.txt", "A0/q.txt"};

// Own files first, then each folder's own files before those of its sub-folders.
const DiskCase kDiskCases[] = {
    {"files, one level", "", 0x02, {{F, "f1.txt"}, {F, "f2.txt"}}},
    {"folders, one level", "", 0x04, {{D, "A"}, {D, "A0"}, {D, "B"}}},
    {"files, recursive",
     nullptr,
     0x03,
     {{F, "f1.txt"},
      {F, "f2.txt"},
      {F, "A\\a1.txt"},
      {F, "A\\a2.txt"},
      {F, "A0\\q.txt"},
      {F, "A\\Sub\\s.txt"},
      {F, "A\\Sub\\Deep\\z.txt"},
      {F, "B\\b1.txt"}}},
    {"folders, recursive", "", 0x05, {{D, "A"}, {D, "A0"}, {D, "A\\Sub"}, {D, "A\\Sub\\Deep"}, {D, "B"}}},
    {"both, recursive",
     "",
     0x07,
     {{F, "f1.txt"},
      {F, "f2.txt"},
      {D, "A"},
      {F, "A\\a1.txt"},
      {F, "A\\a2.txt"},
      {D, "A0"},
      {F, "A0\\q.txt"},
      {D, "A\\Sub"},
      {F, "A\\Sub\\s.txt"},
      {D, "A\\Sub\\Deep"},
      {F, "A\\Sub\\Deep\\z.txt"},
      {D, "B"},
      {F, "B\\b1.txt"}}},
    {"mask", "A/Sub", 0x07, {{F, "s.txt"}, {D, "Deep"}, {F, "Deep\\z.txt"}}},
    {"mask with backslash", "A\\Sub\\", 0x03, {{F, "s.txt"}, {F, "Deep\\z.txt"}}},
    {"order and marker bits do nothing", "B", 0x1A, {{F, "b1.txt"}}},
};

TEST(KFileEnum, DirectoryArchiveWalksTheDisk) {
    TestSupport::TempFolder folder;
    MakeTree(folder.Path(), kTree);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
    for (const DiskCase& c : kDiskCases) {
        SCOPED_TRACE(c.label);
        uint32_t end = 99;
        EXPECT_EQ(List(archive, c.mask, c.flags, &end), c.expected);
        EXPECT_EQ(end, 0u);
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileEnum, DirectoryArchiveNameTooLongEndsTheListing) {
    TestSupport::TempFolder folder;
    MakeTree(folder.Path(), {"abcde", "wxyz/f"});
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(folder.Path().c_str(), 0, 0, &archive));
    // wxyz\f has 6 characters and needs a capacity of 7; with 6 the listing stops after wxyz. In
    // the last row abcde is not reported, as just folders are asked for, so the 4 characters of
    // wxyz are what fails to fit.
    struct Row {
        uint32_t flags;
        size_t capacity;
        std::vector<Listed> expected;
        uint32_t end;
    } rows[] = {
        {0x07, 7, {{F, "abcde"}, {D, "wxyz"}, {F, "wxyz\\f"}}, 0},
        {0x07, 6, {{F, "abcde"}, {D, "wxyz"}}, 6},
        {0x03, 5, {}, 6},
        {0x05, 4, {}, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.capacity);
        Enumerator* e = nullptr;
        ASSERT_TRUE(KFileOpenArchiveEnumerator(archive, "", row.flags, &e));
        uint32_t end = 99;
        EXPECT_EQ(Drain(e, &end, row.capacity), row.expected);
        EXPECT_EQ(end, row.end);
        char buffer[260];
        // Ample room does not resume the listing: once a name was too long, the enumerator answers
        // with the plain end.
        EXPECT_EQ(KFileEnumeratorNext(e, buffer, sizeof(buffer)), KFILE_ENUM_END);
        EXPECT_TRUE(KFileCloseEnumerator(e));
    }
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileEnum, DirectoryArchiveRefusesMasksThatLeaveItsFolder) {
    TestSupport::TempFolder folder;
    MakeTree(folder.Path(), {"inside/a/x.txt", "outside.txt"});
    const std::string root = folder.Join("inside");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(root.c_str(), 0, 0, &archive));
    // Refusal goes by the form of the mask, not by where it leads: ..\inside would come back to
    // the same folder and is still rejected. A leading separator, which a TNK archive accepts, is
    // refused here as well.
    for (const char* mask : {"..", "../", "..\\inside", "a/../..", "a\\..\\..\\", "/", "\\tmp", "C:", "C:\\x"}) {
        SCOPED_TRACE(mask);
        Enumerator* e = reinterpret_cast<Enumerator*>(1);
        EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, mask, 0x07, &e));
        EXPECT_EQ(e, nullptr);
        EXPECT_EQ(KFileGetLastError(), KFILE_ERROR_BAD_PATHNAME);
    }
    uint32_t end = 99;
    // An ordinary mask still works on the same handle after the refusals.
    EXPECT_EQ(List(archive, "a", 0x07, &end), (std::vector<Listed>{{F, "x.txt"}}));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileEnum, DirectoryArchiveListsLinksWithoutWalkingIntoThem) {
    TestSupport::TempFolder folder;
    MakeTree(folder.Path(), {"root/a/x.txt", "secret/key.txt"});
    // This link points back to the root above it, so following it would go round in a circle. The
    // next one leads out of the archive's folder, and following it would list key.txt.
    std::filesystem::create_directory_symlink(folder.Path() + "/root", folder.Path() + "/root/a/loop");
    std::filesystem::create_directory_symlink(folder.Path() + "/secret", folder.Path() + "/root/out");
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(folder.Join("root").c_str(), 0, 0, &archive));
    uint32_t end = 99;
    EXPECT_EQ(List(archive, "", 0x07, &end),
              (std::vector<Listed>{{D, "a"}, {F, "a\\x.txt"}, {D, "a\\loop"}, {D, "out"}}));
    EXPECT_EQ(end, 0u);
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(KFileEnum, DirectoryArchiveWhoseFolderIsGoneMakesNoEnumerator) {
    TestSupport::TempFolder folder;
    MakeTree(folder.Path(), {"gone/x.txt", "empty/.keep"});
    // MakeTree creates folders just as parents of files, so the file is removed again to leave an
    // empty one.
    std::filesystem::remove(folder.Path() + "/empty/.keep");
    ArchiveHandle archive = 0, empty = 0;
    ASSERT_TRUE(KFileOpenArchive(folder.Join("gone").c_str(), 0, 0, &archive));
    ASSERT_TRUE(KFileOpenArchive(folder.Join("empty").c_str(), 0, 0, &empty));
    uint32_t end = 99;
    // An existing but empty folder does get an enumerator, which ends at once with 0. That sets it
    // apart from the missing folders below.
    EXPECT_EQ(List(empty, "", 0x07, &end), std::vector<Listed>{});
    EXPECT_EQ(end, 0u);
    Enumerator* e = nullptr;
    // Unlike an unknown folder in a TNK archive, which gives an empty listing, a mask with no
    // folder on disk makes the open fail.
    EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, "missing", 0x07, &e));
    EXPECT_EQ(e, nullptr);
    // Removed while the archive is open, so the folder's existence has to be checked when the
    // enumerator is opened, not just when the archive was.
    std::filesystem::remove_all(folder.Path() + "/gone");
    EXPECT_FALSE(KFileOpenArchiveEnumerator(archive, "", 0x07, &e));
    EXPECT_EQ(e, nullptr);
    EXPECT_TRUE(KFileCloseArchive(archive));
    EXPECT_TRUE(KFileCloseArchive(empty));
}

}  // namespace
