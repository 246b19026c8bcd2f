// Old-style patches: a 24-byte header (size, version, transform flag, CRC-32 of the old data,
// sizes before and after) followed by the payload.
#include <cstring>

#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "packages/util/Patch/PatchReaders.h"

namespace Halvorix::Patch {

namespace {

// Turns the bytes of an old-style patch into an object that can check and apply itself.
// ReadLegacyPatch validates the fixed header and hands the decoded fields and the buffer to a
// LegacyPatch. Apply then checks the old data before it picks a path by tag: a plain copy of the
// payload, or BSDIFF40 data that may first need unpacking. Payload bytes are requested from the
// buffer only when a path needs them.
constexpr uint32_t kLegacyHeaderSize = 24;
constexpr uint8_t kLegacyVersion = 4;
constexpr uint32_t kShortestBSDiffPatch = 32;

// The flag must equal one of these values exactly, so a combination such as 0x03 is rejected. On
// false, *tag is left unchanged.
bool TagOfFlag(uint8_t flag, uint32_t* tag) {
    switch (flag) {
    case 0x01:
        *tag = kTransformCOPY;
        return true;
    case 0x02:
        *tag = kTransformBSDP;
        return true;
    case 0x04:
        *tag = kTransformBSD0;
        return true;
    case 0x10:
        *tag = kTransformCPOG;
        return true;
    case 0x20:
        *tag = kTransformCOUP;
        return true;
    default:
        return false;
    }
}

uint32_t CRCOf(const uint8_t* data, uint32_t size) {
    return data != nullptr ? Hash::CRC32(data, size, 0) : 0;
}

class LegacyPatch final : public Patch {
public:
    LegacyPatch(uint32_t tag, uint32_t crc, uint32_t sizeBefore, uint32_t sizeAfter, StreamBuffer* buffer)
        : Patch(buffer), tag_(tag), crc_(crc), sizeBefore_(sizeBefore), sizeAfter_(sizeAfter) {}

    uint32_t GetSizeBefore() override { return sizeBefore_; }
    uint32_t GetSizeAfter() override { return sizeAfter_; }
    uint32_t GetTransformType() override { return tag_; }
    const char* GetTypeName() override { return "legacy"; }
    uint32_t GetHeaderSize() override { return kLegacyHeaderSize; }

    const uint8_t* GetPayload(uint32_t* size) override {
        // Cannot wrap below zero, because ReadLegacyPatch builds this object only once 24 bytes
        // are present. A 100-byte patch gives 76 payload bytes at offset 24.
        const uint32_t payloadSize = buffer_->Size() - kLegacyHeaderSize;
        if (size != nullptr)
            *size = payloadSize;
        return buffer_->PointerAt(kLegacyHeaderSize, payloadSize);
    }

    bool Apply(const uint8_t* oldData, uint32_t oldSize, uint8_t* newData, uint32_t newSize) override {
        // The old size must match exactly, while the output may be larger than the header's size
        // after patching.
        if (newSize < sizeAfter_ || oldSize != sizeBefore_)
            return false;
        if (CRCOf(oldData, oldSize) != crc_)
            return false;
        switch (tag_) {
        case kTransformBSDP:
        case kTransformBSD0:
            return ApplyBSDiff(oldData, oldSize, newData, newSize);
        case kTransformCOPY:
        case kTransformCPOG: {
            uint32_t payloadSize = 0;
            const uint8_t* payload = GetPayload(&payloadSize);
            // The copy length comes from the payload, not from sizeAfter_, so it needs its own
            // bound against newData.
            if (payload == nullptr || payloadSize > newSize)
                return false;
            if (payloadSize != 0)
                MemCopy(newData, payload, payloadSize);
            return true;
        }
        default:
            buffer_->EnsureLoaded(buffer_->Size());
            return false;
        }
    }

    // Compares only the CRC, not the size; message is written only on a mismatch. Apply repeats
    // the CRC check itself, so skipping this call does not bypass it.
    bool Verify(const uint8_t* data, uint32_t size, std::string* message) override {
        const uint32_t actual = CRCOf(data, size);
        if (actual == crc_)
            return true;
        if (message != nullptr) {
            *message = String::FormatBuffer("(CRC mismatch: expected 0x%08x, actual 0x%08x.)", crc_, actual).Get();
        }
        return false;
    }

private:
    bool ApplyBSDiff(const uint8_t* oldData, uint32_t oldSize, uint8_t* newData, uint32_t newSize) {
        if (buffer_->Size() < kShortestBSDiffPatch)
            return false;
        uint32_t payloadSize = 0;
        const uint8_t* payload = GetPayload(&payloadSize);
        if (payload == nullptr)
            return false;
        if (tag_ == kTransformBSDP)
            return ApplyBSDiff40(payload, payloadSize, newData, newSize, oldData, oldSize);
        // payloadSize goes in as the packed length and comes back as the unpacked one. The packed
        // data's leading size word counts the 24-byte header too, so a word of 1024 yields 1000
        // bytes.
        uint8_t* decoded = DecodePatchRLE(payload, &payloadSize, kLegacyHeaderSize);
        if (decoded == nullptr)
            return false;
        const bool applied = ApplyBSDiff40(decoded, payloadSize, newData, newSize, oldData, oldSize);
        // Freed whether or not the patch applied.
        Memory::Free(decoded, 0, __FILE__, __LINE__, "DecodePatchRLE");
        return applied;
    }

    uint32_t tag_;
    uint32_t crc_;
    uint32_t sizeBefore_;
    uint32_t sizeAfter_;
};

}  // namespace

// Takes over the buffer only on success; on null it still belongs to the caller, and CreatePatch
// deletes it. message must not be null.
Patch* ReadLegacyPatch(StreamBuffer* buffer, std::string* message) {
    const uint8_t* header = buffer->Size() >= kLegacyHeaderSize ? buffer->PointerAt(0, kLegacyHeaderSize) : nullptr;
    if (header == nullptr) {
        *message = "Failed to read old-style header - too short?";
        return nullptr;
    }
    uint8_t copy[kLegacyHeaderSize];
    std::memcpy(copy, header, sizeof(copy));
    uint16_t headerSize = 0;
    uint32_t words[3];
    std::memcpy(&headerSize, copy, 2);
    std::memcpy(words, copy + 4, sizeof(words));
    uint32_t tag = 0;
    if (headerSize != kLegacyHeaderSize) {
        *message = "Old style patch - header size mismatch";
    } else if (copy[2] != kLegacyVersion) {
        *message = "Old style patch - version mismatch";
    } else if (!TagOfFlag(copy[3], &tag)) {
        *message = "Old style patch - Invalid flag for transform type";
    } else {
        // The words at offsets 4, 8 and 12 are the old data's CRC, the size before and the size
        // after.
        return new LegacyPatch(tag, words[0], words[1], words[2], buffer);
    }
    return nullptr;
}

}  // namespace Halvorix::Patch
