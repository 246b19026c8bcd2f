#pragma once
// The streaming layer: pushed onto the file stack above the Win32 layer by InitializeStreaming,
// it answers for the local paths the file manifest lists. Opening such a file while it is not
// complete on disk gives a streaming handle whose data lives in the file's ".part" storage;
// reads of blocks not yet stored fetch them through the background download and wait. Every
// other path and handle is passed to the layer below unchanged.
#include <cstdint>
#include <string>

#include "System/File/File.h"
#include "packages/streaming/Storage.h"

class KFileHandle;

// manifestPath: a local path or an "http://" URL of the manifest info, or null. storagePath: a
// single storage file, or null/empty for one ".part" file per streamed file. instanceTag: put
// into every storage name when not empty. dataPath: the folder relative manifest names refer
// to, or null. storageRequired: a storage file that cannot be used fails the start.
[[nodiscard]] bool InitializeStreaming(const char* manifestPath, const char* storagePath, const char* instanceTag,
                                       const char* dataPath, bool storageRequired);

// Asks for the stored data of an open archived or plain file ahead of use; with wait the call
// returns when it is stored, false when it could not be fetched.
[[nodiscard]] bool KFilePrefetchFile(KFileHandle* file, int level, bool wait);

namespace Storage {
[[nodiscard]] bool Initialize(const char* storagePath, bool required);
}

namespace Streaming {

bool IsInitialized();
std::string GetParameter(const char* name);
uint32_t GetBgPreloadSleep();
void Shutdown();

// What the layer keeps for an open streaming handle.
struct HandleData {
    StorageRecord* record = nullptr;  // null for a file without storage
    std::string key;
    std::string path;
    uint64_t size = 0;
};
// A copy of the handle's data; false for a handle that is not a streaming handle.
[[nodiscard]] bool LookupStreamingHandle(File::Handle handle, HandleData& data);
bool IsStreamingHandle(File::Handle handle);
// The layer directly below the streaming layer, or null when it is not on the stack.
File::Layer* LayerBelow();
// Streaming is initialised and the path's canonical form has a storage record.
[[nodiscard]] bool IsStored(const char* path);
// The pending key of a file name.
std::string PendingKey(const char* name);

}  // namespace Streaming
