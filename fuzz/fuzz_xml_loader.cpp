// Arbitrary bytes as a symbol-table file, fed to the XML loader in chunks as from a file.
#include <cstring>
#include <string>

#include "Services/SymbolTable.h"
#include "fuzz/XmlSource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SymbolTable table;
    SymbolTableParser parser(table, "localization", true);
    Fuzz::XmlBytes source(data, size);
    (void)parser.InternalLoad(source, "fuzz.xml");  // any status is fine
    // A second document through the same parser: Expat is reset between loads.
    Fuzz::XmlBytes again(data, size);
    (void)parser.InternalLoad(again, "fuzz.xml");
    return 0;
}
