// Arbitrary text as a REGEDIT4 registry file: whatever parses must format to a text that parses
// back to the same registry.
#include <cstdlib>
#include <string>

#include "Platform/Registry/RegistryText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Platform::RegistryText::Tree tree;
    if (!Platform::RegistryText::Parse(text, tree))
        return 0;
    const std::string formatted = Platform::RegistryText::Format(tree);
    Platform::RegistryText::Tree again;
    if (!Platform::RegistryText::Parse(formatted, again) || Platform::RegistryText::Format(again) != formatted)
        std::abort();
    return 0;
}
