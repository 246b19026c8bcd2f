// CRC-32 and Adler-32 are zlib's own, so stored checksums match what zlib computes elsewhere.
#include <zlib.h>

#include "System/Hash/Hash.h"

namespace Hash {

uint32_t CRC32(const void* data, size_t length, uint32_t seed) {
    if (!data) {
        return 0;
    }
    return uint32_t(crc32_z(seed, static_cast<const Bytef*>(data), length));
}

uint32_t Adler32(const void* data, size_t length, uint32_t seed) {
    return uint32_t(adler32_z(seed, static_cast<const Bytef*>(data), length));
}

}  // namespace Hash
