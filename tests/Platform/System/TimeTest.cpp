// The machine's clocks, the fake clock tests drive, and FILETIME <-> SYSTEMTIME.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "Platform/Core/LastError.h"
#include "Platform/System/Time.h"

namespace {

// Checks time conversion in both directions and the clock calls, first against fixed tables and
// the C library, then with a fake clock, then on the real one. Split and Join carry a 64-bit count
// of 100 ns ticks into and out of FILETIME, and Text turns a SYSTEMTIME into one string, so a
// single comparison covers all eight fields. The fake clock is shared state that the clock calls
// read, so a test fills a FakeClock, installs it through FakeClockScope and only then asks for the
// time. A day is 86400 seconds of 10000000 ticks.
constexpr ULONGLONG kTicksPerDay = 864000000000ull;

// The cast keeps the low 32 bits and the shift brings down the rest: 0x8000000000000000 becomes
// low 0 and high 0x80000000.
FILETIME Split(ULONGLONG value) {
    FILETIME fileTime;
    fileTime.dwLowDateTime = DWORD(value);
    fileTime.dwHighDateTime = DWORD(value >> 32);
    return fileTime;
}

ULONGLONG Join(const FILETIME& fileTime) {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return (ULONGLONG(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime;
}

std::string Text(const SYSTEMTIME& t) {
    char text[64];
    std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u w%u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
    return text;
}

// Removal sits in the destructor, so a failed ASSERT, which returns from the test early, still
// takes the fake clock away. The scope remembers no earlier clock, so nesting two would not bring
// the outer one back.
struct FakeClockScope {
    explicit FakeClockScope(const Platform::FakeClock& clock) { Platform::InstallFakeClock(clock); }
    ~FakeClockScope() { Platform::RemoveFakeClock(); }
};

TEST(PlatformTime, FileTimeCalendarTable) {
    struct Case {
        ULONGLONG fileTime;
        const char* expected;  // with the day of week, 0 = Sunday
    };
    // The rows sit on edges. One tick before the second day still shows .999, because the 9999
    // ticks left over are dropped. Day 59 of 2000 is 29 February (31 + 28 days precede it), and
    // day 366 is the next New Year because 2000 is a leap year. The last row is the largest value
    // accepted.
    const Case cases[] = {
        {0, "1601-01-01 00:00:00.000 w1"},
        {kTicksPerDay - 1, "1601-01-01 23:59:59.999 w1"},
        {116444736000000000ull, "1970-01-01 00:00:00.000 w4"},
        {125911584000000000ull, "2000-01-01 00:00:00.000 w6"},
        {125911584000000000ull - 10000, "1999-12-31 23:59:59.999 w5"},
        {125911584000000000ull + 59 * kTicksPerDay, "2000-02-29 00:00:00.000 w2"},
        {125911584000000000ull + 60 * kTicksPerDay, "2000-03-01 00:00:00.000 w3"},
        {125911584000000000ull + 366 * kTicksPerDay, "2001-01-01 00:00:00.000 w1"},
        {0x7FFFFFFFFFFFFFFFull, "30828-09-14 02:48:05.477 w4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fileTime " << c.fileTime);
        const FILETIME fileTime = Split(c.fileTime);
        SYSTEMTIME fields;
        ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &fields));
        EXPECT_EQ(Text(fields), c.expected);
        FILETIME back;
        // This leaves out the last row, in year 30828; SystemTimeValidation covers the way back
        // for that instant.
        if (fields.wYear <= 30827) {
            ASSERT_TRUE(SystemTimeToFileTime(&fields, &back));
            // A millisecond is 10000 ticks, and SYSTEMTIME holds nothing finer, so 863999999999
            // comes back as 863999990000.
            EXPECT_EQ(Join(back), c.fileTime - c.fileTime % 10000) << c.expected;
        }
    }
    // One above the last row of the table: the top bit is set, and the conversion must refuse it.
    const FILETIME tooLate = Split(0x8000000000000000ull);
    SYSTEMTIME fields;
    // Clearing the error first proves that the code read below was set by this call.
    SetLastError(0);
    EXPECT_FALSE(FileTimeToSystemTime(&tooLate, &fields));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// 1900 and 2100 are not leap years; 1600-style centuries (2000) are.
TEST(PlatformTime, SystemTimeValidation) {
    struct Case {
        WORD year, month, day, hour, minute, second, milliseconds;
        bool valid;
    };
    // Failing rows step just past a limit, such as hour 24 or the day before 1601. The last two
    // rows straddle the largest file time, 0x7FFFFFFFFFFFFFFF, which falls inside millisecond 477,
    // so 478 is already too late.
    const Case cases[] = {
        {2000, 2, 29, 0, 0, 0, 0, true},     {1900, 2, 29, 0, 0, 0, 0, false},
        {2100, 2, 29, 0, 0, 0, 0, false},    {2004, 2, 29, 0, 0, 0, 0, true},
        {2001, 4, 31, 0, 0, 0, 0, false},    {2001, 12, 31, 23, 59, 59, 999, true},
        {2001, 13, 1, 0, 0, 0, 0, false},    {2001, 0, 1, 0, 0, 0, 0, false},
        {2001, 1, 0, 0, 0, 0, 0, false},     {2001, 1, 1, 24, 0, 0, 0, false},
        {2001, 1, 1, 0, 60, 0, 0, false},    {2001, 1, 1, 0, 0, 60, 0, false},
        {2001, 1, 1, 0, 0, 0, 1000, false},  {1600, 12, 31, 0, 0, 0, 0, false},
        {1601, 1, 1, 0, 0, 0, 0, true},      {30827, 12, 31, 23, 59, 59, 999, true},
        {30828, 9, 14, 2, 48, 5, 477, true}, {30828, 9, 14, 2, 48, 5, 478, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("row " + std::to_string(&c - &cases[0]));
        // The third field is the day of the week, set to 3 for every row. 29 February 2000 was a
        // Tuesday, 2, and its row is still valid, so the conversion must not check this field.
        SYSTEMTIME fields = {c.year, c.month, 3, c.day, c.hour, c.minute, c.second, c.milliseconds};
        FILETIME fileTime;
        SetLastError(0);
        EXPECT_EQ(SystemTimeToFileTime(&fields, &fileTime) != FALSE, c.valid) << Text(fields);
        if (!c.valid) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }
    }
}

// The calendar arithmetic agrees with the C library's gmtime over random instants of 1601-9999.
TEST(PlatformTime, AgreesWithGmtime) {
    // The fixed seed gives the same instants on every run, so a failure can be repeated.
    std::mt19937_64 random(3);
    const ULONGLONG unixEpoch = 116444736000000000ull;
    const ULONGLONG end = 2650467744000000000ull;  // 10000-01-01
    for (int round = 0; round < 20000; ++round) {
        const ULONGLONG value = random() % end;
        const FILETIME fileTime = Split(value);
        SYSTEMTIME fields;
        ASSERT_TRUE(FileTimeToSystemTime(&fileTime, &fields));
        // The difference is signed because instants before 1970 lie below the Unix epoch.
        const long long ticksFromUnix = (long long)value - (long long)unixEpoch;
        long long seconds = ticksFromUnix / 10000000;
        // Division rounds towards zero, but the calendar needs rounding down. One tick before 1970
        // gives 0 with remainder -1, and the step back makes it second -1, which is 23:59:59 on
        // the last day of 1969.
        if (ticksFromUnix % 10000000 < 0)
            --seconds;
        const time_t whole = time_t(seconds);
        tm expected;
        ASSERT_NE(gmtime_r(&whole, &expected), nullptr);
        // tm counts years from 1900 and months from 0, while SYSTEMTIME holds the full year and
        // months from 1.
        ASSERT_EQ(fields.wYear, expected.tm_year + 1900);
        ASSERT_EQ(fields.wMonth, expected.tm_mon + 1);
        ASSERT_EQ(fields.wDay, expected.tm_mday);
        ASSERT_EQ(fields.wHour, expected.tm_hour);
        ASSERT_EQ(fields.wMinute, expected.tm_min);
        ASSERT_EQ(fields.wSecond, expected.tm_sec);
        ASSERT_EQ(fields.wDayOfWeek, expected.tm_wday);
        FILETIME back;
        ASSERT_TRUE(SystemTimeToFileTime(&fields, &back));
        ASSERT_EQ(Join(back), value - value % 10000);
    }
}

TEST(PlatformTime, FakeTickCountWrapsAt32Bits) {
    Platform::FakeClock clock;
    clock.tickCount = 0xFFFFFFFEull;
    clock.tickStep = 1;
    FakeClockScope scope(clock);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFEu);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFFFu);
    EXPECT_EQ(GetTickCount(), 0u);
    // A reading returns the count and then adds the step. Both calls share one 64-bit count: the
    // third reading was 0x100000000, shown as 0 in 32 bits, so this one is a step further.
    EXPECT_EQ(GetTickCount64(), 0x100000001ull);
    Platform::SetFakeTickCount(0x500000007ull);
    EXPECT_EQ(GetTickCount(), 7u);
}

TEST(PlatformTime, FakeCounterAndSystemTime) {
    Platform::FakeClock clock;
    clock.counter = 1000;
    clock.counterStep = 10;
    clock.counterPerTick = 3;
    clock.tickStep = 2;
    clock.frequency = 3000;
    clock.fileTime = 125911584000000000ull;
    FakeClockScope scope(clock);

    LARGE_INTEGER value;
    ASSERT_TRUE(QueryPerformanceFrequency(&value));
    EXPECT_EQ(value.QuadPart, 3000);
    ASSERT_TRUE(QueryPerformanceCounter(&value));
    EXPECT_EQ(value.QuadPart, 1000);
    GetTickCount();  // the tick moves 2 ms, the counter 2 x 3
    ASSERT_TRUE(QueryPerformanceCounter(&value));
    // The first query returned 1000 and then added its own step of 10; the tick reading added 2 x
    // 3, so 1000 + 10 + 6.
    EXPECT_EQ(value.QuadPart, 1016);
    Platform::SetFakeCounter(5);
    ASSERT_TRUE(QueryPerformanceCounter(&value));
    EXPECT_EQ(value.QuadPart, 5);

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    EXPECT_EQ(Join(now), 125911584000000000ull);
    Platform::SetFakeSystemTime(125911584000000000ull + 12345678);
    SYSTEMTIME fields;
    GetSystemTime(&fields);
    // 12345678 ticks are 1.2345678 seconds, cut to 1.234.
    EXPECT_EQ(Text(fields), "2000-01-01 00:00:01.234 w6");
}

TEST(PlatformTime, FakeFrequencyZeroMeansNoCounter) {
    Platform::FakeClock clock;
    // The clock is installed with its defaults, so the frequency is the zero under test. The
    // variable below is not initialised, so the failing query itself has to write the 0.
    FakeClockScope scope(clock);
    LARGE_INTEGER frequency;
    EXPECT_FALSE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 0);
}

TEST(PlatformTime, LocalTimeFollowsTheTimeZone) {
    const char* saved = std::getenv("TZ");
    // The text is copied before setenv, which may invalidate the pointer from getenv. Afterwards
    // the pointer only tells whether the variable was set, so an unset zone is not restored as an
    // empty one.
    const std::string previous = saved ? saved : "";
    // POSIX zone strings count westwards, so the minus sign means ahead of UTC.
    setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
    tzset();
    Platform::FakeClock clock;
    clock.fileTime = 125911584000000000ull - 10000000ull;  // 1999-12-31 23:59:59 UTC
    {
        FakeClockScope scope(clock);
        SYSTEMTIME local;
        GetLocalTime(&local);
        // Two hours more carry the time over midnight, so day, month, year and weekday all have to
        // move.
        EXPECT_EQ(Text(local), "2000-01-01 01:59:59.000 w6");
    }
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(PlatformTime, RealClocks) {
    LARGE_INTEGER frequency, first, second;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 1000000000);
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    EXPECT_LE(first.QuadPart, second.QuadPart);
    const ULONGLONG wide = GetTickCount64();
    const DWORD narrow = GetTickCount();
    // The 64-bit count is read first, so the difference is the small time passed since. Unsigned
    // subtraction also survives a wrap: from 0xFFFFFFFF to 4 is 5. Reading in the other order
    // could give a huge value.
    EXPECT_LE(DWORD(narrow - DWORD(wide)), 1000u) << "the 32-bit count is the 64-bit one's low half";

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const long long unixSeconds = (long long)((Join(now) - 116444736000000000ull) / 10000000);
    // Two seconds of slack allow for the clocks being read at different moments and cut to whole
    // seconds.
    EXPECT_LE(std::llabs(unixSeconds - (long long)std::time(nullptr)), 2);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

}  // namespace
