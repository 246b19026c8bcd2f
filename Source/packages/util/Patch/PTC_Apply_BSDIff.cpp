// BSDIFF40 application and the run-length packing of "BSD0" payloads.
#include <algorithm>
#include <cstring>

#include "System/Memory/Memory.h"
#include "packages/util/Patch/Patch.h"

namespace Halvorix::Patch {

namespace {

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kControlWordSize = 4;
constexpr uint32_t kControlTripleSize = 3 * kControlWordSize;

// Bit 31 is the sign, bits 0-30 the magnitude.
int64_t ReadSignMagnitude(const uint8_t* bytes) {
    uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    const int64_t magnitude = word & 0x7FFFFFFFu;
    return (word & 0x80000000u) ? -magnitude : magnitude;
}

// A block of the patch read front to back; every take is bounded by the block's end.
struct Cursor {
    const uint8_t* at;
    const uint8_t* end;

    bool Take(uint64_t count, const uint8_t** out) {
        if (count > uint64_t(end - at))
            return false;
        *out = at;
        at += count;
        return true;
    }
    bool Done() const { return at == end; }
};

// Adds the old bytes that lie inside the old data to the diff bytes already in place.
void AddOld(uint8_t* target, int64_t oldPos, uint64_t count, const uint8_t* oldData, uint32_t oldSize) {
    const int64_t first = std::max<int64_t>(oldPos, 0);
    const int64_t last = std::min<int64_t>(oldPos + int64_t(count), oldSize);
    if (oldData == nullptr || first >= last)
        return;
    uint8_t* out = target + (first - oldPos);
    const uint8_t* in = oldData + first;
    const int64_t length = last - first;
    for (int64_t i = 0; i < length; ++i)
        out[i] = uint8_t(out[i] + in[i]);
}

// The bytes the runs produce, a literal run cut short by the end of the input counting only
// the bytes it has.
uint64_t RunLengthFill(const uint8_t* input, uint32_t inputSize) {
    uint64_t fill = 0;
    for (uint32_t in = 4; in < inputSize;) {
        const uint8_t control = input[in++];
        uint32_t n = (control & 0x7Fu) + 1;
        if (control & 0x80) {
            n = std::min(n, inputSize - in);
            in += n;
        }
        fill += n;
    }
    return fill;
}

}  // namespace

bool ApplyBSDiff40(const uint8_t* patch, uint32_t patchSize, uint8_t* newData, uint32_t newSize, const uint8_t* oldData,
                   uint32_t oldSize) {
    if (patch == nullptr || patchSize < kHeaderSize || std::memcmp(patch, "BSDIFF40", 8) != 0)
        return false;
    const int64_t controlLength = ReadSignMagnitude(patch + 8);
    const int64_t diffLength = ReadSignMagnitude(patch + 16);
    const int64_t declaredNewSize = ReadSignMagnitude(patch + 24);
    if (controlLength < 0 || diffLength < 0 || declaredNewSize != int64_t(newSize))
        return false;
    // Both lengths are below 2^31, so the sum cannot overflow 64 bits.
    if (kHeaderSize + uint64_t(controlLength) + uint64_t(diffLength) > patchSize)
        return false;
    if (newData == nullptr && newSize != 0)
        return false;

    const uint8_t* controlStart = patch + kHeaderSize;
    const uint8_t* diffStart = controlStart + controlLength;
    const uint8_t* extraStart = diffStart + diffLength;
    Cursor control{controlStart, diffStart};
    Cursor diff{diffStart, extraStart};
    Cursor extra{extraStart, patch + patchSize};

    uint64_t newPos = 0;
    int64_t oldPos = 0;
    while (newPos < newSize) {
        const uint8_t* triple = nullptr;
        if (!control.Take(kControlTripleSize, &triple))
            return false;
        const int64_t addLength = ReadSignMagnitude(triple);
        const int64_t extraLength = ReadSignMagnitude(triple + kControlWordSize);
        const int64_t seek = ReadSignMagnitude(triple + 2 * kControlWordSize);
        if (addLength < 0 || extraLength < 0)
            return false;

        const uint8_t* bytes = nullptr;
        if (newPos + uint64_t(addLength) > newSize || !diff.Take(uint64_t(addLength), &bytes))
            return false;
        std::memcpy(newData + newPos, bytes, size_t(addLength));
        AddOld(newData + newPos, oldPos, uint64_t(addLength), oldData, oldSize);
        newPos += uint64_t(addLength);

        if (newPos + uint64_t(extraLength) > newSize || !extra.Take(uint64_t(extraLength), &bytes))
            return false;
        std::memcpy(newData + newPos, bytes, size_t(extraLength));
        newPos += uint64_t(extraLength);

        // At most 2^31 / 12 triples of values below 2^31 each: far inside 64 bits.
        oldPos += addLength + seek;
    }
    return control.Done() && diff.Done() && extra.Done();
}

uint8_t* DecodePatchRLE(const uint8_t* input, uint32_t* size, uint32_t headerAdjust) {
    if (input == nullptr || size == nullptr || *size < 4)
        return nullptr;
    const uint32_t inputSize = *size;
    uint32_t unpacked = 0;
    std::memcpy(&unpacked, input, 4);
    if (unpacked < headerAdjust)
        return nullptr;
    const uint32_t outSize = unpacked - headerAdjust;
    // A size the runs cannot fill is a damaged packing: refused before it costs any memory.
    if (outSize > RunLengthFill(input, inputSize))
        return nullptr;

    auto* out = static_cast<uint8_t*>(
        Memory::Allocate(outSize == 0 ? 1 : outSize, Memory::kFlagZero, __FILE__, __LINE__, "DecodePatchRLE"));
    uint32_t in = 4;
    uint32_t written = 0;
    while (in < inputSize && written < outSize) {
        const uint8_t control = input[in++];
        uint32_t n = std::min<uint32_t>((control & 0x7Fu) + 1, outSize - written);
        if (control & 0x80) {
            n = std::min(n, inputSize - in);
            std::memcpy(out + written, input + in, n);
            in += n;
        }
        written += n;
    }
    *size = outSize;
    return out;
}

namespace MD5 {

void ToHexString(const uint8_t digest[16], char text[33]) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    text[32] = 0;
}

}  // namespace MD5

}  // namespace Halvorix::Patch
