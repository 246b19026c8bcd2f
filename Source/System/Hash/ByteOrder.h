/*
 * Reads and writes integers in a stated byte order, so the hash code gets the same values on
 * little-endian and big-endian processors. Each load and store copies through memcpy, which makes
 * no demand on alignment, and swaps the bytes only where the host's order differs from the one
 * wanted.
 */
#pragma once
// Loads and stores of 16- and 32-bit words in a fixed byte order, from memory of any alignment.
#include <cstdint>
#include <cstring>

namespace Hash::Detail {

inline uint32_t LoadLittle32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

inline uint16_t LoadLittle16(const uint8_t* bytes) {
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap16(value);
#endif
    return value;
}

inline uint32_t LoadBig32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

inline void StoreLittle32(uint8_t* bytes, uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    std::memcpy(bytes, &value, sizeof value);
}

inline void StoreBig32(uint8_t* bytes, uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    std::memcpy(bytes, &value, sizeof value);
}

inline uint32_t RotateLeft(uint32_t value, int bits) {
    // bits must be 1 to 31, since 0 would shift by 32, which is undefined. RotateLeft(0x80000001,
    // 4) is 0x18.
    return (value << bits) | (value >> (32 - bits));
}

}  // namespace Hash::Detail
