// Arbitrary streams through the explode decoder, handed over in pieces of a size taken from the
// input. Input: 2 bytes of capacity, 1 byte of piece size, then the stream.
#include <cstring>

#include "fuzz/FuzzInput.h"
#include "packages/tarnok/Explode.h"

namespace {

struct Pieces {
    const std::vector<uint8_t>* stream;
    size_t position;
    size_t piece;
};

uint32_t NextPiece(void* context, const uint8_t** data) {
    auto* pieces = static_cast<Pieces*>(context);
    const size_t left = pieces->stream->size() - pieces->position;
    const size_t size = left < pieces->piece ? left : pieces->piece;
    *data = pieces->stream->data() + pieces->position;
    pieces->position += size;
    return uint32_t(size);
}

bool Discard(void*, const uint8_t*, uint32_t size) {
    return size <= 4096;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const uint32_t capacity = input.Uint16();
    const size_t piece = input.Byte() + 1;
    const std::vector<uint8_t> stream = input.Rest();
    std::vector<uint8_t> out(capacity);
    uint32_t produced = capacity;
    if (KCompExplodeDecompress(out.data(), &produced, stream.data(), uint32_t(stream.size())) && produced > capacity)
        __builtin_trap();
    // The streaming form stops by itself even without an output limit.
    Pieces pieces{&stream, 0, piece};
    ExplodeDecompress(NextPiece, &pieces, Discard, nullptr);
    return 0;
}
