#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer and runs each for a while on its
# seed corpus (fuzz/corpus/<target>); any crash, leak or timeout fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

# target seconds
targets=(
  "fuzz_compression_decompress 30"
  "fuzz_compression_roundtrip 30"
  "fuzz_compression_huffman 30"
  "fuzz_compression_adpcm 30"
  "fuzz_compression_explode 30"
  "fuzz_patch_factory 30"
  "fuzz_archive_signatures 30"
  "fuzz_comm_frame 30"
  "fuzz_url_crack 30"
  "ArchiveOpen 60"
  "fuzz_macho_section 30"
  "fuzz_pe_resources 30"
  "fuzz_component_xml 30"
  "fuzz_registry_text 30"
  "fuzz_streaming_manifests 30"
  "fuzz_streaming_part_header 30"
  "fuzz_symbol_table 30"
  "fuzz_xml_loader 30"
  "fuzz_conditions 30"
)

build=${HX_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHX_FUZZ=ON -DHX_SANITIZE=address -DHX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
ninja -C "$build" -j"$(nproc)" "${names[@]}"

for entry in "${targets[@]}"; do
  read -r name seconds <<<"$entry"
  # New inputs go to a scratch folder; the seeds in the repository stay as they are.
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$name/." "$work/"
  log="$build/$name.log"
  echo "--- $name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$build/$name-" -print_final_stats=1 "$work" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$name failed; the input is under $build/$name-*" >&2
    rm -rf "$work"
    exit 1
  fi
  tail -n 8 "$log"
  rm -rf "$work"
done
