#pragma once
// Critical sections, events, waits and interlocked operations.
#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

// A re-entrant lock. It needs no heap: the allocator's own lock is one of these.
// The first word is non-null exactly while the section is initialised. With a spin count, a
// thread that finds the section held tries again that many times before it sleeps (a holder
// that leaves within a few microseconds then costs no sleep and no wake-up).
typedef struct _CRITICAL_SECTION {
    void* DebugInfo;
    alignas(16) unsigned char Storage[48];
    DWORD SpinCount;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

void InitializeCriticalSection(LPCRITICAL_SECTION section);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount);
void EnterCriticalSection(LPCRITICAL_SECTION section);
// TRUE when the calling thread now holds the section (again, if it held it already).
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION section);
void LeaveCriticalSection(LPCRITICAL_SECTION section);
void DeleteCriticalSection(LPCRITICAL_SECTION section);

// Events. Names are shared within the process: creating an event with the name of a live one
// returns a new handle to that event and sets ERROR_ALREADY_EXISTS (else the last error is 0).
// Across the processes of one machine (HX_PLATFORM_ROOT) only the name is shared: creating a name
// that a live event of another process holds gives a new event of this process and
// ERROR_ALREADY_EXISTS; signals never cross processes.
// "Local\\name" is "name"; "Global\\name" is another object; a name with any other folder fails
// with ERROR_PATH_NOT_FOUND. Names are case-sensitive. Security is ignored.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Named mutexes, for telling whether a program runs: the name is held across the processes of
// the machine as an event's is (the first process to create it holds it; creating it again, here
// or in another process, gives ERROR_ALREADY_EXISTS). OpenMutex finds a name while any process
// holds it (else ERROR_FILE_NOT_FOUND). They cannot be waited on; initial ownership is recorded
// for ReleaseMutex only (ERROR_NOT_OWNER for a thread that does not own it). Access is ignored.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initialOwner, LPCSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name);
BOOL ReleaseMutex(HANDLE mutex);
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000u
#endif
#define MUTEX_ALL_ACCESS 0x001F0001u

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_FAILED 0xFFFFFFFFu
// WAIT_TIMEOUT (258) is in Platform/Core/LastError.h.
#define MAXIMUM_WAIT_OBJECTS 64u

// Waits on events, threads, processes and files (a file is always signalled: its transfers are
// synchronous), and any other Platform::Waitable.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// There are no asynchronous procedure calls here: alertable waits are plain waits.
DWORD WaitForSingleObjectEx(HANDLE handle, DWORD milliseconds, BOOL alertable);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);

// Also ends (WAIT_OBJECT_0 + count) when the wake mask takes posted messages and some arrived that
// the thread has not looked at since its last GetMessageW or PeekMessageW, or when it takes timers
// and one of the thread's timers is due. With waitAll the handles and posted messages must all be
// there; timers do not count.
#define QS_POSTMESSAGE 0x0008u
#define QS_TIMER 0x0010u
#define QS_ALLINPUT 0x04FFu
#define QS_ALLEVENTS 0x04BFu
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, DWORD wakeMask);

// Interlocked operations: full barriers, each returning what Windows returns
// (Increment/Decrement the new value, the others the old value).
inline LONG InterlockedIncrement(volatile LONG* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONGLONG InterlockedIncrement64(volatile LONGLONG* target) {
    return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedDecrement64(volatile LONGLONG* target) {
    return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchange64(volatile LONGLONG* target, LONGLONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedExchangeAdd64(volatile LONGLONG* target, LONGLONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
inline LONGLONG InterlockedCompareExchange64(volatile LONGLONG* target, LONGLONG exchange, LONGLONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void* InterlockedExchangePointer(void* volatile* target, void* value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
