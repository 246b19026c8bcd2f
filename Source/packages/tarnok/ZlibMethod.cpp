// The zlib method (0x02). Sectors come whole, so libdeflate codes them: it reads and writes the
// same zlib streams as zlib, at a multiple of its speed. Each thread keeps its coders until it ends.
#include <libdeflate.h>

#include <algorithm>

#include "packages/tarnok/CompressionMethods.h"

namespace {

int LevelOf(uint8_t parameter) {
    if (parameter == 1)
        return 9;
    if (parameter == 2)
        return 1;
    return 6;  // zlib's default level
}

class Coders {
public:
    ~Coders() {
        libdeflate_free_decompressor(decompressor_);
        for (libdeflate_compressor* compressor : compressors_)
            libdeflate_free_compressor(compressor);
    }

    libdeflate_decompressor* Decompressor() {
        if (decompressor_ == nullptr)
            decompressor_ = libdeflate_alloc_decompressor();
        return decompressor_;
    }

    libdeflate_compressor* Compressor(int level) {
        libdeflate_compressor*& compressor = compressors_[level == 1 ? 0 : level == 6 ? 1 : 2];
        if (compressor == nullptr)
            compressor = libdeflate_alloc_compressor(level);
        return compressor;
    }

private:
    libdeflate_decompressor* decompressor_ = nullptr;
    libdeflate_compressor* compressors_[3] = {};  // levels 1, 6 and 9
};

Coders& ThreadCoders() {
    thread_local Coders coders;
    return coders;
}

// The two header bytes zlib's deflate writes. libdeflate always declares the 32 KiB window, but
// no distance in a sector reaches back past the sector's start, so the smaller window zlib would
// declare holds as well, and readers that size their window from the header keep working.
void WriteZlibHeader(uint8_t* out, uint32_t inSize, int level) {
    const int bits = std::max(KCompZlibWindowBits(inSize), 9);  // zlib's deflate has no 256-byte window
    const unsigned levelBits = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    unsigned header = (8u | unsigned(bits - 8) << 4) << 8 | levelBits << 6;
    header += 31 - header % 31;
    out[0] = uint8_t(header >> 8);
    out[1] = uint8_t(header);
}

}  // namespace

int KCompZlibWindowBits(uint32_t inSize) {
    int bits = 8;
    while (bits < 15 && inSize > (1u << bits))
        ++bits;
    return bits;
}

bool KCompZlibDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    libdeflate_decompressor* decompressor = ThreadCoders().Decompressor();
    size_t produced = 0;
    if (decompressor == nullptr ||
        libdeflate_zlib_decompress(decompressor, in, inSize, out, *outSize, &produced) != LIBDEFLATE_SUCCESS)
        return false;
    *outSize = uint32_t(produced);
    return true;
}

bool KCompZlibCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t*, uint8_t parameter) {
    const int level = LevelOf(parameter);
    libdeflate_compressor* compressor = ThreadCoders().Compressor(level);
    if (compressor == nullptr)
        return false;
    const size_t produced = libdeflate_zlib_compress(compressor, in, inSize, out, *outSize);
    if (produced == 0)
        return false;
    WriteZlibHeader(static_cast<uint8_t*>(out), inSize, level);
    *outSize = uint32_t(produced);
    return true;
}
