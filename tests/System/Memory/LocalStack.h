#pragma once
// A private allocator stack built from layer templates, bottom first, for driving layers
// directly with requests of the test's own.
#include <cstdlib>
#include <initializer_list>

#include "System/Memory/StackedAllocator.h"

namespace TestSupport {

class LocalStack {
public:
    LocalStack(std::initializer_list<const Memory::AllocatorLayer*> bottomFirst) {
        for (const Memory::AllocatorLayer* layerTemplate : bottomFirst) {
            Memory::PushLayer(layerTemplate, &m_top);
        }
    }
    ~LocalStack() {
        while (m_top) {
            Memory::AllocatorLayer* below = m_top->below;
            std::free(m_top);
            m_top = below;
        }
    }
    LocalStack(const LocalStack&) = delete;
    LocalStack& operator=(const LocalStack&) = delete;

    Memory::AllocatorLayer* Top() const { return m_top; }

    // Sends one request to the top layer; served tells whether it was served.
    Memory::AllocatorRequest Send(Memory::AllocatorOperation operation, uint64_t size, void* block, uint32_t flags,
                                  bool* served = nullptr) const {
        Memory::AllocatorRequest request{operation, size, block, flags, "LocalStack.h", 1, "local", -1, nullptr};
        const bool result = m_top->slots[operation](m_top, &request);
        if (served) {
            *served = result;
        }
        return request;
    }

private:
    Memory::AllocatorLayer* m_top = nullptr;
};

}  // namespace TestSupport
