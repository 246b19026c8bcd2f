// SHA-1 block transforms for x86 processors: the message schedule in vector registers, and the
// processor's SHA instructions. Each is compiled for its instruction set alone and chosen only
// when CPUID reports that set.
#include "System/Hash/ByteOrder.h"
#include "System/Hash/SHA1Blocks.h"
#include "System/Hash/SHA1Rounds.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "Platform/Machine.h"
#define HX_SHA1_X86 1
#endif

namespace Hash::Detail {

#ifdef HX_SHA1_X86
namespace {

struct CpuSupport {
    bool ssse3 = false;
    bool sse41 = false;
    bool sha = false;
};

CpuSupport ReadCpuSupport() {
    CpuSupport support;
    int info[4] = {};
    __cpuid(info, 0);
    const int highest = info[0];
    if (highest >= 1) {
        __cpuid(info, 1);
        support.ssse3 = (info[2] & (1 << 9)) != 0;
        support.sse41 = (info[2] & (1 << 19)) != 0;
    }
    if (highest >= 7) {
        __cpuidex(info, 7, 0);
        support.sha = (info[1] & (1 << 29)) != 0;
    }
    return support;
}

const CpuSupport& Cpu() {
    static const CpuSupport support = ReadCpuSupport();
    return support;
}

// ---- Vector schedule ----------------------------------------------------------------------

#define HX_TARGET_VECTOR __attribute__((target("ssse3,bmi2")))

HX_TARGET_VECTOR inline __m128i RotateLanes(__m128i value, int bits) {
    return _mm_or_si128(_mm_slli_epi32(value, bits), _mm_srli_epi32(value, 32 - bits));
}

// W[t..t+3] for t = 16 ... 28: the lane of W[t+3] needs W[t] of the same group, so it is
// first computed without it and then mended.
HX_TARGET_VECTOR inline __m128i ScheduleEarly(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
    __m128i x = _mm_xor_si128(w16, _mm_alignr_epi8(w12, w16, 8));
    x = _mm_xor_si128(x, w8);
    x = _mm_xor_si128(x, _mm_srli_si128(w4, 4));
    __m128i result = RotateLanes(x, 1);
    return _mm_xor_si128(result, RotateLanes(_mm_slli_si128(x, 12), 2));
}

// W[t] = rol(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32], 2) for t >= 32, free of such dependencies.
HX_TARGET_VECTOR inline __m128i ScheduleLate(__m128i w32, __m128i w28, __m128i w16, __m128i w8,
                                              __m128i w4) {
    __m128i x = _mm_xor_si128(_mm_alignr_epi8(w4, w8, 8), w16);
    x = _mm_xor_si128(x, w28);
    x = _mm_xor_si128(x, w32);
    return RotateLanes(x, 2);
}

#define HX_SHA1_VECTOR_WORD(t) wk[t]

}  // namespace

HX_TARGET_VECTOR void SHA1BlocksVector(uint32_t state[5], const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    alignas(16) uint32_t wk[80];
    for (; count != 0; --count, blocks += 64) {
        __m128i w[20];
        for (int g = 0; g < 4; ++g) {
            w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
        }
        for (int g = 4; g < 8; ++g) {
            w[g] = ScheduleEarly(w[g - 4], w[g - 3], w[g - 2], w[g - 1]);
        }
        for (int g = 8; g < 20; ++g) {
            w[g] = ScheduleLate(w[g - 8], w[g - 7], w[g - 4], w[g - 2], w[g - 1]);
        }
        for (int g = 0; g < 20; ++g) {
            __m128i k = _mm_set1_epi32(int(kSHA1K[g / 5]));
            _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * g), _mm_add_epi32(w[g], k));
        }
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        HX_SHA1_TWENTY(HX_SHA1_CH, 0, HX_SHA1_VECTOR_WORD);
        HX_SHA1_TWENTY(HX_SHA1_PARITY, 20, HX_SHA1_VECTOR_WORD);
        HX_SHA1_TWENTY(HX_SHA1_MAJ, 40, HX_SHA1_VECTOR_WORD);
        HX_SHA1_TWENTY(HX_SHA1_PARITY, 60, HX_SHA1_VECTOR_WORD);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef HX_SHA1_VECTOR_WORD
// ---- SHA instructions ---------------------------------------------------------------------

#define HX_TARGET_SHA __attribute__((target("sha,sse4.1")))

namespace {

// Four rounds with round function f on the message group msg. e enters as the E of this group
// (already added to the message) and prev keeps ABCD from before the rounds, from which the next
// group's E follows.
#define HX_SHA_GROUP(f, msg)                          \
    e = _mm_sha1nexte_epu32(prev, msg);               \
    prev = abcd;                                      \
    abcd = _mm_sha1rnds4_epu32(abcd, e, f)

// msg[g] = msg2(msg1(msg[g-4], msg[g-3]) ^ msg[g-2], msg[g-1]) for g >= 4.
#define HX_SHA_SCHEDULE(g) \
    m[(g) & 3] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(m[(g) & 3], m[((g) + 1) & 3]), m[((g) + 2) & 3]), m[((g) + 3) & 3])

#define HX_SHA_STEP(f, g)      \
    HX_SHA_SCHEDULE(g);        \
    HX_SHA_GROUP(f, m[(g) & 3])

}  // namespace

HX_TARGET_SHA void SHA1BlocksShaNi(uint32_t state[5], const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    // Lanes hold A in the highest word, as the instructions expect.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i eWord = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; count != 0; --count, blocks += 64) {
        const __m128i savedAbcd = abcd;
        const __m128i savedE = eWord;
        __m128i m[4];
        for (int g = 0; g < 4; ++g) {
            m[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
        }
        __m128i e = _mm_add_epi32(eWord, m[0]);
        __m128i prev = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e, 0);
        HX_SHA_GROUP(0, m[1]);
        HX_SHA_GROUP(0, m[2]);
        HX_SHA_GROUP(0, m[3]);
        HX_SHA_STEP(0, 4);
        HX_SHA_STEP(1, 5);
        HX_SHA_STEP(1, 6);
        HX_SHA_STEP(1, 7);
        HX_SHA_STEP(1, 8);
        HX_SHA_STEP(1, 9);
        HX_SHA_STEP(2, 10);
        HX_SHA_STEP(2, 11);
        HX_SHA_STEP(2, 12);
        HX_SHA_STEP(2, 13);
        HX_SHA_STEP(2, 14);
        HX_SHA_STEP(3, 15);
        HX_SHA_STEP(3, 16);
        HX_SHA_STEP(3, 17);
        HX_SHA_STEP(3, 18);
        HX_SHA_STEP(3, 19);
        eWord = _mm_sha1nexte_epu32(prev, savedE);
        abcd = _mm_add_epi32(abcd, savedAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(eWord, 3));
}

#undef HX_SHA_GROUP
#undef HX_SHA_SCHEDULE
#undef HX_SHA_STEP

const SHA1Implementation* SHA1Implementations(size_t* count) {
    static const SHA1Implementation all[] = {
        {"portable", SHA1BlocksPortable, true},
        {"vector", SHA1BlocksVector, Cpu().ssse3},
        {"sha", SHA1BlocksShaNi, Cpu().sha && Cpu().sse41},
    };
    *count = sizeof all / sizeof all[0];
    return all;
}

#else

const SHA1Implementation* SHA1Implementations(size_t* count) {
    static const SHA1Implementation all[] = {{"portable", SHA1BlocksPortable, true}};
    *count = 1;
    return all;
}

#endif

}  // namespace Hash::Detail
