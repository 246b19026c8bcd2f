#!/usr/bin/env bash
# Configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j"$(nproc)"
cd build && ctest -j"$(nproc)" --output-on-failure --timeout 300
