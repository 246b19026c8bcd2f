#pragma once
// Sector compression of the archive library. A compressed sector whose stored size equals its
// expected size holds its bytes raw; otherwise byte 0 names the method (or a chain of two) and
// the rest is the payload of the last method applied.
//
//   byte  decompression                  compression
//   0x01  Huffman                        -
//   0x02  zlib                           zlib
//   0x08  explode                        accepted, never shrinks a sector
//   0x10  bzip2                          bzip2
//   0x12  LZMA                           LZMA
//   0x20  sparse                         sparse
//   0x22  zlib, then sparse              sparse, then zlib
//   0x30  bzip2, then sparse             sparse, then bzip2
//   0x40  ADPCM, one channel             -
//   0x41  Huffman, then ADPCM one        -
//   0x48  explode, then ADPCM one        -
//   0x80  ADPCM, two channels            -
//   0x81  Huffman, then ADPCM two        -
//   0x88  explode, then ADPCM two        -
//
// A method mask (16 bits) is a compression method byte in its low byte and a parameter for the
// compressor in its high byte (zlib: 1 level 9, 2 level 1, otherwise zlib's default level).
#include <cstdint>

namespace System_KComp {

// The method bytes of the table above.
enum Method : uint8_t {
    kHuffman = 0x01,
    kZlib = 0x02,
    kExplode = 0x08,
    kBzip2 = 0x10,
    kLzma = 0x12,
    kSparse = 0x20,
    kSparseZlib = 0x22,
    kSparseBzip2 = 0x30,
    kAdpcmMono = 0x40,
    kHuffmanAdpcmMono = 0x41,
    kExplodeAdpcmMono = 0x48,
    kAdpcmStereo = 0x80,
    kHuffmanAdpcmStereo = 0x81,
    kExplodeAdpcmStereo = 0x88,
};

// outSize holds the expected size on entry and the produced size on return. Input and output
// may be the same buffer. An unknown method byte adds the error record
// "System_KComp::Decompress - Unrecognized Compression Type" with the byte as its code.
bool Decompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);

// Tries every mask in list order on the sector and keeps the smallest result (a later mask wins
// a tie); a sector that nothing shrinks is stored raw. out must have room for inSize bytes and
// may be the input buffer. needsChecksum is set unless the result is zlib, bzip2 or LZMA, which
// carry their own check. Fails only for an unknown method byte in a mask (with the error record
// "System_KComp::Compress - Unrecognized Compression Type").
bool Compress(void* out, uint32_t* outSize, uint8_t* needsChecksum, const void* in, uint32_t inSize, uint32_t maskCount,
              const uint16_t* masks);

}  // namespace System_KComp

// The method routines. Decompression: outSize is the capacity on entry and the bytes produced
// on return. Compression: outSize is the capacity on entry; a routine reports failure by leaving
// it at or above that capacity.
using KCompDecompressRoutine = bool (*)(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
using KCompCompressRoutine = bool (*)(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t* extra,
                                      uint8_t parameter);

// Runs routines[0] and, when it is not null, routines[1] on its output; the last stage always
// writes into out. Each stage gets the caller's outSize as its capacity.
bool KCompDecompressChain(void* out, uint32_t* outSize, const void* in, uint32_t inSize,
                          const KCompDecompressRoutine routines[2]);
