// 16-byte digest comparisons and the hex digits of digest texts.
#include <cstring>

#include "System/Hash/Hash.h"

namespace String {
namespace {

struct HexTable {
    signed char values[256];
    // Runs at compile time. Every entry gets -1 first, then the digits and both letter cases
    // overwrite theirs.
    constexpr HexTable() : values() {
        for (int i = 0; i < 256; ++i) {
            values[i] = -1;
        }
        for (int i = 0; i < 10; ++i) {
            values['0' + i] = static_cast<signed char>(i);
        }
        for (int i = 0; i < 6; ++i) {
            values['A' + i] = values['a' + i] = static_cast<signed char>(10 + i);
        }
    }
};

constexpr HexTable kHexTable;

}  // namespace

char HexDigit(unsigned value) {
    return "0123456789ABCDEF"[value & 15];
}

int HexValue(char character) {
    // The cast keeps characters above 127 from becoming negative indices where char is signed.
    return kHexTable.values[static_cast<unsigned char>(character)];
}

}  // namespace String

namespace Hash {

bool DigestEquals(const uint8_t* a, const uint8_t* b) {
    return std::memcmp(a, b, kMD5DigestSize) == 0;
}

bool DigestDiffers(const uint8_t* a, const uint8_t* b) {
    return !DigestEquals(a, b);
}

bool DigestFromHex(uint8_t digest[kMD5DigestSize], const char* text) {
    // Looking at no more than 33 characters is enough to tell 32 from a longer text.
    if (!text || strnlen(text, 2 * kMD5DigestSize + 1) != 2 * kMD5DigestSize) {
        return false;
    }
    // Parsing into a local copy keeps the caller's digest unchanged when a later character is bad.
    uint8_t parsed[kMD5DigestSize];
    for (size_t i = 0; i < kMD5DigestSize; ++i) {
        int high = String::HexValue(text[2 * i]);
        int low = String::HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // "A7" gives 10 << 4 | 7 = 167, or 0xA7.
        parsed[i] = static_cast<uint8_t>(high << 4 | low);
    }
    std::memcpy(digest, parsed, sizeof parsed);
    return true;
}

}  // namespace Hash
