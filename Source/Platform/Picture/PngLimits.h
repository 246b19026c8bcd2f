#pragma once
// What every PNG reader holds libpng to. A skin image, an icon or a page's picture needs neither
// text nor profiles, and none is wider or higher than kMaxPngSide nor holds more than
// kMaxPngPixels; a chunk that claims more bytes than the file has would otherwise be allocated
// (and cleared) whole before its read fails, and a few kilobytes of zero rows inflate to a
// gigabyte of pixels.
#include <png.h>

#include <cstddef>
#include <cstdint>

namespace Platform {

constexpr uint32_t kMaxPngSide = 16384;
constexpr uint64_t kMaxPngPixels = uint64_t(1) << 24;  // 4096 x 4096: 64 MiB as 32-bit pixels
// The most an ancillary chunk may take, inflated or not.
constexpr png_alloc_size_t kMaxPngChunkBytes = png_alloc_size_t(1) << 20;
constexpr png_uint_32 kMaxPngCachedChunks = 32;

// Sets those limits on a read structure and has it skip every ancillary chunk except gAMA and
// sRGB (tRNS is always read): skipped chunks are passed over without being held.
void LimitPngReading(png_structp png);

// True when one of the chunks after the 8 signature bytes, up to IEND, claims more data than
// the bytes that follow its header hold (its 4-byte check value included).
bool PngChunkOverruns(const uint8_t* bytes, size_t size);

}  // namespace Platform
