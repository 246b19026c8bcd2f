// Arbitrary bytes as a skin image: through the skin's PNG decoder and through OLE's picture
// loader (the skin's other images), as a plain bitmap and as a DIB section. Every bitmap made is
// deleted again; nothing may crash, read outside the bytes or leak.
#include <vector>

#include "Shared/SkinHandling/SkinBitmaps.h"
#include "Shared/SkinHandling/SkinOlePicture.h"
#include "Shared/SkinHandling/SkinPng.h"

namespace {

void Quiet(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const SkinFaultReporter previous = SetSkinFaultReporter(Quiet);
    (void)previous;
    const std::vector<uint8_t> bytes(data, data + size);  // exactly sized, so a read past it is caught
    bool alpha = false;
    if (HBITMAP bitmap = LoadPngFromBuffer(bytes.data(), uint32_t(bytes.size()), &alpha))
        DeleteObject(bitmap);
    for (bool dib : {false, true}) {
        if (HBITMAP bitmap = LoadOlePicture(bytes.data(), uint32_t(bytes.size()), dib))
            DeleteObject(bitmap);
    }
    return 0;
}
