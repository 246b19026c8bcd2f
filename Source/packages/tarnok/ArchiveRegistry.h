#pragma once
// The archive record, the process-wide registry of live archives, handles and the API call frame.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "packages/tarnok/Compression.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkFormat.h"

namespace Halvorix::Tarnok {

constexpr size_t kMaxArchiveName = 259;

struct ArchiveWriteState;

struct KArchive {
    std::recursive_mutex lock;
    KFileHandle* archiveFile = nullptr;  // none for an archive on a directory
    uint32_t value = 0;
    uint32_t serial = 0;
    ArchiveHandle handle = 0;
    ArchiveHandle parent = 0;  // for a view

    ArchiveHeader header;
    uint64_t archiveStart = 0;
    uint64_t archiveEnd = 0;
    uint64_t userDataPosition = 0;
    uint64_t userDataSize = 0;
    uint32_t openFlags = 0;
    uint32_t sectorSize = 0;
    bool compressedTables = false;
    std::string name;
    std::string viewPrefix;

    // Tables; loaded once (tableLoadLock serialises the first load).
    std::vector<BlockEntry> blocks;
    std::vector<HashEntry> hashTable;
    std::mutex tableLoadLock;
    std::atomic<bool> tablesLoaded{false};

    uint16_t locale = 0;
    uint8_t platform = 0;
    uint32_t checksumFlags = 0;
    std::vector<uint16_t> compressionMasks{System_KComp::kZlib};
    uint32_t tag = 0;
    bool (*closeHook)(KArchive*) = nullptr;

    // Space of the data area (append lock held from BeginAllocation to EndAllocation).
    std::recursive_mutex appendLock;
    int64_t appendPosition = -1;
    uint64_t reserved = 0;

    std::atomic<int32_t> refCount{1};
    std::atomic<int32_t> openCount{1};
    // The thread running the close hook after the last release (under the registry lock); to
    // every other thread the archive is gone from then on.
    std::thread::id closingThread;

    // Listfile names, compact index and write-back state; made on first use.
    std::atomic<ArchiveWriteState*> writeState{nullptr};

    bool IsView() const { return parent != 0; }
};

// Library-wide switches.
struct LibraryOptions {
    std::atomic<bool> suppressAttributes{false};
    std::atomic<bool> streamingStarted{false};  // also forbids read retries
    std::atomic<bool> digestCheck{false};
    void (*digestMismatch)(const char* name) = nullptr;
};
LibraryOptions& Options();

// Fails the calling function: stores the code and, with a message, adds an error record.
void Fail(uint32_t code, const char* message = nullptr);
void FailWithPath(uint32_t code, const char* message, const char* path);
// Diagnostics printed on the standard error stream.
void PrintDiagnostic(const char* format, const char* name);

// Frees the record's write state (at teardown, after its archive file was released).
void DestroyWriteState(KArchive* archive);

KArchive* CreateArchiveRecord(uint32_t value, uint32_t openFlags, const char* name);
// Enters a record into the set of live archives and gives it its handle; false when the handle
// table is exhausted.
bool RegisterArchive(KArchive* archive);
KArchive* GetArchivePtr(ArchiveHandle handle, bool addReference);
[[nodiscard]] bool ReleaseArchivePtr(KArchive* archive);
void AddArchiveReference(KArchive* archive);
// Visits the live archives in handle order until the visitor returns true. The visitor runs
// without the registry lock (it may take archive locks, which are taken before that lock) and
// the archive it is given stays referenced until the visit returns.
template <typename Visitor>
void ForEachArchive(ArchiveHandle from, Visitor&& visit);
// A reference on each live archive from the given handle on, in handle order.
std::vector<KArchive*> ReferenceLiveArchives(ArchiveHandle from);
std::recursive_mutex& RegistryLock();

bool MakeAbsolutePath(const char* name, std::string* out);
std::string GetBasePath();

// The guard every API call holds on its archive.
class ArchiveRef {
public:
    explicit ArchiveRef(ArchiveHandle handle);
    ~ArchiveRef() { Release(); }
    ArchiveRef(const ArchiveRef&) = delete;
    ArchiveRef& operator=(const ArchiveRef&) = delete;

    KArchive* get() const { return m_archive; }
    KArchive* operator->() const { return m_archive; }
    explicit operator bool() const { return m_archive != nullptr; }
    void Lock();
    void Reset(ArchiveHandle other);
    void Release();

private:
    KArchive* m_archive = nullptr;
    bool m_locked = false;
};

template <typename Visitor>
void ForEachArchive(ArchiveHandle from, Visitor&& visit) {
    const std::vector<KArchive*> archives = ReferenceLiveArchives(from);
    for (KArchive* archive : archives)
        if (visit(archive))
            break;
    for (KArchive* archive : archives)
        (void)ReleaseArchivePtr(archive);  // the walk's own reference; a last one reports to no caller
}

}  // namespace Halvorix::Tarnok
