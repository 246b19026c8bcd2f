// The bzip2 method (0x10): buffer-to-buffer calls of libbz2.
#include <bzlib.h>

#include "packages/tarnok/CompressionMethods.h"

namespace {

constexpr int kBlockSize = 9;  // × 100,000 bytes
constexpr int kWorkFactor = 30;

}  // namespace

bool KCompBzip2Decompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    unsigned int produced = *outSize;
    if (BZ2_bzBuffToBuffDecompress(static_cast<char*>(out), &produced, static_cast<char*>(const_cast<void*>(in)),
                                   inSize, 0, 0) != BZ_OK)
        return false;
    *outSize = produced;
    return true;
}

bool KCompBzip2Compress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t*, uint8_t) {
    unsigned int produced = *outSize;
    // A full output buffer is an error too; outSize then stays at the capacity.
    if (BZ2_bzBuffToBuffCompress(static_cast<char*>(out), &produced, static_cast<char*>(const_cast<void*>(in)), inSize,
                                 kBlockSize, 0, kWorkFactor) != BZ_OK)
        return false;
    *outSize = produced;
    return true;
}
