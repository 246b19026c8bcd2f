// Repack items run through the converters, their job graphs and the installer's three worker
// pools, from inputs in a real archive into a TNK target and a file target, then read back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Services/InstallLocation.h"
#include "Services/InstallServices.h"
#include "Services/InstallerState.h"
#include "Services/ProgressModel.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PassRunner.h"
#include "Patching/EngineJobs.h"
#include "Patching/InstallerJobs.h"
#include "Patching/JobGraphBuilders.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "Services/Localization.h"
#include "Patching/RepackOperations.h"
#include "Services/SymbolTable.h"
#include "Shared/OggConverter/OggFixtures.h"
#include "Shared/OggConverter/OggToWav.h"
#include "Support/FileLayer.h"
#include "Support/PeakMemory.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using PatchTest::Bytes;

namespace {

// Fails reads or writes of the file stack while armed.
struct FailingLayer {
    // The worker threads read these flags while the test thread sets and clears them, hence the
    // atomics.
    static std::atomic<bool> reads, writes;
    // The fixture calls this before each test, but the initializer of a function-local static runs
    // once, so the layer is pushed a single time per process. It stays in the stack afterwards and
    // merely forwards while both flags are off.
    static void Push() {
        static const bool pushed = (TestSupport::PushFileLayer({{File::kOpRead, &Read},
                                                                {File::kOpReadFromOffset, &ReadFromOffset},
                                                                {File::kOpWrite, &Write},
                                                                {File::kOpWriteToOffset, &WriteToOffset}}),
                                    true);
        (void)pushed;
    }
    // An armed operation returns false before it reaches the layer below, so nothing is read or
    // written. Otherwise the call goes on with layer->below as its layer, as the next entry in the
    // stack expects itself there.
    static bool Forward(File::Layer* layer, File::OpParams* p, File::Operation op, bool fail) {
        return !fail && layer->below->ops[op](layer->below, p);
    }
    static bool Read(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpRead, reads); }
    static bool ReadFromOffset(File::Layer* l, File::OpParams* p) {
        return Forward(l, p, File::kOpReadFromOffset, reads);
    }
    static bool Write(File::Layer* l, File::OpParams* p) { return Forward(l, p, File::kOpWrite, writes); }
    // The offset form needs the same flag as the plain one; otherwise I/O that names its position
    // would slip past an armed failure.
    static bool WriteToOffset(File::Layer* l, File::OpParams* p) {
        return Forward(l, p, File::kOpWriteToOffset, writes);
    }
};
std::atomic<bool> FailingLayer::reads{false}, FailingLayer::writes{false};

// Seven times the length so far plus the seed makes each line's number, so the text is repetitive
// enough to compress and yet differs by seed. With seed 0 the first line says 0 and has 27 bytes,
// and the second says 189. Tests call this again with the same arguments to get the expected
// bytes.
Bytes TextBytes(size_t size, int seed = 0) {
    Bytes out;
    while (out.size() < size) {
        const std::string line = "entry " + std::to_string(out.size() * 7 + size_t(seed)) + " of a repacked file\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(size);
    return out;
}

// The sequence of mt19937 is fixed by the standard, so a seed gives the same bytes on any platform
// and a test can regenerate its expectation. Such noise hardly compresses, unlike TextBytes.
Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (uint8_t& b : out)
        b = uint8_t(random());
    return out;
}

// The edition picks both the first changed byte and the value: edition 1 changes bytes 1, 998,
// 1995 and so on with 0x22, edition 2 starts at byte 2 with 0x23. The value is not zero for the
// editions used, so each touched byte really differs. The 300 bytes added make the new file longer
// than the old, so 120000 bytes become 120300.
Bytes Edited(const Bytes& old, int edition) {
    Bytes out = old;
    for (size_t i = size_t(edition); i < out.size(); i += 997)
        out[i] ^= uint8_t(0x21 + edition);
    const Bytes tail = TextBytes(300, edition);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A patch from old to new, made with the bsdiff tool and converted to this system's form.
Bytes ToolPatch(const std::string& folder, const Bytes& oldData, const Bytes& newData) {
    // The three work files have fixed names and each call overwrites them, so calls for one folder
    // must not overlap. The folder is also the one where file items are placed, so an item must
    // not be called o, n or p.
    const std::string o = folder + "/o", n = folder + "/n", p = folder + "/p";
    PatchTest::WriteFileBytes(o, oldData);
    PatchTest::WriteFileBytes(n, newData);
    // EXPECT is used because ASSERT needs a function that returns nothing. If the tool is missing,
    // the test is marked as failed but goes on to the conversion.
    EXPECT_EQ(std::system(("bsdiff '" + o + "' '" + n + "' '" + p + "'").c_str()), 0);
    const Bytes plain = PatchTest::ConvertToolPatch(PatchTest::ReadFileBytes(p));
    return PatchTest::MakePtchPatch(oldData, uint32_t(newData.size()), newData, Halvorix::Patch::kTransformBSDP, plain);
}

// The old data is empty and the payload is the new file itself, so such a patch can be applied
// when there is no old file at all.
Bytes CopyPatch(const Bytes& newData) {
    return PatchTest::MakePtchPatch(Bytes(), uint32_t(newData.size()), newData, Halvorix::Patch::kTransformCOPY,
                                    newData);
}

// Wrapping the status this way makes a failed EXPECT or ASSERT print the installer's own message
// instead of just "false".
testing::AssertionResult Ok(const InstallerStatus& status) {
    if (status.IsFailure())
        return testing::AssertionFailure() << status.GetMessage();
    return testing::AssertionSuccess();
}

struct Entry {
    std::string name;
    Bytes bytes;
    bool compressed;
};

// Entries are added in the order of the vector. The tests that put large entries before and after
// the one they read rely on that order to keep it away from the header and the tables.
bool MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    bool ok = true;
    for (const Entry& entry : entries) {
        KFileHandle* file = nullptr;
        // Once something fails, the && chain skips the remaining creations and writes, while the
        // closing line below still closes whatever was opened.
        ok =
            ok && KFileCreateFile(archive, entry.name.c_str(), entry.bytes.size(), entry.compressed ? 0x200 : 0, &file);
        ok = ok && (entry.bytes.empty() || KFileWriteFile(file, entry.bytes.data(), uint32_t(entry.bytes.size())));
        ok = file && KFileCloseFile(file) && ok;
    }
    return KFileCloseArchive(archive) && ok;
}

class RepackPipeline : public ::testing::Test {
protected:
    // The layer must be in place and disarmed before any archive is made. Pools, limits, cancel
    // flag and product data are process-wide, so each is put back to a known value. The target
    // path comes after the Reset, which would otherwise clear it.
    void SetUp() override {
        FailingLayer::Push();
        FailingLayer::reads = FailingLayer::writes = false;
        InstallerLocalization.Clear();
        InstallerProductData.Clear();
        ::ConflictManager.Clear();
        ::InstallerState.Reset();
        ::InstallerState.jobSizeLimit = InstallerState::kDefaultJobSizeLimit;
        ::InstallerState.GetJobController().SetupWorkerPools(6);
        // The cancel flag belongs to the engine and not to InstallerState, so it is cleared
        // separately.
        GetEngineCancelFlag().Clear();
        ::InstallerState.targetPath = "Z:" + ToBackslashes(m_folder.Path()) + "\\";
    }
    // The order matters: failures are switched off first, then the jobs finish, and only then does
    // the target go that they write into. The Reset comes last, because both the jobs and the
    // release still work with the installer state.
    void TearDown() override {
        FailingLayer::reads = FailingLayer::writes = false;
        (void)WaitForEngineJobs(false);
        (void)::InstallerState.ReleaseCurrentRepackTarget();
        ::InstallerState.Reset();
        ::ConflictManager.Clear();
    }

    // The source archive on channel 0.
    void UseSource(const std::vector<Entry>& entries, const std::string& name = "source.tnk") {
        // The handle is not closed here, as the items read through it after this returns. An
        // ASSERT that fails in this helper leaves the helper only, and the test itself goes on.
        const std::string path = m_folder.Join(name);
        ASSERT_TRUE(MakeArchive(path, entries));
        ArchiveHandle archive = 0;
        ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
        ::InstallerState.AddArchive(0, archive);
    }
    // Type 1 writes into the archive out.tnk and type 2 into plain files below the target path.
    // Execute makes the new target current, so the previous one has to be released first, which
    // Finish does.
    void OpenTarget(int type) {
        OpenRepackTarget open;
        open.type = type;
        open.container = "out.tnk";
        ASSERT_TRUE(Ok(open.Execute()));
    }
    // One repack element's attributes, validated and executed.
    InstallerStatus Item(std::vector<const char*> attributes) {
        attributes.push_back(nullptr);
        // The operation is stored in the fixture, not on the stack, because jobs submitted for it
        // may still be running when Item returns.
        m_operations.push_back(std::make_unique<Repack>());
        Repack& repack = *m_operations.back();
        InstallerStatus status = Repack::Table().ParseAttributes(repack, attributes.data());
        if (status.IsFailure())
            return status;
        status.Merge(repack.Validate());
        if (status.IsFailure())
            return status;
        // The estimate has to run before Execute, since it sets the weight by which the written
        // item later moves the progress. It needs an open target, as does Execute.
        status.Merge(repack.CalculateDiskSpaceAndInstallDuration());
        // Some operations ask to run alone; for these the jobs already submitted are waited for
        // first, and a failure among them is merged into this item's status.
        if (repack.ExecuteMode() & FileOperation::kWaitBefore)
            status.Merge(WaitForEngineJobs(false));
        // Only an ERROR or worse stops the item here, so a warning from Validate still lets it
        // run. A job's failure need not show in the returned status, as the job may run later;
        // Finish collects it.
        return status.GetLevel() >= InstallerStatus::ERROR ? status : status.Merge(repack.Execute());
    }
    // Waits for the jobs and releases the target; the most severe status.
    InstallerStatus Finish() {
        // Jobs write into the target, so the wait must precede the release. The release can fail
        // on its own account, for instance when an archive is written back, and its status is
        // merged so that neither error is lost.
        InstallerStatus status = WaitForEngineJobs(false);
        ::InstallerState.GetJobController().SetupWorkerPools(6);  // an aborted wait stopped the pools
        return status.Merge(::InstallerState.ReleaseCurrentRepackTarget());
    }

    // Only the names in m_itemNames are looked up, so a test has to fill that list first. Names
    // that are not found are left out of the map, and an archive that cannot be opened gives an
    // empty map.
    std::map<std::string, Bytes> ReadArchive(const char* name) {
        std::map<std::string, Bytes> out;
        ArchiveHandle archive = 0;
        if (!KFileOpenArchive(m_folder.Join(name).c_str(), 0, 0, &archive))
            return out;
        for (const char* item : m_itemNames) {
            KFileHandle* file = nullptr;
            if (!KFileOpenFileEx(archive, item, 0, &file))
                continue;
            // An empty item is entered without a read, which keeps it apart from a missing one. A
            // failed or short read leaves the item out, so a damaged entry shows up as absent and
            // not as wrong bytes.
            Bytes bytes(size_t(KFileGetFileSize(file)));
            uint32_t got = 0;
            if (bytes.empty() ||
                (KFileReadFile(file, bytes.data(), uint32_t(bytes.size()), &got) && got == bytes.size()))
                out[item] = bytes;
            (void)KFileCloseFile(file);
        }
        EXPECT_TRUE(KFileCloseArchive(archive));
        return out;
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the
    // operations.
    TestSupport::TempFolder m_folder;
    std::vector<std::unique_ptr<Repack>> m_operations;
    // These are borrowed pointers: the strings they point to must stay alive and unmoved until the
    // last ReadArchive call.
    std::vector<const char*> m_itemNames;
};

TEST_F(RepackPipeline, EveryConverterIntoAnArchiveAndIntoFiles) {
    ASSERT_TRUE(OggFixtures::ToolsInstalled());
    // The three versions form a chain: middle is an edit of old and last an edit of middle,
    // growing from 120000 to 120300 and 120600 bytes. That allows one item with a single patch and
    // one with two patches applied in order.
    const Bytes text = TextBytes(300000), noise = RandomBytes(70000, 1), big = TextBytes(30000, 5);
    const Bytes old = TextBytes(120000, 9), middle = Edited(old, 1), last = Edited(middle, 2);
    const OggFixtures::Bytes oggBytes = OggFixtures::MakeOgg(m_folder.Path(), 2, 22050, 0.5);
    const Bytes ogg(oggBytes.begin(), oggBytes.end());
    Halvorix::Util::Buffer<0, unsigned char> wavBuffer;
    ASSERT_TRUE(DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wavBuffer));
    const Bytes wav(wavBuffer.Data(), wavBuffer.Data() + wavBuffer.Size());
    // Stored and compressed members are mixed on purpose: the first patch is stored and the second
    // compressed, so both kinds of input pass through the patch converter.
    UseSource({{"text.txt", text, true},
               {"noise.bin", noise, false},
               {"big.txt", big, true},
               {"sound.ogg", ogg, true},
               {"copy.ptch", CopyPatch(noise), true},
               {"old.dat", old, true},
               {"first.ptch", ToolPatch(m_folder.Path(), old, middle), false},
               {"second.ptch", ToolPatch(m_folder.Path(), middle, last), true}});
    // A size need not match the result: the patches claim 1 byte and make more than 120000.
    // twice.dat skips input2, so a gap between the patches is allowed. nooldfile.bin names an old
    // file that the source lacks and still succeeds, because its patch is a copy patch. The same
    // rows run into both kinds of target.
    struct Row {
        std::vector<const char*> attributes;
        const char* item;
        Bytes expected;
        bool archiveOnly;
    } rows[] = {
        {{"input0", "text.txt", "to", "a\\text.txt", "size", "300000"}, "a\\text.txt", text, false},
        {{"type", "raw", "from", "noise.bin", "to", "noise.bin", "size", "70000"}, "noise.bin", noise, false},
        {{"from", "big.txt", "to", "streamed.txt", "size", "30000"}, "streamed.txt", big, false},
        {{"type", "tnkcopy", "from", "text.txt", "to", "copied.txt", "size", "300000"}, "copied.txt", text, false},
        {{"type", "ogg", "from", "sound.ogg", "to", "sound.wav", "size", "1?"}, "sound.wav", wav, false},
        {{"type", "copypatch", "from", "copy.ptch", "to", "copied.bin", "size", "70000"}, "copied.bin", noise, false},
        {{"type", "patch", "input0", "old.dat", "input1", "first.ptch", "to", "patched.dat", "size", "1"},
         "patched.dat",
         middle,
         false},
        {{"type", "patch", "input0", "old.dat", "input1", "first.ptch", "input3_channel0", "second.ptch", "to",
          "twice.dat", "size", "1"},
         "twice.dat",
         last,
         false},
        {{"type", "patch", "input0", "missing.dat", "input1", "copy.ptch", "to", "nooldfile.bin", "size", "1"},
         "nooldfile.bin",
         noise,
         false},
        {{"type", "emptyfile", "to", "empty.txt", "size", "0"}, "empty.txt", Bytes(), false},
    };
    for (const Row& row : rows)
        m_itemNames.push_back(row.item);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "archive target" : "file target");
        // One item's name has the folder a in it, which is made before the file target needs it.
        std::filesystem::create_directories(m_folder.Join("a"));
        // Items above this size take the streaming job.
        ::InstallerState.jobSizeLimit = 30000;
        OpenTarget(type);
        for (const Row& row : rows) {
            if (row.archiveOnly && type != 1)
                continue;
            SCOPED_TRACE(row.item);
            EXPECT_TRUE(Ok(Item(row.attributes)));
        }
        // Nothing is read back before this point: the jobs must be done and the target released,
        // as an archive is written back at its release.
        ASSERT_TRUE(Ok(Finish()));
        for (const Row& row : rows) {
            SCOPED_TRACE(row.item);
            if (type == 1) {
                const auto items = ReadArchive("out.tnk");
                ASSERT_TRUE(items.count(row.item)) << row.item;
                EXPECT_TRUE(items.at(row.item) == row.expected) << row.item;
            } else {
                // Item names use backslashes, while the file system call here needs slashes, so
                // a\text.txt is looked up as a/text.txt.
                const Bytes back = PatchTest::ReadFileBytes(m_folder.Join(ReplaceChar(row.item, '\\', '/')));
                EXPECT_TRUE(back == row.expected) << row.item;
            }
        }
    }
}

TEST_F(RepackPipeline, AnArchiveTargetCompressesWhatShrinksAndCopiesStoredEntries) {
    ASSERT_TRUE(OggFixtures::ToolsInstalled());
    const OggFixtures::Bytes oggBytes = OggFixtures::MakeOgg(m_folder.Path(), 1, 11025, 0.3);
    // movie.bik holds the same text as text.txt and would compress just as well, but it is stored
    // in the source and must stay stored. sound.bik has the same extension and must be compressed,
    // because its bytes are newly made by the ogg converter. copy.txt keeps the compressed form of
    // the member it copies.
    UseSource({{"text.txt", TextBytes(50000), true},
               {"movie.bik", TextBytes(50000), false},
               {"sound.ogg", Bytes(oggBytes.begin(), oggBytes.end()), false}});
    OpenTarget(1);
    ASSERT_TRUE(Ok(Item({"from", "text.txt", "to", "text.txt", "size", "1"})));
    ASSERT_TRUE(Ok(Item({"from", "movie.bik", "to", "movie.bik", "size", "1"})));
    ASSERT_TRUE(Ok(Item({"type", "ogg", "from", "sound.ogg", "to", "sound.bik", "size", "1"})));
    ASSERT_TRUE(Ok(Item({"type", "tnkcopy", "from", "text.txt", "to", "copy.txt", "size", "1"})));
    ASSERT_TRUE(Ok(Item({"type", "deletemarker", "to", "gone.txt", "size", "0"})));
    ASSERT_TRUE(Ok(Finish()));
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchive(m_folder.Join("out.tnk").c_str(), 0, 0, &archive));
    struct Row {
        const char* name;
        bool compressed;
    } rows[] = {{"text.txt", true}, {"movie.bik", false}, {"sound.bik", true}, {"copy.txt", true}};
    for (const Row& row : rows) {
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileOpenFileEx(archive, row.name, 0, &file)) << row.name;
        EXPECT_EQ(KFileIsFileCompressed(file), row.compressed) << row.name;
        (void)KFileCloseFile(file);
    }
    EXPECT_TRUE(KFileIsDeleteMarker(archive, "gone.txt", 0));
    ASSERT_TRUE(KFileCloseArchive(archive));
}

TEST_F(RepackPipeline, FailuresReportTheirErrorAndLeaveNoItem) {
    const Bytes old = TextBytes(40000), edited = Edited(old, 1);
    Bytes damaged = ToolPatch(m_folder.Path(), old, edited);
    // One flipped bit, 20 bytes before the end, leaves the patch recognizable as a patch, so the
    // error comes from applying it.
    damaged[damaged.size() - 20] ^= 0x40;
    UseSource({{"old.dat", old, true},
               {"bad.ptch", damaged, true},
               {"good.ptch", ToolPatch(m_folder.Path(), old, edited), false},
               {"text.txt", TextBytes(1000), false}});
    // A patch's error names the game file it makes, not the patch's member.
    const std::string head = "<ErrorApplyingPatchitem> ";
    // SetUp cleared the localization, so a message appears as its key in angle brackets with the
    // arguments run into it, as in <ErrorApplyingPatchitem> for the item called item. Each row
    // gives just the beginning, up to the part that identifies the error.
    struct Row {
        const char* what;
        std::vector<const char*> attributes;
        std::string start;  // of the reported error
    } rows[] = {
        {"a missing input", {"from", "missing.txt", "to", "item", "size", "1"}, "<Error2Openingmissing.txtInArchive"},
        {"a damaged patch",
         {"type", "patch", "input0", "old.dat", "input1", "bad.ptch", "to", "item", "size", "1"},
         head},
        {"a damaged further patch",
         {"type", "patch", "input0", "old.dat", "input1", "good.ptch", "input2_channel0", "bad.ptch", "to", "item",
          "size", "1"},
         head},
        {"a missing further patch",
         {"type", "patch", "input0", "old.dat", "input1", "good.ptch", "input2_channel0", "missing.ptch", "to", "item",
          "size", "1"},
         "<Error2Openingmissing.ptchInArchive"},
        {"a patch that needs an old file, as a copy patch",
         {"type", "copypatch", "from", "good.ptch", "to", "item", "size", "1"},
         head + "(MD5"},
        {"bytes that are no patch",
         {"type", "copypatch", "from", "text.txt", "to", "item", "size", "1"},
         head + "(Not a patch.)"},
    };
    m_itemNames = {"item"};
    for (int type : {1, 2}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.what << (type == 1 ? " into an archive" : " into a file"));
            OpenTarget(type);
            // The error may come back from Item directly or turn up in a job, so both statuses are
            // merged before the check.
            InstallerStatus status = Item(row.attributes);
            status.Merge(Finish());
            EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
            // rfind with position 0 can match nowhere but at the start, so this is a prefix test
            // that does not search the rest of the message.
            EXPECT_EQ(status.GetMessage().rfind(row.start, 0), 0u) << status.GetMessage();
            if (type == 1) {
                EXPECT_TRUE(ReadArchive("out.tnk").empty()) << "nothing of the item is in the archive";
            } else {
                EXPECT_FALSE(std::filesystem::exists(m_folder.Join("item"))) << "no file was made";
            }
        }
    }
}

TEST_F(RepackPipeline, AReadThatKeepsFailingGivesTheMediaErrorAndCommitsNothing) {
    m_itemNames = {"item"};
    // The counter gives each round a new file name, as the earlier source archives are still in
    // use and may have their sectors cached.
    int sources = 0;
    for (const char* input : {"text.txt", "packed.txt"}) {
        for (int type : {1, 2}) {
            SCOPED_TRACE(testing::Message() << input << (type == 1 ? " into an archive" : " into a file"));
            // A fresh archive each time, its entries far enough from its header and its tables
            // that reading those has not cached them.
            UseSource({{"before.bin", Bytes(20 << 20, 1), false},
                       {"text.txt", RandomBytes(300000, 7), false},
                       {"packed.txt", TextBytes(300000), true},
                       {"after.bin", Bytes(20 << 20, 2), false}},
                      "source" + std::to_string(++sources) + ".tnk");
            OpenTarget(type);
            ArchiveHandle container = 0;
            if (type == 1) {
                // Asking for the archive handle opens the container now. Opening it later, with
                // reads already failing, would give an error about the container and not about the
                // medium.
                ASSERT_TRUE(Ok(GetCurrentRepackTarget()->GetTNKArchive(container)));
            }
            ASSERT_NE(KFileLocateFile(0, input, 0, nullptr), 0u) << "the tables are read before reads fail";
            // Reads are armed just for the item and the wait for its jobs. They have to work again
            // before Finish, because the release and the later look into the archive read as well.
            FailingLayer::reads = true;
            InstallerStatus status = Item({"from", input, "to", "item", "size", "1"});
            status.Merge(WaitForEngineJobs(false));
            FailingLayer::reads = false;
            ::InstallerState.GetJobController().SetupWorkerPools(6);
            status.Merge(Finish());
            EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
            EXPECT_NE(status.GetMessage().find("<MediaError"), std::string::npos) << status.GetMessage();
            if (type == 1)
                EXPECT_TRUE(ReadArchive("out.tnk").empty());
            else
                EXPECT_FALSE(std::filesystem::exists(m_folder.Join("item")));
        }
    }
}

// A write that fails is discarded, never completed. (Into an archive the writes land in its
// cache and fail when the target flushes it at its release, which reports the ERROR.)
TEST_F(RepackPipeline, AFailedWriteLeavesNoItem) {
    UseSource({{"text.txt", TextBytes(200000), true}});
    OpenTarget(2);
    // The flag stays armed until the jobs have ended, as the write happens on a worker some time
    // after Item returns.
    FailingLayer::writes = true;
    InstallerStatus status = Item({"from", "text.txt", "to", "item", "size", "1"});
    status.Merge(WaitForEngineJobs(false));
    FailingLayer::writes = false;
    ::InstallerState.GetJobController().SetupWorkerPools(6);
    status.Merge(Finish());
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << status.GetMessage();
    EXPECT_EQ(status.GetMessage().rfind("<ErrorWriting", 0), 0u) << status.GetMessage();
    // Into a file target the failed item does leave a file, but an empty one. This differs from a
    // failed input or patch, where no file is made.
    EXPECT_EQ(std::filesystem::file_size(m_folder.Join("item")), 0u) << "a discarded file item holds nothing";
}

// Into an archive the item's bytes reach the disk when the target writes the archive back at its
// release: a disk that refuses them fails the release, and the archive keeps nothing of the item.
TEST_F(RepackPipeline, AnArchiveWhoseWriteBackFailsKeepsNothingOfTheItem) {
    UseSource({{"text.txt", TextBytes(200000), true}, {"noise.bin", RandomBytes(100000, 3), false}});
    m_itemNames = {"kept", "item", "noise"};
    OpenTarget(1);
    ASSERT_TRUE(Ok(Item({"from", "text.txt", "to", "kept", "size", "1"})));
    // This release succeeds and puts the first item on disk. Opening the target again goes on with
    // the same archive, so the second round has something earlier that it must not damage.
    ASSERT_TRUE(Ok(Finish()));
    OpenTarget(1);
    InstallerStatus status = Item({"from", "text.txt", "to", "item", "size", "1"});
    status.Merge(Item({"from", "noise.bin", "to", "noise", "size", "1"}));
    // The jobs finish while writes still work, so any failure from here on can only come from the
    // release. Finish is not used, as it would not leave a gap between the two in which to arm the
    // writes.
    status.Merge(WaitForEngineJobs(false));
    FailingLayer::writes = true;
    status.Merge(::InstallerState.ReleaseCurrentRepackTarget());
    FailingLayer::writes = false;
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR) << status.GetMessage();
    EXPECT_EQ(status.GetMessage().rfind("<ErrorVerifying", 0), 0u) << status.GetMessage();
    const auto items = ReadArchive("out.tnk");
    EXPECT_EQ(items.count("kept"), 1u) << "what an earlier release wrote stays";
    EXPECT_EQ(items.count("item"), 0u);
    EXPECT_EQ(items.count("noise"), 0u);
}

// A controller that takes no work, as one refusing a graph or a job would.
class RefusingController : public InstallerJobController {
public:
    bool SubmitJob(const Halvorix::Jobs::RefPtr<Halvorix::Jobs::Job>&) override { return false; }
    bool Submit(const Halvorix::Jobs::JobGraph&) override { return false; }
};

// The search resumes one character after each hit, so overlapping occurrences would count as well.
size_t CountOf(const std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
        ++count;
    return count;
}

TEST_F(RepackPipeline, ARefusedSubmissionStartsNothingOfTheItemAndIsLoggedOnce) {
    UseSource({{"text.txt", TextBytes(50000), true},
               {"big.txt", TextBytes(40000), false},
               {"copy.ptch", CopyPatch(TextBytes(2000)), false}});
    ::InstallerState.jobSizeLimit = 30000;
    // The builders are called directly, without a repack element, so that the refusing controller
    // can be passed in. jobSizeLimit is 30000, so both text.txt with 50000 bytes and big.txt with
    // 40000 lie above it, one compressed and one stored.
    struct Row {
        const char* what;
        JobGraphBuilder builder;
        std::vector<const char*> paths;
    } rows[] = {
        {"a raw item's graph", &BuildPassthroughJobs, {"text.txt"}},
        {"a streamed raw item", &BuildPassthroughJobs, {"big.txt"}},
        {"a tnkcopy item", &BuildTarnokCopyJobs, {"text.txt"}},
        {"a copypatch item", &BuildCopyPatchJobs, {"copy.ptch"}},
        {"a patch item", &BuildPatchJobs, {"text.txt", "copy.ptch"}},
    };
    RefusingController refusing;
    m_itemNames = {"item"};
    for (int type : {1, 2}) {
        OpenTarget(type);
        RepackOutput output;
        output.target = GetCurrentRepackTarget();
        output.item = "item";
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << row.what << (type == 1 ? " into an archive" : " into a file"));
            RepackInputs inputs;
            for (size_t i = 0; i < row.paths.size(); ++i)
                inputs.path[i] = row.paths[i];
            // The log keeps growing over the rows and earlier tests, so it is counted before and
            // after the call, and a difference of exactly one is expected.
            const size_t logged = CountOf(PatchFixtures::InstallerErrorsLog(), "Failed to assign work order");
            const InstallerStatus status =
                row.builder(0, output.target->FileFlagsFor("item", 1), refusing, inputs, output, RepackSizing());
            EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
            // The user sees the general failure text; the reason for the refusal goes to the log
            // only.
            EXPECT_EQ(status.GetMessage(), FormatLocalized("{InstallFailed} {ContactTechSupport}"));
            EXPECT_EQ(CountOf(PatchFixtures::InstallerErrorsLog(), "Failed to assign work order"), logged + 1);
        }
        // No builder started anything, so the release must succeed although every item failed, and
        // the target must hold nothing.
        ASSERT_TRUE(Ok(Finish()));
        if (type == 1)
            EXPECT_TRUE(ReadArchive("out.tnk").empty()) << "nothing of the items is in the archive";
        else
            EXPECT_FALSE(std::filesystem::exists(m_folder.Join("item"))) << "no file was made";
    }
}

TEST_F(RepackPipeline, AJobFailureInsideNonfatalIsAMessage) {
    UseSource({{"text.txt", TextBytes(1000), false}});
    m_itemNames = {"item", "after"};
    OpenTarget(2);
    ::InstallerState.EnterNonfatal();
    // Only the submission lies inside the nonfatal section. The wait comes after it has been left,
    // so the lower level must go with the item and not depend on when its job fails.
    InstallerStatus status = Item({"type", "copypatch", "from", "text.txt", "to", "item", "size", "1"});
    ::InstallerState.LeaveNonfatal();
    status.Merge(WaitForEngineJobs(false));
    EXPECT_EQ(status.GetLevel(), InstallerStatus::MESSAGE) << status.GetMessage();
    EXPECT_NE(status.GetMessage().find("(Not a patch.)"), std::string::npos);
    // The pools are not set up again before this item, unlike after an ERROR: a MESSAGE must leave
    // them running.
    ASSERT_TRUE(Ok(Item({"from", "text.txt", "to", "after", "size", "1"}))) << "the install goes on";
    ASSERT_TRUE(Ok(Finish()));
    EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join("after")) == TextBytes(1000));
}

TEST_F(RepackPipeline, ACopyPatchAbove100MiBStreamsItsPayload) {
    // The odd 17 bytes keep the size from being a round number of MiB, so the last part of the
    // stream is a short one.
    const Bytes payload = RandomBytes(101 * 1024 * 1024 + 17, 3);
    // The bit is flipped after the patch was made, so its stored digest still belongs to the
    // undamaged payload. The mismatch can be known only when the last byte has gone by, and by
    // then the output file already exists.
    Bytes wrong = CopyPatch(payload);
    wrong[wrong.size() - 5] ^= 1;  // the payload no longer matches the digest
    UseSource({{"huge.ptch", CopyPatch(payload), false}, {"wrong.ptch", wrong, false}});
    m_itemNames = {"huge.bin", "wrong.bin"};
    OpenTarget(2);
    // old.bin is not in the source. The copy patch has no need of it, although the element says
    // patch and must name two inputs.
    ASSERT_TRUE(Ok(Item({"type", "patch", "input0", "old.bin", "input1", "huge.ptch", "to", "huge.bin", "size", "1"})));
    // This waits without releasing, so the second item goes into the same target and its failure
    // is judged separately.
    ASSERT_TRUE(Ok(WaitForEngineJobs(false)));
    EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join("huge.bin")) == payload);
    InstallerStatus status =
        Item({"type", "patch", "input0", "old.bin", "input1", "wrong.ptch", "to", "wrong.bin", "size", "1"});
    status.Merge(Finish());
    EXPECT_EQ(status.GetLevel(), InstallerStatus::ERROR);
    EXPECT_NE(status.GetMessage().find("MD5 mismatch"), std::string::npos) << status.GetMessage();
    EXPECT_EQ(std::filesystem::file_size(m_folder.Join("wrong.bin")), 0u) << "the streamed item was discarded";
}

// A patch above the copy threshold that is no copy must be applied, not written out as its payload.
TEST_F(RepackPipeline, ABsdiffPatchAbove100MiBIsAppliedAsThePatchItIs) {
    // The new file is 101 copies of a 1 MiB random file, each with its own sparse changes, plus a
    // tail of new text. Copy 0 changes bytes from 0 on with the value 1, copy 1 from 131 on with
    // 2, and copy 100 from 803 on with 101, in steps of 4099. The copies therefore differ from the
    // old file and from one another.
    const Bytes old = RandomBytes(1024 * 1024, 7);
    Bytes after;
    // The reserved size is exactly the final one, 101 MiB and 300 bytes, which avoids copying the
    // large vector while it grows.
    after.reserve(101 * old.size() + 300);
    for (size_t copy = 0; copy < 101; ++copy) {
        Bytes edited = old;
        for (size_t i = copy * 131 % 4099; i < edited.size(); i += 4099)
            edited[i] ^= uint8_t(copy + 1);
        after.insert(after.end(), edited.begin(), edited.end());
    }
    const Bytes tail = TextBytes(300, 4);
    after.insert(after.end(), tail.begin(), tail.end());
    const std::string o = m_folder.Join("o"), n = m_folder.Join("n"), p = m_folder.Join("p");
    PatchTest::WriteFileBytes(o, old);
    PatchTest::WriteFileBytes(n, after);
    // The time limit ends a hanging tool with a nonzero status, so the test fails instead of
    // blocking the run.
    ASSERT_EQ(std::system(("timeout 300 bsdiff '" + o + "' '" + n + "' '" + p + "'").c_str()), 0);
    const Bytes plain = PatchTest::ConvertToolPatch(PatchTest::ReadFileBytes(p));
    const Bytes patch =
        PatchTest::MakePtchPatch(old, uint32_t(after.size()), after, Halvorix::Patch::kTransformBSDP, plain);
    // The test means something only if the patch really passes the threshold at which copy patches
    // are streamed, so this is checked before it is installed.
    ASSERT_GT(int64_t(patch.size()), kCopyPatchThreshold);
    UseSource({{"old.bin", old, true}, {"big.ptch", patch, false}});
    m_itemNames = {"big.bin"};
    OpenTarget(2);
    ASSERT_TRUE(Ok(Item({"type", "patch", "input0", "old.bin", "input1", "big.ptch", "to", "big.bin", "size", "1"})));
    ASSERT_TRUE(Ok(Finish()));
    EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join("big.bin")) == after);
}

TEST_F(RepackPipeline, AReadAskedForTheMediumAgainGoesOnOnceTheUserSuppliesIt) {
    static int prompts;  // the services are plain functions: they count here
    // A static keeps its value when the test is repeated in one process, so it is set to zero each
    // time.
    prompts = 0;
    // The installer is given a pointer to this table, so it is static and the functions stay
    // reachable for as long as it is set.
    static const MediaServices services = {
        [](const std::string&, const std::string&) { return std::string(); },  // no drive holds it
        [](const std::string& title, const std::string& check, const std::string& name) {
            ++prompts;
            EXPECT_EQ(title + ":" + check + ":" + name, "Disc 1:Setup.txt:Kelmspire II");
            // Clearing the flag inside the prompt is what lets the next read succeed. Without it
            // the reads would go on failing, however often the medium is asked for.
            FailingLayer::reads = false;  // the medium is back
            return std::string("D:\\");
        },
        nullptr};
    SetMediaServices(&services);
    // The value has three parts separated by colons, and the prompt must receive them as title,
    // file to check for and product name, in that order.
    InstallerProductData.Define("Win32_InstallerData", "Disc 1:Setup.txt:Kelmspire II");
    UseSource({{"before.bin", Bytes(20 << 20, 1), false},
               {"text.txt", RandomBytes(300000, 7), false},
               {"after.bin", Bytes(20 << 20, 2), false}});
    // The file tables are read while reads still work, so the failure hits the item's data and not
    // the lookup.
    ASSERT_NE(KFileLocateFile(0, "text.txt", 0, nullptr), 0u);
    m_itemNames = {"item"};
    OpenTarget(2);
    FailingLayer::reads = true;
    InstallerStatus status = Item({"from", "text.txt", "to", "item", "size", "1"});
    status.Merge(Finish());
    FailingLayer::reads = false;
    // The services are taken out before the checks, so later tests do not prompt through them.
    SetMediaServices(nullptr);
    EXPECT_TRUE(Ok(status));
    EXPECT_EQ(prompts, 1) << "the first failure retries at once, the second asks for the medium";
    EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join("item")) == RandomBytes(300000, 7));
}

TEST_F(RepackPipeline, EachItemMovesTheProgressByItsWeightWhenWritten) {
    UseSource({{"a.txt", TextBytes(5000), false}, {"b.txt", TextBytes(90000), true}});
    ::InstallerState.jobSizeLimit = 10000;  // b.txt takes the streaming job
    OpenTarget(2);
    // The progress is shared by the whole process, so it starts from zero here and is cleared
    // again at the end.
    ProgressModel.Reset();
    ASSERT_TRUE(Ok(Item({"from", "a.txt", "to", "a.txt", "size", "300"})));
    ASSERT_TRUE(Ok(Item({"from", "b.txt", "to", "b.txt", "size", "200"})));
    ASSERT_TRUE(Ok(Finish()));
    // The weights come from the size attributes, 300 and 200, and not from the 5000 and 90000
    // bytes written. For raw items into files both factors are 1, which makes the sum exactly 500.
    EXPECT_EQ(ProgressModel.GetWeightTotal(), 500.0f) << "the weights are the estimates of the sizing pass";
    ProgressModel.Reset();
}

// Between two items the pipeline moves one step on: the items submitted hold their bytes until
// they are written, and a converter waits once they hold more than the byte mark, down to half
// of it. A streamed item holds its 10 MiB buffer; a patch its patch and its result.
TEST_F(RepackPipeline, TheItemsInFlightHoldNoMoreBytesThanTheMark) {
    InstallerJobController& jobs = ::InstallerState.GetJobController();
    ASSERT_TRUE(jobs.SetQueueLimits(InstallerJobController::kLowMark, InstallerJobController::kHighMark));
    ::InstallerState.jobSizeLimit = 65536;
    const Bytes text = TextBytes(50000), big = TextBytes(70000, 3), noise = RandomBytes(40000, 2);
    UseSource({{"text.txt", text, false}, {"big.txt", big, false}, {"copy.ptch", CopyPatch(noise), false}});
    // The pools may be older than this fixture (made for the machine's cores by an earlier test),
    // so the items are counted from the mark they give: enough to outgrow it twice over.
    const uint64_t expectedMark = RepackHeldBytesMark(jobs);
    // The count follows from the mark: for example, a mark of 393216 gives 15 + 4 = 19 items. It
    // has to exceed 17, as the items numbered 12 and 17 are the special ones below and are looked
    // up at the end.
    const size_t count = size_t(2 * expectedMark / text.size()) + 4;
    std::vector<std::string> names;
    // Growing the vector would move the short strings and leave the c_str pointers in items
    // dangling, so the room is reserved first.
    names.reserve(count);  // the attributes point into it
    std::vector<std::vector<const char*>> items;
    for (size_t i = 0; i < count; ++i) {
        names.push_back("item" + std::to_string(i));
        // One streamed item and one patch are put among the plain ones, so that items of each kind
        // count towards the held bytes.
        if (i == 12)
            items.push_back({"from", "big.txt", "to", names.back().c_str(), "size", "70000"});
        else if (i == 17)
            items.push_back({"type", "patch", "input0", "none.dat", "input1", "copy.ptch", "to", names.back().c_str(),
                             "size", "40000"});
        else
            items.push_back({"from", "text.txt", "to", names.back().c_str(), "size", "50000"});
    }
    for (const std::string& name : names)
        m_itemNames.push_back(name.c_str());
    OpenTarget(1);
    uint64_t mark = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        ASSERT_TRUE(Ok(Item(items[i]))) << names[i];
        mark = RepackHeldBytesMark(jobs);
        // After the first item the number is exact: its 50000 bytes are held and nothing has been
        // given back yet. For later items only the upper bound is certain, as it depends on how
        // far the jobs have got.
        if (i == 0) {
            EXPECT_EQ(jobs.GetHeldBytes(), text.size()) << "the first item is submitted and has not run";
        }
        EXPECT_LE(jobs.GetHeldBytes(), mark) << names[i];
    }
    // Two of the items are replaced by the streamed file and the patched one, hence count - 2
    // texts. With 19 items that makes 850000 + 70000 + 40000 = 960000 bytes.
    const uint64_t total = (count - 2) * text.size() + big.size() + noise.size();
    EXPECT_EQ(mark, expectedMark);
    // If the mark were not well below the total, no item would ever have to wait and the loop
    // above would prove nothing.
    EXPECT_TRUE(mark >= 3 * 65536u && mark < total / 2) << mark << ": a job size limit per worker, outgrown here";
    ASSERT_TRUE(Ok(Finish()));
    EXPECT_EQ(jobs.GetHeldBytes(), 0u) << "every item gave its bytes back";
    const auto written = ReadArchive("out.tnk");
    ASSERT_EQ(written.size(), names.size());
    EXPECT_TRUE(written.at("item12") == big);
    EXPECT_TRUE(written.at("item17") == noise);
    EXPECT_TRUE(written.at(names.back()) == text);
}

// A game of many files passes through the pipeline holding no more than the budget, whatever its
// size and the pools: a job size limit for each of the six workers would let these items hold
// 120 MiB, nearly the whole game.
TEST_F(RepackPipeline, AnInstallHoldsItsBudgetNotTheGame) {
    InstallerJobController& jobs = ::InstallerState.GetJobController();
    ASSERT_TRUE(jobs.SetQueueLimits(InstallerJobController::kLowMark, InstallerJobController::kHighMark));
    // 128 files of 1 MiB make 128 MiB, all read from one member, so the source itself stays small
    // and the memory measured is that of the pipeline.
    constexpr size_t kFile = 1 << 20;
    constexpr size_t kFiles = 128;
    const Bytes file = TextBytes(kFile, 5);
    UseSource({{"file.bin", file, false}});
    std::vector<std::string> names;
    for (size_t i = 0; i < kFiles; ++i)
        names.push_back("file" + std::to_string(i));
    for (const std::string& name : names)
        m_itemNames.push_back(name.c_str());
    OpenTarget(2);
    // Measuring starts after the source archive and the names have been made, so their cost is not
    // the pipeline's.
    TestSupport::PeakMemory peak;
    for (const std::string& name : names)
        ASSERT_TRUE(Ok(Item({"from", "file.bin", "to", name.c_str(), "size", "1048576"}))) << name;
    ASSERT_TRUE(Ok(Finish()));
    // The allowance of eight files, 8 MiB, covers what is alive beside the held bytes. Together
    // with the budget it must stay well below the 128 MiB of the whole game for the check to mean
    // anything.
    EXPECT_LE(peak.Peak(), kHeldBytesBudget + 8 * kFile) << "bytes live at once, of " << kFiles * kFile;
    for (const std::string& name : {names.front(), names.back()})
        EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join(name)) == file) << name;
}

// The pipeline moves on while the engine builds the items that follow: an item read is written
// then, not only once the engine waits for its jobs at the end of the pass.
TEST_F(RepackPipeline, AnItemIsWrittenWhileTheItemsAfterItAreBuilt) {
    InstallerJobController& jobs = ::InstallerState.GetJobController();
    ASSERT_TRUE(jobs.SetQueueLimits(InstallerJobController::kLowMark, InstallerJobController::kHighMark));
    const Bytes first = TextBytes(5000), other = TextBytes(3000, 2);
    UseSource({{"first.txt", first, false}, {"other.txt", other, false}});
    OpenTarget(2);
    ASSERT_TRUE(Ok(Item({"from", "first.txt", "to", "first.txt", "size", "5000"})));
    std::vector<std::string> names;
    for (int i = 0; i < 50; ++i)
        names.push_back("other" + std::to_string(i) + ".txt");
    for (const std::string& name : names) {
        // Fifty pauses of 20 ms give the workers at least a second in which the engine only builds
        // items and never waits for jobs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a script's next operations
        ASSERT_TRUE(Ok(Item({"from", "other.txt", "to", name.c_str(), "size", "3000"})));
    }
    // Finish must not come before this loop, since it would write the first item in any case. A
    // file still missing or half written simply compares unequal and is read again, for 20 seconds
    // at most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PatchTest::ReadFileBytes(m_folder.Join("first.txt")) != first && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join("first.txt")) == first)
        << "the first item was not written while fifty more were built";
    ASSERT_TRUE(Ok(Finish()));
    for (const std::string& name : names)
        EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join(name)) == other) << name;
}

// Thousands of items at once over the three pools, into one archive: what ThreadSanitizer runs.
TEST_F(RepackPipeline, ThousandsOfItemsOverTheThreePools) {
    const Bytes old = TextBytes(3000, 1), edited = Edited(old, 3);
    std::vector<Entry> entries = {{"old.dat", old, true},
                                  {"edit.ptch", ToolPatch(m_folder.Path(), old, edited), true},
                                  {"copy.ptch", CopyPatch(edited), false}};
    // The sizes rise by 97 from 500. With the limit of 4000 below, in36 with 3992 bytes is the
    // last one under it and in37 with 4089 the first above it. Even numbers are compressed and odd
    // ones stored.
    for (int i = 0; i < 40; ++i)
        entries.push_back({"in" + std::to_string(i), TextBytes(500 + size_t(i) * 97, i), i % 2 == 0});
    UseSource(entries);
    ::InstallerState.jobSizeLimit = 4000;
    // The install engine's marks: items are built while hundreds of jobs of earlier ones run.
    ASSERT_TRUE(::InstallerState.GetJobController().SetQueueLimits(InstallerJobController::kLowMark,
                                                                   InstallerJobController::kHighMark));
    OpenTarget(1);
    std::vector<std::string> names;
    const int kItems = 2000;
    for (int i = 0; i < kItems; ++i)
        names.push_back("out\\" + std::to_string(i));
    for (int i = 0; i < kItems; ++i) {
        // Raw items have i % 4 of 0 or 1, and 40 is a multiple of 4, so inputs such as in38 and
        // in39 are never picked. Of the inputs above the limit, just in37 is used, and it takes
        // the streaming job.
        const std::string input = "in" + std::to_string(i % 40);
        InstallerStatus status;
        // Half of the items are raw, a quarter are patches and a quarter copy patches, 1000, 500
        // and 500, interleaved so that the different job graphs run side by side into one archive.
        switch (i % 4) {
        case 0:
        case 1:
            status = Item({"from", input.c_str(), "to", names[size_t(i)].c_str(), "size", "1"});
            break;
        case 2:
            status = Item({"type", "patch", "input0", "old.dat", "input1", "edit.ptch", "to", names[size_t(i)].c_str(),
                           "size", "1"});
            break;
        default:
            status = Item({"type", "copypatch", "from", "copy.ptch", "to", names[size_t(i)].c_str(), "size", "1"});
        }
        ASSERT_TRUE(Ok(status)) << i;
    }
    ASSERT_TRUE(Ok(Finish()));
    // The pointers are taken when names is complete, as adding to it could still move the strings.
    for (const std::string& name : names)
        m_itemNames.push_back(name.c_str());
    const auto items = ReadArchive("out.tnk");
    ASSERT_EQ(items.size(), size_t(kItems));
    for (int i = 0; i < kItems; ++i) {
        // The input's bytes are made again from the same size and seed that built the entry. The
        // patch and the copy patch both yield the same edited file.
        const Bytes expected = i % 4 < 2 ? TextBytes(500 + size_t(i % 40) * 97, i % 40) : edited;
        EXPECT_TRUE(items.at(names[size_t(i)]) == expected) << i;
    }
}

// Items above the job size limit stream in pieces: the pieces are read ahead on the compute
// pool through readers of their own and written in order. The sizes give one short piece, one
// whole piece, a whole one and a byte, and more pieces than there are readers (13 for 8), so
// a reader is reused and the pieces come back round; the empty item takes the chain.
TEST_F(RepackPipeline, AStreamedItemComesOutByteForByteWhateverItsPieces) {
    // The sizes are built from the job's own constant, so they stay on the edges of a piece if
    // that constant changes.
    constexpr size_t kPiece = PassThroughJob::kStreamedPiece;
    const struct {
        const char* name;
        Bytes bytes;
        bool compressed;
    } inputs[] = {{"tiny.txt", TextBytes(3, 1), true},
                  {"one.bin", RandomBytes(kPiece, 2), false},
                  {"oneandabyte.txt", TextBytes(kPiece + 1, 3), true},
                  {"many.txt", TextBytes(12 * kPiece + 1234, 4), true},
                  {"many.bin", RandomBytes(12 * kPiece + 1234, 5), false},
                  {"empty.txt", Bytes(), true}};
    std::vector<Entry> entries;
    for (const auto& input : inputs) {
        entries.push_back({input.name, input.bytes, input.compressed});
        m_itemNames.push_back(input.name);
    }
    UseSource(entries);
    for (int type : {1, 2}) {
        SCOPED_TRACE(type == 1 ? "archive target" : "file target");
        ::InstallerState.jobSizeLimit = 0;  // everything but the empty item streams
        OpenTarget(type);
        for (const auto& input : inputs) {
            // The text is kept in a named string because the attribute list holds only a pointer
            // to it during the call.
            const std::string size = std::to_string(input.bytes.size());
            EXPECT_TRUE(Ok(Item({"from", input.name, "to", input.name, "size", size.c_str()}))) << input.name;
        }
        ASSERT_TRUE(Ok(Finish()));
        EXPECT_EQ(::InstallerState.GetJobController().GetHeldBytes(), 0u) << "every piece gave its bytes back";
        const auto items = type == 1 ? ReadArchive("out.tnk") : std::map<std::string, Bytes>();
        for (const auto& input : inputs) {
            // A missing item becomes a single zero byte and not an empty vector; otherwise a lost
            // empty.txt would pass as a correct empty file.
            const Bytes back = type == 1 ? (items.count(input.name) ? items.at(input.name) : Bytes{0})
                                         : PatchTest::ReadFileBytes(m_folder.Join(input.name));
            EXPECT_EQ(back.size(), input.bytes.size()) << input.name;
            EXPECT_TRUE(back == input.bytes) << input.name;
        }
        // The archive is removed so that the round with the file target starts without it.
        std::filesystem::remove(m_folder.Join("out.tnk"));
    }
}

// Each piece's read waits, bounded, until two are being read at once: only when the pieces of
// one item are read by several workers side by side does the item get through in time (read
// piece after piece, the first one would wait out its bound). Two reads at once are two threads.
std::atomic<int> g_piecesReading{0};
// This flag is never cleared while the item runs: once two reads have met, the pieces that follow
// go through without waiting.
std::atomic<bool> g_twoAtOnce{false};

TEST_F(RepackPipeline, AStreamedItemIsReadAheadOnSeveralWorkersAtOnce) {
    const Bytes big = TextBytes(6 * PassThroughJob::kStreamedPiece + 99, 8);
    UseSource({{"big.txt", big, true}});
    m_itemNames = {"big.txt"};
    InstallerJobController& jobs = ::InstallerState.GetJobController();
    // With a single compute thread two reads could never meet, and the test would only run into
    // its time limit.
    ASSERT_GE(jobs.GetThreadCount(jobs.GetComputePool()), 2u);
    ::InstallerState.jobSizeLimit = 65536;
    g_piecesReading = 0;
    g_twoAtOnce = false;
    // The first piece counts to 1 and waits; the second counts to 2, sets the flag and releases
    // both. The count drops when a piece leaves, so it covers only pieces inside this function.
    // After 60 seconds a lone piece goes on by itself, which makes the test fail instead of hang.
    SetStreamPieceObserver([](uint64_t) {
        if (++g_piecesReading >= 2)
            g_twoAtOnce = true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!g_twoAtOnce && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --g_piecesReading;
    });
    OpenTarget(2);
    EXPECT_TRUE(Ok(Item({"from", "big.txt", "to", "big.txt", "size", "1"})));
    // The status is kept so that the observer is removed before any ASSERT can end the test; left
    // in place, it would be called in later tests too.
    const InstallerStatus finished = Finish();
    SetStreamPieceObserver(nullptr);
    ASSERT_TRUE(Ok(finished));
    EXPECT_TRUE(g_twoAtOnce) << "the pieces were read one at a time";
    EXPECT_TRUE(PatchTest::ReadFileBytes(m_folder.Join("big.txt")) == big);
}

// A damaged sector in the middle of a streamed member fails the install with the media error,
// and the undo leaves the destination as it was: the file it held kept, nothing of the new
// files placed or left staged.
TEST_F(RepackPipeline, ADamagedSectorInTheMiddleOfAStreamedMemberUndoesTheInstall) {
    const std::string medium = m_folder.Join("medium"), target = m_folder.Join("target");
    std::filesystem::create_directories(medium);
    std::filesystem::create_directories(target);
    // The destination already has a small.txt with other contents than the one in the archive, 40
    // bytes against 100, so the end of the test can tell whether the old file survived.
    PatchTest::WriteFileBytes(target + "/small.txt", TextBytes(40, 1));
    const Bytes big = TextBytes(24u << 20, 9);
    const std::string archive = medium + "/Game.tnk";
    ASSERT_TRUE(MakeArchive(archive, {{"small.txt", TextBytes(100, 2), true}, {"big.txt", big, true}}));
    {
        // A byte in the middle of the member's stored sectors.
        ArchiveHandle handle = 0;
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileOpenArchive(archive.c_str(), 0, 0, &handle));
        // The member is opened in its stored form to find where its bytes lie in the archive. The
        // offset plus half the compressed size is a position well inside its data, away from the
        // archive's header and tables.
        ASSERT_TRUE(KFileOpenFileEx(handle, "big.txt", KFILE_FILE_READ_STORED, &file));
        const uint64_t middle = KFileGetFileArchiveOffset(file) + uint64_t(KFileGetFileCompressedSize(file)) / 2;
        (void)KFileCloseFile(file);
        ASSERT_TRUE(KFileCloseArchive(handle));
        Bytes bytes = PatchTest::ReadFileBytes(archive);
        ASSERT_LT(middle, bytes.size());
        // The exclusive or with a value other than zero is sure to change the byte, whatever it
        // was. The handle was closed before this, so the file can be rewritten as a whole.
        bytes[size_t(middle)] ^= 0x5A;
        PatchTest::WriteFileBytes(archive, bytes);
    }
    ::ConflictManager.Clear();
    ::InstallerState.Reset();
    // The script finds its target through the install folder and the disc through the bootstrap
    // path, so the two are set after the Reset that clears the state.
    SetInstallFolder("Z:" + ToBackslashes(target) + "\\");
    SetBootstrapPath("Z:" + ToBackslashes(medium) + "\\");
    const std::string script = m_folder.Join("script.xml");
    // small.txt comes first and is undamaged, so a replacement for the old file may already be on
    // its way when big.txt fails. The undo has to take that back as well.
    std::ofstream(script) << "<install><disc with_file='Game.tnk' name='Disc 1'><archive path='Game.tnk'>"
                          << "<target location='user'><repack_into type='file'>"
                          << "<repack from='small.txt' size='100'/><repack from='big.txt' size='" << big.size()
                          << "'/></repack_into></target></archive></disc></install>";
    const PassRunner::Result result = PassRunner::RunScriptFile(script);
    ::InstallerState.GetJobController().SetupWorkerPools(6);  // the failed pass stopped the pools
    EXPECT_FALSE(result.committed);
    EXPECT_EQ(result.status.GetLevel(), InstallerStatus::ERROR) << result.status.Text();
    EXPECT_NE(result.status.GetMessage().find("PassThroughJob::Execute"), std::string::npos)
        << result.status.GetMessage();
    // The whole tree is listed, folders included, so staged files or folders under any name would
    // show up beside the one expected entry.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(target))
        left.push_back(std::filesystem::relative(entry.path(), target).string());
    EXPECT_EQ(left, std::vector<std::string>{"small.txt"});
    EXPECT_TRUE(PatchTest::ReadFileBytes(target + "/small.txt") == TextBytes(40, 1)) << "the old file is kept";
}

}  // namespace
