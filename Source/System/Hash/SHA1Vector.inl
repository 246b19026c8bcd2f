// The SHA-1 transform with its message schedule in vector registers, included once per
// instruction set by SHA1Accelerated.cpp. The includer defines:
//   HX_VECTOR_TARGET       the function attribute that names the instruction set
//   HX_VECTOR_ROTATE(v, n) each 32-bit lane of v rotated left by n
//   HX_VECTOR_XOR3(a, b, c)
//   HX_VECTOR_NAME(x)      the name x made unique to this instruction set
//   HX_VECTOR_FUNCTION     the name of the transform
//
// The schedule for rounds 4g ... 4g+3 is computed four rounds ahead, between the scalar rounds,
// and the next block's first words are loaded during the last rounds of the block before: the
// vector and scalar units then work side by side.

namespace {

// W[t..t+3] for t = 16 ... 28: the lane of W[t+3] needs W[t] of the same group, so it is first
// computed without it and then mended with rol(W[t], 1) = rol(x[0], 2).
HX_VECTOR_TARGET inline __m128i HX_VECTOR_NAME(ScheduleEarly)(__m128i w16, __m128i w12, __m128i w8, __m128i w4) {
    __m128i x = HX_VECTOR_XOR3(w16, _mm_alignr_epi8(w12, w16, 8), w8);
    x = _mm_xor_si128(x, _mm_srli_si128(w4, 4));
    return _mm_xor_si128(HX_VECTOR_ROTATE(x, 1), HX_VECTOR_ROTATE(_mm_slli_si128(x, 12), 2));
}

// W[t] = rol(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32], 2) for t >= 32, which has no such dependency.
HX_VECTOR_TARGET inline __m128i HX_VECTOR_NAME(ScheduleLate)(__m128i w32, __m128i w28, __m128i w16, __m128i w8,
                                                             __m128i w4) {
    __m128i x = HX_VECTOR_XOR3(_mm_alignr_epi8(w4, w8, 8), w16, w28);
    return HX_VECTOR_ROTATE(_mm_xor_si128(x, w32), 2);
}

}  // namespace

// Four rounds, after which the roles of the five words have moved on by one.
#define HX_VECTOR_ROUNDS(f, g)                        \
    HX_SHA1_ROUND(f, a, b, c, d, e, wk[4 * (g)]);     \
    HX_SHA1_ROUND(f, e, a, b, c, d, wk[4 * (g) + 1]); \
    HX_SHA1_ROUND(f, d, e, a, b, c, wk[4 * (g) + 2]); \
    HX_SHA1_ROUND(f, c, d, e, a, b, wk[4 * (g) + 3]); \
    {                                                 \
        uint32_t rotated = a;                         \
        a = b;                                        \
        b = c;                                        \
        c = d;                                        \
        d = e;                                        \
        e = rotated;                                  \
    }

// Message groups live in a ring of eight: no group looks further back than that. The rounds
// read their words back from memory as operands of their additions; the empty asm keeps the
// compiler from turning that into (dearer) extractions from the vector registers.
#define HX_VECTOR_STORE(n)                                                          \
    _mm_store_si128(reinterpret_cast<__m128i*>(wk + 4 * (n)),                       \
                    _mm_add_epi32(w[(n)&7], _mm_set1_epi32(int(kSHA1K[(n) / 5])))); \
    __asm__ __volatile__("" : : "r"(wk) : "memory")

#define HX_VECTOR_LOAD(n, block)                                                                              \
    w[n] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>((block) + 16 * (n))), byteSwap); \
    HX_VECTOR_STORE(n)

#define HX_VECTOR_SCHEDULE(g)                                                                                     \
    if ((g) + 4 < 8) {                                                                                            \
        constexpr int n = (g) + 4;                                                                                \
        w[n & 7] = HX_VECTOR_NAME(ScheduleEarly)(w[(n - 4) & 7], w[(n - 3) & 7], w[(n - 2) & 7], w[(n - 1) & 7]); \
        HX_VECTOR_STORE(n);                                                                                       \
    } else if ((g) + 4 < 20) {                                                                                    \
        constexpr int n = (g) + 4;                                                                                \
        w[n & 7] = HX_VECTOR_NAME(ScheduleLate)(w[(n - 8) & 7], w[(n - 7) & 7], w[(n - 4) & 7], w[(n - 2) & 7],   \
                                                w[(n - 1) & 7]);                                                  \
        HX_VECTOR_STORE(n);                                                                                       \
    } else if (count > 1) {                                                                                       \
        HX_VECTOR_LOAD((g)-16, blocks + 64);                                                                      \
    }

#define HX_VECTOR_GROUP(f, g) \
    HX_VECTOR_SCHEDULE(g)     \
    HX_VECTOR_ROUNDS(f, g)

#define HX_VECTOR_FIVE_GROUPS(f, g) \
    HX_VECTOR_GROUP(f, (g));        \
    HX_VECTOR_GROUP(f, (g) + 1);    \
    HX_VECTOR_GROUP(f, (g) + 2);    \
    HX_VECTOR_GROUP(f, (g) + 3);    \
    HX_VECTOR_GROUP(f, (g) + 4)

HX_VECTOR_TARGET void HX_VECTOR_FUNCTION(uint32_t state[5], const uint8_t* blocks, size_t count) {
    if (count == 0) {
        return;
    }
    const __m128i byteSwap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    alignas(16) uint32_t wk[80];
    __m128i w[8];
    HX_VECTOR_LOAD(0, blocks);
    HX_VECTOR_LOAD(1, blocks);
    HX_VECTOR_LOAD(2, blocks);
    HX_VECTOR_LOAD(3, blocks);
    for (; count != 0; --count, blocks += 64) {
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        HX_VECTOR_FIVE_GROUPS(HX_SHA1_CH, 0);
        HX_VECTOR_FIVE_GROUPS(HX_SHA1_PARITY, 5);
        HX_VECTOR_FIVE_GROUPS(HX_SHA1_MAJ, 10);
        HX_VECTOR_FIVE_GROUPS(HX_SHA1_PARITY, 15);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef HX_VECTOR_ROUNDS
#undef HX_VECTOR_STORE
#undef HX_VECTOR_LOAD
#undef HX_VECTOR_SCHEDULE
#undef HX_VECTOR_GROUP
#undef HX_VECTOR_FIVE_GROUPS
