// Clock reads (one counter read and one multiplication each), the formatter beside the C
// library's snprintf, and the UTF-8/UTF-16 conversions.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace {

void BM_TimeGetNanoseconds(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Time::GetNanoseconds());
}
BENCHMARK(BM_TimeGetNanoseconds);

void BM_TimeNow(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(Time::Now());
}
BENCHMARK(BM_TimeNow);

void BM_TimeToCalendar(benchmark::State& state) {
    Time::Timestamp timestamp = Time::Now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(Time::TimestampToCalendar(timestamp));
        // The step gives each pass a different timestamp, so no conversion repeats the one before
        // it.
        timestamp += 1000003;
    }
}
BENCHMARK(BM_TimeToCalendar);

void BM_FormatLogLine(benchmark::State& state) {
    char buffer[256];
    for (auto _ : state) {
        // Format string and arguments match BM_SnprintfLogLine's exactly; change both together or
        // the two times stop being comparable.
        benchmark::DoNotOptimize(String::Format(buffer, sizeof(buffer), "%02d:%02d:%02d.%04d %s %lld", 12, 34, 56, 7890,
                                                "message", 123456789012LL));
    }
}
BENCHMARK(BM_FormatLogLine);

void BM_SnprintfLogLine(benchmark::State& state) {
    char buffer[256];
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%04d %s %lld", 12, 34, 56, 7890,
                                               "message", 123456789012LL));
    }
}
BENCHMARK(BM_SnprintfLogLine);

// Appends whole 27-byte pieces until the text holds at least the bytes asked for, so no UTF-8
// sequence is ever cut: 64 gives 81 bytes, 4096 gives 4104. Each piece mixes sequences of one,
// two, three and four bytes.
std::string MixedText(size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += "path/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80.txt ";
    return text;
}

void BM_Utf8ToWide(benchmark::State& state) {
    const std::string text = MixedText(size_t(state.range(0)));
    // One unit per byte is enough, since no UTF-8 sequence becomes more UTF-16 units than it has
    // bytes; the extra one is for the terminator.
    std::vector<WCHAR> out(text.size() + 1);
    for (auto _ : state) {
        size_t written = 0;
        String::Utf8ToWide(out.data(), out.size(), text.c_str(), -1, &written, nullptr);
        benchmark::DoNotOptimize(written);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_Utf8ToWide)->Arg(64)->Arg(4096);

void BM_WideToUtf8(benchmark::State& state) {
    const String::WideBuffer wide(MixedText(size_t(state.range(0))).c_str());
    // A UTF-16 unit takes at most three UTF-8 bytes (a surrogate pair takes four for its two
    // units), plus the terminator.
    std::vector<char> out(wide.Length() * 3 + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(String::WideToUtf8Z(out.data(), out.size(), wide.Get()));
    // Counts the UTF-16 input at two bytes a unit, so a 27-byte piece counts as 40 bytes here.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wide.Length() * 2));
}
BENCHMARK(BM_WideToUtf8)->Arg(64)->Arg(4096);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
