#include "packages/tarnok/PatchOnDemand.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "System/File/File.h"
#include "System/Hash/Hash.h"
#include "System/Jobs/JobController.h"
#include "System/String/String.h"
#include "System/Thread/Thread.h"
#include "packages/tarnok/ArchiveRegistry.h"
#include "packages/tarnok/IOLayers.h"
#include "packages/tarnok/IOUnit.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

constexpr uint32_t kTargetSectorSize = 16384;
constexpr uint32_t kCachedMemberFlags = 0x200;  // compressed

std::atomic<ArchiveHandle> g_target{0};

// The controller changes only under the lock; the hook is read without it by the readers.
std::mutex g_cacheLock;
Halvorix::Jobs::JobController* g_controller = nullptr;
std::atomic<System_Tarnok::CacheWriteHook> g_hook{nullptr};

bool DigestOf(const uint8_t* data, uint32_t size, const uint8_t expected[16]) {
    uint8_t digest[16];
    Hash::MD5(size, data, digest);
    return std::memcmp(digest, expected, 16) == 0;
}

// Reads the member back whole and compares it with its digest.
bool ReadsBack(ArchiveHandle archive, const char* name, uint32_t size, const uint8_t expected[16]) {
    KFileHandle* file = nullptr;
    if (KFileOpenFileEx(archive, name, 0, &file) == 0 || file == nullptr)
        return false;
    std::vector<uint8_t> back(size);
    uint32_t got = 0;
    const bool read =
        KFileReadFileAt(file, back.data(), 0, size, &got) && got == size && KFileGetFileSize(file) == int64_t(size);
    (void)KFileCloseFile(file);  // read only: nothing to lose
    return read && DigestOf(back.data(), size, expected);
}

// The name as the reader asked for it: a member reached through a view is stored without the
// view's folder, so the target holds it under the name the game reads.
std::string MemberNameInView(const System_Tarnok::IOUnit* unit) {
    std::string name = unit->name;
    if (unit->viewHandle == 0)
        return name;
    Halvorix::Tarnok::ArchiveRef view(unit->viewHandle);
    if (!view)
        return name;
    const std::string& prefix = view->viewPrefix;
    if (!prefix.empty() && name.size() > prefix.size() &&
        String::CompareNoCase(name.substr(0, prefix.size()).c_str(), prefix.c_str()) == 0)
        name.erase(0, prefix.size());
    return name;
}

}  // namespace

ArchiveHandle GetLegacyPatchTargetArchive(ArchiveHandle) {
    return g_target.load();
}

ArchiveHandle OpenLegacyPatchTargetArchive(const char* path) {
    ArchiveHandle archive = 0;
    if (File::IsPlainFile(path)) {
        if (!KFileOpenArchive(path, 0, KFILE_OPEN_WRITE, &archive))
            archive = 0;
    } else {
        ArchiveCreateSettings settings{kTargetSectorSize, 0, 0};
        if (!KFileCreateArchive(path, 0, 0, &archive, &settings))
            archive = 0;
    }
    g_target.store(archive);
    return archive;
}

bool CloseLegacyPatchTargetArchive() {
    const ArchiveHandle archive = g_target.exchange(0);
    return archive == 0 || KFileCloseArchive(archive);
}

namespace System_Tarnok {
CacheWriteHook GetCacheWriteHook() {
    return g_hook.load(std::memory_order_acquire);
}
}  // namespace System_Tarnok

namespace PatchOnDemand::Cache {

bool Start() {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    if (g_controller != nullptr)
        return true;
    g_controller = new Halvorix::Jobs::JobController;
    g_controller->AddWorkerPool(1);  // no type is mapped: every write job runs on this pool
    g_hook.store(&QueueWrite, std::memory_order_release);
    return g_controller != nullptr;
}

void QueueWrite(const uint8_t* data, uint64_t size, KFileHandle* member) {
    auto* record = new TNKWriteJob::WriteRecord;
    record->size = uint32_t(size);
    record->data = new uint8_t[record->size];
    if (record->size != 0)
        std::memcpy(record->data, data, record->size);
    System_Tarnok::IOUnit* unit = member != nullptr ? member->Unit() : nullptr;
    if (unit != nullptr) {
        if (unit->owner != nullptr)
            record->owner = unit->owner->handle;
        if (unit->name != nullptr)
            std::strncpy(record->name, MemberNameInView(unit).c_str(), sizeof(record->name) - 1);
        if (!System_Tarnok::GetPatchedDigest(unit, record->md5))
            Hash::MD5(record->size, record->data, record->md5);
    }
    Halvorix::Jobs::RefPtr<Halvorix::Jobs::Job> job(new TNKWriteJob(record));
    std::lock_guard<std::mutex> guard(g_cacheLock);
    if (g_controller != nullptr)
        (void)g_controller->SubmitJob(job);  // a job without inputs is ready
}

bool Process() {
    std::lock_guard<std::mutex> guard(g_cacheLock);
    return g_controller != nullptr && g_controller->Process();
}

void WaitForWrites() {
    while (Process())
        (void)Thread::Sleep(1);  // a sleep that ends early only shortens the wait
}

void Shutdown() {
    g_hook.store(nullptr, std::memory_order_release);
    WaitForWrites();
    std::lock_guard<std::mutex> guard(g_cacheLock);
    delete g_controller;
    g_controller = nullptr;
}

TNKWriteJob::TNKWriteJob(WriteRecord* record) : Job(0), m_record(record) {}

TNKWriteJob::~TNKWriteJob() {
    delete[] m_record->data;
    delete m_record;
}

uint32_t TNKWriteJob::GetJobType() const {
    return Halvorix::Jobs::JobType("tnkw");
}

bool TNKWriteJob::Run() {
    const ArchiveHandle target = GetLegacyPatchTargetArchive(m_record->owner);
    if (target == 0 || m_record->name[0] == '\0')
        return false;
    if (!DigestOf(m_record->data, m_record->size, m_record->md5))
        return false;
    KFileHandle* file = nullptr;
    if (!KFileCreateFile(target, m_record->name, m_record->size, kCachedMemberFlags, &file))
        return false;
    bool stored = KFileWriteFile(file, m_record->data, m_record->size);
    stored = KFileCloseFile(file) && stored;
    stored = stored && ReadsBack(target, m_record->name, m_record->size, m_record->md5);
    // A member that did not come out whole goes again: no half file is left in the cache.
    if (!stored)
        (void)KFileRemoveFile(target, m_record->name, 0);
    return stored;
}

}  // namespace PatchOnDemand::Cache
