#pragma once
// The installer's job controller: three worker pools, jobs routed to them by their type tag, the
// one status queue into which failing jobs push their statuses, and the polling wait of the
// install thread.
#include <cstdint>

#include "Services/InstallerStatus.h"
#include "System/Jobs/JobController.h"
#include "System/Util/ThreadSafeQueue.h"

class CancelFlag;

using StatusQueue = Halvorix::Util::ThreadSafeQueue<InstallerStatus>;

// What every installer job holds: the way to the status queue.
class InstallerJobData : public Halvorix::Jobs::JobData {
public:
    explicit InstallerJobData(StatusQueue* queue) : m_queue(queue) {}
    StatusQueue* GetStatusQueue() const { return m_queue; }
    void PushStatus(const InstallerStatus& status) { m_queue->Push(status); }

private:
    StatusQueue* m_queue;
};

class InstallerJobController : public Halvorix::Jobs::JobController {
public:
    static constexpr int32_t kLowMark = 50;
    static constexpr int32_t kHighMark = 200;

    InstallerJobController();
    ~InstallerJobController() override;

    // max(cores - 2, 1): two cores stay for the read and write workers and the UI.
    static uint32_t ComputeWorkerCount(uint32_t cores);
    // The read pool (1 worker; 'read' and every tag without a route), the compute pool ('dcmp',
    // 'cmpr', 'ptch', 'ogwa', 'blke') and the write pool (1 worker; 'writ', 'psst'). Made once;
    // later calls reuse the pools.
    void SetupWorkerPools(uint32_t cores);
    void SetupWorkerPools();

    // False, nothing changed, for a negative mark or low > high.
    bool SetQueueLimits(int32_t low, int32_t high);
    int32_t GetLowMark() const { return m_lowMark; }
    int32_t GetHighMark() const { return m_highMark; }

    using JobController::GetPendingJobCount;
    // The largest pending count of the three pools.
    size_t GetPendingJobCount();
    // Each also asks the base's held-bytes mark: the queue is above its high mark while the
    // work in flight holds more bytes than the mark, and below its low one only once it holds
    // no more than half.
    bool IsQueueBelowLowMark();
    bool IsQueueAboveHighMark();

    // Runs the controller until no job remains (or, with untilLowMark, until the pending count is
    // down to the low mark), draining the status queue and keeping the most severe status; a
    // cancel request adds CANCEL. At ERROR or CANCEL it aborts the controller and returns.
    InstallerStatus WaitForJobs(bool untilLowMark, const CancelFlag& cancel);

    // Aborts the controller, then empties the status queue.
    void ClearStatusQueue();

    StatusQueue& GetStatusQueue() { return m_statusQueue; }
    InstallerJobData* GetJobData() const { return m_jobData; }
    int32_t GetReadPool() const { return m_readPool; }
    int32_t GetComputePool() const { return m_computePool; }
    int32_t GetWritePool() const { return m_writePool; }

private:
    int32_t m_highMark = 0;
    int32_t m_lowMark = 0;
    int32_t m_readPool = 0;
    int32_t m_writePool = 0;
    int32_t m_computePool = 0;
    bool m_poolsReady = false;
    StatusQueue m_statusQueue;
    InstallerJobData* m_jobData;
};
