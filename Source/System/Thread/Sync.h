#pragma once
// Thin wrappers over critical sections, events, interlocked counters and handles.
#include "Platform/Process/Sync.h"

namespace CriticalSection {

void Init(CRITICAL_SECTION* section);
void Enter(CRITICAL_SECTION* section);
// TryEnterCriticalSection, looked up by name in "kernel32.dll"; the program ends when it is missing.
bool TryEnter(CRITICAL_SECTION* section);
void Leave(CRITICAL_SECTION* section);
// Deletes the section and zeroes its first word.
void Delete(CRITICAL_SECTION* section);

// Enters on construction; leaves on destruction when it still holds the section.
class ScopeLock {
public:
    explicit ScopeLock(CRITICAL_SECTION* section);
    ~ScopeLock();
    ScopeLock(const ScopeLock&) = delete;
    ScopeLock& operator=(const ScopeLock&) = delete;

    void Leave();

private:
    CRITICAL_SECTION* m_section;
};

}  // namespace CriticalSection

namespace Event {

// An auto-reset event, unsignalled.
bool Create(HANDLE* outHandle);
bool Set(HANDLE event);
// Without time limit.
bool Wait(HANDLE event);
// The holder when the event was signalled in time, null on time-out or failure.
HANDLE* WaitTimeout(uint32_t milliseconds, HANDLE* holder);
// Closes the event and zeroes the holder.
bool Close(HANDLE* holder);

}  // namespace Event

namespace Atomic {

// Both return the new value.
LONG Increment(volatile LONG* counter);
LONG Decrement(volatile LONG* counter);

}  // namespace Atomic

namespace Handle {

// Closes the handle (when there is one) and zeroes the holder.
bool Close(HANDLE* holder);

// Owns a file handle: starts invalid; closes only a valid handle.
class FileHolder {
public:
    FileHolder() = default;
    explicit FileHolder(HANDLE handle) : m_handle(handle) {}
    ~FileHolder() { Release(); }
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;

    HANDLE Get() const { return m_handle; }
    void Reset(HANDLE handle) {
        Release();
        m_handle = handle;
    }
    void Release();

private:
    HANDLE m_handle = INVALID_HANDLE_VALUE;
};

}  // namespace Handle
