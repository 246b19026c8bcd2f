/*
 * Builds and parses the bytes exchanged with a peer, keeping no state between calls. The encoders
 * return finished strings, most of them starting with Header. On the way in, ReadFrame settles the
 * length prefix and Decode then checks the payload by message type, filling a Message or its error
 * text. Lengths on the wire count the id byte but not the four prefix bytes.
 */
#include "Swarm/PeerWire.h"

#include <cstring>

namespace Downloader {

namespace PeerWire {

namespace {

const char kProtocol[] = "BitTorrent protocol";

void PutU32(std::string& out, uint32_t value) {
    out.push_back(char(value >> 24));
    out.push_back(char(value >> 16));
    out.push_back(char(value >> 8));
    out.push_back(char(value));
}

// The casts come before the shifts because a byte of 128 or more shifted left by 24 would not fit
// a signed int.
uint32_t GetU32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

std::string Header(uint32_t length, MessageId id) {
    std::string out;
    PutU32(out, length);
    out.push_back(char(id));
    return out;
}

FrameResult Violation(Message& message, std::string text) {
    message.error = std::move(text);
    return FrameResult::kViolation;
}

// A fixed-size message with piece index, begin and length (request, cancel).
FrameResult ReadTriple(const uint8_t* payload, uint32_t length, uint32_t pieceCount, const char* sizeError,
                       const char* indexError, Message& message) {
    // length still counts the id byte, although payload starts after it: 1 + 3 * 4 = 13. The check
    // must precede the reads, which rely on those 12 bytes being there.
    if (length != 13)
        return Violation(message, std::string(sizeError) + std::to_string(length));
    message.index = GetU32(payload);
    if (message.index >= pieceCount)
        return Violation(message, std::string(indexError) + std::to_string(message.index));
    message.begin = GetU32(payload + 4);
    message.length = GetU32(payload + 8);
    return FrameResult::kMessage;
}

// Needs length >= 1, since the id byte is read at once; ReadFrame returns for length 0 before
// calling this.
FrameResult Decode(const uint8_t* payload, uint32_t length, uint32_t pieceCount, Message& message) {
    // The enum is based on uint8_t, so any byte is a valid value to hold; an unknown one matches
    // no case and ends in the violation at the bottom.
    message.id = MessageId(payload[0]);
    const uint8_t* body = payload + 1;
    switch (message.id) {
    case MessageId::kChoke:
    case MessageId::kUnchoke:
    case MessageId::kInterested:
    case MessageId::kNotInterested:
        return FrameResult::kMessage;
    case MessageId::kHave:
        if (length != 5)
            return Violation(message, "Invalid size for a have msg:" + std::to_string(length));
        message.index = GetU32(body);
        if (message.index >= pieceCount)
            return Violation(message, "peer sent a HAVE for a piece > numPieces!");
        return FrameResult::kMessage;
    case MessageId::kBitfield:
        // Ten pieces need two bytes: with length 2 there is one, and 8 < 10 is a violation. A
        // longer bitfield than needed passes. The 64-bit product cannot wrap.
        if (uint64_t(length - 1) * 8 < pieceCount)
            return Violation(message, "bitfield received was too small!");
        message.bitfield = Bitfield::FromBytes(body, pieceCount);
        return FrameResult::kMessage;
    case MessageId::kRequest:
        return ReadTriple(body, length, pieceCount,
                          "Invalid size for a request msg:", "Request asked for piece > numPieces:", message);
    case MessageId::kCancel:
        return ReadTriple(body, length, pieceCount,
                          "Invalid size for a cancel msg:", "Cancel index > numPieces:", message);
    case MessageId::kPiece:
        // Nine bytes are the id, index and begin, so a piece message must carry at least one byte
        // of data.
        if (length <= 9)
            return Violation(message, "Invalid size for a piece msg:" + std::to_string(length));
        message.index = GetU32(body);
        message.begin = GetU32(body + 4);
        // Points into the caller's buffer without copying, so the block must be used before that
        // buffer is changed or freed.
        message.block = body + 8;
        message.blockLength = length - 9;
        if (message.index >= pieceCount)
            return Violation(message, "Piece msg index > numPieces:" + std::to_string(message.index));
        return FrameResult::kMessage;
    }
    return Violation(message, "got unknown message");
}

}  // namespace

std::string EncodeHandshake(const std::string& infoHash, const std::string& peerId) {
    std::string out;
    out.push_back(char(19));
    // The explicit 19 leaves out the array's terminating zero.
    out.append(kProtocol, 19);
    out.append(8, '\0');
    out.append(infoHash, 0, 20);
    out.append(peerId, 0, 20);
    // The parts add up to 1 + 19 + 8 + 20 + 20 = 68; a shorter peerId is padded with zeros.
    out.resize(kHandshakeLength, '\0');
    return out;
}

std::string EncodeKeepAlive() {
    return std::string(4, '\0');
}

std::string EncodeSimple(MessageId id) {
    return Header(1, id);
}

std::string EncodeHave(uint32_t index) {
    std::string out = Header(5, MessageId::kHave);
    PutU32(out, index);
    return out;
}

std::string EncodeBitfield(const Bitfield& bitfield) {
    const std::vector<uint8_t>& bytes = bitfield.Bytes();
    std::string out = Header(uint32_t(1 + bytes.size()), MessageId::kBitfield);
    out.append(bytes.begin(), bytes.end());
    return out;
}

std::string EncodeRequest(MessageId id, uint32_t index, uint32_t begin, uint32_t length) {
    std::string out = Header(13, id);
    PutU32(out, index);
    PutU32(out, begin);
    PutU32(out, length);
    return out;
}

// The length announces the block that the caller sends next: for 16384 bytes of data it is 16393,
// though only 13 bytes are returned here.
std::string EncodePieceHeader(uint32_t index, uint32_t begin, uint32_t dataLength) {
    std::string out = Header(9 + dataLength, MessageId::kPiece);
    PutU32(out, index);
    PutU32(out, begin);
    return out;
}

HandshakeResult CheckHandshake(const uint8_t* data, size_t size, const std::string& infoHash, std::string& peerId) {
    if (size < kHandshakeLength)
        return HandshakeResult::kIncomplete;
    // The info hash starts at 1 + 19 + 8 = 28 and the peer id at 28 + 20 = 48. Checking infoHash's
    // size first keeps memcmp from reading past its end.
    if (data[0] != 19 || infoHash.size() != 20 || std::memcmp(data + 28, infoHash.data(), 20) != 0)
        return HandshakeResult::kInvalid;
    peerId.assign(reinterpret_cast<const char*>(data + 48), 20);
    return HandshakeResult::kValid;
}

FrameResult ReadFrame(const uint8_t* data, size_t size, uint32_t maxLength, uint32_t pieceCount, Message& message) {
    message = Message();
    if (size < 4)
        return FrameResult::kNeedMore;
    const uint32_t length = GetU32(data);
    if (length > maxLength)
        return Violation(message, "peer trying to send too much data:" + std::to_string(length));
    // Subtracting from size cannot wrap after the check above, whereas adding 4 to a 32-bit length
    // could.
    if (size - 4 < length)
        return FrameResult::kNeedMore;
    // Set before decoding, so the caller can skip the whole frame, including payload bytes that
    // Decode did not look at. It stays 0 when more input is needed.
    message.consumed = 4 + size_t(length);
    if (length == 0)
        return FrameResult::kKeepAlive;
    return Decode(data + 4, length, pieceCount, message);
}

}  // namespace PeerWire

}  // namespace Downloader
