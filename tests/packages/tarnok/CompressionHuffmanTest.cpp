#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/Huffman.h"

using CompressionTest::Bytes;
using CompressionTest::HuffmanEncode;

namespace {

Bytes Concat(const Bytes& first, const Bytes& second) {
    Bytes all(first.size() + second.size());
    std::copy(second.begin(), second.end(), std::copy(first.begin(), first.end(), all.begin()));
    return all;
}

// Decodes from an exactly sized heap copy, so that a read past the payload is caught.
bool Decode(const Bytes& payload, uint32_t capacity, Bytes* out) {
    Bytes input(payload);
    out->assign(capacity, 0xEE);
    uint32_t size = capacity;
    const bool ok = KCompHuffmanDecompress(out->data(), &size, input.data(), uint32_t(input.size()));
    if (ok)
        out->resize(size);
    return ok;
}

Bytes RandomBytes(size_t size, uint32_t seed, uint32_t alphabet = 256) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = uint8_t(random() % alphabet);
    return bytes;
}

Bytes Text() {
    const std::string text =
        "Sectors of compressed archive members carry a method byte that names one compression method. "
        "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS 0123456789.\r\n";
    Bytes bytes;
    for (int i = 0; i < 20; ++i)
        bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

// 16-bit sound-like samples, the kind tables 6 to 8 were made for.
Bytes Wave() {
    Bytes bytes;
    for (int i = 0; i < 3000; ++i) {
        const int v = int(8000 * std::sin(i * 0.05));
        bytes.push_back(uint8_t(v & 0xFF));
        bytes.push_back(uint8_t((v >> 8) & 0xFF));
    }
    return bytes;
}

}  // namespace

// Type 0 starts as 0x00 = "1", 0xFF = "01", end = "001", new value = "000" (first bit sent
// first), and after a new value 'A' the end code is "0110".
TEST(CompressionHuffman, HandComputedStreams) {
    struct Case {
        const char* label;
        Bytes payload;
        uint32_t capacity;
        Bytes expected;
    };
    const Case cases[] = {
        {"end code first", {0x00, 0x04}, 10, {}},
        {"one zero byte", {0x00, 0x09}, 10, {0x00}},
        {"0xFF then zero", {0x00, 0x26}, 10, {0xFF, 0x00}},
        {"a new byte value", {0x00, 0x08, 0x32}, 10, {0x41}},
        {"stops when the output is full", {0x00, 0x07}, 3, {0x00, 0x00, 0x00}},
        {"nothing asked, nothing read", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out;
        ASSERT_TRUE(Decode(c.payload, c.capacity, &out));
        EXPECT_EQ(c.expected, out);
    }
}

TEST(CompressionHuffman, RoundTripsThroughEveryTable) {
    struct Sample {
        const char* label;
        Bytes data;
    };
    const Sample samples[] = {
        {"text", Text()},
        {"random", RandomBytes(5000, 1)},
        {"few values", RandomBytes(5000, 2, 5)},
        {"high values", RandomBytes(3000, 3, 256)},
        {"wave", Wave()},
        {"every value once",
         [] {
             Bytes b(256);
             for (int i = 0; i < 256; ++i)
                 b[i] = uint8_t(255 - i);
             return b;
         }()},
        {"one byte", {0x7E}},
        {"empty", {}},
    };
    for (uint8_t type = 0; type < kHuffmanTableCount; ++type) {
        for (const Sample& sample : samples) {
            SCOPED_TRACE(std::string(sample.label) + " type " + std::to_string(type));
            const Bytes payload = HuffmanEncode(sample.data, type);
            Bytes out;
            ASSERT_TRUE(Decode(payload, uint32_t(sample.data.size()), &out));
            EXPECT_EQ(sample.data, out);
            // With room to spare the end code stops the decoder.
            ASSERT_TRUE(Decode(payload, uint32_t(sample.data.size() + 50), &out));
            EXPECT_EQ(sample.data, out);
        }
    }
}

TEST(CompressionHuffman, AdaptiveTreeStaysExactOverManySwaps) {
    // Long skewed data makes table 0 reorder its tree again and again.
    Bytes data;
    std::mt19937 random(7);
    for (int i = 0; i < 60000; ++i)
        data.push_back(uint8_t(std::min<uint32_t>(random() % 64, random() % 64) * 3));
    const Bytes payload = HuffmanEncode(data, 0);
    Bytes out;
    ASSERT_TRUE(Decode(payload, uint32_t(data.size()), &out));
    EXPECT_EQ(data, out);
}

TEST(CompressionHuffman, RejectsWhatItCannotDecode) {
    const Bytes valid = HuffmanEncode(Text(), 1);
    struct Case {
        const char* label;
        Bytes payload;
        uint32_t capacity;
    };
    std::vector<Case> cases = {
        // Enough bits that any table would produce the one byte asked for.
        {"table type 9", Concat({0x09}, Bytes(64, 0x55)), 1},
        {"table type 255", {0xFF, 0x00, 0x00}, 10},
        {"no payload", {}, 10},
        {"only the table type", {0x00}, 10},
        // "new value" followed by 0x00, which table 0 already holds.
        {"new value already present", {0x00, 0x00, 0x00}, 1},
        {"cut in the middle", Bytes(valid.begin(), valid.begin() + ptrdiff_t(valid.size() / 2)), 5000},
        {"cut before the end code", Bytes(valid.begin(), valid.end() - 1), uint32_t(Text().size() + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out;
        EXPECT_FALSE(Decode(c.payload, c.capacity, &out));
    }
}

TEST(CompressionHuffman, ANewValueTheTreeHoldsIsRefused) {
    // 'A' arrives as a new value, then again as one (new value is "0111" by then). Refusing it
    // keeps the tree within its node pool; the output has room for both bytes.
    Bytes out;
    EXPECT_FALSE(Decode({0x00, 0x08, 0xF2, 0x20}, 2, &out));
}

TEST(CompressionHuffman, ACutStreamNeverDecodesToWrongBytes) {
    const Bytes data = RandomBytes(300, 9, 40);
    const Bytes payload = HuffmanEncode(data, 0);
    for (size_t cut = 0; cut < payload.size(); ++cut) {
        Bytes out;
        // Only a cut into the end code, which a full output never reads, may still succeed.
        if (Decode(Bytes(payload.begin(), payload.begin() + ptrdiff_t(cut)), uint32_t(data.size()), &out)) {
            EXPECT_EQ(data, out) << cut;
        }
    }
}
