#!/usr/bin/env bash
# Configures, builds and runs every test. The tests run with a private temporary folder and home
# folder; anything left in either afterwards is a test that did not clean up, and fails the run
# under CI.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j"$(nproc)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hxtests-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp" "$scratch/home"
# The tests one by one, then each test program whole as one process.
(cd build && TMPDIR=$scratch/tmp HOME=$scratch/home ctest -j"$(nproc)" -LE '^whole/' --output-on-failure --timeout 300)
(cd build && TMPDIR=$scratch/tmp HOME=$scratch/home ctest -j"$(nproc)" -L '^whole/' --output-on-failure)

left=$(cd "$scratch" && find tmp home -mindepth 1 -maxdepth 1 | sort)
if [ -n "$left" ]; then
  echo "test.sh: the tests left these behind in their temporary and home folders:" >&2
  echo "$left" | sed 's/^/  /' >&2
  [ "${CI:-}" != true ] || exit 1
fi
