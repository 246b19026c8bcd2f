// SHA-1 as FIPS 180-1 defines it: the buffering, the choice of block transform and the portable
// transform.
#include <atomic>

#include "System/Hash/BlockDigest.h"
#include "System/Hash/Hash.h"
#include "System/Hash/SHA1Blocks.h"
#include "System/Hash/SHA1Rounds.h"

namespace Hash {
namespace Detail {

// The schedule lives in a ring of 16 words, computed as the rounds reach them.
#define HX_SHA1_W(t) (w[(t)&15] = RotateLeft(w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15] ^ w[(t)&15], 1))
// From t = 16 on this overwrites the ring entry of word t - 16, so each round must expand it
// exactly once and in order of t. At t = 16, entry 0 becomes the rotated XOR of entries 13, 8, 2
// and 0.
#define HX_SHA1_WORD(k, t) (kSHA1K[k] + ((t) < 16 ? w[(t)&15] : HX_SHA1_W(t)))
#define HX_SHA1_WORD0(t) HX_SHA1_WORD(0, t)
#define HX_SHA1_WORD1(t) HX_SHA1_WORD(1, t)
#define HX_SHA1_WORD2(t) HX_SHA1_WORD(2, t)
#define HX_SHA1_WORD3(t) HX_SHA1_WORD(3, t)

void SHA1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += kBlockSize) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) {
            w[i] = LoadBig32(blocks + 4 * i);
        }
        // The round macros use the names a to e literally, so these locals cannot be renamed
        // alone.
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // Twenty rounds are four full turns of the five names, so each group finds a to e in their
        // original roles. The second argument carries the round number on from 0 to 79.
        HX_SHA1_TWENTY(HX_SHA1_CH, 0, HX_SHA1_WORD0);
        HX_SHA1_TWENTY(HX_SHA1_PARITY, 20, HX_SHA1_WORD1);
        HX_SHA1_TWENTY(HX_SHA1_MAJ, 40, HX_SHA1_WORD2);
        HX_SHA1_TWENTY(HX_SHA1_PARITY, 60, HX_SHA1_WORD3);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#undef HX_SHA1_W
#undef HX_SHA1_WORD
#undef HX_SHA1_WORD0
#undef HX_SHA1_WORD1
#undef HX_SHA1_WORD2
#undef HX_SHA1_WORD3

namespace {

// Null means that no transform was forced and the automatic choice applies.
std::atomic<SHA1Transform> g_selected{nullptr};

SHA1Transform BestSHA1Transform() {
    // Worked out once, on first use; the language makes concurrent first calls wait for the
    // result.
    static const SHA1Transform best = [] {
        size_t count = 0;
        const SHA1Implementation* all = SHA1Implementations(&count);
        SHA1Transform chosen = SHA1BlocksPortable;
        for (size_t i = 0; i < count; ++i) {
            if (all[i].available) {
                // No break here: later entries replace earlier ones, so the table's order is the
                // order of preference.
                chosen = all[i].transform;
            }
        }
        return chosen;
    }();
    return best;
}

// Looks the choice up on every call, so a new selection takes effect from the next run of blocks,
// even within a message.
void RunActiveTransform(uint32_t state[5], const uint8_t* blocks, size_t count) {
    ActiveSHA1Transform()(state, blocks, count);
}

}  // namespace

SHA1Transform ActiveSHA1Transform() {
    // Relaxed order is enough because the pointer is the whole message: no other data is published
    // with it.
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
        // High byte first, unlike MD5: 0x67452301 is written as 67 45 23 01.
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
