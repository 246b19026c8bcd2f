// Arbitrary bytes as a Windows executable through the resource-directory reader: the component
// resource, and the version resource with the values a caller asks of it. Nothing may crash or
// read outside the bytes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/Resource/PeResources.h"
#include "Platform/Resource/VersionInfo.h"

namespace {

void QueryVersion(const uint8_t* bytes, uint32_t size) {
    // As GetFileVersionInfoW hands it out: a copy whose own length never exceeds what was copied.
    std::vector<uint8_t> block(bytes, bytes + size);
    if (block.size() < 2)
        return;
    const uint32_t own =
        std::min<uint32_t>(uint32_t(block[0]) | uint32_t(block[1]) << 8, std::min<uint32_t>(size, 0xFFFF));
    block[0] = uint8_t(own);
    block[1] = uint8_t(own >> 8);
    for (const char16_t* path :
         {u"\\", u"\\StringFileInfo\\040904b0\\FileVersion", u"\\VarFileInfo\\Translation", u"\\a\\b\\c"}) {
        void* value = nullptr;
        unsigned length = 0;
        if (VerQueryValueW(block.data(), path, &value, &length) && length > 0) {
            volatile uint8_t last = static_cast<const uint8_t*>(value)[0];
            (void)last;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);  // exactly sized, so a read past it is caught
    Platform::Pe::Image image;
    if (!image.Load(bytes.data(), bytes.size()))
        return 0;
    Platform::Pe::Resource found{};
    const Platform::Pe::ResourceName component = Platform::Pe::ResourceName::Text(u"HALVORIXCOMPONENT");
    if (image.Find(component, component, 0, found) && found.size > 0) {
        volatile uint8_t last = bytes[found.offset + found.size - 1];
        (void)last;
    }
    if (image.Find(Platform::Pe::ResourceName::Id(Platform::Pe::kTypeVersion), Platform::Pe::ResourceName::Id(1), 0,
                   found))
        QueryVersion(bytes.data() + found.offset, found.size);
    return 0;
}
