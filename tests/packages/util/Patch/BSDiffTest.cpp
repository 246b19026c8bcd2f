// The BSDIFF40 decoder and the run-length packing.
#include <gtest/gtest.h>

#include <cstring>

#include "System/Memory/Memory.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"

using namespace PatchTest;
using Halvorix::Patch::ApplyBSDiff40;
using Halvorix::Patch::DecodePatchRLE;

namespace {

// The size that newData has on entry is the size the decoder is told to produce, so callers must
// size it beforehand.
bool Apply(const Bytes& patch, const Bytes& oldData, Bytes* newData) {
    return ApplyBSDiff40(patch.data(), uint32_t(patch.size()), newData->data(), uint32_t(newData->size()),
                         oldData.data(), uint32_t(oldData.size()));
}

// Overwrites four bytes in place. In the header the low words of the control length, diff length
// and new size are at 8, 16 and 24, and their high words at 12, 20 and 28.
void SetWord(Bytes* bytes, size_t offset, uint32_t value) {
    std::memcpy(bytes->data() + offset, &value, 4);
}

const Bytes kOld = {10, 20, 30, 40, 50, 60, 70, 80};

}  // namespace

TEST(BSDiff40, AddsOldBytesModulo256AndCopiesExtraBytes) {
    // add 4 bytes over old[0..3], 2 extra bytes, seek back so the next add starts at old[2].
    const Bytes diff = {1, 2, 0xFF, 0xF7, 5, 5};
    const Bytes extra = {0xAA, 0xBB};
    const Bytes patch = MakeBSDiff40({{4, 2, -2}, {2, 0, 0}}, diff, extra);
    Bytes out(8);
    ASSERT_TRUE(Apply(patch, kOld, &out));
    // The first add gives 10 + 1, 20 + 2, 30 + 0xFF = 285, which wraps to 29, and 40 + 0xF7 = 287,
    // which wraps to 31. The old position is then 4; the seek takes it back to 2, so the last two
    // bytes are 30 + 5 and 40 + 5.
    EXPECT_EQ(out, (Bytes{11, 22, 29, 31, 0xAA, 0xBB, 35, 45}));
}

TEST(BSDiff40, OldBytesOutsideTheOldDataLeaveTheDiffBytes) {
    // The first add starts 2 bytes before the old data; the second runs past its end.
    const Bytes patch = MakeBSDiff40({{0, 0, -2}, {4, 0, 4}, {4, 0, 0}}, {1, 1, 1, 1, 2, 2, 2, 2}, {});
    Bytes out(8);
    ASSERT_TRUE(Apply(patch, kOld, &out));
    // Positions -2 and -1 have no old byte, so the diff bytes 1, 1 stand alone before 10 + 1 and
    // 20 + 1. The seek of 4 moves from 2 to 6, giving 70 + 2 and 80 + 2, and positions 8 and 9 are
    // past the end again.
    EXPECT_EQ(out, (Bytes{1, 1, 11, 21, 72, 82, 2, 2}));
}

TEST(BSDiff40, EmptyNewFileNeedsEmptyBlocks) {
    Bytes out;
    EXPECT_TRUE(Apply(MakeBSDiff40({}, {}, {}), kOld, &out));
    EXPECT_FALSE(Apply(MakeBSDiff40({}, {}, {7}), kOld, &out));
    EXPECT_FALSE(Apply(MakeBSDiff40({}, {7}, {}), kOld, &out));
    // Even a control triple that does nothing is refused, because the new data is already complete
    // and the triple is left over.
    EXPECT_FALSE(Apply(MakeBSDiff40({{0, 0, 0}}, {}, {}), kOld, &out));
}

TEST(BSDiff40, HeaderHighWordsAreIgnoredAndBit31IsTheSign) {
    Bytes patch = MakeBSDiff40({{2, 0, 0}}, {1, 1}, {});
    SetWord(&patch, 12, 0xFFFFFFFF);
    SetWord(&patch, 20, 0x12345678);
    // This is the high word of the new size, so its top bit does not make the size negative.
    SetWord(&patch, 28, 0x80000000);
    Bytes out(2);
    EXPECT_TRUE(Apply(patch, kOld, &out));
    // The magnitude is the right length, 12, so the sign bit alone causes the refusal.
    SetWord(&patch, 8, 0x8000000C);  // control length -12
    EXPECT_FALSE(Apply(patch, kOld, &out));
}

// Every row is a damaged patch: the decoder must refuse it without reading or writing out of
// bounds (the sanitizer builds catch any stray access).
TEST(BSDiff40, RefusesDamagedPatches) {
    // The patch is 48 bytes long: a header of 32, one control triple of 12, three diff bytes and
    // one extra byte, for a new size of 3 + 1 = 4.
    const Bytes good = MakeBSDiff40({{3, 1, 0}}, {1, 2, 3}, {4});
    struct Case {
        const char* what;
        Bytes patch;
        uint32_t newSize;
    };
    auto withWord = [&](size_t offset, uint32_t value) {
        Bytes p = good;
        SetWord(&p, offset, value);
        return p;
    };
    // Where MakeBSDiff40 gets a last argument of 4, the header states that size whatever the
    // controls add up to. The size then agrees with the buffer, and the refusal has to come from
    // the blocks themselves.
    const Case cases[] = {
        {"shorter than the header", Bytes(good.begin(), good.begin() + 31), 4},
        {"wrong magic", withWord(0, 0x44495342), 4},
        {"negative control length", withWord(8, 0x8000000C), 4},
        {"negative diff length", withWord(16, 0x80000003), 4},
        {"new size one less than the buffer", withWord(24, 3), 4},
        {"negative new size", withWord(24, 0x80000004), 4},
        {"blocks longer than the patch", withWord(16, 4), 4},
        // 32 + C + D wraps round in 32 bits to a small value.
        {"lengths whose sum overflows",
         [&] {
             // 32 + 0x7FFFFFFF + 0x7FFFFFF1 is 0x100000010, which 32 bits cut to 16, less than the
             // 48 bytes of the patch. A bounds check on the wrapped sum would let it through.
             Bytes p = withWord(8, 0x7FFFFFFF);
             SetWord(&p, 16, 0x7FFFFFF1);
             return p;
         }(),
         4},
        {"control triple cut by its block", withWord(8, 8), 4},
        {"negative add length", MakeBSDiff40({{-3, 1, 0}}, {1, 2, 3}, {4}, 4), 4},
        {"negative extra length", MakeBSDiff40({{3, -1, 0}}, {1, 2, 3}, {4}, 4), 4},
        {"add beyond the new size", MakeBSDiff40({{5, 0, 0}}, {1, 2, 3, 4, 5}, {}, 4), 4},
        {"add beyond the diff block", MakeBSDiff40({{3, 1, 0}}, {1, 2}, {4, 5}, 4), 4},
        {"huge add length", MakeBSDiff40({{0x7FFFFFFF, 0, 0}}, {1}, {}, 4), 4},
        {"extra beyond the new size", MakeBSDiff40({{3, 2, 0}}, {1, 2, 3}, {4, 5}, 4), 4},
        {"extra beyond the extra block", MakeBSDiff40({{3, 1, 0}}, {1, 2, 3}, {}, 4), 4},
        {"huge extra length", MakeBSDiff40({{3, 0x7FFFFFFF, 0}}, {1, 2, 3}, {4}, 4), 4},
        {"control bytes left over", MakeBSDiff40({{3, 1, 0}, {0, 0, 0}}, {1, 2, 3}, {4}, 4), 4},
        {"diff bytes left over", MakeBSDiff40({{3, 1, 0}}, {1, 2, 3, 9}, {4}, 4), 4},
        {"extra bytes left over", MakeBSDiff40({{3, 1, 0}}, {1, 2, 3}, {4, 9}, 4), 4},
        {"control block ends before the new data", MakeBSDiff40({{3, 0, 0}}, {1, 2, 3}, {}, 4), 4},
    };
    Bytes out;
    for (const Case& c : cases) {
        // The buffer's size is the new size that Apply expects, so it is set again for each row.
        out.assign(c.newSize, 0);
        EXPECT_FALSE(Apply(c.patch, kOld, &out)) << c.what;
    }
    // The undamaged patch still applies, which shows that the rows above fail because of their
    // damage.
    out.assign(4, 0);
    EXPECT_TRUE(Apply(good, kOld, &out));
}

TEST(BSDiff40, SeeksFarOutsideTheOldDataAreHarmless) {
    // After the first add the position is 1, and the two seeks take it to 0x80000000 and then to
    // 0x100000000. A 32-bit position would wrap to 0 there and give 10 + 3 = 13 as the last byte
    // instead of 3.
    const Bytes patch = MakeBSDiff40({{1, 0, 0x7FFFFFFF}, {1, 0, 0x7FFFFFFF}, {1, 0, -0x7FFFFFFF}}, {1, 2, 3}, {});
    Bytes out(3);
    ASSERT_TRUE(Apply(patch, kOld, &out));
    EXPECT_EQ(out, (Bytes{11, 2, 3}));
}

TEST(PatchRLE, DecodesZeroAndLiteralRuns) {
    struct Case {
        const char* what;
        Bytes input;
        uint32_t headerAdjust;
        Bytes expected;
    };
    // Puts the size word, least significant byte first, in front of the runs. The word is given
    // separately so that it can disagree with what the runs produce.
    auto packed = [](uint32_t unpacked, Bytes runs) {
        Bytes out;
        PutWord(&out, unpacked);
        out.insert(out.end(), runs.begin(), runs.end());
        return out;
    };
    // A control byte with the top bit set copies the next (low seven bits + 1) bytes; with it
    // clear, that many zeros are produced. So 0x85 copies 6 bytes and 0x7F stands for 128 zeros.
    // The header adjust is taken off the size word: 26 - 24 leaves 2.
    const Case cases[] = {
        {"0x05 is six zero bytes", packed(6, {0x05}), 0, Bytes(6, 0)},
        {"0x85 copies six bytes", packed(6, {0x85, 1, 2, 3, 4, 5, 6}), 0, {1, 2, 3, 4, 5, 6}},
        {"mixed runs", packed(5, {0x81, 7, 8, 0x00, 0x81, 9, 9}), 0, {7, 8, 0, 9, 9}},
        {"zero run cut to the output", packed(3, {0x7F}), 0, Bytes(3, 0)},
        {"literal run cut to the output", packed(2, {0x83, 1, 2, 3, 4}), 0, {1, 2}},
        {"runs past the output are ignored", packed(1, {0x80, 5, 0x80, 6}), 0, {5}},
        {"header adjust", packed(24 + 2, {0x81, 1, 2}), 24, {1, 2}},
        {"empty output", packed(0, {}), 0, {}},
    };
    for (const Case& c : cases) {
        // The size goes in as the packed length and comes back as the unpacked length.
        uint32_t size = uint32_t(c.input.size());
        uint8_t* out = DecodePatchRLE(c.input.data(), &size, c.headerAdjust);
        ASSERT_NE(out, nullptr) << c.what;
        EXPECT_EQ(Bytes(out, out + size), c.expected) << c.what;
        // The caller owns the returned buffer and must free it through Memory::Free.
        Memory::Free(out, 0, __FILE__, __LINE__, "test");
    }
}

TEST(PatchRLE, LegacyWordCountsTheHeader) {
    const Bytes data(1000, 0x41);
    Bytes packed = PackRLE(data, 24);
    uint32_t word = 0;
    std::memcpy(&word, packed.data(), 4);
    // The word holds 1000 + 24. The decoder has to be given the same 24, or it would look for 1024
    // bytes in runs that hold 1000.
    ASSERT_EQ(word, 1024u);
    uint32_t size = uint32_t(packed.size());
    uint8_t* out = DecodePatchRLE(packed.data(), &size, 24);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + size), data);
    Memory::Free(out, 0, __FILE__, __LINE__, "test");
}

// Sizes the packing cannot describe are refused before anything is allocated: a huge word in a
// tiny packing must not cost gigabytes (the allocator would end the process).
TEST(PatchRLE, RefusesSizesThePackingCannotHold) {
    struct Case {
        const char* what;
        uint32_t word;
        size_t runBytes;
        uint32_t headerAdjust;
    };
    // A control byte yields at most 128 bytes, so three of them cannot reach 3 * 128 + 1 = 385. A
    // word of 23 is refused because taking off 24 would go below zero.
    const Case cases[] = {
        {"word below the header", 23, 4, 24},
        {"4 GiB from 5 bytes", 0xFFFFFFFF, 1, 0},
        {"one more than 128 per control byte", 3 * 128 + 1, 3, 0},
        {"no runs at all", 1, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes input;
        PutWord(&input, c.word);
        // Fills the runs with 0x7F, the longest zero run, so the packing holds as much as its
        // length allows.
        input.resize(4 + c.runBytes, 0x7F);
        uint32_t size = uint32_t(input.size());
        EXPECT_EQ(DecodePatchRLE(input.data(), &size, c.headerAdjust), nullptr) << c.what;
    }
    // Runs that do not reach the size word, literal runs counted only with the bytes they have.
    for (const Bytes& runs : {Bytes{0x83, 1, 2}, Bytes{0x80, 9}, Bytes{0x81, 1, 2, 0x00}}) {
        Bytes input;
        // Five bytes are promised, but the runs give fewer: 0x83 announces four literals and has
        // two, 0x80 gives one, and the last row gives two literals and a zero.
        PutWord(&input, 5);
        input.insert(input.end(), runs.begin(), runs.end());
        uint32_t size = uint32_t(input.size());
        EXPECT_EQ(DecodePatchRLE(input.data(), &size, 0), nullptr) << runs.size();
    }
    // Three bytes cannot even hold the size word.
    const Bytes tooShort = {1, 0, 0};
    uint32_t size = 3;
    EXPECT_EQ(DecodePatchRLE(tooShort.data(), &size, 0), nullptr);
}
