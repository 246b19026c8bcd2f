#pragma once
// Threads, their handles and thread-local storage slots.
//
// A thread handle is signalled when the thread has ended; every thread (also one that was
// not started here, such as the main thread) has a kernel object that GetCurrentThread()
// names and DuplicateHandle turns into a real handle.
#include <cstdint>

#include "Platform/Core/Handle.h"
#include "Platform/Core/Types.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u
#define STILL_ACTIVE 259u

#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

// Starts a thread. stackSize 0 takes the default stack; otherwise the stack has at least that
// size (reservation or not). Null with GetLastError set when no thread could be started.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD creationFlags, LPDWORD threadId);
// The C run-time library's thread start: the handle as a number, 0 on failure.
uintptr_t _beginthreadex(void* security, unsigned stackSize, unsigned (*start)(void*), void* argList, unsigned initFlag,
                         unsigned* threadAddress);

// Lowers the suspend count of a thread created with CREATE_SUSPENDED and lets it run at zero.
// Returns the previous count, (DWORD)-1 on failure.
DWORD ResumeThread(HANDLE thread);

DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);
// Pseudo handle of the calling thread; valid only on that thread, closing it does nothing.
HANDLE GetCurrentThread();
// STILL_ACTIVE while the thread runs, then the value its start routine returned.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// Priorities are kept per thread and reported back; the host scheduler is not changed.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// Returns the previous mask, 0 on failure (a mask with no processor of this process).
// The mask is applied to the running thread where the host allows it.
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);

BOOL SwitchToThread();
void Sleep(DWORD milliseconds);
// No asynchronous procedure calls exist here, so an alertable sleep always returns 0.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// Thread-local storage slots. A freed and reallocated slot reads null on every thread. As on
// Windows, TlsSetValue takes any index below the limit, also one not handed out.
#define TLS_OUT_OF_INDEXES 0xFFFFFFFFu
#define TLS_MINIMUM_AVAILABLE 64u
DWORD TlsAlloc();
LPVOID TlsGetValue(DWORD index);
BOOL TlsSetValue(DWORD index, LPVOID value);
BOOL TlsFree(DWORD index);

namespace Platform {

// How many slots TlsAlloc can hand out in one process.
constexpr DWORD kTlsSlotCount = 1088;

// Makes the next count thread starts fail as a host without resources would (for tests of the
// callers' failure paths).
void FailThreadStarts(int count);

// The kernel object of the calling thread (what GetCurrentThread() names).
std::shared_ptr<KernelObject> CurrentThreadObject();

}  // namespace Platform
