#pragma once
// What every benchmark program shares: a scratch folder private to the run and a machine root
// inside it, both removed when the run ends, so that nothing is reused from an earlier
// (interrupted or concurrent) run and nothing is written to the user's home.
#include <string>
#include <vector>

namespace BenchSupport {

// The run's private folder, made on first use.
const std::string& ScratchFolder();

// Runs the registered benchmarks. The default flags come first, so the command line can
// override any of them.
int RunBenchmarks(int argc, char** argv, const std::vector<std::string>& defaultFlags = {});

// What a shell command printed (standard output and error), or empty when it failed.
std::string Capture(const std::string& command);

}  // namespace BenchSupport
