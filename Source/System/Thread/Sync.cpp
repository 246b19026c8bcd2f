/*
 * Forwards locking, event, counter and handle-closing calls to the Win32 API and turns its results
 * into bool or pointer answers. The free functions keep no state: the caller owns the section,
 * event or counter, and must initialise a section before entering it. ScopeLock and FileHolder add
 * ownership, giving up what they hold on destruction at the latest.
 */
#include "System/Thread/Sync.h"

#include "Platform/Core/Library.h"
#include "System/Debug/Debug.h"

void CriticalSection::Init(CRITICAL_SECTION* section) {
    InitializeCriticalSection(section);
}

void CriticalSection::Enter(CRITICAL_SECTION* section) {
    EnterCriticalSection(section);
}

bool CriticalSection::TryEnter(CRITICAL_SECTION* section) {
    using TryEnterFunction = BOOL(LPCRITICAL_SECTION);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    // A failed module lookup also ends up as null here, so one check covers both cases.
    FARPROC found = kernel ? GetProcAddress(kernel, "TryEnterCriticalSection") : nullptr;
    if (!found) {
        Debug::FatalPrint("MutexTryEnter unimplemented on Win9x");
    }
    return Platform::FromFarProc<TryEnterFunction>(found)(section) != FALSE;
}

void CriticalSection::Leave(CRITICAL_SECTION* section) {
    LeaveCriticalSection(section);
}

void CriticalSection::Delete(CRITICAL_SECTION* section) {
    DeleteCriticalSection(section);
    section->DebugInfo = nullptr;
}

CriticalSection::ScopeLock::ScopeLock(CRITICAL_SECTION* section) : m_section(section) {
    Enter(m_section);
}

CriticalSection::ScopeLock::~ScopeLock() {
    Leave();
}

void CriticalSection::ScopeLock::Leave() {
    if (m_section) {
        CriticalSection::Leave(m_section);
        // Forgetting the section keeps the destructor from leaving it a second time after an early
        // Leave.
        m_section = nullptr;
    }
}

bool Event::Create(HANDLE* outHandle) {
    *outHandle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return *outHandle != nullptr;
}

bool Event::Set(HANDLE event) {
    return SetEvent(event) != FALSE;
}

bool Event::Wait(HANDLE event) {
    return WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0;
}

HANDLE* Event::WaitTimeout(uint32_t milliseconds, HANDLE* holder) {
    // A time of 0 only polls. On an event from Create, a successful wait also consumes the signal,
    // because the event resets itself.
    if (!holder || WaitForSingleObject(*holder, milliseconds) != WAIT_OBJECT_0) {
        return nullptr;
    }
    return holder;
}

bool Event::Close(HANDLE* holder) {
    return Handle::Close(holder);
}

LONG Atomic::Increment(volatile LONG* counter) {
    return InterlockedIncrement(counter);
}

LONG Atomic::Decrement(volatile LONG* counter) {
    return InterlockedDecrement(counter);
}

bool Handle::Close(HANDLE* holder) {
    if (!holder || !*holder) {
        return false;
    }
    const bool closed = CloseHandle(*holder) != FALSE;
    *holder = nullptr;
    return closed;
}

void Handle::FileHolder::Release() {
    if (m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr) {
        CloseHandle(m_handle);
    }
    // Back to the empty state, so the destructor closes nothing after an explicit Release.
    m_handle = INVALID_HANDLE_VALUE;
}
