#pragma once
// Small types for the numbers the archive code must not mix up: slots of the hash table, indexes
// into the block table and sectors of a member. Each has its own type, so that one cannot be
// passed where another belongs, a named "none" in place of a bare -1, and one bounds check.
#include <cstddef>
#include <cstdint>

namespace Halvorix::Tarnok {

template <typename Kind>
class TableIndex {
public:
    constexpr TableIndex() = default;  // none
    constexpr explicit TableIndex(uint32_t value) : m_value(value) {}

    constexpr bool IsNone() const { return m_value == kNoneValue; }
    // Whether it names one of the count entries of its table: the one bounds check.
    constexpr bool Within(size_t count) const { return !IsNone() && m_value < count; }
    constexpr uint32_t Value() const { return m_value; }

    constexpr bool operator==(TableIndex other) const { return m_value == other.m_value; }
    constexpr bool operator!=(TableIndex other) const { return m_value != other.m_value; }

private:
    static constexpr uint32_t kNoneValue = 0xFFFFFFFF;
    uint32_t m_value = kNoneValue;
};

// For test messages and diagnostics.
template <typename Stream, typename Kind>
Stream& operator<<(Stream& out, TableIndex<Kind> index) {
    if (index.IsNone())
        return out << "none", out;
    return out << index.Value(), out;
}

using HashSlot = TableIndex<struct HashSlotKind>;
using BlockIndex = TableIndex<struct BlockIndexKind>;
using SectorIndex = TableIndex<struct SectorIndexKind>;

inline constexpr HashSlot kNoHashSlot{};
inline constexpr BlockIndex kNoBlock{};
inline constexpr SectorIndex kNoSector{};

}  // namespace Halvorix::Tarnok
