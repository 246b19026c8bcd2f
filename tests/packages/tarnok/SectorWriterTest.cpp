// The write handlers: members written through the nameless compressor and read back by the
// sector reader, and members rewritten in place.
#include <gtest/gtest.h>

#include <algorithm>

#include "System/Hash/Hash.h"
#include "System/Memory/Buffer.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/KFileWrite.h"
#include "packages/tarnok/KFileOpen.h"
#include "packages/tarnok/TnkFormat.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

using namespace TnkTest;
using namespace Halvorix::Tarnok;

namespace {

// An archive opened for writing, with its tables loaded (the writers append behind its data).
struct WritableArchive {
    MemoryArchive archive{BuildArchive({{"old.bin", MakeData(2000, 1), kBlockCompressed, {0x02}}}).bytes, 0x10 | 0x800};
    ArchiveHandle Handle() const { return archive.Handle(); }
};

// Writes the data through a compressor in pieces, completes the member and returns its entry.
bool WriteMember(ArchiveHandle archive, const Bytes& data, uint32_t flags, uint32_t piece, BlockEntry* entry,
                 size_t stopAfter = SIZE_MAX) {
    // The full size is announced even when stopAfter ends the writing sooner, so the flush below
    // has to settle the real size.
    KFileHandle* file = nullptr;
    if (!KFileOpenTarnokCompressor(archive, uint32_t(data.size()), flags, &file))
        return false;
    bool ok = true;
    const size_t end = std::min(stopAfter, data.size());
    // The last write is cut to what remains: 10000 bytes in pieces of 4096 go out as 4096, 4096
    // and 1808. The first refused write ends the loop.
    for (size_t done = 0; ok && done < end; done += piece)
        ok = KFileWriteFile(file, data.data() + done, uint32_t(std::min<size_t>(piece, end - done)));
    // The flush stands before "&& ok" so that it also runs after a refused write. The entry is
    // copied after it, when the member is complete, and before the close, which ends the use of
    // the handle.
    ok = KFileFlushFile(file) && ok;
    *entry = file->Unit()->entry;
    EXPECT_TRUE(KFileCloseFile(file));
    return ok;
}

// Opens the member straight from its entry instead of looking a name up, so the member needs no
// place in the archive's tables. A short read counts as failure; comparing the bytes is left to
// the caller.
bool ReadBack(ArchiveHandle handle, const BlockEntry& entry, Bytes* out) {
    ArchiveRef ref(handle);
    LocateResult located;
    located.entry = entry;
    located.entry.flags |= kBlockExists;
    located.memberName = "written.bin";
    KFileHandle* file = nullptr;
    if (!OpenMember(ref.get(), located, 0, &file))
        return false;
    out->assign(size_t(entry.fileSize), 0);
    uint32_t got = 0;
    // An empty member is not read at all; that it opens is enough.
    const bool ok =
        out->empty() || (KFileReadFile(file, out->data(), uint32_t(out->size()), &got) && got == out->size());
    EXPECT_TRUE(KFileCloseFile(file));
    return ok;
}

TEST(SectorWriter, CompressorRoundTrips) {
    struct Case {
        uint32_t flags;
        std::vector<uint16_t> masks;
    } cases[] = {
        {kBlockCompressed, {0x02}},
        {kBlockCompressed | kBlockSectorChecksums, {0x20}},
        {kBlockCompressed | kBlockSectorChecksums, {0x02, 0x12}},
        {kBlockCompressed, {0x10}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        // The sizes lie around the 4096-byte sector: nothing, one byte, exactly one sector, one
        // byte more, three whole sectors, and two sectors with a rest of 1808.
        for (size_t size : {0u, 1u, 4096u, 4097u, 3u * 4096u, 10000u}) {
            SCOPED_TRACE(testing::Message() << "size " << size);
            // Pieces of 1000 cross sector borders (the fifth covers bytes 4000 to 4999), pieces of
            // 4096 match the sectors, and 65536 sends each size in one write.
            for (uint32_t piece : {1000u, 4096u, 65536u}) {
                SCOPED_TRACE(testing::Message() << "piece " << piece);
                WritableArchive w;
                ASSERT_TRUE(w.archive.IsOpen());
                if (!c.masks.empty()) {
                    ASSERT_TRUE(KFileSetArchiveCompression(w.Handle(), uint32_t(c.masks.size()), c.masks.data()));
                }
                const Bytes data = MakeData(size, uint32_t(size + piece));
                BlockEntry entry;
                ASSERT_TRUE(WriteMember(w.Handle(), data, c.flags, piece, &entry)) << c.flags << " " << size;
                EXPECT_EQ(entry.fileSize, size);
                // Members stored without flags are left out of this check. For the others 0 and
                // 4096 bytes must give a single unit, and 4097 must not.
                if (c.flags != 0) {
                    EXPECT_EQ((entry.flags & kBlockSingleUnit) != 0, size <= 4096)
                        << "a member of at most one sector is a single unit";
                }
                Bytes back;
                ASSERT_TRUE(ReadBack(w.Handle(), entry, &back)) << c.flags << " " << size << " " << piece;
                EXPECT_EQ(back, data) << c.flags << " " << size << " " << piece;
            }
        }
    }
}

TEST(SectorWriter, MembersFollowEachOtherAtTheAppendPosition) {
    WritableArchive w;
    BlockEntry first, second;
    ASSERT_TRUE(WriteMember(w.Handle(), MakeData(9000, 1), kBlockCompressed, 4096, &first));
    ASSERT_TRUE(WriteMember(w.Handle(), MakeData(5000, 2), kBlockCompressed, 4096, &second));
    // No gap and no overlap: the second member starts at the byte after the first one's stored
    // form, and the append position ends up behind the second.
    EXPECT_EQ(second.position, first.position + first.storedSize);
    ArchiveRef ref(w.Handle());
    EXPECT_EQ(uint64_t(ref->appendPosition), second.position + second.storedSize);
    EXPECT_EQ(ref->reserved, 0u) << "the compressor reserved nothing, so nothing goes negative";
}

TEST(SectorWriter, ClosingEarlyShrinksTheMember) {
    // Of the 20000 bytes announced, the writing stops inside the first sector, exactly at its end,
    // or inside the third. With pieces of 1000, the stop at 4096 ends in a write of 96 bytes.
    for (size_t stop : {3000u, 4096u, 9000u}) {
        SCOPED_TRACE(testing::Message() << "stop " << stop);
        WritableArchive w;
        const Bytes data = MakeData(20000, 3);
        BlockEntry entry;
        ASSERT_TRUE(WriteMember(w.Handle(), data, kBlockCompressed | kBlockSectorChecksums, 1000, &entry, stop))
            << stop;
        EXPECT_EQ(entry.fileSize, stop);
        Bytes back;
        ASSERT_TRUE(ReadBack(w.Handle(), entry, &back)) << stop;
        EXPECT_EQ(back, Bytes(data.begin(), data.begin() + long(stop))) << stop;
    }
}

TEST(SectorWriter, ClosingWithoutWritingLeavesNoData) {
    WritableArchive w;
    BlockEntry entry;
    // With a stopAfter of 0 the write loop never runs, so the member sees only the flush and the
    // close.
    ASSERT_TRUE(WriteMember(w.Handle(), MakeData(20000, 3), kBlockCompressed, 1000, &entry, 0));
    EXPECT_EQ(entry.position, 0u);
    EXPECT_EQ(entry.storedSize, 0u);
}

TEST(SectorWriter, WritesMustBeSequentialAndInsideTheFile) {
    WritableArchive w;
    KFileHandle* file = nullptr;
    ASSERT_TRUE(KFileOpenTarnokCompressor(w.Handle(), 100, kBlockCompressed, &file));
    const Bytes data = MakeData(200, 4);
    EXPECT_FALSE(KFileWriteFile(file, data.data(), 101)) << "past the file size";
    // Starting at byte 0 still works, so the refused write before it must not have moved the
    // position or kept any bytes.
    EXPECT_TRUE(KFileWriteFile(file, data.data(), 60));
    KFileSetFilePointer(file, 10, nullptr, 0);
    EXPECT_FALSE(KFileWriteFile(file, data.data(), 10)) << "not at the bytes written so far";
    // Back at the 60 bytes already taken, the writing goes on; the refusal must not have spoiled
    // the member.
    KFileSetFilePointer(file, 60, nullptr, 0);
    EXPECT_TRUE(KFileWriteFile(file, data.data() + 60, 40));
    // No flush comes before this copy: the write that reaches the announced 100 bytes must itself
    // complete the entry.
    BlockEntry entry = file->Unit()->entry;
    EXPECT_TRUE(KFileCloseFile(file));
    Bytes back;
    ASSERT_TRUE(ReadBack(w.Handle(), entry, &back));
    EXPECT_EQ(back, Bytes(data.begin(), data.begin() + 100));
}

TEST(SectorWriter, ReadOnlyArchiveTakesNoWrites) {
    MemoryArchive archive(BuildArchive({{"x", MakeData(10, 1), 0, {}}}).bytes);
    KFileHandle* file = nullptr;
    // Opening the compressor succeeds even here; the refusal comes only with the write.
    ASSERT_TRUE(KFileOpenTarnokCompressor(archive.Handle(), 100, kBlockCompressed, &file));
    const Bytes data = MakeData(100, 4);
    EXPECT_FALSE(KFileWriteFile(file, data.data(), 100));
    EXPECT_TRUE(KFileCloseFile(file));
}

TEST(SectorWriter, InPlaceRewriteFitsOrFailsBeforeWriting) {
    WritableArchive w;
    const Bytes original = MakeData(12000, 5);
    BlockEntry entry;
    ASSERT_TRUE(WriteMember(w.Handle(), original, kBlockCompressed, 12000, &entry));
    // The rows build on each other, since each one rewrites the member as the last fitting row
    // left it. The noise must follow the 0x11 row, whose bytes it expects to find again.
    struct Case {
        Bytes data;
        bool fits;
    } cases[] = {
        {MakeData(11000, 6), true},
        {Bytes(11000, 0x11), true},  // never larger than the member's current size
        {[] {
             Bytes noise(11000);
             // The top byte of a linear congruential generator gives bytes that hardly compress,
             // so 11000 of them cannot fit where 11000 equal bytes were stored.
             uint32_t x = 7;
             for (auto& b : noise)
                 b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
             return noise;
         }(),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        ArchiveRef ref(w.Handle());
        LocateResult located;
        located.entry = entry;
        located.memberName = "inplace.bin";
        KFileHandle* file = nullptr;
        ASSERT_TRUE(OpenMember(ref.get(), located, KFILE_FILE_IN_PLACE | KFILE_FILE_WRITE, &file));
        EXPECT_EQ(KFileWriteFile(file, c.data.data(), uint32_t(c.data.size())), c.fits);
        const BlockEntry rewritten = file->Unit()->entry;
        EXPECT_TRUE(KFileCloseFile(file));
        Bytes back;
        if (c.fits) {
            EXPECT_EQ(rewritten.position, entry.position) << "rewritten where it was";
            ASSERT_TRUE(ReadBack(w.Handle(), rewritten, &back));
            EXPECT_EQ(back, c.data);
            // Later rows must open and read the member by its new entry; the old one still
            // describes the 12000 original bytes.
            entry = rewritten;
        } else {
            ASSERT_TRUE(ReadBack(w.Handle(), entry, &back));
            EXPECT_EQ(back, Bytes(11000, 0x11)) << "the old member is untouched";
        }
    }
}

}  // namespace

// The repack pipeline's split: a compressor writes into memory on one thread, and the member is
// made later from that stored form (its block information copied, its stored bytes written as
// they are), so nothing but that last write touches the archive.
TEST(SectorWriter, AStoredFormMadeInMemoryBecomesTheMember) {
    // One byte, exactly one sector, and nine full sectors with a rest of 3136 bytes.
    for (size_t size : {1u, 4096u, 40000u}) {
        SCOPED_TRACE(testing::Message() << "size " << size);
        WritableArchive w;
        ASSERT_TRUE(KFileSetChecksumFlags(w.Handle(), KFILE_CHECKSUM_CRC32 | KFILE_CHECKSUM_MD5));
        const Bytes data(size, 0x5A);
        KFileHandle* compressor = nullptr;
        ASSERT_TRUE(KFileOpenTarnokCompressor(w.Handle(), uint32_t(size), kBlockCompressed, &compressor));
        Halvorix::Util::Buffer<0, unsigned char> stored;
        KFileHandle* memory = nullptr;
        ASSERT_TRUE(KFileOpenMemoryIOUnit(&memory, &stored));
        // From here the compressor's output goes to the buffer. The memory handle is closed before
        // the first write, so the compressor must be able to go on without it.
        ASSERT_TRUE(System_Tarnok::RetargetHandler(compressor, memory, 0));
        ASSERT_TRUE(KFileCloseFile(memory));
        const uint64_t appendBefore = uint64_t(ArchiveRef(w.Handle())->appendPosition);
        ASSERT_TRUE(KFileWriteFile(compressor, data.data(), uint32_t(size)));
        ASSERT_TRUE(KFileFlushFile(compressor));
        EXPECT_EQ(uint64_t(ArchiveRef(w.Handle())->appendPosition), appendBefore) << "nothing placed in the archive";
        const uint32_t storedSize = uint32_t(KFileGetFileCompressedSize(compressor));
        // The stored form may be slightly larger than the data, as a single byte cannot shrink; 16
        // bytes are allowed for that.
        ASSERT_LT(storedSize, size + 16);
        stored.Resize(storedSize);

        KFileHandle* member = nullptr;
        // The member is created with the stored size, since stored bytes are what it will be
        // given. Its real size has to come from the compressor's information.
        ASSERT_TRUE(
            KFileCreateFile(w.Handle(), "made.bin", storedSize, kBlockCompressed | KFILE_FILE_READ_STORED, &member));
        // The compressor is the source of this copy, so it is closed only afterwards.
        KFileCopyFileInfo(member, compressor);
        ASSERT_TRUE(KFileCloseFile(compressor));
        ASSERT_TRUE(KFileWriteFile(member, stored.Data(), storedSize));
        ASSERT_TRUE(KFileCloseFile(member));

        KFileHandle* file = nullptr;
        ASSERT_NE(KFileOpenFileEx(w.Handle(), "made.bin", 0, &file), 0u);
        EXPECT_EQ(KFileGetFileSize(file), int64_t(size));
        EXPECT_EQ(KFileGetFileCompressedSize(file), int64_t(storedSize));
        // The checksum is that of the unpacked data, while the write into the member passed only
        // stored bytes; the value has to come over with the copied information.
        EXPECT_EQ(KFileGetFileCRC32(file), Hash::CRC32(data.data(), data.size(), 0));
        Bytes back(size);
        uint32_t got = 0;
        EXPECT_TRUE(KFileReadFile(file, back.data(), uint32_t(size), &got));
        EXPECT_EQ(back, data);
        EXPECT_TRUE(KFileCloseFile(file));
    }
}
