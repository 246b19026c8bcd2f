#pragma once
// Whether a file handle of the download is served by the streaming layer. Kept apart from
// Storage.cpp: the streaming layer's header declares a namespace of the storage class's name.
#include <cstdint>

#include "System/File/File.h"

namespace Downloader {

// The position flag that makes the streaming layer store or read a streamed file's data
// instead of passing the bytes down to its own storage file.
constexpr uint32_t kStoredAccessFlag = 0x80;

// True when the streaming layer serves the handle (it has a storage record behind it).
bool HasNonZeroTarget(File::Handle handle);

}  // namespace Downloader
