// The four manifest readers and the link step, one table of texts; hostile manifests are
// refused without touching anything outside the streaming root.
#include <functional>

#include "StreamingFixture.h"

using namespace StreamingTest;
using Halvorix::Streaming::GetStreamingState;
using Halvorix::Streaming::ManifestInfo;

namespace {

// Feeds short manifest texts straight to the readers, without starting streaming, and inspects
// what they leave in the one state that GetStreamingState returns. In the two table tests, a row
// picks its reader by enumerator, Read passes the text on, and the row's check looks at the state
// afterwards. Since that state and the thread's error records outlive a read, both are cleared
// before each row. The remaining tests cover what follows reading: linking names to items, merging
// timeslots into a server's schedule, splitting URLs, and loading a manifest that names itself.
enum Reader { kInfo, kFile, kSource, kTransport };

// The text is taken by value so that the reader gets a writable buffer of its own and the table's
// literals stay untouched. The buffer is gone when this returns, before any check looks at the
// state.
bool Read(Reader reader, std::string text) {
    char* data = text.data();
    const uint32_t length = uint32_t(text.size());
    switch (reader) {
    case kInfo:
        return GetStreamingState().ReadDirectFileFromBuffer(data, length);
    case kFile:
        return FileManifest::ReadDirectFileFromBuffer(data, length);
    case kSource:
        return SourceManifest::ReadDirectFileFromBuffer(data, length);
    case kTransport:
        return Transport::ReadDirectFileFromBuffer(data, length);
    }
    // Reached only for a value that is none of the four enumerators, since each case returns.
    return false;
}

// One row of a table. The result and the error record are separate expectations: a refused name
// leaves a record while the reader still returns true, because only that item is dropped and
// reading goes on.
struct Case {
    const char* name;
    Reader reader;
    const char* text;
    bool ok;
    const char* error;  // an error record that must be there, or null
    // Runs on the state after the read. It may be null in ParseCases, which tests for that; the
    // remote table calls it without a test, so each row there must supply one.
    std::function<bool(ManifestInfo&)> check;
};

// Gives each test an empty streaming state, with the private folder as working directory.
class ManifestTest : public StreamingFixture {
protected:
    // The base must run first: it saves the working directory that its TearDown goes back to, and
    // the next step changes that directory.
    void SetUp() override {
        StreamingFixture::SetUp();
        ASSERT_TRUE(File::SetWorkingDirectory(folder().Path().c_str()));
        Halvorix::Streaming::DestroyStreamingState();
    }
    // Drops the parsed items first, then lets the base shut streaming down and restore the working
    // directory.
    void TearDown() override {
        Halvorix::Streaming::DestroyStreamingState();
        StreamingFixture::TearDown();
    }
    // Files are stored under their canonical path, not under the manifest's spelling, so lookups
    // must go through the same function. This is why Dir/Game.DAT and dir\game.dat end up as one
    // entry.
    std::string Key(const char* name) { return Streaming::CanonicalPath(name); }
};

TEST_F(ManifestTest, ParseCases) {
    // Looks up with find because indexing with [] would insert an empty item and upset the checks
    // that count files or expect none.
    auto file = [this](ManifestInfo& info, const char* name) -> Halvorix::Streaming::Manifests::FileItem* {
        auto found = info.files.find(Key(name));
        return found == info.files.end() ? nullptr : &found->second;
    };
    // Rows without a version line are read as they stand, while version=1 makes the info reader
    // hand over to the file reader. Where a block is replaced, the check looks for a default: the
    // second server block leaves maxRetry at 5, not at the 2 of the first.
    const Case cases[] = {
        {"key a=b=c gives value c", kInfo, "parameter=p\nvalue=b=c\n", true, nullptr,
         [](ManifestInfo& i) { return i.parameters["p"].value == "c"; }},
        {"info last line without end", kInfo, "server=s\nlocation=http://h/", false,
         "ManifestInfo::ReadDirectFileFromBuffer - GetItemTag failed", nullptr},
        {"source last line without end is read", kSource, "version=1\nbase;http://h/a/b", true, nullptr,
         [](ManifestInfo& i) { return i.serverPaths["base"].path == "a/b"; }},
        {"info trims key and value", kInfo, "server=s\n  location = http://h/x  \n", true, nullptr,
         [](ManifestInfo& i) { return i.servers["s"].location == "http://h/x"; }},
        {"version 1 hands over to the file manifest", kInfo, "version=1\ngame.dat;100;v2;0;\n", true, nullptr,
         [file](ManifestInfo& i) {
             // A version-1 file line names no server path, so the item gets this fixed name. The
             // source line stores its path under the same name, which is how the two are joined.
             auto* f = file(i, "game.dat");
             return f && f->size == 100 && f->fileVersion == "v2" && f->path == "old-version1-base";
         }},
        {"version-1 file lines are not trimmed", kFile, "version=1\nsource= http://h/p\n", true, nullptr,
         [](ManifestInfo& i) { return i.servers.empty(); }},
        {"second server block replaces the first", kInfo, "server=s\nmaxretry=2\nserver=s\nlocation=http://h/\n", true,
         nullptr, [](ManifestInfo& i) { return i.servers["s"].maxRetry == 5 && i.servers.size() == 1; }},
        {"file names differ in case and separator", kInfo, "file=Dir/Game.DAT\nsize=5\nfile=dir\\game.dat\nsize=7\n",
         true, nullptr, [file](ManifestInfo& i) { return i.files.size() == 1 && file(i, "dir/game.dat")->size == 7; }},
        {"four fields", kFile, "a.bin;42;1.0;3\n", true, nullptr,
         [file](ManifestInfo& i) { return file(i, "a.bin")->flags == 3 && file(i, "a.bin")->size == 42; }},
        {"name and size only sets no size", kFile, "a.bin;42\n", true, nullptr,
         [file](ManifestInfo& i) { return file(i, "a.bin")->size == 0; }},
        {"transport without ';' after splitsize", kTransport, "version=1\nt;16384;32768\n", true, nullptr,
         [](ManifestInfo& i) { return i.transports["t"].md5Size == 16384 && i.transports["t"].splitSize == 0; }},
        {"transport extra fields", kTransport, "t;16;32;x;y;\n", true, nullptr,
         [](ManifestInfo& i) { return i.transports["t"].md5Size == 16 && i.transports["t"].splitSize == 32; }},
        {"source without '/' after host", kFile, "source=http://host\n", true, nullptr,
         [](ManifestInfo& i) { return i.servers.empty() && i.serverPaths.empty(); }},
        {"source splits server and path", kFile, "source=http://host//a/b\n", true, nullptr,
         [](ManifestInfo& i) {
             return i.servers["http://host/"].location == "http://host/" &&
                    i.serverPaths["old-version1-base"].path == "a/b";
         }},
        {"unknown key", kInfo, "bogus=1\n", false, "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed",
         nullptr},
        {"text starting with a line end", kInfo, "\nserver=s\n", false,
         "ManifestInfo::ReadDirectFileFromBuffer - Tag Parsing failed", nullptr},
        {"other version in a transport manifest", kTransport, "version=2\n", false, nullptr, nullptr},
        {"bgpreloadsleep", kFile, "bgpreloadsleep=250\n", true, nullptr,
         [](ManifestInfo& i) { return i.parameters["bgpreloadsleep"].value == "250"; }},
        {"timeslot times", kInfo, "timeslot=t\nstarttime=8:30\nendtime=17:00\nusage=40\n", true, nullptr,
         [](ManifestInfo& i) {
             // Times are nanoseconds since midnight: 8:30 is 30600 seconds, stored as
             // 30600000000000.
             return i.timeslots["t"].start == (8 * 3600 + 30 * 60) * 1000000000LL && i.timeslots["t"].usage == 40;
         }},
        // Hostile names never become local paths outside the root.
        {"absolute name refused", kInfo, "file=/etc/passwd\nsize=5\n", true, "outside the streaming root",
         [](ManifestInfo& i) { return i.files.empty(); }},
        {"drive letter refused", kInfo, "file=C:\\evil.dll\nsize=5\n", true, "outside the streaming root",
         [](ManifestInfo& i) { return i.files.empty(); }},
        {"parent component refused", kFile, "a/../../evil.dll;5;1;0\n", true, "outside the streaming root",
         [](ManifestInfo& i) { return i.files.empty(); }},
        {"refused block's fields go nowhere", kInfo, "file=..\\x\nsize=5\nfile=ok.bin\nsize=9\n", true, nullptr,
         [file](ManifestInfo& i) { return i.files.size() == 1 && file(i, "ok.bin")->size == 9; }},
    };
    // Each row starts from an empty state and no records, so an item or a message left by an
    // earlier row can't satisfy a later one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Halvorix::Streaming::DestroyStreamingState();
        Error::SetRecords(nullptr);
        EXPECT_EQ(Read(c.reader, c.text), c.ok);
        if (c.error) {
            EXPECT_TRUE(HasErrorRecord(c.error));
        }
        // Rows that expect a failed read have no check, as what a failed read leaves behind is not
        // specified here.
        if (c.check) {
            EXPECT_TRUE(c.check(GetStreamingState()));
        }
    }
}

// Read as a remote manifest, every field that becomes part of a URL is checked: a server serves
// only from a web location, and server paths and file names are only relative parts of a URL.
TEST_F(ManifestTest, ARemoteManifestNamesNoUrlButAWebOne) {
    auto file = [this](ManifestInfo& info, const char* name) -> Halvorix::Streaming::Manifests::FileItem* {
        auto found = info.files.find(Key(name));
        return found == info.files.end() ? nullptr : &found->second;
    };
    // Each row expects true, refusals included: the bad field or block is dropped with a record
    // and the rest is still read. A colon counts as a scheme only before the first slash, so ab:c
    // is refused while games/v2:beta/ is kept.
    const Case cases[] = {
        {"web locations serve", kInfo, "server=s\nlocation=https://h/\nserver=t\nlocation=HTTP://h/\n", true, nullptr,
         [](ManifestInfo& i) { return i.servers["s"].active && i.servers["t"].active; }},
        {"a server without location never serves", kInfo, "server=s\nmaxretry=2\n", true, nullptr,
         [](ManifestInfo& i) { return !i.servers["s"].active && i.servers["s"].maxRetry == 2; }},
        {"file location", kInfo, "server=s\nlocation=file:///etc/\n", true,
         "server location refused in a remote manifest: file:///etc/",
         [](ManifestInfo& i) { return !i.servers["s"].active && i.servers["s"].location.empty(); }},
        {"a later bad location undoes a good one", kInfo, "server=s\nlocation=http://h/\nlocation=ftp://h/\n", true,
         "server location refused", [](ManifestInfo& i) { return !i.servers["s"].active; }},
        {"path-only location", kInfo, "server=s\nlocation=/etc/\n", true, "server location refused",
         [](ManifestInfo& i) { return !i.servers["s"].active; }},
        {"server path with a scheme", kInfo, "serverpath=p\npath=file:///etc/\n", true, "server path refused",
         [](ManifestInfo& i) { return i.serverPaths["p"].path.empty(); }},
        {"server path going up", kInfo, "serverpath=p\npath=a\\..\\..\\x/\n", true, "server path refused",
         [](ManifestInfo& i) { return i.serverPaths["p"].path.empty(); }},
        {"a relative server path is kept", kInfo, "serverpath=p\npath=games/v2:beta/\n", true, nullptr,
         [](ManifestInfo& i) { return i.serverPaths["p"].path == "games/v2:beta/"; }},
        {"file name with a scheme", kInfo, "file=game.dat\nsize=5\nname=file:///etc/passwd\n", true,
         "file name refused", [file](ManifestInfo& i) { return file(i, "game.dat")->name == "game.dat"; }},
        {"file name going up", kInfo, "file=game.dat\nsize=5\nname=../../x\n", true, "file name refused",
         [file](ManifestInfo& i) { return file(i, "game.dat")->name == "game.dat"; }},
        {"file's server path name with a scheme", kInfo, "file=game.dat\nsize=5\npath=file:///etc/\n", true,
         "file path refused", [file](ManifestInfo& i) { return file(i, "game.dat")->path.empty(); }},
        {"file block named by a URL", kInfo, "file=file:///etc/passwd\nsize=5\nfile=ok.bin\nsize=9\n", true,
         "file name refused", [file](ManifestInfo& i) { return i.files.size() == 1 && file(i, "ok.bin")->size == 9; }},
        {"source manifest path with a scheme", kSource, "version=1\nbase;http://h/file:///etc/\n", true,
         "server path refused", [](ManifestInfo& i) { return i.serverPaths.empty(); }},
        {"version-1 source path going up", kFile, "source=http://h/../../\n", true, "source path refused",
         [](ManifestInfo& i) { return i.servers.empty(); }},
        {"version-1 file name with a scheme", kFile, "ab:c;5;1;0\nok.bin;5;1;0\n", true, "file name refused",
         [file](ManifestInfo& i) { return i.files.size() == 1 && file(i, "ok.bin"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Halvorix::Streaming::DestroyStreamingState();
        Error::SetRecords(nullptr);
        // Needs a name so that it lasts through the read below; an unnamed temporary would end on
        // this very line, before the reader runs.
        Streaming::ManifestScope remote(true);
        EXPECT_EQ(Read(c.reader, c.text), c.ok);
        if (c.error) {
            EXPECT_TRUE(HasErrorRecord(c.error));
        } else {
            // Here a null error is a claim of its own: an acceptable text must leave no refusal
            // behind. In ParseCases null merely means that records are not looked at.
            EXPECT_FALSE(HasErrorRecord("refused in a remote manifest"));
        }
        EXPECT_TRUE(c.check(GetStreamingState()));
    }
}

// Reading stores references as names; linking replaces them with what they name. The same info is
// linked three times, with its version or contents changed between, to show when an unresolved
// name is an error.
TEST_F(ManifestTest, LinkResolvesAndReportsUnresolved) {
    // Holds two names that resolve, sp and t, and one transport, none, that does not. It has no
    // version line, so it counts as version 0.
    std::string text =
        "serverpath=sp\npath=games/\ntransport=t\nmd5size=16384\nfile=a.bin\nsize=10\npath=sp\ntransportitem=t\n"
        "file=b.bin\nsize=10\ntransportitem=none\nserver=s\ntimeslotid=night\ntimeslot=night\nstarttime=22:00\n"
        "endtime=6:00\nusage=20\n";
    ASSERT_TRUE(Read(kInfo, text));
    ManifestInfo& info = GetStreamingState();
    EXPECT_TRUE(LinkManifestItems(info)) << "version 0 leaves an unknown transport null";
    EXPECT_EQ(info.files[Key("a.bin")].path, "games/");
    // Compares addresses: the file points at the item inside the info's own map, not at a copy, so
    // it is valid only as long as that entry exists.
    EXPECT_EQ(info.files[Key("a.bin")].transport, &info.transports["t"]);
    EXPECT_EQ(info.files[Key("b.bin")].transport, nullptr);
    const auto& schedule = info.servers["s"].schedule;
    // A slot from 22:00 to 6:00 crosses midnight, so it becomes two stretches: usage 20 from 0:00,
    // 100 from 6:00 when no slot applies, and 20 again from 22:00. The size is asserted because
    // the lines below index the entries.
    ASSERT_EQ(schedule.size(), 3u);
    const int64_t hour = 3600LL * 1000000000LL;
    EXPECT_EQ(schedule[0].time, 0);
    EXPECT_EQ(schedule[0].usage, 20);
    EXPECT_EQ(schedule[1].time, 6 * hour);
    EXPECT_EQ(schedule[1].usage, 100);
    EXPECT_EQ(schedule[2].time, 22 * hour);
    EXPECT_EQ(schedule[2].usage, 20);

    info.version = 2;
    EXPECT_FALSE(LinkManifestItems(info)) << "version 2 needs the transport";
    // Indexing creates server x, which then refers to a timeslot that no block defines.
    info.servers["x"].timeslots.push_back("missing");
    // Back to version 0, where the unknown transport is tolerated, so that the missing timeslot
    // alone makes the link fail.
    info.version = 0;
    EXPECT_FALSE(LinkManifestItems(info));
}

// Merges slots into servers built by hand. An entry's usage holds from its time until the next
// entry, so with 50 from 8:00 and 100 from 17:00, 9:00 gives 50 and 18:00 gives 100.
TEST_F(ManifestTest, SchedulesAsTheSlotsSay) {
    using Halvorix::Streaming::Manifests::ServerItem;
    using Halvorix::Streaming::Manifests::TimeslotItem;
    const int64_t hour = 3600LL * 1000000000LL;
    ServerItem day;
    TimeslotItem office;
    office.start = 8 * hour;
    office.end = 17 * hour;
    office.usage = 50;
    Streaming::MergeTimeslot(day, office);
    ASSERT_EQ(day.schedule.size(), 3u);
    EXPECT_EQ(day.schedule[1].time, 8 * hour);
    EXPECT_EQ(day.schedule[1].usage, 50);
    EXPECT_EQ(day.schedule[2].time, 17 * hour);
    EXPECT_EQ(day.schedule[2].usage, 100);
    EXPECT_EQ(Streaming::ScheduleUsageAt(day, 9 * hour), 50);
    EXPECT_EQ(Streaming::ScheduleUsageAt(day, 18 * hour), 100);

    ServerItem allDay;
    TimeslotItem same;
    // Equal start and end mean the whole day, not an empty slot, so a single entry remains
    // whatever the hour is.
    same.start = same.end = 5 * hour;
    same.usage = 7;
    Streaming::MergeTimeslot(allDay, same);
    ASSERT_EQ(allDay.schedule.size(), 1u);
    EXPECT_EQ(allDay.schedule[0].usage, 7);
    // An inactive server has usage 0 even though its schedule still says 7.
    allDay.active = false;
    EXPECT_EQ(Streaming::ScheduleUsageAt(allDay, 0), 0);
}

// The scheme is matched in any case but returned as written. A file URL has no host, so its server
// part ends at the third slash and the path starts without one. An unsupported scheme and an empty
// URL both give false.
TEST_F(ManifestTest, SplitServerUrl) {
    std::string server;
    std::string path;
    EXPECT_TRUE(SplitServerURL("FILE:///tmp/x/", server, path));
    EXPECT_EQ(server, "FILE:///");
    EXPECT_EQ(path, "tmp/x/");
    EXPECT_FALSE(SplitServerURL("ftp://host/a", server, path));
    EXPECT_FALSE(SplitServerURL("", server, path));
}

// A chain that names itself ends at the depth limit instead of running out of stack.
TEST_F(ManifestTest, SelfNamingChainEnds) {
    const std::string path = folder().Join("loop.mfil");
    WriteHostFile(path, "manifest=" + path + "\nserver=s\nlocation=http://h/\n");
    // Hitting the depth limit is recorded but does not fail the load, so the rest of the manifest
    // stays usable.
    EXPECT_TRUE(Streaming::LoadManifest(path.c_str(), Streaming::ManifestKind::kInfo));
    EXPECT_TRUE(HasErrorRecord("manifest chain deeper than 8"));
    // Each pass over the file names the same server, and a repeated block replaces the earlier
    // one, so the count stays at one.
    EXPECT_EQ(GetStreamingState().servers.size(), 1u);
}

}  // namespace
