#pragma once
// Test layers for the allocator stack. A spy records every request that passes it on the thread
// that started it, with its tag, and forwards it unchanged. It records into a fixed table: it
// runs inside operator new and must not allocate.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "System/Memory/StackedAllocator.h"

namespace TestSupport {

struct SpyRecord {
    uint32_t operation;
    uint64_t size;
    void* block;   // as it came in
    void* result;  // the request's block after it was served
    uint32_t flags;
    std::string sourceFile;
    int line;
    std::string name;
};

class Spy {
public:
    // A spy whose layers are pushed with Template().
    explicit Spy(const Memory::AllocatorLayer* layerTemplate) : m_template(layerTemplate) {}

    const Memory::AllocatorLayer* Template() const { return m_template; }
    void Start();
    std::vector<SpyRecord> Stop();

    bool Record(Memory::AllocatorLayer* layer, Memory::AllocatorRequest* request);

private:
    struct Raw {
        uint32_t operation;
        uint64_t size;
        void* block;
        void* result;
        uint32_t flags;
        const char* sourceFile;
        int line;
        const char* name;
    };
    static constexpr int kCapacity = 256;

    const Memory::AllocatorLayer* m_template;
    std::atomic<bool> m_recording{false};
    std::atomic<std::thread::id> m_thread{};
    Raw m_records[kCapacity] = {};
    int m_count = 0;
};

// The spy pushed once on the process's stack (every other slot passes through).
Spy& TopSpy();
// A second spy, for tests that build stacks of their own.
Spy& ProbeSpy();

}  // namespace TestSupport
