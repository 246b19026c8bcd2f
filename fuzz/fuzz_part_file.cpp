// Arbitrary bytes as a streamed file's ".part" storage: its header names the file the record is
// made for (so that the block table behind it is read), the table is checked and loaded, and every
// stored block the table lists is read back. Nothing may crash, read outside the bytes or leak.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzFiles.h"
#include "System/File/File.h"
#include "packages/streaming/Storage.h"

namespace {

// The most blocks a record made here has: a table longer than that is out of reach of the input.
constexpr uint64_t kMaxFileSize = uint64_t(Streaming::kBlockSize) * 1024;

const std::string& StreamedPath() {
    static const std::string path = Fuzz::ScratchPath("part-fuzz") + ".bin";
    return path;
}

void ReadStoredBlocks(File::Layer* below, Streaming::StorageRecord* record, File::Handle handle) {
    static std::vector<uint8_t> buffer(Streaming::kBlockSize);
    int read = 0;
    for (const Streaming::Piece& piece : Streaming::SplitRange(record, 0, int64_t(record->fileSize))) {
        if (piece.state == Streaming::kPiecePresent && piece.wantedLength <= buffer.size() && read++ < 64)
            (void)Streaming::ReadChunk(below, record, handle, piece, buffer.data());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Streaming::PartHeader header{};
    std::string version;
    uint64_t fileSize = 1;
    if (Streaming::DecodePartHeader(data, size, header)) {
        version.assign(header.version, strnlen(header.version, sizeof(header.version)));
        fileSize = header.fileSize <= kMaxFileSize ? header.fileSize : 1;
    }
    const std::string& path = StreamedPath();
    Fuzz::WriteFile(Streaming::PartFileName(path.c_str(), "part"), data, size);
    // Each run makes a record of its own; the storage, whose stop waits for its thread, is
    // started afresh (dropping the records) only every so many runs.
    static int runs = 0;
    if (runs++ % 256 == 0) {
        Streaming::ShutdownStorage();
        if (!Streaming::StartStorage())
            std::abort();
    }
    File::Layer* below = File::GetTopLayer();
    const std::string key = path + "#" + std::to_string(runs);
    Streaming::StorageRecord* record = Streaming::GetOrCreateStorage(below, key, path.c_str(), fileSize, version, 0);
    File::Handle handle = nullptr;
    if (record && Streaming::OpenStorageFile(below, path.c_str(), File::kOpenRead | File::kOpenWrite, handle)) {
        if (Streaming::ParsePartFile(below, record, handle))
            ReadStoredBlocks(below, record, handle);
        (void)File::Close(handle);  // the storage was only read, or cut to its listed end
    }
    std::remove(Streaming::PartFileName(path.c_str(), "part").c_str());
    return 0;
}
