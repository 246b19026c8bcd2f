#include "Support/Beside.h"

#include <chrono>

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
    state.counters["ratio"] = referenceSeconds / oursSeconds;
    state.counters["ours_ms"] = 1000 * oursSeconds / double(state.iterations());
    state.counters["reference_ms"] = 1000 * referenceSeconds / double(state.iterations());
}

}  // namespace BenchSupport
