#pragma once
// The update runner's HTTP download: one address into one file, with the caller's progress and
// cancel callbacks, and the modification stamp for asking "only if changed".
#include <cstddef>
#include <cstdint>

#include "System/Hash/Hash.h"

namespace AutoUpdate {

typedef void (*ProgressCallback)(uint64_t done, uint64_t total);
typedef bool (*CancelCallback)();  // true stops the download

// For the downloads that follow; null removes a callback.
void SetDownloadCallbacks(ProgressCallback progress, CancelCallback cancel);

// GET (HEAD with headOnly) of the address. A non-empty stamp is sent as If-Modified-Since and
// receives the answer's Last-Modified text. The body goes to a file beside the named one and
// replaces it only once the whole body arrived; "not modified" leaves the file as it is. True
// for a complete answer or "not modified".
bool DownloadURL(const char* url, const char* file, bool headOnly, char* stamp, size_t stampCapacity);
// DownloadURL of the body into the file, with the MD5 of the body taken as it is written: the
// body is never held whole, whatever its size.
bool DownloadURLWithMd5(const char* url, const char* file, uint8_t digest[Hash::kMD5DigestSize]);

}  // namespace AutoUpdate
