#pragma once
// Shared between the thread records and the thread-local storage; not for other callers.
#include "Platform/Process/Sync.h"
#include "System/Thread/ThreadLocalStorage.h"

namespace Thread::Internal {

// Guards the slot list and the watch table.
extern CRITICAL_SECTION g_tlsLock;

bool IsInitialised();
// Alloc without the one-time initialisation (the initialisation itself allocates slots).
bool AllocateSlot(ThreadLocalStorage::Slot* slot, ThreadLocalStorage::Destructor destructor);
// True on the main thread and on threads the core started.
bool HasCoreRecord();
// Has every watched value destroyed by its destructor thread now and waits until each of those
// threads (also one still starting) has ended; nothing is watched afterwards.
void ShutdownThreadLocalStorage();

}  // namespace Thread::Internal
