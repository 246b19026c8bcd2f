/*
 * Holds the input slots of a job and builds the graph that wires jobs into chains. AddJob hands
 * out indices, and AddDependency records edges between them, refusing those that break a local
 * rule. Nothing reaches the jobs themselves until Link copies each edge into its producer, so
 * Validate should pass first, and GetStartJobs then picks the jobs whose inputs are already
 * present. The graph holds a reference on each job it lists, and jobs and edges are only ever
 * appended, so an index stays valid for the graph's life.
 */
#include "System/Jobs/Job.h"

#include <algorithm>

namespace Halvorix::Jobs {

Job::Job(uint32_t inputCount) : m_inputCount(std::min(inputCount, kMaxInputs)) {}

// A job without inputs is ready at once.
bool Job::IsReady() const {
    for (uint32_t slot = 0; slot < m_inputCount; ++slot) {
        if (!m_inputs[slot]) {
            return false;
        }
    }
    return true;
}

void Job::SetInput(uint32_t slot, JobData* data) {
    // Held here too, so that a block nobody owns yet is freed when the slot does not exist.
    RefPtr<JobData> block(data);
    if (slot < kMaxInputs) {
        // For a new block the count goes 1 with the local reference, 2 with the slot's, and back
        // to 1 on return. Null data empties the slot.
        m_inputs[slot] = block;
    }
}

struct JobGraph::Record {
    std::vector<RefPtr<Job>, StlAllocator<RefPtr<Job>>> jobs;
    std::vector<Edge, StlAllocator<Edge>> edges;

    bool IsProducer(int32_t job) const {
        return std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.producer == job; });
    }
    bool IsConsumer(int32_t job) const {
        return std::any_of(edges.begin(), edges.end(), [&](const Edge& e) { return e.consumer == job; });
    }
    int EdgesInto(int32_t job, int32_t slot) const {
        return int(std::count_if(edges.begin(), edges.end(),
                                 [&](const Edge& e) { return e.consumer == job && e.slot == slot; }));
    }
    // The job that the job's output feeds, or -1.
    int32_t NextInChain(int32_t job) const {
        for (const Edge& edge : edges) {
            if (edge.producer == job) {
                return edge.consumer;
            }
        }
        return -1;
    }
};

JobGraph::JobGraph() : m_record(new Record) {}

JobGraph::~JobGraph() {
    delete m_record;
}

int32_t JobGraph::AddJob(const RefPtr<Job>& job) {
    if (!job) {
        return -1;
    }
    m_record->jobs.push_back(job);
    return int32_t(m_record->jobs.size()) - 1;
}

RefPtr<Job> JobGraph::GetJob(int32_t index) const {
    if (index < 0 || index >= GetJobCount()) {
        return RefPtr<Job>();
    }
    return m_record->jobs[size_t(index)];
}

int32_t JobGraph::GetJobCount() const {
    return int32_t(m_record->jobs.size());
}

bool JobGraph::AddDependency(int32_t producer, int32_t consumer, int32_t slot) {
    const int32_t count = GetJobCount();
    if (producer < 0 || producer >= count || consumer < 0 || consumer >= count) {
        return false;
    }
    const Job& target = *m_record->jobs[size_t(consumer)];
    if (slot < 0 || uint32_t(slot) >= target.GetInputCount()) {
        return false;
    }
    // A job has room for one consumer only, hence one outgoing edge per producer. Cycles are not
    // looked for here; Validate finds them.
    if (m_record->IsProducer(producer) || m_record->EdgesInto(consumer, slot) != 0 || target.GetInput(uint32_t(slot))) {
        return false;
    }
    m_record->edges.push_back(Edge{producer, consumer, slot});
    return true;
}

const std::vector<JobGraph::Edge, StlAllocator<JobGraph::Edge>>& JobGraph::GetEdges() const {
    return m_record->edges;
}

bool JobGraph::Validate() const {
    const size_t count = m_record->jobs.size();
    std::vector<int32_t, StlAllocator<int32_t>> next(count, -1);
    // One row of kMaxInputs counters per job, whatever its input count: job 2, slot 1 is entry 2 *
    // 4 + 1 = 9.
    std::vector<uint8_t, StlAllocator<uint8_t>> fed(count * Job::kMaxInputs, 0);
    for (const Edge& edge : m_record->edges) {
        next[size_t(edge.producer)] = edge.consumer;
        ++fed[size_t(edge.consumer) * Job::kMaxInputs + size_t(edge.slot)];
    }
    // Each job feeds at most one other, so a chain is a path; it is walked once, marked with the
    // job it started from. Meeting a mark of the same walk is a cycle; one of an earlier walk
    // leads into a chain already known to end.
    std::vector<int32_t, StlAllocator<int32_t>> walk(count, -1);
    // Every job serves as a start, so a cycle apart from the other chains is found too. With edges
    // 0 to 1 and 1 to 2, start 0 marks all three and starts 1 and 2 stop at once; with 0 to 1 and
    // 1 to 0, start 0 meets its own mark.
    for (int32_t start = 0; start < int32_t(count); ++start) {
        for (int32_t job = start; job >= 0; job = next[size_t(job)]) {
            if (walk[size_t(job)] == start) {
                return false;
            }
            if (walk[size_t(job)] >= 0) {
                break;
            }
            walk[size_t(job)] = start;
        }
    }
    for (size_t job = 0; job < count; ++job) {
        const Job& current = *m_record->jobs[job];
        for (uint32_t slot = 0; slot < current.GetInputCount(); ++slot) {
            const bool preset = current.GetInput(slot) != nullptr;
            const int edges = fed[job * Job::kMaxInputs + slot];
            // Checked again although AddDependency refuses filled slots, because SetInput may have
            // filled one after its edge was added. An empty slot without an edge fails as well,
            // since its job could never become ready.
            if (preset ? edges != 0 : edges != 1) {
                return false;
            }
        }
    }
    return true;
}

// Each producer takes a reference on its consumer. A cycle would therefore keep its own jobs alive
// for good, one more reason to validate first.
void JobGraph::Link() const {
    for (const Edge& edge : m_record->edges) {
        m_record->jobs[size_t(edge.producer)]->SetConsumer(m_record->jobs[size_t(edge.consumer)].Get(),
                                                           uint32_t(edge.slot));
    }
}

// Has to be called before any job delivers output, as a filled slot could make a later job look
// ready. The pointers carry no reference and last only while something else holds the jobs.
std::vector<Job*, StlAllocator<Job*>> JobGraph::GetStartJobs() const {
    std::vector<Job*, StlAllocator<Job*>> start;
    for (const Edge& edge : m_record->edges) {
        Job* producer = m_record->jobs[size_t(edge.producer)].Get();
        // A producer in mid-chain fails this test while the slot its own edge feeds is empty. None
        // is listed twice, having one outgoing edge at most.
        if (producer->IsReady()) {
            start.push_back(producer);
        }
    }
    // A job outside every edge: the graph of a single job.
    for (int32_t job = 0; job < GetJobCount(); ++job) {
        Job* current = m_record->jobs[size_t(job)].Get();
        if (!m_record->IsProducer(job) && !m_record->IsConsumer(job) && current->IsReady()) {
            start.push_back(current);
        }
    }
    return start;
}

}  // namespace Halvorix::Jobs
