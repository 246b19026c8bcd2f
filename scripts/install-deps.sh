#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libbz2-dev lzma-dev libexpat1-dev libpopt-dev libpcre2-dev
  libogg-dev libvorbis-dev libpng-dev libminiupnpc-dev
  libssl-dev
  bsdiff
  libdynamite-dev
  g++-mingw-w64-x86-64 wine64
)
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null
