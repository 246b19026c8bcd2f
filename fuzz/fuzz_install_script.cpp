// Arbitrary bytes as an install script, parsed into recorded operations, with and without the
// conditions the script may test; and as a script path under a folder and under "root".
#include <cstring>
#include <string>

#include "Installer/ScriptEngine/ScriptDump.h"
#include "ScriptEngine/FileOperation.h"
#include "Services/SymbolTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)TestSupport::DumpScript(text);  // any status is fine
    (void)TestSupport::DumpScript(text, {"Win32", "IsAdmin", "A"});
    Symbols.Clear();
    std::string full;
    (void)ResolveScriptPath("fuzz", "C:\\Game\\", text, full);
    (void)ResolveScriptPath("fuzz", "", text, full);
    return 0;
}
