// Clocks and the FILETIME and SYSTEMTIME conversions as Windows has them. Builds for the stand-in
// and for wine.
#include "wine/Win32Check.h"

#ifndef _WIN32
#include "Platform/Process/Thread.h"
#include "Platform/System/Time.h"
#endif

using namespace Win32Check;

namespace {

// Puts the low 32 bits in the first member and the high 32 bits in the second. 0x7FFF35F4F06C58F0
// becomes low 0xF06C58F0 and high 0x7FFF35F4; Value puts them together again.
FILETIME FileTime(ULONGLONG value) {
    FILETIME time = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
    return time;
}

ULONGLONG Value(const FILETIME& time) {
    // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32. The
    // shift binds tighter than the or.
    return static_cast<ULONGLONG>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// Lists the members in the order SYSTEMTIME declares them, the same order as the expected rows, so
// that one comparison covers all eight.
std::vector<int> Fields(const SYSTEMTIME& time) {
    return {time.wYear, time.wMonth,  time.wDayOfWeek, time.wDay,
            time.wHour, time.wMinute, time.wSecond,    time.wMilliseconds};
}

// The day of the week is set to 9, which is no weekday. Rows built with it still convert, so
// SystemTimeToFileTime has to ignore that member.
SYSTEMTIME Make(int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int milliseconds = 0) {
    SYSTEMTIME time = {static_cast<WORD>(year),   static_cast<WORD>(month),       9,
                       static_cast<WORD>(day),    static_cast<WORD>(hour),        static_cast<WORD>(minute),
                       static_cast<WORD>(second), static_cast<WORD>(milliseconds)};
    return time;
}

}  // namespace

WIN32_TEST(Win32Time, FileTimesToSystemTimes) {
    struct Row {
        ULONGLONG value;
        std::vector<int> fields;  // year, month, day of week, day, hour, minute, second, ms
    };
    // A FILETIME counts units of 100 ns from the start of 1601, and 10000 of them make a
    // millisecond. So 9999 still gives 0 ms and 10000 gives 1: the rest is cut off, not rounded.
    // 116444736000000000 is 134774 whole days, which leads to 1970-01-01, a Thursday.
    const Row rows[] = {
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {9999, {1601, 1, 1, 1, 0, 0, 0, 0}},
        {10000, {1601, 1, 1, 1, 0, 0, 0, 1}},
        {116444736000000000ull, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {125911584000000000ull, {2000, 1, 6, 1, 0, 0, 0, 0}},
        {125962560000000000ull, {2000, 2, 2, 29, 0, 0, 0, 0}},
        {0x7FFFFFFFFFFFFFFFull, {30828, 9, 4, 14, 2, 48, 5, 477}},
    };
    for (const Row& row : rows) {
        const FILETIME time = FileTime(row.value);
        SYSTEMTIME system;
        WIN32_CHECK(FileTimeToSystemTime(&time, &system));
        WIN32_CHECK_EQ(Fields(system), row.fields);
    }
    // Values with the top bit set, negative if read as signed, are refused. The last row above is
    // the largest one that converts.
    for (ULONGLONG value : {0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull}) {
        const FILETIME time = FileTime(value);
        SYSTEMTIME system;
        SetLastError(0);
        WIN32_CHECK(!FileTimeToSystemTime(&time, &system));
        WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

WIN32_TEST(Win32Time, SystemTimesToFileTimes) {
    struct Row {
        SYSTEMTIME time;
        bool converts;
        ULONGLONG value;
    };
    // The largest FILETIME ends in 5807, a part of a millisecond that SYSTEMTIME cannot hold, so
    // 477 ms comes back as that value less 5807. One millisecond more would be
    // 9223372036854780000, past the signed limit of 9223372036854775807. The refused rows each put
    // one field just outside its range, or name a day the month does not have.
    const Row rows[] = {
        {Make(1601, 1, 1), true, 0},
        {Make(1970, 1, 1), true, 116444736000000000ull},
        {Make(2000, 2, 29), true, 125962560000000000ull},
        {Make(2000, 12, 31, 23, 59, 59, 999), true, 126227807999990000ull},
        {Make(30827, 12, 31, 23, 59, 59, 999), true, 0x7FFF35F4F06C58F0ull},
        {Make(30828, 9, 14, 2, 48, 5, 477), true, 0x7FFFFFFFFFFFFFFFull - 0x7FFFFFFFFFFFFFFFull % 10000},
        // Past the last time a FILETIME holds nothing converts; wine converts on.
        {Make(30828, 9, 14, 2, 48, 5, 478), UnderWine(), 9223372036854780000ull},
        {Make(1600, 12, 31, 23, 59, 59, 999), false, 0},
        // wine takes 1900 for a leap year.
        {Make(1900, 2, 29), UnderWine(), 94405824000000000ull},  // 1900-03-01
        {Make(2001, 0, 1), false, 0},
        {Make(2001, 13, 1), false, 0},
        {Make(2001, 4, 31), false, 0},
        {Make(2001, 1, 0), false, 0},
        {Make(2001, 1, 1, 24), false, 0},
        {Make(2001, 1, 1, 0, 60), false, 0},
        {Make(2001, 1, 1, 0, 0, 60), false, 0},
        {Make(2001, 1, 1, 0, 0, 0, 1000), false, 0},
    };
    for (const Row& row : rows) {
        // The starting value equals no expected result, so a call that reports success without
        // writing anything is noticed.
        FILETIME time = FileTime(0x1234);
        SetLastError(0);
        // Comparing with FALSE turns the BOOL into a plain bool, as any value other than zero
        // means success.
        WIN32_CHECK_EQ(SystemTimeToFileTime(&row.time, &time) != FALSE, row.converts);
        if (row.converts)
            WIN32_CHECK_EQ(Value(time), row.value);
        else
            WIN32_CHECK_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
}

WIN32_TEST(Win32Time, ClocksAgree) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    SYSTEMTIME system;
    GetSystemTime(&system);
    FILETIME fromSystem;
    WIN32_REQUIRE(SystemTimeToFileTime(&system, &fromSystem));
    const LONGLONG apart = static_cast<LONGLONG>(Value(fromSystem) - Value(now));
    // The SYSTEMTIME is read second but has lost its part of a millisecond, so it may lie up to
    // 9999 units before the FILETIME. The upper bound is 5 seconds, to allow for a slow machine
    // between the two reads.
    WIN32_CHECK(apart > -10000 && apart < 50000000);
    WIN32_CHECK(system.wYear >= 2020);
    // The day of the week follows from the date.
    SYSTEMTIME again;
    WIN32_REQUIRE(FileTimeToSystemTime(&fromSystem, &again));
    WIN32_CHECK_EQ(again.wDayOfWeek, system.wDayOfWeek);
    SYSTEMTIME local;
    GetLocalTime(&local);
    FILETIME localTime;
    WIN32_CHECK(SystemTimeToFileTime(&local, &localTime));
    // Local time is within a day of universal time.
    const ULONGLONG day = 864000000000ull;
    // The day is added to one side or the other instead of being subtracted, so the unsigned
    // values do not wrap.
    WIN32_CHECK(Value(localTime) + day > Value(now) && Value(localTime) < Value(now) + day);

    const DWORD tick = GetTickCount();
    const ULONGLONG tick64 = GetTickCount64();
    // Only the low 32 bits are compared, and the unsigned difference stays right when the short
    // counter wraps. A tick of 0xFFFFFFF0 followed by a tick64 of 0x100000005 gives 21.
    WIN32_CHECK(static_cast<DWORD>(tick64) - tick < 1000);
    LARGE_INTEGER frequency, first, second;
    WIN32_CHECK(QueryPerformanceFrequency(&frequency));
    WIN32_CHECK(frequency.QuadPart >= 1000);
    WIN32_CHECK(QueryPerformanceCounter(&first));
    // With at least 1000 counts a second, this pause gives the counter time to move, so the second
    // reading can be required to be strictly greater.
    Sleep(5);
    WIN32_CHECK(QueryPerformanceCounter(&second));
    WIN32_CHECK(second.QuadPart > first.QuadPart);
}
