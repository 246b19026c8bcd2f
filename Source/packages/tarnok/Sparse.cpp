// The sparse method (0x20): runs of zero bytes shrink to one control byte.
#include <algorithm>
#include <cstring>

#include "packages/tarnok/CompressionMethods.h"

namespace {

constexpr uint32_t kMaxLiterals = 128;
constexpr uint32_t kMinZeros = 3;
constexpr uint32_t kMaxZeros = 130;

class SparseWriter {
public:
    SparseWriter(uint8_t* out, uint32_t capacity) : m_out(out), m_capacity(capacity) {}

    // False when the piece does not fit: the whole encoding is given up.
    bool Put(uint8_t control, const uint8_t* data, uint32_t count) {
        if (uint64_t(m_size) + 1 + count > m_capacity)
            return false;
        m_out[m_size++] = control;
        if (count != 0)
            std::memcpy(m_out + m_size, data, count);
        m_size += count;
        return true;
    }

    bool PutSize(uint32_t value) {
        if (m_capacity < 4)
            return false;
        for (int i = 0; i < 4; ++i)
            m_out[i] = uint8_t(value >> (24 - 8 * i));
        m_size = 4;
        return true;
    }

    bool Literals(const uint8_t* data, uint32_t count) {
        while (count > kMaxLiterals + 1) {
            if (!Put(0xFF, data, kMaxLiterals))
                return false;
            data += kMaxLiterals;
            count -= kMaxLiterals;
        }
        // 129 bytes do not fit one control byte: split off one.
        if (count == kMaxLiterals + 1) {
            if (!Put(0x80, data, 1))
                return false;
            ++data;
            --count;
        }
        return count == 0 || Put(uint8_t((count - 1) | 0x80), data, count);
    }

    // count is at least 3.
    bool Zeros(uint32_t count) {
        while (count > kMaxZeros + kMinZeros) {
            if (!Put(0x7F, nullptr, 0))
                return false;
            count -= kMaxZeros;
        }
        // 131 to 133 zeros do not fit one control byte: split off three.
        if (count > kMaxZeros) {
            if (!Put(0x00, nullptr, 0))
                return false;
            count -= kMinZeros;
        }
        return Put(uint8_t(count - kMinZeros), nullptr, 0);
    }

    uint32_t Size() const { return m_size; }

private:
    uint8_t* m_out;
    uint32_t m_capacity;
    uint32_t m_size = 0;
};

// The start of the first run of at least three zero bytes at or after position, or end.
uint32_t FindZeroRun(const uint8_t* in, uint32_t position, uint32_t end) {
    for (uint32_t i = position; i + kMinZeros <= end; ++i) {
        if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 0)
            return i;
    }
    return end;
}

bool EncodeSparse(SparseWriter& writer, const uint8_t* in, uint32_t inSize) {
    if (!writer.PutSize(inSize))
        return false;
    uint32_t position = 0;
    while (inSize - position > kMinZeros) {
        const uint32_t run = FindZeroRun(in, position, inSize);
        if (!writer.Literals(in + position, run - position))
            return false;
        position = run;
        while (position < inSize && in[position] == 0)
            ++position;
        if (position > run && !writer.Zeros(position - run))
            return false;
    }
    if (position == inSize)
        return true;
    // The decoder cuts a run to the declared size, so one full-length control byte ends it.
    for (uint32_t i = position; i < inSize; ++i) {
        if (in[i] != 0)
            return writer.Put(0xFF, in + position, inSize - position);
    }
    return writer.Put(0x7F, nullptr, 0);
}

}  // namespace

bool KCompSparseCompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize, uint32_t*, uint8_t) {
    SparseWriter writer(static_cast<uint8_t*>(out), *outSize);
    if (EncodeSparse(writer, static_cast<const uint8_t*>(in), inSize))
        *outSize = writer.Size();
    return true;
}

bool KCompSparseDecompress(void* out, uint32_t* outSize, const void* in, uint32_t inSize) {
    const auto* source = static_cast<const uint8_t*>(in);
    auto* target = static_cast<uint8_t*>(out);
    if (inSize < 5)
        return false;
    const uint32_t declared =
        uint32_t(source[0]) << 24 | uint32_t(source[1]) << 16 | uint32_t(source[2]) << 8 | source[3];
    if (declared > *outSize)
        return false;
    uint32_t produced = 0;
    uint32_t position = 4;
    while (position < inSize && produced < declared) {
        const uint8_t control = source[position++];
        const uint32_t missing = declared - produced;
        if (control & 0x80) {
            const uint32_t count = std::min<uint32_t>((control & 0x7Fu) + 1, missing);
            if (count > inSize - position)
                return false;
            std::memcpy(target + produced, source + position, count);
            position += count;
            produced += count;
        } else {
            const uint32_t count = std::min<uint32_t>((control & 0x7Fu) + kMinZeros, missing);
            std::memset(target + produced, 0, count);
            produced += count;
        }
    }
    // Every encoder run covers the whole sector: a stream that stops short is damaged.
    if (produced != declared)
        return false;
    *outSize = declared;
    return true;
}
