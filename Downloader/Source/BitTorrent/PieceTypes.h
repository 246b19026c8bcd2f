#pragma once
// Index types that keep pieces, slots (where a piece's data lies) and files apart, and the
// bitfield of present pieces in the peer wire's layout.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <typename Tag>
class StrongIndex {
public:
    constexpr StrongIndex() = default;
    constexpr explicit StrongIndex(int32_t index) : m_value(index) {}
    constexpr bool operator==(StrongIndex other) const { return m_value == other.m_value; }
    constexpr bool operator!=(StrongIndex other) const { return m_value != other.m_value; }
    constexpr bool operator<(StrongIndex other) const { return m_value < other.m_value; }
    // The number as the wire and the state file write it.
    constexpr int32_t Value() const { return m_value; }
    size_t Index() const { return static_cast<size_t>(m_value); }

private:
    int32_t m_value = 0;
};

using PieceIndex = StrongIndex<struct PieceIndexTag>;
using SlotIndex = StrongIndex<struct SlotIndexTag>;  // the data lies at slot × piece length
using FileIndex = StrongIndex<struct FileIndexTag>;

// Slot i is piece i's own: where its data ends up once the download is done.
constexpr SlotIndex OwnSlot(PieceIndex piece) {
    return SlotIndex(piece.Value());
}
constexpr PieceIndex PieceOfOwnSlot(SlotIndex slot) {
    return PieceIndex(slot.Value());
}

// One flag per piece; piece 0 in the high bit of byte 0, unused low bits zero.
class Bitfield {
public:
    Bitfield() = default;
    explicit Bitfield(uint32_t count) : m_count(count), m_bytes((count + 7) / 8, 0) {}

    uint32_t Count() const { return m_count; }
    bool Get(PieceIndex piece) const { return (m_bytes[piece.Index() / 8] >> (7 - piece.Index() % 8)) & 1; }
    void Set(PieceIndex piece, bool on) {
        uint8_t mask = static_cast<uint8_t>(0x80 >> (piece.Index() % 8));
        m_bytes[piece.Index() / 8] = on ? (m_bytes[piece.Index() / 8] | mask) : (m_bytes[piece.Index() / 8] & ~mask);
    }
    void ClearAll() { std::fill(m_bytes.begin(), m_bytes.end(), 0); }
    const std::vector<uint8_t>& Bytes() const { return m_bytes; }
    // The first ceil(count / 8) bytes; bits past count are dropped.
    static Bitfield FromBytes(const uint8_t* bytes, uint32_t count) {
        Bitfield field(count);
        for (uint32_t i = 0; i < count; ++i) {
            field.Set(PieceIndex(static_cast<int32_t>(i)), (bytes[i / 8] >> (7 - i % 8)) & 1);
        }
        return field;
    }

private:
    uint32_t m_count = 0;
    std::vector<uint8_t> m_bytes;
};
