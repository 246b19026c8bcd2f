#!/usr/bin/env bash
# Builds the sample medium: the Installer program with its signed data archive appended, the
# medium's check file and its signed game archive Data/Game.tnk. The signatures are made with the
# project's test keys, as a publisher signs with its own.
#
#   build.sh WALKTHROUGH INSTALLER SOURCE_DIR OUT_FOLDER
#
# HX_SAMPLE_BULK_MIB scales the game up (make_medium.py); HX_SAMPLE_GAME_TAR names a tar of the
# game's files to write beside the medium.
set -euo pipefail
walkthrough=$1 installer=$2 source=$3 out=$4

work=$(mktemp -d "${TMPDIR:-/tmp}/hxmedium-XXXXXX")
trap 'rm -rf "$work"' EXIT
export HX_PLATFORM_ROOT=$work/machine TMPDIR=$work

# The signer finds the keys from the source folder.
cd "$source"
rm -rf "$out"
mkdir -p "$out/Data"
python3 "$source/tools/sample-medium/make_medium.py" "$work/game" "$work/data" "$out"
# The installer's skin, where it looks without a locale and under each locale's folder.
python3 "$source/tools/sample-medium/make_skin.py" "$walkthrough" "$work/data/InstallCD/Unpack/SkinUpdater.tnk"
for locale in "$work"/data/????; do
  cp "$work/data/InstallCD/Unpack/SkinUpdater.tnk" "$locale/InstallCD/Unpack/"
done
"$walkthrough" create "$out/Data/Game.tnk" "$work/game" >/dev/null
"$walkthrough" sign "$out/Data/Game.tnk" "$source/tests/data/signing" >/dev/null
"$walkthrough" create "$work/data.tnk" "$work/data" >/dev/null
"$walkthrough" sign "$work/data.tnk" "$source/tests/data/signing" >/dev/null
# The program's own bytes first, as a publisher ships them (its debugging sections stay with the
# build: the start-up walks the whole program to find the archive), padded to the archive
# format's 512-byte steps, then the archive.
objcopy --strip-debug "$installer" "$out/Installer"
size=$(stat -c %s "$out/Installer")
pad=$(((512 - size % 512) % 512))
head -c "$pad" /dev/zero >>"$out/Installer"
cat "$work/data.tnk" >>"$out/Installer"
chmod +x "$out/Installer"
# The game's files as they are meant to arrive, for the comparison after an install.
(cd "$work/game" && find . -type f -printf '%P\n' | LC_ALL=C sort) >"$out/game-files.txt"
# The benchmarks extract the same files with bsdtar.
if [ -n "${HX_SAMPLE_GAME_TAR:-}" ]; then
  bsdtar -cf "$HX_SAMPLE_GAME_TAR" -C "$work/game" .
fi
