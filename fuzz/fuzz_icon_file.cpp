// Arbitrary bytes as an icon file or a Windows program through the icon reader; every icon it
// makes is destroyed again. Nothing may crash, read outside the bytes or leak.
#include <vector>

#include "Platform/Resource/IconFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<BYTE> bytes(data, data + size);  // exactly sized, so a read past it is caught
    for (int index = 0; index < 2; ++index) {
        HICON large = nullptr, small = nullptr;
        if (Platform::ExtractIconsFromBytes(bytes, index, &large, &small, 1) == 0)
            break;
        DestroyIcon(large);
        DestroyIcon(small);
    }
    return 0;
}
