#pragma once
// The storage of streamed files: for every streamed file a storage record that knows the state
// of each of its blocks, and a storage file beside it (the path followed by ".part") whose
// header and block table carry what was downloaded across restarts.
//
// Single-file mode (a storage path given to InitializeStreaming, used only when that file exists
// and reads back): one file indexes every record, {format version 2, record count} and then
// each record (321 bytes: path 260, version 32, flags, complete, file size, storage end, block
// size, block count) with a 24-byte entry per block {state, file offset, data offset, length};
// the blocks lie in the ".part" files, which then have no header or table.
//
// ".part" file, little-endian: format version 2 (4), the manifest version text (32, zero-
// terminated), flags (4), file size (8), block size (4); then one 20-byte entry per block
// {state (4; above 0 stored), data offset (8), second word (8)}; then whole blocks in the order
// they arrived (the last block of a file padded to a whole block).
//
// A block's data is written before its table entry, so a process that dies between the two
// leaves at most one unlisted block at the end, which the next open cuts away.
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Process/Sync.h"
#include "System/File/File.h"

namespace Streaming {

constexpr uint32_t kBlockSize = 16384;
constexpr uint32_t kPartFormatVersion = 2;
constexpr uint32_t kPartHeaderSize = 52;
constexpr uint32_t kPartEntrySize = 20;

// Manifest file flags.
constexpr uint32_t kFlagFetchFromEnd = 0x1;
constexpr uint32_t kFlagWholeFile = 0x2;
constexpr uint32_t kFlagNoStorage = 0x4;

enum BlockState : uint32_t {
    kBlockMissing = 0,
    kBlockQueued = 1,
    kBlockPending = 2,
    kBlockWritten = 3,
    kBlockDownloading = 4
};
enum PieceState : uint32_t {
    kPiecePresent = 0,
    kPieceArriving = 1,
    kPieceMissing = 2,
    kPieceQueued = 3,
    kPieceRequired = 4
};

struct BlockEntry {
    uint32_t state = kBlockMissing;
    uint64_t dataOffset = 0;
    uint64_t secondWord = 0;
};

struct Piece {
    int64_t wantedOffset;
    uint32_t wantedLength;
    int64_t downloadOffset;
    uint32_t downloadLength;
    uint32_t state;
};

struct StorageRecord {
    std::string key;
    std::string version;
    uint64_t fileSize = 0;
    uint32_t blockSize = kBlockSize;
    uint32_t flags = 0;
    uint64_t storageEnd = 0;
    std::vector<BlockEntry> blocks;
    bool complete = false;
    bool fresh = true;
    bool parsed = false;
    bool closing = false;
    int busyCount = 0;
    // Guarded by lock (taken before the storage lock).
    CRITICAL_SECTION lock;
    int openCount = 0;
    File::Handle handle = nullptr;
    // Single-file mode: where the record lies in the single storage file.
    uint64_t slot = 0;
};

// The 52-byte header as stored.
struct PartHeader {
    uint32_t formatVersion;
    char version[32];
    uint32_t flags;
    uint64_t fileSize;
    uint32_t blockSize;
};
void EncodePartHeader(const PartHeader& header, uint8_t out[kPartHeaderSize]);
// False for fewer than 52 bytes.
[[nodiscard]] bool DecodePartHeader(const uint8_t* bytes, size_t length, PartHeader& header);

// ".part" (or another extension) after the path, the instance tag and the instance counter.
std::string PartFileName(const char* path, const char* extension);
void SetInstanceTag(const char* tag);
void AddInstance();  // the next storage names carry a higher instance number

constexpr uint32_t kSingleRecordSize = 321;
constexpr uint32_t kSingleEntrySize = 24;

[[nodiscard]] bool StartStorage();
bool IsSingleFileMode();
void ShutdownStorage();
CRITICAL_SECTION* StorageLock();

// With a null path only looks the key up.
StorageRecord* GetOrCreateStorage(File::Layer* below, const std::string& key, const char* path, uint64_t fileSize,
                                  const std::string& version, uint32_t flags);
StorageRecord* FindStorage(const std::string& key);

// The record's ".part" file under the layer below, checked and loaded; the handle stays with the
// record. False when no instance name could be opened or the header could not be written.
[[nodiscard]] bool OpenStorageFile(File::Layer* below, const char* path, uint32_t openFlags, File::Handle& handle);
[[nodiscard]] bool ParsePartFile(File::Layer* below, StorageRecord* record, File::Handle handle);

std::vector<Piece> SplitRange(StorageRecord* record, int64_t offset, int64_t length);
// Copies the longest run of pieces from the first that lie one after another in the storage
// file, in one read; the number of pieces copied (0 when the first is not stored).
size_t ReadStoredRun(File::Layer* below, StorageRecord* record, File::Handle handle, const Piece* pieces, size_t count,
                     uint8_t* buffer);
[[nodiscard]] bool ReadChunk(File::Layer* below, StorageRecord* record, File::Handle handle, const Piece& piece,
                             void* buffer);
// One block's worth of arrived bytes; false when it could not be written (the block is then
// Missing again).
[[nodiscard]] bool StoreRange(File::Layer* below, StorageRecord* record, File::Handle handle, const void* data,
                              int64_t offset, uint32_t length);
// A downloaded run of whole blocks from a block boundary: appended in one write and listed in
// one table write when none of its blocks has a place yet, else stored block by block.
[[nodiscard]] bool StoreRun(File::Layer* below, StorageRecord* record, File::Handle handle, const uint8_t* data,
                            int64_t offset, uint32_t length);
bool SetBlockState(StorageRecord* record, int64_t offset, int64_t length, uint32_t state);
void RestoreBlockState(StorageRecord* record, int64_t offset, int64_t length, uint32_t state);
// Every block of the range that is not written becomes Missing; written ones stay.
void ForgetBlocks(StorageRecord* record, int64_t offset, int64_t length);
// The states of the blocks a range touches, in order (for the download path's restore).
std::vector<uint32_t> BlockStates(StorageRecord* record, int64_t offset, int64_t length);

[[nodiscard]] bool FlushFileWrites(StorageRecord* record);
[[nodiscard]] bool FinishFile(StorageRecord* record);

StorageRecord* AcquireStorage(StorageRecord* record);
void ReleaseStorage(StorageRecord* record);
[[nodiscard]] bool IsStored(const char* path);

// The whole file into a new zero-terminated buffer (free with delete[]); false for an empty,
// unreadable or short file.
[[nodiscard]] bool LoadFile(const char* path, char*& data, uint32_t& size);
[[nodiscard]] bool ReadWholeFile(File::Handle handle, char*& data, uint32_t& size);

}  // namespace Streaming
