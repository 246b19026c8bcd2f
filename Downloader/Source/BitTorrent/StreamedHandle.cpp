/*
 * Passes the question to the streaming layer and keeps no state here.
 */
#include "BitTorrent/StreamedHandle.h"

#include "packages/streaming/StreamingLayer.h"

namespace Downloader {

bool HasNonZeroTarget(File::Handle handle) {
    return Streaming::IsStreamingHandle(handle);
}

}  // namespace Downloader
