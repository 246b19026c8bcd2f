/*
 * Tests the sparse codec with handwritten streams, seeded random round trips, outputs that are too
 * small and malformed input. A payload is a big-endian 32-bit size followed by control bytes: with
 * the top bit set, the low seven bits plus 1 count the literals that follow; with it clear, the
 * value plus 3 counts zeros. Encode and Decode wrap the two library calls, whose size argument
 * goes in as the capacity and comes back as the length produced. Handwritten streams are checked
 * in both directions, so a mistake shared by encoder and decoder would still show.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "packages/tarnok/CompressionMethods.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Zeros(size_t count) {
    return Bytes(count, 0);
}
Bytes Ones(size_t count) {
    return Bytes(count, 1);
}
// Highest byte first: 130 becomes 00 00 00 82.
Bytes SizeOf(uint32_t size) {
    return {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
}

// The encoding with room to spare, or nothing when the encoder gave up.
Bytes Encode(const Bytes& data, uint32_t capacity) {
    Bytes out(capacity + 16, 0xEE);
    uint32_t size = capacity;
    uint32_t extra = 0;
    KCompSparseCompress(out.data(), &size, data.data(), uint32_t(data.size()), &extra, 0);
    // A reported size equal to the capacity also counts as giving up. The empty result cannot be
    // mistaken for a stream, since a stream has at least its four size bytes.
    if (size >= capacity)
        return {};
    out.resize(size);
    return out;
}

bool Decode(const Bytes& payload, uint32_t capacity, Bytes* out) {
    // The copy is an allocation of its own, so a memory checker can notice a read past the
    // payload.
    Bytes input(payload);
    out->assign(capacity, 0xEE);
    uint32_t size = capacity;
    const bool ok = KCompSparseDecompress(out->data(), &size, input.data(), uint32_t(input.size()));
    if (ok)
        out->resize(size);
    return ok;
}

}  // namespace

TEST(CompressionSparse, EncodesRunsAsTheReaderExpects) {
    Bytes literals129(129);
    // The values 1 to 129 contain no zero, so nothing but the 128-byte limit splits the literals.
    for (size_t i = 0; i < literals129.size(); ++i)
        literals129[i] = uint8_t(i + 1);
    struct Case {
        const char* label;
        Bytes data;
        Bytes expected;
    };
    // A zero run has at least 3 bytes, so 131 zeros cannot be 130 and 1: they are 0x00 for 3 and
    // 0x7D for 128. Likewise 263 is 130 + 3 + 130. In the two short-tail rows the control byte
    // promises more than is left, and the declared size ends the run.
    const Case cases[] = {
        {"130 zeros", Zeros(130), Concat({SizeOf(130), {0x7F}})},
        {"131 zeros", Zeros(131), Concat({SizeOf(131), {0x00, 0x7D}})},
        {"134 zeros", Zeros(134), Concat({SizeOf(134), {0x7F, 0x01}})},
        {"263 zeros", Zeros(263), Concat({SizeOf(263), {0x7F, 0x00, 0x7F}})},
        {"129 literals", literals129,
         Concat({SizeOf(129), {0x80, 0x01, 0xFF}, Bytes(literals129.begin() + 1, literals129.end())})},
        {"literals between zero runs", Concat({Zeros(5), {7, 8}, Zeros(4)}),
         Concat({SizeOf(11), {0x02, 0x81, 7, 8, 0x01}})},
        {"two zeros stay literal", Concat({{9}, Zeros(2), {9}, Zeros(3)}),
         Concat({SizeOf(7), {0x83, 9, 0, 0, 9, 0x00}})},
        {"short nonzero tail", Concat({Zeros(10), {5, 0, 6}}), Concat({SizeOf(13), {0x07, 0xFF, 5, 0, 6}})},
        {"short all-zero sector", Zeros(2), Concat({SizeOf(2), {0x7F}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.expected, Encode(c.data, 1000));
        Bytes out;
        ASSERT_TRUE(Decode(c.expected, uint32_t(c.data.size()), &out));
        EXPECT_EQ(c.data, out);
    }
}

TEST(CompressionSparse, RoundTripsMixedData) {
    std::mt19937 random(5);
    for (int round = 0; round < 200; ++round) {
        Bytes data;
        const size_t pieces = 1 + random() % 12;
        for (size_t p = 0; p < pieces; ++p) {
            const size_t length = 1 + random() % 300;
            // About a third of these bytes are random and the rest zero, which mixes short zero
            // runs with literals; up to 399 more zeros then make long runs.
            for (size_t i = 0; i < length; ++i)
                data.push_back(random() % 3 == 0 ? uint8_t(random()) : 0);
            data.insert(data.end(), random() % 400, 0);
        }
        SCOPED_TRACE(round);
        const Bytes encoded = Encode(data, uint32_t(data.size() * 2 + 16));
        ASSERT_FALSE(encoded.empty());
        Bytes out;
        ASSERT_TRUE(Decode(encoded, uint32_t(data.size()), &out));
        EXPECT_EQ(data, out);
    }
}

TEST(CompressionSparse, GivesUpWhenTheOutputDoesNotFit) {
    const Bytes data = Concat({Ones(50), Zeros(100)});  // size + 51 literal bytes + 1
    EXPECT_EQ(56u, Encode(data, 1000).size());
    EXPECT_TRUE(Encode(data, 55).empty());
    // Three bytes cannot even hold the size field.
    EXPECT_TRUE(Encode(data, 3).empty());
}

TEST(CompressionSparse, RejectsWhatItCannotDecode) {
    struct Case {
        const char* label;
        Bytes payload;
        uint32_t capacity;
    };
    // The third row asks for five literals with two present; the fourth yields 3 of 10 bytes
    // before its input ends.
    const Case cases[] = {
        {"shorter than size and one control", {0, 0, 0, 1}, 10},
        {"declared size above the capacity", Concat({SizeOf(11), {0x7F}}), 10},
        {"literal run past the input", Concat({SizeOf(5), {0x84, 1, 2}}), 10},
        {"stream ends before the declared size", Concat({SizeOf(10), {0x00}}), 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out;
        EXPECT_FALSE(Decode(c.payload, c.capacity, &out));
    }
}

// 0x7F stands for 130 zeros and is cut to 4, so the literals after it have no effect. 0xFF asks
// for 128 literals but is cut to 2, which the input does hold, so the cut has to come before the
// check against the input.
TEST(CompressionSparse, RunsAreCutToTheDeclaredSize) {
    Bytes out;
    ASSERT_TRUE(Decode(Concat({SizeOf(4), {0x7F, 0x81, 1, 2}}), 10, &out));
    EXPECT_EQ(Zeros(4), out);
    ASSERT_TRUE(Decode(Concat({SizeOf(2), {0xFF, 7, 8}}), 10, &out));
    EXPECT_EQ((Bytes{7, 8}), out);
}
