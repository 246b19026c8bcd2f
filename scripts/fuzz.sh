#!/usr/bin/env bash
# Fuzzes every libFuzzer target, built with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (any undefined behaviour halts the run), side by side on every core; any crash, leak, undefined
# behaviour or timeout fails the run and leaves its input under the build folder.
#   scripts/fuzz.sh 600   every target runs 600 s, HX_FUZZ_JOBS (default: all cores) at a time
#   scripts/fuzz.sh       the targets share HX_FUZZ_SECONDS of wall time (default 180), each its
#                         weight's share of that time times the number of cores (the CI step)
# Each target starts from its seeds in fuzz/corpus/<target> and from those the library's own
# writers make at the start of the run (make_fuzz_seeds), on a scratch copy: the repository's
# seeds stay as they are. A target's temporary folder, home and machine root are a scratch folder
# of its own, removed after it.
set -euo pipefail
cd "$(dirname "$0")/.."

# target weight (its share of the time in the shared mode)
targets=(
  "fuzz_compression_decompress 1"
  "fuzz_compression_roundtrip 1"
  "fuzz_compression_huffman 1"
  "fuzz_compression_adpcm 1"
  "fuzz_compression_explode 1"
  "fuzz_patch_factory 1"
  "fuzz_archive_signatures 1"
  "fuzz_comm_frame 1"
  "fuzz_url_crack 1"
  "ArchiveOpen 2"
  "fuzz_macho_section 1"
  "fuzz_pe_resources 1"
  "fuzz_icon_file 1"
  "fuzz_component_xml 1"
  "fuzz_registry_text 1"
  "fuzz_install_script 1"
  "fuzz_script_attributes 1"
  "fuzz_streaming_manifests 1"
  "fuzz_streaming_part_header 1"
  "fuzz_streaming_ranges 1"
  "fuzz_symbol_table 1"
  "fuzz_xml_loader 1"
  "fuzz_conditions 1"
  "fuzz_patch_inputs 1"
  "fuzz_bencode 1"
  "fuzz_torrent_info 1"
  "fuzz_piece_state 1"
  "fuzz_peer_wire 1"
  "fuzz_peer_messages 2"
  "fuzz_dnssd_replies 1"
  "fuzz_tracker_reply 1"
  "fuzz_tracker_announce 1"
  "fuzz_redirects 1"
  "fuzz_http_reply 1"
  "fuzz_web_seed 1"
  "fuzz_uninstall_updater 1"
  "fuzz_browser_page 1"
  "fuzz_instance_name 1"
  "fuzz_installer_command_line 1"
  "fuzz_launcher_command_line 1"
  "fuzz_channel_messages 1"
  "fuzz_payload_description 1"
  "fuzz_driver_rules 1"
  "fuzz_update_lines 1"
  "fuzz_code_page 1"
  "fuzz_skin_image 1"
  "fuzz_ogg_input 1"
  "fuzz_kcf_settings 1"
  "fuzz_patch_member 1"
  "fuzz_listfile 1"
  "fuzz_write_cache_backup 1"
  "fuzz_part_file 1"
  "fuzz_product_locale 1"
  "fuzz_wininet_reply 1"
  "fuzz_upnp_texts 1"
)

per_target=${1:-}
parallel=${HX_FUZZ_JOBS:-$(nproc)}
build=${HX_FUZZ_BUILD:-build-fuzz}
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DHX_FUZZ=ON -DHX_SANITIZE=address,undefined -DHX_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
names=()
for entry in "${targets[@]}"; do names+=("${entry%% *}"); done
ninja -C "$build" -j"$parallel" "${names[@]}" make_fuzz_seeds

# The seeds the library's writers make now, so that short runs start deep in today's formats.
seeding=$(mktemp -d)
trap 'rm -rf "$seeding"' EXIT
made=$seeding/seeds
HX_PLATFORM_ROOT="$seeding/machine" HOME="$seeding" "$build/fuzz/make_fuzz_seeds" "$made" >/dev/null

# Runs one target on a scratch copy of its seeds.
run() {
  local name=$1 seconds=$2 work scratch status=0
  work=$(mktemp -d)
  scratch=$(mktemp -d)  # what a target makes goes with it: nothing is written outside it and the build
  cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  cp -r "$made/$name/." "$work/" 2>/dev/null || true
  TMPDIR="$scratch" HOME="$scratch" HX_PLATFORM_ROOT="$scratch/machine" \
    ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$PWD/fuzz/lsan.supp":print_suppressions=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "$build/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 \
    -artifact_prefix="$build/$name-" -print_final_stats=1 "$work" >"$build/$name.log" 2>&1 || status=$?
  rm -rf "$work" "$scratch"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$build/$name.log"
    echo "$name failed; the input is under $build/$name-*" >&2
    return 1
  fi
  echo "--- $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$') runs in ${seconds}s"
}

# Each fuzzer is one process on one core; every core runs one.
budget=${HX_FUZZ_SECONDS:-180}
weights=0
for entry in "${targets[@]}"; do weights=$((weights + ${entry##* })); done
failed=0
running=0
for entry in "${targets[@]}"; do
  read -r name weight <<<"$entry"
  if [ -n "$per_target" ]; then
    seconds=$per_target
  else
    seconds=$(( budget * parallel * weight / weights ))
    seconds=$(( seconds > budget ? budget : seconds ))
  fi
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
