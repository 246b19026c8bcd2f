#pragma once
// The change notifications this process holds on folders, read from the kernel's description of
// its descriptors: the count of watches over every notification instance it has open.
namespace TestSupport {

int FolderWatchesHeld();

}  // namespace TestSupport
