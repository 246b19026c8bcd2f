#pragma once
// The core's clock: one calendar time type, conversions between it, FILETIME values and calendar
// fields, and monotonic clocks. With a trustworthy performance counter every clock and Now() are
// derived from it, anchored to the system time once, so Now() never jumps when the system clock is
// set; otherwise they fall back to the 64-bit tick count and the system time.
#include <cstdint>

#include "Platform/Core/Types.h"

namespace Time {

// Nanoseconds since 2000-01-01 00:00:00 UTC.
typedef int64_t Timestamp;

constexpr Timestamp kTimestampMin = INT64_MIN;
constexpr Timestamp kTimestampMax = INT64_MAX;

// UTC calendar fields.
struct Calendar {
    int32_t year;
    int32_t month;  // 1-12
    int32_t day;    // 1-31
    int32_t hour;
    int32_t minute;
    int32_t second;
    int32_t nanoseconds;  // 0-999,999,999
    int32_t dayOfWeek;    // 0 = Sunday
    int32_t dayOfYear;    // from 0
};

// The current time.
Timestamp Now();

// Monotonic clocks; only differences mean something.
int64_t GetSeconds();
int64_t GetMilliseconds();
int64_t GetMicroseconds();
int64_t GetNanoseconds();

// GetTickCount widened to 64 bits: counts its wrap-arounds (seen when called at least once per
// 49.7 days).
uint64_t GetTickCount64();

// FILETIME (100-ns units since 1601-01-01 UTC) to a timestamp. FILETIMEs before 1707-09-22 give
// kTimestampMin, from 2292-04-10 on kTimestampMax.
Timestamp FileTimeToTimestamp(uint64_t fileTime);
Timestamp FileTimeToTimestamp(const FILETIME& fileTime);

// floor(timestamp / 100) + the 100-ns units from 1601 to 2000.
uint64_t TimestampToFileTime(Timestamp timestamp);
FILETIME TimestampToFILETIME(Timestamp timestamp);

Calendar TimestampToCalendar(Timestamp timestamp);

// The timestamp in local calendar fields (the machine's present offset from UTC applied), as the
// dated log names show it.
SYSTEMTIME CoreTimeToSystemTime(Timestamp timestamp);

// Reads year to second and the nanoseconds; the day of week and of year are ignored. Fails for
// fields out of range (month 0, day 31 of April, hour 24, a year outside 1601-30827, ...).
// Results beyond the timestamp's range stay clamped.
bool CalendarToTimestamp(const Calendar& calendar, Timestamp& result);

// The processor's time-stamp counter.
uint64_t ReadTimestampCounter();

// The shutdown of the module "Halvorix::Time": frees the clock state. The next clock read
// creates it again (tests use this to start over with other machine clocks).
void Shutdown();

}  // namespace Time
