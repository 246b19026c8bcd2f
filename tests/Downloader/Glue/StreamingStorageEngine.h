#pragma once
// An engine whose streaming side is the real one: the download's storage in streaming mode on a
// streamed file, its piece storage and its picker, served through the engine's own serving code.
// Kept apart from the streaming tests' includes, whose storage namespace shares the name of the
// download's storage class.
#include <cstdint>
#include <memory>
#include <string>

#include "Glue/StreamingRequestBridge.h"

class StreamingStorageEngine : public StreamingEngine {
public:
    virtual ~StreamingStorageEngine() = default;
    // Over the streamed file, with the piece digests of the content; null when it cannot open.
    static std::unique_ptr<StreamingStorageEngine> Open(const std::string& path, const std::string& content,
                                                        int64_t pieceLength);
    // Under the engine lock.
    virtual bool Has(int32_t piece) = 0;
    virtual uint32_t BadFromStreaming() = 0;
};
