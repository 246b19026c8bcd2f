#pragma once
// Small encoders for the decode-only methods, written for the tests from the format
// descriptions: they produce what an original compressor would, so that the decoders can be
// checked by round trips.
#include <cstdint>
#include <vector>

namespace CompressionTest {

using Bytes = std::vector<uint8_t>;

// Implode: literal coding 0 (plain bytes) or 1 (coded), dictionary code 4, 5 or 6. Greedy
// matching; with endCode false the end-of-stream code is left out.
Bytes Implode(const Bytes& data, uint8_t literalCoding, uint8_t dictionaryCode, bool endCode = true);

// Huffman: the payload of method 0x01 with the given weight table.
Bytes HuffmanEncode(const Bytes& data, uint8_t type);

// ADPCM: the payload of methods 0x40 (one channel) and 0x80 (two), samples interleaved.
// decoded receives the samples a correct decoder reconstructs (the code is lossy).
Bytes AdpcmEncode(const std::vector<int16_t>& samples, uint32_t channels, uint8_t shift, std::vector<int16_t>* decoded);

// Little-endian bit stream, least significant bit first.
class BitWriter {
public:
    void Put(uint32_t value, uint32_t count);     // value's low bits, lowest first
    void PutCode(uint32_t code, uint32_t count);  // code's bits, highest first
    Bytes Finish();

private:
    Bytes m_bytes;
    uint32_t m_buffer = 0;
    uint32_t m_count = 0;
};

}  // namespace CompressionTest
