#pragma once
// Change notifications in tests: the watches this process holds on folders, read from the kernel's
// description of its descriptors, and the events a test's own notification instance has queued.
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

// The count of watches over every notification instance the process has open.
int FolderWatchesHeld();

struct FolderEvent {
    uint32_t mask;
    std::string name;  // empty for an event of the watched folder itself
};

// Every event queued on a non-blocking notification instance, in order.
std::vector<FolderEvent> TakeFolderEvents(int notify);

}  // namespace TestSupport
