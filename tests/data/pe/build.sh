#!/usr/bin/env bash
# Builds the Windows fixtures of the version tests with mingw-w64: $1 the source folder, $2 the
# output folder, $3 windres, $4 gcc.
set -euo pipefail
src=$1 out=$2 windres=$3 gcc=$4
mkdir -p "$out"
python3 "$src/make_icons.py" "$out"
"$windres" -I "$src" -I "$out" "$src/icons.rc" -O coff -o "$out/icons.res.o"
for name in game service other; do
  "$windres" -I "$src" "$src/$name.rc" -O coff -o "$out/$name.res.o"
done
"$gcc" -o "$out/game.exe" "$src/main.c" "$out/game.res.o"
"$gcc" -shared -o "$out/service.dll" "$src/library.c" "$out/service.res.o"
"$gcc" -o "$out/other.exe" "$src/main.c" "$out/other.res.o"
"$gcc" -o "$out/plain.exe" "$src/main.c"
"$gcc" -o "$out/icons.exe" "$src/main.c" "$out/icons.res.o"
"$gcc" -municode -o "$out/probe.exe" "$src/probe.c" -lversion
