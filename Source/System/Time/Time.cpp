/*
 * Turns the performance counter, the tick count and the system time into clock readings, and
 * converts between timestamps, FILETIMEs and calendar fields. The first clock read builds a Clock
 * through GetClock(), which decides whether the counter can be used and pairs a counter value with
 * a system time; later reads share it through g_clock until Shutdown() frees it. The tick count
 * keeps separate state under a spin lock.
 */
#include "System/Time/Time.h"

#include <atomic>
#include <cmath>
#include <cstdlib>

#include "Platform/Process/Thread.h"
#include "Platform/System/Time.h"
#include "Platform/System/Version.h"
#include "System/Module/Using.h"

namespace Time {
namespace {

// 100-ns units from 1601-01-01 to 2000-01-01.
constexpr uint64_t kFileTimeOf2000 = 125911584000000000ull;
// Timestamp = FILETIME * 100 + this, modulo 2^64, inside the range below.
constexpr uint64_t kFileTimeShift = 0x5143382561530000ull;
// The two limits bound the FILETIMEs whose nanosecond value fits a signed 64-bit integer: the
// first is inclusive, the end exclusive.
constexpr uint64_t kFirstFileTime = 0x0077A5D6AA8BF852ull;  // 1707-09-22
constexpr uint64_t kEndFileTime = 0x030701FFA04E87AFull;    // 2292-04-10
constexpr int64_t kNanosecondsPerSecond = 1000000000;

struct Clock {
    double nanosecondsPerTick;
    double microsecondsPerTick;
    double millisecondsPerTick;
    double secondsPerTick;
    bool counterUsable;
    uint64_t frequency;
    int64_t counterAtStart;
    Timestamp timestampAtStart;
};
static_assert(sizeof(Clock) == 64, "the clock state is one 64-byte block");

std::atomic<Clock*> g_clock{nullptr};

// The 64-bit tick count, guarded by a spin lock made of an interlocked counter.
std::atomic<int> g_tickLock{0};
uint32_t g_lastTick = 0;
uint64_t g_tickWraps = 0;

int64_t ReadCounter() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

Timestamp SystemTimestamp() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return FileTimeToTimestamp(now);
}

// Spins until the tick count moves, so the caller resumes at the edge of a tick, and leaves the
// calling thread at normal priority.
DWORD WaitForTickChange(DWORD from) {
    DWORD now;
    do {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
        now = GetTickCount();
    } while (now == from);
    return now;
}

// Compares the counter with the tick count over up to three tick changes, starting at the edge
// of a tick so that the tick count's coarse steps do not distort the first interval.
bool CounterAgreesWithTickCount() {
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart == 0)
        return false;
    const DWORD startTick = WaitForTickChange(GetTickCount());
    const int64_t startCounter = ReadCounter();
    DWORD tick = startTick;
    for (int attempt = 0; attempt < 3; ++attempt) {
        tick = WaitForTickChange(tick);
        const double counterSeconds = double(ReadCounter() - startCounter) / double(uint64_t(frequency.QuadPart));
        int64_t ticks = int64_t(tick) - int64_t(startTick);
        // The 32-bit count wrapped in between: from 4294967290 to 10 gives -4294967280, and adding
        // 2^32 makes it 16 ticks.
        if (ticks < 0)
            ticks += int64_t(1) << 32;
        const double tickSeconds = double(ticks) / 1000.0;
        // One agreement within a tenth is enough: 16.5 ms against 16 ms differs by about 3% and
        // passes.
        if (counterSeconds > 0 && std::fabs(counterSeconds - tickSeconds) / counterSeconds < 0.1)
            return true;
    }
    return false;
}

// Major version 6 and up needs only a working frequency query, while 5.1 and 5.2 must also agree
// with the tick count. Anything older, or a failed version query, selects the fallback clocks.
bool CounterUsable() {
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version))
        return false;
    if (version.dwMajorVersion >= 6) {
        LARGE_INTEGER frequency;
        return QueryPerformanceFrequency(&frequency) != FALSE;
    }
    if (version.dwMajorVersion == 5 && version.dwMinorVersion != 0)
        return CounterAgreesWithTickCount();
    return false;
}

Clock* CreateClock() {
    auto* clock = static_cast<Clock*>(std::calloc(1, sizeof(Clock)));
    if (!clock)
        std::abort();
    clock->counterUsable = CounterUsable();
    if (clock->counterUsable) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        clock->frequency = uint64_t(frequency.QuadPart);
        clock->counterAtStart = ReadCounter();
        const double hertz = double(clock->frequency);
        clock->nanosecondsPerTick = 1e9 / hertz;
        clock->microsecondsPerTick = 1e6 / hertz;
        clock->millisecondsPerTick = 1000.0 / hertz;
        clock->secondsPerTick = 1.0 / hertz;
    }
    clock->timestampAtStart = SystemTimestamp();
    return clock;
}

const Clock& GetClock() {
    Clock* clock = g_clock.load(std::memory_order_acquire);
    if (clock)
        return *clock;
    Clock* created = CreateClock();
    // Threads racing on the first read may each build a Clock. On failure the exchange loads the
    // winner's pointer into clock, so the loser frees its own and all share one anchor.
    if (g_clock.compare_exchange_strong(clock, created, std::memory_order_acq_rel))
        return *created;
    std::free(created);
    return *clock;
}

Using::ModuleUse g_module("Halvorix::Time", &Shutdown, {});

int64_t CounterIn(double unitsPerTick) {
    return int64_t(double(ReadCounter()) * unitsPerTick);
}

}  // namespace

Timestamp Now() {
    const Clock& clock = GetClock();
    if (!clock.counterUsable)
        return SystemTimestamp();
    // Subtracting as integers before the conversion to double ties precision to the elapsed time,
    // not to the counter's size. At 10 MHz, 30 ticks add 3000 ns.
    return Timestamp(double(ReadCounter() - clock.counterAtStart) * clock.nanosecondsPerTick) + clock.timestampAtStart;
}

int64_t GetSeconds() {
    const Clock& clock = GetClock();
    return clock.counterUsable ? CounterIn(clock.secondsPerTick) : int64_t(GetTickCount64() / 1000);
}

int64_t GetMilliseconds() {
    const Clock& clock = GetClock();
    return clock.counterUsable ? CounterIn(clock.millisecondsPerTick) : int64_t(GetTickCount64());
}

int64_t GetMicroseconds() {
    const Clock& clock = GetClock();
    return clock.counterUsable ? CounterIn(clock.microsecondsPerTick) : int64_t(GetTickCount64() * 1000);
}

int64_t GetNanoseconds() {
    const Clock& clock = GetClock();
    return clock.counterUsable ? CounterIn(clock.nanosecondsPerTick) : int64_t(GetTickCount64() * 1000000);
}

uint64_t GetTickCount64() {
    // Only the thread that raises the counter from 0 gets the lock; the others take their
    // increment back and yield, so the count can return to 0.
    while (g_tickLock.fetch_add(1, std::memory_order_acquire) != 0) {
        g_tickLock.fetch_sub(1, std::memory_order_relaxed);
        Sleep(0);
    }
    // Must be read under the lock: a thread storing an older tick after a newer one would look
    // like a wrap and add 2^32 ms.
    const uint32_t tick = ::GetTickCount();
    // A tick below the last one means a wrap: 10 after 4294967290 makes the first wrapped result
    // 4294967306.
    if (tick < g_lastTick)
        ++g_tickWraps;
    g_lastTick = tick;
    const uint64_t result = (g_tickWraps << 32) + g_lastTick;
    g_tickLock.fetch_sub(1, std::memory_order_release);
    return result;
}

Timestamp FileTimeToTimestamp(uint64_t fileTime) {
    if (fileTime < kFirstFileTime)
        return kTimestampMin;
    if (fileTime >= kEndFileTime)
        return kTimestampMax;
    // The product may exceed 64 bits, but unsigned arithmetic wraps and the shift brings it back:
    // kFileTimeOf2000 gives 0, one unit more gives 100.
    return Timestamp(fileTime * 100 + kFileTimeShift);
}

Timestamp FileTimeToTimestamp(const FILETIME& fileTime) {
    return FileTimeToTimestamp((uint64_t(fileTime.dwHighDateTime) << 32) | fileTime.dwLowDateTime);
}

uint64_t TimestampToFileTime(Timestamp timestamp) {
    Timestamp units = timestamp / 100;
    // Division truncates towards zero, so a negative remainder needs one step down: -1 gives unit
    // -1, while -100 divides evenly and also gives -1.
    if (timestamp % 100 < 0)
        --units;
    return uint64_t(units) + kFileTimeOf2000;
}

FILETIME TimestampToFILETIME(Timestamp timestamp) {
    const uint64_t value = TimestampToFileTime(timestamp);
    FILETIME fileTime;
    fileTime.dwLowDateTime = DWORD(value);
    fileTime.dwHighDateTime = DWORD(value >> 32);
    return fileTime;
}

Calendar TimestampToCalendar(Timestamp timestamp) {
    int64_t seconds = timestamp / kNanosecondsPerSecond;
    int64_t nanoseconds = timestamp % kNanosecondsPerSecond;
    // Borrows a second so that the nanoseconds are never negative: timestamp -1 becomes second -1
    // with 999,999,999 ns, which is 1999-12-31 23:59:59.
    if (nanoseconds < 0) {
        nanoseconds += kNanosecondsPerSecond;
        --seconds;
    }
    // The whole seconds as a FILETIME, computed from seconds so that kTimestampMin cannot
    // overflow.
    const uint64_t wholeUnits = uint64_t(seconds * 10000000) + kFileTimeOf2000;
    FILETIME whole;
    whole.dwLowDateTime = DWORD(wholeUnits);
    whole.dwHighDateTime = DWORD(wholeUnits >> 32);
    SYSTEMTIME fields = {};
    FileTimeToSystemTime(&whole, &fields);

    static const int32_t kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    Calendar calendar;
    calendar.year = fields.wYear;
    calendar.month = fields.wMonth;
    calendar.day = fields.wDay;
    calendar.hour = fields.wHour;
    calendar.minute = fields.wMinute;
    calendar.second = fields.wSecond;
    calendar.nanoseconds = int32_t(nanoseconds);
    calendar.dayOfWeek = fields.wDayOfWeek;
    const int32_t year = calendar.year;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The modulo maps months 1-12 to 0-11 and keeps even month 0 inside the table. 1 March 2000
    // gives 59 + 1 - 1 + 1 = 60.
    calendar.dayOfYear =
        kDaysBeforeMonth[(calendar.month + 11) % 12] + calendar.day - 1 + (leap && calendar.month > 2 ? 1 : 0);
    return calendar;
}

bool CalendarToTimestamp(const Calendar& calendar, Timestamp& result) {
    const int32_t fields16[] = {calendar.year, calendar.month,  calendar.day,
                                calendar.hour, calendar.minute, calendar.second};
    for (int32_t field : fields16) {
        // Checked before the casts to WORD, which would otherwise turn month 65537 into 1.
        if (field < 0 || field > 0xFFFF)
            return false;
    }
    if (calendar.nanoseconds < 0 || calendar.nanoseconds >= kNanosecondsPerSecond)
        return false;
    SYSTEMTIME fields = {};
    fields.wYear = WORD(calendar.year);
    fields.wMonth = WORD(calendar.month);
    fields.wDay = WORD(calendar.day);
    fields.wHour = WORD(calendar.hour);
    fields.wMinute = WORD(calendar.minute);
    fields.wSecond = WORD(calendar.second);
    FILETIME fileTime;
    if (!SystemTimeToFileTime(&fields, &fileTime))
        return false;
    const Timestamp whole = FileTimeToTimestamp(fileTime);
    result = whole == kTimestampMin || whole == kTimestampMax ? whole : whole + calendar.nanoseconds;
    return true;
}

uint64_t ReadTimestampCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_ia32_rdtsc();
#else
    // Here the unit is nanoseconds rather than counter cycles, so differences do not compare
    // across targets.
    return uint64_t(GetNanoseconds());
#endif
}

// Taking the pointer out in one exchange makes a second call free only null, which does nothing.
// No clock read may overlap this call, since GetClock() hands out references to the freed block.
// g_lastTick and g_tickWraps are kept, so the tick count carries on.
void Shutdown() {
    std::free(g_clock.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace Time
