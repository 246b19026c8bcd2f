// Arbitrary bytes as a symbol table's text, then expanded through the table, and as the
// translation of a localized message formatted against fixed arguments.
#include <string>

#include "Services/TextLineReader.h"
#include "Services/Localization.h"
#include "Services/SymbolTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    SymbolTable table;
    TextLineReader reader;
    (void)reader.SetBuffer(text.data(), uint32_t(text.size()));
    (void)table.ReadTable(reader);  // any status is fine
    (void)table.Expand(text.c_str());
    table.Set("extra", text);
    table.RestoreDefined();

    InstallerLocalization.Clear();
    InstallerLocalization.Define("Message%s%d", text);
    (void)FormatLocalized("{Message%s%d} (Fuzz)", "argument", 7);
    InstallerLocalization.Clear();
    return 0;
}
