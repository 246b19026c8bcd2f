/*
 * Answers every clock query from the host's clock_gettime or, while one is installed, from a fake
 * clock that tests set. The tick, counter and file-time readers share a pattern: test the atomic
 * flag without a lock, then take the mutex and test again before using the fake's fields. UTC time
 * is read as one count of 100-ns units and split into calendar fields through the day-number
 * helpers, while local time goes through localtime_r. Reading the fake tick count or counter also
 * advances it, so the number of reads matters.
 */
#include "Platform/System/Time.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "Platform/Core/LastError.h"

namespace {

constexpr ULONGLONG kTicksPerMillisecond = 10000;
constexpr ULONGLONG kTicksPerSecond = 10000000;
constexpr ULONGLONG kTicksPerDay = 86400 * kTicksPerSecond;
// 100-ns units from 1601-01-01 to 1970-01-01.
constexpr ULONGLONG kUnixEpochFileTime = 116444736000000000ull;
// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kUnixEpochDays = 134774;

// The machine's clocks take no lock: the flag alone tells them that no fake clock is installed.
std::mutex g_fakeLock;
std::atomic<bool> g_fakeInstalled{false};
// Read and written only with g_fakeLock held; the flag above merely tells a reader whether taking
// the lock is worthwhile.
Platform::FakeClock g_fake;

ULONGLONG MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return ULONGLONG(now.tv_sec) * 1000000000ull + ULONGLONG(now.tv_nsec);
}

ULONGLONG RealFileTime() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return kUnixEpochFileTime + ULONGLONG(now.tv_sec) * kTicksPerSecond + ULONGLONG(now.tv_nsec) / 100;
}

// The fake hands out its value first and steps afterwards. With tickCount 1000, tickStep 5 and
// counterPerTick 10, the call returns 1000, leaves 1005 for the next one and moves the performance
// counter on by 50.
ULONGLONG ReadTickCount() {
    if (g_fakeInstalled.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_fakeLock);
        // Tested again because RemoveFakeClock may have run between the first test and the lock;
        // the machine's clock then answers.
        if (g_fakeInstalled) {
            const ULONGLONG value = g_fake.tickCount;
            g_fake.tickCount += g_fake.tickStep;
            g_fake.counter += LONGLONG(g_fake.tickStep) * g_fake.counterPerTick;
            return value;
        }
    }
    return MonotonicNanoseconds() / 1000000;
}

ULONGLONG ReadFileTime() {
    if (g_fakeInstalled.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_fakeLock);
        if (g_fakeInstalled)
            return g_fake.fileTime;
    }
    return RealFileTime();
}

// Proleptic Gregorian calendar, days counted from 1970-01-01 (negative before).
LONGLONG DaysFromCivil(LONGLONG year, unsigned month, unsigned day) {
    // January and February count as the end of the previous year, so that a leap day is the last
    // day of its year and shifts no month after it.
    year -= month <= 2;
    // Division truncates toward zero, so a negative year is lowered by 399 first: year -1 belongs
    // to era -1, not 0.
    const LONGLONG era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = unsigned(year - era * 400);
    // Gives the days before a month counted from March: April is month 1, and (153 * 1 + 2) / 5 is
    // 31. The -3 wraps in unsigned arithmetic and still lands on the right small number.
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
    // For 1970-01-01 the era is 4 and dayOfEra 135080, so 584388 + 135080 - 719468 gives 0.
    return era * 146097 + LONGLONG(dayOfEra) - 719468;
}

void CivilFromDays(LONGLONG days, LONGLONG& year, unsigned& month, unsigned& day) {
    days += 719468;
    const LONGLONG era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = unsigned(days - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters only on the final day
    // of an era: 146096 - 100 + 4 - 1 is 145999, which gives year 399 instead of 400.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil: day 31 gives (155 + 2) / 153 = 1, which is
    // April, and the next line makes it day 1.
    const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shiftedMonth + 2) / 5 + 1;
    month = shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9;
    year = LONGLONG(yearOfEra) + era * 400 + (month <= 2);
}

bool IsLeapYear(unsigned year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

unsigned DaysInMonth(unsigned year, unsigned month) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, as it indexes the table unchecked; SystemTimeToFileTime tests the
    // month before it calls this.
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

DWORD GetTickCount() {
    return DWORD(ReadTickCount());
}

ULONGLONG GetTickCount64() {
    return ReadTickCount();
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
    if (!counter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (g_fakeInstalled.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_fakeLock);
        if (g_fakeInstalled) {
            counter->QuadPart = g_fake.counter;
            g_fake.counter += g_fake.counterStep;
            return TRUE;
        }
    }
    counter->QuadPart = LONGLONG(MonotonicNanoseconds());
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The machine's counter is in nanoseconds, hence 10^9 counts per second. Both must change
    // together.
    frequency->QuadPart = 1000000000;
    if (g_fakeInstalled.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(g_fakeLock);
        if (g_fakeInstalled)
            frequency->QuadPart = g_fake.frequency;
    }
    return frequency->QuadPart != 0;
}

void GetSystemTimeAsFileTime(FILETIME* fileTime) {
    if (!fileTime)
        return;
    const ULONGLONG value = ReadFileTime();
    fileTime->dwLowDateTime = DWORD(value);
    fileTime->dwHighDateTime = DWORD(value >> 32);
}

void GetSystemTime(SYSTEMTIME* systemTime) {
    if (!systemTime)
        return;
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    FileTimeToSystemTime(&now, systemTime);
}

void GetLocalTime(SYSTEMTIME* systemTime) {
    if (!systemTime)
        return;
    const ULONGLONG now = ReadFileTime();
    // A time before 1970 wraps in the unsigned subtraction and becomes negative in the cast.
    const LONGLONG sinceUnix = LONGLONG(now - kUnixEpochFileTime);
    LONGLONG seconds = sinceUnix / LONGLONG(kTicksPerSecond);
    LONGLONG rest = sinceUnix % LONGLONG(kTicksPerSecond);
    // Borrows a second so that the fraction is not negative. Half a second before 1970 is -5000000
    // units: seconds 0 and rest -5000000 become -1 and 5000000, or 500 ms.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    const time_t whole = time_t(seconds);
    tm local;
    // Without a local conversion the caller gets UTC, from a fresh reading of the clock.
    if (!localtime_r(&whole, &local)) {
        GetSystemTime(systemTime);
        return;
    }
    systemTime->wYear = WORD(local.tm_year + 1900);
    systemTime->wMonth = WORD(local.tm_mon + 1);
    systemTime->wDayOfWeek = WORD(local.tm_wday);
    systemTime->wDay = WORD(local.tm_mday);
    systemTime->wHour = WORD(local.tm_hour);
    systemTime->wMinute = WORD(local.tm_min);
    systemTime->wSecond = WORD(local.tm_sec);
    systemTime->wMilliseconds = WORD(rest / kTicksPerMillisecond);
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, SYSTEMTIME* systemTime) {
    if (!fileTime || !systemTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG value = (ULONGLONG(fileTime->dwHighDateTime) << 32) | fileTime->dwLowDateTime;
    if (value >> 63) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const LONGLONG days = LONGLONG(value / kTicksPerDay);
    ULONGLONG rest = value % kTicksPerDay;
    LONGLONG year;
    unsigned month, day;
    CivilFromDays(days - kUnixEpochDays, year, month, day);
    systemTime->wYear = WORD(year);
    systemTime->wMonth = WORD(month);
    systemTime->wDay = WORD(day);
    systemTime->wDayOfWeek = WORD((days + 1) % 7);  // 1601-01-01 was a Monday
    systemTime->wHour = WORD(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    systemTime->wMinute = WORD(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    systemTime->wSecond = WORD(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    systemTime->wMilliseconds = WORD(rest / kTicksPerMillisecond);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime) {
    if (!systemTime || !fileTime) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SYSTEMTIME& t = *systemTime;
    // The month is tested before DaysInMonth uses it. The year limit also keeps the product below
    // from passing 2^64, so a time too late shows up in bit 63 and cannot wrap round to a small
    // value.
    if (t.wYear < 1601 || t.wYear > 30828 || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const ULONGLONG days = ULONGLONG(DaysFromCivil(t.wYear, t.wMonth, t.wDay) + kUnixEpochDays);
    const ULONGLONG value = days * kTicksPerDay +
                            (ULONGLONG(t.wHour) * 3600 + t.wMinute * 60 + t.wSecond) * kTicksPerSecond +
                            ULONGLONG(t.wMilliseconds) * kTicksPerMillisecond;
    // Nothing past the last time a FILETIME holds (30828-09-14 02:48:05.477).
    if (value >> 63) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    fileTime->dwLowDateTime = DWORD(value);
    fileTime->dwHighDateTime = DWORD(value >> 32);
    return TRUE;
}

namespace Platform {

void InstallFakeClock(const FakeClock& clock) {
    // The values and the flag change under one lock, so a reader that sees the flag under the lock
    // also sees the complete new clock.
    std::lock_guard<std::mutex> hold(g_fakeLock);
    g_fake = clock;
    g_fakeInstalled = true;
}

void RemoveFakeClock() {
    std::lock_guard<std::mutex> hold(g_fakeLock);
    g_fakeInstalled = false;
}

void SetFakeTickCount(ULONGLONG milliseconds) {
    std::lock_guard<std::mutex> hold(g_fakeLock);
    // Without an installed clock this value is never read, since InstallFakeClock overwrites the
    // whole record.
    g_fake.tickCount = milliseconds;
}

void SetFakeSystemTime(ULONGLONG fileTime) {
    std::lock_guard<std::mutex> hold(g_fakeLock);
    g_fake.fileTime = fileTime;
}

void SetFakeCounter(LONGLONG counter) {
    std::lock_guard<std::mutex> hold(g_fakeLock);
    g_fake.counter = counter;
}

}  // namespace Platform
