/*
 * Compares the conversion of the current timestamp with the local time that Windows reports.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/System/Time.h"
#include "System/Time/Time.h"

namespace {

int64_t SecondsOfDay(const SYSTEMTIME& t) {
    return (int64_t(t.wDay) * 24 + t.wHour) * 3600 + t.wMinute * 60 + t.wSecond;
}

// The local fields of "now" are the machine's local time, whatever its zone.
TEST(LocalTime, CoreTimeToSystemTimeGivesLocalFields) {
    SYSTEMTIME local{};
    GetLocalTime(&local);
    const Time::Timestamp now = Time::Now();
    const SYSTEMTIME converted = Time::CoreTimeToSystemTime(now);
    EXPECT_EQ(converted.wYear, local.wYear);
    EXPECT_EQ(converted.wMonth, local.wMonth);
    EXPECT_LE(std::llabs(SecondsOfDay(converted) - SecondsOfDay(local)), 2);
    const SYSTEMTIME later = Time::CoreTimeToSystemTime(now + int64_t(3600) * 1000000000);
    // The added 31 days keep the sum positive when the hour crosses into a new month: from 23:30
    // on the 31st to 00:30 on the 1st, the remainder is still 3600.
    EXPECT_EQ((SecondsOfDay(later) - SecondsOfDay(converted) + 86400 * 31) % 86400, 3600);
}

}  // namespace
