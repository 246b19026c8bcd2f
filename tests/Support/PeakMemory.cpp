/*
 * Keeps a running total of live heap bytes and its highest value, by forwarding allocator requests
 * to the layer below and adding the size change of those that succeed. The first PeakMemory pushes
 * the layer, which then stays; construction zeroes the totals before it opens the gate, and
 * destruction just closes it. The totals belong to the whole process, so watches must not overlap:
 * a second one resets the first.
 */
#include "Support/PeakMemory.h"

#include <atomic>

#include "System/Memory/StackedAllocator.h"

namespace TestSupport {

namespace {

std::atomic<bool> g_watching{false};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

void Count(int64_t change) {
    const int64_t live = g_live.fetch_add(change) + change;
    int64_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this count or a higher one is stored.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
}

// The size-header layer below reports a freed or moved block's old size on the way back.
bool CountingOperation(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request) {
    const bool served = Memory::ForwardRequest(layer, request);
    if (!served || !g_watching.load())
        return served;
    const int64_t previous = request->previousSize > 0 ? request->previousSize : 0;
    switch (request->operation) {
    case Memory::kAllocate:
        Count(int64_t(request->size));
        break;
    case Memory::kFree:
        Count(-previous);
        break;
    case Memory::kReallocate:
        // Growing a block from 100 to 150 bytes adds 50.
        Count(int64_t(request->size) - previous);
        break;
    default:
        break;
    }
    return served;
}

extern const Memory::AllocatorLayer kCountingTemplate;
const Memory::AllocatorLayer kCountingTemplate = {
    &kCountingTemplate, nullptr, {CountingOperation, nullptr, CountingOperation, CountingOperation, nullptr}};

void PushOnce() {
    static const bool pushed = [] {
        delete new int;  // the process's stack exists before anything is pushed on it
        Memory::PushLayer(&kCountingTemplate, &Memory::TopLayer());
        return true;
    }();
    (void)pushed;
}

}  // namespace

PeakMemory::PeakMemory() {
    PushOnce();
    g_live.store(0);
    g_peak.store(0);
    g_watching.store(true);
}

PeakMemory::~PeakMemory() {
    g_watching.store(false);
}

uint64_t PeakMemory::Peak() const {
    return uint64_t(g_peak.load());
}

}  // namespace TestSupport
