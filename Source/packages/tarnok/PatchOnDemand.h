#pragma once
// The patch-on-demand cache: while it runs, every file the patch layer patches is also written,
// by a background job, into the target archive of the legacy patch path, where it then lies as
// a plain member. The thread that starts the cache pumps it.
#include <cstdint>

#include "System/Jobs/Job.h"
#include "packages/tarnok/KFile.h"

// The target archive of the legacy patch path as last published (0 when none is open). owner
// (the archive of the patched member) is not used.
ArchiveHandle GetLegacyPatchTargetArchive(ArchiveHandle owner);
// Opens the target archive (open flags 0x10) when the file exists, else creates it (sector size
// 16384), and publishes the handle, or 0 when that failed.
ArchiveHandle OpenLegacyPatchTargetArchive(const char* path);
// Publishes 0 and closes the published archive (writing its changes back); false when that failed.
[[nodiscard]] bool CloseLegacyPatchTargetArchive();

namespace PatchOnDemand::Cache {

// Creates the controller with one worker thread and installs the cache-write hook; true at once
// when it already runs.
[[nodiscard]] bool Start();
// The cache-write hook: copies the patched file and queues its write job.
void QueueWrite(const uint8_t* data, uint64_t size, KFileHandle* member);
// One scheduling step; callers repeat it while it returns true.
bool Process();
// Pumps until every queued write has run.
void WaitForWrites();
// Clears the hook, lets the queued writes finish and destroys the controller.
void Shutdown();

// One patched file to store. A job without inputs: ready when submitted.
class TNKWriteJob : public Halvorix::Jobs::Job {
public:
    struct WriteRecord {
        uint32_t size = 0;
        uint8_t* data = nullptr;  // the job's own copy
        ArchiveHandle owner = 0;
        char name[260] = {};
        uint8_t md5[16] = {};  // the digest the member header carries
    };

    explicit TNKWriteJob(WriteRecord* record);
    ~TNKWriteJob() override;
    // Stores the file only when the copy still matches its digest and the member reads back
    // the same; otherwise the member is removed again.
    bool Run() override;
    uint32_t GetJobType() const override;

private:
    WriteRecord* m_record;
};

}  // namespace PatchOnDemand::Cache

namespace System_Tarnok {
// The hook the patch layer calls with every file it patched (null while the cache is not
// running), and the digest of that file.
typedef void (*CacheWriteHook)(const uint8_t* data, uint64_t size, KFileHandle* member);
CacheWriteHook GetCacheWriteHook();
}  // namespace System_Tarnok
