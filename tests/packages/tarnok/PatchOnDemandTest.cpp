// The patch-on-demand cache: patched files read through the patch layer are stored once in the
// legacy patch path's target archive as plain members; chains patch each link once per read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "Support/FileLayer.h"
#include "Support/TempFolder.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOStack.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/PatchOnDemand.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/WriteTestSupport.h"
#include "packages/util/Patch/Patch.h"

namespace System_Tarnok {
extern bool (*g_applyPatchBuffer)(const uint8_t*, uint32_t, uint8_t*, uint32_t, const uint8_t*, uint32_t);
}

using namespace TnkTest;

namespace {

constexpr uint32_t kPatchMember = 0x00100000;

std::atomic<int> g_applied{0};
bool CountingApply(const uint8_t* patch, uint32_t patchSize, uint8_t* out, uint32_t outSize, const uint8_t* old,
                   uint32_t oldSize) {
    ++g_applied;
    return Halvorix::Patch::ApplyPatchBuffer(patch, patchSize, out, outSize, old, oldSize);
}

// Three versions of a file after the first, each a patch against the one before, each in an
// archive of its own.
struct Chain {
    TestSupport::TempFolder folder;
    std::vector<Bytes> versions;
    std::vector<ArchiveHandle> archives;

    explicit Chain(int patches) {
        versions.push_back(MakeData(40000, 21));
        for (int i = 1; i <= patches; ++i) {
            Bytes next = versions.back();
            next.resize(next.size() + 1500 * size_t(i));
            for (size_t j = 0; j < next.size(); j += 97)
                next[j] = uint8_t(next[j] + i);
            versions.push_back(next);
        }
        for (size_t i = 0; i < versions.size(); ++i) {
            const std::string path = folder.Join("v" + std::to_string(i) + ".tnk");
            ArchiveCreateSettings settings{4096, 0, 0};
            ArchiveHandle archive = 0;
            EXPECT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &archive, &settings));
            EXPECT_TRUE(KFileSetChecksumFlags(archive, KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
            const Bytes member = i == 0 ? versions[0] : MakePatch(versions[i - 1], versions[i]);
            EXPECT_TRUE(AddMember(archive, "game.bin", member, i == 0 ? 0 : kPatchMember));
            EXPECT_TRUE(KFileCloseArchive(archive));
            EXPECT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &archive));
            archives.push_back(archive);
        }
    }
    ~Chain() {
        for (ArchiveHandle archive : archives)
            EXPECT_TRUE(KFileCloseArchive(archive));
    }
    ArchiveHandle Last() const { return archives.back(); }
};

// A layer on the file stack that fails every positional write while switched on.
std::atomic<bool> g_failWrites{false};
bool FailingWriteToOffset(File::Layer* layer, File::OpParams* p) {
    return !g_failWrites.load() && layer->below->ops[File::kOpWriteToOffset](layer->below, p);
}
void FailWritesFromNowOn(bool on) {
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpWriteToOffset, &FailingWriteToOffset}}), true);
    (void)pushed;
    g_failWrites.store(on);
}

struct CountPatches {
    CountPatches() {
        g_applied = 0;
        System_Tarnok::g_applyPatchBuffer = &CountingApply;
    }
    ~CountPatches() { System_Tarnok::g_applyPatchBuffer = &Halvorix::Patch::ApplyPatchBuffer; }
};

}  // namespace

TEST(PatchOnDemand, ChainOfThreeReadsAsTheFinalFileWithEachLinkOnce) {
    Chain chain(3);
    CountPatches count;
    Bytes out;
    ASSERT_TRUE(ReadMember(chain.Last(), "game.bin", &out));
    EXPECT_TRUE(out == chain.versions.back());
    EXPECT_EQ(g_applied.load(), 3);

    // Halves: the first read patches the whole file once, the second copies from the kept result.
    g_applied = 0;
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(chain.Last(), "game.bin", 0, &file), 1u);
    const uint32_t size = uint32_t(chain.versions.back().size());
    out.assign(size, 0);
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(file, out.data() + size / 2, size / 2, size - size / 2, &got));
    ASSERT_TRUE(KFileReadFileAt(file, out.data(), 0, size / 2, &got));
    EXPECT_TRUE(out == chain.versions.back());
    EXPECT_EQ(g_applied.load(), 3);
    ASSERT_TRUE(KFileCloseFile(file));
}

TEST(PatchOnDemand, CacheStoresEachPatchedFileOnceAsAPlainMember) {
    Chain chain(2);
    const std::string cachePath = chain.folder.Join("cache.tnk");
    ASSERT_NE(OpenLegacyPatchTargetArchive(cachePath.c_str()), 0u);
    Bytes out;
    ASSERT_TRUE(ReadMember(chain.Last(), "game.bin", &out));  // before the cache runs: not kept
    ASSERT_TRUE(PatchOnDemand::Cache::Start());
    ASSERT_TRUE(PatchOnDemand::Cache::Start());  // still the one controller
    ASSERT_TRUE(ReadMember(chain.Last(), "game.bin", &out));
    ASSERT_TRUE(ReadMember(chain.Last(), "game.bin", &out, 9000));  // again, in pieces
    PatchOnDemand::Cache::WaitForWrites();
    PatchOnDemand::Cache::Shutdown();
    ASSERT_TRUE(ReadMember(chain.Last(), "game.bin", &out));  // after: not queued
    ASSERT_TRUE(CloseLegacyPatchTargetArchive());

    // The cache holds the final file alone (no link of the chain) and no patch.
    ExpectArchiveHolds(cachePath, {{"game.bin", chain.versions.back()}});
    ArchiveHandle cache = 0;
    ASSERT_TRUE(KFileOpenArchive(cachePath.c_str(), 0, KFILE_OPEN_RAW_PATCHES, &cache));
    ASSERT_TRUE(ReadMember(cache, "game.bin", &out));
    EXPECT_TRUE(out == chain.versions.back());
    ASSERT_TRUE(KFileCloseArchive(cache));
}

// A write job stores nothing that does not match the digest it was given, and without a target
// archive it fails.
TEST(PatchOnDemand, WriteJobStoresOnlyWhatMatches) {
    TestSupport::TempFolder folder;
    const std::string cachePath = folder.Join("cache.tnk");
    const Bytes data = MakeData(20000, 5);
    auto job = [&](const char* name, bool rightDigest) {
        auto* record = new PatchOnDemand::Cache::TNKWriteJob::WriteRecord;
        record->size = uint32_t(data.size());
        record->data = new uint8_t[data.size()];
        std::memcpy(record->data, data.data(), data.size());
        std::strcpy(record->name, name);
        const Bytes digest = MD5Of(data);
        std::memcpy(record->md5, digest.data(), 16);
        if (!rightDigest)
            record->md5[0] ^= 1;
        Halvorix::Jobs::RefPtr<PatchOnDemand::Cache::TNKWriteJob> write(new PatchOnDemand::Cache::TNKWriteJob(record));
        EXPECT_EQ(write->GetJobType(), Halvorix::Jobs::JobType("tnkw"));
        return write->Run();
    };
    EXPECT_FALSE(job("early.bin", true));  // no target archive published
    ASSERT_NE(OpenLegacyPatchTargetArchive(cachePath.c_str()), 0u);
    EXPECT_TRUE(job("good.bin", true));
    EXPECT_FALSE(job("damaged.bin", false));
    EXPECT_FALSE(job("good.bin", true));  // already there
    FailWritesFromNowOn(true);
    EXPECT_FALSE(job("unwritten.bin", true));  // a write into the cache archive fails
    FailWritesFromNowOn(false);
    ASSERT_TRUE(CloseLegacyPatchTargetArchive());
    ExpectArchiveHolds(cachePath, {{"good.bin", data}});
    ASSERT_NE(OpenLegacyPatchTargetArchive(cachePath.c_str()), 0u);  // an existing file is opened
    ASSERT_TRUE(CloseLegacyPatchTargetArchive());
    ExpectArchiveHolds(cachePath, {{"good.bin", data}});
}

// The cache file's layer checks every chunk it writes by reading it back; interior writes are
// whole chunks starting on a chunk boundary.
TEST(PatchOnDemand, CacheFileWritesAreWholeChunksReadBack) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("cache.bin");
    WriteFile(path, Bytes(0x300000, 0x11));
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), KFILE_UNIT_PATCH_ON_DEMAND | KFILE_UNIT_WRITE, nullptr, 0,
                                &file));                      // for writing
    System_Tarnok::IOLayer* layer = file->Unit()->top->next;  // the layer beneath the block cache
    ASSERT_TRUE(layer->flags & System_Tarnok::kLayerPatchOnDemand);
    const Bytes data = MakeData(0x180000, 8);
    auto write = [&](uint64_t position, uint32_t count) {
        System_Tarnok::IOOpParams p{};
        p.selector = System_Tarnok::kOpWrite;
        p.unit = file->Unit();
        p.buffer = const_cast<uint8_t*>(data.data());
        p.position = position;
        p.count = count;
        return System_Tarnok::CallTop(layer, &p);
    };
    EXPECT_FALSE(write(0x80000, 0x100000));  // not on a chunk boundary
    EXPECT_FALSE(write(0, 0x180000));        // one and a half chunks inside the file
    EXPECT_TRUE(write(0x200000, 0x180000));  // the same at the end of the file
    EXPECT_TRUE(write(0, 0x100000));         // a whole interior chunk
    System_Tarnok::IOOpParams size{};
    size.selector = System_Tarnok::kOpGetSize;
    size.unit = file->Unit();
    ASSERT_TRUE(System_Tarnok::CallTop(layer, &size));
    EXPECT_EQ(size.position, 0x380000u);
    ASSERT_TRUE(KFileCloseFileDiscardCache(file));
    KFileHandle* check = nullptr;
    ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), 0, nullptr, 0, &check));
    Bytes back(0x180000);
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(check, back.data(), 0x200000, uint32_t(back.size()), &got));
    EXPECT_EQ(got, back.size());
    EXPECT_TRUE(back == data);
    ASSERT_TRUE(KFileCloseFile(check));
}

// A patched result that does not match its header's digest is a failed read, and nothing of it
// reaches the cache.
TEST(PatchOnDemand, MismatchedResultIsNeitherReadNorCached) {
    Chain chain(0);
    Bytes patch = MakePatch(chain.versions[0], MakeData(45000, 9));
    patch[16 + 8 + 16] ^= 1;  // the patched file's digest, which the member header takes
    const std::string path = chain.folder.Join("bad.tnk");
    ArchiveCreateSettings settings{4096, 0, 0};
    ArchiveHandle bad = 0;
    ASSERT_TRUE(KFileCreateArchive(path.c_str(), 0, 0, &bad, &settings));
    ASSERT_TRUE(AddMember(bad, "game.bin", patch, kPatchMember));
    ASSERT_TRUE(KFileCloseArchive(bad));
    ASSERT_TRUE(KFileOpenArchive(path.c_str(), 0, 0, &bad));
    const std::string cachePath = chain.folder.Join("cache.tnk");
    ASSERT_NE(OpenLegacyPatchTargetArchive(cachePath.c_str()), 0u);
    ASSERT_TRUE(PatchOnDemand::Cache::Start());
    Bytes out;
    EXPECT_FALSE(ReadMember(bad, "game.bin", &out));
    EXPECT_FALSE(ReadMember(bad, "game.bin", &out, 4096));
    PatchOnDemand::Cache::Shutdown();
    ASSERT_TRUE(CloseLegacyPatchTargetArchive());
    ASSERT_TRUE(KFileCloseArchive(bad));
    ExpectArchiveHolds(cachePath, {});
}
