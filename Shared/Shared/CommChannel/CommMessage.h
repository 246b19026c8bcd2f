#pragma once
// The messages of the loopback channel between the launcher and the tools it runs hidden: the
// 52-byte wire header, the message codes, and the reader that turns a peer's frames into one
// checked message.
//
// On the wire a message is a header frame (a 32-bit little-endian count of 52, then the header)
// and, when the header's payload length is not 0, a payload frame of exactly that many bytes.
// Every multi-byte field travels little-endian. The header's connection and payload-address
// words are 32 bits on the wire and mean nothing to the receiver; in memory they hold the
// receiving socket and a real pointer.
//
// Nothing a peer sends is trusted: the reader accepts only frames of the sizes above, a payload
// length below kMaxPayloadLength, and a status text that ends with its zero byte. Anything else is
// refused with a reason, and the connection is to be closed.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Net/Winsock.h"

namespace CommChannel {

constexpr uint32_t kHeaderSize = 52;
// Payload lengths are below this (10 MiB).
constexpr uint32_t kMaxPayloadLength = 10485760;
constexpr int kArgumentWords = 7;

// Header flags.
constexpr uint8_t kFlagReplyExpected = 0x01;
constexpr uint8_t kFlagIsReply = 0x02;

// Message codes.
constexpr uint16_t kCodeHelloAnswer = 0x0000;
constexpr uint16_t kCodeHello = 0x7000;
constexpr uint16_t kCodeReply = 0x7001;
constexpr uint16_t kCodeRegister = 0x8001;
constexpr uint16_t kCodeComplete = 0x8002;  // also "end or cancel the run" from the launcher
constexpr uint16_t kCodeProgress = 0x8003;
constexpr uint16_t kCodeStatusText = 0x8004;
constexpr uint16_t kCodeToggleWindow = 0x8005;

// Reply status words.
constexpr int32_t kStatusAccepted = 0;
constexpr int32_t kStatusRefused = -1;

}  // namespace CommChannel

// One message in memory.
struct CommMessageHeader {
    uint8_t byteOrder;  // 1 when the sender is big-endian
    uint8_t flags;      // kFlagReplyExpected, kFlagIsReply
    uint16_t code;
    uint32_t words[CommChannel::kArgumentWords];
    uint32_t id;
    SOCKET connection;  // written by the receiver: the socket the message came in on
    uint32_t payloadLength;
    const void* payload;  // the sender's bytes, or the receiver's copy; valid as its owner says
};

namespace CommChannel {

// The 52 wire bytes of the header; the connection and payload-address words go out as 0.
void EncodeHeader(const CommMessageHeader& header, uint8_t* wire);
// The header of 52 wire bytes, with no connection and no payload address. False, with a reason,
// when the payload length is kMaxPayloadLength or more.
[[nodiscard]] bool DecodeHeader(const uint8_t* wire, CommMessageHeader& header, const char** reason);

// What the peer sends, read exactly: Read fills the whole buffer or fails.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual bool Read(void* buffer, uint32_t length) = 0;
};

// ReadMessage's reason when the peer closed (or lost) the connection between messages: the
// ordinary end of a connection, no broken rule.
extern const char* const kReasonClosed;

// Reads one message: the header frame, then the payload frame when the header announces one.
// The payload lands in payload (which grows only as bytes arrive) and the header points at it.
// False, with a reason, when the source fails or the peer breaks a rule; the stream is then out
// of step and the connection must be closed.
[[nodiscard]] bool ReadMessage(ByteSource& source, CommMessageHeader& header, std::vector<uint8_t>& payload,
                               const char** reason);

}  // namespace CommChannel
