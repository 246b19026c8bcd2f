// "PTCH" patches: a "PTCH" chunk with the sizes, an "MD5_" chunk with the digest of the old data
// and an "XFRM" chunk with the transform tag and its payload.
#include <cstring>

#include "System/Hash/Hash.h"
#include "System/Memory/Memory.h"
#include "System/String/String.h"
#include "packages/util/Patch/PatchReaders.h"

namespace Halvorix::Patch {

namespace {

// Recognises a "PTCH" patch, checks its layout and wraps it in an object that can verify and
// transform data. ReadV2Patch finds the three chunks in file order, each search starting at the
// chunk found before, and hands their addresses to V2Patch. That object copies nothing: its
// getters read words from the buffer on each call, so the buffer must outlive it. Apply does not
// compare digests, so a caller that wants the old data checked calls Verify first.
constexpr uint32_t kTagPTCH = 0x48435450;
// A tag is its four letters read as a little-endian word: 'M' is 0x4D, the lowest byte here.
constexpr uint32_t kTagMD5 = 0x5F35444D;
constexpr uint32_t kTagXFRM = 0x4D524658;
// Tag, size word, size before and size after, four bytes each.
constexpr uint32_t kPtchChunkSize = 16;
// Eight bytes of tag and size, then two 16-byte digests, at 8 and 24.
constexpr uint32_t kMd5ChunkSize = 40;
constexpr uint32_t kXfrmHeadSize = 12;

// Copies instead of casting, since a chunk may start at an unaligned address.
uint32_t WordAt(const uint8_t* bytes, uint32_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, bytes + offset, 4);
    return word;
}

// Walks chunk headers from start until one carries the wanted tag. Offsets are 64-bit so that a
// size word can only move the search forward, never wrap it round.
bool FindChunk(StreamBuffer* buffer, uint32_t wanted, uint64_t start, uint64_t* found) {
    uint64_t offset = start;
    uint32_t header[2];
    if (!buffer->ReadChunkHeader(offset, header))
        return false;
    while (header[0] != wanted) {
        // This chunk is stepped over by its fixed length; its own size word is ignored.
        if (header[0] == kTagPTCH) {
            offset += kPtchChunkSize;
        } else {
            // A zero size would leave the offset where it is and loop forever.
            if (header[1] == 0)
                return false;
            offset += header[1];
        }
        if (!buffer->ReadChunkHeader(offset, header))
            return false;
    }
    *found = offset;
    return true;
}

class V2Patch final : public Patch {
public:
    V2Patch(const uint8_t* ptch, const uint8_t* md5, const uint8_t* xfrm, uint64_t payloadOffset, StreamBuffer* buffer)
        : Patch(buffer), ptch_(ptch), md5_(md5), xfrm_(xfrm), payloadOffset_(uint32_t(payloadOffset)) {}

    uint32_t GetSizeBefore() override { return WordAt(ptch_, 8); }
    uint32_t GetSizeAfter() override { return WordAt(ptch_, 12); }
    uint32_t GetTransformType() override { return WordAt(xfrm_, 8); }
    const char* GetTypeName() override { return "v2patch"; }
    uint32_t GetHeaderSize() override { return payloadOffset_; }

    const uint8_t* GetPayload(uint32_t* size) override {
        // Cannot wrap below zero: ReadV2Patch refuses a size word under 12.
        const uint32_t payloadSize = WordAt(xfrm_, 4) - kXfrmHeadSize;
        if (size != nullptr)
            *size = payloadSize;
        return buffer_->PointerAt(payloadOffset_, payloadSize);
    }

    bool Apply(const uint8_t* oldData, uint32_t oldSize, uint8_t* newData, uint32_t newSize) override {
        uint32_t payloadSize = 0;
        const uint8_t* payload = GetPayload(&payloadSize);
        if (payload == nullptr)
            return false;
        switch (GetTransformType()) {
        case kTransformBSD0: {
            // payloadSize goes in by pointer, and the value it holds after the call is the length
            // given to ApplyBSDiff40.
            uint8_t* decoded = DecodePatchRLE(payload, &payloadSize, 0);
            if (decoded == nullptr)
                return false;
            const bool applied = ApplyBSDiff40(decoded, payloadSize, newData, newSize, oldData, oldSize);
            Memory::Free(decoded, 0, __FILE__, __LINE__, "DecodePatchRLE");
            return applied;
        }
        case kTransformBSDP:
            return ApplyBSDiff40(payload, payloadSize, newData, newSize, oldData, oldSize);
        case kTransformCOPY:
            // The payload plays no part here. Null pointers are accepted only when both sizes are
            // zero.
            if (oldSize != newSize || (newSize != 0 && (oldData == nullptr || newData == nullptr)))
                return false;
            if (newSize != 0)
                MemCopy(newData, oldData, newSize);
            return true;
        default:
            return false;
        }
    }

    // Null data is hashed as empty input, whatever the size says. The message is written only on a
    // mismatch, and may be null.
    bool Verify(const uint8_t* data, uint32_t size, std::string* message) override {
        uint8_t actual[16];
        Hash::MD5Context context;
        Hash::MD5Init(&context);
        if (data != nullptr)
            Hash::MD5Update(&context, data, size);
        Hash::MD5Final(&context, actual);
        const uint8_t* expected = md5_ + 8;
        if (std::memcmp(expected, actual, 16) == 0)
            return true;
        // 32 hex digits and the terminator.
        char expectedText[33];
        char actualText[33];
        MD5::ToHexString(expected, expectedText);
        MD5::ToHexString(actual, actualText);
        if (message != nullptr) {
            *message =
                String::FormatBuffer("(MD5 mismatch: expected 0x%s, actual 0x%s.)", expectedText, actualText).Get();
        }
        return false;
    }

    // An all-zero second digest means none was recorded; the result is then false and the output
    // is left untouched.
    bool GetDigestAfter(uint8_t digest[16]) override {
        static const uint8_t kNone[16] = {};
        const uint8_t* after = md5_ + 24;
        if (std::memcmp(after, kNone, 16) == 0)
            return false;
        std::memcpy(digest, after, 16);
        return true;
    }

private:
    const uint8_t* ptch_;
    const uint8_t* md5_;
    const uint8_t* xfrm_;
    uint32_t payloadOffset_;
};

}  // namespace

Patch* ReadV2Patch(StreamBuffer* buffer, std::string* message) {
    uint64_t ptchOffset = 0;
    // No message here: the data is not in this format, and another reader may still take it.
    if (!FindChunk(buffer, kTagPTCH, 0, &ptchOffset))
        return nullptr;
    const uint8_t* ptch = buffer->PointerAt(ptchOffset, kPtchChunkSize);

    // A chunk, or the payload its size word announces, that runs past the end of the patch
    // counts as not found.
    uint64_t md5Offset = 0;
    const uint8_t* md5 = nullptr;
    // A PTCH chunk that is cut short skips this search and ends in the same message as a missing
    // MD5 chunk.
    if (ptch != nullptr && FindChunk(buffer, kTagMD5, ptchOffset, &md5Offset)) {
        md5 = buffer->PointerAt(md5Offset, kMd5ChunkSize);
    }
    if (md5 == nullptr) {
        *message = "New style patch - couldn't find MD5 chunk";
        return nullptr;
    }

    uint64_t xfrmOffset = 0;
    const uint8_t* xfrm = nullptr;
    if (FindChunk(buffer, kTagXFRM, md5Offset, &xfrmOffset)) {
        xfrm = buffer->PointerAt(xfrmOffset, kXfrmHeadSize);
        // Zero stands for a head that is cut short, so the size test below rejects it too.
        const uint32_t chunkSize = xfrm != nullptr ? WordAt(xfrm, 4) : 0;
        // The size word counts the 12-byte head, so exactly 12 means an empty payload. With the
        // chunk at 56 and a size of 112, the buffer must hold at least 168 bytes; the payload is
        // then the 100 bytes from 68. The sum is 64-bit, so a huge size word cannot wrap past the
        // test.
        if (chunkSize < kXfrmHeadSize || xfrmOffset + chunkSize > buffer->Size())
            xfrm = nullptr;
    }
    if (xfrm == nullptr) {
        *message = "New style patch - couldn't find transform chunk";
        return nullptr;
    }
    return new V2Patch(ptch, md5, xfrm, xfrmOffset + kXfrmHeadSize, buffer);
}

}  // namespace Halvorix::Patch
