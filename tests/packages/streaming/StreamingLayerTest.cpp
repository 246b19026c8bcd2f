// The streaming layer over a file:// server: streamed files read byte for byte, a restart reads
// what was stored without fetching, and the layer's answers for manifest paths.
#include <atomic>
#include <csignal>

#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "StreamingFixture.h"
#include "Support/FileLayer.h"

#include <mutex>

using namespace StreamingTest;

namespace {

// Writes of the layer below streaming fail while armed (pushed before streaming starts).
std::atomic<bool> g_failWrites{false};
// The process kills itself at this write (0: never), counting from when it is set.
std::atomic<int> g_killAtWrite{0};

// An armed failure is tested first, so a refused write doesn't use up the kill countdown. Nothing
// is forwarded then: the storage file stays as it was and the caller sees false.
bool FailingWrite(File::Layer* layer, File::OpParams* params) {
    if (g_failWrites.load())
        return false;
    // fetch_sub returns the value from before the subtraction. Set to 3, the first two writes see
    // 3 and 2 and go through; the third sees 1 and the process dies before forwarding it, so that
    // write never reaches the disk. The test for > 0 keeps a counter at 0 from running into
    // negative numbers.
    if (g_killAtWrite.load() > 0 && g_killAtWrite.fetch_sub(1) == 1)
        raise(SIGKILL);
    // The layer below has to be passed as the layer argument too, since its function finds its own
    // next layer through it.
    return layer->below->ops[params->op](layer->below, params);
}

// A query by handle carries no path. Queries by path pass through even while the flag is set, so
// existence checks keep working.
bool FailingInfo(File::Layer* layer, File::OpParams* params) {
    if (!params->path && g_failHandleInfo.load())
        return false;
    return layer->below->ops[params->op](layer->below, params);
}

// GoogleTest sets up environments before the first test, so the hooks are in place before a
// fixture can start streaming.
class FailingLayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        TestSupport::PushFileLayer({{File::kOpWriteToOffset, &FailingWrite}, {File::kOpGetFileInfo, &FailingInfo}});
    }
};
// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object, so it must not be deleted here.
const auto* g_environment = ::testing::AddGlobalTestEnvironment(new FailingLayerEnvironment);

// 82697 bytes: five full blocks of 16384 and a sixth of 777, so the short last block is covered by
// every test that reads the whole file.
constexpr size_t kSize = 5 * 16384 + 777;

// The server's copy and the streamed file share a name but not a folder: "server/game.dat" is the
// source, "game.dat" beside that folder is what the tests open. SetUp doesn't start streaming, so
// a test can put files in place first.
class StreamingLayerTest : public StreamingFixture {
protected:
    void SetUp() override {
        StreamingFixture::SetUp();
        m_source = folder().Join("server");
        ASSERT_TRUE(File::CreateDirectory(m_source.c_str(), false, false));
        m_content = Pattern(kSize, 7);
        WriteHostFile(m_source + "/game.dat", m_content);
        m_local = folder().Join("game.dat");
    }
    void TearDown() override {
        // The flag is global to the process, so it is cleared however the test ended.
        g_failWrites.store(false);
        StreamingFixture::TearDown();
    }
    // The extra text adds manifest lines, such as further file= and size= pairs.
    bool StartLocal(const std::string& extra = "") { return Start(LocalManifest(m_source, "game.dat", kSize, extra)); }

    std::string m_source;
    std::string m_content;
    std::string m_local;
};

TEST_F(StreamingLayerTest, ReadsByteForByteAndResumesWithoutTheServer) {
    ASSERT_TRUE(StartLocal());
    std::string read;
    // Reads of 10000 bytes don't line up with the blocks: the second covers 10000 to 19999 and
    // crosses the border at 16384.
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read, 10000));
    // Compared as a bool, so that a mismatch doesn't print 82 KB of binary data.
    EXPECT_TRUE(read == m_content);
    // Needed before the next start, which would be a no-op while streaming still runs.
    Streaming::Shutdown();

    // Every stored block verifies against the source.
    const std::string part = ReadHostFile(m_local + ".part");
    const size_t blocks = (kSize + 16383) / 16384;
    // A 52-byte header, a 20-byte table entry per block, then full-size slots: 52 + 120 + 98304 =
    // 98476. The last block takes a whole slot although it holds 777 bytes.
    ASSERT_EQ(part.size(), 52 + 20 * blocks + blocks * 16384);
    for (size_t i = 0; i < blocks; ++i) {
        uint64_t offset = 0;
        // An entry holds a 4-byte state, then the block's position in the part file. The position
        // is looked up because blocks need not lie in file order. For block 2 it is read at 52 +
        // 40 + 4 = 96; memcpy allows for any alignment.
        std::memcpy(&offset, part.data() + 52 + 20 * i + 4, 8);
        const size_t length = std::min<size_t>(16384, kSize - i * 16384);
        EXPECT_EQ(part.compare(offset, length, m_content, i * 16384, length), 0) << "block " << i;
    }

    // Without the server the restart serves everything from storage.
    ASSERT_EQ(std::remove((m_source + "/game.dat").c_str()), 0);
    ASSERT_TRUE(StartLocal());
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
}

TEST_F(StreamingLayerTest, LayerAnswersForManifestPaths) {
    ASSERT_TRUE(StartLocal("file=folder\nsize=0\n"));
    // The null arguments show that a running layer answers before it needs a manifest.
    EXPECT_TRUE(InitializeStreaming(nullptr, nullptr, nullptr, nullptr, false)) << "a second start is a no-op";
    EXPECT_EQ(File::GetKind(m_local.c_str()), File::kKindFile);
    EXPECT_EQ(File::GetKind(folder().Join("folder").c_str()), File::kKindDirectory);
    File::Info info;
    ASSERT_TRUE(File::GetFileInfo(m_local.c_str(), info));
    // Nothing has been read yet, so the full size can't come from stored blocks.
    EXPECT_EQ(info.size, kSize);

    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, handle));
    File::Handle second = nullptr;
    ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, second));
    EXPECT_EQ(handle, second) << "every open shares one handle";
    ASSERT_TRUE(File::GetFileInfoByHandle(handle, info));
    EXPECT_EQ(info.size, kSize);
    char buffer[100];
    uint32_t count = sizeof(buffer);
    // A streamed handle refuses reads without an explicit offset.
    EXPECT_FALSE(File::Read(handle, buffer, count));
    // The count goes in as the bytes wanted and comes out as the bytes read, so it is set again
    // before each read.
    count = sizeof(buffer);
    // 100 bytes are asked for at 82687, where 10 are left.
    ASSERT_TRUE(File::ReadFromOffset(handle, buffer, int64_t(kSize - 10), count, 0));
    EXPECT_EQ(count, 10u) << "clamped to the file's end";
    EXPECT_EQ(std::memcmp(buffer, m_content.data() + kSize - 10, 10), 0);
    count = sizeof(buffer);
    // A read that starts exactly at the end fails with a count of 0; it is not an empty success.
    EXPECT_FALSE(File::ReadFromOffset(handle, buffer, int64_t(kSize), count, 0));
    EXPECT_EQ(count, 0u);

    // A non-blocking read of a missing block is zeros; with bit 2 it fails.
    count = 16;
    // Block 3 must still be missing here. The one read that succeeded so far touched block 5; an
    // earlier read of 49152 to 65535 would spoil both checks.
    ASSERT_TRUE(File::ReadFromOffset(handle, buffer, 3 * 16384, count, 0x4));
    EXPECT_EQ(std::string(buffer, 16), std::string(16, '\0'));
    count = 16;
    EXPECT_FALSE(File::ReadFromOffset(handle, buffer, 3 * 16384, count, 0x6));

    // Deleting a streamed file is refused and says so; it stays readable.
    Error::SetLastError(0);
    EXPECT_FALSE(File::Delete(m_local.c_str()));
    // The error was set to 0 before the call, so the code found here comes from this deletion.
    EXPECT_EQ(Error::GetLastError(), File::kErrorNotSupported);
    count = 16;
    // Block 0 hasn't been read before, so this shows that the handle can still fetch after the
    // refusal, not just serve stored data.
    ASSERT_TRUE(File::ReadFromOffset(handle, buffer, 0, count, 0));
    EXPECT_EQ(std::memcmp(buffer, m_content.data(), 16), 0);
    // The two opens gave the same handle, and it is closed once per open.
    ASSERT_TRUE(File::Close(second));
    ASSERT_TRUE(File::Close(handle));
}

// A streamed file's information by handle is its own, made at its open: not what its storage
// file says as blocks arrive, nor a failure of that file's query (another thread writing a block
// into it meanwhile); and the record stays the handle's while it is open.
TEST_F(StreamingLayerTest, ItsInformationByHandleIsItsOwnWhateverItsStorageFileAnswers) {
    ASSERT_TRUE(StartLocal());
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, handle));
    // Taken before a block arrives, to be compared with the record after one was stored.
    const File::Info* own = File::GetFileInfoPtr(handle);
    char buffer[64];
    uint32_t count = sizeof(buffer);
    // Fetching block 2 writes to the storage file, so that file's own information is no longer
    // what it was at the open.
    ASSERT_TRUE(File::ReadFromOffset(handle, buffer, 2 * 16384, count, 0));
    // The answers are kept in locals and checked after the flag is cleared. An ASSERT in between
    // could leave the test with the flag set, and TearDown resets only g_failWrites.
    g_failHandleInfo.store(true);
    File::Info info{};
    const bool answered = File::GetFileInfoByHandle(handle, info);
    const File::Info* again = File::GetFileInfoPtr(handle);
    g_failHandleInfo.store(false);
    EXPECT_TRUE(answered);
    EXPECT_EQ(info.size, kSize);
    EXPECT_EQ(info.kind, File::kKindFile);
    EXPECT_EQ(again, own);
    EXPECT_EQ(own->size, kSize);
    ASSERT_TRUE(File::Close(handle));
}

// Closing one of two opens leaves the other able to fetch.
TEST_F(StreamingLayerTest, ClosingOneOpenKeepsTheOtherWorking) {
    ASSERT_TRUE(StartLocal());
    File::Handle first = nullptr;
    File::Handle second = nullptr;
    ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, first));
    ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, second));
    ASSERT_TRUE(File::Close(first));
    char buffer[32];
    uint32_t count = sizeof(buffer);
    // Block 4 wasn't read before the close, so it has to come from the server through the
    // remaining open.
    ASSERT_TRUE(File::ReadFromOffset(second, buffer, 4 * 16384, count, 0));
    EXPECT_EQ(std::memcmp(buffer, m_content.data() + 4 * 16384, sizeof(buffer)), 0);
    ASSERT_TRUE(File::Close(second));
}

TEST_F(StreamingLayerTest, CompleteLocalFileIsNotStreamed) {
    // Written before the start, at the full size the manifest gives, so that the layer finds the
    // file complete.
    WriteHostFile(m_local, m_content);
    ASSERT_TRUE(StartLocal());
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
    EXPECT_FALSE(File::IsPlainFile((m_local + ".part").c_str()));
}

TEST_F(StreamingLayerTest, EnumerationAddsManifestFiles) {
    ASSERT_TRUE(StartLocal("file=other.dat\nsize=3\nfile=empty\nsize=0\n"));
    WriteHostFile(folder().Join("zeta.txt"), "z");
    std::vector<std::string> names;
    // The callback captures nothing and reaches the vector through the entry's context pointer.
    auto collect = [](const File::DirectoryEntry* entry) {
        static_cast<std::vector<std::string>*>(entry->context)->push_back(entry->name);
        return true;
    };
    ASSERT_TRUE(File::EnumerateDirectory(folder().Path().c_str(), &names, collect, false));
    EXPECT_NE(std::find(names.begin(), names.end(), "game.dat"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "other.dat"), names.end());
    // Manifest names have to be merged in, not appended: "other.dat" belongs before "server" and
    // "zeta.txt", which are on disk.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
}

// A block whose write fails is not stored: the read fails, and a later read fetches it again.
TEST_F(StreamingLayerTest, FailedBlockWriteLeavesTheBlockMissing) {
    ASSERT_TRUE(StartLocal());
    File::Handle handle = nullptr;
    ASSERT_TRUE(File::Open(m_local.c_str(), File::kOpenReadExisting, handle));
    char buffer[64];
    uint32_t count = sizeof(buffer);
    // Armed after the start and the open, so the refused writes are those the read causes.
    g_failWrites.store(true);
    EXPECT_FALSE(File::ReadFromOffset(handle, buffer, 0, count, 0));
    g_failWrites.store(false);
    count = sizeof(buffer);
    ASSERT_TRUE(File::ReadFromOffset(handle, buffer, 0, count, 0));
    EXPECT_EQ(std::memcmp(buffer, m_content.data(), sizeof(buffer)), 0);
    ASSERT_TRUE(File::Close(handle));
}

TEST_F(StreamingLayerTest, PartFromAnotherVersionIsReset) {
    ASSERT_TRUE(StartLocal());
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    Streaming::Shutdown();
    ASSERT_EQ(std::remove((m_source + "/game.dat").c_str()), 0);
    // Name, size and source folder are the same as before; the fileversion line is what sets the
    // stored part apart.
    ASSERT_TRUE(Start("server=local\nlocation=file://" + m_source + "/\nfile=game.dat\nsize=" + std::to_string(kSize) +
                      "\nfileversion=2\n"));
    EXPECT_FALSE(ReadStreamed(m_local, kSize, read)) << "old blocks are forgotten, and the server is gone";
}

TEST_F(StreamingLayerTest, PartWithExtraBytesIsCutBack) {
    ASSERT_TRUE(StartLocal());
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    Streaming::Shutdown();
    const std::string part = ReadHostFile(m_local + ".part");
    WriteHostFile(m_local + ".part", part + std::string(1000, 'x'));
    ASSERT_EQ(std::remove((m_source + "/game.dat").c_str()), 0);
    ASSERT_TRUE(StartLocal());
    // The server file is gone, so the read succeeds only if the stored blocks were kept. Resetting
    // the whole part because of its 1000 extra bytes would fail here.
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
    Streaming::Shutdown();
    EXPECT_EQ(ReadHostFile(m_local + ".part").size(), part.size());
}

// A file:// server named by a manifest fetched over HTTP is refused; the same from disk serves.
TEST_F(StreamingLayerTest, RemoteManifestCannotNameLocalFiles) {
    // The manifest is parsed straight into the global state without a start, so that state is
    // emptied before and after.
    Halvorix::Streaming::DestroyStreamingState();
    ASSERT_TRUE(File::SetWorkingDirectory(folder().Path().c_str()));
    {
        // The text counts as remote while this object lives, hence the inner block.
        Streaming::ManifestScope remote(true);
        std::string text = "server=evil\nlocation=file:///etc/\nmanifest=" + folder().Join("x.mfil") + "\n";
        // The parse still succeeds: a refused line is recorded as an error and doesn't fail the
        // whole manifest.
        EXPECT_TRUE(
            Halvorix::Streaming::GetStreamingState().ReadDirectFileFromBuffer(text.data(), uint32_t(text.size())));
        EXPECT_TRUE(HasErrorRecord("server location refused in a remote manifest: file:///etc/"));
        EXPECT_TRUE(HasErrorRecord("local manifest refused in a remote manifest"));
        // Indexing creates a missing entry, so this holds whether the server was dropped or kept
        // without a location.
        EXPECT_TRUE(Halvorix::Streaming::GetStreamingState().servers["evil"].location.empty());
    }
    Halvorix::Streaming::DestroyStreamingState();
}

std::mutex g_fetchLock;
// Guarded by g_fetchLock. Duplicates are kept, so a block fetched twice shows in the size.
std::vector<int64_t> g_fetched;

bool CountingFetch(const std::string& key, void* buffer, uint64_t size, int64_t offset, uint32_t length) {
    {
        // The lock is released before the fetch itself, so fetches on several threads don't wait
        // for one another.
        std::lock_guard<std::mutex> hold(g_fetchLock);
        // One entry per block of the run: 49152 bytes from offset 16384 give blocks 1, 2 and 3.
        // The short last block, 777 bytes from 81920, still counts once, as block 5.
        for (uint32_t done = 0; done < length; done += 16384)
            g_fetched.push_back((offset + done) / 16384);
    }
    return Streaming::FetchFileRange(key, buffer, size, offset, length);
}

// The blocks the ".part" file lists, each checked against the source.
std::vector<int64_t> StoredBlocks(const std::string& part, const std::string& content) {
    std::vector<int64_t> stored;
    const size_t blocks = (content.size() + 16383) / 16384;
    // A process killed early can leave a part too short for its table, under 172 bytes for six
    // blocks. The loop then doesn't run and nothing counts as stored.
    for (size_t i = 0; part.size() >= 52 + 20 * blocks && i < blocks; ++i) {
        uint32_t state = 0;
        uint64_t offset = 0;
        std::memcpy(&state, part.data() + 52 + 20 * i, 4);
        std::memcpy(&offset, part.data() + 52 + 20 * i + 4, 8);
        // State 0 means not stored, so the entry's offset is not used.
        if (state == 0)
            continue;
        const size_t length = std::min<size_t>(16384, content.size() - i * 16384);
        // A marked block must have all its data in place. This catches an entry written before its
        // block, which a kill between the two writes would expose.
        EXPECT_EQ(part.compare(offset, length, content, i * 16384, length), 0) << "stored block " << i;
        stored.push_back(int64_t(i));
    }
    return stored;
}

// A single storage file is used when it exists and reads back; the blocks then lie in ".part"
// files without header, and a restart reads them without the server.
TEST_F(StreamingLayerTest, SingleStorageFileIndexesEveryFile) {
    const std::string storage = folder().Join("Streaming.storage");
    // The length is given because the literal contains zero bytes, at which the string would
    // otherwise end.
    WriteHostFile(storage, std::string("\x02\0\0\0\0\0\0\0", 8));
    const std::string manifest = folder().Join("Game.mfil");
    WriteHostFile(manifest, LocalManifest(m_source, "game.dat", kSize));
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), storage.c_str(), nullptr, folder().Path().c_str(), true));
    EXPECT_TRUE(Streaming::IsSingleFileMode());
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
    Streaming::Shutdown();
    const size_t blocks = (kSize + 16383) / 16384;
    // 6 * 16384 = 98304 bytes, without the 172 of header and table that a part has otherwise.
    EXPECT_EQ(ReadHostFile(m_local + ".part").size(), blocks * 16384) << "no header or table";
    // The index has moved here: the 8 bytes from above, one record for the file and an entry for
    // each of its six blocks.
    EXPECT_EQ(ReadHostFile(storage).size(), 8 + Streaming::kSingleRecordSize + Streaming::kSingleEntrySize * blocks);

    ASSERT_EQ(std::remove((m_source + "/game.dat").c_str()), 0);
    // With the source removed, the index must be read back from the storage file for this read to
    // succeed.
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), storage.c_str(), nullptr, folder().Path().c_str(), true));
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
}

TEST_F(StreamingLayerTest, UnusableStorageFileFailsOrFallsBack) {
    const std::string storage = folder().Join("Streaming.storage");
    const std::string manifest = folder().Join("Game.mfil");
    WriteHostFile(manifest, LocalManifest(m_source, "game.dat", kSize));
    WriteHostFile(storage, std::string("\x02\0\0\0\x05\0\0\0garbage", 15));
    // The last argument decides what an unusable storage file means: true makes the start fail,
    // false lets it go on with self-contained part files.
    EXPECT_FALSE(InitializeStreaming(manifest.c_str(), storage.c_str(), nullptr, folder().Path().c_str(), true));
    EXPECT_TRUE(HasErrorRecord("Storage::Initialize - Bad existing storage file"));
    ASSERT_TRUE(InitializeStreaming(manifest.c_str(), storage.c_str(), nullptr, folder().Path().c_str(), false));
    EXPECT_FALSE(Streaming::IsSingleFileMode());
    EXPECT_FALSE(File::IsPlainFile(storage.c_str())) << "the unusable file is deleted";
    std::string read;
    ASSERT_TRUE(ReadStreamed(m_local, kSize, read));
    EXPECT_TRUE(read == m_content);
}

// Run as a child by KillAtEveryWrite: streams the file "game.dat" of the manifest Game.mfil in
// the folder HX_STREAM_DIR, HX_STREAM_SIZE bytes, and is killed at the storage write
// HX_STREAM_KILL_AT.
TEST(StreamingCrashChild, DISABLED_StreamUntilKilled) {
    const char* dir = std::getenv("HX_STREAM_DIR");
    const char* killAt = std::getenv("HX_STREAM_KILL_AT");
    const char* size = std::getenv("HX_STREAM_SIZE");
    // Without the variables set by the parent the test fails at once and streams nothing.
    ASSERT_TRUE(dir && killAt && size);
    const std::string folder(dir);
    ASSERT_TRUE(InitializeStreaming((folder + "/Game.mfil").c_str(), nullptr, nullptr, folder.c_str(), false));
    // Set after the start, so the count begins with the writes that the read below causes.
    g_killAtWrite.store(std::atoi(killAt));
    std::string read;
    // Reads of three blocks: runs are stored in one write, single blocks in their own.
    ASSERT_TRUE(ReadStreamed(folder + "/game.dat", size_t(std::atoll(size)), read, 3 * 16384));
}

// The exit of a child run through the shell: true when SIGKILL ended it.
bool KilledBySigkill(int status) {
    // system() runs a shell. If the shell replaced itself with the child, the signal shows
    // directly; if it stayed as the parent, it reports 128 + 9 = 137.
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) ||
           (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL);
}

TEST_F(StreamingLayerTest, KilledAtEveryWriteResumesWithoutRefetching) {
    KillAtEveryWrite(folder().Path(), LocalManifest(m_source, "game.dat", kSize), m_content);
}

}  // namespace

namespace StreamingTest {

// Each round lets a child die at its n-th storage write, notes which blocks its part file lists,
// then finishes the file in this process and compares what was fetched with what was stored. The
// old part is removed first, so every round starts from nothing and n alone decides how far the
// child gets.
void KillAtEveryWrite(const std::string& folder, const std::string& manifest, const std::string& content) {
    const std::string local = folder + "/game.dat";
    const size_t blocks = (content.size() + 16383) / 16384;
    // Until the child gets through: then every write has had its turn.
    bool killed = true;
    int n = 0;
    // The limit ends the loop if children keep being killed; the check of killed after it then
    // fails.
    while (killed && n < 100) {
        ++n;
        SCOPED_TRACE("killed at write " + std::to_string(n));
        (void)std::remove((local + ".part").c_str());
        WriteHostFile(folder + "/Game.mfil", manifest);
        // The child mostly dies by SIGKILL; leaks are checked in this process, not in it.
        const std::string command =
            "ASAN_OPTIONS=detect_leaks=0 HX_STREAM_DIR='" + folder + "' HX_STREAM_KILL_AT=" + std::to_string(n) +
            " HX_STREAM_SIZE=" + std::to_string(content.size()) + " /proc/" + std::to_string(getpid()) +
            "/exe --gtest_also_run_disabled_tests"
            " --gtest_filter=StreamingCrashChild.DISABLED_StreamUntilKilled >'" +
            folder + "/child.log' 2>&1";
        // The path under /proc uses this process's id to run the same test binary; "self" would
        // mean the shell. The call waits for the child, so the part file is at rest when it is
        // read.
        const int status = std::system(command.c_str());
        killed = KilledBySigkill(status);
        EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << ReadHostFile(folder + "/child.log");
        // Must be read before the restart, which adds the missing blocks to the same file.
        const std::vector<int64_t> stored = StoredBlocks(ReadHostFile(local + ".part"), content);
        {
            std::lock_guard<std::mutex> hold(g_fetchLock);
            g_fetched.clear();
        }
        // Installed before the start and removed after the shutdown, so the recorder sees every
        // fetch of this run.
        Streaming::SetRangeFetcher(&CountingFetch);
        ASSERT_TRUE(InitializeStreaming((folder + "/Game.mfil").c_str(), nullptr, nullptr, folder.c_str(), false));
        std::string read;
        ASSERT_TRUE(ReadStreamed(local, content.size(), read));
        EXPECT_TRUE(read == content);
        Streaming::Shutdown();
        Streaming::SetRangeFetcher(nullptr);
        std::lock_guard<std::mutex> hold(g_fetchLock);
        for (int64_t block : g_fetched)
            EXPECT_EQ(std::count(stored.begin(), stored.end(), block), 0) << "refetched block " << block;
        // With no stored block fetched again, the sum shows that each missing block came exactly
        // once: 2 stored leave 4 to fetch.
        EXPECT_EQ(g_fetched.size() + stored.size(), blocks);
    }
    EXPECT_FALSE(killed);
    // Guards against a hook that isn't reached: the first child would then exit normally and the
    // loop would end at n = 1.
    EXPECT_GE(n, 6) << "header, table and the writes of every run";
}

}  // namespace StreamingTest
