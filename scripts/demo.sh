#!/usr/bin/env bash
# A walkthrough of what the system does today, one step at a time: an archive made from a folder
# of sample files, listed, read back, signed and verified; a sample game installed from it by the
# install-script engine, with its tree and "Uninstall.xml"; a damaged byte caught by a sector
# checksum and by both signatures; and a patch whose digest check accepts the right old file and
# refuses another. Everything happens in a temporary folder that is removed at the end; the
# driver is tools/walkthrough.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "Building the walkthrough's driver (build/tools/walkthrough)..."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build walkthrough | { grep -Ev '^ninja: (Entering directory|no work to do)|Re-checking globbed' || true; }
tool=$PWD/build/tools/walkthrough

work=$(mktemp -d "${TMPDIR:-/tmp}/hxdemo-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The stand-in's machine state (registry, special folders) and the signer's scratch files stay in
# the work folder too.
export HX_PLATFORM_ROOT=$work/machine TMPDIR=$work
archive=$work/samples.tnk
step=0

heading() {
  step=$((step + 1))
  printf '\n%d. %s\n' "$step" "$1"
}
# Runs the driver; its lines are indented under the step. The library's own messages on an
# expected failure go to a log, shown only when the step ends otherwise than expected.
walk() {
  "$tool" "$@" 2>"$work/stderr.log" | sed 's/^/   /'
}
expect_failure() {
  if "$tool" "$@" 2>"$work/stderr.log" | sed 's/^/   /'; [ "${PIPESTATUS[0]}" -eq 0 ]; then
    echo "demo: '$1' was expected to fail and did not" >&2
    exit 1
  fi
}
fail() {
  echo "demo: $1" >&2
  cat "$work/stderr.log" >&2
  exit 1
}

heading "Sample files: a small game folder"
mkdir -p "$work/samples/config" "$work/samples/data"
cp README.md "$work/samples/readme.txt"
for i in $(seq 1 60); do echo "setting_$i = $((i * 7 % 13))"; done >"$work/samples/config/game.cfg"
for i in $(seq 1 2000); do echo "level $i: start at $((i * 37 % 101)), $((i % 9)) enemies"; done \
  >"$work/samples/data/levels.txt"
head -c 65536 /dev/urandom >"$work/samples/data/terrain.bin"  # does not compress
(cd "$work/samples" && find . -type f -printf '%P %s\n' | sort) |
  awk '{ names = names (NR > 1 ? ", " : "") $1 ($1 ~ /terrain/ ? " (random bytes: they do not compress)" : "")
         total += $2 }
       END { printf "   %d files, %d bytes: %s\n", NR, total, names }'

heading "Make an archive of them (walkthrough create)"
walk create "$archive" "$work/samples" || fail "creating the archive failed"

heading "List it (walkthrough list)"
walk list "$archive" || fail "listing failed"

heading "Read every member back and compare with the originals (walkthrough extract)"
walk extract "$archive" "$work/extracted" || fail "reading back failed"
diff -r "$work/samples" "$work/extracted" >/dev/null || fail "the members read back differ from the sample files"
echo "   diff -r: every member is byte for byte the sample file"

heading "Sign the archive as the publisher does, with the project's test keys (walkthrough sign: openssl)"
walk sign "$archive" tests/data/signing || fail "signing failed"

heading "Verify the signatures as the programs do (walkthrough verify)"
walk verify "$archive" || fail "the signatures did not verify"

heading "Install a sample game through every pass of the install-script engine: its archive checked, its folders made, Uninstall.xml written (walkthrough install; copying files waits for the copy operations)"
walk install "$archive" "$work/medium" "$work/game" || fail "the sample install failed"
echo "   the installed tree:"
(cd "$work/game" && find . -mindepth 1 -printf '%P%y\n' | sed 's/d$/\//; s/f$//' | sort | sed 's/^/     /')
echo "   Uninstall.xml, what an uninstall will remove:"
sed 's/^/     /; s/\r$//' "$work/game/Uninstall.xml"

heading "Damage one byte of the archive (walkthrough damage)"
walk damage "$archive" 'data\terrain.bin' || fail "damaging failed"

heading "Read every member again: the sector checksum catches the damage (walkthrough check)"
expect_failure check "$archive"

heading "Verify the signatures again: both refuse the damaged archive (walkthrough verify)"
expect_failure verify "$archive"

heading "Make a patch from config/game.cfg to a new version (bsdiff, then walkthrough make-patch)"
sed 's/^setting_7 = .*/setting_7 = 99/; $a setting_61 = 4' "$work/extracted/config/game.cfg" >"$work/game-v2.cfg"
bsdiff "$work/extracted/config/game.cfg" "$work/game-v2.cfg" "$work/game.bsdiff"
walk make-patch "$work/extracted/config/game.cfg" "$work/game-v2.cfg" "$work/game.bsdiff" "$work/game.ptch" ||
  fail "making the patch failed"

heading "Apply it to the version read from the archive (walkthrough apply-patch)"
walk apply-patch "$work/game.ptch" "$work/extracted/config/game.cfg" "$work/game-patched.cfg" ||
  fail "applying the patch failed"
cmp -s "$work/game-patched.cfg" "$work/game-v2.cfg" || fail "the patched file differs from the new version"
echo "   cmp: the result is byte for byte the new version"

heading "Apply it to a file that is not the old version: the digest check refuses it"
expect_failure apply-patch "$work/game.ptch" "$work/game-v2.cfg" "$work/game-wrong.cfg"

printf '\nDone; the work folder %s is removed.\n' "$work"
