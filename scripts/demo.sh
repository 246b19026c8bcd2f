#!/usr/bin/env bash
# The end-to-end run that exists so far: archives are written, opened inside larger files, read
# member by member through the IO layer stack and patched, then the throughput benchmarks run.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j"$(nproc)"
export HX_TEST_DATA="$PWD/tests/data"
for program in build/tests/test_packages_tarnok build/tests/test_packages_util_Patch; do
  [ -x "$program" ] && "$program" --gtest_brief=1
done
for bench in build/bench/bench_*; do
  [ -x "$bench" ] && "$bench" --benchmark_min_time=0.05
done
