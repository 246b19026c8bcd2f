#pragma once
// Watches the process's allocator: the most bytes that were live at once, counted from the
// moment of construction. A layer on top of the allocator stack, pushed on first use; it counts
// every thread's requests while a watch runs. Blocks freed during the watch that were made
// before it count against it, so the figure is a lower bound only when the process frees old
// blocks meanwhile; the tests that use it start from a quiet process.
#include <cstdint>

namespace TestSupport {

class PeakMemory {
public:
    PeakMemory();
    ~PeakMemory();
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;

    // The highest count of live bytes above the start so far.
    uint64_t Peak() const;
};

}  // namespace TestSupport
