// SHA-1 as FIPS 180-1 defines it: the buffering, the choice of block transform and the portable
// transform.
#include <atomic>

#include "System/Hash/BlockDigest.h"
#include "System/Hash/Hash.h"
#include "System/Hash/SHA1Blocks.h"

namespace Hash {
namespace Detail {
namespace {

#define HX_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define HX_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define HX_SHA1_F3(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))

// The schedule lives in a ring of 16 words, computed as the rounds reach them.
#define HX_SHA1_W(t) (w[(t) & 15] = RotateLeft(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t) & 15], 1))

// The sum is built so that a, the value of the round before, comes in last: it keeps the
// chain from one round to the next short.
#define HX_SHA1_ROUND(f, k, a, b, c, d, e, word) \
    e += (k) + (word);                          \
    e += f(b, c, d);                            \
    e += RotateLeft(a, 5);                      \
    b = RotateLeft(b, 30)

#define HX_SHA1_FIVE(f, k, t, next)                          \
    HX_SHA1_ROUND(f, k, a, b, c, d, e, next(t));             \
    HX_SHA1_ROUND(f, k, e, a, b, c, d, next((t) + 1));       \
    HX_SHA1_ROUND(f, k, d, e, a, b, c, next((t) + 2));       \
    HX_SHA1_ROUND(f, k, c, d, e, a, b, next((t) + 3));       \
    HX_SHA1_ROUND(f, k, b, c, d, e, a, next((t) + 4))

#define HX_SHA1_INPUT(t) (w[t])

constexpr uint32_t kK1 = 0x5A827999u, kK2 = 0x6ED9EBA1u, kK3 = 0x8F1BBCDCu, kK4 = 0xCA62C1D6u;

}  // namespace

void SHA1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (; count != 0; --count, blocks += kBlockSize) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBig32(blocks + 4 * i);
        }
        const uint32_t oa = a, ob = b, oc = c, od = d, oe = e;
        HX_SHA1_FIVE(HX_SHA1_F1, kK1, 0, HX_SHA1_INPUT);
        HX_SHA1_FIVE(HX_SHA1_F1, kK1, 5, HX_SHA1_INPUT);
        HX_SHA1_FIVE(HX_SHA1_F1, kK1, 10, HX_SHA1_INPUT);
        HX_SHA1_ROUND(HX_SHA1_F1, kK1, a, b, c, d, e, w[15]);
        HX_SHA1_ROUND(HX_SHA1_F1, kK1, e, a, b, c, d, HX_SHA1_W(16));
        HX_SHA1_ROUND(HX_SHA1_F1, kK1, d, e, a, b, c, HX_SHA1_W(17));
        HX_SHA1_ROUND(HX_SHA1_F1, kK1, c, d, e, a, b, HX_SHA1_W(18));
        HX_SHA1_ROUND(HX_SHA1_F1, kK1, b, c, d, e, a, HX_SHA1_W(19));
        HX_SHA1_FIVE(HX_SHA1_F2, kK2, 20, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK2, 25, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK2, 30, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK2, 35, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F3, kK3, 40, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F3, kK3, 45, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F3, kK3, 50, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F3, kK3, 55, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK4, 60, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK4, 65, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK4, 70, HX_SHA1_W);
        HX_SHA1_FIVE(HX_SHA1_F2, kK4, 75, HX_SHA1_W);
        a += oa;
        b += ob;
        c += oc;
        d += od;
        e += oe;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef HX_SHA1_F1
#undef HX_SHA1_F2
#undef HX_SHA1_F3
#undef HX_SHA1_W
#undef HX_SHA1_ROUND
#undef HX_SHA1_FIVE
#undef HX_SHA1_INPUT

namespace {

std::atomic<SHA1Transform> g_selected{nullptr};

SHA1Transform BestSHA1Transform() {
    static const SHA1Transform best = [] {
        size_t count = 0;
        const SHA1Implementation* all = SHA1Implementations(&count);
        SHA1Transform chosen = SHA1BlocksPortable;
        for (size_t i = 0; i < count; ++i) {
            if (all[i].available) {
                chosen = all[i].transform;
            }
        }
        return chosen;
    }();
    return best;
}

void RunActiveTransform(uint32_t state[5], const uint8_t* blocks, size_t count) {
    ActiveSHA1Transform()(state, blocks, count);
}

}  // namespace

SHA1Transform ActiveSHA1Transform() {
    SHA1Transform selected = g_selected.load(std::memory_order_relaxed);
    return selected ? selected : BestSHA1Transform();
}

void SelectSHA1Transform(SHA1Transform transform) {
    g_selected.store(transform, std::memory_order_relaxed);
}

}  // namespace Detail

void SHA1Init(SHA1Context* context) {
    context->bitCount[0] = context->bitCount[1] = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
    context->state[4] = 0xC3D2E1F0u;
}

void SHA1Update(SHA1Context* context, const void* data, size_t length) {
    Detail::UpdateBlocks(context, data, length, Detail::RunActiveTransform);
}

void SHA1Final(SHA1Context* context, uint8_t digest[kSHA1DigestSize]) {
    Detail::FinishBlocks(context, true, Detail::RunActiveTransform);
    for (int i = 0; i < 5; ++i) {
        Detail::StoreBig32(digest + 4 * i, context->state[i]);
    }
}

void SHA1(uint8_t digest[kSHA1DigestSize], const void* data, size_t length) {
    SHA1Context context;
    SHA1Init(&context);
    SHA1Update(&context, data, length);
    SHA1Final(&context, digest);
}

}  // namespace Hash
