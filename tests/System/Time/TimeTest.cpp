// Timestamps, their conversions and the clocks, run against a fake machine clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "Platform/System/Time.h"
#include "Platform/System/Version.h"
#include "System/Time/Time.h"

namespace {

using Time::Timestamp;

// FILETIME counts units of 100 ns, while a Timestamp counts nanoseconds and is zero at this
// moment.
constexpr uint64_t kFileTimeOf2000 = 125911584000000000ull;
constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 86400 * kSecond;

// Puts every field into one string, so that a single comparison covers the whole calendar and a
// failure shows all of it.
std::string Text(const Time::Calendar& c) {
    char text[96];
    std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%09d w%d d%d", c.year, c.month, c.day, c.hour,
                  c.minute, c.second, c.nanoseconds, c.dayOfWeek, c.dayOfYear);
    return text;
}

TEST(Timestamp, FromFileTime) {
    struct Case {
        const char* name;
        uint64_t fileTime;
        Timestamp expected;
    };
    // One FILETIME unit is 100 ns, so the last value in range is the largest multiple of 100 that
    // fits in 64 signed bits, ending in 800 and not 807. Anything beyond either end is clamped to
    // the minimum or maximum instead of wrapping.
    const Case cases[] = {
        {"2000-01-01", kFileTimeOf2000, 0},
        {"100 ns later", kFileTimeOf2000 + 1, 100},
        {"100 ns earlier", kFileTimeOf2000 - 1, -100},
        {"1970-01-01", 116444736000000000ull, -946684800 * kSecond},
        {"1601-01-01", 0, Time::kTimestampMin},
        {"just before 1707-09-22", 0x0077A5D6AA8BF851ull, Time::kTimestampMin},
        {"first in range", 0x0077A5D6AA8BF852ull, -9223372036854775800LL},
        {"last in range", 0x030701FFA04E87AEull, 9223372036854775800LL},
        {"2292-04-10, where the sum would wrap", 0x030701FFA04E87AFull, Time::kTimestampMax},
        {"2300", kFileTimeOf2000 + 300ull * 365 * 864000000000ull, Time::kTimestampMax},
        {"largest FILETIME", ~0ull, Time::kTimestampMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Time::FileTimeToTimestamp(c.fileTime), c.expected) << c.name;
        // The overload that takes the two 32-bit halves must agree with the 64-bit one.
        FILETIME split;
        split.dwLowDateTime = DWORD(c.fileTime);
        split.dwHighDateTime = DWORD(c.fileTime >> 32);
        EXPECT_EQ(Time::FileTimeToTimestamp(split), c.expected) << c.name;
    }
}

TEST(Timestamp, ToFileTimeRoundsTowardsMinusInfinity) {
    struct Case {
        Timestamp timestamp;
        uint64_t expected;
    };
    // Plain integer division would round towards zero and turn -1 into 0 units. Rounding down
    // gives -1 unit for -1 and for -100, and -2 units for -101. The minimum ends in 808, so it
    // also rounds down, to a count ending in 759.
    const Case cases[] = {
        {0, kFileTimeOf2000},
        {99, kFileTimeOf2000},
        {100, kFileTimeOf2000 + 1},
        {-1, kFileTimeOf2000 - 1},
        {-100, kFileTimeOf2000 - 1},
        {-101, kFileTimeOf2000 - 2},
        {Time::kTimestampMax, kFileTimeOf2000 + 92233720368547758ull},
        {Time::kTimestampMin, kFileTimeOf2000 - 92233720368547759ull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Time::TimestampToFileTime(c.timestamp), c.expected) << c.timestamp;
        const FILETIME split = Time::TimestampToFILETIME(c.timestamp);
        EXPECT_EQ((uint64_t(split.dwHighDateTime) << 32) | split.dwLowDateTime, c.expected);
    }
    // Whole 100-ns units survive the round trip.
    for (Timestamp t : {Timestamp(0), Timestamp(-100), Timestamp(123456789LL * 100), Timestamp(-987654321LL * 100)})
        EXPECT_EQ(Time::FileTimeToTimestamp(Time::TimestampToFileTime(t)), t);
}

TEST(Timestamp, CalendarTable) {
    struct Case {
        Timestamp timestamp;
        const char* expected;  // w: day of week (0 = Sunday), d: day of year from 0
    };
    // Negative timestamps must borrow from the larger fields: -1 is the last nanosecond of 1999,
    // day 364 counted from 0. The first of March is day 60 in a leap year, since 31 + 29 = 60, and
    // day 59 otherwise, which tells 2000 apart from 1900 and 2100.
    const Case cases[] = {
        {0, "2000-01-01 00:00:00.000000000 w6 d0"},
        {-1, "1999-12-31 23:59:59.999999999 w5 d364"},
        {-kSecond, "1999-12-31 23:59:59.000000000 w5 d364"},
        {-kSecond - 1, "1999-12-31 23:59:58.999999999 w5 d364"},
        {59 * kDay, "2000-02-29 00:00:00.000000000 w2 d59"},
        {60 * kDay, "2000-03-01 00:00:00.000000000 w3 d60"},                // leap year
        {-3150576000LL * kSecond, "1900-03-01 00:00:00.000000000 w4 d59"},  // not a leap year
        {3160857600LL * kSecond, "2100-03-01 00:00:00.000000000 w1 d59"},   // not a leap year
        {15724800LL * kSecond, "2000-07-01 00:00:00.000000000 w6 d182"},
        {47260800LL * kSecond, "2001-07-01 00:00:00.000000000 w0 d181"},
        {31536000LL * kSecond, "2000-12-31 00:00:00.000000000 w0 d365"},
        {31536000LL * kSecond + kDay - 1, "2000-12-31 23:59:59.999999999 w0 d365"},
        {31536000LL * kSecond + kDay, "2001-01-01 00:00:00.000000000 w1 d0"},
        {Time::kTimestampMax, "2292-04-10 23:47:16.854775807 w0 d100"},
        {Time::kTimestampMin, "1707-09-22 00:12:43.145224192 w4 d264"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "timestamp " << c.timestamp);
        const Time::Calendar calendar = Time::TimestampToCalendar(c.timestamp);
        EXPECT_EQ(Text(calendar), c.expected) << c.timestamp;
        Timestamp back = 0;
        // The way back must be exact to the nanosecond, even at both ends of the range.
        ASSERT_TRUE(Time::CalendarToTimestamp(calendar, back));
        EXPECT_EQ(back, c.timestamp) << c.expected;
    }
}

// Every day of 1999-2001 and of 1899-1901: the day of year counts from 0 and runs on without a
// gap, and the day of week steps by one.
TEST(Timestamp, DayOfYearAndWeekAcrossYearBoundaries) {
    // The first start, 366 days before 2000, is 1998-12-31, so the first step already crosses into
    // a new year.
    for (int64_t start : {-366LL * kDay, -36890LL * kDay - 366 * kDay}) {
        Time::Calendar previous = Time::TimestampToCalendar(start);
        for (int day = 1; day < 3 * 366; ++day) {
            const Time::Calendar calendar = Time::TimestampToCalendar(start + day * kDay);
            // A new year restarts the count at 0; any other day must be one more than the day
            // before.
            const int expectedDay = calendar.year != previous.year ? 0 : previous.dayOfYear + 1;
            ASSERT_EQ(calendar.dayOfYear, expectedDay) << Text(calendar);
            ASSERT_EQ(calendar.dayOfWeek, (previous.dayOfWeek + 1) % 7) << Text(calendar);
            if (calendar.year != previous.year) {
                const int year = previous.year;
                const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
                // Days count from 0, so the last day of a year is 364, or 365 in a leap year.
                ASSERT_EQ(previous.dayOfYear, leap ? 365 : 364) << year;
            }
            previous = calendar;
        }
    }
}

TEST(Timestamp, FromCalendar) {
    struct Case {
        Time::Calendar calendar;  // day of week and of year are ignored
        bool valid;
        Timestamp expected;
    };
    // Two outcomes have to be kept apart. A real date outside the timestamp range, such as 1601 or
    // 2300, is valid and gets clamped, and its nanoseconds must not move it off the limit. An
    // impossible date, or a year before 1601, is refused.
    const Case cases[] = {
        {{2000, 1, 1, 0, 0, 0, 0, 3, 99}, true, 0},
        {{2000, 1, 1, 0, 0, 1, 5, 0, 0}, true, kSecond + 5},
        {{1999, 12, 31, 23, 59, 59, 999999999, 0, 0}, true, -1},
        {{2000, 2, 29, 0, 0, 0, 0, 0, 0}, true, 59 * kDay},
        {{1601, 1, 1, 0, 0, 0, 0, 0, 0}, true, Time::kTimestampMin},
        {{1601, 1, 1, 0, 0, 0, 999, 0, 0}, true, Time::kTimestampMin},  // stays clamped
        {{2300, 1, 1, 0, 0, 0, 0, 0, 0}, true, Time::kTimestampMax},
        {{2300, 1, 1, 0, 0, 0, 1, 0, 0}, true, Time::kTimestampMax},
        {{1900, 2, 29, 0, 0, 0, 0, 0, 0}, false, 0},
        {{2001, 4, 31, 0, 0, 0, 0, 0, 0}, false, 0},
        {{2001, 13, 1, 0, 0, 0, 0, 0, 0}, false, 0},
        {{2001, 0, 1, 0, 0, 0, 0, 0, 0}, false, 0},
        {{2001, 1, 1, 24, 0, 0, 0, 0, 0}, false, 0},
        {{2001, 1, 1, 0, 60, 0, 0, 0, 0}, false, 0},
        {{2001, 1, 1, 0, 0, 60, 0, 0, 0}, false, 0},
        {{2001, 1, 1, 0, 0, 0, 1000000000, 0, 0}, false, 0},
        {{2001, 1, 1, 0, 0, 0, -1, 0, 0}, false, 0},
        {{2001, 65537, 1, 0, 0, 0, 0, 0, 0}, false, 0},  // would alias month 1 in 16 bits
        {{1600, 12, 31, 0, 0, 0, 0, 0, 0}, false, 0},
        {{-2001, 1, 1, 0, 0, 0, 0, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        // An arbitrary start value: a refused calendar must leave the caller's result untouched.
        Timestamp result = 12345;
        EXPECT_EQ(Time::CalendarToTimestamp(c.calendar, result), c.valid) << Text(c.calendar);
        EXPECT_EQ(result, c.valid ? c.expected : 12345) << Text(c.calendar);
    }
}

// ---- Clocks over a fake machine clock --------------------------------------------------------

class Clocks : public testing::Test {
protected:
    // The order matters: the version and the fake clock have to be in place before the old state
    // is dropped, because the next read builds its state from them.
    void Use(const Platform::OSVersion& version, const Platform::FakeClock& clock) {
        Platform::SetOSVersion(version);
        Platform::InstallFakeClock(clock);
        Time::Shutdown();  // the next read creates the clock state from these
    }
    // Drops the state built on the fake clock, so that the next test to read the time starts from
    // the real one.
    void TearDown() override {
        Time::Shutdown();
        Platform::RemoveFakeClock();
        Platform::ResetOSVersion();
    }

    static Platform::OSVersion Windows(DWORD major, DWORD minor) {
        Platform::OSVersion version;
        version.major = major;
        version.minor = minor;
        return version;
    }
    // Counter, system time and tick count get unrelated start values, so a test can tell from a
    // reading which of them was used.
    static Platform::FakeClock CounterAt(LONGLONG counter, LONGLONG frequency) {
        Platform::FakeClock clock;
        clock.counter = counter;
        clock.frequency = frequency;
        clock.fileTime = kFileTimeOf2000 + 10 * 10000000ull;  // 2000-01-01 00:00:10
        clock.tickCount = 777000;
        return clock;
    }
};

TEST_F(Clocks, CounterDrivesEveryClock) {
    Use(Windows(6, 1), CounterAt(5000, 1000));
    EXPECT_EQ(Time::Now(), 10 * kSecond);  // anchored to the system time at creation
    // 1500 more counts at 1000 per second are 1.5 seconds, which Now adds to its 10-second anchor.
    // The other clocks read the counter itself: 6500 counts are 6.5 seconds, cut to 6 in whole
    // seconds.
    Platform::SetFakeCounter(6500);
    EXPECT_EQ(Time::Now(), 10 * kSecond + 1500 * 1000000LL);
    EXPECT_EQ(Time::GetSeconds(), 6);
    EXPECT_EQ(Time::GetMilliseconds(), 6500);
    EXPECT_EQ(Time::GetMicroseconds(), 6500000);
    EXPECT_EQ(Time::GetNanoseconds(), 6500000000LL);
}

TEST_F(Clocks, NowIgnoresTheSystemClockBeingSetBack) {
    Use(Windows(6, 0), CounterAt(100, 1000000));
    const Timestamp before = Time::Now();
    // The system clock goes back an hour, but Now keeps to the counter: 250000 counts at 1 MHz are
    // 250 ms.
    Platform::SetFakeSystemTime(kFileTimeOf2000 - 3600 * 10000000ull);
    Platform::SetFakeCounter(100 + 250000);
    EXPECT_EQ(Time::Now(), before + 250 * 1000000LL);
}

TEST_F(Clocks, WithoutAUsableCounterTheTickCountAndSystemTimeServe) {
    struct Case {
        const char* name;
        Platform::OSVersion version;
        LONGLONG frequency;
    };
    // The counter is passed over on the two older systems even though it has a frequency, and on
    // the newer one because its frequency is 0.
    const Case cases[] = {
        {"Windows 2000", Windows(5, 0), 1000},
        {"Windows NT 4", Windows(4, 0), 1000},
        {"no counter", Windows(6, 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Use(c.version, CounterAt(5000, c.frequency));
        EXPECT_EQ(Time::Now(), 10 * kSecond);
        // One second before 2000, so Now must read -1 second, although it gave 10 seconds a moment
        // ago.
        Platform::SetFakeSystemTime(kFileTimeOf2000 - 10000000ull);
        EXPECT_EQ(Time::Now(), -kSecond) << "follows the system clock, even backwards";
        // The tick count starts at 777,000 ms; 457,567 ms pass.
        const int64_t seconds = Time::GetSeconds(), milliseconds = Time::GetMilliseconds();
        const int64_t microseconds = Time::GetMicroseconds();
        const int64_t nanoseconds = Time::GetNanoseconds();
        Platform::SetFakeTickCount(1234567);
        // 457.567 seconds pass, and the difference of two readings cut to whole seconds can be 457
        // or 458.
        EXPECT_NEAR(double(Time::GetSeconds() - seconds), 457.0, 1.0);
        EXPECT_EQ(Time::GetMilliseconds() - milliseconds, 457567);
        EXPECT_EQ(Time::GetMicroseconds() - microseconds, 457567000);
        EXPECT_EQ(Time::GetNanoseconds() - nanoseconds, 457567000000LL);
    }
}

// Windows XP and 2003 calibrate the counter against the tick count first.
TEST_F(Clocks, CalibrationTrustsACounterThatKeepsPaceWithTheTickCount) {
    struct Case {
        const char* name;
        Platform::OSVersion version;
        ULONGLONG startTick;
        LONGLONG counterPerMillisecond;
        bool usable;
    };
    // The counter claims 3,000,000 counts per second, so 3000 per tick of 1 ms is in step. At 3150
    // it is 5% fast and still accepted; at 6000 or 0 it is rejected. The start at 0xFFFFFFFE makes
    // the 32-bit tick count wrap during the calibration.
    const Case cases[] = {
        {"XP, counter in step", Windows(5, 1), 1000, 3000, true},
        {"2003, counter in step", Windows(5, 2), 1000, 3000, true},
        {"in step across the tick wrap", Windows(5, 1), 0xFFFFFFFE, 3000, true},
        {"counter 5% fast", Windows(5, 1), 1000, 3150, true},
        {"counter twice as fast", Windows(5, 1), 1000, 6000, false},
        {"counter standing still", Windows(5, 1), 1000, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::FakeClock clock = CounterAt(0, 3000000);
        clock.tickCount = c.startTick;
        clock.tickStep = 1;  // every tick read moves the tick on, so the busy waits end
        clock.counterPerTick = c.counterPerMillisecond;
        Use(c.version, clock);
        Time::Now();  // creates the clock state
        // 9,000,000 counts at 3,000,000 per second are 3 seconds. A rejected counter must give
        // some other reading, since the clocks then do not use it.
        Platform::SetFakeCounter(9000000);
        // With the counter, three seconds of counts read as three seconds.
        EXPECT_EQ(Time::GetSeconds() == 3, c.usable);
    }
}

TEST_F(Clocks, TickCountKeepsIncreasingAcrossThe32BitWrap) {
    Platform::FakeClock clock;
    clock.tickCount = 0xFFFFFFF0ull;
    Use(Windows(6, 1), clock);
    const uint64_t first = Time::GetTickCount64();
    struct Step {
        ULONGLONG tick;  // what the 32-bit tick count reads
        uint64_t advance;
    };
    // The rows build on each other. The 32-bit reading falls twice, at 0 and at 5, and each fall
    // adds 2^32 to the total. From the start at 0xFFFFFFF0, the reading 0 is therefore 0x10 ticks
    // later, and the final 5 is 0x100000015 ticks later.
    const Step steps[] = {
        {0xFFFFFFFFull, 0x0F},          {0x00000000ull, 0x10},           {0x00000010ull, 0x20},
        {0x80000000ull, 0x80000010ull}, {0xFFFFFFF0ull, 0x100000000ull}, {0x5ull, 0x100000015ull},
    };
    for (const Step& step : steps) {
        Platform::SetFakeTickCount(step.tick);
        EXPECT_EQ(Time::GetTickCount64() - first, step.advance) << std::hex << step.tick;
    }
}

// Readers on four threads, each read moving the tick on by 1 ms across the wrap: the spin lock
// must hand out every value once and count the wrap exactly once.
TEST_F(Clocks, TickCountUnderContention) {
    Platform::FakeClock clock;
    // The wrap lies 20000 ticks ahead and the threads make 40000 reads, so it falls about halfway,
    // while they compete.
    clock.tickCount = 0xFFFFFFFFull - 20000;
    clock.tickStep = 1;
    Use(Windows(6, 1), clock);
    const uint64_t base = Time::GetTickCount64();
    constexpr int kThreads = 4, kReads = 10000;
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes to its own inner vector, so collecting the values needs no lock that
        // could disturb the timing.
        threads.emplace_back([&seen, t] {
            seen[t].reserve(kReads);
            for (int i = 0; i < kReads; ++i)
                seen[t].push_back(Time::GetTickCount64());
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::vector<uint64_t> all;
    for (const auto& values : seen) {
        // Within one thread time must never step back, whatever the other threads read in between.
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        all.insert(all.end(), values.begin(), values.end());
    }
    // Merged and sorted, the values must be base + 1, base + 2 and so on up to base + 40000. A
    // repeated value, a gap or a wrap counted twice breaks this run.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(kThreads * kReads));
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], base + 1 + i);
}

TEST_F(Clocks, RealMachineClocksMoveForward) {
    // No fake clock is installed in this test, so the state created by the next read comes from
    // the real machine.
    Time::Shutdown();
    const int64_t start = Time::GetNanoseconds();
    const Timestamp now = Time::Now();
    FILETIME system;
    GetSystemTimeAsFileTime(&system);
    const Timestamp systemNow = Time::FileTimeToTimestamp(system);
    // Allows two seconds, as the two clocks are read one after the other and Now may run on the
    // counter.
    EXPECT_LT(std::llabs(now - systemNow), 2 * kSecond);
    EXPECT_GE(Time::GetNanoseconds(), start);
    // Start is in nanoseconds, and dividing by 1000 turns it into microseconds.
    EXPECT_GE(Time::GetMicroseconds(), start / 1000);
    const uint64_t tsc = Time::ReadTimestampCounter();
    bool moved = false;
    // Tries repeatedly, since neighbouring reads may give the same count, but with a limit, so
    // that a counter standing still fails the test instead of hanging it.
    for (int i = 0; i < 100000 && !moved; ++i)
        moved = Time::ReadTimestampCounter() > tsc;
    EXPECT_TRUE(moved);
}

}  // namespace
