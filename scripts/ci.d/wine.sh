#!/usr/bin/env bash
# Builds the Win32 behaviour tests with mingw-w64 and runs them under wine: a second, independent
# implementation of the calls that the stand-in provides. Every test folder with a source that
# includes wine/Win32Check.h becomes one Windows console program of all that folder's sources.
# Folders named *Dialog* run on an Xvfb of their own (xvfb-run), as their windows are shown.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
compiler=x86_64-w64-mingw32-g++
wine=$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)
out=$root/${HX_WINE_BUILD:-build-wine}
mkdir -p "$out"
work=$(mktemp -d)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The GDI scene's reference pictures and measures (wine's own, read as Z:\...).
export HX_TEST_DATA=$root/tests/data
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mapfile -t folders < <(grep -rl --include='*.cpp' --exclude-dir=wine 'wine/Win32Check.h' tests | xargs -r -n1 dirname | sort -u)
if [ "${#folders[@]}" -eq 0 ]; then
  echo "no Win32 behaviour tests" >&2
  exit 1
fi
status=0
for folder in "${folders[@]}"; do
  name=$(echo "${folder#tests/}" | tr / _)
  echo "--- $name"
  "$compiler" -std=c++17 -O1 -Wall -Wextra -static -I tests -I Source -I Installer/Source -o "$out/$name.exe" \
    "$folder"/*.cpp tests/wine/Main.cpp -ladvapi32 -lws2_32 -lgdi32 -luser32 -lmsimg32 -lcomctl32
  run=("$wine")
  case "$name" in *Dialog*) run=(xvfb-run -a "$wine") ;; esac
  (cd "$work" && "${run[@]}" "$out/$name.exe") || status=1
  # A wine server outlives its programs for a while, and one that served a program on xvfb-run's
  # display keeps that display's connection after xvfb-run ends it: the next program would start
  # on a server whose display is gone.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
done
exit $status
