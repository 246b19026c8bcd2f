#!/usr/bin/env bash
# The README's walkthrough keeps working: it runs here as a newcomer would run it. Then the
# Installer program installs its sample medium into a fresh folder of a fresh machine, as the
# program tests expect it to, with the program the walkthrough built.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/demo.sh

work=$(mktemp -d "${TMPDIR:-/tmp}/hxci-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
HX_PLATFORM_ROOT=$work/machine TMPDIR=$work HOME=$work \
  build/sample-medium/Installer --destination="$work/game" --errors="$work/messages.log" --nopatchnotes
(cd "$work/game" && find . -mindepth 1 \( -type d -printf '%P/\n' \) -o -printf '%P\n' | LC_ALL=C sort) >"$work/tree.txt"
diff "$work/tree.txt" tests/data/Installer/Program/tree.txt
grep -q '^MESSAGE: Kelmspire II was installed\.' "$work/messages.log"  # lines end in CR LF
echo "the sample medium installed into a fresh folder: $(wc -l <"$work/tree.txt") objects, as expected"
