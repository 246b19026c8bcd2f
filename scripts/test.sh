#!/usr/bin/env bash
# Configures, builds and runs every test. The tests run with a private temporary folder and home
# folder; anything left in either afterwards is a test that did not clean up, and fails the run
# under CI. Both phases run even when the first fails; the last line is the verdict.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
cmake -S . -B build -G Ninja >/dev/null
ninja -C build -j"$(nproc)"
built=$SECONDS

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hxtests-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tmp" "$scratch/home"
failed=0

# Runs one phase of ctest (its name, then ctest's arguments) and sets that phase's counts from
# ctest's summary: "N% tests passed, F tests failed out of T".
phase() {
  local name=$1 summary
  shift
  (cd build && TMPDIR=$scratch/tmp HOME=$scratch/home ctest -j"$(nproc)" --output-on-failure "$@") 2>&1 |
    tee "$scratch/$name.log" || failed=1
  summary=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$scratch/$name.log" | tail -n 1)
  read -r -a words <<<"${summary:-? tests failed out of ?}"
  printf -v "${name}_failed" '%s' "${words[0]}"
  printf -v "${name}_total" '%s' "${words[5]}"
}

# The tests one by one, then each test program whole as one process.
phase alone -LE '^whole/' --timeout 300
alone_end=$SECONDS
phase whole -L '^whole/'

left=$(cd "$scratch" && find tmp home -mindepth 1 -maxdepth 1 | sort)
leftovers=""
if [ -n "$left" ]; then
  echo "test.sh: the tests left these behind in their temporary and home folders:" >&2
  echo "$left" | sed 's/^/  /' >&2
  leftovers="; left files behind"
  [ "${CI:-}" != true ] || failed=1
fi

verdict=passed
[ "$failed" -eq 0 ] || verdict=FAILED
printf 'test.sh: %s: %s of %s tests one by one failed, %s of %s programs whole failed%s; build %d s, tests %d s, whole %d s\n' \
  "$verdict" "$alone_failed" "$alone_total" "$whole_failed" "$whole_total" "$leftovers" \
  $((built - started)) $((alone_end - built)) $((SECONDS - alone_end))
exit "$failed"
