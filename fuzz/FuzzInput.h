#pragma once
// Splits a fuzz input into a few leading parameter bytes and the payload behind them.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Fuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    // The next byte, or 0 once the input is used up.
    uint8_t Byte() { return m_position < m_size ? m_data[m_position++] : 0; }

    uint32_t Uint16() { return uint32_t(Byte()) | uint32_t(Byte()) << 8; }

    // The rest as an exactly sized heap copy, so that any read past it is caught.
    std::vector<uint8_t> Rest() { return std::vector<uint8_t>(m_data + m_position, m_data + m_size); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_position = 0;
};

}  // namespace Fuzz
