#pragma once
// The buffering that MD5 and SHA-1 share: a 64-bit bit count kept as two words (low first), a
// 64-byte block buffer, whole blocks transformed straight from the caller's data, and the final
// padding with the bit count in the digest's own byte order.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "System/Hash/ByteOrder.h"

namespace Hash::Detail {

constexpr size_t kBlockSize = 64;

// transform(state, blocks, blockCount) processes whole 64-byte blocks.
template <class Context, class Transform>
void UpdateBlocks(Context* context, const void* data, size_t length, Transform transform) {
    if (length == 0) {
        return;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    size_t used = (context->bitCount[0] >> 3) & (kBlockSize - 1);
    uint64_t bits = (uint64_t(context->bitCount[1]) << 32 | context->bitCount[0]) + uint64_t(length) * 8;
    context->bitCount[0] = uint32_t(bits);
    context->bitCount[1] = uint32_t(bits >> 32);

    if (used != 0) {
        size_t room = kBlockSize - used;
        if (length < room) {
            std::memcpy(context->buffer + used, bytes, length);
            return;
        }
        std::memcpy(context->buffer + used, bytes, room);
        transform(context->state, context->buffer, 1);
        bytes += room;
        length -= room;
    }
    size_t blocks = length / kBlockSize;
    if (blocks != 0) {
        transform(context->state, bytes, blocks);
        bytes += blocks * kBlockSize;
        length -= blocks * kBlockSize;
    }
    std::memcpy(context->buffer, bytes, length);
}

// Pads to 56 mod 64 with 0x80 and zeros, appends the bit count and transforms the last block(s).
template <class Context, class Transform>
void FinishBlocks(Context* context, bool bigEndianCount, Transform transform) {
    static const uint8_t kPad[kBlockSize] = {0x80};
    uint8_t count[8];
    if (bigEndianCount) {
        StoreBig32(count, context->bitCount[1]);
        StoreBig32(count + 4, context->bitCount[0]);
    } else {
        StoreLittle32(count, context->bitCount[0]);
        StoreLittle32(count + 4, context->bitCount[1]);
    }
    size_t used = (context->bitCount[0] >> 3) & (kBlockSize - 1);
    size_t padLength = ((kBlockSize * 2 - 9 - used) & (kBlockSize - 1)) + 1;
    UpdateBlocks(context, kPad, padLength, transform);
    UpdateBlocks(context, count, sizeof count, transform);
}

}  // namespace Hash::Detail
