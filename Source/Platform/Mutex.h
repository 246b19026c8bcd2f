#pragma once
// Mutexes. Within the process a mutex is what Windows has: owned by one thread at a time, taken
// by a wait on it (again by its owner, which must release it as often), given back with
// ReleaseMutex. Names are shared within the process as those of events are (Sync.h); across the
// processes of one machine only the name is shared: while a process holds a named mutex open,
// CreateMutex of that name in another process reports ERROR_ALREADY_EXISTS and OpenMutex there
// succeeds, with an object of its own that no wait of the holder sees. A mutex whose owner
// thread ends is not abandoned here; it stays owned.
#include "Platform/Handle.h"
#include "Platform/Types.h"

#ifndef MUTEX_ALL_ACCESS
#define MUTEX_ALL_ACCESS 0x001F0001u
#endif

// initialOwner makes the calling thread the owner of a new mutex (not of one that exists).
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCWSTR name);
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
// A handle to the named mutex of this process, or of another process of the machine; null with
// ERROR_FILE_NOT_FOUND when none has the name. Access and inheritance are ignored.
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inherit, LPCSTR name);
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex);
