/*
 * Wraps single operations on the layer below in functions that return plain success or failure, so
 * that a caller neither fills in an operation block nor checks for short transfers itself.
 */
#pragma once
// Calls on the layer below the streaming layer, for the storage files that only it may see.
#include <cstdint>
#include <cstring>

#include "System/File/File.h"

namespace Streaming {

inline File::OpParams LowerBlock(uint32_t op) {
    File::OpParams params;
    std::memset(&params, 0, sizeof(params));
    params.op = op;
    params.info = &params.inlineInfo;
    return params;
}

inline bool CallLayer(File::Layer* layer, File::OpParams& params) {
    // A missing layer, an operation number past the table or an empty slot counts as failure. The
    // range check has to come before the table is indexed.
    if (!layer || params.op >= File::kOpCount || !layer->ops[params.op])
        return false;
    return layer->ops[params.op](layer, &params);
}

// The size of an open file as the layer reports it.
[[nodiscard]] inline bool LowerFileSize(File::Layer* layer, File::Handle handle, uint64_t& size) {
    File::OpParams params = LowerBlock(File::kOpGetFileInfo);
    params.handle = handle;
    if (!CallLayer(layer, params) || !params.info)
        return false;
    // Reached only on success, so after a failure the caller's size keeps its old value.
    size = params.info->size;
    return true;
}

[[nodiscard]] inline bool LowerSetSize(File::Layer* layer, File::Handle handle, uint64_t size) {
    File::OpParams params = LowerBlock(File::kOpSetSize);
    params.handle = handle;
    params.value = static_cast<int64_t>(size);
    return CallLayer(layer, params);
}

[[nodiscard]] inline bool LowerReadExact(File::Layer* layer, File::Handle handle, void* buffer, uint64_t offset,
                                         uint32_t count) {
    // The count goes in as the wanted length and comes back as the length read. If 4096 bytes are
    // asked for and 100 arrive, the result is false.
    uint32_t got = count;
    return File::ReadFromOffsetInLayer(layer, handle, buffer, static_cast<int64_t>(offset), got) && got == count;
}

[[nodiscard]] inline bool LowerWriteExact(File::Layer* layer, File::Handle handle, const void* buffer, uint64_t offset,
                                          uint32_t count) {
    // As with reading, a partial write is a failure, although some bytes may already be in the
    // file.
    uint32_t put = count;
    return File::WriteToOffsetInLayer(layer, handle, buffer, static_cast<int64_t>(offset), put) && put == count;
}

}  // namespace Streaming
