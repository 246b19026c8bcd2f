#!/usr/bin/env bash
# Runs the benchmarks (bench/*.cpp), each under a heading that says what it measures and about
# how long it takes. The settings the README's figures depend on (repetitions, random
# interleaving) are built into each program; --brief runs everything once and short, for a look
# rather than figures to quote.
#
#   bash scripts/bench.sh [--brief] [NAME...]     NAME as in bench/NAME.cpp; default: all
set -euo pipefail
cd "$(dirname "$0")/.."

brief=()
if [ "${1:-}" = --brief ]; then
  brief=(--benchmark_min_time=0.01 --benchmark_repetitions=1)
  shift
fi

# What each measures and about how long it takes; a benchmark missing here still runs, under a
# plain heading.  name|what it measures|about how long in full|about how long with --brief
catalogue=(
  "StringsAndClocks|UTF-8 and UTF-16 conversions, clock reads|10 s|1 s"
  "Hashes|MD5, SHA-1, CRC-32 and Adler-32 over 64 MiB, beside libcrypto and zlib|40 s|5 s"
  "Jobs|empty jobs through the job controller, beside a plain std::thread queue|10 s|2 s"
  "Compression|decoding 1 MiB of 4 KiB sectors per method, dispatcher beside the plain codec|20 s|3 s"
  "ArchiveRead|256 MiB of members through KFileReadFile beside the codec alone; name lookups; the walkthrough's extract of 1 GiB of real files beside bsdtar from a zip and its list of 100,000 names beside unzip -l, with peak memory (needs 3 GiB in the temporary folder)|7 min|4 min"
  "ArchiveWrite|an archive made from 256 MiB of files beside zlib alone; one small change written back in archives of 16 MiB and 1 GiB (needs 1.1 GiB in the temporary folder)|30 s|30 s"
  "Patch|a patch applied to a 64 MiB file, in memory and as whole processes beside bspatch|15 s|6 s"
  "Repack|1 GiB of mixed files repacked into a zlib-sector archive with 1, 2, 4 and 8 compute threads beside pigz -1, with peak memory; Ogg Vorbis to WAV beside oggdec (needs 3 GiB in the temporary folder)|3 min|3 min"
  "Signatures|the strong check of a 256 MiB archive beside sha1sum plus openssl pkeyutl; 2048-bit modular exponentiation beside libcrypto|10 s|10 s"
  "CommChannel|message-channel round trips over loopback beside a plain TCP echo; noticing a closed peer, shutdown|15 s|8 s"
  "Version|finding the game's components in a 10,000-file install tree; 10 MiB of component XML beside xmllint --noout|10 s|3 s"
  "SymbolTables|a 100,000-entry symbol table loaded from XML beside xmllint --stream --noout, with peak memory|10 s|3 s"
  "InstallScript|an install script of 100,000 elements parsed into its operations beside xmllint --stream --noout, elements per second and peak memory|5 s|2 s"
  "URL|a 1 GiB file from a local nginx through the URL engine beside curl, to /dev/null and into a file, blocks through the reader and where they arrive; its MD5 against md5sum, 100 concurrent small GETs (needs 2 GiB in the temporary folder)|2 min|2 min"
  "Streaming|a 256 MiB file streamed from a local nginx through the streaming layer beside curl; the stored file read back beside the same file from disk (needs 1 GiB in the temporary folder)|10 s|10 s"
  "PieceVerify|the downloader's check of 1 GiB of pieces beside sha1sum of the same file; the restore of that download from its piece-state block (needs 1.1 GiB in the temporary folder)|15 s|15 s"
  "Gdi|BitBlt and TransparentBlt of 1024x768 beside pixman, DrawTextW of a paragraph beside FreeType directly|5 s|2 s"
  "ConflictCommit|an install transaction committing 1,000 and 10,000 file replacements beside plain renames of the same files; a commit of twelve registrations; the conflict check recording 8,000 new files|15 s|15 s"
  "CommitFlush|the commit's two ways to make an install durable, paired on the same writes: every file and its folder flushed one by one beside one flush of the volume, for 8,000 files of 16 KiB and 1 GiB in 64 files (needs 2.2 GiB in the temporary folder)|1 min|1 min"
  "SampleInstall|20,000 files (1 GiB) installed from a signed archive beside bsdtar -xf of a tar of them, and beside bsdtar with every file flushed; the Installer program on media of real files (64 MiB, 256 MiB, 1 GiB, 8,000 of 16 KiB) beside bsdtar from a tar and a zip and cp -r, with peak memory (needs 7 GiB in the temporary folder)|10 min|10 min"
)
for source in bench/*.cpp; do
  name=$(basename "$source" .cpp)
  printf '%s\n' "${catalogue[@]}" | grep -q "^$name|" || catalogue+=("$name|bench/$name.cpp|?|?")
done

wanted=("$@")
selected=()
for entry in "${catalogue[@]}"; do
  name=${entry%%|*}
  if [ "${#wanted[@]}" -eq 0 ] || printf '%s\n' "${wanted[@]}" | grep -qx "$name"; then
    selected+=("$entry")
  fi
done
[ "${#selected[@]}" -gt 0 ] || { echo "bench.sh: no benchmark named ${wanted[*]}" >&2; exit 1; }

targets=()
for entry in "${selected[@]}"; do targets+=("bench_${entry%%|*}"); done
# A build of its own without the invariant checks, as the programs ship; the tests' build keeps
# them on.
echo "Building ${targets[*]}..."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHX_CHECKS=OFF -DHX_BENCH=ON >/dev/null
ninja -C build-bench "${targets[@]}" | { grep -Ev '^ninja: (Entering directory|no work to do)|Re-checking globbed' || true; }

# Each program makes its own scratch folder; this one only catches what an interrupted run leaves.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/hxbench-run-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Runs a program and passes its lines on; after 10 s without one it says that it is still running.
# Measuring from out here leaves the benchmark itself undisturbed.
with_heartbeat() {
  local start=$SECONDS
  "$@" 2>&1 | {
    partial=""
    while :; do
      if IFS= read -r -t 10 line; then
        printf '%s%s\n' "$partial" "$line"
        partial=""
      elif [ $? -gt 128 ]; then
        partial+=$line
        printf '   ... still running, %d s so far\n' $((SECONDS - start))
      else
        [ -z "$partial$line" ] || printf '%s%s\n' "$partial" "$line"
        break
      fi
    done
  }
}

processor=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
printf '\nProcessor: %s, %s cores; load average %s\n' "${processor:-unknown}" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"
cat <<'EOF'

Every program prints "***WARNING*** Library was built as DEBUG": that is Debian's build of the
Google Benchmark library itself (its own checks left on), not ours, which is optimised
(RelWithDebInfo: -O2, NDEBUG) and built without our invariant checks (HX_CHECKS=OFF), in build-bench.
EOF
for entry in "${selected[@]}"; do
  IFS='|' read -r name what full short <<<"$entry"
  took=$full
  [ "${#brief[@]}" -eq 0 ] || took=$short
  [ "$took" = "?" ] && took="time not noted" || took="about $took"
  printf '\n=== %s: %s (%s)\n' "$name" "$what" "$took"
  TMPDIR=$scratch HOME=$scratch with_heartbeat "build-bench/bench/bench_$name" "${brief[@]}"
done
