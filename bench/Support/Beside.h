#pragma once
// Ours timed beside a library that does the same work directly.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace BenchSupport {

// Runs ours and the reference one after the other in every iteration and reports their mean
// times and "ratio", the reference's time / ours: above 1 when ours is faster.
void TimeBeside(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& reference);

// A shell command's wall time and the peak resident memory of the largest process it ran, by
// GNU time; seconds is negative when the command failed.
struct TimedProcess {
    double seconds = -1;
    double peakMiB = 0;
};
TimedProcess RunTimed(const std::string& command);

// The middle value (the upper of the two middle ones for an even count); 0 for none.
double Median(std::vector<double> values);

}  // namespace BenchSupport
