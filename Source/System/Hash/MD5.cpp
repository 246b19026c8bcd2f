// MD5 as RFC 1321 defines it. The round functions are written so that the compiler can overlap
// the independent halves of each step (G as a sum of two disjoint masks, I with and-not).
#include "System/Hash/BlockDigest.h"
#include "System/Hash/Hash.h"

namespace Hash {
namespace {

using Detail::LoadLittle32;
using Detail::RotateLeft;

// Takes c's bits where b is set and d's where b is clear, with a single AND: for b = 1 the result
// is d ^ c ^ d = c, for b = 0 it is d.
#define HX_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define HX_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define HX_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))

// Expands to two statements that update a in place, so it cannot stand as the lone body of an if
// or a loop. The closing + (b) ties each step to the one before it, whose result arrives as b.
#define HX_MD5_STEP(f, a, b, c, d, w, k, s) \
    a += f(b, c, d) + (w) + (k);            \
    a = RotateLeft(a, s) + (b)

// G(b, c, d) = (b & d) | (c & ~d); the two masks never overlap, so they may be added apart.
#define HX_MD5_STEP_G(a, b, c, d, w, k, s) \
    a += ((c) & ~(d)) + (w) + (k);         \
    a += (b) & (d);                        \
    a = RotateLeft(a, s) + (b)

// The four words stay in locals from block to block and return to state only after the last one. A
// count of 0 leaves state as it was; otherwise blocks must hold count whole blocks, since padding
// is done before the data gets here.
void TransformBlocks(uint32_t state[4], const uint8_t* blocks, size_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count != 0; --count, blocks += Detail::kBlockSize) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) {
            // The low byte comes first, so the bytes 01 00 00 00 load as 1; another order would
            // change the digest.
            x[i] = LoadLittle32(blocks + 4 * i);
        }
        // Taken inside the loop because each block adds back the values it started from, not those
        // of the first block.
        const uint32_t oa = a, ob = b, oc = c, od = d;

        // The names shift one place per step, so a, d, c and b are written in turn and every name
        // has its old role again after four steps. Sixteen steps make four full turns, which is
        // why each group starts with a.
        HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        HX_MD5_STEP(HX_MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        HX_MD5_STEP(HX_MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        HX_MD5_STEP(HX_MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        HX_MD5_STEP(HX_MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // Step i of this group, counted from 0, reads word (1 + 5i) mod 16: i = 3 gives 16 mod 16
        // = 0. The value made by the step before arrives as b and is added in a statement of its
        // own, so the rest of the sum need not wait for it.
        HX_MD5_STEP_G(a, b, c, d, x[1], 0xf61e2562, 5);
        HX_MD5_STEP_G(d, a, b, c, x[6], 0xc040b340, 9);
        HX_MD5_STEP_G(c, d, a, b, x[11], 0x265e5a51, 14);
        HX_MD5_STEP_G(b, c, d, a, x[0], 0xe9b6c7aa, 20);
        HX_MD5_STEP_G(a, b, c, d, x[5], 0xd62f105d, 5);
        HX_MD5_STEP_G(d, a, b, c, x[10], 0x02441453, 9);
        HX_MD5_STEP_G(c, d, a, b, x[15], 0xd8a1e681, 14);
        HX_MD5_STEP_G(b, c, d, a, x[4], 0xe7d3fbc8, 20);
        HX_MD5_STEP_G(a, b, c, d, x[9], 0x21e1cde6, 5);
        HX_MD5_STEP_G(d, a, b, c, x[14], 0xc33707d6, 9);
        HX_MD5_STEP_G(c, d, a, b, x[3], 0xf4d50d87, 14);
        HX_MD5_STEP_G(b, c, d, a, x[8], 0x455a14ed, 20);
        HX_MD5_STEP_G(a, b, c, d, x[13], 0xa9e3e905, 5);
        HX_MD5_STEP_G(d, a, b, c, x[2], 0xfcefa3f8, 9);
        HX_MD5_STEP_G(c, d, a, b, x[7], 0x676f02d9, 14);
        HX_MD5_STEP_G(b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // The word index is now (5 + 3i) mod 16, so i = 4 gives 17 mod 16 = 1.
        HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        HX_MD5_STEP(HX_MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        HX_MD5_STEP(HX_MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        HX_MD5_STEP(HX_MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        HX_MD5_STEP(HX_MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // The word index is 7i mod 16, so i = 3 gives 21 mod 16 = 5. As in the other groups, each
        // of the sixteen words is used once.
        HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        HX_MD5_STEP(HX_MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        HX_MD5_STEP(HX_MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        HX_MD5_STEP(HX_MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        HX_MD5_STEP(HX_MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        // The sums wrap modulo 2^32, as the algorithm requires, and the next block starts from
        // them.
        a += oa;
        b += ob;
        c += oc;
        d += od;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

#undef HX_MD5_F
#undef HX_MD5_H
#undef HX_MD5_I
#undef HX_MD5_STEP
#undef HX_MD5_STEP_G

}  // namespace

// Has to run before the first MD5Update, and again before a used context takes another message.
void MD5Init(MD5Context* context) {
    context->bitCount[0] = context->bitCount[1] = 0;
    context->state[0] = 0x67452301u;
    context->state[1] = 0xEFCDAB89u;
    context->state[2] = 0x98BADCFEu;
    context->state[3] = 0x10325476u;
}

// A message may arrive in several calls cut at any point; MD5OfLowerText relies on the digest
// being the same as for one call.
void MD5Update(MD5Context* context, const void* data, size_t length) {
    Detail::UpdateBlocks(context, data, length, TransformBlocks);
}

// Finishing runs the transform on the context's own state, so the context no longer stands for the
// message and needs MD5Init before reuse.
void MD5Final(MD5Context* context, uint8_t digest[kMD5DigestSize]) {
    Detail::FinishBlocks(context, false, TransformBlocks);
    for (int i = 0; i < 4; ++i) {
        // Low byte first again: a state word 0x67452301 is written as 01 23 45 67, and four words
        // fill the 16 bytes.
        Detail::StoreLittle32(digest + 4 * i, context->state[i]);
    }
}

void MD5(size_t length, const void* data, uint8_t digest[kMD5DigestSize]) {
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, data, length);
    MD5Final(&context, digest);
}

// The text ends at its first zero byte, which is not hashed. A null text counts as length 0 and so
// gives the digest of an empty one.
void MD5OfText(const char* text, uint8_t digest[kMD5DigestSize]) {
    MD5(text ? std::strlen(text) : 0, text, digest);
}

// Lower-cases in pieces, so a text of any length is hashed whole.
void MD5OfLowerText(const char* text, uint8_t digest[kMD5DigestSize]) {
    MD5Context context;
    MD5Init(&context);
    if (text) {
        // Bounds the stack use whatever the text's length: 600 characters are hashed as 256, 256
        // and 88.
        char piece[256];
        size_t used = 0;
        for (const char* p = text; *p; ++p) {
            char c = *p;
            // Only the ASCII letters A to Z change, whatever the locale; bytes of multi-byte
            // characters pass through as they are.
            piece[used++] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
            // Emptying the piece as soon as it is full keeps used below 256 at the next write.
            if (used == sizeof piece) {
                MD5Update(&context, piece, used);
                used = 0;
            }
        }
        // Hashes the remainder, which is empty when the length is a multiple of 256.
        MD5Update(&context, piece, used);
    }
    MD5Final(&context, digest);
}

}  // namespace Hash
