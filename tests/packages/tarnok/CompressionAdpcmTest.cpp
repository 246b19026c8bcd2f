/*
 * Checks the mono and stereo ADPCM decoders against samples worked out by hand, against the output
 * that AdpcmEncode predicts for its own streams, and on short buffers and malformed payloads. The
 * tests all go through Decode, which chooses the routine by channel count and cuts the output to
 * the size it reports. Expected samples pass through ToBytes first, so both sides are compared as
 * bytes with the low byte first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "packages/tarnok/Adpcm.h"
#include "packages/tarnok/CompressionTestEncoders.h"

using CompressionTest::AdpcmEncode;
using CompressionTest::Bytes;

namespace {

using Samples = std::vector<int16_t>;

Bytes ToBytes(const Samples& samples) {
    Bytes bytes;
    for (int16_t s : samples) {
        bytes.push_back(uint8_t(uint16_t(s) & 0xFF));
        bytes.push_back(uint8_t(uint16_t(s) >> 8));
    }
    return bytes;
}

bool Decode(uint32_t channels, const Bytes& payload, uint32_t capacity, Bytes* out) {
    Bytes input(payload);  // exactly sized, so that a read past the payload is caught
    out->assign(capacity, 0xEE);
    // Goes in as the room available and comes back as the number of bytes written.
    uint32_t size = capacity;
    const auto routine = channels == 1 ? KCompADPCMDecompressMono : KCompADPCMDecompressStereo;
    const bool ok = routine(out->data(), &size, input.data(), uint32_t(input.size()));
    if (ok)
        out->resize(size);
    return ok;
}

// Makes repeatable sound from a seed; in stereo the second channel's slow wave has twice the
// frequency, so mixed-up channels do not go unnoticed.
Samples Sound(size_t count, uint32_t channels, uint32_t seed) {
    std::mt19937 random(seed);
    Samples samples;
    for (size_t i = 0; i < count; ++i) {
        const double t = double(i / channels);
        double v = 12000 * std::sin(t * 0.03 * (1 + i % channels)) + 3000 * std::sin(t * 0.7);
        if (i % 997 < 40)
            v = 0;  // silence: repeat commands
        if (i % 1500 == 700)
            v = (i % 2 ? 32767 : -32768);  // jumps: step commands and clamping
        v += double(random() % 200) - 100;
        // Noise can push a peak past the 16-bit range, and converting such a double to int16_t
        // would be undefined.
        samples.push_back(int16_t(std::max(-32768.0, std::min(32767.0, v))));
    }
    return samples;
}

}  // namespace

TEST(CompressionAdpcm, HandComputedStreams) {
    struct Case {
        const char* label;
        uint32_t channels;
        Bytes payload;
        Samples expected;
    };
    // In the mono stream the step index goes 44, 46, 48, then 47 after the repeat and 55 after
    // 0x81. Code 0x01 there adds 352 + 1411 to 844, giving 2607. The bytes 0x82 and 0x83 together
    // bring the index back to 47, where 0x3F adds 1458. In the stereo stream 0x81 raises only
    // channel 0, so 0x07 adds 1987 there, while 0x47 still takes 925 from channel 1.
    const Case cases[] = {
        // Shift 2 from 1000: codes, a repeat, step commands and an ignored command.
        {"mono",
         1,
         {0x00, 0x02, 0xE8, 0x03, 0x05, 0x45, 0x80, 0x81, 0x01, 0x82, 0x83, 0x3F, 0x7F},
         {1000, 1740, 844, 844, 2607, 4065, 937}},
        // The first code is channel 0's; the step command 0x81 keeps the channel.
        {"stereo",
         2,
         {0x00, 0x03, 0x10, 0x00, 0xF0, 0xFF, 0x01, 0x41, 0x81, 0x07, 0x47, 0x80, 0x80},
         {16, -16, 571, -571, 2558, -1496, 2558, -1496}},
        {"clamped high", 1, {0x00, 0x00, 0xFF, 0x7F, 0x3F}, {32767, 32767}},
        {"clamped low", 1, {0x00, 0x00, 0x00, 0x80, 0x7F}, {-32768, -32768}},
        {"only initial samples", 2, {0x00, 0x05, 0x34, 0x12, 0xCC, 0xED}, {0x1234, -0x1234}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out;
        ASSERT_TRUE(Decode(c.channels, c.payload, 1000, &out));
        EXPECT_EQ(ToBytes(c.expected), out);
    }
}

TEST(CompressionAdpcm, RoundTripsThroughTheEncoder) {
    for (uint32_t channels : {1u, 2u}) {
        for (uint8_t shift : {0, 1, 4, 6, 15}) {
            SCOPED_TRACE("channels " + std::to_string(channels) + " shift " + std::to_string(shift));
            const Samples original = Sound(8000, channels, shift + 10 * channels);
            Samples expected;
            const Bytes payload = AdpcmEncode(original, channels, shift, &expected);
            Bytes out;
            // The capacity is exactly the expected size, and the comparison is exact because the
            // encoder has already accounted for its losses.
            ASSERT_TRUE(Decode(channels, payload, uint32_t(expected.size() * 2), &out));
            EXPECT_EQ(ToBytes(expected), out);
        }
    }
}

TEST(CompressionAdpcm, OutputCapacityLimitsTheSamples) {
    const Bytes mono = {0x00, 0x02, 0xE8, 0x03, 0x05, 0x45, 0x80};  // 1000, 1740, 844, 844
    struct Case {
        const char* label;
        uint32_t channels;
        Bytes payload;
        uint32_t capacity;
        uint32_t produced;
    };
    // Running out of room is a success with fewer samples, and only whole samples are written: 7
    // bytes hold 1000, 1740 and 844, with one byte left over.
    const Case cases[] = {
        {"odd capacity leaves the last byte unused", 1, mono, 7, 6},
        {"capacity ends before a repeat", 1, mono, 6, 6},
        {"no room for the first sample", 1, mono, 1, 0},
        {"room for one of two initial samples", 2, {0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x01}, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out;
        ASSERT_TRUE(Decode(c.channels, c.payload, c.capacity, &out));
        EXPECT_EQ(c.produced, out.size());
    }
}

TEST(CompressionAdpcm, RejectsWhatItCannotDecode) {
    struct Case {
        const char* label;
        uint32_t channels;
        Bytes payload;
    };
    // Two header bytes and one raw sample per channel are the least a payload needs: 4 bytes for
    // mono, 6 for stereo. The short cases have 0, 3 and 5. Shifting a 32-bit step by 32 or more is
    // undefined in C++, so such a shift must be refused.
    const Case cases[] = {
        {"empty", 1, {}},
        {"header without a sample", 1, {0x00, 0x02, 0x10}},
        {"stereo with one initial sample", 2, {0x00, 0x02, 0x10, 0x00, 0x20}},
        {"shift 32", 1, {0x00, 32, 0x10, 0x00, 0x05}},
        {"shift 255", 2, {0x00, 0xFF, 0x10, 0x00, 0x10, 0x00, 0x05}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Bytes out;
        EXPECT_FALSE(Decode(c.channels, c.payload, 100, &out));
    }
}

TEST(CompressionAdpcm, LargestShiftStillDecodes) {
    Bytes out;
    ASSERT_TRUE(Decode(1, {0x00, uint8_t(kAdpcmMaxShift), 0x00, 0x00, 0x01}, 100, &out));
    EXPECT_EQ(ToBytes({0, 494}), out);  // the base delta is gone, bit 0x01 adds the step
}
