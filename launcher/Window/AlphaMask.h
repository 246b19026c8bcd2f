#pragma once
// A 32-bit picture with its transparency made from a colour picture and a grey mask: black in
// the mask is opaque, white transparent, and the colours are premultiplied.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Gdi/Gdi.h"

namespace AlphaMask {

// Pixel rows as a DIB holds them, top row first: 16 bits (x-5-5-5), 24 bits (B, G, R) or 32 bits
// (B, G, R and a filler byte).
struct Rows {
    int width = 0;
    int height = 0;
    int bitsPerPixel = 0;
    const uint8_t* top = nullptr;
    ptrdiff_t stride = 0;  // bytes from one row to the next
};

// A 5-bit channel as 8 bits, 31 giving 255.
inline uint8_t Scale5(unsigned v) {
    return uint8_t((v & 31u) * 255u / 31u);
}

// 0xAARRGGBB words, top row first; false for a colour picture of other than 16, 24 or 32 bits.
// A mask of another size or depth is left out (the picture stays opaque).
bool Combine(const Rows& colour, const Rows* mask, std::vector<uint32_t>& out);

}  // namespace AlphaMask

// A new 32-bit DIB section (the caller's), or null: the colour bitmap must be a DIB section
// without an alpha channel of its own (one filler byte in every pixel); the mask, when given and usable,
// makes the transparency. Both inputs stay the caller's.
HBITMAP CombineAlphaMask(HBITMAP colour, HBITMAP mask);
