// Local calendar fields of a core timestamp.
#include "Platform/System/Time.h"
#include "System/Time/Time.h"

namespace Time {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;

Timestamp FromSystemTime(const SYSTEMTIME& fields) {
    FILETIME fileTime{};
    if (!SystemTimeToFileTime(&fields, &fileTime)) {
        return 0;
    }
    return FileTimeToTimestamp(fileTime);
}

// Local time minus UTC now, in whole seconds.
int64_t LocalOffsetNanoseconds() {
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    GetSystemTime(&utc);
    GetLocalTime(&local);
    // The clocks are read one after the other; without this, the milliseconds between the reads
    // would enter the offset.
    utc.wMilliseconds = local.wMilliseconds = 0;
    int64_t offset = FromSystemTime(local) - FromSystemTime(utc);
    // Integer division drops anything below a second: two hours ahead of UTC gives 7200000000000.
    return offset / kNanosecondsPerSecond * kNanosecondsPerSecond;
}

}  // namespace

SYSTEMTIME CoreTimeToSystemTime(Timestamp timestamp) {
    // Shifting first lets the calendar split yield local fields directly. The offset is the one in
    // force at the call, whatever date the timestamp names.
    Calendar calendar = TimestampToCalendar(timestamp + LocalOffsetNanoseconds());
    SYSTEMTIME fields{};
    fields.wYear = static_cast<WORD>(calendar.year);
    fields.wMonth = static_cast<WORD>(calendar.month);
    fields.wDayOfWeek = static_cast<WORD>(calendar.dayOfWeek);
    fields.wDay = static_cast<WORD>(calendar.day);
    fields.wHour = static_cast<WORD>(calendar.hour);
    fields.wMinute = static_cast<WORD>(calendar.minute);
    fields.wSecond = static_cast<WORD>(calendar.second);
    // Cut, not rounded: 987654321 nanoseconds become 987 milliseconds.
    fields.wMilliseconds = static_cast<WORD>(calendar.nanoseconds / 1000000);
    return fields;
}

}  // namespace Time
