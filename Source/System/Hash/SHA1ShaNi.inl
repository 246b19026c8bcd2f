// The SHA-1 transform on the processor's SHA instructions, included by SHA1Accelerated.cpp with
// the instructions themselves and by the tests with a software model of them (this machine may
// lack them). The includer defines HX_SHA_TARGET, HX_SHA_FUNCTION and, taking and giving
// __m128i, HX_SHA_RNDS4(abcd, e, function), HX_SHA_NEXTE(abcd, msg), HX_SHA_MSG1(a, b) and
// HX_SHA_MSG2(a, b).
//
// The instructions hold A (and E, and the first message word) in the highest lane.

// Four rounds of function f on message group msg: E follows from ABCD of four rounds before.
#define HX_SHA_GROUP(f, msg)         \
    e = HX_SHA_NEXTE(previous, msg); \
    previous = abcd;                 \
    abcd = HX_SHA_RNDS4(abcd, e, f)

// Group g >= 4 in a ring of four: msg2(msg1(m[g-4], m[g-3]) ^ m[g-2], m[g-1]).
#define HX_SHA_STEP(f, g)                                                                                        \
    m[(g)&3] =                                                                                                   \
        HX_SHA_MSG2(_mm_xor_si128(HX_SHA_MSG1(m[(g)&3], m[((g) + 1) & 3]), m[((g) + 2) & 3]), m[((g) + 3) & 3]); \
    HX_SHA_GROUP(f, m[(g)&3])

HX_SHA_TARGET void HX_SHA_FUNCTION(uint32_t state[5], const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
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
        __m128i previous = abcd;
        abcd = HX_SHA_RNDS4(abcd, e, 0);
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
        eWord = HX_SHA_NEXTE(previous, savedE);
        abcd = _mm_add_epi32(abcd, savedAbcd);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(eWord, 3));
}

#undef HX_SHA_GROUP
#undef HX_SHA_STEP
