#pragma once
// The Huffman method (0x01): an adaptive Huffman code over byte values, decoded only. The first
// byte names one of nine weight tables; the tree built from it decodes the rest of the payload,
// a little-endian bit stream. Symbol 0x100 ends the stream; 0x101 is followed by 8 bits of a byte
// value the tree lacks. Table 0 keeps adapting the tree after every symbol.
#include <cstdint>

constexpr uint32_t kHuffmanTableCount = 9;
constexpr uint32_t kHuffmanEndSymbol = 0x100;
constexpr uint32_t kHuffmanNewValueSymbol = 0x101;
constexpr uint32_t kHuffmanSymbolCount = 0x102;

// The initial weights of a table: 0 leaves the byte value out of the tree.
const uint8_t* KCompHuffmanWeights(uint32_t type);

// Decodes at most outSize bytes and sets outSize to the bytes produced (it stops at symbol
// 0x100 or when the output is full). Fails for a table type above 8, a new byte value that the
// tree already holds, and input that ends before either stop.
bool KCompHuffmanDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize);
