// A greedy implode encoder for the explode tests.
#include <algorithm>
#include <array>

#include "packages/tarnok/CompressionTestEncoders.h"

namespace CompressionTest {

// Bits gather in m_buffer from bit 0 upwards, and a byte goes out as soon as eight are there, so
// between calls m_count stays within 0 to 7. On an empty writer Put(5, 3) leaves m_buffer at 5 and
// m_count at 3. A count of 0 writes nothing; one above 32 would shift value by its full width.
void BitWriter::Put(uint32_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        m_buffer |= ((value >> i) & 1u) << m_count;
        if (++m_count == 8) {
            m_bytes.push_back(uint8_t(m_buffer));
            m_buffer = 0;
            m_count = 0;
        }
    }
}

// The loop tests i before lowering it, so i runs from count - 1 down to 0 and a count of 0 sends
// nothing. Code 110 of length 3 goes out as 1, 1, 0 and so fills the stream's next bits as the
// value 3.
void BitWriter::PutCode(uint32_t code, uint32_t count) {
    for (uint32_t i = count; i-- > 0;)
        Put((code >> i) & 1u, 1);
}

Bytes BitWriter::Finish() {
    // A last partial byte goes out with zeros in its unused high bits; a stream that ends on a
    // byte boundary gets no extra byte.
    if (m_count != 0)
        m_bytes.push_back(uint8_t(m_buffer));
    m_buffer = 0;
    m_count = 0;
    return std::move(m_bytes);
}

namespace {

// The code sits in the low length bits, its highest bit to be sent first. Length 0 marks a symbol
// without a code.
struct Code {
    uint32_t bits = 0;
    uint32_t length = 0;
};

// Code lengths as (symbol count, length) runs in symbol order.
struct Run {
    uint32_t count;
    uint32_t length;
};

// The counts add up to 256, one length for each byte value. The thirty-third symbol, the space,
// has the shortest code with 4 bits.
const Run kLiteralRuns[] = {
    {1, 11}, {8, 12}, {1, 8},  {1, 7},  {2, 12}, {1, 7},  {12, 12}, {1, 13}, {5, 12}, {1, 4},   {1, 10},  {1, 8},
    {1, 12}, {1, 10}, {1, 12}, {1, 10}, {1, 8},  {2, 7},  {1, 8},   {1, 9},  {1, 7},  {1, 6},   {1, 7},   {1, 8},
    {1, 7},  {1, 6},  {4, 7},  {1, 8},  {2, 7},  {2, 8},  {1, 12},  {1, 11}, {1, 7},  {1, 9},   {1, 11},  {1, 12},
    {1, 6},  {1, 7},  {2, 6},  {1, 5},  {1, 7},  {2, 8},  {1, 6},   {1, 11}, {1, 9},  {1, 6},   {1, 7},   {2, 6},
    {1, 7},  {1, 11}, {3, 6},  {1, 7},  {1, 9},  {1, 8},  {2, 9},   {1, 11}, {1, 8},  {1, 11},  {1, 9},   {1, 12},
    {1, 8},  {1, 12}, {1, 5},  {3, 6},  {1, 5},  {3, 6},  {1, 5},   {1, 11}, {1, 7},  {1, 5},   {1, 6},   {2, 5},
    {1, 6},  {1, 10}, {4, 5},  {1, 8},  {1, 7},  {2, 8},  {1, 10},  {2, 11}, {3, 12}, {48, 13}, {48, 12}, {1, 13},
    {1, 12}, {3, 13}, {1, 12}, {3, 13}, {1, 12}, {4, 13}, {1, 12},  {3, 13}, {3, 12}, {11, 13},
};
const Run kLengthRuns[] = {{1, 2}, {3, 3}, {3, 4}, {4, 5}, {3, 6}, {2, 7}};
const Run kDistanceRuns[] = {{1, 2}, {2, 4}, {4, 5}, {15, 6}, {26, 7}, {16, 8}};

// Canonical codes (shorter first, then by symbol), every bit inverted as the format stores them.
template <size_t N, size_t R>
std::array<Code, N> MakeCodes(const Run (&runs)[R]) {
    std::array<uint32_t, N> lengths{};
    size_t symbol = 0;
    for (const Run& run : runs) {
        // The runs may not name more than N symbols, or at() throws. Symbols they leave out keep
        // length 0 and get no code below.
        for (uint32_t i = 0; i < run.count; ++i)
            lengths.at(symbol++) = run.length;
    }
    std::array<Code, N> codes{};
    uint32_t code = 0;
    for (uint32_t length = 1; length <= 16; ++length) {
        for (size_t s = 0; s < N; ++s) {
            if (lengths[s] != length)
                continue;
            // The mask cuts the inverted code to its length. With kLengthRuns, symbol 0 has code
            // 00 and is stored as 11; symbols 1 to 3 have 010, 011 and 100 and are stored as 101,
            // 100 and 011.
            codes[s] = Code{~code & ((1u << length) - 1), length};
            ++code;
        }
        // Appending a zero bit starts the next length just after the codes already given out, so
        // no code is the beginning of a longer one.
        code <<= 1;
    }
    return codes;
}

const uint32_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
// Base and extra bits together give a symbol's range: symbol 9 has base 12 and 2 extra bits, so it
// covers 12 to 15.
const uint32_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
// Symbol 15 reaches 264 + 255 = 519, but that length is the end code, so a match must stop at 518.
constexpr uint32_t kMaxLength = 518;

// Writes one stream: the constructor puts the two header bytes, Literal and Copy follow in data
// order, then End if wanted, and Finish hands over the bytes.
class Imploder {
public:
    Imploder(uint8_t literalCoding, uint8_t dictionaryCode)
        : m_literalCoding(literalCoding),
          m_dictionaryBits(dictionaryCode),
          m_literals(MakeCodes<256>(kLiteralRuns)),
          m_lengths(MakeCodes<16>(kLengthRuns)),
          m_distances(MakeCodes<64>(kDistanceRuns)) {
        m_bits.Put(literalCoding, 8);
        m_bits.Put(dictionaryCode, 8);
    }

    void Literal(uint8_t byte) {
        m_bits.Put(0, 1);
        if (m_literalCoding)
            Emit(m_literals[byte]);
        else
            m_bits.Put(byte, 8);
    }

    // Takes 2 to 519. Length 13 steps down from symbol 15 to symbol 9, whose base is 12, and sends
    // the rest, 1, in 2 extra bits. For lengths above 3 the walk stops at symbol 2 at the latest,
    // before the two swapped bases.
    void Length(uint32_t length) {
        m_bits.Put(1, 1);
        // Symbols 0 and 1 stand for 3 and 2; from symbol 2 on the bases ascend.
        uint32_t symbol = length == 2 ? 1 : 0;
        if (length > 3) {
            symbol = 15;
            while (kLengthBase[symbol] > length)
                --symbol;
        }
        Emit(m_lengths[symbol]);
        m_bits.Put(length - kLengthBase[symbol], kLengthExtra[symbol]);
    }

    void Copy(uint32_t distance, uint32_t length) {
        Length(length);
        // The distance symbol carries six high bits, so 2 low bits reach 256 and m_dictionaryBits
        // low bits reach the whole window. Distance 100 with 4 low bits is sent as 99: symbol 6,
        // then 3.
        const uint32_t lowBits = length == 2 ? 2 : m_dictionaryBits;
        const uint32_t value = distance - 1;
        Emit(m_distances[value >> lowBits]);
        m_bits.Put(value & ((1u << lowBits) - 1), lowBits);
    }

    // Length 519 is symbol 15 with all eight extra bits set, and no distance follows it.
    void End() { Length(kMaxLength + 1); }
    Bytes Finish() { return m_bits.Finish(); }

private:
    void Emit(const Code& code) { m_bits.PutCode(code.bits, code.length); }

    uint8_t m_literalCoding;
    uint32_t m_dictionaryBits;
    std::array<Code, 256> m_literals;
    std::array<Code, 16> m_lengths;
    std::array<Code, 64> m_distances;
    BitWriter m_bits;
};

}  // namespace

Bytes Implode(const Bytes& data, uint8_t literalCoding, uint8_t dictionaryCode, bool endCode) {
    Imploder imploder(literalCoding, dictionaryCode);
    // Dictionary codes 4, 5 and 6 give 1024, 2048 and 4096 bytes, the farthest distance Copy can
    // express.
    const size_t window = size_t(64) << dictionaryCode;
    // Candidate positions by their first two bytes, newest last.
    std::vector<std::vector<uint32_t>> byPrefix(65536);
    for (size_t position = 0; position < data.size();) {
        size_t bestLength = 0;
        size_t bestDistance = 0;
        if (position + 1 < data.size()) {
            const auto& candidates = byPrefix[data[position] << 8 | data[position + 1]];
            size_t tried = 0;
            // Going from the newest candidate back meets the nearest ones first, so the first that
            // lies outside the window ends the search. At most 256 are tried, which bounds the
            // work on repetitive data.
            for (auto it = candidates.rbegin(); it != candidates.rend() && tried < 256; ++it, ++tried) {
                const size_t distance = position - *it;
                if (distance > window)
                    break;
                size_t length = 0;
                // The source may run on into the bytes being matched: ten equal bytes become one
                // literal and a copy of length 9 at distance 1.
                while (length < kMaxLength && position + length < data.size() &&
                       data[*it + length] == data[position + length])
                    ++length;
                if (length == 2 && distance > 256)
                    continue;
                // The strict comparison keeps the nearest of equally long matches.
                if (length > bestLength) {
                    bestLength = length;
                    bestDistance = distance;
                }
            }
        }
        const size_t step = bestLength >= 2 ? bestLength : 1;
        if (bestLength >= 2)
            imploder.Copy(uint32_t(bestDistance), uint32_t(bestLength));
        else
            imploder.Literal(data[position]);
        // Positions inside a copy are recorded too, so later matches can start there. The last
        // byte has no pair and is left out.
        for (size_t i = 0; i < step; ++i, ++position) {
            if (position + 1 < data.size())
                byPrefix[data[position] << 8 | data[position + 1]].push_back(uint32_t(position));
        }
    }
    if (endCode)
        imploder.End();
    return imploder.Finish();
}

}  // namespace CompressionTest
