#pragma once
// Ours timed beside a library that does the same work directly.
#include <benchmark/benchmark.h>

#include <functional>

namespace BenchSupport {

// Runs ours and the reference one after the other in every iteration and reports their mean
// times and "ratio", the reference's time / ours: above 1 when ours is faster.
void TimeBeside(benchmark::State& state, const std::function<void()>& ours, const std::function<void()>& reference);

}  // namespace BenchSupport
