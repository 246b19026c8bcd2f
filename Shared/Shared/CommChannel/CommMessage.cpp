/*
 * Turns a message header into its 52 wire bytes and back, and reads whole messages from a
 * ByteSource. Values are split and joined by shifts, so the result does not depend on the host's
 * byte order. ReadMessage goes strictly forward through count, header, second count and payload,
 * checks each before reading on, and stops at the first failure. A refusal leaves the payload
 * vector empty; on success header.payload points into that vector, so it holds only until the
 * vector changes.
 */
#include "Shared/CommChannel/CommMessage.h"

#include <algorithm>
#include <cstring>

namespace {

// Offsets of the wire header.
constexpr size_t kOffsetByteOrder = 0;
constexpr size_t kOffsetFlags = 1;
// Bytes 2 and 3, and 6 and 7 behind the code, belong to no field; EncodeHeader's memset sends them
// as 0.
constexpr size_t kOffsetCode = 4;
constexpr size_t kOffsetWords = 8;
// The seven words of 4 bytes fill 8 to 35.
constexpr size_t kOffsetId = 36;
constexpr size_t kOffsetConnection = 40;
constexpr size_t kOffsetPayloadLength = 44;
constexpr size_t kOffsetPayloadAddress = 48;

// A payload grows by at most this much per read, so memory follows the bytes that arrived.
constexpr uint32_t kPayloadStep = 65536;

void Put16(uint8_t* wire, size_t offset, uint16_t value) {
    wire[offset] = uint8_t(value);
    wire[offset + 1] = uint8_t(value >> 8);
}

void Put32(uint8_t* wire, size_t offset, uint32_t value) {
    // Lowest byte first: 52 becomes 34 00 00 00 in hexadecimal.
    for (int i = 0; i < 4; ++i) {
        wire[offset + i] = uint8_t(value >> (8 * i));
    }
}

uint16_t Get16(const uint8_t* wire, size_t offset) {
    return uint16_t(wire[offset] | wire[offset + 1] << 8);
}

uint32_t Get32(const uint8_t* wire, size_t offset) {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(wire[offset]) | uint32_t(wire[offset + 1]) << 8 | uint32_t(wire[offset + 2]) << 16 |
           uint32_t(wire[offset + 3]) << 24;
}

bool Fail(const char** reason, const char* text) {
    *reason = text;
    return false;
}

bool ReadCount(CommChannel::ByteSource& source, uint32_t& count) {
    uint8_t bytes[4];
    if (!source.Read(bytes, sizeof(bytes))) {
        return false;
    }
    count = Get32(bytes, 0);
    return true;
}

bool ReadPayload(CommChannel::ByteSource& source, uint32_t length, std::vector<uint8_t>& payload) {
    payload.clear();
    while (payload.size() < length) {
        // A length of 100000 is read as 65536 and then 34464 bytes. The resize may move the
        // buffer, so its address is taken afresh in each round.
        const size_t done = payload.size();
        const uint32_t step = std::min<uint32_t>(kPayloadStep, uint32_t(length - done));
        payload.resize(done + step);
        if (!source.Read(payload.data() + done, step)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* const CommChannel::kReasonClosed = "connection closed or failed before a header";

void CommChannel::EncodeHeader(const CommMessageHeader& header, uint8_t* wire) {
    std::memset(wire, 0, kHeaderSize);
    wire[kOffsetByteOrder] = header.byteOrder;
    wire[kOffsetFlags] = header.flags;
    Put16(wire, kOffsetCode, header.code);
    for (int i = 0; i < kArgumentWords; ++i) {
        Put32(wire, kOffsetWords + 4 * i, header.words[i]);
    }
    Put32(wire, kOffsetId, header.id);
    Put32(wire, kOffsetConnection, 0);
    Put32(wire, kOffsetPayloadLength, header.payloadLength);
    Put32(wire, kOffsetPayloadAddress, 0);
}

bool CommChannel::DecodeHeader(const uint8_t* wire, CommMessageHeader& header, const char** reason) {
    std::memset(&header, 0, sizeof(header));
    header.byteOrder = wire[kOffsetByteOrder];
    header.flags = wire[kOffsetFlags];
    header.code = Get16(wire, kOffsetCode);
    for (int i = 0; i < kArgumentWords; ++i) {
        header.words[i] = Get32(wire, kOffsetWords + 4 * i);
    }
    header.id = Get32(wire, kOffsetId);
    header.connection = INVALID_SOCKET;
    header.payloadLength = Get32(wire, kOffsetPayloadLength);
    header.payload = nullptr;
    // The fields are already filled when this refuses, so the header is to be used only after
    // true.
    if (header.payloadLength >= kMaxPayloadLength) {
        return Fail(reason, "payload length of 10 MiB or more");
    }
    return true;
}

bool CommChannel::ReadMessage(ByteSource& source, CommMessageHeader& header, std::vector<uint8_t>& payload,
                              const char** reason) {
    payload.clear();
    uint32_t count = 0;
    // ReadCount does not tell how many of its four bytes came, so a break within this first count
    // gives kReasonClosed too.
    if (!ReadCount(source, count)) {
        return Fail(reason, kReasonClosed);
    }
    if (count != kHeaderSize) {
        return Fail(reason, "header frame is not 52 bytes");
    }
    uint8_t wire[kHeaderSize];
    if (!source.Read(wire, kHeaderSize)) {
        return Fail(reason, "connection closed or failed inside a header");
    }
    if (!DecodeHeader(wire, header, reason)) {
        return false;
    }
    if (header.payloadLength == 0) {
        if (header.code == kCodeStatusText) {
            return Fail(reason, "status text without its terminating zero byte");
        }
        return true;
    }
    if (!ReadCount(source, count)) {
        return Fail(reason, "connection closed or failed before a payload");
    }
    // The length is stated twice, by the header and by the frame. Demanding equality also keeps
    // count below kMaxPayloadLength, which DecodeHeader has checked for the header's value.
    if (count != header.payloadLength) {
        return Fail(reason, "payload frame length differs from the header's");
    }
    if (!ReadPayload(source, count, payload)) {
        payload.clear();
        return Fail(reason, "connection closed or failed inside a payload");
    }
    // Length 0 has returned above, so the payload has a last byte to look at.
    if (header.code == kCodeStatusText && payload.back() != 0) {
        payload.clear();
        return Fail(reason, "status text without its terminating zero byte");
    }
    header.payload = payload.data();
    return true;
}
