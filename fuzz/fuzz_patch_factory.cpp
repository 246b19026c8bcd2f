// Arbitrary bytes through the patch factory; whatever it accepts is verified and applied, and its
// payload is also fed straight to the run-length and BSDIFF40 decoders so that they are reached
// without a matching checksum. Nothing may crash, leak, hang or allocate beyond the input's reach.
#include <cstring>

#include "System/Memory/Memory.h"
#include "fuzz/FuzzInput.h"
#include "packages/util/Patch/Patch.h"

namespace {

constexpr uint32_t kSizeLimit = 1 << 16;

using Halvorix::Patch::ApplyBSDiff40;
using Halvorix::Patch::DecodePatchRLE;

void ApplyPlain(const uint8_t* patch, uint32_t size, const std::vector<uint8_t>& oldData) {
    if (size < 32)
        return;
    uint32_t declared = 0;
    std::memcpy(&declared, patch + 24, 4);
    if (declared > kSizeLimit)
        return;
    std::vector<uint8_t> out(declared);
    ApplyBSDiff40(patch, size, out.data(), declared, oldData.data(), uint32_t(oldData.size()));
}

void DecodeAndApply(const uint8_t* payload, uint32_t size, uint32_t headerAdjust, const std::vector<uint8_t>& oldData) {
    uint32_t decodedSize = size;
    uint8_t* decoded = DecodePatchRLE(payload, &decodedSize, headerAdjust);
    if (decoded == nullptr)
        return;
    // The packing can describe at most 128 bytes per input byte.
    if (size < 4 || decodedSize > uint64_t(size - 4) * 128)
        __builtin_trap();
    ApplyPlain(decoded, decodedSize, oldData);
    Memory::Free(decoded, 0, __FILE__, __LINE__, "fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Input input(data, size);
    const std::vector<uint8_t> bytes = input.Rest();
    Halvorix::Patch::Patch* patch = Halvorix::Patch::CreatePatchFromBuffer(bytes.data(), uint32_t(bytes.size()));
    if (patch == nullptr)
        return 0;
    const uint32_t before = patch->GetSizeBefore() < kSizeLimit ? patch->GetSizeBefore() : kSizeLimit;
    const uint32_t after = patch->GetSizeAfter() < kSizeLimit ? patch->GetSizeAfter() : kSizeLimit;
    std::vector<uint8_t> oldData(before);
    for (uint32_t i = 0; i < before; ++i)
        oldData[i] = uint8_t(i * 7);
    std::string message;
    patch->Verify(oldData.data(), before, &message);
    std::vector<uint8_t> newData(after);
    patch->Apply(oldData.data(), before, newData.data(), after);

    uint32_t payloadSize = 0;
    const uint8_t* payload = patch->GetPayload(&payloadSize);
    if (payload != nullptr) {
        if (payload < bytes.data() || payload + payloadSize > bytes.data() + bytes.size())
            __builtin_trap();
        ApplyPlain(payload, payloadSize, oldData);
        DecodeAndApply(payload, payloadSize, 0, oldData);
        DecodeAndApply(payload, payloadSize, 24, oldData);
    }
    delete patch;
    return 0;
}
