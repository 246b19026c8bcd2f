/*
 * Exercises I/O units from the bottom up: how a mask selects a stack of layers, then how memory,
 * archive-member and disk units behave when they are read, written and closed through such a
 * stack. A counting layer laid over a memory stack and a spoiling layer pushed onto the file stack
 * let the tests see or upset traffic that a caller of the KFile functions does not see. Several
 * tests change shared options, registered digests or an archive's block entries before they open a
 * member, and put the options back at their end, so they must not run side by side in one process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Support/FileLayer.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"
#include "System/Error/Error.h"
#include "System/Hash/Hash.h"
#include "System/Memory/Buffer.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/ExpectedDigests.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOStack.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"
#include "packages/tarnok/WriteTestSupport.h"

using Halvorix::Tarnok::kBlockCompressed;

using namespace System_Tarnok;
using namespace TnkTest;

namespace {

using ByteBuffer = Halvorix::Util::Buffer<0, unsigned char>;

TEST(IOStack, OneSharedStackPerMask) {
    // Sized before the threads start, so that each thread writes an element of its own and the
    // vector never reallocates under them.
    std::vector<IOLayer*> tops(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < tops.size(); ++i)
        threads.emplace_back([&, i] { tops[i] = BuildIOStack(0x0A1B); });
    for (auto& t : threads)
        t.join();
    for (IOLayer* top : tops)
        EXPECT_EQ(top, tops[0]);
    // The masks differ only in bit 0x04. In the 0x07 row of the next test that bit adds no layer
    // beside 0x02, so a stack belongs to its mask, not to the set of layers that the mask ends up
    // selecting.
    EXPECT_NE(BuildIOStack(0x0A1F), tops[0]);
}

TEST(IOStack, LayersFollowTheMaskBits) {
    // The depth is usually one record for each bit in the flags plus the terminal one: 0x21A has
    // four bits and gives 5. In the 0x181 row the block cache adds a record without a bit of its
    // own in the top's flags, so two bits give 4. In the 0x45F row the bits 0x01 and 0x04 drop out
    // because 0x02 is the base taken, which leaves five bits and a depth of 6.
    struct Case {
        uint32_t mask;
        uint32_t flags;  // the top record's flags: every layer's bit
        int depth;       // records including the terminal one
    } cases[] = {
        {0x00, 0x00, 1},   {0x01, 0x01, 2},   {0x81, 0x01, 2},  // 0x80 without 0x100 selects no layer
        {0x181, 0x101, 4},                                      // patch-on-demand layer and the block cache above it
        {0x07, 0x02, 2},                                        // one base only, the entry layer first
        {0x21A, 0x21A, 5}, {0x45F, 0x45A, 6},
    };
    for (const Case& c : cases) {
        IOLayer* top = BuildIOStack(c.mask);
        EXPECT_EQ(top->flags, c.flags) << std::hex << c.mask;
        int depth = 0;
        for (IOLayer* l = top; l != nullptr; l = l->next)
            ++depth;
        EXPECT_EQ(depth, c.depth) << std::hex << c.mask;
    }
}

TEST(IOStack, MaskZeroRefusesEverything) {
    // Mask 0 gives a stack of the terminal record alone, so no layer is there to take the open.
    // The unit must not be used or closed after the call below.
    IOUnit* unit = CreatePlainUnit(0);
    IOOpParams params{};
    EXPECT_EQ(OpenUnit(unit, &params), nullptr) << "the open fails and frees the unit";
}

TEST(IOStack, MemoryUnits) {
    KFileHandle* own = nullptr;
    // Without a caller's buffer the unit makes its own, which starts at 32768 bytes; the caller's
    // empty buffer further down starts at size 0 instead.
    ASSERT_TRUE(KFileOpenMemoryIOUnit(&own, nullptr));
    EXPECT_EQ(KFileGetFileSize(own), 32768);
    const char text[] = "0123456789";
    // A write past the end grows the buffer to the end of the write: 40000 + 10 = 40010.
    EXPECT_TRUE(KFileWriteFileAt(own, text, 40000, 10));
    EXPECT_EQ(KFileGetFileSize(own), 40010);
    char back[10];
    uint32_t got = 0;
    // Only 5 of the 10 bytes asked for lie before the end at 40010. A read that starts inside the
    // buffer is cut short and still succeeds, so callers have to look at the count.
    EXPECT_TRUE(KFileReadFileAt(own, back, 40005, 10, &got));
    EXPECT_EQ(got, 5u);
    EXPECT_EQ(std::memcmp(back, "56789", 5), 0);
    EXPECT_FALSE(KFileReadFileAt(own, back, 40011, 1, &got)) << "a read beyond the buffer fails";
    // The write would end at 0x100000001, beyond 32 bits. It must be refused, not wrapped round to
    // the front of the buffer.
    EXPECT_FALSE(KFileWriteFileAt(own, text, 0xFFFFFFFFull, 2));
    EXPECT_TRUE(KFileSetFileSize(own, 3));
    EXPECT_EQ(KFileGetFileSize(own), 3);
    EXPECT_TRUE(KFileCloseFile(own));

    ByteBuffer callers;
    KFileHandle* shared = nullptr;
    ASSERT_TRUE(KFileOpenMemoryIOUnit(&shared, &callers));
    EXPECT_EQ(KFileGetFileSize(shared), 0);
    EXPECT_TRUE(KFileWriteFile(shared, text, 4));
    // Writes without a position go on from the handle's file pointer, so this one lands at offset
    // 4 and the buffer ends up holding the four characters twice.
    EXPECT_TRUE(KFileWriteFile(shared, text, 4));
    EXPECT_TRUE(KFileCloseFile(shared));
    ASSERT_EQ(callers.Size(), 8u) << "the caller's buffer stays the caller's";
    EXPECT_EQ(std::memcmp(callers.Data(), "01230123", 8), 0);
}

// A layer of the test's own on top of an archive file's memory stack: counts the reads.
std::atomic<int> g_reads{0};
// Counts a read before passing it down, so reads that fail further down count too. The counter is
// never set back; tests compare its value before and after a step.
bool SpyOp(IOLayer* layer, IOOpParams* params) {
    if (params->selector == kOpRead)
        g_reads.fetch_add(1);
    return PassDown(layer, params);
}
// One function serves every operation slot and tells them apart by the selector. The next pointer
// stays null until a test sets it, which has to happen before a unit is opened through this layer.
IOLayer g_spy = {0, nullptr, {SpyOp, SpyOp, SpyOp, SpyOp, SpyOp, SpyOp, SpyOp, SpyOp, SpyOp, SpyOp}};

TEST(IOStack, SectorBufferKeepsTheLastSector) {
    // 12388 bytes: three full runs of 4096 and a last one of 100. The reads at 12387 and 12385
    // below both fall into that short last sector.
    const Bytes data = MakeData(3 * 4096 + 100, 8);
    const Bytes bytes = BuildArchive({{"m.bin", data, kBlockCompressed, {0x02}}}).bytes;
    ByteBuffer buffer;
    buffer.Resize(bytes.size());
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    g_spy.next = BuildIOStack(kLayerMemory);
    IOUnit* unit = CreatePlainUnit(kLayerMemory);
    // Only this unit's top is swapped. The records below belong to the stack shared by all units
    // of the same mask and stay untouched, so other memory units are not counted.
    unit->top = &g_spy;
    IOOpParams open{};
    open.buffer = &buffer;
    KFileHandle* file = OpenUnit(unit, &open);
    ASSERT_NE(file, nullptr);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(file, "spy.tnk", 0, 0x800, &archive));
    // The archive keeps reading through the stack after this handle is closed, as the member reads
    // below show. The buffer must therefore outlive the archive, not just the handle.
    EXPECT_TRUE(KFileCloseFile(file));

    KFileHandle* member = nullptr;
    ASSERT_EQ(KFileOpenFileEx(archive, "m.bin", 0, &member), 1u);
    uint8_t last = 0;
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(member, &last, data.size() - 1, 1, &got));
    EXPECT_EQ(last, data.back());
    // Taken only now because opening the archive and the first member read go through the spy as
    // well.
    const int afterFirst = g_reads.load();
    ASSERT_TRUE(KFileReadFileAt(member, &last, data.size() - 1, 1, &got));
    uint8_t two[2];
    ASSERT_TRUE(KFileReadFileAt(member, two, data.size() - 3, 2, &got));
    EXPECT_EQ(g_reads.load(), afterFirst) << "the last sector is served from the sector buffer";
    EXPECT_EQ(two[0], data[data.size() - 3]);
    EXPECT_TRUE(KFileCloseFile(member));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(IOStack, DigestCheckHashesEveryByteOnceInOrder) {
    const Bytes data = MakeData(10000, 4);
    MemoryArchive archive(BuildArchive({{"v.bin", data, kBlockCompressed, {0x02}}}).bytes, 0x800);
    uint8_t digest[16];
    Hash::MD5Context md5;
    Hash::MD5Init(&md5);
    Hash::MD5Update(&md5, data.data(), data.size());
    Hash::MD5Final(&md5, digest);

    // Static because the callback below captures nothing and can only reach a counter that is not
    // a local of the running test.
    static std::atomic<int> mismatches{0};
    auto& options = Halvorix::Tarnok::Options();
    options.digestCheck.store(true);
    options.digestMismatch = [](const char*) { mismatches.fetch_add(1); };
    struct Case {
        bool rightDigest;
        bool expectFinalOk;
    } cases[] = {{true, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        {
            Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
            auto& block = ref->blocks[0];
            // Set again for each row, since the comparison in the row before has cleared it. It
            // has to be in place before the member is opened, so that the digest layer is on top
            // of the stack the open builds.
            block.verifyPending = 1;
            std::memcpy(block.md5, digest, 16);
            if (!c.rightDigest)
                block.md5[0] ^= 1;
        }
        mismatches.store(0);
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "v.bin", 0, &file), 1u);
        EXPECT_TRUE(file->Unit()->top->flags & kLayerChecksum);
        Bytes buffer(data.size());
        uint32_t got = 0;
        // The hash moves forward only over bytes that join on to what it has. This read takes it
        // to 6000; the next covers 3000 to 8000 and adds only 6000 to 8000; the one at 9500 starts
        // past 8000 and adds nothing; the last covers 8000 to 10000 and completes it.
        ASSERT_TRUE(KFileReadFileAt(file, buffer.data(), 0, 6000, &got));
        ASSERT_TRUE(KFileReadFileAt(file, buffer.data() + 3000, 3000, 5000, &got)) << "overlaps the first read";
        ASSERT_TRUE(KFileReadFileAt(file, buffer.data() + 9500, 9500, 500, &got)) << "a gap: not hashed yet";
        // Only the read that completes the hash carries the verdict. With a wrong digest the three
        // reads before it still succeed, so a caller has had most of the data by the time the
        // mismatch shows.
        EXPECT_EQ(KFileReadFileAt(file, buffer.data() + 8000, 8000, 2000, &got), c.expectFinalOk);
        EXPECT_EQ(mismatches.load(), c.rightDigest ? 0 : 1);
        Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
        EXPECT_EQ(ref->blocks[0].verifyPending, 0) << "the member is compared once";
        EXPECT_TRUE(KFileCloseFile(file));
    }
    // The options outlive this test; left on, the check and its callback would reach into the
    // tests that run after it.
    options.digestCheck.store(false);
    options.digestMismatch = nullptr;
}

TEST(IOStack, DigestCheckComparesWithTheDigestRegisteredForTheName) {
    const Bytes data = MakeData(7000, 5);
    MemoryArchive archive(BuildArchive({{"Data\\r.bin", data, kBlockCompressed, {0x02}}}).bytes, 0x800);
    uint8_t digest[16];
    Hash::MD5(data.size(), data.data(), digest);
    uint8_t wrong[16];
    std::memcpy(wrong, digest, 16);
    // A single flipped bit is enough to make a digest that must be refused.
    wrong[7] ^= 0x80;

    static std::atomic<int> mismatches{0};
    auto& options = Halvorix::Tarnok::Options();
    options.digestCheck.store(true);
    options.digestMismatch = [](const char*) { mismatches.fetch_add(1); };
    struct Case {
        const char* label;
        const uint8_t* stored;
        const uint8_t* registered;  // null: none registered
        bool expectOk;
    } cases[] = {
        {"registered digest right, stored wrong", wrong, digest, true},
        {"registered digest wrong, stored right", digest, wrong, false},
        {"none registered: the stored digest counts", digest, nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Registered digests outlast a row, and the last row needs to find none.
        Halvorix::Tarnok::ClearExpectedDigests();
        if (c.registered != nullptr)
            Halvorix::Tarnok::AddExpectedDigest("DATA\\R.BIN", c.registered);
        {
            Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
            ref->blocks[0].verifyPending = 1;
            std::memcpy(ref->blocks[0].md5, c.stored, 16);
        }
        mismatches.store(0);
        KFileHandle* file = nullptr;
        // The name is spelled in three ways: as stored in the archive, in capitals when the digest
        // is registered, and in small letters here. The first row passes only if the lookup
        // ignores case, because its stored digest is wrong.
        ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "data\\r.bin", 0, &file), 1u);
        Bytes buffer(data.size());
        uint32_t got = 0;
        EXPECT_EQ(KFileReadFileAt(file, buffer.data(), 0, uint32_t(data.size()), &got), c.expectOk);
        EXPECT_EQ(mismatches.load(), c.expectOk ? 0 : 1);
        EXPECT_TRUE(KFileCloseFile(file));
    }
    Halvorix::Tarnok::ClearExpectedDigests();
    options.digestCheck.store(false);
    options.digestMismatch = nullptr;
}

// Nothing is read from an empty member, so its digest is compared when it is closed.
TEST(IOStack, AnEmptyMemberIsDigestCheckedAtItsClose) {
    MemoryArchive archive(BuildArchive({{"e.bin", {}, kBlockCompressed, {0x02}}}).bytes, 0x800);
    uint8_t digest[16];
    // No input still has a well-defined MD5, so an empty member can match its digest or fail it
    // like any other.
    Hash::MD5(0, nullptr, digest);
    static std::atomic<int> mismatches{0};
    auto& options = Halvorix::Tarnok::Options();
    options.digestCheck.store(true);
    options.digestMismatch = [](const char*) { mismatches.fetch_add(1); };
    for (bool right : {true, false}) {
        SCOPED_TRACE(right);
        {
            Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
            ref->blocks[0].verifyPending = 1;
            std::memcpy(ref->blocks[0].md5, digest, 16);
            if (!right)
                ref->blocks[0].md5[3] ^= 1;
        }
        mismatches.store(0);
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "e.bin", 0, &file), 1u);
        // With no read to carry the verdict, the close reports it in its return value, so the
        // result of a close is worth checking even for a file that was only read.
        EXPECT_EQ(KFileCloseFile(file), right);
        EXPECT_EQ(mismatches.load(), right ? 0 : 1);
        Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
        EXPECT_EQ(ref->blocks[0].verifyPending, 0);
    }
    options.digestCheck.store(false);
    options.digestMismatch = nullptr;
}

TEST(IOStack, LockedMemberSharedBetweenThreads) {
    const Bytes data = MakeData(64 * 1024, 6);
    MemoryArchive archive(BuildArchive({{"shared.bin", data, kBlockCompressed, {0x02}}}).bytes);
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(archive.Handle(), "shared.bin", KFILE_FILE_LOCKED, &file), 1u);
    EXPECT_TRUE(file->Unit()->top->flags & kLayerLock);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Each thread reads through a duplicate and closes that one; the original handle stays
            // open until all threads have joined.
            KFileHandle* mine = KFileDuplicateHandle(file);
            for (int i = 0; i < 50; ++i) {
                // Offsets stay below 60000, so a read of 3000 bytes ends before the member's 65536
                // and is never cut short. The threads start at different offsets, so bytes mixed
                // up between them would fail the comparison.
                const uint64_t at = uint64_t((t * 7919 + i * 1031) % 60000);
                uint8_t chunk[3000];
                uint32_t got = 0;
                if (!KFileReadFileAt(mine, chunk, at, sizeof(chunk), &got) ||
                    std::memcmp(chunk, data.data() + at, got) != 0)
                    bad.fetch_add(1);
            }
            EXPECT_TRUE(KFileCloseFile(mine));
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(KFileCloseFile(file));
}

TEST(IOStack, DiskFileWithTheBlockCache) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("cache.bin");
    WriteFile(path, MakeData(5000, 2));
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), KFILE_UNIT_PATCH_ON_DEMAND | KFILE_UNIT_WRITE, nullptr, 0, &file));
    EXPECT_EQ(file->Unit()->top->flags & kLayerPatchOnDemand, kLayerPatchOnDemand);
    EXPECT_EQ(KFileGetFileSize(file), 5000);
    const Bytes patch = MakeData(300, 9);
    // The write overlaps the last 100 bytes of the file and adds 200 more: 4900 + 300 = 5200.
    ASSERT_TRUE(KFileWriteFileAt(file, patch.data(), 4900, 300));
    EXPECT_EQ(KFileGetFileSize(file), 5200);
    Bytes back(400);
    uint32_t got = 0;
    // Starts 100 bytes before the patch, hence the offset of 100 in the comparison below.
    ASSERT_TRUE(KFileReadFileAt(file, back.data(), 4800, 400, &got));
    EXPECT_EQ(got, 400u);
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), back.begin() + 100));
    EXPECT_TRUE(KFileReadFileAt(file, back.data(), 5200, 10, &got));
    EXPECT_EQ(got, 0u) << "a read at the logical end gives nothing";
    EXPECT_FALSE(KFileReadFileAt(file, back.data(), 5201, 10, &got)) << "beyond it: a range error";
    EXPECT_TRUE(KFileCloseFile(file));

    // Opened without the cache flag, so the size and bytes seen here are those that reached the
    // disk.
    ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), 0, nullptr, 0, &file));
    EXPECT_EQ(KFileGetFileSize(file), 5200) << "the cache wrote its dirty unit back at close";
    ASSERT_TRUE(KFileReadFileAt(file, back.data(), 4900, 300, &got));
    EXPECT_TRUE(std::equal(patch.begin(), patch.end(), back.begin()));
    EXPECT_TRUE(KFileCloseFile(file));
}

// A disk file made anew, over an older one or where there was none, starts empty whatever the
// older one held, and holds only what was written into it.
TEST(IOStack, ADiskFileMadeAnewHoldsOnlyWhatIsWritten) {
    TestSupport::TempFolder folder;
    for (const bool older : {true, false}) {
        const std::string path = folder.Join(older ? "over.bin" : "fresh.bin");
        if (older)
            WriteFile(path, MakeData(5000, 3));
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileCreateIOUnit(path.c_str(), KFILE_CREATE_REPLACE, path.c_str(), 0, &file));
        EXPECT_EQ(KFileGetFileSize(file), 0);
        EXPECT_EQ(KFileGetFileCompressedSize(file), 0);
        Bytes back(100);
        uint32_t got = 0;
        // Either outcome is accepted: a read that fails, or one that succeeds and gives no bytes.
        EXPECT_FALSE(KFileReadFileAt(file, back.data(), 0, 100, &got) && got > 0) << "the older bytes are gone";
        const Bytes bytes = MakeData(300, 4);
        ASSERT_TRUE(KFileWriteFileAt(file, bytes.data(), 0, 300));
        EXPECT_EQ(KFileGetFileSize(file), 300);
        EXPECT_TRUE(KFileCloseFile(file));
        EXPECT_EQ(ReadDiskFile(path), bytes);
        // The replace flag is missing and the file exists by now, so the call has to fail and
        // leave the contents as they are.
        EXPECT_FALSE(KFileCreateIOUnit(path.c_str(), 0, path.c_str(), 0, &file)) << "made only where none is";
        EXPECT_EQ(ReadDiskFile(path), bytes);
        ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), 0, nullptr, 0, &file));
        EXPECT_EQ(KFileGetFileCompressedSize(file), 300) << "an opened file's size is its own";
        EXPECT_TRUE(KFileCloseFile(file));
    }
}

}  // namespace

namespace {

TEST(IOStack, FailedReadIsRetriedOnceUnlessStreaming) {
    // A member whose stored span runs past the end of the archive file fails every read.
    const Bytes data = MakeData(100, 1);
    Bytes bytes = BuildArchive({{"short.bin", data, 0, {}}}).bytes;
    ByteBuffer buffer;
    buffer.Resize(bytes.size());
    std::memcpy(buffer.Data(), bytes.data(), bytes.size());
    g_spy.next = BuildIOStack(kLayerMemory);
    IOUnit* unit = CreatePlainUnit(kLayerMemory);
    unit->top = &g_spy;
    IOOpParams open{};
    open.buffer = &buffer;
    KFileHandle* file = OpenUnit(unit, &open);
    ArchiveHandle archive = 0;
    ASSERT_TRUE(KFileOpenArchiveFromIOUnit(file, "spy.tnk", 0, 0x800, &archive));
    EXPECT_TRUE(KFileCloseFile(file));
    KFileHandle* member = nullptr;
    ASSERT_EQ(KFileOpenFileEx(archive, "short.bin", 0, &member), 1u);
    // Shrunk only after the archive and the member are open, since both opens need the whole file.
    // The memory unit works on this very buffer, so the change takes effect at once.
    buffer.Resize(60);  // the member's bytes are gone now

    for (bool streaming : {false, true}) {
        SCOPED_TRACE(testing::Message() << "streaming " << streaming);
        Halvorix::Tarnok::Options().streamingStarted.store(streaming);
        KFileSetFilePointer(member, 10, nullptr, 0);
        const int before = g_reads.load();
        uint8_t out[50];
        // A value no read here could give, so that the 0 expected below shows that the failed read
        // set it.
        uint32_t got = 77;
        KFileSetLastError(0);
        EXPECT_FALSE(KFileReadFile(member, out, 50, &got));
        // The member is stored uncompressed, so each attempt is one read of the archive file: the
        // first try and one retry, or the first try alone once streaming has started.
        EXPECT_EQ(g_reads.load() - before, streaming ? 1 : 2);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(KFileGetFilePointer(member), 10) << "a failed read leaves the pointer";
        EXPECT_EQ(KFileGetLastError(), 38u);
        const Error::Record* record = Error::GetRecords();
        ASSERT_NE(record, nullptr);
        // The message joins the failing function, the name given when the archive was opened and
        // the member's name.
        EXPECT_STREQ(record->message, "KFileReadFile - spy.tnk - short.bin");
        EXPECT_EQ(record->level, 4u);
    }
    Halvorix::Tarnok::Options().streamingStarted.store(false);
    EXPECT_TRUE(KFileCloseFile(member));
    EXPECT_TRUE(KFileCloseArchive(archive));
}

TEST(IOStack, PatchedMembersNeedAPatchHeader) {
    // Patched members are resolved by the deferred layer on the first read; without a patch
    // header (or without the patch engine) the read fails.
    Bytes notAPatch = MakeData(300, 2);
    // Sets a marker in the second 32-bit field and clears one byte of the first; the rest stays
    // generated data. The member looks more like a patch than the other one and must fail the same
    // way.
    Bytes patchLike = MakeData(300, 3);
    patchLike[2] = 0;
    const uint32_t marker = 0x80000000u;
    std::memcpy(patchLike.data() + 4, &marker, 4);
    MemoryArchive archive(
        BuildArchive({{"plain.bin", notAPatch, 0x00100000, {}}, {"patch.bin", patchLike, 0x00100000, {}}}).bytes);
    for (const char* name : {"plain.bin", "patch.bin"}) {
        SCOPED_TRACE(name);
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(archive.Handle(), name, 0, &file), 1u) << name;
        EXPECT_TRUE(file->Unit()->top->flags & kLayerDeferredPatch);
        EXPECT_EQ(KFileGetFileSize(file), 300) << "the size needs no resolving";
        uint8_t out[16];
        uint32_t got = 0;
        EXPECT_FALSE(KFileReadFile(file, out, sizeof(out), &got)) << name;
        (void)KFileCloseFile(file);  // a stack that could not be built fails its close too
        Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
        // The two are the open archive's own reference and the one held by ref; a member that kept
        // its reference would make it three.
        EXPECT_EQ(ref->refCount.load(), 2) << name << ": the member gave its reference back";
    }
}

TEST(IOStack, UnbufferedDiskFileKeepsItsLogicalSize) {
    TestSupport::TempFolder folder;
    const std::string path = folder.Join("unbuffered.bin");
    WriteFile(path, {});
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), KFILE_UNIT_UNBUFFERED | KFILE_UNIT_WRITE, nullptr, 0, &file));
    EXPECT_TRUE(file->Unit()->top->flags & kLayerUnbuffered);
    const Bytes data = MakeData(3000, 5);
    // 3000 bytes do not fill whole sectors, so the file on disk is longer than its logical size
    // until the close cuts it.
    ASSERT_TRUE(KFileWriteFileAt(file, data.data(), 0, 3000));
    EXPECT_EQ(KFileGetFileSize(file), 3000);
    Bytes back(3000);
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(file, back.data(), 0, 3000, &got));
    EXPECT_EQ(got, 3000u);
    EXPECT_EQ(back, data);
    EXPECT_TRUE(KFileCloseFile(file));
    ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), 0, nullptr, 0, &file));
    EXPECT_EQ(KFileGetFileSize(file), 3000) << "the padding of whole sectors is cut at close";
    EXPECT_TRUE(KFileCloseFile(file));
}

// Writes that end inside a sector go down as whole sectors; the padding must not overwrite the
// bytes that follow the write in the file.
TEST(IOStack, UnbufferedWritesLeaveTheBytesAfterThemAlone) {
    struct Write {
        uint64_t position;
        uint32_t count;
    };
    // The row with two writes is the tight one: the second covers 5761 to 5821 and ends exactly
    // where the first began, inside the same sector, so filling that sector up must bring back the
    // first write's bytes. The last row ends at 1340000, 30000 bytes past the original end.
    const struct {
        const char* name;
        std::vector<Write> writes;
    } cases[] = {
        {"a few bytes at the start", {{0, 4}}},
        {"inside one sector", {{700, 100}}},
        {"across sectors, ending inside the file", {{1000, 5000}}},
        {"a later write's padding over an earlier write", {{5821, 10298}, {5761, 60}}},
        {"more than one bounce chunk", {{333, 0x100000 + 777}}},
        {"from inside the file past its end", {{1300000, 40000}}},
    };
    const Bytes original = MakeData(1310000, 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::TempFolder folder;
        const std::string path = folder.Join("unbuffered.bin");
        WriteFile(path, original);
        Bytes expected = original;
        KFileHandle* file = nullptr;
        ASSERT_TRUE(KFileOpenIOUnit(path.c_str(), KFILE_UNIT_UNBUFFERED | KFILE_UNIT_WRITE, nullptr, 0, &file));
        uint8_t seed = 50;
        for (const Write& w : c.writes) {
            // Every write gets its own seed, so bytes left over from another write or from the
            // original show up as a difference.
            const Bytes data = MakeData(w.count, seed++);
            ASSERT_TRUE(KFileWriteFileAt(file, data.data(), w.position, w.count));
            // Grows the expected contents only for a write that passes the end; a write inside the
            // file must never shorten it.
            expected.resize(std::max<size_t>(expected.size(), w.position + w.count));
            std::copy(data.begin(), data.end(), expected.begin() + ptrdiff_t(w.position));
        }
        Bytes back(expected.size());
        uint32_t got = 0;
        ASSERT_TRUE(KFileReadFileAt(file, back.data(), 0, uint32_t(back.size()), &got));
        EXPECT_EQ(got, back.size());
        EXPECT_TRUE(back == expected) << "read back through the unit";
        EXPECT_TRUE(KFileCloseFile(file));
        const std::string onDisk = TestSupport::ReadWholeFile(path);
        EXPECT_TRUE(Bytes(onDisk.begin(), onDisk.end()) == expected) << "on disk";
    }
}

}  // namespace

namespace {

// Spoils the first byte that positional reads of the file stack bring back while armed.
std::atomic<bool> g_spoilReads{false};
// Lets the layer below do the read first, then flips one bit in the caller's buffer. The file
// itself stays intact and the read still reports success, so only a comparison of the bytes can
// notice.
bool SpoilingReadFromOffset(File::Layer* layer, File::OpParams* p) {
    const bool ok = layer->below->ops[File::kOpReadFromOffset](layer->below, p);
    if (ok && g_spoilReads.load() && p->count > 0)
        static_cast<uint8_t*>(p->buffer)[0] ^= 1;
    return ok;
}

// One cache unit holds 16 chunks.
constexpr uint32_t kCacheUnit = 0x1000000;
constexpr uint32_t kChunk = 0x100000;  // what the patch-on-demand layer writes and reads back whole

// A file opened as the archive target opens its container and written in appends that do not
// fall on chunk boundaries.
struct AppendedFile {
    // Has to stay above the path, whose initializer uses it: members are initialized in the order
    // they are declared. Nothing here closes the handle; each test does that before the folder
    // goes.
    TestSupport::TempFolder folder;
    std::string path = folder.Join("container.bin");
    // Runs past the end of the first cache unit and stops 12345 bytes into a chunk, so a unit
    // boundary and an unfinished last chunk are both covered.
    Bytes data = MakeData(kCacheUnit + 3 * kChunk + 12345, 4);
    KFileHandle* file = nullptr;
    uint64_t at = 0;
    static constexpr uint32_t kPiece = 700001;

    bool Open() {
        // The unit below is opened, not created, so an empty file is put there first.
        WriteFile(path, Bytes());
        return KFileOpenIOUnit(path.c_str(), KFILE_UNIT_PATCH_ON_DEMAND | KFILE_UNIT_UNBUFFERED | KFILE_UNIT_WRITE,
                               nullptr, 0, &file);
    }
    bool Append(uint64_t count) {
        // Cuts the last piece to what is left, so loops that run until the position reaches the
        // data's size end exactly on it.
        count = std::min<uint64_t>(count, data.size() - at);
        const bool ok = KFileWriteFileAt(file, data.data() + at, at, uint32_t(count));
        // Moves on even when the write reports failure: the bytes are in the cache by then, and
        // the next append has to follow them.
        at += count;
        return ok;
    }
    // Reads the file by its path and not through the unit, so it shows what has been written back
    // while the rest is still cached.
    Bytes OnDisk() const {
        const std::string bytes = TestSupport::ReadWholeFile(path);
        return Bytes(bytes.begin(), bytes.end());
    }
    Bytes Front(uint64_t count) const { return Bytes(data.begin(), data.begin() + ptrdiff_t(count)); }
};

TEST(IOStack, TheBlockCacheWritesAChunkBackAsSoonAsTheAppendsPassItsEnd) {
    AppendedFile f;
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.Append(AppendedFile::kPiece));
    EXPECT_TRUE(f.OnDisk().empty()) << "a chunk still being written stays in the cache";
    while (f.at < 3 * kChunk + kChunk / 2)
        ASSERT_TRUE(f.Append(AppendedFile::kPiece));
    // Six appends of 700001 bytes reach 4200006, just past the fourth chunk's end at 4194304, so
    // four chunks are expected on disk and the 5702 bytes after them are not.
    EXPECT_TRUE(f.OnDisk() == f.Front(f.at / kChunk * kChunk)) << "the chunks passed are on disk before any flush";

    // A write behind the appends, as a member's sector table is written after its sectors,
    // waits for the flush: the chunk goes down once more, not the unit.
    const Bytes table = MakeData(64, 9);
    ASSERT_TRUE(KFileWriteFileAt(f.file, table.data(), kChunk / 2, uint32_t(table.size())));
    while (f.at < f.data.size())
        ASSERT_TRUE(f.Append(AppendedFile::kPiece));
    // The first chunk still shows its old bytes without the table, and the last 12345 bytes are
    // absent because no append has passed the end of their chunk.
    EXPECT_TRUE(f.OnDisk() == f.Front(kCacheUnit + 3 * kChunk)) << "across the unit's end; the table's chunk waits";
    ASSERT_TRUE(KFileCloseFile(f.file));
    Bytes expected = f.data;
    std::copy(table.begin(), table.end(), expected.begin() + kChunk / 2);
    EXPECT_TRUE(f.OnDisk() == expected);
}

TEST(IOStack, AnEarlyWriteBackIsReadBackAndRetriedAtCloseWhenItDiffers) {
    // A static initializer runs once per process, so repeating the test does not stack a second
    // spoiling layer. The layer stays in place afterwards and hands reads through unchanged while
    // the flag is off.
    static const bool pushed = (TestSupport::PushFileLayer({{File::kOpReadFromOffset, &SpoilingReadFromOffset}}), true);
    (void)pushed;
    AppendedFile f;
    ASSERT_TRUE(f.Open());
    ASSERT_TRUE(f.Append(AppendedFile::kPiece));
    g_spoilReads = true;
    // The first append ended at 700001, inside the first chunk. This one reaches 1400002 and
    // passes the end at 1048576, which sets off the write-back and the read that checks it.
    EXPECT_FALSE(f.Append(AppendedFile::kPiece)) << "the chunk read back differs from what was written";
    g_spoilReads = false;
    while (f.at < f.data.size())
        ASSERT_TRUE(f.Append(AppendedFile::kPiece));
    EXPECT_TRUE(KFileCloseFile(f.file)) << "the chunk stayed dirty and is written back again";
    // Comparing the whole file also proves that the append that reported failure lost none of its
    // bytes.
    EXPECT_TRUE(f.OnDisk() == f.data);
}

}  // namespace
