// 32-bit FNV-1a, plain and with ASCII letters folded to upper case.
#include "System/Hash/Hash.h"

namespace Hash {
namespace {

// The byte goes in before the multiplication, which is what sets FNV-1a apart from FNV-1. The
// product wraps modulo 2^32.
inline uint32_t Mix(uint32_t hash, uint8_t byte) {
    return (hash ^ byte) * kFNVPrime;
}

// Bytes outside 'a' to 'z' pass unchanged, including those of UTF-8 sequences.
inline uint8_t ToUpper(uint8_t byte) {
    return (byte >= 'a' && byte <= 'z') ? uint8_t(byte - 'a' + 'A') : byte;
}

}  // namespace

uint32_t FNV1a(const char* text) {
    uint32_t hash = kFNVOffsetBasis;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); p && *p; ++p) {
        hash = Mix(hash, *p);
    }
    return hash;
}

uint32_t FNV1aN(size_t length, const void* data) {
    uint32_t hash = kFNVOffsetBasis;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    // Null data gives the offset basis whatever the length. Zero bytes are mixed in like others,
    // while FNV1a stops at the first.
    for (size_t i = 0; bytes && i < length; ++i) {
        hash = Mix(hash, bytes[i]);
    }
    return hash;
}

uint32_t FNV1aNoCase(size_t length, const void* data) {
    uint32_t hash = kFNVOffsetBasis;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; bytes && i < length; ++i) {
        hash = Mix(hash, ToUpper(bytes[i]));
    }
    return hash;
}

uint32_t FNV1aNoCaseOfString(const char* text) {
    uint32_t hash = kFNVOffsetBasis;
    for (const uint8_t* p = reinterpret_cast<const uint8_t*>(text); p && *p; ++p) {
        // Gives the same hash as FNV1aNoCase over the text's length without its terminator.
        hash = Mix(hash, ToUpper(*p));
    }
    return hash;
}

}  // namespace Hash
