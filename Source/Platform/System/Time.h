#pragma once
// The machine's clocks: tick count, performance counter, system time, and the FILETIME/SYSTEMTIME
// conversions. Tests can put a fake clock in place of the machine's.
#include "Platform/Core/Types.h"

// Milliseconds since start-up, wrapping at 32 bits (every 49.7 days).
DWORD GetTickCount();
ULONGLONG GetTickCount64();

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// UTC, 100-ns units since 1601-01-01.
void GetSystemTimeAsFileTime(FILETIME* fileTime);
void GetSystemTime(SYSTEMTIME* systemTime);
void GetLocalTime(SYSTEMTIME* systemTime);

// Fails (ERROR_INVALID_PARAMETER) for FILETIMEs of 0x8000000000000000 and more.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime);
// Fails (ERROR_INVALID_PARAMETER) for fields out of range (days by the length of their month) and
// for times before 1601 or after the last one a FILETIME holds (30828-09-14 02:48:05.477); the day
// of week is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);

namespace Platform {

// A clock that tests drive. While installed it replaces the machine's tick count, performance
// counter and system time; the values move only as the fields say.
struct FakeClock {
    ULONGLONG tickCount = 0;      // milliseconds; GetTickCount reports the low 32 bits
    DWORD tickStep = 0;           // added after every tick-count read
    LONGLONG counter = 0;         // performance counter
    LONGLONG counterStep = 0;     // added after every counter read
    LONGLONG counterPerTick = 0;  // added to the counter for every millisecond the tick moves
    LONGLONG frequency = 0;       // counts per second; 0 makes QueryPerformanceFrequency fail
    ULONGLONG fileTime = 0;       // the system time as a FILETIME
};

void InstallFakeClock(const FakeClock& clock);
void RemoveFakeClock();  // back to the machine's clocks

// Adjust the installed fake clock (no effect without one).
void SetFakeTickCount(ULONGLONG milliseconds);
void SetFakeSystemTime(ULONGLONG fileTime);
void SetFakeCounter(LONGLONG counter);

}  // namespace Platform
