// The patch factory, the buffer of patch bytes and the one-call apply used by the archive library.
#include <cstring>

#include "System/Memory/Memory.h"
#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchReaders.h"

namespace Halvorix::Patch {

namespace {

// The source of buffers made from memory: they hold every byte already, so it supplies nothing.
class NullStream final : public IStream {
public:
    uint32_t GetFlags() override { return 0; }
    bool Read(uint32_t, void*, uint32_t) override { return false; }
};

NullStream g_nullStream;

}  // namespace

// Starting with loaded_ equal to size makes EnsureLoaded return before it reads, so the caller's
// bytes are never written despite the const_cast.
StreamBuffer::StreamBuffer(const uint8_t* data, uint32_t size)
    : loaded_(size), data_(const_cast<uint8_t*>(data)), size_(size), owned_(false), source_(&g_nullStream) {}

// The source is not owned: the destructor frees only the bytes, so the source must outlive every
// later load.
StreamBuffer::StreamBuffer(IStream* source, uint32_t size)
    : loaded_(0),
      data_(static_cast<uint8_t*>(Memory::Allocate(size == 0 ? 1 : size, 0, __FILE__, __LINE__, "StreamBuffer"))),
      size_(size),
      owned_(true),
      source_(source != nullptr ? source : &g_nullStream) {}

StreamBuffer::~StreamBuffer() {
    if (owned_)
        Memory::Free(data_, 0, __FILE__, __LINE__, "StreamBuffer");
}

// Loading is a growing prefix: with 24 bytes loaded and end at 100, it reads 76 bytes from offset
// 24.
bool StreamBuffer::EnsureLoaded(uint64_t end) {
    if (end > size_)
        return false;
    if (end <= loaded_)
        return true;
    // Bytes the source failed to supply stay missing, so nothing unread is ever handed out.
    if (!source_->Read(loaded_, data_ + loaded_, uint32_t(end) - loaded_))
        return false;
    loaded_ = uint32_t(end);
    return true;
}

const uint8_t* StreamBuffer::PointerAt(uint64_t offset, uint64_t count) {
    // Comparing count with the remaining space avoids an offset + count that could wrap. For size
    // 100, offset 90 and count 20, 20 exceeds 10 and the result is null.
    if (offset > size_ || count > size_ - offset)
        return nullptr;
    if (!EnsureLoaded(offset + count))
        return nullptr;
    return data_ + offset;
}

bool StreamBuffer::ReadChunkHeader(uint64_t offset, uint32_t out[2]) {
    const uint8_t* bytes = PointerAt(offset, 8);
    if (bytes == nullptr)
        return false;
    std::memcpy(out, bytes, 8);
    return true;
}

Patch::~Patch() {
    delete buffer_;
}

Patch* CreatePatch(StreamBuffer* buffer, std::string* message) {
    std::string own;
    if (message == nullptr)
        message = &own;
    if (Patch* patch = ReadV2Patch(buffer, message))
        return patch;
    // An empty message means the first reader raised no complaint, so the legacy format is tried;
    // otherwise that message stands as the result.
    if (message->empty()) {
        if (Patch* patch = ReadLegacyPatch(buffer, message))
            return patch;
    }
    if (message->empty())
        *message = "Unknown patch type!";
    // A reader that returns null must leave the buffer alone, or this would delete it twice.
    delete buffer;
    return nullptr;
}

Patch* CreatePatchFromBuffer(const uint8_t* data, uint32_t size) {
    std::string message;
    // Null data gets size 0, so range checks refuse any non-empty read before the pointer is used.
    return CreatePatch(new StreamBuffer(data, data != nullptr ? size : 0), &message);
}

bool ApplyPatchBuffer(const uint8_t* patch, uint32_t patchSize, uint8_t* newData, uint32_t newSize,
                      const uint8_t* oldData, uint32_t oldSize) {
    Patch* made = CreatePatchFromBuffer(patch, patchSize);
    if (made == nullptr)
        return false;
    // Apply takes the old data first, the reverse of this function's parameter order.
    const bool applied = made->Apply(oldData, oldSize, newData, newSize);
    delete made;
    return applied;
}

}  // namespace Halvorix::Patch
