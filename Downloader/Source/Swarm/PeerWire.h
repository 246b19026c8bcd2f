#pragma once
// The byte layer of the peer wire protocol (version 1.0, no extensions): the 68-byte handshake,
// the length-prefixed messages and their checks. The reader takes bytes as they were received and
// either asks for more, hands back one decoded message, or names the violation (the text the
// connection logs before it closes). Integers are big-endian on the wire.
#include <cstddef>
#include <cstdint>
#include <string>

#include "BitTorrent/PieceTypes.h"

namespace Downloader {

namespace PeerWire {

constexpr size_t kHandshakeLength = 68;
constexpr uint32_t kDefaultMaxMessageLength = 131072;

enum class MessageId : uint8_t {
    kChoke = 0,
    kUnchoke = 1,
    kInterested = 2,
    kNotInterested = 3,
    kHave = 4,
    kBitfield = 5,
    kRequest = 6,
    kPiece = 7,
    kCancel = 8,
};

// infoHash and peerId are 20 bytes each.
std::string EncodeHandshake(const std::string& infoHash, const std::string& peerId);
std::string EncodeKeepAlive();
// choke, unchoke, interested, not interested.
std::string EncodeSimple(MessageId id);
std::string EncodeHave(uint32_t index);
std::string EncodeBitfield(const Bitfield& bitfield);
// request or cancel.
std::string EncodeRequest(MessageId id, uint32_t index, uint32_t begin, uint32_t length);
// The 13 bytes in front of a block of dataLength bytes.
std::string EncodePieceHeader(uint32_t index, uint32_t begin, uint32_t dataLength);

enum class HandshakeResult { kIncomplete, kInvalid, kValid };

// Only the length byte and the info hash are checked: the protocol string and reserved bytes are
// taken as they come. On kValid, peerId holds the sender's 20 bytes.
HandshakeResult CheckHandshake(const uint8_t* data, size_t size, const std::string& infoHash, std::string& peerId);

enum class FrameResult {
    kNeedMore,   // not a whole message yet
    kKeepAlive,  // length 0, consumed
    kMessage,    // one message decoded
    kViolation,  // the connection must close; error holds the log line
};

struct Message {
    MessageId id = MessageId::kChoke;
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;             // request and cancel
    const uint8_t* block = nullptr;  // piece: the data, inside the reader's input
    uint32_t blockLength = 0;
    Bitfield bitfield;    // bitfield: decoded to the piece count
    size_t consumed = 0;  // bytes of the input this frame took (4 + length)
    std::string error;
};

// Reads the first frame of data. A length above maxLength is a violation before any of its
// payload has arrived, so a peer cannot make us buffer more than one maximal message.
FrameResult ReadFrame(const uint8_t* data, size_t size, uint32_t maxLength, uint32_t pieceCount, Message& message);

}  // namespace PeerWire

}  // namespace Downloader
