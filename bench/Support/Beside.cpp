/*
 * Measures wall time on the steady clock, either of two callables run in turn inside a benchmark
 * loop or of a whole shell command. Peak memory of a command travels through a file in the scratch
 * folder.
 */
#include "Support/Beside.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Support/BenchMain.h"

namespace BenchSupport {

namespace {

double Seconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void TimeBeside(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& reference) {
    double oursSeconds = 0;
    double referenceSeconds = 0;
    for (auto _ : state) {
        oursSeconds += Seconds(ours);
        referenceSeconds += Seconds(reference);
    }
    // A ratio of totals, not a mean of ratios: 2 s for ours and 3 s for the reference give 1.5.
    state.counters["ratio"] = referenceSeconds / oursSeconds;
    state.counters["ours_ms"] = 1000 * oursSeconds / double(state.iterations());
    state.counters["reference_ms"] = 1000 * referenceSeconds / double(state.iterations());
}

TimedProcess RunTimed(const std::string& command) {
    const std::string peak = ScratchFolder() + "/peak.txt";
    const auto start = std::chrono::steady_clock::now();
    // The command sits inside double quotes, so the outer shell expands $ before bash sees it, and
    // it must hold no double quotes itself.
    const int result = std::system(("/usr/bin/time -f %M -o '" + peak + "' bash -c \"" + command + "\"").c_str());
    TimedProcess timed;
    if (result != 0)
        return timed;
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ifstream(peak) >> timed.peakMiB;
    // GNU time's %M is in KiB: 51200 becomes 50.
    timed.peakMiB /= 1024;
    return timed;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace BenchSupport
