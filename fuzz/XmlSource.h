#pragma once
// A fuzz input as the XML framework's source of bytes, read in chunks as from a file.
#include <cstdint>
#include <cstring>

#include "ScriptEngine/XMLParser.h"

namespace Fuzz {

class XmlBytes : public XMLParser::Source {
public:
    XmlBytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    int64_t GetSize() override { return int64_t(m_size); }
    bool Read(void* buffer, uint32_t size) override {
        if (size > m_size - m_offset) {
            return false;
        }
        memcpy(buffer, m_data + m_offset, size);
        m_offset += size;
        return true;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_offset = 0;
};

}  // namespace Fuzz
