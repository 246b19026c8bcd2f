#pragma once
// The scalar rounds that every SHA-1 transform without SHA instructions shares. WK(t) names the
// round's message word with its constant already added.
#include "System/Hash/ByteOrder.h"

// Each round function is a sum of two masks that never overlap (so the sum is their union),
// which leaves the processor two short independent chains instead of one long one.
#define HX_SHA1_CH(b, c, d) (((b) & (c)) + (~(b) & (d)))
#define HX_SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define HX_SHA1_MAJ(b, c, d) (((b) & ((c) ^ (d))) + ((c) & (d)))

// a, the value of the round before, comes in last: that keeps the chain between rounds short.
#define HX_SHA1_ROUND(f, a, b, c, d, e, wk) \
    e += (wk);                              \
    e += f(b, c, d);                        \
    e += ::Hash::Detail::RotateLeft(a, 5);  \
    b = ::Hash::Detail::RotateLeft(b, 30)

#define HX_SHA1_FIVE(f, t, WK)                    \
    HX_SHA1_ROUND(f, a, b, c, d, e, WK(t));       \
    HX_SHA1_ROUND(f, e, a, b, c, d, WK((t) + 1)); \
    HX_SHA1_ROUND(f, d, e, a, b, c, WK((t) + 2)); \
    HX_SHA1_ROUND(f, c, d, e, a, b, WK((t) + 3)); \
    HX_SHA1_ROUND(f, b, c, d, e, a, WK((t) + 4))

#define HX_SHA1_TWENTY(f, t, WK)   \
    HX_SHA1_FIVE(f, (t), WK);      \
    HX_SHA1_FIVE(f, (t) + 5, WK);  \
    HX_SHA1_FIVE(f, (t) + 10, WK); \
    HX_SHA1_FIVE(f, (t) + 15, WK)

namespace Hash::Detail {

constexpr uint32_t kSHA1K[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

}  // namespace Hash::Detail
