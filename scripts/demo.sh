#!/usr/bin/env bash
# A walkthrough of what the system does today, one step at a time: an archive made from a folder
# of sample files, listed, read back, signed and verified; a sample game installed from it by the
# install-script engine, with its tree and "Uninstall.xml"; a damaged byte caught by a sector
# checksum and by both signatures; a patch whose digest check accepts the right old file and
# refuses another; and the Installer program installing the project's sample game from its
# medium into a fresh folder, undoing a non-destructive run and refusing a command line it cannot
# use; last, the Launcher updating an installed game from a swarm on loopback. Everything happens in a temporary folder that is removed at the end; the driver is
# tools/walkthrough.cpp, the sample install tools/WalkthroughInstallMain.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "Building the walkthrough's driver, the Installer program, its sample medium (build/sample-medium) and the update's end-to-end run..."
cmake -S . -B build -G Ninja >/dev/null
ninja -C build walkthrough walkthrough-install Installer sample_medium test_launcher_EndToEnd |
  { grep -Ev '^ninja: (Entering directory|no work to do)|Re-checking globbed' || true; }
tool=$PWD/build/tools/walkthrough
install_tool=$PWD/build/tools/walkthrough-install
medium=$PWD/build/sample-medium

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
walk_install() {
  "$install_tool" "$@" 2>"$work/stderr.log" | sed 's/^/   /'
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

heading "Install a sample game through every pass of the install-script engine: its archive checked, its folders made, Uninstall.xml written (walkthrough-install; the Installer program below also copies the game's files)"
walk_install "$archive" "$work/medium" "$work/game" || fail "the sample install failed"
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

heading "The sample medium: the Installer program with its data archive appended (walkthrough medium)"
walk medium "$medium/Installer" || fail "the installer's data archive did not verify"
printf '   beside it: Setup.txt and Data/Game.tnk (%d game files, signed the same way)\n' \
  "$(wc -l <"$medium/game-files.txt")"

heading "Install the sample game into a fresh folder (Installer --destination --errors --nopatchnotes)"
game="$work/Games/Kelmspire II"
"$medium/Installer" --destination="$game" --errors="$work/messages.log" --nopatchnotes 2>"$work/stderr.log" ||
  fail "the install failed"
echo "   exit 0; the message log the --errors option asked for:"
grep -E '^(  ERROR|WARNING|MESSAGE| CANCEL): ' "$work/messages.log" | sed 's/^/     /'
(cd "$game" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$work/installed.txt"
diff <(grep -vx 'Kelmspire II Install Log.html\|Uninstall.xml' "$work/installed.txt") "$medium/game-files.txt" >/dev/null ||
  fail "the installed files are not the game's files"
printf '   %d files installed, the game'"'"'s %d and Uninstall.xml and the install log; cmp: each is the archived one\n' \
  "$(wc -l <"$work/installed.txt")" "$(wc -l <"$medium/game-files.txt")"
walk extract "$medium/Data/Game.tnk" "$work/from-archive" >/dev/null || fail "reading the game archive back failed"
diff -r -x 'Kelmspire II Install Log.html' -x Uninstall.xml -x Saves "$work/from-archive" "$game" >/dev/null ||
  fail "an installed file differs from the archived one"
echo "   the install log ($game/Kelmspire II Install Log.html):"
awk '/<\/pre>/ { exit } shown && n++ < 8 { print "     " $0 } /<pre>/ { shown = 1 }' "$game/Kelmspire II Install Log.html"
echo "     ..."
echo "   the registry values it wrote:"
grep -A4 'Kelmspire II\]$' "$work/machine/registry.reg" | grep -v '^--\|^;security' | sed -n '1,8s/^/     /p'

heading "Install again with --nondestructive into another folder: everything runs, then everything is undone"
rm -f "$work/messages.log"
if "$medium/Installer" --destination="$work/Games/Trial" --errors="$work/messages.log" --nopatchnotes --nondestructive \
  2>"$work/stderr.log"; then
  fail "a non-destructive run must not report success"
fi
[ ! -e "$work/Games/Trial" ] || fail "the non-destructive run left $work/Games/Trial behind"
grep -E '^ CANCEL: ' "$work/messages.log" | sed 's/^/   /'
echo "   $work/Games/Trial does not exist"

heading "An option the installer does not know: it says so and installs nothing"
if "$medium/Installer" --destination="$work/Games/Wrong" --colour=red 2>"$work/stderr.log"; then
  fail "an unknown option was accepted"
fi
sed 's/^/   /' "$work/stderr.log"
[ ! -e "$work/Games/Wrong" ] || fail "something was installed"

heading "Update the game through the Launcher as a player meets it (build/tests/test_launcher_EndToEnd: the patch server, nginx, opentracker and a transmission-cli seed on loopback)"
echo "   the sample game installed again, the patch fixture's first version beside it, Launcher as its program;"
echo "   the patch server reports one update, whose patch comes from the swarm:"
if ! HX_UPDATE_TRANSCRIPT="$work/update.txt" HX_TEST_DATA="$PWD/tests/data" build/tests/test_launcher_EndToEnd \
  --gtest_filter='LauncherUpdate.OneUpdate*' >"$work/update-run.log" 2>&1; then
  cat "$work/update-run.log" >&2
  fail "the update did not go through"
fi
grep -E 'Update needed|patch (registered|phase|status|finished)|patch progress 1000|payload written|registered with the launcher|launch target got' \
  "$work/update.txt" | sed 's/^[0-9][0-9:.]* //' | awk '!seen[$0]++' | sed 's/^/     /'
echo "   every file of the game is its second version's, byte for byte, and the check after the update found nothing more"

printf '\nDone; the work folder %s is removed.\n' "$work"
