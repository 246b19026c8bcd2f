#!/usr/bin/env bash
# Builds the Mac fixtures of the version tests: $1 the source folder, $2 the output folder, $3
# clang, $4 ld64.lld, $5 llvm-lipo. Thin x86_64 and arm64 libraries and a universal file of both.
set -euo pipefail
src=$1 out=$2 clang=$3 ld=$4 lipo=$5
mkdir -p "$out"
for arch in x86_64 arm64; do
  "$clang" -target "$arch-apple-macos11" -c "$src/component.c" -o "$out/component-$arch.o"
  "$ld" -arch "$arch" -platform_version macos 11.0 11.0 -dylib -o "$out/component-$arch.dylib" "$out/component-$arch.o"
done
"$lipo" -create "$out/component-arm64.dylib" "$out/component-x86_64.dylib" -output "$out/component-universal.dylib"
