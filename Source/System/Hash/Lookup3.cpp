// Bob Jenkins' lookup3 hashlittle2. Aligned input is read a word (or a half-word) at a time;
// the tail is always read byte by byte, so nothing past the end is touched.
#include "System/Hash/ByteOrder.h"
#include "System/Hash/Hash.h"

namespace Hash {
namespace {

using Detail::RotateLeft;

// Stirs the three words after each full 12-byte block. Every step uses the results of the ones
// before it, so neither the order nor the rotation counts can change without changing all hashes
// of longer data.
inline void Mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a -= c;
    a ^= RotateLeft(c, 4);
    c += b;
    b -= a;
    b ^= RotateLeft(a, 6);
    a += c;
    c -= b;
    c ^= RotateLeft(b, 8);
    b += a;
    a -= c;
    a ^= RotateLeft(c, 16);
    c += b;
    b -= a;
    b ^= RotateLeft(a, 19);
    a += c;
    c -= b;
    c ^= RotateLeft(b, 4);
    b += a;
}

// Runs once, after the tail has been added, so that the last bytes affect both result words.
inline void Final(uint32_t& a, uint32_t& b, uint32_t& c) {
    c ^= b;
    c -= RotateLeft(b, 14);
    a ^= c;
    a -= RotateLeft(c, 11);
    b ^= a;
    b -= RotateLeft(a, 25);
    c ^= b;
    c -= RotateLeft(b, 16);
    a ^= c;
    a -= RotateLeft(c, 4);
    b ^= a;
    b -= RotateLeft(a, 14);
    c ^= b;
    c -= RotateLeft(b, 24);
}

// Widened to 32 bits so that callers can shift the upper half-word left by 16 without signed
// overflow.
inline uint32_t Load16(const uint8_t* p) {
    return Detail::LoadLittle16(p);
}

// The last 1 to 12 bytes, little-endian into a, b and c.
inline void AddTail(const uint8_t* k, size_t length, uint32_t& a, uint32_t& b, uint32_t& c) {
    // Enters at the case for the length and falls through to 1. With 5 bytes, k[4] goes into b and
    // k[3] down to k[0] into a.
    switch (length) {
    case 12:
        c += uint32_t(k[11]) << 24;
        [[fallthrough]];
    case 11:
        c += uint32_t(k[10]) << 16;
        [[fallthrough]];
    case 10:
        c += uint32_t(k[9]) << 8;
        [[fallthrough]];
    case 9:
        c += k[8];
        [[fallthrough]];
    case 8:
        b += uint32_t(k[7]) << 24;
        [[fallthrough]];
    case 7:
        b += uint32_t(k[6]) << 16;
        [[fallthrough]];
    case 6:
        b += uint32_t(k[5]) << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += uint32_t(k[3]) << 24;
        [[fallthrough]];
    case 3:
        a += uint32_t(k[2]) << 16;
        [[fallthrough]];
    case 2:
        a += uint32_t(k[1]) << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        break;
    default:
        break;
    }
}

}  // namespace

void Lookup3(const void* data, size_t length, uint32_t* inOutPrimary, uint32_t* inOutSecondary) {
    uint32_t a, b, c;
    // Only the low 32 bits of the length take part. The primary seed enters all three words, the
    // secondary one only c.
    a = b = c = 0xDEADBEEFu + uint32_t(length) + *inOutPrimary;
    c += *inOutSecondary;

    const uint8_t* k = static_cast<const uint8_t*>(data);
    const uintptr_t address = reinterpret_cast<uintptr_t>(data);
    // The address only selects how words are read. All three loops build the same little-endian
    // values.
    if ((address & 3) == 0) {
        // The test is > 12, not >= 12, so a last full block is left for AddTail and Final. 24
        // bytes take one Mix and a tail of 12.
        for (; length > 12; length -= 12, k += 12) {
            a += Detail::LoadLittle32(k);
            b += Detail::LoadLittle32(k + 4);
            c += Detail::LoadLittle32(k + 8);
            Mix(a, b, c);
        }
    } else if ((address & 1) == 0) {
        for (; length > 12; length -= 12, k += 12) {
            a += Load16(k) + (Load16(k + 2) << 16);
            b += Load16(k + 4) + (Load16(k + 6) << 16);
            c += Load16(k + 8) + (Load16(k + 10) << 16);
            Mix(a, b, c);
        }
    } else {
        for (; length > 12; length -= 12, k += 12) {
            // The casts keep a high byte shifted by 24 out of signed int.
            a += k[0] + (uint32_t(k[1]) << 8) + (uint32_t(k[2]) << 16) + (uint32_t(k[3]) << 24);
            b += k[4] + (uint32_t(k[5]) << 8) + (uint32_t(k[6]) << 16) + (uint32_t(k[7]) << 24);
            c += k[8] + (uint32_t(k[9]) << 8) + (uint32_t(k[10]) << 16) + (uint32_t(k[11]) << 24);
            Mix(a, b, c);
        }
    }

    // Only empty data gets here, as the loops leave 1 to 12 bytes of anything else. The results
    // are then the start values without Final: two zero seeds give 0xDEADBEEF twice.
    if (length == 0) {
        *inOutPrimary = c;
        *inOutSecondary = b;
        return;
    }
    AddTail(k, length, a, b, c);
    Final(a, b, c);
    *inOutPrimary = c;
    *inOutSecondary = b;
}

}  // namespace Hash
