/*
 * Checks the header codec and the frame reader against hand-built bytes, without a socket. Message
 * lays out what a peer would send: a four-byte count and the header, then optionally a second
 * count and the payload, and MemorySource feeds that to ReadMessage. The announced length, the
 * frame count and the bytes themselves are separate inputs, so a case can make them disagree. The
 * codec tests call EncodeHeader and DecodeHeader directly, on bytes that have no count in front.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Shared/CommChannel/CommMessage.h"

using namespace CommChannel;

namespace {

// The peer's bytes from memory; Read fails once they run out. Remembers the largest read.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    bool Read(void* buffer, uint32_t length) override {
        // Noted before the bounds check, so a read that fails still counts towards the largest
        // request.
        largestRead = std::max(largestRead, length);
        // The subtraction cannot wrap: m_position moves only after this check and so never passes
        // the size. A refused read copies nothing and leaves the position where it was.
        if (m_bytes.size() - m_position < length) {
            return false;
        }
        std::memcpy(buffer, m_bytes.data() + m_position, length);
        m_position += length;
        return true;
    }
    uint32_t largestRead = 0;

private:
    std::vector<uint8_t> m_bytes;
    size_t m_position = 0;
};

// Least significant byte first, whatever the host's own order: 300 (0x12C) becomes 2C 01 00 00.
void PutCount(std::vector<uint8_t>& out, uint32_t count) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(count >> (8 * i)));
    }
}

// Goes through EncodeHeader, so these bytes follow the real layout; fields other than the code and
// the length stay zero.
std::vector<uint8_t> HeaderBytes(uint16_t code, uint32_t payloadLength) {
    CommMessageHeader header = {};
    header.code = code;
    header.payloadLength = payloadLength;
    uint8_t wire[kHeaderSize];
    EncodeHeader(header, wire);
    return std::vector<uint8_t>(wire, wire + kHeaderSize);
}

// A header frame, then a payload frame with its own count when payload is given.
std::vector<uint8_t> Message(uint16_t code, uint32_t headerLength, const std::string* payload = nullptr,
                             uint32_t payloadCount = 0) {
    // Nothing is reconciled here: headerLength is only what the header announces, payloadCount
    // only what the second frame claims, and the string's size decides how many bytes really
    // follow.
    std::vector<uint8_t> out;
    PutCount(out, kHeaderSize);
    const std::vector<uint8_t> header = HeaderBytes(code, headerLength);
    out.insert(out.end(), header.begin(), header.end());
    if (payload) {
        PutCount(out, payloadCount);
        out.insert(out.end(), payload->begin(), payload->end());
    }
    return out;
}

TEST(CommMessage, HeaderTravelsAtItsOffsetsWithoutAddresses) {
    CommMessageHeader header = {};
    header.byteOrder = 0;
    header.flags = kFlagReplyExpected;
    header.code = 0x8004;
    // Each word gets a different value, so a swapped or shifted word shows. Word 6 is 0x070E151C,
    // whose low byte 0x1C belongs at offset 8 + 4 x 6 = 32.
    for (int i = 0; i < kArgumentWords; ++i) {
        header.words[i] = 0x01020304u * uint32_t(i + 1);
    }
    header.id = 0xA1B2C3D4;
    header.connection = 0x55667788;
    header.payloadLength = 6;
    static const char kText[] = "hello";
    // The connection and this pointer are deliberately not zero; otherwise the zero bytes expected
    // at 40 and 48 would prove nothing.
    header.payload = kText;
    uint8_t wire[kHeaderSize];
    EncodeHeader(header, wire);

    EXPECT_EQ(wire[0], 0);
    EXPECT_EQ(wire[1], kFlagReplyExpected);
    EXPECT_EQ(wire[2] | wire[3], 0);
    EXPECT_EQ(wire[4], 0x04);
    EXPECT_EQ(wire[5], 0x80);
    EXPECT_EQ(wire[6] | wire[7], 0);
    EXPECT_EQ(wire[8], 0x04);  // word 0, little-endian
    EXPECT_EQ(wire[11], 0x01);
    EXPECT_EQ(wire[32], 0x1C);  // word 6 = 7 x 0x01020304
    EXPECT_EQ(wire[36], 0xD4);
    EXPECT_EQ(wire[39], 0xA1);
    const uint8_t zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(wire + 40, zero, 4), 0) << "the connection means nothing to the peer";
    EXPECT_EQ(wire[44], 6);
    EXPECT_EQ(std::memcmp(wire + 48, zero, 4), 0) << "no address of ours goes on the wire";

    CommMessageHeader back;
    const char* reason = nullptr;
    ASSERT_TRUE(DecodeHeader(wire, back, &reason));
    EXPECT_EQ(back.flags, header.flags);
    EXPECT_EQ(back.code, header.code);
    EXPECT_EQ(std::memcmp(back.words, header.words, sizeof(header.words)), 0);
    EXPECT_EQ(back.id, header.id);
    // The zero sent for the connection comes back as INVALID_SOCKET, not as socket 0, and the
    // payload pointer as null.
    EXPECT_EQ(back.connection, INVALID_SOCKET);
    EXPECT_EQ(back.payloadLength, 6u);
    EXPECT_EQ(back.payload, nullptr);
}

TEST(CommMessage, PayloadLengthMustStayBelowTenMebibytes) {
    const char* reason = nullptr;
    CommMessageHeader header;
    // The limit itself is already refused. The vector from HeaderBytes lives until the end of the
    // full expression, long enough for the call to use its data.
    EXPECT_TRUE(DecodeHeader(HeaderBytes(0x8003, kMaxPayloadLength - 1).data(), header, &reason));
    EXPECT_FALSE(DecodeHeader(HeaderBytes(0x8003, kMaxPayloadLength).data(), header, &reason));
    // Read as a signed number this length would be -1 and pass a plain upper limit.
    EXPECT_FALSE(DecodeHeader(HeaderBytes(0x8003, 0xFFFFFFFFu).data(), header, &reason));
    EXPECT_NE(reason, nullptr);
}

// In the payload column null and "" differ: null expects no payload at all, "" a status text
// holding just its terminator.
struct ReadCase {
    const char* name;
    std::vector<uint8_t> bytes;
    bool accepted;
    const char* payload;  // expected payload when accepted (null: none)
};

std::vector<ReadCase> ReadCases() {
    // The explicit length keeps the terminator in the string: six letters and a zero make 7 bytes.
    const std::string text("status\0", 7);
    const std::string empty("\0", 1);
    const std::string unterminated("status");
    const std::string ten("0123456789");
    std::vector<ReadCase> cases;
    cases.push_back({"bare header", Message(0x8003, 0), true, nullptr});
    cases.push_back({"status text", Message(kCodeStatusText, 7, &text, 7), true, "status"});
    cases.push_back({"empty status text", Message(kCodeStatusText, 1, &empty, 1), true, ""});
    cases.push_back({"other payload", Message(0x8003, 10, &ten, 10), true, "0123456789"});
    cases.push_back({"status text without payload", Message(kCodeStatusText, 0), false, nullptr});
    cases.push_back({"status text unterminated", Message(kCodeStatusText, 6, &unterminated, 6), false, nullptr});
    // All ten bytes are in the stream in this row and the next, so only the disagreement between
    // header and count can cause the refusal.
    cases.push_back({"payload frame shorter than announced", Message(0x8003, 10, &ten, 9), false, nullptr});
    cases.push_back({"payload frame longer than announced", Message(0x8003, 9, &ten, 10), false, nullptr});
    // Here header and count agree on 20, but the source runs dry after ten bytes.
    cases.push_back({"payload cut short", Message(0x8003, 20, &ten, 20), false, nullptr});
    cases.push_back({"payload of 4 GiB", Message(0x8003, 0xFFFFFFFFu), false, nullptr});
    std::vector<uint8_t> shortFrame;
    PutCount(shortFrame, 20);
    // Supplies all the bytes the count promises, so the frame is complete and only its size is
    // wrong.
    shortFrame.resize(shortFrame.size() + 20, 0);
    cases.push_back({"short header frame", shortFrame, false, nullptr});
    std::vector<uint8_t> longFrame;
    PutCount(longFrame, 53);
    longFrame.resize(longFrame.size() + 53, 0);
    cases.push_back({"long header frame", longFrame, false, nullptr});
    std::vector<uint8_t> cut = Message(0x8003, 0);
    // Leaves the 4 count bytes and 26 bytes of the header.
    cut.resize(30);
    cases.push_back({"header cut short", cut, false, nullptr});
    cases.push_back({"nothing", {}, false, nullptr});
    return cases;
}

TEST(CommMessage, ReadMessageTakesOnlyWellFormedFrames) {
    for (const ReadCase& row : ReadCases()) {
        SCOPED_TRACE(row.name);
        MemorySource source(row.bytes);
        CommMessageHeader header;
        std::vector<uint8_t> payload;
        const char* reason = nullptr;
        const bool accepted = ReadMessage(source, header, payload, &reason);
        EXPECT_EQ(accepted, row.accepted) << (reason ? reason : "");
        if (!accepted) {
            EXPECT_NE(reason, nullptr);
            // Holds even where part of the payload had arrived, as in the row cut short.
            EXPECT_TRUE(payload.empty());
            continue;
        }
        if (!row.payload) {
            EXPECT_EQ(header.payload, nullptr);
            EXPECT_EQ(header.payloadLength, 0u);
            continue;
        }
        ASSERT_NE(header.payload, nullptr);
        // The header points into the caller's vector, so the pointer is good only while that
        // vector is neither changed nor destroyed.
        EXPECT_EQ(header.payload, payload.data());
        // A status text counts its terminator: length 7 gives the six letters of "status", length
        // 1 an empty string. Other payloads are compared whole.
        const std::string got(static_cast<const char*>(header.payload),
                              header.payloadLength - (header.code == kCodeStatusText ? 1 : 0));
        EXPECT_EQ(got, row.payload);
    }
}

TEST(CommMessage, AShortHeaderFrameLeavesNothingOfTheLastMessage) {
    std::vector<uint8_t> bytes = Message(0x8003, 0);
    std::vector<uint8_t> shortFrame;
    PutCount(shortFrame, 8);
    shortFrame.resize(shortFrame.size() + 8, 0);
    bytes.insert(bytes.end(), shortFrame.begin(), shortFrame.end());
    // Both messages come from one source into the same header and vector, so the second read
    // starts with the first one's values still in them and must fail all the same.
    MemorySource source(bytes);
    CommMessageHeader header;
    std::vector<uint8_t> payload;
    const char* reason = nullptr;
    ASSERT_TRUE(ReadMessage(source, header, payload, &reason));
    EXPECT_EQ(header.code, 0x8003);
    EXPECT_FALSE(ReadMessage(source, header, payload, &reason));
}

TEST(CommMessage, MemoryFollowsTheBytesThatArriveNotTheAnnouncedLength) {
    // A header that announces almost 10 MiB, followed by 100 bytes and silence.
    const std::string some(100, 'x');
    // Header and count agree and stay below the limit, so the refusal can come only from the
    // missing bytes.
    MemorySource source(Message(0x8003, kMaxPayloadLength - 1, &some, kMaxPayloadLength - 1));
    CommMessageHeader header;
    std::vector<uint8_t> payload;
    const char* reason = nullptr;
    EXPECT_FALSE(ReadMessage(source, header, payload, &reason));
    // Asking for the whole payload at once would record almost 10 MiB here, even though that read
    // fails.
    EXPECT_LE(source.largestRead, 65536u);
}

}  // namespace
