// Arbitrary bytes as a symbol-table file, fed to the XML loader in chunks as from a file.
#include <cstring>
#include <string>

#include "ScriptEngine/SymbolTable.h"
#include "ScriptEngine/XMLParser.h"

namespace {

class Bytes : public XMLParser::Source {
public:
    Bytes(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SymbolTable table;
    SymbolTableParser parser(table, "localization", true);
    Bytes source(data, size);
    (void)parser.InternalLoad(source, "fuzz.xml");  // any status is fine
    // A second document through the same parser: Expat is reset between loads.
    Bytes again(data, size);
    (void)parser.InternalLoad(again, "fuzz.xml");
    return 0;
}
