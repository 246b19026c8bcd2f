// Arbitrary payloads through the Huffman decoder. Input: 2 bytes of capacity, then the payload.
#include "fuzz/FuzzInput.h"
#include "packages/tarnok/Huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint32_t capacity = input.Uint16();
    std::vector<uint8_t> payload = input.Rest();
    std::vector<uint8_t> out(capacity);
    uint32_t produced = capacity;
    if (KCompHuffmanDecompress(out.data(), &produced, payload.data(), uint32_t(payload.size())) && produced > capacity)
        __builtin_trap();
    return 0;
}
