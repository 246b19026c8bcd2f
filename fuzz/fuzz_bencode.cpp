// Arbitrary bytes as a bencoded value (a tracker reply, a torrent). Nothing may crash, leak or
// read past the input; every value that decodes must come back unchanged through its canonical
// encoding.
#include <cstdlib>
#include <string>
#include <vector>

#include "BitTorrent/Bencode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> input(data, data + size);  // exactly sized, so a read past it is caught
    size_t position = 0;
    BencodeValue value = Bencode::Decode(input.data(), position, input.size());
    if (value.GetType() == BencodeType::None) {
        return 0;
    }
    if (position > input.size()) {
        std::abort();
    }
    std::string encoded = value.Encode();
    size_t again = 0;
    BencodeValue decoded = Bencode::Decode(encoded.data(), again, encoded.size());
    if (again != encoded.size() || decoded.Encode() != encoded) {
        std::abort();
    }
    return 0;
}
