/*
 * Builds sectors, each a method byte followed by a payload, and checks how System_KComp decodes
 * and produces them. Payloads from zlib, bzip2, the KComp coders and the test encoders are wrapped
 * by WithMethod and go through the local Decompress, while the local Compress output is often fed
 * back into Decompress. One rule underlies many tests: a sector as long as its expected output is
 * raw and has no method byte, so a compressed sector must be shorter than its data. Other tests
 * call the KComp helpers directly to pin window sizes, header layout and the rejection of damaged
 * streams.
 */
#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>

#include "packages/tarnok/Compression.h"
#include "packages/tarnok/CompressionMethods.h"
#include "packages/tarnok/CompressionTestEncoders.h"
#include "packages/tarnok/TnkSystem.h"

using CompressionTest::Bytes;

namespace {

// The seed is fixed, so equal sizes give equal bytes and a shorter Text is a prefix of a longer
// one. Word slices supply repeats for the general coders, and runs of up to 39 zeros supply work
// for the sparse stage.
Bytes Text(size_t size) {
    const std::string words =
        "archive sector method byte chain dispatcher compression zlib bzip2 lzma sparse huffman explode ";
    std::mt19937 random(11);
    Bytes bytes;
    while (bytes.size() < size) {
        // The word list has 95 characters and a slice starts at 79 at the latest, so it ends at
        // 88, inside the string. A shorter list would need a smaller modulus.
        const size_t start = random() % 80;
        bytes.insert(bytes.end(), words.begin() + ptrdiff_t(start), words.begin() + ptrdiff_t(start + 9));
        if (random() % 7 == 0)
            bytes.insert(bytes.end(), random() % 40, 0);
    }
    // The last slice or zero run can overshoot the requested size, so the surplus is cut off.
    bytes.resize(size);
    return bytes;
}

Bytes RandomBytes(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& b : bytes)
        b = uint8_t(random());
    return bytes;
}

// Nothing checks that the method fits the payload, which lets the tests build sectors that must
// fail.
Bytes WithMethod(uint8_t method, const Bytes& payload) {
    Bytes sector(payload.size() + 1);
    sector[0] = method;
    std::copy(payload.begin(), payload.end(), sector.begin() + 1);
    return sector;
}

Bytes Zlib(const Bytes& data) {
    // The size is the capacity on entry and the stream length on return. compressBound covers the
    // worst case, so the call cannot run out of room even for data that does not shrink.
    uLongf size = compressBound(uLong(data.size()));
    Bytes out(size);
    EXPECT_EQ(Z_OK, compress2(out.data(), &size, data.data(), uLong(data.size()), 9));
    out.resize(size);
    return out;
}

Bytes Bzip2(const Bytes& data) {
    // bzip2 guarantees a fit when the output has the input size plus 1% plus 600 bytes: 6000 bytes
    // of text get 6000 + 60 + 600 = 6660.
    unsigned int size = unsigned(data.size() + data.size() / 100 + 600);
    Bytes out(size);
    EXPECT_EQ(BZ_OK, BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                              reinterpret_cast<char*>(const_cast<uint8_t*>(data.data())),
                                              unsigned(data.size()), 9, 0, 30));
    out.resize(size);
    return out;
}

Bytes Sparse(const Bytes& data) {
    Bytes out(data.size() * 2 + 16);
    uint32_t size = uint32_t(out.size());
    uint32_t extra = 0;
    KCompSparseCompress(out.data(), &size, data.data(), uint32_t(data.size()), &extra, 0);
    out.resize(size);
    return out;
}

Bytes Lzma(const Bytes& data) {
    // The slack leaves room for the 14 header bytes in front of the stream and for short inputs
    // that do not shrink.
    Bytes out(data.size() + 1024);
    uint32_t size = uint32_t(out.size());
    uint32_t extra = 0;
    EXPECT_TRUE(KCompLzmaCompress(out.data(), &size, data.data(), uint32_t(data.size()), &extra, 0));
    out.resize(size);
    return out;
}

// Sound samples and their ADPCM payload; the decoded samples are what the sectors hold.
struct Sound {
    Bytes pcm;
    Bytes payload;
};

// ADPCM is lossy, so the expected PCM is taken from the samples the encoder reports as decoded,
// not from the sine wave that went in.
Sound MakeSound(uint32_t channels) {
    std::vector<int16_t> samples;
    for (int i = 0; i < 3000; ++i)
        samples.push_back(int16_t(9000 * std::sin(i * 0.02)));
    std::vector<int16_t> decoded;
    Sound sound;
    sound.payload = CompressionTest::AdpcmEncode(samples, channels, 4, &decoded);
    // Samples are laid out low byte first. Going through uint16_t keeps sign bits out of the
    // shift: -2 is 0xFFFE and becomes 0xFE, 0xFF.
    for (int16_t s : decoded) {
        sound.pcm.push_back(uint8_t(uint16_t(s) & 0xFF));
        sound.pcm.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return sound;
}

// The 0xEE fill makes bytes the decoder leaves unwritten show up in a comparison. On success the
// output is cut to the reported size, so a short result differs from the expected data; on failure
// it keeps its full length.
bool Decompress(const Bytes& sector, uint32_t expected, Bytes* out) {
    out->assign(expected, 0xEE);
    uint32_t size = expected;
    const bool ok = System_KComp::Decompress(out->data(), &size, sector.data(), uint32_t(sector.size()));
    if (ok)
        out->resize(size);
    return ok;
}

struct Compressed {
    Bytes sector;
    uint8_t needsChecksum;
};

Compressed Compress(const Bytes& data, const std::vector<uint16_t>& masks) {
    // The extra last byte is a guard that must still be 0xEE after the call. The flag starts at
    // 0xAA, neither of its two expected values, so a flag that was not set is noticed.
    Compressed result{Bytes(data.size() + 1, 0xEE), 0xAA};
    uint32_t size = uint32_t(data.size());
    EXPECT_TRUE(System_KComp::Compress(result.sector.data(), &size, &result.needsChecksum, data.data(),
                                       uint32_t(data.size()), uint32_t(masks.size()), masks.data()));
    EXPECT_EQ(0xEE, result.sector[data.size()]) << "wrote past the input size";
    result.sector.resize(size);
    return result;
}

}  // namespace

// Chained encoders are nested in the reverse of decoding order: for 0x22 the data is sparse coded
// first and zlib coded second, since decoding undoes zlib first. 0x12 is a method of its own,
// LZMA, and not 0x02 combined with 0x10.
TEST(CompressionDispatch, EveryMethodByteDecodes) {
    const Bytes text = Text(6000);
    const Sound mono = MakeSound(1);
    const Sound stereo = MakeSound(2);
    struct Case {
        const char* label;
        Bytes sector;
        Bytes expected;
    };
    const Case cases[] = {
        {"0x01 Huffman", WithMethod(0x01, CompressionTest::HuffmanEncode(text, 1)), text},
        {"0x02 zlib", WithMethod(0x02, Zlib(text)), text},
        {"0x08 explode", WithMethod(0x08, CompressionTest::Implode(text, 1, 6)), text},
        {"0x10 bzip2", WithMethod(0x10, Bzip2(text)), text},
        {"0x12 LZMA", WithMethod(0x12, Lzma(text)), text},
        {"0x20 sparse", WithMethod(0x20, Sparse(text)), text},
        {"0x22 zlib, then sparse", WithMethod(0x22, Zlib(Sparse(text))), text},
        {"0x30 bzip2, then sparse", WithMethod(0x30, Bzip2(Sparse(text))), text},
        {"0x40 ADPCM mono", WithMethod(0x40, mono.payload), mono.pcm},
        {"0x41 Huffman, then ADPCM mono", WithMethod(0x41, CompressionTest::HuffmanEncode(mono.payload, 0)), mono.pcm},
        {"0x48 explode, then ADPCM mono", WithMethod(0x48, CompressionTest::Implode(mono.payload, 0, 4)), mono.pcm},
        {"0x80 ADPCM stereo", WithMethod(0x80, stereo.payload), stereo.pcm},
        {"0x81 Huffman, then ADPCM stereo", WithMethod(0x81, CompressionTest::HuffmanEncode(stereo.payload, 6)),
         stereo.pcm},
        {"0x88 explode, then ADPCM stereo", WithMethod(0x88, CompressionTest::Implode(stereo.payload, 1, 5)),
         stereo.pcm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A sector of the expected size would be copied as raw data and its method would go
        // untested.
        ASSERT_LT(c.sector.size(), c.expected.size());
        Bytes out;
        ASSERT_TRUE(Decompress(c.sector, uint32_t(c.expected.size()), &out));
        EXPECT_EQ(c.expected, out);
    }
}

TEST(CompressionDispatch, SizesDecideBeforeTheMethodByte) {
    const Bytes raw = {0xFF, 1, 2, 3};
    Bytes out;
    ASSERT_TRUE(Decompress(raw, 4, &out));  // equal sizes: raw, whatever byte 0 says
    EXPECT_EQ(raw, out);
    EXPECT_FALSE(Decompress(raw, 3, &out));  // larger than expected
    EXPECT_FALSE(Decompress(Bytes{}, 4, &out));
}

// The byte is not a free combination of bits: 0x21, 0x42 and 0x90 each join two bits that are
// valid alone, yet they are rejected.
TEST(CompressionDispatch, UnknownMethodByteFailsWithARecord) {
    for (uint8_t method : {0x00, 0x03, 0x21, 0x42, 0x90, 0xFF}) {
        SCOPED_TRACE(int(method));
        Bytes out;
        // Three bytes against an expected ten keep the sector off the raw path, so the method byte
        // is looked at.
        EXPECT_FALSE(Decompress(Bytes{method, 1, 2}, 10, &out));
        EXPECT_TRUE(Halvorix::Tarnok::HasErrorRecord(4, method));
    }
}

// In the first row the zlib stage is intact and the sparse stage behind it receives the damage, so
// an error in a later stage must reach the caller too.
TEST(CompressionDispatch, FailingStageFailsTheSector) {
    const Bytes text = Text(3000);
    Bytes brokenSparse = Sparse(text);
    brokenSparse[3] ^= 0x40;  // a declared size above the sector
    Bytes truncatedZlib = Zlib(text);
    // A zlib stream ends with a four-byte checksum, so dropping six bytes also removes the last
    // two bytes of compressed data.
    truncatedZlib.resize(truncatedZlib.size() - 6);
    const Bytes brokenHuffman = {0x0C, 0x12};
    const Bytes cases[] = {
        WithMethod(0x22, Zlib(brokenSparse)),
        WithMethod(0x02, truncatedZlib),
        WithMethod(0x41, brokenHuffman),
        WithMethod(0x48, CompressionTest::Implode(text, 0, 6, false)),
    };
    for (const Bytes& sector : cases) {
        // The row number comes from the element's address, which works only while the loop
        // variable is a reference into the array.
        SCOPED_TRACE("row " + std::to_string(&sector - &cases[0]));
        Bytes out;
        EXPECT_FALSE(Decompress(sector, uint32_t(text.size()), &out));
    }
}

// Input and output share one buffer, first with the sector at its start and then at its end. In
// both layouts decoding writes over bytes of its own input.
TEST(CompressionDispatch, DecodesInPlaceAndFromTheEndOfItsOutput) {
    const Sound mono = MakeSound(1);
    const Bytes text = Text(40000);  // chains beyond the stack scratch use the heap
    struct Case {
        const char* label;
        Bytes sector;
        Bytes expected;
    };
    const Case cases[] = {
        {"zlib", WithMethod(0x02, Zlib(text)), text},
        {"zlib, then sparse", WithMethod(0x22, Zlib(Sparse(text))), text},
        {"Huffman, then ADPCM", WithMethod(0x41, CompressionTest::HuffmanEncode(mono.payload, 0)), mono.pcm},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes buffer(c.expected.size(), 0);
        std::copy(c.sector.begin(), c.sector.end(), buffer.begin());
        uint32_t size = uint32_t(buffer.size());
        ASSERT_TRUE(System_KComp::Decompress(buffer.data(), &size, buffer.data(), uint32_t(c.sector.size())));
        EXPECT_EQ(c.expected, buffer);

        // Clearing the buffer removes the first result; without this the second comparison could
        // pass on leftover bytes.
        std::fill(buffer.begin(), buffer.end(), 0);
        std::copy(c.sector.begin(), c.sector.end(), buffer.end() - ptrdiff_t(c.sector.size()));
        size = uint32_t(buffer.size());
        ASSERT_TRUE(System_KComp::Decompress(buffer.data(), &size, buffer.data() + buffer.size() - c.sector.size(),
                                             uint32_t(c.sector.size())));
        EXPECT_EQ(c.expected, buffer);
    }
}

// Only the low byte of a mask ends up in the sector: 0x0102 and 0x0202 are both stored as 0x02.
// The checksum flag is 1 for the masks containing 0x20 and 0 for the others.
TEST(CompressionDispatch, EveryMaskRoundTripsAndFlagsItsChecksum) {
    const Bytes data = Text(4096);
    struct Case {
        uint16_t mask;
        uint8_t needsChecksum;
    };
    const Case cases[] = {
        {0x0002, 0}, {0x0102, 0}, {0x0202, 0}, {0x0010, 0}, {0x0012, 0}, {0x0020, 1}, {0x0022, 1}, {0x0030, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        const Compressed result = Compress(data, {c.mask});
        // A raw sector has no method byte, so the check of byte 0 below means something only if
        // the data shrank.
        ASSERT_LT(result.sector.size(), data.size());
        EXPECT_EQ(uint8_t(c.mask), result.sector[0]);
        EXPECT_EQ(c.needsChecksum, result.needsChecksum);
        Bytes out;
        ASSERT_TRUE(Decompress(result.sector, uint32_t(data.size()), &out));
        EXPECT_EQ(data, out);
    }
}

// When no mask yields a shorter sector, the data comes back unchanged, without a method byte and
// with the checksum flag set. Two zero bytes cannot win: a method byte and one payload byte
// already make two. Mask 0x08 is accepted but compresses nothing here.
TEST(CompressionDispatch, StoresWhatNothingShrinks) {
    struct Case {
        const char* label;
        Bytes data;
        std::vector<uint16_t> masks;
    };
    const Case cases[] = {
        {"random data", RandomBytes(4096, 1), {0x02, 0x10, 0x12, 0x20, 0x22, 0x30}},
        {"no masks", Text(4096), {}},
        {"explode only", Text(4096), {0x08}},
        {"empty sector", {}, {0x02, 0x12}},
        {"one byte", {0}, {0x02, 0x20}},
        {"two bytes", {0, 0}, {0x20, 0x22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Compressed result = Compress(c.data, c.masks);
        EXPECT_EQ(c.data, result.sector);
        EXPECT_EQ(1, result.needsChecksum);
    }
}

TEST(CompressionDispatch, KeepsTheSmallestResult) {
    const Bytes datasets[] = {Text(4096), Bytes(4096, 0), Text(300), RandomBytes(500, 2)};
    const std::vector<uint16_t> all = {0x20, 0x02, 0x0102, 0x10, 0x12, 0x22, 0x30};
    for (const Bytes& data : datasets) {
        SCOPED_TRACE("row " + std::to_string(&data - &datasets[0]));
        // The search starts at the raw size because storing the data unchanged is also a
        // candidate, as when no mask shrinks random bytes.
        size_t smallest = data.size();
        for (uint16_t mask : all)
            smallest = std::min(smallest, Compress(data, {mask}).sector.size());
        const Compressed result = Compress(data, all);
        EXPECT_EQ(smallest, result.sector.size());
        Bytes out;
        ASSERT_TRUE(Decompress(result.sector, uint32_t(data.size()), &out));
        EXPECT_EQ(data, out);
    }
}

TEST(CompressionDispatch, ALaterMaskWinsATie) {
    // Find a sector for which zlib and LZMA produce payloads of equal size.
    for (size_t size = 200; size < 6000; size += 3) {
        const Bytes data = Text(size);
        const size_t zlibSize = Compress(data, {0x02}).sector.size();
        // A size that zlib cannot shrink is skipped, since both sectors would then be raw and tie
        // without having a method byte to compare.
        if (zlibSize >= size || Compress(data, {0x12}).sector.size() != zlibSize)
            continue;
        // Both orders are tried on the same data, so the result must follow the position in the
        // list and not a preference for one method.
        EXPECT_EQ(0x12, Compress(data, {0x02, 0x12}).sector[0]);
        EXPECT_EQ(0x02, Compress(data, {0x12, 0x02}).sector[0]);
        return;
    }
    FAIL() << "no sector with equal zlib and LZMA sizes";
}

// The valid mask 0x02 comes first, yet the call must fail as a whole. 0x01, 0x40, 0x41 and 0x80
// can be decoded but are not accepted for compression.
TEST(CompressionDispatch, UnknownMaskFailsWithARecord) {
    const Bytes data = Text(1000);
    for (uint16_t mask : {0x01, 0x40, 0x41, 0x80, 0x03, 0x0199}) {
        SCOPED_TRACE(mask);
        Bytes out(data.size());
        uint32_t size = uint32_t(data.size());
        uint8_t needsChecksum = 0;
        const uint16_t masks[] = {0x02, mask};
        EXPECT_FALSE(
            System_KComp::Compress(out.data(), &size, &needsChecksum, data.data(), uint32_t(data.size()), 2, masks));
        // The record holds the low byte only, so mask 0x0199 is looked up as 0x99.
        EXPECT_TRUE(Halvorix::Tarnok::HasErrorRecord(4, uint8_t(mask)));
    }
}

// All three masks have to see the original data although the output overlaps it. A candidate
// written too early would spoil the input of the next one and make the result differ from the run
// with separate buffers.
TEST(CompressionDispatch, CompressesInPlace) {
    const std::vector<uint16_t> masks = {0x20, 0x02, 0x12};
    for (const Bytes& data : {Text(20000), Text(4096), RandomBytes(3000, 3), Bytes{}, Bytes{7}}) {
        SCOPED_TRACE(testing::Message() << "size " << data.size());
        const Compressed apart = Compress(data, masks);
        Bytes buffer = data;
        uint32_t size = uint32_t(buffer.size());
        uint8_t needsChecksum = 0;
        ASSERT_TRUE(System_KComp::Compress(buffer.data(), &size, &needsChecksum, buffer.data(), size, 3, masks.data()));
        buffer.resize(size);
        EXPECT_EQ(apart.sector, buffer);
        EXPECT_EQ(apart.needsChecksum, needsChecksum);
    }
}

TEST(CompressionDispatch, CompressedSectorsAreAlwaysShorterThanTheirInput) {
    std::mt19937 random(4);
    const std::vector<uint16_t> masks = {0x02, 0x10, 0x12, 0x20, 0x22, 0x30};
    for (int round = 0; round < 60; ++round) {
        // Every third round stays below 40 bytes, where the method byte weighs most. With six
        // masks in rotation these rounds fall on 0x02 and 0x20, so changing the number of masks
        // changes which methods get them.
        const size_t size = random() % 40 + (round % 3 == 0 ? 0 : random() % 3000);
        Bytes data(size);
        for (auto& b : data)
            b = random() % 4 == 0 ? uint8_t(random()) : 0;
        const Compressed result = Compress(data, {masks[round % masks.size()]});
        // Equality is allowed because data that does not shrink is stored as it is.
        ASSERT_LE(result.sector.size(), data.size());
        Bytes out;
        ASSERT_TRUE(Decompress(result.sector, uint32_t(data.size()), &out)) << size;
        EXPECT_EQ(data, out);
    }
}

TEST(CompressionZlib, HeaderShowsWindowAndLevel) {
    struct Case {
        uint16_t mask;
        size_t size;
        uint8_t cmf;    // window bits - 8 in the high nibble
        uint8_t level;  // the level bits of the second header byte
    };
    // Data of 1000 bytes needs a 10-bit window, so the high nibble is 10 - 8 = 2 and the byte
    // reads 0x28. The mask's high byte picks the level bits: 1 gives 0xC0, 2 gives 0x00, and 0 and
    // 3 give 0x80.
    const Case cases[] = {
        {0x0002, 1000, 0x28, 0x80}, {0x0102, 1000, 0x28, 0xC0},  {0x0202, 1000, 0x28, 0x00},
        {0x0302, 4096, 0x48, 0x80}, {0x0002, 16384, 0x68, 0x80}, {0x0002, 16385, 0x78, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.mask) + " " + std::to_string(c.size));
        const Compressed result = Compress(Text(c.size), {c.mask});
        ASSERT_EQ(0x02, result.sector[0]);
        EXPECT_EQ(c.cmf, result.sector[1]);
        EXPECT_EQ(c.level, result.sector[2] & 0xC0);
    }
}

// The window is the smallest power of two that holds the sector, kept between 8 and 15 bits: 256
// bytes fit in 8 bits, 257 need 9, and anything above 16384 gets 15.
TEST(CompressionZlib, WindowFollowsTheSectorSize) {
    const std::pair<uint32_t, int> cases[] = {{0, 8},      {256, 8},    {257, 9},      {512, 9},
                                              {1024, 10},  {2048, 11},  {4096, 12},    {8192, 13},
                                              {16384, 14}, {16385, 15}, {1u << 20, 15}};
    for (const auto& [size, bits] : cases)
        EXPECT_EQ(bits, KCompZlibWindowBits(size)) << size;
}

TEST(CompressionLzma, PayloadCarriesPropertiesAndSize) {
    const Compressed result = Compress(Text(4096), {0x12});
    ASSERT_EQ(0x12, result.sector[0]);
    // Behind the method byte come a zero byte, the properties byte, four bytes of dictionary size
    // and eight bytes of data size, both low byte first, so the stream starts at offset 14.
    const uint8_t* payload = result.sector.data() + 1;
    EXPECT_EQ(0, payload[0]);
    EXPECT_EQ(8192u, uint32_t(payload[2]) | uint32_t(payload[3]) << 8 | uint32_t(payload[4]) << 16 |
                         uint32_t(payload[5]) << 24);
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= uint64_t(payload[6 + i]) << (8 * i);
    EXPECT_EQ(4096u, size);
}

// The power of two is strictly greater than the size, so 4095 gives 4096 but 4096 gives 8192. From
// 1 << 26 upwards the result stays at 1 << 26.
TEST(CompressionLzma, DictionaryIsTheNextPowerOfTwo) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 1}, {1, 2}, {4095, 4096}, {4096, 8192}, {(1u << 26) - 1, 1u << 26}, {1u << 26, 1u << 26}, {~0u, 1u << 26}};
    for (const auto& [size, dictionary] : cases)
        EXPECT_EQ(dictionary, KCompLzmaDictionarySize(size)) << size;
}

TEST(CompressionLzma, RejectsDamagedPayloads) {
    const Bytes data = Text(5000);
    const Bytes payload = Lzma(data);
    Bytes badFirst = payload;
    badFirst[0] = 1;
    Bytes badProperties = payload;
    // The properties byte packs (pb * 5 + lp) * 9 + lc, whose largest valid value is (4 * 5 + 4) *
    // 9 + 8 = 224.
    badProperties[1] = 225;  // lc, lp and pb out of range
    struct Case {
        const char* label;
        Bytes payload;
    };
    const Case cases[] = {
        {"shorter than its header", Bytes(payload.begin(), payload.begin() + 13)},
        {"first byte not 0", badFirst},
        {"bad properties", badProperties},
        {"stream cut short", Bytes(payload.begin(), payload.end() - 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out(data.size());
        uint32_t size = uint32_t(data.size());
        EXPECT_FALSE(KCompLzmaDecompress(out.data(), &size, c.payload.data(), uint32_t(c.payload.size())));
    }
}

TEST(CompressionBzip2, RejectsACutStream) {
    const Bytes data = Text(5000);
    const Bytes stream = Bzip2(data);
    Bytes out(data.size());
    uint32_t size = uint32_t(data.size());
    EXPECT_FALSE(KCompBzip2Decompress(out.data(), &size, stream.data(), uint32_t(stream.size() - 4)));
    // The size is set again because the call takes it by pointer and may have changed it. This
    // time the stream is whole and the output is one byte too small.
    size = uint32_t(data.size() - 1);
    EXPECT_FALSE(KCompBzip2Decompress(out.data(), &size, stream.data(), uint32_t(stream.size())));
}

TEST(CompressionDispatch, ThreadsCompressAtOnce) {
    // Each thread's zlib and LZMA state lives in its own work area.
    std::vector<std::thread> threads;
    // Each thread counts in its own element and the vector is not resized, so no lock is needed;
    // the counts are read only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int round = 0; round < 20; ++round) {
                const Bytes data = Text(2000 + 500 * t + round);
                const uint16_t mask = round % 2 ? 0x12 : 0x02;
                Bytes sector(data.size());
                uint32_t size = uint32_t(data.size());
                uint8_t needsChecksum;
                Bytes out(data.size());
                uint32_t produced = uint32_t(data.size());
                if (!System_KComp::Compress(sector.data(), &size, &needsChecksum, data.data(), size, 1, &mask) ||
                    !System_KComp::Decompress(out.data(), &produced, sector.data(), size) || out != data)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::vector<int>(4, 0), failures);
}
