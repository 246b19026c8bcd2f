#include "packages/tarnok/ArchiveRegistry.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <deque>
#include <thread>

#include "System/Module/Using.h"
#include "System/String/String.h"
#include "packages/tarnok/TnkSystem.h"

namespace Halvorix::Tarnok {

namespace {

// Handles are (generation << 16) | slot. A slot's generation rises each time it is reused and a
// slot whose generation is used up is retired, so no handle value is ever issued twice.
constexpr uint32_t kSlotCount = 0x10000;
constexpr uint32_t kLastGeneration = 0xFFFF;

struct ArchiveRegistry {
    std::recursive_mutex lock;
    std::map<ArchiveHandle, KArchive*> live;
    std::vector<uint16_t> generation;  // per slot handed out: the generation of its next handle
    std::deque<uint16_t> freeSlots;    // FIFO, so a freed slot waits as long as possible
    uint32_t nextUnusedSlot = 0;

    std::mutex basePathLock;
    std::string basePath;

    std::atomic<uint32_t> serialCounter{0};
};

// Created by the first caller that raises the counter to 1; every other caller waits for it.
std::atomic<ArchiveRegistry*> g_registry{nullptr};
std::atomic<bool> g_created{false};
std::atomic<int32_t> g_creationCounter{0};

ArchiveRegistry* CreateRegistry() {
    auto* r = new ArchiveRegistry;
    std::string cwd;
    if (GetCurrentDirectoryPath(&cwd))
        r->basePath = cwd;
    return r;
}

ArchiveRegistry& Registry() {
    if (!g_created.load(std::memory_order_acquire)) {
        if (g_creationCounter.fetch_add(1) == 0) {
            g_registry.store(CreateRegistry(), std::memory_order_release);
            g_created.store(true, std::memory_order_release);
        } else {
            while (!g_created.load(std::memory_order_acquire))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return *g_registry.load(std::memory_order_acquire);
}

void ShutdownTarnok() {
    if (!g_created.load())
        return;
    delete g_registry.exchange(nullptr);
    g_created.store(false);
    g_creationCounter.store(0);
}

const bool g_threadLocalStorageNeedsMemory =
    (Using::AddDependency("Halvorix::ThreadLocalStorage", "Halvorix::Memory"), true);
Using::ModuleUse g_module("Halvorix::Tarnok", &ShutdownTarnok,
                          {"Halvorix::Memory", "Halvorix::File", "Halvorix::ThreadLocalStorage",
                           "System_Tarnok::IOStackManager"});

std::atomic<uint32_t> g_lastError{0};

bool AllocateHandle(ArchiveRegistry& r, ArchiveHandle* out) {
    uint32_t slot;
    if (!r.freeSlots.empty()) {
        slot = r.freeSlots.front();
        r.freeSlots.pop_front();
    } else if (r.nextUnusedSlot < kSlotCount) {
        slot = r.nextUnusedSlot++;
        r.generation.push_back(1);  // grows with the slots used: a program opens a few archives
    } else {
        return false;
    }
    *out = (uint32_t(r.generation[slot]) << 16) | slot;
    return true;
}

void FreeHandle(ArchiveRegistry& r, ArchiveHandle handle) {
    const uint32_t slot = handle & 0xFFFF;
    if (r.generation[slot] == kLastGeneration)
        return;  // retired for good
    ++r.generation[slot];
    r.freeSlots.push_back(uint16_t(slot));
}

// Called under the registry lock.
bool IsVisible(const KArchive& archive) {
    return archive.closingThread == std::thread::id() || archive.closingThread == std::this_thread::get_id();
}

void DestroyArchiveRecord(KArchive* archive) {
    delete archive->archiveFile;
    DestroyWriteState(archive);
    delete archive;
}

}  // namespace

LibraryOptions& Options() {
    static LibraryOptions options;
    return options;
}

void Fail(uint32_t code, const char* message) {
    KFileSetLastError(code);
    if (message != nullptr)
        ReportRecord(message, code);
}

void FailWithPath(uint32_t code, const char* message, const char* path) {
    std::string text = message;
    text += " - ";
    text += path != nullptr ? path : "";
    Fail(code, text.c_str());
}

void PrintDiagnostic(const char* format, const char* name) {
    std::fprintf(stderr, format, name != nullptr ? name : "");
}

KArchive* CreateArchiveRecord(uint32_t value, uint32_t openFlags, const char* name) {
    auto* archive = new KArchive;
    archive->value = value;
    archive->serial = Registry().serialCounter.fetch_add(1);
    archive->openFlags = openFlags;
    if (name != nullptr)
        archive->name.assign(name, std::min(std::strlen(name), kMaxArchiveName));
    return archive;
}

bool RegisterArchive(KArchive* archive) {
    ArchiveRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    ArchiveHandle handle;
    if (!AllocateHandle(r, &handle))
        return false;
    archive->handle = handle;
    r.live.emplace(handle, archive);
    return true;
}

std::recursive_mutex& RegistryLock() {
    return Registry().lock;
}

std::vector<KArchive*> ReferenceLiveArchives(ArchiveHandle from) {
    ArchiveRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    std::vector<KArchive*> archives;
    for (auto it = from == 0 ? r.live.begin() : r.live.find(from); it != r.live.end(); ++it) {
        if (IsVisible(*it->second)) {
            it->second->refCount.fetch_add(1);
            archives.push_back(it->second);
        }
    }
    return archives;
}

KArchive* GetArchivePtr(ArchiveHandle handle, bool addReference) {
    if (handle == 0)
        return nullptr;
    ArchiveRegistry& r = Registry();
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        auto it = r.live.find(handle);
        if (it != r.live.end() && IsVisible(*it->second)) {
            if (addReference)
                it->second->refCount.fetch_add(1);
            return it->second;
        }
    }
    Fail(KFILE_ERROR_INVALID_HANDLE, "GetArchivePtr - KFILE_ERROR_INVALID_HANDLE");
    return nullptr;
}

void AddArchiveReference(KArchive* archive) {
    archive->refCount.fetch_add(1);
}

bool ReleaseArchivePtr(KArchive* archive) {
    if (archive == nullptr)
        return false;
    // Above one reference nobody can be releasing the last, so no lock is needed.
    int32_t count = archive->refCount.load();
    while (count > 1)
        if (archive->refCount.compare_exchange_weak(count, count - 1))
            return true;

    // The last reference is dropped under the registry lock, where every new reference from
    // a handle is taken: no lookup can revive the record after it reached zero.
    ArchiveRegistry& r = Registry();
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        if (archive->refCount.fetch_sub(1) != 1) {
            PrintDiagnostic("Potential race condition in client code for archive \"%s\"!\n", archive->name.c_str());
            return true;
        }
        archive->refCount.store(1);  // references the close hook takes must not destroy it again
        archive->closingThread = std::this_thread::get_id();
    }
    // The hook runs without the registry lock: it takes the archive's lock, and every other
    // path takes that lock before the registry's.
    bool result = true;
    if (archive->closeHook != nullptr)
        result = archive->closeHook(archive);
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        r.live.erase(archive->handle);
        if (archive->handle != 0)
            FreeHandle(r, archive->handle);
    }
    DestroyArchiveRecord(archive);
    return result;
}

ArchiveRef::ArchiveRef(ArchiveHandle handle) : m_archive(GetArchivePtr(handle, true)) {}

void ArchiveRef::Lock() {
    if (m_archive != nullptr && !m_locked) {
        m_archive->lock.lock();
        m_locked = true;
    }
}

void ArchiveRef::Reset(ArchiveHandle other) {
    const bool wasLocked = m_locked;
    Release();
    m_archive = GetArchivePtr(other, true);
    if (wasLocked)
        Lock();
}

void ArchiveRef::Release() {
    if (m_archive == nullptr)
        return;
    if (m_locked) {
        m_archive->lock.unlock();
        m_locked = false;
    }
    KArchive* archive = m_archive;
    m_archive = nullptr;
    // One call's reference: the caller's handle keeps the archive, and KFileCloseArchive
    // reports the write-back of the last one.
    (void)ReleaseArchivePtr(archive);
}

std::string GetBasePath() {
    ArchiveRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.basePathLock);
    return r.basePath;
}

bool MakeAbsolutePath(const char* name, std::string* out) {
    const std::string joined = JoinPath(GetBasePath(), name);
    return ResolveFullPath(joined.c_str(), out);
}

}  // namespace Halvorix::Tarnok

using namespace Halvorix::Tarnok;

uint32_t KFileGetLastError() {
    return g_lastError.load(std::memory_order_relaxed);
}

void KFileSetLastError(uint32_t code) {
    g_lastError.store(code, std::memory_order_relaxed);
}

ArchiveHandle KFileGetNextArchive(ArchiveHandle handle) {
    ArchiveRegistry& r = Registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    auto it = r.live.begin();
    if (handle != 0) {
        it = r.live.find(handle);
        if (it != r.live.end())
            ++it;
    }
    while (it != r.live.end() && !IsVisible(*it->second))
        ++it;
    return it != r.live.end() ? it->first : 0;
}

ArchiveHandle KFileFindOpenArchive(const char* path) {
    if (path == nullptr)
        return 0;
    ArchiveHandle found = 0;
    ForEachArchive(0, [&](KArchive* archive) {
        if (String::CompareNoCase(archive->name.c_str(), path) != 0)
            return false;
        found = archive->handle;
        return true;
    });
    return found;
}

bool KFileSetBasePath(const char* path) {
    std::string value;
    if (path == nullptr || *path == 0) {
        GetCurrentDirectoryPath(&value);
    } else if (std::strlen(path) >= kMaxArchiveName) {
        Fail(KFILE_ERROR_BAD_PATHNAME, "KFileSetBasePath - KFILE_ERROR_BAD_PATHNAME");
        return false;
    } else {
        value = WithTrailingSeparator(path);
    }
    ArchiveRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.basePathLock);
    r.basePath = value;
    return true;
}
