#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and AddressSanitizer and runs each for a while on its
# seed corpus (fuzz/corpus/<target>), several side by side; any crash, leak or timeout fails the run.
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
  "fuzz_icon_file 30"
  "fuzz_component_xml 30"
  "fuzz_registry_text 30"
  "fuzz_install_script 30"
  "fuzz_streaming_manifests 30"
  "fuzz_streaming_part_header 30"
  "fuzz_symbol_table 30"
  "fuzz_xml_loader 30"
  "fuzz_conditions 30"
  "fuzz_patch_inputs 30"
  "fuzz_bencode 30"
  "fuzz_torrent_info 30"
  "fuzz_piece_state 30"
  "fuzz_peer_wire 30"
  "fuzz_tracker_reply 30"
  "fuzz_http_reply 30"
  "fuzz_uninstall_updater 30"
  "fuzz_browser_page 30"
  "fuzz_instance_name 30"
)

build=${HX_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHX_FUZZ=ON -DHX_SANITIZE=address -DHX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
ninja -C "$build" -j"$(nproc)" "${names[@]}"

# Runs one target on a scratch copy of its seeds (the seeds in the repository stay as they are).
run() {
  local name=$1 seconds=$2 work scratch status=0
  work=$(mktemp -d)
  scratch=$(mktemp -d)  # what a target makes in the temporary folder goes with it
  cp -r "fuzz/corpus/$name/." "$work/"
  TMPDIR="$scratch" ASAN_OPTIONS=detect_leaks=1 "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/$name-" -print_final_stats=1 "$work" >"$build/$name.log" 2>&1 || status=$?
  rm -rf "$work" "$scratch"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$build/$name.log"
    echo "$name failed; the input is under $build/$name-*" >&2
    return 1
  fi
  echo "--- $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s"
}

# Each fuzzer is one process on one core; half the cores run them side by side.
parallel=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
failed=0
running=0
for entry in "${targets[@]}"; do
  read -r name seconds <<<"$entry"
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run "$name" "$seconds" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
