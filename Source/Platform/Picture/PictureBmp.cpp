// BMP files: the core (12-byte) and the 40- to 124-byte info headers, 1, 4, 8, 16, 24 and 32
// bits a pixel, uncompressed or with bit-field masks; rows bottom-up or top-down.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/Picture/PictureLoader.h"

namespace {

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

// Bytes are put together one by one, lowest first, as BMP files store them, so p needs no
// alignment and the host's byte order does not matter.
uint32_t Read16(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8);
}
uint32_t Read32(const uint8_t* p) {
    return Read16(p) | (Read16(p + 2) << 16);
}

// One colour channel of a bit-field mask, scaled to 0..255 so that its largest value is 255 (a
// 5-bit 31 gives 255, not 248: white stays white and keys on white still match).
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    uint32_t max = 0;

    explicit Channel(uint32_t m) : mask(m) {
        if (!mask)
            return;
        // The mask is not zero here, so the loop ends at its lowest set bit. 0x7C00 gives shift 10
        // and max 31.
        while (!((mask >> shift) & 1u))
            ++shift;
        max = mask >> shift;
    }
    uint32_t Of(uint32_t value) const {
        // A channel without a mask gives 0; the division below would otherwise be by zero.
        if (!max)
            return 0;
        const uint32_t v = (value & mask) >> shift;
        // Adding half of max rounds to the nearest step: a 5-bit 16 gives (16 * 255 + 15) / 31 =
        // 132. The product is taken in 64 bits because a wide mask times 255 can exceed 32.
        return uint32_t((uint64_t(v) * 255 + max / 2) / max);
    }
};

struct Header {
    // Sides are kept in 64 bits so that negating the lowest 32-bit height and multiplying width by
    // height cannot overflow.
    int64_t width = 0;
    int64_t height = 0;
    bool topDown = false;
    uint32_t bits = 0;
    uint32_t compression = kBiRgb;
    uint32_t colours = 0;
    uint32_t masks[3] = {0, 0, 0};
    size_t paletteAt = 0;
    size_t paletteEntry = 4;
};

bool ReadHeader(const uint8_t* bytes, size_t size, Header* header) {
    // 26 bytes are the file header and the smallest info header, so the size field read next is
    // sure to be there, and size - 14 below cannot wrap.
    if (size < 14 + 12 || bytes[0] != 'B' || bytes[1] != 'M')
        return false;
    const uint32_t infoSize = Read32(bytes + 14);
    const uint8_t* info = bytes + 14;
    if (infoSize < 12 || infoSize > size - 14)
        return false;
    // The 12-byte header has unsigned 16-bit sides and 3-byte palette entries. It has no
    // compression or colour count, so those keep their defaults.
    if (infoSize == 12) {
        header->width = Read16(info + 4);
        header->height = Read16(info + 6);
        header->bits = Read16(info + 10);
        header->paletteEntry = 3;
    } else {
        // Sizes from 13 to 39 are refused because the fields below reach 36 bytes into the header.
        if (infoSize < 40)
            return false;
        header->width = int32_t(Read32(info + 4));
        header->height = int32_t(Read32(info + 8));
        header->bits = Read16(info + 14);
        header->compression = Read32(info + 16);
        header->colours = Read32(info + 32);
    }
    header->paletteAt = 14 + infoSize;
    // A negative height means that the rows are stored from the top. A negative width has no such
    // meaning and is left for CheckHeader to refuse.
    if (header->height < 0) {
        header->topDown = true;
        header->height = -header->height;
    }
    if (header->compression == kBiBitfields) {
        // The masks follow a 40-byte header, and are part of the larger ones.
        const size_t at = 14 + 40;
        if (size < at + 12)
            return false;
        for (int i = 0; i < 3; ++i)
            header->masks[i] = Read32(bytes + at + 4 * i);
        // After a 40-byte header the masks push the palette from byte 54 to 66; a larger header
        // already counts them in its own size.
        if (infoSize == 40)
            header->paletteAt += 12;
    } else if (header->bits == 16) {
        header->masks[0] = 0x7C00;
        header->masks[1] = 0x03E0;
        header->masks[2] = 0x001F;
    } else if (header->bits == 32) {
        header->masks[0] = 0xFF0000;
        header->masks[1] = 0x00FF00;
        header->masks[2] = 0x0000FF;
    }
    return true;
}

// DecodeBmp works out its stride and buffer sizes only after this has passed, so they start from
// positive sides and a bounded pixel count.
bool CheckHeader(const Header& h) {
    if (h.width <= 0 || h.height <= 0 || h.width * h.height > Platform::kMaxPicturePixels)
        return false;
    switch (h.bits) {
    case 1:
    case 4:
    case 8:
    case 24:
        return h.compression == kBiRgb;
    case 16:
    case 32:
        return h.compression == kBiRgb || h.compression == kBiBitfields;
    default:
        return false;
    }
}

}  // namespace

bool Platform::DecodeBmp(const uint8_t* bytes, size_t size, Picture* picture) {
    Header h;
    // The order matters: ReadHeader fills h before CheckHeader judges it. The caller's picture is
    // not touched until the checks here and below have passed.
    if (!bytes || !picture || !ReadHeader(bytes, size, &h) || !CheckHeader(h))
        return false;
    const size_t dataAt = Read32(bytes + 10);
    // Rows are padded to whole 4-byte words: 3 pixels of 24 bits are 72 bits, (72 + 31) / 32 = 3
    // words, so 12 bytes.
    const size_t stride = size_t((h.width * h.bits + 31) / 32) * 4;
    // dataAt is compared first so that size - dataAt cannot wrap.
    if (dataAt > size || stride * size_t(h.height) > size - dataAt)
        return false;

    std::vector<uint32_t> palette;
    if (h.bits <= 8) {
        // A colour count of 0, or one too large for the depth, means the full table: at 8 bits a
        // count of 16 gives 16 entries, and 0 gives 256.
        const size_t count = h.colours && h.colours < (1u << h.bits) ? h.colours : (size_t(1) << h.bits);
        // A palette cut short by the pixel data keeps what it has; missing entries are black.
        const size_t room = dataAt > h.paletteAt ? (dataAt - h.paletteAt) / h.paletteEntry : 0;
        // The table has its full size whatever the file holds, so an index taken from the pixel
        // data stays inside it.
        palette.assign(size_t(1) << h.bits, 0);
        for (size_t i = 0; i < std::min(count, room); ++i) {
            const uint8_t* entry = bytes + h.paletteAt + i * h.paletteEntry;
            palette[i] = (uint32_t(entry[2]) << 16) | (uint32_t(entry[1]) << 8) | entry[0];
        }
    }
    const Channel red(h.masks[0]), green(h.masks[1]), blue(h.masks[2]);

    picture->width = int32_t(h.width);
    picture->height = int32_t(h.height);
    picture->pixels.assign(size_t(h.width) * size_t(h.height), 0);
    for (int64_t y = 0; y < h.height; ++y) {
        // Output rows run from the top, so a bottom-up file is read backwards: with height 3, row
        // 0 comes from stored row 2.
        const uint8_t* row = bytes + dataAt + stride * size_t(h.topDown ? y : h.height - 1 - y);
        uint32_t* out = picture->pixels.data() + size_t(y) * size_t(h.width);
        for (int64_t x = 0; x < h.width; ++x) {
            uint32_t pixel = 0;
            switch (h.bits) {
            case 1:
            case 4:
            case 8: {
                const size_t bit = size_t(x) * h.bits;
                // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 1 starts
                // at bit 4 and shifts by 8 - 4 - 4 = 0, which takes the low half.
                const uint32_t index = (row[bit / 8] >> (8 - h.bits - bit % 8)) & ((1u << h.bits) - 1);
                pixel = palette[index];
                break;
            }
            case 24:
                pixel = (uint32_t(row[3 * x + 2]) << 16) | (uint32_t(row[3 * x + 1]) << 8) | row[3 * x];
                break;
            default: {
                const uint32_t value = h.bits == 16 ? Read16(row + 2 * x) : Read32(row + 4 * x);
                pixel = (red.Of(value) << 16) | (green.Of(value) << 8) | blue.Of(value);
                break;
            }
            }
            out[x] = pixel;
        }
    }
    return true;
}
