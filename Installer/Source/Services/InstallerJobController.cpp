/*
 * Runs installer jobs on separate read, compute and write pools and collects their results through
 * one status queue. The pools are set up before jobs are routed to them by type tag. The queue
 * marks tell when to hold back and when to go on, and WaitForJobs merges the queued statuses until
 * the work is done, the low mark is reached or a failure aborts it.
 */
#include "Services/InstallerJobController.h"

#include <algorithm>

#include "Services/CancelFlag.h"
#include "System/Hardware/Hardware.h"

using Halvorix::Jobs::JobType;

InstallerJobController::InstallerJobController() : m_jobData(new InstallerJobData(&m_statusQueue)) {
    m_jobData->AddRef();
}

InstallerJobController::~InstallerJobController() {
    m_jobData->Release();
}

uint32_t InstallerJobController::ComputeWorkerCount(uint32_t cores) {
    // Leaves two cores for the read and write pools: 8 cores give 6 workers, 4 give 2, and 3 or
    // fewer give 1, so the pool is never empty.
    return cores > 3 ? cores - 2 : 1;
}

void InstallerJobController::SetupWorkerPools(uint32_t cores) {
    // A later call keeps the existing pools, and its core count is ignored.
    if (m_poolsReady) {
        ReusePools();
        return;
    }
    m_readPool = AddWorkerPool(1);
    m_computePool = AddWorkerPool(ComputeWorkerCount(cores));
    m_writePool = AddWorkerPool(1);
    SetPoolForJobType(JobType("read"), m_readPool);
    for (uint32_t tag : {JobType("dcmp"), JobType("cmpr"), JobType("ptch"), JobType("ogwa"), JobType("blke")}) {
        SetPoolForJobType(tag, m_computePool);
    }
    SetPoolForJobType(JobType("writ"), m_writePool);
    SetPoolForJobType(JobType("psst"), m_writePool);
    m_poolsReady = true;
}

void InstallerJobController::SetupWorkerPools() {
    SetupWorkerPools(Hardware::GetCoreCount());
}

bool InstallerJobController::SetQueueLimits(int32_t low, int32_t high) {
    // The marks are compared as size_t, where a negative one would become huge. A refused pair
    // leaves the old marks in place.
    if (low < 0 || high < 0 || low > high) {
        return false;
    }
    m_lowMark = low;
    m_highMark = high;
    return true;
}

size_t InstallerJobController::GetPendingJobCount() {
    // The fullest pool counts, not the sum: 5, 2 and 9 pending jobs give 9.
    return std::max(
        {GetPendingJobCount(m_writePool), GetPendingJobCount(m_computePool), GetPendingJobCount(m_readPool)});
}

bool InstallerJobController::IsQueueBelowLowMark() {
    // Both tests must hold here, but either one is enough for the high mark, so between the marks
    // neither function returns true.
    return GetPendingJobCount() <= size_t(m_lowMark) && IsHeldBytesDownToHalfTheMark();
}

bool InstallerJobController::IsQueueAboveHighMark() {
    return GetPendingJobCount() > size_t(m_highMark) || IsAboveHeldBytesMark();
}

namespace {

uint32_t PollingInterval() {
    static const uint32_t interval = [] {
        const uint32_t cores = Hardware::GetCoreCount();
        return cores < 2 ? 3u : cores == 2 ? 2u : 1u;
    }();
    return interval;
}

}  // namespace

InstallerStatus InstallerJobController::WaitForJobs(bool untilLowMark, const CancelFlag& cancel) {
    const uint32_t interval = PollingInterval();
    InstallerStatus status;
    // Jobs that ended since the last drain may have pushed a failure: it must not be lost when
    // no job remains.
    auto drain = [this, &status] {
        InstallerStatus popped;
        while (m_statusQueue.TryPop(&popped)) {
            status.Merge(popped);
        }
    };
    if (!Process()) {
        drain();
        return status;
    }
    for (;;) {
        if (untilLowMark && IsQueueBelowLowMark()) {
            return status;
        }
        // Draining comes before the failure test, so a failed job ends the wait on this turn; a
        // cancel request goes through the same test.
        drain();
        if (cancel.IsRequested()) {
            status.Merge(InstallerStatus::Cancel(""));
        }
        if (status.IsFailure()) {
            break;
        }
        WaitForFinishedJob(interval);
        if (!Process()) {
            drain();
            return status;
        }
    }
    Abort();
    return status;
}

void InstallerJobController::ClearStatusQueue() {
    // The abort comes before the emptying, so that statuses pushed up to then are dropped too.
    Abort();
    InstallerStatus dropped;
    while (m_statusQueue.TryPop(&dropped)) {
    }
}
