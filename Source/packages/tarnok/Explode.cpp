/*
 * Decodes an imploded stream into a 4,096-byte window that goes to an output callback each time it
 * fills and once more at the end with what is left. Run checks the two header bytes, then loops: a
 * flag bit selects either a literal or a length and distance pair, and both paths write through
 * Put. Bits come through Fill, which asks the input callback for another piece when the current
 * one is used up. The code tables are built once and shared, while all other state belongs to one
 * Exploder per call. The memory routines at the end adapt plain buffers to the callbacks.
 */
#include "packages/tarnok/Explode.h"

#include <cstring>

#include "packages/tarnok/Compression.h"

namespace {

constexpr uint32_t kWindowSize = 4096;
// Symbol 15 with all 8 extra bits set gives 264 + 255 = 519, so the longest real copy is 518
// bytes.
constexpr uint32_t kEndLength = 519;
constexpr uint32_t kMaxCodeBits = 13;

// Code lengths by symbol. Codes are canonical (shorter codes first, equal lengths in symbol
// order), stored with every bit inverted and read first bit first.
const uint8_t kLiteralBits[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8,  7,  12, 12, 7,  12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,  // 0x10
    4,  10, 8,  12, 10, 12, 10, 8,  7,  7,  8,  9,  7,  6,  7,  8,   // 0x20
    7,  6,  7,  7,  7,  7,  8,  7,  7,  8,  8,  12, 11, 7,  9,  11,  // 0x30
    12, 6,  7,  6,  6,  5,  7,  8,  8,  6,  11, 9,  6,  7,  6,  6,   // 0x40
    7,  11, 6,  6,  6,  7,  9,  8,  9,  9,  11, 8,  11, 9,  12, 8,   // 0x50
    12, 5,  6,  6,  6,  5,  6,  6,  6,  5,  11, 7,  5,  6,  5,  5,   // 0x60
    6,  10, 5,  5,  5,  5,  8,  7,  8,  8,  10, 11, 11, 12, 12, 12,  // 0x70
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x80
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0x90
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xA0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xB0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xC0
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xD0
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,  // 0xE0
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xF0
};
const uint8_t kLengthBits[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};
const uint8_t kDistanceBits[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};
// Length symbol s stands for kLengthBase[s] plus kLengthExtra[s] further bits.
const uint16_t kLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
const uint8_t kLengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// A table indexed by the next maxBits bits of the stream (first bit lowest).
struct CodeTable {
    struct Entry {
        uint16_t symbol;
        uint8_t bits;
    };
    uint32_t maxBits = 0;
    Entry entries[1u << kMaxCodeBits] = {};
};

// Codes are counted with their first bit highest, while the bit buffer holds the first bit lowest:
// 110 in three bits becomes 011.
uint32_t ReverseBits(uint32_t value, uint32_t count) {
    uint32_t reversed = 0;
    for (uint32_t i = 0; i < count; ++i)
        reversed |= ((value >> i) & 1u) << (count - 1 - i);
    return reversed;
}

// Worked example from kLengthBits: symbol 0 has 2 bits and code 00, stored inverted as 11, so
// index 3. Symbol 1 gets the 3-bit code 010, stored as 101, index 5.
void BuildTable(CodeTable* table, const uint8_t* bits, uint32_t symbols) {
    for (uint32_t s = 0; s < symbols; ++s)
        table->maxBits = bits[s] > table->maxBits ? bits[s] : table->maxBits;
    uint32_t code = 0;
    for (uint32_t length = 1; length <= table->maxBits; ++length) {
        for (uint32_t s = 0; s < symbols; ++s) {
            if (bits[s] != length)
                continue;
            const uint32_t stored = ~code & ((1u << length) - 1);
            const uint32_t index = ReverseBits(stored, length);
            // A short code fills every entry whose low bits match it, so a lookup needs no length
            // beforehand. With maxBits 7, a 2-bit code fills 32 entries.
            for (uint32_t high = 0; high < (1u << (table->maxBits - length)); ++high)
                table->entries[index | (high << length)] = CodeTable::Entry{uint16_t(s), uint8_t(length)};
            ++code;
        }
        // Appending a zero bit to the next unused code gives the first code of the next length.
        code <<= 1;
    }
}

struct CodeTables {
    CodeTable literals;
    CodeTable lengths;
    CodeTable distances;
    CodeTables() {
        BuildTable(&literals, kLiteralBits, 256);
        BuildTable(&lengths, kLengthBits, 16);
        BuildTable(&distances, kDistanceBits, 64);
    }
};

const CodeTables& Tables() {
    // A function-local static is built on first use, and the language makes that happen once even
    // when threads race.
    static const CodeTables tables;
    return tables;
}

class Exploder {
public:
    Exploder(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext)
        : m_input(input), m_inputContext(inputContext), m_output(output), m_outputContext(outputContext) {}

    int Run();

private:
    // Pulls input until count bits are buffered or the input ends.
    void Fill(uint32_t count);
    int Bits(uint32_t count, uint32_t* value);
    int Decode(const CodeTable& table, uint32_t* symbol);
    int Put(uint8_t byte);
    int Flush();
    int Copy(uint32_t distance, uint32_t length);

    ExplodeInput m_input;
    void* m_inputContext;
    ExplodeOutput m_output;
    void* m_outputContext;
    const uint8_t* m_data = nullptr;
    uint32_t m_left = 0;
    bool m_inputEnded = false;
    // The first unread bit is the lowest. Requests are at most 13 bits, so there are never more
    // than 12 + 8 = 20 bits here.
    uint32_t m_bitBuffer = 0;
    uint32_t m_bitCount = 0;
    uint8_t m_window[kWindowSize];
    // Both the place of the next byte and the number of bytes not yet flushed.
    uint32_t m_next = 0;
    bool m_wrapped = false;  // the window has been flushed full at least once
};

void Exploder::Fill(uint32_t count) {
    while (m_bitCount < count && !m_inputEnded) {
        if (m_left == 0) {
            m_left = m_input(m_inputContext, &m_data);
            // An empty piece ends the input for good: the callback is not asked again.
            if (m_left == 0) {
                m_inputEnded = true;
                return;
            }
        }
        m_bitBuffer |= uint32_t(*m_data++) << m_bitCount;
        --m_left;
        m_bitCount += 8;
    }
}

// A count of 0 succeeds with value 0 and consumes nothing, which length symbols without extra bits
// depend on.
int Exploder::Bits(uint32_t count, uint32_t* value) {
    Fill(count);
    if (m_bitCount < count)
        return kExplodeInputEnded;
    *value = m_bitBuffer & ((1u << count) - 1);
    m_bitBuffer >>= count;
    m_bitCount -= count;
    return kExplodeOk;
}

int Exploder::Decode(const CodeTable& table, uint32_t* symbol) {
    // Bits past the end of the input read as zeros: the entry found is used only when all of
    // its bits were really there.
    Fill(table.maxBits);
    const CodeTable::Entry& entry = table.entries[m_bitBuffer & ((1u << table.maxBits) - 1)];
    if (entry.bits > m_bitCount)
        return kExplodeInputEnded;
    m_bitBuffer >>= entry.bits;
    m_bitCount -= entry.bits;
    *symbol = entry.symbol;
    return kExplodeOk;
}

int Exploder::Flush() {
    // An empty window is not handed over, so output that is an exact multiple of 4,096 bytes
    // causes no zero-sized call at the end.
    if (m_next != 0 && !m_output(m_outputContext, m_window, m_next))
        return kExplodeOutputRefused;
    return kExplodeOk;
}

// Flushing as soon as the window is full keeps m_next below kWindowSize between calls. The flushed
// bytes stay in place, because later copies still reach back to them.
int Exploder::Put(uint8_t byte) {
    m_window[m_next++] = byte;
    if (m_next < kWindowSize)
        return kExplodeOk;
    const int result = Flush();
    m_next = 0;
    m_wrapped = true;
    return result;
}

int Exploder::Copy(uint32_t distance, uint32_t length) {
    // Before the first wrap only m_next bytes exist, and a distance equal to m_next reaches the
    // very first one. Afterwards the whole window is valid, and no distance exceeds 4,096.
    if (!m_wrapped && distance > m_next)
        return kExplodeDistanceTooFar;
    for (uint32_t i = 0; i < length; ++i) {
        // Adding kWindowSize first keeps the unsigned difference from wrapping: m_next 10 and
        // distance 20 read slot 4086. Going byte by byte lets a copy read its own output, so
        // distance 1 repeats the last byte.
        const int result = Put(m_window[(m_next + kWindowSize - distance) % kWindowSize]);
        if (result != kExplodeOk)
            return result;
    }
    return kExplodeOk;
}

#define EXPLODE_TRY(call)                 \
    do {                                  \
        const int explodeResult = (call); \
        if (explodeResult != kExplodeOk)  \
            return explodeResult;         \
    } while (false)

int Exploder::Run() {
    const CodeTables& tables = Tables();
    uint32_t literalCoding;
    uint32_t dictionaryBits;
    EXPLODE_TRY(Bits(8, &literalCoding));
    EXPLODE_TRY(Bits(8, &dictionaryBits));
    if (literalCoding > 1)
        return kExplodeBadLiteralCoding;
    if (dictionaryBits < 4 || dictionaryBits > 6)
        return kExplodeBadDictionary;
    for (;;) {
        uint32_t isCopy;
        EXPLODE_TRY(Bits(1, &isCopy));
        if (isCopy == 0) {
            uint32_t literal;
            EXPLODE_TRY(literalCoding ? Decode(tables.literals, &literal) : Bits(8, &literal));
            EXPLODE_TRY(Put(uint8_t(literal)));
            continue;
        }
        uint32_t symbol;
        uint32_t extra;
        EXPLODE_TRY(Decode(tables.lengths, &symbol));
        EXPLODE_TRY(Bits(kLengthExtra[symbol], &extra));
        // Symbol 10, for example, has base 16 and 3 extra bits, covering lengths 16 to 23.
        const uint32_t length = kLengthBase[symbol] + extra;
        if (length == kEndLength)
            break;
        // Two-byte copies reach back at most 256 bytes, longer ones the whole dictionary.
        const uint32_t lowBits = length == 2 ? 2 : dictionaryBits;
        EXPLODE_TRY(Decode(tables.distances, &symbol));
        EXPLODE_TRY(Bits(lowBits, &extra));
        // With 6 low bits, symbol 2 and extra 5 give 2 * 64 + 5 + 1 = 134. The added 1 rules out
        // distance 0.
        EXPLODE_TRY(Copy((symbol << lowBits) + extra + 1, length));
    }
    return Flush();
}

#undef EXPLODE_TRY

struct MemoryInput {
    const uint8_t* data;
    uint32_t size;
};

// The first call gives the whole block and the second gives size 0, which Fill takes as the end.
uint32_t TakeAll(void* context, const uint8_t** data) {
    auto* input = static_cast<MemoryInput*>(context);
    *data = input->data;
    const uint32_t size = input->size;
    input->size = 0;
    return size;
}

struct MemoryOutput {
    uint8_t* data;
    uint32_t capacity;
    uint32_t size;
};

bool Append(void* context, const uint8_t* data, uint32_t size) {
    auto* output = static_cast<MemoryOutput*>(context);
    // Comparing with the room left avoids the overflow that adding the two sizes could cause.
    if (size > output->capacity - output->size)
        return false;
    std::memcpy(output->data + output->size, data, size);
    output->size += size;
    return true;
}

}  // namespace

int ExplodeDecompress(ExplodeInput input, void* inputContext, ExplodeOutput output, void* outputContext) {
    Exploder exploder(input, inputContext, output, outputContext);
    return exploder.Run();
}

bool KCompExplodeDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    MemoryInput input{static_cast<const uint8_t*>(in), inSize};
    MemoryOutput output{static_cast<uint8_t*>(out), *outSize, 0};
    // On failure outSize keeps its old value, though out may already hold flushed pieces.
    if (ExplodeDecompress(TakeAll, &input, Append, &output) != kExplodeOk)
        return false;
    *outSize = output.size;
    return true;
}

bool KCompExplodeSectorDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    if (inSize == *outSize) {
        // memmove allows the sector to overlap its output.
        std::memmove(out, in, inSize);
        return true;
    }
    // The chain moves the work to a scratch buffer when the sector lies inside its output.
    const KCompDecompressRoutine routines[2] = {KCompExplodeDecompress, nullptr};
    return KCompDecompressChain(out, outSize, in, inSize, routines);
}
