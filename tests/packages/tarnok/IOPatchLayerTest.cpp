// Members stored as patches: read through the patch layer against their base in another open
// archive, whole, in pieces, along a chain, and refused whenever the result cannot be trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Support/PeakMemory.h"
#include "System/Hash/Hash.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOStack.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/PatchTestData.h"
#include "packages/tarnok/TnkTables.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;

namespace {

constexpr uint32_t kPatchMember = 0x00100000;

// Stands in for the digests that "(attributes)" gives an archive's blocks.
void SetDigest(const MemoryArchive& archive, const Bytes& data) {
    Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
    ASSERT_TRUE(ref);
    ASSERT_TRUE(Halvorix::Tarnok::EnsureTablesLoaded(ref.get()));
    ASSERT_FALSE(ref->blocks.empty());
    std::memcpy(ref->blocks[0].md5, MD5Of(data).data(), 16);
}

// A patch member's file size is the patched file's, while its stored bytes are the header and
// the patch; the tests' writer records both as the stored size, so the block is set here.
void SetPatchedSize(const MemoryArchive& archive, const Bytes& member) {
    Halvorix::Tarnok::ArchiveRef ref(archive.Handle());
    ASSERT_TRUE(ref);
    ASSERT_TRUE(Halvorix::Tarnok::EnsureTablesLoaded(ref.get()));
    ASSERT_FALSE(ref->blocks.empty());
    uint32_t patchedSize = 0;
    if (member.size() >= 12)
        std::memcpy(&patchedSize, member.data() + 8, 4);
    ref->blocks[0].fileSize = patchedSize;
}

std::unique_ptr<MemoryArchive> Open(const Member& member, const char* name, uint32_t flags = 0) {
    auto archive = std::make_unique<MemoryArchive>(BuildArchive({member}).bytes, flags, name);
    EXPECT_TRUE(archive->IsOpen());
    if (member.flags & kPatchMember)
        SetPatchedSize(*archive, member.data);
    return archive;
}

const Bytes kOld = MakeData(20000, 1);
const Bytes kNew = [] {
    Bytes data = MakeData(23000, 2);
    std::memcpy(data.data(), kOld.data(), 5000);
    return data;
}();

}  // namespace

TEST(IOPatchLayer, ReadsThePatchedFileWholeAndInPieces) {
    auto base = Open({"game.bin", kOld, 0, {}}, "base.tnk");
    SetDigest(*base, kOld);
    auto patched = Open({"game.bin", PatchMember(MakePatch(kOld, kNew), kNew), kPatchMember, {}}, "patch.tnk");
    for (uint32_t chunk : {0u, 1000u, 7u}) {
        Bytes out;
        ASSERT_TRUE(ReadMember(patched->Handle(), "game.bin", &out, chunk)) << chunk;
        EXPECT_TRUE(out == kNew) << chunk;
    }
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(patched->Handle(), "game.bin", 0, &file), 1u);
    uint8_t byte = 0;
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(file, &byte, 22999, 1, &got));
    EXPECT_EQ(byte, kNew[22999]);
    EXPECT_EQ(KFileGetFileSize(file), int64_t(kNew.size()));
    EXPECT_TRUE(KFileCloseFile(file));
}

TEST(IOPatchLayer, AppliesAChainDeepestFirst) {
    Bytes middle = kNew;
    middle.resize(21000);
    middle[100] ^= 0xFF;
    auto base = Open({"game.bin", kOld, 0, {}}, "base.tnk");
    SetDigest(*base, kOld);
    auto first = Open({"game.bin", PatchMember(MakePatch(kOld, middle), middle), kPatchMember, {}}, "first.tnk");
    SetDigest(*first, middle);
    auto second = Open({"game.bin", PatchMember(MakePatch(middle, kNew), kNew), kPatchMember, {}}, "second.tnk");
    Bytes out;
    ASSERT_TRUE(ReadMember(second->Handle(), "game.bin", &out));
    EXPECT_TRUE(out == kNew);
}

// Each row must fail the read: no data is handed on when the result cannot be trusted, and the
// member gives its archive reference back.
TEST(IOPatchLayer, RefusesWhatItCannotTrust) {
    Bytes equalDigests = MakePatch(kOld, kNew);
    std::memcpy(equalDigests.data() + 16 + 8 + 16, MD5Of(kOld).data(), 16);
    Bytes damaged = MakePatch(kOld, kNew);
    damaged[16 + 40 + 12 + 24] ^= 1;  // the BSDIFF40 new size
    Bytes wrongResult = MakePatch(kOld, kNew);
    wrongResult.back() ^= 1;  // one extra byte of the result differs
    const Bytes otherBase = MakeData(20000, 77);
    struct Case {
        const char* what;
        Bytes member;
        const Bytes* base;  // the file of the same name in another open archive, or none
    };
    const Case cases[] = {
        {"result differs from the header's digest", PatchMember(wrongResult, kNew), &kOld},
        {"header digest wrong", PatchMember(MakePatch(kOld, kNew), kNew, Bytes(16, 0xAB)), &kOld},
        {"no base in any open archive", PatchMember(MakePatch(kOld, kNew), kNew), nullptr},
        {"a base of the same name but other bytes", PatchMember(MakePatch(kOld, kNew), kNew), &otherBase},
        {"MD5_ chunk with equal digests", PatchMember(equalDigests, kNew), &kOld},
        {"damaged patch", PatchMember(damaged, kNew), &kOld},
        {"header length not 28",
         [] {
             Bytes m = PatchMember(MakePatch(kOld, kNew), kNew);
             m[0] = 29;
             return m;
         }(),
         &kOld},
        {"member shorter than its header",
         [] {
             Bytes m = PatchMember({}, kNew);
             m.resize(20);
             return m;
         }(),
         &kOld},
    };
    for (const Case& c : cases) {
        std::unique_ptr<MemoryArchive> base;
        if (c.base != nullptr) {
            base = Open({"game.bin", *c.base, 0, {}}, "base.tnk");
            SetDigest(*base, *c.base);
        }
        auto patched = Open({"game.bin", c.member, kPatchMember, {}}, "patch.tnk");
        for (uint32_t chunk : {0u, 4096u}) {
            Bytes out;
            EXPECT_FALSE(ReadMember(patched->Handle(), "game.bin", &out, chunk)) << c.what << ", chunk " << chunk;
        }
        Halvorix::Tarnok::ArchiveRef ref(patched->Handle());
        EXPECT_EQ(ref->refCount.load(), 2) << c.what << ": the member gave its reference back";
    }
}

// A patch whose base lookup finds the patch itself (its own digest is the base's), or two
// patches that find each other, make a loop: the read fails instead of following it forever.
TEST(IOPatchLayer, APatchThatFindsItselfAsItsBaseFailsTheRead) {
    auto self = Open({"game.bin", PatchMember(MakePatch(kOld, kNew), kNew), kPatchMember, {}}, "self.tnk");
    SetDigest(*self, kOld);
    Bytes out;
    EXPECT_FALSE(ReadMember(self->Handle(), "game.bin", &out));
    self.reset();
    // As its own base it would vouch for the patched size its header claims.
    Bytes claiming = PatchMember(MakePatch(kOld, kNew), kNew);
    const uint32_t claimed = 0xF0000000u;
    std::memcpy(claiming.data() + 8, &claimed, 4);
    self = Open({"game.bin", claiming, kPatchMember, {}}, "self.tnk");
    SetDigest(*self, kOld);
    KFileHandle* file = nullptr;
    uint8_t piece[4096];
    uint32_t got = 0;
    {
        TestSupport::PeakMemory watch;
        EXPECT_FALSE(KFileOpenFileEx(self->Handle(), "game.bin", 0, &file) == 1u &&
                     KFileReadFileAt(file, piece, 0, sizeof(piece), &got));
        EXPECT_LE(watch.Peak(), 4u << 20);
    }
    if (file)
        (void)KFileCloseFile(file);  // the failed read's outcome
    self.reset();

    auto forth = Open({"game.bin", PatchMember(MakePatch(kOld, kNew), kNew), kPatchMember, {}}, "forth.tnk");
    SetDigest(*forth, kNew);
    auto back = Open({"game.bin", PatchMember(MakePatch(kNew, kOld), kOld), kPatchMember, {}}, "back.tnk");
    SetDigest(*back, kOld);
    EXPECT_FALSE(ReadMember(forth->Handle(), "game.bin", &out));
    EXPECT_FALSE(ReadMember(back->Handle(), "game.bin", &out, 4096));
}

// A header's patched size larger than the patch could ever produce costs no memory: reads in
// pieces, which keep the patched file in the layer, fail before anything that size is taken.
TEST(IOPatchLayer, APatchedSizeThePatchCannotDescribeCostsNoMemory) {
    auto base = Open({"game.bin", kOld, 0, {}}, "base.tnk");
    SetDigest(*base, kOld);
    for (uint32_t size : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        Bytes member = PatchMember(MakePatch(kOld, kNew), kNew);
        std::memcpy(member.data() + 8, &size, 4);
        auto patched = Open({"game.bin", member, kPatchMember, {}}, "patch.tnk");
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(patched->Handle(), "game.bin", 0, &file), 1u);
        uint8_t piece[4096];
        uint32_t got = 0;
        TestSupport::PeakMemory watch;
        EXPECT_FALSE(KFileReadFileAt(file, piece, 0, sizeof(piece), &got));
        EXPECT_LE(watch.Peak(), 4u << 20);
        EXPECT_TRUE(KFileCloseFile(file));
    }
}

// A base that is itself a patch in another archive vouches for no more than its own patch can
// produce from its base: a link claiming 4 GB makes the reads above it fail without taking that.
TEST(IOPatchLayer, ALinkClaimingMoreThanItsPatchCanProduceCostsNoMemory) {
    Bytes middle = kNew;
    middle.resize(21000);
    middle[100] ^= 0xFF;
    auto base = Open({"game.bin", kOld, 0, {}}, "base.tnk");
    SetDigest(*base, kOld);
    Bytes claiming = PatchMember(MakePatch(kOld, middle), middle);
    const uint32_t claimed = 0xFFFFFFFFu;
    std::memcpy(claiming.data() + 8, &claimed, 4);
    auto link = Open({"game.bin", claiming, kPatchMember, {}}, "link.tnk");
    SetDigest(*link, middle);
    struct Case {
        uint32_t topSize;  // what the top patch's header claims
        uint32_t piece;    // 0: one read of the whole claimed size
    };
    for (const Case& c : {Case{uint32_t(kNew.size()), 4096}, Case{0xF0000000u, 4096}, Case{uint32_t(kNew.size()), 0}}) {
        SCOPED_TRACE(testing::Message() << c.topSize << " read in " << c.piece);
        Bytes member = PatchMember(MakePatch(middle, kNew), kNew);
        std::memcpy(member.data() + 8, &c.topSize, 4);
        auto top = Open({"game.bin", member, kPatchMember, {}}, "top.tnk");
        KFileHandle* file = nullptr;
        ASSERT_EQ(KFileOpenFileEx(top->Handle(), "game.bin", 0, &file), 1u);
        Bytes out(c.piece != 0 ? c.piece : c.topSize);
        uint32_t got = 0;
        TestSupport::PeakMemory watch;
        EXPECT_FALSE(KFileReadFileAt(file, out.data(), 0, uint32_t(out.size()), &got));
        EXPECT_LE(watch.Peak(), 4u << 20);
        EXPECT_TRUE(KFileCloseFile(file));
    }
}

TEST(IOPatchLayer, RawPatchArchivesReadTheStoredPatch) {
    const Bytes patch = MakePatch(kOld, kNew);
    auto patched = Open({"game.bin", PatchMember(patch, kNew), kPatchMember, {}}, "patch.tnk", KFILE_OPEN_RAW_PATCHES);
    KFileHandle* file = nullptr;
    ASSERT_EQ(KFileOpenFileEx(patched->Handle(), "game.bin", 0, &file), 1u);
    EXPECT_EQ(KFileGetFileSize(file), int64_t(patch.size()));
    Bytes out(patch.size());
    uint32_t got = 0;
    ASSERT_TRUE(KFileReadFileAt(file, out.data(), 0, uint32_t(out.size()), &got));
    EXPECT_EQ(got, patch.size());
    EXPECT_TRUE(out == patch);
    EXPECT_TRUE(KFileCloseFile(file));
}

// A patch member whose header is damaged fails once its patch layer opens; the lock and digest
// layers stacked above it must still give back what they hold (checked by the leak checker).
TEST(IOPatchLayer, FailedOpenUnderLockAndDigestLayersFreesTheirState) {
    auto& options = Halvorix::Tarnok::Options();
    options.digestCheck.store(true);
    Bytes member = PatchMember(MakePatch(kOld, kNew), kNew);
    member[0] = 29;
    for (uint32_t archiveFlags : {0u, uint32_t(KFILE_OPEN_RAW_PATCHES)}) {
        SCOPED_TRACE(testing::Message() << "archiveFlags " << archiveFlags);
        auto base = Open({"game.bin", kOld, 0, {}}, "base.tnk");
        SetDigest(*base, kOld);
        auto patched = Open({"game.bin", member, kPatchMember, {}}, "patch.tnk", archiveFlags);
        {
            Halvorix::Tarnok::ArchiveRef ref(patched->Handle());
            ref->blocks[0].verifyPending = 1;
        }
        KFileHandle* file = nullptr;
        const uint32_t opened = KFileOpenFileEx(patched->Handle(), "game.bin", KFILE_FILE_LOCKED, &file);
        if (opened == 1u) {
            EXPECT_TRUE(file->Unit()->top->flags & System_Tarnok::kLayerLock);
            Bytes out(kNew.size());
            uint32_t got = 0;
            EXPECT_FALSE(KFileReadFileAt(file, out.data(), 0, uint32_t(out.size()), &got));
            (void)KFileCloseFile(file);  // a stack that could not be built fails its close too
        }
        Halvorix::Tarnok::ArchiveRef ref(patched->Handle());
        EXPECT_EQ(ref->refCount.load(), 2) << "the member gave its reference back";
    }
    options.digestCheck.store(false);
}
