// The transform on the SHA instructions runs here over a software model of those four
// instructions, written from their definitions, so that its message schedule and round order are
// checked on processors that lack them.
#if defined(__x86_64__) || defined(__i386__)

#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "Platform/System/Machine.h"
#include "System/Hash/SHA1Blocks.h"

namespace {

// Lanes as the instructions name them: [0] is bits 127:96 (A, W0), [3] is bits 31:0.
struct Lanes {
    uint32_t word[4];
};

// The store puts the lowest lane at raw[0], so the order is reversed to bring bits 127:96 to
// word[0]. Pack undoes this exactly.
Lanes Unpack(__m128i value) {
    uint32_t raw[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(raw), value);
    return {{raw[3], raw[2], raw[1], raw[0]}};
}

__m128i Pack(const Lanes& lanes) {
    const uint32_t raw[4] = {lanes.word[3], lanes.word[2], lanes.word[1], lanes.word[0]};
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(raw));
}

// The count must be from 1 to 31, because a shift by 32 is undefined. The callers use 1, 5 and 30.
uint32_t Rol(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

// One number selects both the round function and its constant, and must be from 0 to 3. Values 1
// and 3 share the exclusive-or function but not the constant.
__m128i ModelRounds4(__m128i abcdValue, __m128i messageValue, int function) {
    static const uint32_t kK[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};
    Lanes abcd = Unpack(abcdValue), message = Unpack(messageValue);
    uint32_t a = abcd.word[0], b = abcd.word[1], c = abcd.word[2], d = abcd.word[3], e = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t f;
        switch (function) {
        case 0:
            f = (b & c) ^ (~b & d);
            break;
        case 2:
            f = (b & c) ^ (b & d) ^ (c & d);
            break;
        default:
            f = b ^ c ^ d;
            break;
        }
        // The first message word arrives with E already added.
        uint32_t next = f + Rol(a, 5) + message.word[i] + kK[function] + (i == 0 ? 0 : e);
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = next;
    }
    // E is dropped from the result. It equals the A from before these four rounds rotated left by
    // 30, which is how ModelNextE gets it back.
    return Pack({{a, b, c, d}});
}

__m128i ModelNextE(__m128i abcdValue, __m128i messageValue) {
    Lanes message = Unpack(messageValue);
    message.word[0] += Rol(Unpack(abcdValue).word[0], 30);
    return Pack(message);
}

// With W0 to W3 in the first operand and W4 to W7 in the second, this gives W0^W2, W1^W3, W2^W4
// and W3^W5, two of the four terms of the schedule.
__m128i ModelMessage1(__m128i first, __m128i second) {
    Lanes x = Unpack(first), y = Unpack(second);
    return Pack({{x.word[2] ^ x.word[0], x.word[3] ^ x.word[1], y.word[0] ^ x.word[2], y.word[1] ^ x.word[3]}});
}

__m128i ModelMessage2(__m128i first, __m128i second) {
    Lanes x = Unpack(first), y = Unpack(second);
    uint32_t w16 = Rol(x.word[0] ^ y.word[1], 1);
    uint32_t w17 = Rol(x.word[1] ^ y.word[2], 1);
    uint32_t w18 = Rol(x.word[2] ^ y.word[3], 1);
    // The fourth word depends on W16, which this same call has just made, so w16 has to be
    // computed first.
    uint32_t w19 = Rol(x.word[3] ^ w16, 1);
    return Pack({{w16, w17, w18, w19}});
}

// The included transform is written in terms of these macros, so they must be defined before it.
// The target attribute permits SSE4.1 intrinsics in that function without a compiler flag for the
// whole file.
#define HX_SHA_TARGET __attribute__((target("sse4.1")))
#define HX_SHA_RNDS4(abcd, e, f) ModelRounds4(abcd, e, f)
#define HX_SHA_NEXTE(abcd, msg) ModelNextE(abcd, msg)
#define HX_SHA_MSG1(a, b) ModelMessage1(a, b)
#define HX_SHA_MSG2(a, b) ModelMessage2(a, b)
#define HX_SHA_FUNCTION SHA1BlocksOnModel
#include "System/Hash/SHA1ShaNi.inl"

bool HasSse41() {
    int info[4];
    __cpuid(info, 1);
    // CPUID leaf 1 reports SSE4.1 in bit 19 of ECX, the third register stored.
    return (info[2] & (1 << 19)) != 0;
}

TEST(SHA1ShaInstructions, TransformOnTheModelMatchesThePortableOne) {
    if (!HasSse41()) {
        GTEST_SKIP() << "no SSE4.1";
    }
    std::mt19937 random(21);
    std::vector<uint8_t> data(64 * 37);
    for (auto& byte : data) {
        byte = uint8_t(random());
    }
    for (size_t blocks : {size_t(1), size_t(2), size_t(37)}) {
        uint32_t expected[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
        uint32_t actual[5];
        // Both transforms update their state in place, so the start state is copied before the
        // first call changes it.
        std::memcpy(actual, expected, sizeof actual);
        Hash::Detail::SHA1BlocksPortable(expected, data.data(), blocks);
        SHA1BlocksOnModel(actual, data.data(), blocks);
        EXPECT_EQ(0, std::memcmp(expected, actual, sizeof actual)) << blocks << " blocks";
    }
}

}  // namespace

#endif
