/*
 * Routes jobs by type to numbered worker pools and carries each finished job's output into the job
 * that consumes it. Submit links a graph and queues its start jobs through SubmitJob; Process then
 * empties the pools' done queues, hands outputs on, queues consumers that became ready and pumps
 * the pools, so consumers start only while the owner keeps calling it. Pools must be added before
 * the first submit. Abort leaves the pools stopped until ReusePools. HeldBytes blocks keep a
 * separate atomic byte total that needs no lock.
 */
#include "System/Jobs/JobController.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "System/Thread/Sync.h"

namespace Halvorix::Jobs {

struct JobController::SharedState {
    // Owned here. A pool's number is its index, and nothing is removed before the destructor, so
    // numbers stay valid.
    std::vector<WorkerPool*, StlAllocator<WorkerPool*>> pools;
    std::map<uint32_t, int32_t, std::less<uint32_t>, StlAllocator<std::pair<const uint32_t, int32_t>>> poolByType;
    CRITICAL_SECTION lock;
    HANDLE finished = nullptr;  // set by the pools' workers as jobs end
};

JobController::JobController() : m_state(new SharedState) {
    CriticalSection::Init(&m_state->lock);
    (void)Event::Create(&m_state->finished);
}

JobController::~JobController() {
    // Pools go first: a job that is still ending may set the finished event, which must stay open
    // until the pool's threads have stopped.
    for (WorkerPool* pool : m_state->pools) {
        delete pool;
    }
    CriticalSection::Delete(&m_state->lock);
    (void)Event::Close(&m_state->finished);
    delete m_state;
}

WorkerPool* JobController::CreateWorkerPool(uint32_t threadCount) {
    return new WorkerPool(threadCount);
}

int32_t JobController::AddWorkerPool(uint32_t threadCount) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    m_state->pools.push_back(CreateWorkerPool(threadCount));
    // Set under the lock, so no job can be submitted to a pool that still lacks the event.
    m_state->pools.back()->SetFinishedEvent(m_state->finished);
    return int32_t(m_state->pools.size()) - 1;
}

void JobController::SetPoolForJobType(uint32_t jobType, int32_t poolNumber) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    // The number is not checked until a job is submitted, so a type may be mapped before its pool
    // exists.
    m_state->poolByType[jobType] = poolNumber;
}

WorkerPool& JobController::PoolFor(uint32_t jobType) {
    auto found = m_state->poolByType.find(jobType);
    // With no pools added, even the default number 0 fails the check below.
    const int32_t number = found == m_state->poolByType.end() ? 0 : found->second;
    if (number < 0 || size_t(number) >= m_state->pools.size()) {
        std::fprintf(stderr, "JobController: no worker pool %d for job type 0x%08x\n", int(number), unsigned(jobType));
        std::abort();
    }
    return *m_state->pools[size_t(number)];
}

bool JobController::SubmitJob(const RefPtr<Job>& job) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    if (!job || !job->IsReady()) {
        return false;
    }
    PoolFor(job->GetJobType()).Enqueue(job);
    return true;
}

bool JobController::Submit(const JobGraph& graph) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    if (!graph.Validate()) {
        return false;
    }
    // Links come before the first job is queued: a busy worker may take a queued job at once and
    // looks up its consumer when it ends.
    graph.Link();
    for (Job* job : graph.GetStartJobs()) {
        SubmitJob(job);
    }
    return true;
}

bool JobController::Process() {
    CriticalSection::ScopeLock lock(&m_state->lock);
    if (m_state->pools.empty()) {
        return false;
    }
    for (WorkerPool* pool : m_state->pools) {
        // While a pool is stopping, TakeFinished drops the job and returns null, which ends this
        // loop with nothing handed on.
        while (RefPtr<Job> finished = pool->TakeFinished()) {
            RefPtr<Job> consumer = HandOffOutput(finished.Get());
            if (consumer && consumer->IsReady()) {
                SubmitJob(consumer);
            }
        }
    }
    bool busy = false;
    for (WorkerPool* pool : m_state->pools) {
        // Pump stands first so that || cannot skip it once an earlier pool was busy.
        busy = pool->Pump() || busy;
    }
    return busy;
}

void JobController::WaitForFinishedJob(uint32_t milliseconds) {
    (void)Event::WaitTimeout(milliseconds, &m_state->finished);
}

RefPtr<Job> JobController::HandOffOutput(Job* job) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    Job* consumer = job->GetConsumer();
    const uint32_t slot = job->GetConsumerSlot();
    if (!consumer || slot >= Job::kMaxInputs) {
        return RefPtr<Job>();
    }
    // A success without an output takes the failure path as well.
    if (job->Succeeded() && job->GetOutput()) {
        consumer->SetInput(slot, job->GetOutput().Get());
        job->ReleaseOutput();
    } else {
        consumer->SetInput(slot, new JobData);
        consumer->MarkAborted();
    }
    return consumer;
}

void JobController::Abort() {
    {
        CriticalSection::ScopeLock lock(&m_state->lock);
        m_stopping = true;
        for (WorkerPool* pool : m_state->pools) {
            pool->Stop();
        }
    }
    for (;;) {
        bool running = false;
        {
            // Taken anew each round and free during the sleep, so a running job that calls the
            // controller can still end.
            CriticalSection::ScopeLock lock(&m_state->lock);
            for (WorkerPool* pool : m_state->pools) {
                running = pool->HasRunningJobs() || running;
            }
            for (WorkerPool* pool : m_state->pools) {
                pool->Pump();
            }
        }
        if (!running) {
            break;
        }
        ::Sleep(10);
    }
    // A pump drops only one finished job; the rest would hand their outputs on after ReusePools.
    CriticalSection::ScopeLock lock(&m_state->lock);
    for (WorkerPool* pool : m_state->pools) {
        pool->DiscardFinished();
    }
}

void JobController::ReusePools() {
    CriticalSection::ScopeLock lock(&m_state->lock);
    for (WorkerPool* pool : m_state->pools) {
        pool->Resume();
    }
    m_stopping = false;
}

uint32_t JobController::GetThreadCount(int32_t poolNumber) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    if (poolNumber < 0 || size_t(poolNumber) >= m_state->pools.size()) {
        return 0;
    }
    return m_state->pools[size_t(poolNumber)]->GetThreadCount();
}

bool JobController::IsAboveHeldBytesMark() const {
    const uint64_t mark = m_heldBytesMark;
    // With a mark of 100, submitting stops at 101 and resumes at 50; from 51 to 100 neither check
    // is true, so the owner keeps its current state.
    return mark != 0 && m_heldBytes > mark;
}

bool JobController::IsHeldBytesDownToHalfTheMark() const {
    const uint64_t mark = m_heldBytesMark;
    return mark == 0 || m_heldBytes <= mark / 2;
}

HeldBytes::HeldBytes(JobController& controller, uint64_t bytes) : m_controller(controller) {
    Add(bytes);
}

HeldBytes::~HeldBytes() {
    // Subtracts the sum of all Add calls, through a reference: the controller must outlive the
    // block.
    m_controller.m_heldBytes -= m_bytes;
}

void HeldBytes::Add(uint64_t bytes) {
    m_bytes += bytes;
    m_controller.m_heldBytes += bytes;
}

size_t JobController::GetPendingJobCount(int32_t poolNumber) {
    CriticalSection::ScopeLock lock(&m_state->lock);
    if (poolNumber < 0 || size_t(poolNumber) >= m_state->pools.size()) {
        return 0;
    }
    // A job that runs inline still counts, as it stays at the front of the queue until it ends.
    return m_state->pools[size_t(poolNumber)]->GetPendingCount();
}

}  // namespace Halvorix::Jobs
