/*
 * Sets libpng's limits on a read structure and, apart from that, walks a PNG's chunk lengths in
 * memory, so that they can be compared with the real size without libpng.
 */
#include "Platform/Picture/PngLimits.h"

namespace {

constexpr size_t kSignatureSize = 8;
constexpr size_t kChunkHeaderSize = 8;  // length, type
constexpr size_t kChunkCrcSize = 4;

uint32_t BigEndian32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

}  // namespace

void Platform::LimitPngReading(png_structp png) {
    png_set_user_limits(png, kMaxPngSide, kMaxPngSide);
    png_set_chunk_malloc_max(png, kMaxPngChunkBytes);
    png_set_chunk_cache_max(png, kMaxPngCachedChunks);
    // The order matters: this call drops ancillary chunks as a group, and the second gives the two
    // named ones back.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    static const png_byte kColourChunks[] = {'g', 'A', 'M', 'A', 0, 's', 'R', 'G', 'B', 0};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_AS_DEFAULT, kColourChunks, 2);
}

bool Platform::PngChunkOverruns(const uint8_t* bytes, size_t size) {
    size_t at = kSignatureSize;
    while (size >= kChunkHeaderSize && at <= size - kChunkHeaderSize) {
        const uint32_t length = BigEndian32(bytes + at);
        const uint8_t* type = bytes + at + 4;
        at += kChunkHeaderSize;
        // Testing length first keeps the second subtraction from wrapping. With 10 bytes left, a
        // length of 8 leaves 2 for the 4-byte check value and overruns.
        if (length > size - at || kChunkCrcSize > size - at - length)
            return true;
        at += length + kChunkCrcSize;
        if (type[0] == 'I' && type[1] == 'E' && type[2] == 'N' && type[3] == 'D')
            return false;
    }
    return false;
}
