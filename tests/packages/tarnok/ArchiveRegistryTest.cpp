/*
 * Checks the life of archive handles: what a handle names, when it stops being valid, and what
 * keeps an archive alive after its handle is closed. An open member file counts as a holder of its
 * archive, so several tests close the handle first and the file later and watch the registry in
 * between. The registry belongs to the whole process, so tests compare it with a snapshot or look
 * for their own handles instead of expecting it to be empty. Two tests use threads, one for
 * references taken during the last close, one for locks taken in opposite order with ReadGate
 * timing the reads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"
#include "packages/tarnok/WriteTestSupport.h"

using Halvorix::Tarnok::kBlockCompressed;

using namespace TnkTest;

namespace {

// Built once and shared, because the tests open it tens of thousands of times. It holds a single
// member of 3000 bytes.
const Bytes& SmallArchive() {
    static const Bytes bytes = BuildArchive({{"a.txt", MakeData(3000, 1), kBlockCompressed, {0x02}}}).bytes;
    return bytes;
}

// Walks the registry from 0 until the walk returns 0. Being a set, the result would hide a handle
// visited twice, so the walk test also counts the visits.
std::set<ArchiveHandle> LiveHandles() {
    std::set<ArchiveHandle> live;
    for (ArchiveHandle h = KFileGetNextArchive(0); h != 0; h = KFileGetNextArchive(h))
        live.insert(h);
    return live;
}

// Handle 0 means no archive and is not an error: the value 1234 must survive, whereas a stale
// handle sets error 6.
TEST(ArchiveRegistry, HandleZeroIsNoneAndLeavesTheErrorAlone) {
    KFileSetLastError(1234);
    EXPECT_EQ(Halvorix::Tarnok::GetArchivePtr(0, true), nullptr);
    EXPECT_EQ(KFileGetArchiveTag(0), 0u);
    EXPECT_EQ(KFileGetLastError(), 1234u);
}

// The first archive is closed at the end of the inner block, so its slot is free for the ones that
// follow. In each of the 300 rounds the old handle must be refused while a newer archive is open,
// and no handle may repeat.
TEST(ArchiveRegistry, StaleHandleNeverNamesANewerArchive) {
    ArchiveHandle stale = 0;
    {
        MemoryArchive first(SmallArchive());
        ASSERT_TRUE(first.IsOpen());
        stale = first.Handle();
    }
    std::set<ArchiveHandle> seen = {stale};
    for (int i = 0; i < 300; ++i) {
        MemoryArchive next(SmallArchive());
        ASSERT_TRUE(next.IsOpen());
        EXPECT_TRUE(seen.insert(next.Handle()).second) << "handle " << next.Handle() << " issued twice";
        KFileSetLastError(0);
        EXPECT_FALSE(KFileSetArchiveTag(stale, 1));
        EXPECT_EQ(KFileGetLastError(), 6u);
    }
}

// One archive opened and closed again and again: its slot's generations run out and the slot
// is retired rather than handing out a handle a second time.
TEST(ArchiveRegistry, HandlesAreNeverIssuedTwice) {
    const Bytes& bytes = SmallArchive();
    std::set<ArchiveHandle> seen;
    for (int i = 0; i < 70000; ++i) {
        Halvorix::Util::Buffer<0, unsigned char> buffer;
        buffer.Resize(bytes.size());
        std::memcpy(buffer.Data(), bytes.data(), bytes.size());
        KFileHandle* unit = nullptr;
        // The round goes through the plain open calls, not MemoryArchive, and needs its own buffer
        // and unit each time.
        ASSERT_TRUE(KFileOpenMemoryIOUnit(&unit, &buffer));
        ArchiveHandle handle = 0;
        ASSERT_TRUE(KFileOpenArchiveFromIOUnit(unit, "cycle.tnk", 0, 0, &handle));
        // Closed before the archive is, so the archive must hold on to the bytes by itself.
        EXPECT_TRUE(KFileCloseFile(unit));
        ASSERT_TRUE(seen.insert(handle).second) << "handle " << handle << " issued twice, round " << i;
        ASSERT_TRUE(KFileCloseArchive(handle));
    }
}

TEST(ArchiveRegistry, WalkVisitsEveryLiveArchiveOnce) {
    // Archives that were open before this test stay in the walk, so they are part of what is
    // expected.
    const std::set<ArchiveHandle> before = LiveHandles();
    std::vector<std::unique_ptr<MemoryArchive>> open;
    for (int i = 0; i < 5; ++i)
        open.push_back(std::make_unique<MemoryArchive>(SmallArchive()));
    std::set<ArchiveHandle> expected = before;
    for (auto& a : open)
        expected.insert(a->Handle());
    std::vector<ArchiveHandle> walked;
    for (ArchiveHandle h = KFileGetNextArchive(0); h != 0; h = KFileGetNextArchive(h))
        walked.push_back(h);
    // The sets being equal shows that no archive is missing and no stranger is visited. Equal
    // counts show that none is visited twice.
    EXPECT_EQ(std::set<ArchiveHandle>(walked.begin(), walked.end()), expected);
    EXPECT_EQ(walked.size(), expected.size());
    // A handle that names no archive ends the walk instead of starting it over.
    EXPECT_EQ(KFileGetNextArchive(0xFFFFFFFF), 0u);
    open.clear();
    EXPECT_EQ(LiveHandles(), before);
}

// The open file keeps the record alive, so the second close still finds an archive behind the
// handle. It must fail without giving up a reference, because the only one left belongs to the
// file, and the read below would then use a record that is gone.
TEST(ArchiveRegistry, SecondCloseFailsAndKeepsOtherHoldersReferences) {
    MemoryArchive archive(SmallArchive());
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "a.txt", 0, &file), 1u);
    ASSERT_TRUE(KFileCloseArchive(archive.Handle()));
    KFileSetLastError(0);
    EXPECT_FALSE(KFileCloseArchive(archive.Handle())) << "the handle was closed already";
    EXPECT_EQ(KFileGetLastError(), 6u);
    Bytes got(3000);
    uint32_t read = 0;
    EXPECT_TRUE(KFileReadFile(file, got.data(), 3000, &read)) << "the member's reference is intact";
    EXPECT_EQ(got, MakeData(3000, 1));
    EXPECT_TRUE(KFileCloseFile(file));
}

// An empty path selects the current directory. With the slash, 257 letters make 258 characters and
// are accepted, while 258 letters make 259 and are refused with error 161.
TEST(ArchiveRegistry, BasePathLengthLimit) {
    EXPECT_TRUE(KFileSetBasePath(""));
    const std::string cwd = Halvorix::Tarnok::GetBasePath();
    EXPECT_FALSE(cwd.empty());
    EXPECT_TRUE(KFileSetBasePath(("/" + std::string(257, 'b')).c_str()));
    KFileSetLastError(0);
    EXPECT_FALSE(KFileSetBasePath(("/" + std::string(258, 'c')).c_str()));
    EXPECT_EQ(KFileGetLastError(), 161u);
    EXPECT_EQ(Halvorix::Tarnok::GetBasePath().substr(0, 4), "/bbb") << "a refused path keeps the previous one";
    // Puts the current directory back, since the base path is shared by the whole process.
    EXPECT_TRUE(KFileSetBasePath(""));
    EXPECT_EQ(Halvorix::Tarnok::GetBasePath(), cwd);
}

// The two archives come from the same bytes, so different tags read back can only come from their
// separate records.
TEST(ArchiveRegistry, SettingsAreKeptPerArchive) {
    MemoryArchive a(SmallArchive());
    MemoryArchive b(SmallArchive());
    EXPECT_TRUE(KFileSetArchiveTag(a.Handle(), 11));
    EXPECT_TRUE(KFileSetArchiveTag(b.Handle(), 22));
    EXPECT_EQ(KFileGetArchiveTag(a.Handle()), 11u);
    EXPECT_EQ(KFileGetArchiveTag(b.Handle()), 22u);
    uint32_t flags = 0;
    EXPECT_TRUE(KFileGetChecksumFlags(a.Handle(), &flags));
    EXPECT_EQ(flags, 1u) << "every open starts with CRC-32 checksums";
    const uint16_t masks[] = {0x12, 0x0102};
    EXPECT_TRUE(KFileSetArchiveCompression(a.Handle(), 2, masks));
    // The masks are read from the record itself, through a counted reference that keeps it in
    // place until the test ends.
    Halvorix::Tarnok::ArchiveRef ref(a.Handle());
    EXPECT_EQ(ref->compressionMasks, (std::vector<uint16_t>{0x12, 0x0102}));
}

// Threads keep taking references through the handle while the archive's last handle closes:
// nothing may touch the record after it is gone (run under the sanitizers).
TEST(ArchiveRegistry, LastReleaseDoesNotRaceWithNewReferences) {
    for (int round = 0; round < 40; ++round) {
        auto archive = std::make_unique<MemoryArchive>(SmallArchive());
        const ArchiveHandle handle = archive->Handle();
        std::atomic<bool> go{false};
        std::atomic<int> sawClosed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // The threads wait here until all four have been started, so that they are busy
                // together when the handle is closed.
                while (!go.load())
                    std::this_thread::yield();
                for (;;) {
                    bool alive;
                    if (t % 2 == 0) {
                        // Turns false once the handle no longer leads to an archive, which is how
                        // a thread learns that it can stop.
                        alive = KFileSetArchiveTag(handle, uint32_t(t));
                    } else {
                        // A file opened just before the close holds the archive for a little
                        // longer. Then the last reference is given up by the KFileCloseFile below,
                        // on this thread, and not by the main thread's close.
                        KFileHandle* file = nullptr;
                        alive = KFileOpenFileEx(handle, "a.txt", 0, &file) != 0;
                        if (file != nullptr) {
                            uint8_t buffer[64];
                            uint32_t got = 0;
                            EXPECT_TRUE(KFileReadFile(file, buffer, sizeof(buffer), &got));
                            EXPECT_TRUE(KFileCloseFile(file));
                        }
                    }
                    if (!alive)
                        break;
                }
                sawClosed.fetch_add(1);
            });
        }
        go.store(true);
        // Moves the close to a different moment from round to round: 0, 200, 400, 600 or 800
        // microseconds after the start.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        EXPECT_TRUE(KFileCloseArchive(handle));  // the last handle closes while the others are busy
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(sawClosed.load(), 4);
        // After the joins no file is open any more, so the handle must lead nowhere.
        EXPECT_EQ(Halvorix::Tarnok::GetArchivePtr(handle, false), nullptr);
        archive.reset();  // the bytes behind the archive go last
    }
}

// A file layer that holds the reads of one file until let go and counts the reads of another.
class ReadGate {
public:
    // Made on first use, which also pushes the layer, and never deleted, because the layer keeps
    // calling into it until the process ends.
    static ReadGate& Instance() {
        static ReadGate* gate = [] {
            auto* made = new ReadGate;
            TestSupport::PushFileLayer({{File::kOpOpen, &ReadGate::Open},
                                        {File::kOpRead, &ReadGate::Read},
                                        {File::kOpReadFromOffset, &ReadGate::Read}});
            return made;
        }();
        return *gate;
    }

    // Copies the handles known under the two names at this moment, so the files must be opened
    // before the gate is armed. A name that was not opened gives an empty set, and nothing is then
    // held or counted for it.
    void Arm(const std::string& held, const std::string& counted) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_held = m_handles[held];
        m_counted = m_handles[counted];
        m_heldReads = m_countedReads = 0;
        m_open = false;
    }
    // Lets the held reads go and empties both sets, so that later reads pass without waiting. The
    // two counts stay as they are until the next Arm.
    void Open() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_open = true;
        m_held.clear();
        m_counted.clear();
        m_changed.notify_all();
    }
    bool WaitForHeldRead() {
        return WaitUntil([this] { return m_heldReads > 0; });
    }
    bool WaitForCountedRead() {
        return WaitUntil([this] { return m_countedReads > 0; });
    }

private:
    template <typename Condition>
    bool WaitUntil(Condition condition) {
        // Returns false if nothing happens within 60 seconds, so a test reports a failure instead
        // of hanging.
        std::unique_lock<std::mutex> guard(m_lock);
        return m_changed.wait_for(guard, std::chrono::seconds(60), condition);
    }
    // Gives what follows the last slash of either kind: "/tmp/x/b.tnk" becomes "b.tnk", and a path
    // without a slash stays whole.
    static std::string NameOf(const char* path) {
        const char* name = path;
        for (const char* at = path; *at != 0; ++at)
            if (*at == '/' || *at == '\\')
                name = at + 1;
        return name;
    }
    static bool Open(File::Layer* layer, File::OpParams* p) {
        // The open has to be passed on first, because the handle to remember exists only after it
        // has succeeded.
        const bool ok = layer->below->ops[p->op](layer->below, p);
        if (ok && p->path != nullptr) {
            ReadGate& gate = Instance();
            std::lock_guard<std::mutex> guard(gate.m_lock);
            gate.m_handles[NameOf(p->path)].insert(p->handle);
        }
        return ok;
    }
    // Serves both kinds of read; the operation number picks the function of the layer below. The
    // real read is made after the lock is given up, so a slow one does not block other threads at
    // the gate.
    static bool Read(File::Layer* layer, File::OpParams* p) {
        ReadGate& gate = Instance();
        {
            std::unique_lock<std::mutex> guard(gate.m_lock);
            if (gate.m_counted.count(p->handle) != 0) {
                ++gate.m_countedReads;
                gate.m_changed.notify_all();
            }
            if (gate.m_held.count(p->handle) != 0) {
                ++gate.m_heldReads;
                // Tells the waiting test before this thread goes to sleep. The wait releases the
                // lock, so other reads still pass through the gate, and it ends after 60 seconds
                // even if nobody opens it.
                gate.m_changed.notify_all();
                gate.m_changed.wait_for(guard, std::chrono::seconds(60), [&] { return gate.m_open; });
            }
        }
        return layer->below->ops[p->op](layer->below, p);
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::map<std::string, std::set<File::Handle>> m_handles;  // every file opened, by name
    std::set<File::Handle> m_held;
    std::set<File::Handle> m_counted;
    int m_heldReads = 0;
    int m_countedReads = 0;
    // Open from the start, so nothing is held until Arm is called.
    bool m_open = true;
};

// A write to one archive and a search through every archive at once. The write is held while
// it loads the second archive's tables with that archive locked; the search then loads the
// first's and goes on to the second. Both need the registry afterwards: the search must not
// hold it while it waits for an archive, nor the write hold an archive while waiting for it.
TEST(ArchiveRegistry, AWriteToOneArchiveAndASearchOfEveryArchiveNeverWaitForEachOther) {
    // Fetched before any file is opened: only opens that pass through the layer are remembered by
    // name, and Arm depends on them.
    ReadGate& gate = ReadGate::Instance();
    TestSupport::TempFolder folder;
    std::map<ArchiveHandle, std::string> archives;  // in handle order, as the search visits them
    for (const char* name : {"a.tnk", "b.tnk"}) {
        const std::string path = folder.Join(name);
        ArchiveHandle handle = 0;
        ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &handle, nullptr));
        ASSERT_TRUE(AddMember(handle, "old.txt", MakeData(500, 1), 0));
        ASSERT_TRUE(KFileCloseArchive(handle));
        // Opened a second time so that the tables are not in memory yet and the write has to read
        // them, which is the read the gate holds.
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, KFILE_OPEN_WRITE, &handle));
        archives[handle] = name;
    }
    const ArchiveHandle second = archives.rbegin()->first;
    // The write goes to the archive with the higher handle and is held there. The search starts at
    // the lower one, whose reads are counted, and so comes to the locked archive last.
    gate.Arm(archives[second], archives.begin()->second);

    // Shared ownership, copied into both threads, so the counter exists for as long as any of them
    // can still raise it.
    auto ended = std::make_shared<std::atomic<int>>(0);
    std::thread write([ended, second] {
        EXPECT_TRUE(AddMember(second, "new.txt", MakeData(700, 2), 0));
        ended->fetch_add(1);
    });
    const bool writeHeld = gate.WaitForHeldRead();
    std::thread search([ended] {
        KFileHandle* file = nullptr;
        EXPECT_EQ(KFileOpenFileEx(0, "absent.txt", 0, &file), 0u);
        ended->fetch_add(1);
    });
    // Waiting for this read makes sure that the search is under way while the write still has its
    // archive locked. Only then is the gate opened.
    const bool searchRead = gate.WaitForCountedRead();
    gate.Open();
    // A join has no time limit, so the test watches the counter for up to 60 seconds before it
    // joins.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ended->load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ended->load() < 2) {
        ADD_FAILURE() << "the write and the search wait for each other";
        std::_Exit(1);  // the two threads can never be joined
    }
    write.join();
    search.join();
    // If either wait timed out, the two threads never met in the intended way and their finishing
    // proves nothing, so that counts as a failure too.
    EXPECT_TRUE(writeHeld);
    EXPECT_TRUE(searchRead);
    for (const auto& entry : archives)
        EXPECT_TRUE(KFileCloseArchive(entry.first));
    ExpectArchiveHolds(folder.Join(archives[second]), {{"old.txt", MakeData(500, 1)}, {"new.txt", MakeData(700, 2)}});
}

}  // namespace

// A file that let go of its archive no longer keeps it open: closing the archive's handle ends
// it at once, and the file still reads whole, in every stored form.
TEST(ArchiveRegistry, AReleasedFileNoLongerKeepsItsArchive) {
    // 20000 bytes are more than one 4096-byte sector, so storages kept in sectors still need reads
    // after the archive has gone.
    const Bytes data = MakeData(20000, 7);
    std::vector<Storage> storages = CommonStorages();
    storages.push_back({"key adjusted", 0x00030000 | kBlockCompressed, {0x10}});  // keyed by its place
    for (const Storage& storage : storages) {
        SCOPED_TRACE(storage.label);
        MemoryArchive archive(BuildArchive({{"b.bin", data, storage.flags, storage.masks}}).bytes);
        ASSERT_TRUE(archive.IsOpen());
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "b.bin", 0, &file), 1u);
        ASSERT_TRUE(KFileReleaseFileArchive(file));
        // Not 0, so that the 0 checked below must come from the failed call.
        ArchiveHandle owner = 1;
        EXPECT_FALSE(KFileGetFileArchive(file, &owner));
        EXPECT_EQ(owner, 0u);
        EXPECT_TRUE(KFileReleaseFileArchive(file)) << "nothing left to release";
        ASSERT_TRUE(KFileCloseArchive(archive.Handle()));
        EXPECT_EQ(LiveHandles().count(archive.Handle()), 0u) << "the released file still held the archive";

        // One byte more than the member has, so that a read running past its end would show in the
        // count and in the comparison.
        Bytes got(data.size() + 1);
        uint32_t read = 0;
        ASSERT_TRUE(KFileReadFile(file, got.data(), uint32_t(got.size()), &read));
        got.resize(read);
        EXPECT_EQ(got, data);
        EXPECT_TRUE(KFileCloseFile(file));
    }
}

// The counterpart of the test above: without the release, the closed archive stays in the
// registry's walk until its last file is closed.
TEST(ArchiveRegistry, AFileThatKeepsItsArchiveKeepsItLive) {
    MemoryArchive archive(SmallArchive());
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "a.txt", 0, &file), 1u);
    ASSERT_TRUE(KFileCloseArchive(archive.Handle()));
    EXPECT_EQ(LiveHandles().count(archive.Handle()), 1u);
    EXPECT_TRUE(KFileCloseFile(file));
    EXPECT_EQ(LiveHandles().count(archive.Handle()), 0u);
    // A file handle that was never opened is refused, and so is null. That differs from a file
    // already released, for which a second release succeeds.
    KFileHandle empty;
    EXPECT_FALSE(KFileReleaseFileArchive(&empty));
    EXPECT_FALSE(KFileReleaseFileArchive(nullptr));
}
