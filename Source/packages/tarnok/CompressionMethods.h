#pragma once
// The method routines behind the dispatcher, callable on their own (the contract is the one of
// KCompDecompressRoutine and KCompCompressRoutine in Compression.h).
#include <cstdint>

// Sparse (0x20): a 4-byte big-endian output size, then control bytes: c with bit 0x80 is
// followed by (c & 0x7F) + 1 literal bytes, c without it stands for (c & 0x7F) + 3 zero bytes.
bool KCompSparseDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
bool KCompSparseCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t* extra,
                         uint8_t parameter);

// zlib (0x02): one zlib stream with its header and Adler-32 trailer.
bool KCompZlibDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
bool KCompZlibCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t* extra,
                       uint8_t parameter);
// The deflate window for a sector of this size: 8 up to 256 bytes ... 15 above 16,384.
int KCompZlibWindowBits(uint32_t inSize);

// bzip2 (0x10): one bzip2 stream, compressed with 900,000-byte blocks and work factor 30.
bool KCompBzip2Decompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
bool KCompBzip2Compress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t* extra,
                        uint8_t parameter);

// LZMA (0x12): a 0 byte, the 5 property bytes, the 8-byte little-endian size, the LZMA stream.
bool KCompLzmaDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
bool KCompLzmaCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t* extra,
                       uint8_t parameter);
// The dictionary the encoder uses: the smallest power of two above the size, at most 2^26.
uint32_t KCompLzmaDictionarySize(uint32_t inSize);

// The compression side of 0x08: never shrinks a sector, so the sector is stored.
bool KCompStoreCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t* extra,
                        uint8_t parameter);

// Huffman (0x01), ADPCM (0x40 one channel, 0x80 two) and explode (0x08) decode only; they are
// declared in Huffman.h, Adpcm.h and Explode.h.
