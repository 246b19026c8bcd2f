// Arbitrary bytes as what a channel peer sends: message after message through the frame and
// header reader until it refuses one. Nothing may crash, leak, hang or allocate beyond what the
// input brings; every accepted header must come back unchanged from its own encoding.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Shared/CommChannel/CommMessage.h"

namespace {

class InputSource : public CommChannel::ByteSource {
public:
    InputSource(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool Read(void* buffer, uint32_t length) override {
        if (m_size - m_position < length) {
            return false;
        }
        std::memcpy(buffer, m_data + m_position, length);
        m_position += length;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

void CheckRoundTrip(const CommMessageHeader& header) {
    uint8_t wire[CommChannel::kHeaderSize];
    CommChannel::EncodeHeader(header, wire);
    CommMessageHeader again;
    const char* reason = nullptr;
    if (!CommChannel::DecodeHeader(wire, again, &reason) || again.code != header.code || again.flags != header.flags ||
        again.id != header.id || again.payloadLength != header.payloadLength ||
        std::memcmp(again.words, header.words, sizeof(header.words)) != 0) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputSource source(data, size);
    CommMessageHeader header;
    std::vector<uint8_t> payload;
    const char* reason = nullptr;
    while (CommChannel::ReadMessage(source, header, payload, &reason)) {
        if (header.payloadLength != payload.size() || (header.payloadLength > 0) != (header.payload != nullptr)) {
            std::abort();
        }
        CheckRoundTrip(header);
    }
    if (!reason) {
        std::abort();
    }
    return 0;
}
