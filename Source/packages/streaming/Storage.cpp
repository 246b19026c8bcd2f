/*
 * Stores the downloaded blocks of streamed files on disk and tracks for each block whether its
 * bytes are there. After StartStorage or Storage::Initialize, a record comes from
 * GetOrCreateStorage, its file from OpenStorageFile, and ParsePartFile loads or writes the block
 * table before data moves. SplitRange then cuts a read into pieces by block state, StoreRange and
 * StoreRun save arriving bytes, and ReadChunk and ReadStoredRun read them back. The storage lock
 * guards the index and the block tables shared by all threads. Block data is written before the
 * table entry that points to it, so an interrupted store leaves a block missing and not wrongly
 * listed.
 */
#include "packages/streaming/Storage.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>

#include "System/Error/Error.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/Thread/Thread.h"
#include "packages/streaming/Background.h"
#include "packages/streaming/LowerFile.h"
#include "packages/streaming/Manifests.h"

namespace Streaming {
namespace {

constexpr uint32_t kLevel = 20;
// The number of file names tried before giving up; AddInstance changes the name between two
// attempts.
constexpr int kInstanceAttempts = 25;

// The lock and the event are usable only between StartStorageCore and ShutdownStorage, which is
// why entry points test the started flag first.
struct StorageState {
    bool started = false;
    CRITICAL_SECTION lock;
    HANDLE event = nullptr;
    // The two flags form a handshake: shutdown raises stop and signals the event, the thread
    // answers with threadEnded, and only then may the event be closed.
    std::atomic<bool> stop{false};
    std::atomic<bool> threadEnded{false};
    // The map owns the records. Callers hold raw pointers, which stay valid while other records
    // come and go but die when their own entry is erased or the index is cleared.
    std::map<std::string, std::unique_ptr<StorageRecord>> index;
};

// Never destroyed: the file system's shutdown at exit stops streaming, and static destructors
// may have run by then.
StorageState& TheStorage() {
    static StorageState* state = new StorageState;
    return *state;
}

// Single-file mode: the open storage file and where the next record goes.
bool g_singleMode = false;
// Open from a successful Storage::Initialize until ShutdownStorage; null when each streamed file
// keeps its own table.
File::Handle g_singleFile = nullptr;
// Starts at 8 because the first eight bytes of the storage file hold the format version and the
// record count.
uint64_t g_nextSlot = 8;
uint32_t g_singleCount = 0;
std::string g_instanceTag;
// Shared by all storage file names: raising it for one file that cannot be opened also changes the
// names built later for the others.
std::atomic<int> g_instance{0};

// Writes the lowest byte first, whatever the machine's byte order or the alignment of the target:
// 0x01020304 becomes 04 03 02 01.
void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

void PutU64(uint8_t* at, uint64_t value) {
    for (int i = 0; i < 8; ++i)
        at[i] = uint8_t(value >> (8 * i));
}

// Starts at the highest byte so that each shift makes room for the next lower one, which undoes
// PutU32.
uint32_t GetU32(const uint8_t* at) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

uint64_t GetU64(const uint8_t* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Rounds up, so a short tail gets a block of its own: 10 bytes in blocks of 4 give (10 + 3) / 4 =
// 3, and an empty file gives 0. The block size must not be zero.
uint64_t BlockCount(uint64_t size, uint32_t blockSize) {
    return (size + blockSize - 1) / blockSize;
}

// The first byte after the table of a ".part" file, where block data begins. It lies beyond the
// header, so no block there has data offset 0, which leaves that value free to mean "no place
// yet".
uint64_t TableEnd(const StorageRecord* record) {
    return kPartHeaderSize + uint64_t(kPartEntrySize) * record->blocks.size();
}

// Only the last block can be short: with 10 bytes and blocks of 4, block 2 starts at 8 and has 2
// bytes. The index must be inside the table, or the subtraction wraps around.
uint32_t BlockLength(const StorageRecord* record, uint64_t index) {
    const uint64_t start = index * record->blockSize;
    return uint32_t(std::min<uint64_t>(record->blockSize, record->fileSize - start));
}

uint32_t StorageThread(void*) {
    while (!TheStorage().stop.load()) {
        // The deferred-write queue stays empty: every block is written as it arrives.
        (void)Event::Wait(TheStorage().event);
    }
    // The last use of the shared state by this thread; ShutdownStorage closes the event once it
    // sees this flag.
    TheStorage().threadEnded.store(true);
    return 0;
}

bool WriteExact(File::Handle handle, const void* data, uint64_t offset, uint32_t length) {
    // The count goes in as the wanted length and comes back as the length done, so a short write
    // is caught as a failure too.
    uint32_t count = length;
    return File::WriteToOffset(handle, data, int64_t(offset), count, 0) && count == length;
}

// Only a written block is saved as such. Any state in between is saved as 0, so a block still on
// its way when the program ends is fetched again next time.
void EncodeSingleEntry(const StorageRecord* record, uint64_t index, uint8_t* out) {
    const BlockEntry& entry = record->blocks[index];
    PutU32(out, entry.state == kBlockWritten ? uint32_t(kBlockWritten) : 0u);
    PutU64(out + 4, index * record->blockSize);
    PutU64(out + 12, entry.dataOffset);
    PutU32(out + 20, BlockLength(record, index));
}

// The record and its entries at its slot, and the record count.
bool WriteSingleRecord(const StorageRecord* record) {
    // The buffer starts zeroed and is filled at fixed offsets that LoadSingleFile reads back; a
    // field moved here must move there and in WriteSingleEntry, which patches the storage end at
    // 305.
    std::vector<uint8_t> bytes(kSingleRecordSize + kSingleEntrySize * record->blocks.size());
    String::Copy(reinterpret_cast<char*>(bytes.data()), record->key.c_str(), 260);
    String::Copy(reinterpret_cast<char*>(bytes.data() + 260), record->version.c_str(), 32);
    PutU32(bytes.data() + 292, record->flags);
    bytes[296] = record->complete ? 1 : 0;
    PutU64(bytes.data() + 297, record->fileSize);
    PutU64(bytes.data() + 305, record->storageEnd);
    PutU32(bytes.data() + 313, record->blockSize);
    PutU32(bytes.data() + 317, uint32_t(record->blocks.size()));
    for (uint64_t i = 0; i < record->blocks.size(); ++i)
        EncodeSingleEntry(record, i, bytes.data() + kSingleRecordSize + kSingleEntrySize * i);
    uint8_t header[8];
    PutU32(header, kPartFormatVersion);
    PutU32(header + 4, g_singleCount);
    // The header with the new count is written only after the record itself succeeded, so this
    // call never makes the count cover a record that was not written.
    return WriteExact(g_singleFile, bytes.data(), record->slot, uint32_t(bytes.size())) &&
           WriteExact(g_singleFile, header, 0, sizeof(header));
}

// Rewrites just the storage end and one entry in place, which avoids writing the whole table again
// for each block that arrives.
bool WriteSingleEntry(const StorageRecord* record, uint64_t index) {
    uint8_t end[8];
    PutU64(end, record->storageEnd);
    uint8_t entry[kSingleEntrySize];
    EncodeSingleEntry(record, index, entry);
    return WriteExact(g_singleFile, end, record->slot + 305, sizeof(end)) &&
           WriteExact(g_singleFile, entry, record->slot + kSingleRecordSize + kSingleEntrySize * index, sizeof(entry));
}

bool WriteEntry(File::Layer* below, StorageRecord* record, File::Handle handle, uint64_t index) {
    // With no storage or an index outside the table there is nothing to save, which counts as
    // success.
    if ((record->flags & kFlagNoStorage) || index >= record->blocks.size())
        return true;
    if (g_singleMode)
        return WriteSingleEntry(record, index);
    const BlockEntry& entry = record->blocks[index];
    uint8_t bytes[kPartEntrySize];
    PutU32(bytes, entry.state == kBlockWritten ? uint32_t(kBlockWritten) : 0u);
    PutU64(bytes + 4, entry.dataOffset);
    PutU64(bytes + 12, entry.secondWord);
    return LowerWriteExact(below, handle, bytes, kPartHeaderSize + uint64_t(kPartEntrySize) * index, kPartEntrySize);
}

// Under the storage lock; the block is Pending.
bool WriteBlock(File::Layer* below, StorageRecord* record, File::Handle handle, uint64_t index, const void* data,
                uint32_t length) {
    // The entry is a reference into the table, so the changes below are seen by other callers as
    // soon as the storage lock is released.
    BlockEntry& entry = record->blocks[index];
    std::unique_ptr<uint8_t[]> padded;
    // A short last block is filled up with zeros, so that data slots all have the same size.
    // LoadPartFile depends on this when it computes the expected file length from the number of
    // written blocks.
    if (length < record->blockSize) {
        padded.reset(new uint8_t[record->blockSize]());
        std::memcpy(padded.get(), data, length);
        data = padded.get();
    }
    // A block without a place goes to the end of the storage, so blocks lie in order of arrival
    // and not of file position. A block that already has a place is rewritten there.
    const bool appended = entry.dataOffset == 0;
    const uint64_t position = appended ? record->storageEnd : entry.dataOffset;
    if (!LowerWriteExact(below, handle, data, position, record->blockSize)) {
        entry.state = kBlockMissing;
        Error::Report("Streaming - Failed to write a block", File::kErrorWrite, kLevel);
        return false;
    }
    // The storage end must move before the entry is written, because in single-file mode
    // WriteSingleEntry saves both together.
    if (appended) {
        entry.dataOffset = position;
        record->storageEnd += record->blockSize;
    }
    entry.state = kBlockWritten;
    if (!WriteEntry(below, record, handle, index)) {
        Error::Report("Failed to write storage information chunk", File::kErrorWrite, kLevel);
        // Gives the appended space back, so the next block takes the same position and the storage
        // end again matches the blocks that are listed.
        if (appended) {
            entry.dataOffset = 0;
            record->storageEnd -= record->blockSize;
        }
        entry.state = kBlockMissing;
        return false;
    }
    return true;
}

bool WritePartHeader(File::Layer* below, StorageRecord* record, File::Handle handle) {
    // LoadPartFile may have filled some entries before it refused the file, so the table is
    // emptied before the file is started anew.
    for (BlockEntry& entry : record->blocks)
        entry = BlockEntry();
    PartHeader header{};
    header.formatVersion = kPartFormatVersion;
    String::Copy(header.version, record->version.c_str(), sizeof(header.version));
    header.flags = record->flags;
    header.fileSize = record->fileSize;
    header.blockSize = record->blockSize;
    uint8_t bytes[kPartHeaderSize];
    EncodePartHeader(header, bytes);
    if (!LowerWriteExact(below, handle, bytes, 0, kPartHeaderSize)) {
        Error::Report("FileStack_Streaming::StreamingOpen - Failed to write .part header section", 0, kLevel);
        return false;
    }
    // A table of zero bytes reads back as state 0 for each entry, which means no block is stored.
    const std::vector<uint8_t> table(kPartEntrySize * record->blocks.size());
    if (!table.empty() && !LowerWriteExact(below, handle, table.data(), kPartHeaderSize, uint32_t(table.size()))) {
        Error::Report("FileStack_Streaming::StreamingOpen - Failed to write .part storage section", 0, kLevel);
        return false;
    }
    record->storageEnd = TableEnd(record);
    // Lets GetOrCreateStorage hand out this record again without comparing it with the file on
    // disk.
    record->fresh = true;
    record->parsed = true;
    record->complete = false;
    // Cuts off block data left from an earlier use of the file, which the new empty table no
    // longer describes.
    return LowerSetSize(below, handle, record->storageEnd);
}

// The header and table of an existing file; false means it must be written anew.
bool LoadPartFile(File::Layer* below, StorageRecord* record, File::Handle handle, uint64_t fileLength) {
    uint8_t bytes[kPartHeaderSize];
    PartHeader header;
    if (!LowerReadExact(below, handle, bytes, 0, kPartHeaderSize) || !DecodePartHeader(bytes, sizeof(bytes), header))
        return false;
    // The stored blocks are usable only for the same format, file size, block size and version;
    // any difference makes ParsePartFile start the file over.
    if (header.formatVersion != kPartFormatVersion || header.fileSize != record->fileSize ||
        header.blockSize != record->blockSize || record->version != header.version)
        return false;
    const uint64_t n = record->blocks.size();
    std::vector<uint8_t> table(n * kPartEntrySize);
    if (n > 0 && !LowerReadExact(below, handle, table.data(), kPartHeaderSize, uint32_t(table.size())))
        return false;
    const uint64_t tableEnd = TableEnd(record);
    uint64_t written = 0;
    // Marks data slots already claimed, so two entries cannot point to the same bytes.
    std::vector<bool> used(n, false);
    for (uint64_t i = 0; i < n; ++i) {
        const uint8_t* at = table.data() + i * kPartEntrySize;
        BlockEntry& entry = record->blocks[i];
        entry = BlockEntry();
        if (GetU32(at) == 0)
            continue;
        entry.dataOffset = GetU64(at + 4);
        // An offset below the table end makes this subtraction wrap around, but the test below
        // looks at that case first and refuses it. With a table end of 100 and blocks of 10,
        // offset 120 is slot 2.
        entry.secondWord = GetU64(at + 12);
        // A block must lie whole in the data area, on a block boundary, and belong to one entry.
        const uint64_t slot = (entry.dataOffset - tableEnd) / record->blockSize;
        if (entry.dataOffset < tableEnd || (entry.dataOffset - tableEnd) % record->blockSize != 0 ||
            entry.dataOffset + record->blockSize > fileLength || slot >= n || used[slot])
            return false;
        used[slot] = true;
        entry.state = kBlockWritten;
        ++written;
    }
    // Three written blocks of 10 after a table end of 100 give 130. A file of 125 bytes is
    // refused, while one of 150 is cut back to 130, which drops data whose table entry was never
    // written.
    const uint64_t expected = tableEnd + written * record->blockSize;
    if (fileLength < expected)
        return false;
    for (const BlockEntry& entry : record->blocks) {
        if (entry.state == kBlockWritten && entry.dataOffset + record->blockSize > expected)
            return false;  // listed data that the cut below would take away
    }
    if (fileLength > expected && !LowerSetSize(below, handle, expected))
        return false;
    // The flags saved in the file replace those given to GetOrCreateStorage when the record was
    // made.
    record->flags = header.flags;
    record->storageEnd = expected;
    return true;
}

}  // namespace

// Uses fixed offsets and not the memory layout of the struct, so padding added by a compiler
// cannot change the file format. DecodePartHeader must use the same offsets.
void EncodePartHeader(const PartHeader& header, uint8_t out[kPartHeaderSize]) {
    std::memset(out, 0, kPartHeaderSize);
    PutU32(out, header.formatVersion);
    std::memcpy(out + 4, header.version, sizeof(header.version));
    // The version field ends at byte 35, just before the flags, and is cut there if it has no
    // terminator.
    out[35] = 0;
    PutU32(out + 36, header.flags);
    PutU64(out + 40, header.fileSize);
    PutU32(out + 48, header.blockSize);
}

// Checks the length only; whether the values fit the wanted file is decided by LoadPartFile.
bool DecodePartHeader(const uint8_t* bytes, size_t length, PartHeader& header) {
    if (length < kPartHeaderSize)
        return false;
    header.formatVersion = GetU32(bytes);
    std::memcpy(header.version, bytes + 4, sizeof(header.version));
    // Forces an end on the text, so a damaged header cannot make the version comparison run past
    // the array.
    header.version[sizeof(header.version) - 1] = 0;
    header.flags = GetU32(bytes + 36);
    header.fileSize = GetU64(bytes + 40);
    header.blockSize = GetU32(bytes + 48);
    return true;
}

// With path "a.dat", tag "x", instance 2 and extension "part" the name is "a.dat.x.2.part". An
// empty tag, instance 0 or an empty extension adds nothing, not even a dot, and the result is cut
// at 259 characters.
std::string PartFileName(const char* path, const char* extension) {
    std::string name(path);
    if (!g_instanceTag.empty())
        name += "." + g_instanceTag;
    const int instance = g_instance.load();
    if (instance > 0)
        name += "." + std::to_string(instance);
    if (extension && extension[0] != 0)
        name += std::string(".") + extension;
    if (name.size() > 259)
        name.resize(259);
    return name;
}

// Null clears the tag. The tag belongs to each name built afterwards, so changing it while storage
// files are in use makes later calls look for other files.
void SetInstanceTag(const char* tag) {
    g_instanceTag = tag ? std::string(tag).substr(0, 259) : std::string();
}

void AddInstance() {
    g_instance.fetch_add(1);
}

namespace {

// The index, the lock, the event and the thread, whatever the mode.
bool StartStorageCore() {
    if (TheStorage().started)
        return true;
    CriticalSection::Init(&TheStorage().lock);
    if (!Event::Create(&TheStorage().event))
        return false;
    // Both flags are still raised after an earlier shutdown. They must be reset before the thread
    // starts, or it would end at once.
    TheStorage().stop.store(false);
    TheStorage().threadEnded.store(false);
    if (!Thread::CreateSimple(&StorageThread, nullptr, "Streaming Storage Thread")) {
        (void)Event::Close(&TheStorage().event);
        return false;
    }
    TheStorage().started = true;
    return true;
}

// The records of a single storage file read whole; false for a file that does not describe them.
bool LoadSingleFile(const uint8_t* data, uint64_t size) {
    if (size < 8)
        return false;
    // Read as a signed number: a negative count skips the loop and is kept as zero records.
    const int32_t count = int32_t(GetU32(data + 4));
    uint64_t at = 8;
    for (int32_t i = 0; i < count; ++i) {
        // The position never passes the size, so the subtraction cannot wrap. A record that does
        // not fit rejects the whole file, and the index is emptied so that no partial result
        // stays.
        if (size - at < kSingleRecordSize) {
            TheStorage().index.clear();
            return false;
        }
        const uint8_t* bytes = data + at;
        auto record = std::make_unique<StorageRecord>();
        // One byte longer than the stored field, so a path that fills all 260 bytes still ends
        // with a zero; the version below is handled the same way.
        char path[261] = {};
        std::memcpy(path, bytes, 260);
        char version[33] = {};
        std::memcpy(version, bytes + 260, 32);
        record->version = version;
        record->flags = GetU32(bytes + 292);
        record->complete = bytes[296] != 0;
        record->fileSize = GetU64(bytes + 297);
        record->storageEnd = GetU64(bytes + 305);
        record->blockSize = GetU32(bytes + 313);
        const uint32_t blocks = GetU32(bytes + 317);
        // The block count must follow from the file size and its entries must fit in the bytes
        // that are left. Both are checked before the table is resized, so a damaged count cannot
        // cause a huge allocation.
        if (record->blockSize == 0 || blocks != BlockCount(record->fileSize, record->blockSize) ||
            (size - at - kSingleRecordSize) / kSingleEntrySize < blocks) {
            TheStorage().index.clear();
            return false;
        }
        record->blocks.resize(blocks);
        for (uint32_t b = 0; b < blocks; ++b) {
            const uint8_t* entry = bytes + kSingleRecordSize + kSingleEntrySize * b;
            // The entry's file offset and length are not read, since both follow from the block
            // index and the file size.
            record->blocks[b].state = GetU32(entry) > 0 ? kBlockWritten : kBlockMissing;
            record->blocks[b].dataOffset = GetU64(entry + 12);
        }
        record->key = CanonicalPath(path);
        record->fresh = false;
        record->parsed = true;
        // Later updates of this record go back to the place it was read from.
        record->slot = at;
        CriticalSection::Init(&record->lock);
        at += kSingleRecordSize + uint64_t(kSingleEntrySize) * blocks;
        TheStorage().index[record->key] = std::move(record);
    }
    // New records are added after the last one read, and the count goes on from here.
    g_singleCount = uint32_t(std::max(count, 0));
    g_nextSlot = at;
    return true;
}

}  // namespace

bool StartStorage() {
    g_singleMode = false;
    return StartStorageCore();
}

bool IsSingleFileMode() {
    return g_singleMode;
}

void ShutdownStorage() {
    if (!TheStorage().started)
        return;
    // Must come before the event is signalled; otherwise the thread could wake, still see the flag
    // down and go back to waiting.
    TheStorage().stop.store(true);
    (void)Event::Set(TheStorage().event);
    while (!TheStorage().threadEnded.load())
        (void)Thread::Sleep(10);
    (void)Event::Close(&TheStorage().event);
    // The record locks are deleted while the records still exist. Pointers handed out earlier are
    // invalid after the clear below, so users of the storage must be finished by now.
    for (auto& entry : TheStorage().index)
        CriticalSection::Delete(&entry.second->lock);
    TheStorage().index.clear();
    CriticalSection::Delete(&TheStorage().lock);
    if (g_singleFile)
        (void)File::Close(g_singleFile);  // every entry was written as its block arrived
    g_singleFile = nullptr;
    g_singleMode = false;
    g_nextSlot = 8;
    g_singleCount = 0;
    TheStorage().started = false;
}

CRITICAL_SECTION* StorageLock() {
    return &TheStorage().lock;
}

// The lock covers the lookup only; the record stays owned by the index.
StorageRecord* FindStorage(const std::string& key) {
    if (!TheStorage().started)
        return nullptr;
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    auto found = TheStorage().index.find(key);
    return found == TheStorage().index.end() ? nullptr : found->second.get();
}

StorageRecord* GetOrCreateStorage(File::Layer* below, const std::string& key, const char* path, uint64_t fileSize,
                                  const std::string& version, uint32_t flags) {
    if (!TheStorage().started)
        return nullptr;
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    auto found = TheStorage().index.find(key);
    // A null path asks for a lookup only: nothing is created and an unknown key gives null.
    if (!path)
        return found == TheStorage().index.end() ? nullptr : found->second.get();
    if (found != TheStorage().index.end()) {
        StorageRecord* record = found->second.get();
        File::Info info;
        const std::string part = PartFileName(path, "part");
        // The ".part" file must be exactly as long as the record's storage end; another length
        // means that it was changed or replaced since the record was filled.
        const bool matches = record->fileSize == fileSize && record->version == version &&
                             File::GetFileInfoInLayer(below, part.c_str(), info) && info.size == record->storageEnd;
        // An open record is kept even without a match, since its users hold pointers to it.
        // Clearing the closing flag lets AcquireStorage succeed again and ends a wait in
        // FlushFileWrites.
        if (record->fresh || matches || record->openCount > 0) {
            record->closing = false;
            return record;
        }
        CriticalSection::Delete(&record->lock);
        TheStorage().index.erase(found);
    }
    // A new record knows of no stored blocks, so an old ".part" file under this name would only
    // hold bytes that no entry points to.
    if (g_singleMode) {
        const std::string part = PartFileName(path, "part");
        File::OpParams remove = LowerBlock(File::kOpDelete);
        remove.path = part.c_str();
        (void)CallLayer(below, remove);  // stale or absent
    }
    auto record = std::make_unique<StorageRecord>();
    record->key = key;
    record->version = version;
    record->fileSize = fileSize;
    record->flags = flags;
    // One entry per block from the start. The table never grows later, which is what lets it sit
    // at a fixed place in front of other data.
    record->blocks.resize(BlockCount(fileSize, kBlockSize));
    CriticalSection::Init(&record->lock);
    if (g_singleMode) {
        record->parsed = true;  // the single file holds its table; its ".part" file only blocks
        // Reserves room for the record and its full table, so the next record starts right behind
        // it and neither has to move.
        record->slot = g_nextSlot;
        g_nextSlot += kSingleRecordSize + uint64_t(kSingleEntrySize) * record->blocks.size();
        ++g_singleCount;
        if (!WriteSingleRecord(record.get()))
            Error::Report("Storage - Failed to write a record of the storage file", File::kErrorWrite, kLevel);
    }
    StorageRecord* result = record.get();
    TheStorage().index[key] = std::move(record);
    return result;
}

bool OpenStorageFile(File::Layer* below, const char* path, uint32_t openFlags, File::Handle& handle) {
    // Single-file mode tries the current name only. Otherwise a failed name, for instance one held
    // open elsewhere, is followed by the next instance number.
    const int attempts = g_singleMode ? 1 : kInstanceAttempts;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string name = PartFileName(path, "part");
        File::Info info;
        const bool exists = File::GetFileInfoInLayer(below, name.c_str(), info);
        bool creatable = exists;
        if (!exists) {
            // Creating the file with the new-file flag shows whether the name can be used at all.
            // The handle is closed again because the caller's flags apply to the real open.
            File::OpParams test = LowerBlock(File::kOpOpen);
            test.path = name.c_str();
            test.openFlags = File::kOpenReadWriteNew;
            creatable = CallLayer(below, test);
            if (creatable) {
                File::OpParams close = LowerBlock(File::kOpClose);
                close.handle = test.handle;
                (void)CallLayer(below, close);  // an empty test file; the real open follows
            }
        }
        if (creatable) {
            File::OpParams open = LowerBlock(File::kOpOpen);
            open.path = name.c_str();
            open.openFlags = openFlags;
            if (CallLayer(below, open)) {
                handle = open.handle;
                return true;
            }
        }
        AddInstance();
    }
    return false;
}

bool ParsePartFile(File::Layer* below, StorageRecord* record, File::Handle handle) {
    // The lock is held through the whole load, so a second thread opening the same file waits and
    // then finds the record parsed.
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    if (record->parsed)
        return true;
    uint64_t length = 0;
    if (!LowerFileSize(below, handle, length))
        return false;
    // A file just created is shorter than the header and goes straight to WritePartHeader, as does
    // one whose header or table is refused.
    if (length >= kPartHeaderSize && LoadPartFile(below, record, handle, length)) {
        record->parsed = true;
        return true;
    }
    return WritePartHeader(below, record, handle);
}

// Returns one piece per touched block, in file order. With 10 bytes in blocks of 4, offset 3 and
// length 6 give three pieces: 3 to 4, 4 to 8 and 8 to 9, with the ends excluded.
std::vector<Piece> SplitRange(StorageRecord* record, int64_t offset, int64_t length) {
    std::vector<Piece> pieces;
    const int64_t size = int64_t(record->fileSize);
    // The range is cut to the file, so a read past the end or with a negative length gives no
    // pieces.
    int64_t start = std::clamp<int64_t>(offset, 0, size);
    int64_t end = std::clamp<int64_t>(offset + std::max<int64_t>(length, 0), 0, size);
    if (end <= start)
        return pieces;
    const int64_t blockSize = record->blockSize;
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    auto pieceOf = [&](int64_t block, int64_t wantedStart, int64_t wantedEnd, bool required) {
        const BlockEntry& entry = record->blocks[size_t(block)];
        Piece piece{};
        piece.wantedOffset = wantedStart;
        piece.wantedLength = uint32_t(wantedEnd - wantedStart);
        switch (entry.state) {
        case kBlockPending:
        case kBlockWritten:
            piece.state = kPiecePresent;
            break;
        case kBlockDownloading:
            piece.state = kPieceArriving;
            break;
        case kBlockQueued:
            piece.state = kPieceQueued;
            break;
        default:
            piece.state = kPieceMissing;
            break;
        }
        // The download covers the whole block even if one byte is wanted, because StoreRange
        // accepts only whole blocks. For the piece 3 to 4 above, that is offset 0 and length 4.
        if (piece.state == kPieceMissing || piece.state == kPieceQueued) {
            piece.downloadOffset = block * blockSize;
            piece.downloadLength = BlockLength(record, uint64_t(block));
            // Marks a block that has to be fetched though the reader did not ask for it;
            // ReadStoredRun stops at such a piece.
            if (required && piece.state == kPieceMissing)
                piece.state = kPieceRequired;
        }
        return piece;
    };
    const int64_t firstBlock = start / blockSize;
    // The end is exclusive: with blocks of 4 an end of 8 still belongs to block 1, not to block 2.
    const int64_t lastBlock = (end - 1) / blockSize;
    const int64_t blockCount = int64_t(record->blocks.size());
    // Asks for the rest of the file only while its first block is not stored. Block 0 exists here
    // because an empty file has already returned.
    const bool whole = (record->flags & kFlagWholeFile) && record->blocks[0].state != kBlockPending &&
                       record->blocks[0].state != kBlockWritten;
    // Adds only blocks that nobody has fetched, queued or begun to download, so no block is
    // requested twice.
    auto addRequired = [&](int64_t from, int64_t to) {
        for (int64_t block = from; block < to; ++block) {
            Piece piece = pieceOf(block, block * blockSize, std::min(size, (block + 1) * blockSize), true);
            if (piece.state == kPieceRequired)
                pieces.push_back(piece);
        }
    };
    if (whole) {
        addRequired(0, firstBlock);
    } else if (record->flags & kFlagFetchFromEnd) {
        // With a storage end of 8 and blocks of 4 this is block 2; a read that begins at block 5
        // then also requests those of blocks 2, 3 and 4 that are missing.
        const int64_t endBlock = int64_t(record->storageEnd) / blockSize;
        if (firstBlock > endBlock)
            addRequired(endBlock, firstBlock);
    }
    for (int64_t block = firstBlock; block <= lastBlock; ++block) {
        const int64_t wantedStart = std::max(start, block * blockSize);
        const int64_t wantedEnd = std::min(end, (block + 1) * blockSize);
        pieces.push_back(pieceOf(block, wantedStart, wantedEnd, false));
    }
    if (whole)
        addRequired(lastBlock + 1, blockCount);
    return pieces;
}

// Joins leading pieces that lie next to each other on disk into one read and returns how many were
// filled. Zero means the buffer holds nothing usable.
size_t ReadStoredRun(File::Layer* below, StorageRecord* record, File::Handle handle, const Piece* pieces, size_t count,
                     uint8_t* buffer) {
    if (record->flags & kFlagNoStorage)
        return 0;
    // 8 MiB, which bounds both the single read and the time the storage lock is held for it.
    constexpr uint64_t kMaxRun = 8u << 20;
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    size_t taken = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    for (; taken < count; ++taken) {
        const Piece& piece = pieces[taken];
        if (piece.state == kPieceRequired)
            break;
        const BlockEntry& entry = record->blocks[uint64_t(piece.wantedOffset) / record->blockSize];
        // With blocks of 10 stored at 100 and 110, a piece from 3 to 10 starts at 103 and is 7
        // long. The next block's piece starts at 110 = 103 + 7, so the two join; blocks that
        // arrived in another order end the run.
        const uint64_t position = entry.dataOffset + uint64_t(piece.wantedOffset) % record->blockSize;
        if (entry.state != kBlockWritten || (taken > 0 && position != start + length) ||
            length + piece.wantedLength > kMaxRun)
            break;
        if (taken == 0)
            start = position;
        length += piece.wantedLength;
    }
    if (taken == 0 || !LowerReadExact(below, handle, buffer, start, uint32_t(length)))
        return 0;
    return taken;
}

bool ReadChunk(File::Layer* below, StorageRecord* record, File::Handle handle, const Piece& piece, void* buffer) {
    if (record->flags & kFlagNoStorage)
        return false;
    const uint64_t index = uint64_t(piece.wantedOffset) / record->blockSize;
    const uint64_t within = uint64_t(piece.wantedOffset) % record->blockSize;
    CriticalSection::Enter(&TheStorage().lock);
    // The lock is given up around each sleep, because the thread that stores the block needs it to
    // change the state.
    while (record->blocks[index].state == kBlockDownloading) {
        CriticalSection::Leave(&TheStorage().lock);
        (void)Thread::Sleep(1);
        CriticalSection::Enter(&TheStorage().lock);
    }
    const BlockEntry entry = record->blocks[index];
    // A block that was forgotten or failed while this call waited is no longer written, and the
    // read fails without touching the disk.
    const bool ok = entry.state == kBlockWritten &&
                    LowerReadExact(below, handle, buffer, entry.dataOffset + within, piece.wantedLength);
    CriticalSection::Leave(&TheStorage().lock);
    return ok;
}

bool StoreRange(File::Layer* below, StorageRecord* record, File::Handle handle, const void* data, int64_t offset,
                uint32_t length) {
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    // Counts the bytes before any test, so data for a file without storage and repeated blocks are
    // counted too.
    NoteStoredBytes(length);
    if (record->flags & kFlagNoStorage)
        return true;
    if (offset < 0 || uint64_t(offset) >= record->fileSize)
        return false;
    const uint64_t index = uint64_t(offset) / record->blockSize;
    BlockEntry& entry = record->blocks[index];
    // A block that arrives twice is a success, and the copy already stored stays.
    if (entry.state == kBlockPending || entry.state == kBlockWritten)
        return true;
    // Only a whole block can be stored: a block's bytes are written once, complete.
    if (uint64_t(offset) % record->blockSize != 0 || length != BlockLength(record, index))
        return false;
    // WriteBlock expects this state and leaves the block either written or missing, so it does not
    // stay pending after the call.
    entry.state = kBlockPending;
    return WriteBlock(below, record, handle, index, data, length);
}

// Saves several new blocks with one data write and one table write. When the run does not qualify,
// it falls back to StoreRange, which takes the same lock again; a critical section allows this to
// the thread that holds it.
bool StoreRun(File::Layer* below, StorageRecord* record, File::Handle handle, const uint8_t* data, int64_t offset,
              uint32_t length) {
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    const uint64_t first = uint64_t(offset) / record->blockSize;
    const uint64_t count = (uint64_t(length) + record->blockSize - 1) / record->blockSize;
    // The run must start on a block boundary, span more than one block and end on a boundary or at
    // the file end. With blocks of 4 and 10 bytes, offset 4 and length 6 qualify as blocks 1 and
    // 2.
    bool appendable =
        !g_singleMode && !(record->flags & kFlagNoStorage) && uint64_t(offset) % record->blockSize == 0 && count > 1 &&
        first + count <= record->blocks.size() &&
        uint64_t(offset) + length == std::min<uint64_t>(record->fileSize, (first + count) * record->blockSize);
    // One block that is stored or already has a place rules out the joint write, since the run
    // needs new neighbouring slots for all of its blocks.
    for (uint64_t i = first; appendable && i < first + count; ++i) {
        const BlockEntry& entry = record->blocks[i];
        appendable = entry.dataOffset == 0 && entry.state != kBlockPending && entry.state != kBlockWritten;
    }
    if (!appendable) {
        bool ok = true;
        for (uint32_t done = 0; done < length; done += record->blockSize) {
            const uint32_t part = std::min(record->blockSize, length - done);
            // The call stands before "&& ok", so the remaining blocks are still stored after one
            // has failed.
            ok = StoreRange(below, record, handle, data + done, offset + done, part) && ok;
        }
        return ok;
    }
    // Counted here only for the joint write; in the fallback StoreRange has counted each part.
    NoteStoredBytes(length);
    const uint64_t bytes = count * record->blockSize;
    std::unique_ptr<uint8_t[]> padded;
    if (length < bytes) {
        padded.reset(new uint8_t[bytes]());
        std::memcpy(padded.get(), data, length);
        data = padded.get();
    }
    const uint64_t position = record->storageEnd;
    // The storage end has not moved yet, so resetting the entries is enough to undo the run, and
    // the next block overwrites its bytes.
    auto fail = [&](const char* message) {
        for (uint64_t i = first; i < first + count; ++i)
            record->blocks[i] = BlockEntry();
        Error::Report(message, File::kErrorWrite, kLevel);
        return false;
    };
    if (!LowerWriteExact(below, handle, data, position, uint32_t(bytes)))
        return fail("Streaming - Failed to write a block");
    std::vector<uint8_t> table(count * kPartEntrySize);
    for (uint64_t i = 0; i < count; ++i) {
        BlockEntry& entry = record->blocks[first + i];
        entry.state = kBlockWritten;
        // Neighbouring blocks get neighbouring slots: from position 100 with blocks of 10 they lie
        // at 100, 110 and 120, which ReadStoredRun can later fetch in one read.
        entry.dataOffset = position + i * record->blockSize;
        PutU32(table.data() + i * kPartEntrySize, kBlockWritten);
        PutU64(table.data() + i * kPartEntrySize + 4, entry.dataOffset);
        PutU64(table.data() + i * kPartEntrySize + 12, entry.secondWord);
    }
    if (!LowerWriteExact(below, handle, table.data(), kPartHeaderSize + first * kPartEntrySize, uint32_t(table.size())))
        return fail("Failed to write storage information chunk");
    // Moves only after both writes succeeded, which is what the failure path above relies on.
    record->storageEnd += bytes;
    return true;
}

// Returns false without a change for a complete file or one with no blocks.
bool SetBlockState(StorageRecord* record, int64_t offset, int64_t length, uint32_t state) {
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    if (record->complete || record->blocks.empty())
        return false;
    const uint64_t first = uint64_t(std::max<int64_t>(offset, 0)) / record->blockSize;
    // A length of zero or less means just the block at the offset.
    const uint64_t last = length <= 0 ? first : uint64_t(offset + length - 1) / record->blockSize;
    for (uint64_t i = first; i <= last && i < record->blocks.size(); ++i) {
        uint32_t& current = record->blocks[i].state;
        // A request to queue must not hide a block that is already there, or it would be
        // downloaded again. Other states are set without this check.
        if (state == kBlockQueued && (current == kBlockPending || current == kBlockWritten))
            continue;
        current = state;
    }
    return true;
}

// Unlike SetBlockState this also works on a complete file and replaces any state, a written one
// included, so the caller must know that the old state still applies.
void RestoreBlockState(StorageRecord* record, int64_t offset, int64_t length, uint32_t state) {
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    if (record->blocks.empty())
        return;
    const uint64_t first = uint64_t(std::max<int64_t>(offset, 0)) / record->blockSize;
    const uint64_t last = length <= 0 ? first : uint64_t(offset + length - 1) / record->blockSize;
    for (uint64_t i = first; i <= last && i < record->blocks.size(); ++i)
        record->blocks[i].state = state;
}

void ForgetBlocks(StorageRecord* record, int64_t offset, int64_t length) {
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    if (record->blocks.empty() || length <= 0)
        return;
    const uint64_t first = uint64_t(std::max<int64_t>(offset, 0)) / record->blockSize;
    const uint64_t last = uint64_t(offset + length - 1) / record->blockSize;
    for (uint64_t i = first; i <= last && i < record->blocks.size(); ++i) {
        // Written blocks keep their state, while queued or downloading ones can be requested
        // again, for example after a download was given up.
        if (record->blocks[i].state != kBlockWritten)
            record->blocks[i].state = kBlockMissing;
    }
}

// The result is a copy that may be out of date once the lock is released. The offset must not be
// negative, since it is not clamped here.
std::vector<uint32_t> BlockStates(StorageRecord* record, int64_t offset, int64_t length) {
    std::vector<uint32_t> states;
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    if (record->blocks.empty() || length <= 0)
        return states;
    const uint64_t first = uint64_t(offset) / record->blockSize;
    const uint64_t last = uint64_t(offset + length - 1) / record->blockSize;
    for (uint64_t i = first; i <= last && i < record->blocks.size(); ++i)
        states.push_back(record->blocks[i].state);
    return states;
}

bool FlushFileWrites(StorageRecord* record) {
    CriticalSection::Enter(&TheStorage().lock);
    if (g_singleMode && !WriteSingleRecord(record))
        Error::Report("Storage - Failed to write a record of the storage file", File::kErrorWrite, kLevel);
    // From here on AcquireStorage refuses new users, so the busy count can only fall.
    record->closing = true;
    // The lock is released between checks so that ReleaseStorage can lower the count. The wait
    // also ends when GetOrCreateStorage takes the record back into use and clears the flag.
    while (record->closing && record->busyCount > 0) {
        CriticalSection::Leave(&TheStorage().lock);
        (void)Thread::Sleep(1);
        CriticalSection::Enter(&TheStorage().lock);
    }
    CriticalSection::Leave(&TheStorage().lock);
    return true;
}

bool FinishFile(StorageRecord* record) {
    if (record->flags & kFlagNoStorage)
        return true;
    {
        CriticalSection::ScopeLock hold(&TheStorage().lock);
        const bool all = std::all_of(record->blocks.begin(), record->blocks.end(),
                                     [](const BlockEntry& entry) { return entry.state == kBlockWritten; });
        // A complete file returns early without closing the record, and SetBlockState changes
        // nothing in it from then on.
        if ((record->flags & kFlagFetchFromEnd) && all) {
            record->complete = true;
            return true;
        }
    }
    // Called outside the locked block above: with the lock still held here, ReleaseStorage could
    // never get in and the wait for busy users would not end.
    const bool flushed = FlushFileWrites(record);
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    // If the flag was cleared during the wait, the file was opened again and its running downloads
    // must keep their states. Otherwise unfinished blocks become missing, so a later open can
    // request them.
    if (record->closing) {
        for (BlockEntry& entry : record->blocks) {
            if (entry.state != kBlockWritten)
                entry.state = kBlockMissing;
        }
    }
    return flushed;
}

// Null means there is no storage or the record is closing. Each success must be paired with one
// ReleaseStorage, or FlushFileWrites keeps waiting.
StorageRecord* AcquireStorage(StorageRecord* record) {
    if (!record || !TheStorage().started)
        return nullptr;
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    if (record->closing)
        return nullptr;
    ++record->busyCount;
    return record;
}

void ReleaseStorage(StorageRecord* record) {
    CriticalSection::ScopeLock hold(&TheStorage().lock);
    --record->busyCount;
}

// On success the caller owns the buffer and frees it with delete[]. A zero byte follows the data
// for use as text and is not part of the size.
bool ReadWholeFile(File::Handle handle, char*& data, uint32_t& size) {
    data = nullptr;
    size = 0;
    File::Info info;
    // Empty files are refused, and the upper limit keeps the size plus its terminator within a
    // signed 32-bit number.
    if (!File::GetFileInfoByHandle(handle, info) || info.size == 0 || info.size >= 0x7fffffff)
        return false;
    size = uint32_t(info.size);
    data = new char[size + 1];
    uint32_t got = size;
    const bool ok = File::ReadFromOffset(handle, data, 0, got, 0) && got == size;
    data[size] = 0;
    // A short read leaves nothing behind, so the caller has to free the buffer only after true.
    if (!ok) {
        delete[] data;
        data = nullptr;
        size = 0;
    }
    return ok;
}

bool LoadFile(const char* path, char*& data, uint32_t& size) {
    data = nullptr;
    size = 0;
    File::Handle handle = nullptr;
    if (!File::Open(path, File::kOpenReadExisting, handle))
        return false;
    const bool ok = ReadWholeFile(handle, data, size);
    (void)File::Close(handle);  // read only: nothing to lose
    return ok;
}

}  // namespace Streaming

namespace Storage {

bool Initialize(const char* storagePath, bool required) {
    using namespace Streaming;
    g_singleMode = true;
    if (TheStorage().started) {
        Error::Report("Storage::Initialize - s_storageReady said we've been here", 0, kLevel);
        return false;
    }
    if (!StartStorageCore())
        return false;
    char absolute[File::kAbsolutePathCapacity];
    if (!storagePath || !File::MakeAbsolutePath(storagePath, absolute)) {
        Error::Report("Storage::Initialize - MakeAbsolutePath failed", 0, kLevel);
        return false;
    }
    File::Handle file = nullptr;
    char* data = nullptr;
    uint32_t size = 0;
    bool read = false;
    for (int attempt = 0; attempt < kInstanceAttempts; ++attempt) {
        // The empty extension gives the path itself plus any tag and instance number.
        const std::string name = PartFileName(absolute, "");
        if (!File::IsPlainFile(name.c_str()))
            break;
        // A file that exists but cannot be opened for writing is passed over by raising the
        // instance number, which the ".part" names then share.
        if (!File::Open(name.c_str(), File::kOpenExisting | File::kOpenRead | File::kOpenWrite, file)) {
            file = nullptr;
            AddInstance();
            continue;
        }
        read = ReadWholeFile(file, data, size);
        break;
    }
    if (read) {
        // The records copy what they need, so the buffer can go whether or not the load succeeded.
        const bool loaded = LoadSingleFile(reinterpret_cast<const uint8_t*>(data), size);
        delete[] data;
        if (loaded) {
            // The handle stays open, because each arriving block updates its entry through it.
            g_singleFile = file;
            return true;
        }
    }
    if (file)
        (void)File::Close(file);  // only read
    // Decides what an unusable storage file means: a required one makes the call fail, while
    // otherwise streaming goes on with one ".part" file per streamed file.
    if (required) {
        Error::Report("Storage::Initialize - Bad existing storage file", 0, kLevel);
        return false;
    }
    (void)File::Delete(absolute);  // unusable or absent
    g_singleMode = false;
    return true;
}

}  // namespace Storage
