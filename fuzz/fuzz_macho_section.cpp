// Arbitrary bytes as a Mach-O file through the component section reader, and whatever section text
// it finds through the component XML reader. Nothing may crash, read past the file, or allocate
// more than the file could hold.
#include <cstdio>

#include "Shared/Version/ComponentReaders.h"
#include "Shared/Version/MachO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (!file)
        return 0;
    std::string text;
    if (Version::ReadMachOComponentSection(text, file)) {
        Version::ComponentRecords records;
        (void)Version::ParseComponentXml("fuzz", records, text.data(), text.size());  // any outcome is fine
    }
    std::fclose(file);
    return 0;
}
