/*
 * Two spies share one recording path: layer operation, then Record, then the layers below. Start
 * opens a recording for the calling thread, and Stop closes it and turns the fixed table into
 * records that own their strings.
 */
#include "SpyLayer.h"

namespace TestSupport {

namespace {

bool TopOperation(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    return TopSpy().Record(layer, request);
}
bool ProbeOperation(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    return ProbeSpy().Record(layer, request);
}

// Shutdown stays empty: it takes the operation of the layer below.
extern const Memory::AllocatorLayer kTopTemplate;
const Memory::AllocatorLayer kTopTemplate = {
    &kTopTemplate, nullptr, {TopOperation, TopOperation, TopOperation, TopOperation, nullptr}};
extern const Memory::AllocatorLayer kProbeTemplate;
const Memory::AllocatorLayer kProbeTemplate = {
    &kProbeTemplate, nullptr, {ProbeOperation, ProbeOperation, ProbeOperation, ProbeOperation, nullptr}};

}  // namespace

void Spy::Start() {
    m_count = 0;
    m_thread = std::this_thread::get_id();
    m_recording.store(true);
}

std::vector<SpyRecord> Spy::Stop() {
    // Recording ends before the vector and strings below allocate; otherwise their own requests
    // would join the table while the loop reads it.
    m_recording.store(false);
    std::vector<SpyRecord> records;
    for (int i = 0; i < m_count; ++i) {
        const Raw& raw = m_records[i];
        records.push_back({raw.operation, raw.size, raw.block, raw.result, raw.flags,
                           raw.sourceFile ? raw.sourceFile : "", raw.line, raw.name ? raw.name : ""});
    }
    return records;
}

bool Spy::Record(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    Raw* raw = nullptr;
    // Requests from other threads, and those after the 256th, are still forwarded but leave no
    // record.
    if (m_recording.load() && m_thread == std::this_thread::get_id() && m_count < kCapacity) {
        // The slot is taken before forwarding, so a request made while this one is served lands
        // after it.
        raw = &m_records[m_count++];
        *raw = {request->operation, request->size,       request->block, nullptr,
                request->flags,     request->sourceFile, request->line,  request->name};
    }
    const bool served = Memory::ForwardRequest(layer, request);
    if (raw) {
        raw->result = request->block;
    }
    return served;
}

Spy& TopSpy() {
    static Spy* spy = [] {
        // This object is never deleted, so its pushed layer can still record through it during
        // static destruction.
        auto* created = new Spy(&kTopTemplate);
        delete new int;  // the process's stack exists before anything is pushed on it
        Memory::PushLayer(created->Template(), &Memory::TopLayer());
        return created;
    }();
    return *spy;
}

Spy& ProbeSpy() {
    static Spy spy(&kProbeTemplate);
    return spy;
}

}  // namespace TestSupport
