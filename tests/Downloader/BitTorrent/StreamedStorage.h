#pragma once
// The download's storage in streaming mode over one streamed file. Kept apart from the streaming
// tests' includes, whose storage namespace shares the name of the download's storage class.
#include <cstdint>
#include <memory>
#include <string>

class StreamedStorage {
public:
    virtual ~StreamedStorage() = default;
    // Over the streamed file of the given length; null when streaming mode or the open fails.
    static std::unique_ptr<StreamedStorage> Open(const std::string& path, int64_t length, int64_t pieceLength);
    virtual bool Write(int64_t offset, const std::string& data) = 0;
    // The bytes read at the offset into data (of its size); false when the read fails.
    virtual bool Read(int64_t offset, std::string& data) = 0;
};
