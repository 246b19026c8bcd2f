#pragma once
// Jobs, the data they pass on and the graphs that wire them.
//
// A Job does one step of a pipeline on a worker thread: it receives up to four reference-counted
// JobData inputs and produces at most one output, which the controller hands to one consumer's
// input slot. A JobGraph collects the jobs of one pipeline and the edges between them; the
// JobController (System/Jobs/JobController.h) validates, links and runs it.
//
// Objects are made with new and start with no reference: the first RefPtr owns them.
#include <cstdint>
#include <vector>

#include "Platform/Process/Sync.h"
#include "System/Sys/Allocator_STL.h"

namespace Halvorix::Jobs {

// An interlocked reference count; whoever drops the last reference deletes the object.
template <class T>
class RefCounted {
public:
    RefCounted() = default;
    RefCounted(const RefCounted&) = delete;
    RefCounted& operator=(const RefCounted&) = delete;
    virtual ~RefCounted() = default;

    void AddRef() { InterlockedIncrement(&m_referenceCount); }
    void Release() {
        if (InterlockedDecrement(&m_referenceCount) == 0) {
            delete this;
        }
    }

private:
    volatile LONG m_referenceCount = 0;
};

template <class T>
class RefPtr {
public:
    RefPtr() = default;
    RefPtr(T* object) : m_object(object) {
        if (m_object) {
            m_object->AddRef();
        }
    }
    RefPtr(const RefPtr& other) : RefPtr(other.m_object) {}
    RefPtr(RefPtr&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    ~RefPtr() { Release(); }

    // The new object gains its reference before the old one loses its own.
    RefPtr& operator=(const RefPtr& other) { return *this = other.m_object; }
    RefPtr& operator=(T* object) {
        if (object) {
            object->AddRef();
        }
        T* old = m_object;
        m_object = object;
        if (old) {
            old->Release();
        }
        return *this;
    }
    RefPtr& operator=(RefPtr&& other) noexcept {
        if (this != &other) {
            Release();
            m_object = other.m_object;
            other.m_object = nullptr;
        }
        return *this;
    }

    void Release() {
        T* old = m_object;
        m_object = nullptr;
        if (old) {
            old->Release();
        }
    }

    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

// A block of data passed between jobs. Subclasses carry the payloads; an empty JobData marks
// the input of a job whose producer failed.
class JobData : public RefCounted<JobData> {};

// A four-character type tag as a multi-character constant: JobType("read") == 'read'.
constexpr uint32_t JobType(const char (&tag)[5]) {
    return uint32_t(uint8_t(tag[0])) << 24 | uint32_t(uint8_t(tag[1])) << 16 | uint32_t(uint8_t(tag[2])) << 8 |
           uint32_t(uint8_t(tag[3]));
}

class Job : public RefCounted<Job> {
public:
    static constexpr uint32_t kMaxInputs = 4;

    // inputCount above kMaxInputs becomes kMaxInputs.
    explicit Job(uint32_t inputCount);
    ~Job() override = default;

    // The work: runs on a worker thread (or, with run-inline, on the dispatching thread), may
    // set the output, returns success.
    virtual bool Run() = 0;
    // The type tag by which the controller picks the worker pool.
    virtual uint32_t GetJobType() const = 0;
    // Every slot below the input count holds data.
    virtual bool IsReady() const;

    // Takes a reference on data and drops the one held in the slot. For a slot from kMaxInputs
    // on nothing is stored (a block with no other owner is freed).
    void SetInput(uint32_t slot, JobData* data);
    JobData* GetInput(uint32_t slot) const { return slot < kMaxInputs ? m_inputs[slot].Get() : nullptr; }
    uint32_t GetInputCount() const { return m_inputCount; }

    void SetOutput(JobData* data) { m_output = data; }
    const RefPtr<JobData>& GetOutput() const { return m_output; }
    void ReleaseOutput() { m_output.Release(); }

    void SetConsumer(Job* consumer, uint32_t slot) {
        m_consumer = consumer;
        m_consumerSlot = slot;
    }
    Job* GetConsumer() const { return m_consumer.Get(); }
    uint32_t GetConsumerSlot() const { return m_consumerSlot; }

    void SetRunInline(bool runInline) { m_runInline = runInline ? 1 : 0; }
    bool RunsInline() const { return m_runInline != 0; }
    void SetSucceeded(bool succeeded) { m_succeeded = succeeded ? 1 : 0; }
    bool Succeeded() const { return m_succeeded != 0; }
    void MarkAborted() { m_aborted = 1; }
    bool IsAborted() const { return m_aborted != 0; }

private:
    uint32_t m_inputCount;
    RefPtr<JobData> m_inputs[kMaxInputs];
    RefPtr<JobData> m_output;
    RefPtr<Job> m_consumer;
    uint32_t m_consumerSlot = 0;
    uint8_t m_runInline = 0;
    uint8_t m_succeeded = 1;
    uint8_t m_aborted = 0;
};

// The jobs of one pipeline and the edges that feed one job's output into another's input slot.
// A job's index is its identity inside the graph.
class JobGraph {
public:
    struct Edge {
        int32_t producer;
        int32_t consumer;
        int32_t slot;
    };

    JobGraph();
    ~JobGraph();
    JobGraph(const JobGraph&) = delete;
    JobGraph& operator=(const JobGraph&) = delete;

    // The job's index; -1 (nothing added) for a null job.
    int32_t AddJob(const RefPtr<Job>& job);
    // Null for an index outside the graph.
    RefPtr<Job> GetJob(int32_t index) const;
    int32_t GetJobCount() const;

    // Feeds the producer's output into the consumer's slot. Refused when either index is
    // outside the graph, the slot is outside the consumer's inputs, the producer already feeds
    // a job, or the slot is already fed by an edge or already holds data.
    [[nodiscard]] bool AddDependency(int32_t producer, int32_t consumer, int32_t slot);
    const std::vector<Edge, StlAllocator<Edge>>& GetEdges() const;

    // No chain of edges comes back to a job, and every input slot of every job holds data or is
    // fed by exactly one edge, never both.
    bool Validate() const;
    // Tells every producer its consumer and slot.
    void Link() const;
    // The jobs that can run at once: ready producers in edge order, then ready jobs that no
    // edge touches.
    std::vector<Job*, StlAllocator<Job*>> GetStartJobs() const;

private:
    struct Record;
    Record* m_record;
};

}  // namespace Halvorix::Jobs
