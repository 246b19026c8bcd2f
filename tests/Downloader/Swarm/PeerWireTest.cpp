/*
 * Checks the encoding and decoding of peer messages and handshakes on byte strings held in memory,
 * without a socket. Encoders are compared with literal bytes, while decoders get frames built by
 * hand or by those encoders. Frame puts the length from U32 before a payload, and Read passes the
 * result to ReadFrame with a fixed size limit and piece count. The tests share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "Swarm/PeerWire.h"

namespace {

using namespace Downloader;
using namespace Downloader::PeerWire;

// The last of the three bytes has four spare bits, and index 20 is the first one out of range; the
// expected error texts and the masked bitfield below depend on this value.
constexpr uint32_t kPieces = 20;  // a bitfield needs 3 bytes

// Most significant byte first whatever the host's byte order: 131073 becomes 00 02 00 01.
std::string U32(uint32_t value) {
    return {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
}

std::string Frame(const std::string& payload) {
    return U32(uint32_t(payload.size())) + payload;
}

// The result covers only the first frame in bytes; message.consumed tells where the next one
// starts.
FrameResult Read(const std::string& bytes, Message& message) {
    return ReadFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), kDefaultMaxMessageLength, kPieces,
                     message);
}

TEST(PeerWire, EncodedMessagesHaveTheirWireLayout) {
    EXPECT_EQ(EncodeKeepAlive(), std::string(4, '\0'));
    // The explicit length keeps the zero bytes, at which a plain literal would end.
    EXPECT_EQ(EncodeSimple(MessageId::kInterested), std::string("\0\0\0\1\2", 5));
    EXPECT_EQ(EncodeHave(0x01020304), std::string("\0\0\0\5\4\1\2\3\4", 9));
    EXPECT_EQ(EncodeRequest(MessageId::kCancel, 1, 0x4000, 0x4000),
              Frame(std::string("\x08", 1) + U32(1) + U32(0x4000) + U32(0x4000)));
    // The length counts a block that the header does not contain: 1 for the id, 8 for the two
    // numbers and 100 for the data make 109.
    EXPECT_EQ(EncodePieceHeader(2, 16, 100), U32(109) + "\x07" + U32(2) + U32(16));
    // Bits fill each byte from the top, so piece 0 gives 0x80 and piece 9 gives 0x40 in the second
    // byte.
    Bitfield field(10);
    field.Set(PieceIndex(0), true);
    field.Set(PieceIndex(9), true);
    EXPECT_EQ(EncodeBitfield(field), std::string("\0\0\0\3\5\x80\x40", 7));

    const std::string hash(20, 'h');
    const std::string handshake = EncodeHandshake(hash, std::string(20, 'p'));
    ASSERT_EQ(handshake.size(), kHandshakeLength);
    // The literal is split because the hex escape would otherwise take in the B. One length byte,
    // 19 characters and 8 reserved bytes make 28.
    EXPECT_EQ(handshake.substr(0, 28), std::string("\x13"
                                                   "BitTorrent protocol") +
                                           std::string(8, '\0'));
    EXPECT_EQ(handshake.substr(28), hash + std::string(20, 'p'));
}

TEST(PeerWire, Handshakes) {
    const std::string hash(20, 'h');
    std::string other = EncodeHandshake(hash, std::string(20, 'q'));
    other.replace(1, 19, "SomeOther protocol!");  // same length byte: accepted
    // The rejected cases have a wrong length byte or another info hash; the incomplete one is a
    // single byte short of 68.
    struct Case {
        std::string bytes;
        HandshakeResult expected;
    } cases[] = {
        {EncodeHandshake(hash, std::string(20, 'p')), HandshakeResult::kValid},
        {other, HandshakeResult::kValid},
        {"\x12" + EncodeHandshake(hash, std::string(20, 'p')).substr(1), HandshakeResult::kInvalid},
        {EncodeHandshake(std::string(20, 'x'), std::string(20, 'p')), HandshakeResult::kInvalid},
        {EncodeHandshake(hash, std::string(20, 'p')).substr(0, 67), HandshakeResult::kIncomplete},
    };
    for (const Case& c : cases) {
        std::string peerId;
        EXPECT_EQ(CheckHandshake(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), hash, peerId),
                  c.expected);
        if (c.expected == HandshakeResult::kValid) {
            // The peer id follows the 28 leading bytes and the 20-byte hash.
            EXPECT_EQ(peerId, c.bytes.substr(48));
        }
    }
}

TEST(PeerWire, EveryViolationIsNamed) {
    struct Case {
        std::string bytes;
        const char* error;
    } cases[] = {
        {U32(131073), "peer trying to send too much data:131073"},
        {U32(0xFFFFFFFF), "peer trying to send too much data:4294967295"},
        {Frame("\x09"), "got unknown message"},
        {Frame("\x14"
               "abc"),
         "got unknown message"},
        {Frame("\x04" + U32(1) + "x"), "Invalid size for a have msg:6"},
        {Frame("\x04" + U32(kPieces)), "peer sent a HAVE for a piece > numPieces!"},
        {Frame("\x05"
               "ab"),
         "bitfield received was too small!"},
        {Frame(std::string("\x06", 1) + U32(1) + U32(0)), "Invalid size for a request msg:9"},
        {Frame("\x06" + U32(kPieces) + U32(0) + U32(16384)), "Request asked for piece > numPieces:20"},
        {Frame("\x07" + U32(1) + U32(0)), "Invalid size for a piece msg:9"},
        {Frame("\x07" + U32(99) + U32(0) + "data"), "Piece msg index > numPieces:99"},
        {Frame(std::string("\x08", 1) + U32(1)), "Invalid size for a cancel msg:5"},
        {Frame("\x08" + U32(kPieces) + U32(0) + U32(1)), "Cancel index > numPieces:20"},
    };
    // The oversized cases hold just the four length bytes, so the violation must be reported
    // before any payload arrives.
    for (const Case& c : cases) {
        // A new message for each case keeps an earlier error text from satisfying the comparison.
        Message message;
        EXPECT_EQ(Read(c.bytes, message), FrameResult::kViolation) << c.error;
        EXPECT_EQ(message.error, c.error);
    }
}

TEST(PeerWire, WellFormedFramesDecodeAndPartialOnesWait) {
    Message message;
    EXPECT_EQ(Read("\0\0\0", message), FrameResult::kNeedMore);
    // 131072 is the limit itself, so one payload byte out of that many means waiting, whereas
    // 131073 is a violation.
    EXPECT_EQ(Read(U32(131072) + "\x07", message), FrameResult::kNeedMore) << "the largest length waits";
    EXPECT_EQ(Read(std::string(4, '\0') + "rest", message), FrameResult::kKeepAlive);
    EXPECT_EQ(message.consumed, 4u);

    const std::string bitfield = Frame(std::string("\x05\xA0\x00\x1F\xFF", 5));  // a byte more than needed
    ASSERT_EQ(Read(bitfield, message), FrameResult::kMessage);
    EXPECT_EQ(message.consumed, bitfield.size());
    EXPECT_TRUE(message.bitfield.Get(PieceIndex(0)));
    EXPECT_FALSE(message.bitfield.Get(PieceIndex(1)));
    EXPECT_TRUE(message.bitfield.Get(PieceIndex(2)));
    EXPECT_TRUE(message.bitfield.Get(PieceIndex(19)));
    // Count is the number of pieces covered, not of bits set: only 0, 2 and 19 are set here.
    EXPECT_EQ(message.bitfield.Count(), kPieces);
    // 0x1F holds bits 19 to 23; keeping only bit 19 leaves 0x10, and the extra 0xFF byte is gone.
    EXPECT_EQ(message.bitfield.Bytes().back(), 0x10) << "bits past the piece count are dropped";

    const std::string piece = Frame("\x07" + U32(3) + U32(16384) + "block") + "next";
    ASSERT_EQ(Read(piece, message), FrameResult::kMessage);
    EXPECT_EQ(message.id, MessageId::kPiece);
    EXPECT_EQ(message.index, 3u);
    EXPECT_EQ(message.begin, 16384u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.block), message.blockLength), "block");
    // The four bytes of "next" stay unconsumed for the following read.
    EXPECT_EQ(message.consumed, piece.size() - 4);

    // 19 is the last valid index.
    ASSERT_EQ(Read(EncodeRequest(MessageId::kRequest, 19, 0, 131072), message), FrameResult::kMessage);
    EXPECT_EQ(message.id, MessageId::kRequest);
    EXPECT_EQ(message.length, 131072u);
    ASSERT_EQ(Read(EncodeSimple(MessageId::kUnchoke), message), FrameResult::kMessage);
    EXPECT_EQ(message.id, MessageId::kUnchoke);
}

}  // namespace
