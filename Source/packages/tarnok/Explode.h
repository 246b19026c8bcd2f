#pragma once
// The explode method (0x08): data in the implode format of the PKWARE Data Compression Library,
// decoded only. Two header bytes (literal coding 0 or 1; dictionary code 4, 5 or 6 for a window
// of 1,024, 2,048 or 4,096 bytes), then a little-endian bit stream of Shannon-Fano coded
// literals, lengths and distances that ends with the end-of-stream length code.
#include <cstdint>

// Hands over the next piece of input and its size; 0 when there is no more.
using ExplodeInput = uint32_t (*)(void* context, const uint8_t** data);
// Takes one flushed piece of output; false refuses it and ends decoding.
using ExplodeOutput = bool (*)(void* context, const uint8_t* data, uint32_t size);

enum ExplodeResult : int {
    kExplodeOk = 0,
    kExplodeOutputRefused = 1,
    kExplodeInputEnded = 2,
    kExplodeBadLiteralCoding = -1,
    kExplodeBadDictionary = -2,
    kExplodeDistanceTooFar = -3,  // reaches before the first byte produced
};

// Output is flushed in pieces of at most 4,096 bytes.
int ExplodeDecompress(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext);

// The method routine: succeeds only when the stream decodes to its end code within outSize
// bytes; outSize is then the bytes produced.
bool KCompExplodeDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);

// The sectors of a member imploded as a whole (no method byte): a sector whose stored size
// equals its expected size (outSize) is copied, any other is exploded.
bool KCompExplodeSectorDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
