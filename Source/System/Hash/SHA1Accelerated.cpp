// SHA-1 block transforms for x86 processors: the message schedule in vector registers, and the
// processor's SHA instructions. Each is compiled for its instruction set alone and chosen only
// when CPUID reports that set.
#include "System/Hash/ByteOrder.h"
#include "System/Hash/SHA1Blocks.h"
#include "System/Hash/SHA1Rounds.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "Platform/System/Machine.h"
#define HX_SHA1_X86 1
#endif

namespace Hash::Detail {

#ifdef HX_SHA1_X86
namespace {

struct CpuSupport {
    bool ssse3 = false;
    bool sse41 = false;
    bool sha = false;
    bool avx512 = false;  // AVX-512 F and VL, BMI1 and BMI2, with the system saving that state
};

bool Bit(int word, int bit) {
    return (unsigned(word) >> bit & 1u) != 0;
}

// The register state that the system saves on a task switch: without it the AVX-512 registers
// must not be touched even where the processor has them.
__attribute__((target("xsave"))) bool SystemSavesAvx512State() {
    const uint64_t kSseAvxOpmaskZmm = 0xE6;
    return (_xgetbv(0) & kSseAvxOpmaskZmm) == kSseAvxOpmaskZmm;
}

CpuSupport ReadCpuSupport() {
    CpuSupport support;
    int info[4] = {};
    __cpuid(info, 0);
    const int highest = info[0];
    bool osSavesState = false;
    if (highest >= 1) {
        __cpuid(info, 1);
        support.ssse3 = Bit(info[2], 9);
        support.sse41 = Bit(info[2], 19);
        osSavesState = Bit(info[2], 27);
    }
    if (highest >= 7) {
        __cpuidex(info, 7, 0);
        support.sha = Bit(info[1], 29);
        const bool avx512 = Bit(info[1], 16) && Bit(info[1], 31);
        const bool bmi = Bit(info[1], 3) && Bit(info[1], 8);
        support.avx512 = avx512 && bmi && osSavesState && SystemSavesAvx512State();
    }
    return support;
}

const CpuSupport& Cpu() {
    static const CpuSupport support = ReadCpuSupport();
    return support;
}

}  // namespace

// ---- Vector schedule ----------------------------------------------------------------------

#define HX_VECTOR_TARGET __attribute__((target("ssse3")))
#define HX_VECTOR_ROTATE(v, bits) _mm_or_si128(_mm_slli_epi32(v, bits), _mm_srli_epi32(v, 32 - (bits)))
#define HX_VECTOR_XOR3(a, b, c) _mm_xor_si128(_mm_xor_si128(a, b), c)
#define HX_VECTOR_NAME(name) name##Ssse3
#define HX_VECTOR_FUNCTION SHA1BlocksVector
#include "System/Hash/SHA1Vector.inl"
#undef HX_VECTOR_TARGET
#undef HX_VECTOR_ROTATE
#undef HX_VECTOR_XOR3
#undef HX_VECTOR_NAME
#undef HX_VECTOR_FUNCTION

// AVX-512 on 128-bit registers: lane rotates and three-way XORs are single instructions.
#define HX_VECTOR_TARGET __attribute__((target("avx512f,avx512vl,bmi,bmi2")))
#define HX_VECTOR_ROTATE(v, bits) _mm_rol_epi32(v, bits)
#define HX_VECTOR_XOR3(a, b, c) _mm_ternarylogic_epi32(a, b, c, 0x96)
#define HX_VECTOR_NAME(name) name##Avx512
#define HX_VECTOR_FUNCTION SHA1BlocksVectorAvx512
#include "System/Hash/SHA1Vector.inl"
#undef HX_VECTOR_TARGET
#undef HX_VECTOR_ROTATE
#undef HX_VECTOR_XOR3
#undef HX_VECTOR_NAME
#undef HX_VECTOR_FUNCTION

// ---- SHA instructions ---------------------------------------------------------------------

#define HX_SHA_TARGET __attribute__((target("sha,sse4.1")))
#define HX_SHA_RNDS4(abcd, e, f) _mm_sha1rnds4_epu32(abcd, e, f)
#define HX_SHA_NEXTE(abcd, msg) _mm_sha1nexte_epu32(abcd, msg)
#define HX_SHA_MSG1(a, b) _mm_sha1msg1_epu32(a, b)
#define HX_SHA_MSG2(a, b) _mm_sha1msg2_epu32(a, b)
#define HX_SHA_FUNCTION SHA1BlocksShaNi
#include "System/Hash/SHA1ShaNi.inl"
#undef HX_SHA_TARGET
#undef HX_SHA_RNDS4
#undef HX_SHA_NEXTE
#undef HX_SHA_MSG1
#undef HX_SHA_MSG2
#undef HX_SHA_FUNCTION

const SHA1Implementation* SHA1Implementations(size_t* count) {
    static const SHA1Implementation all[] = {
        {"portable", SHA1BlocksPortable, true},
        {"vector", SHA1BlocksVector, Cpu().ssse3},
        {"vector-avx512", SHA1BlocksVectorAvx512, Cpu().avx512},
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
