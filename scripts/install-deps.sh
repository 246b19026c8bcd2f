#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, plus any package names given as
# arguments (.ci/run adds what only CI needs). Packages already installed are left alone, so a
# second run, or a run by a user without root on a prepared machine, installs nothing.
set -euo pipefail

packages=(
  # compiler, build tools, test and benchmark frameworks
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  # libraries the code links
  zlib1g-dev libdeflate-dev libbz2-dev lzma-dev libssl-dev libcurl4-openssl-dev
  # outside tools and libraries the tests compare with
  bsdiff libdynamite-dev openssl python3
  # the HTTP server of the URL tests, and curl beside the engine in its benchmark
  nginx curl
  # component XML, the version reply and version folder names; the installer's command line
  libexpat1-dev libpcre2-dev libpopt-dev
  # the XML oracle of the symbol-table tests and benchmark, GNU time for its peak memory, and the
  # HTML checker of the install log
  libxml2-utils time tidy
  # XPath checks of the generated patch scripts
  xmlstarlet
  # the shell link reader the shell link tests compare with
  liblnk-utils
  # the version tests' Windows and Mac fixtures and the tools that read them
  g++-mingw-w64-x86-64 wine64 clang lld llvm python3-pefile
  # torrent makers and readers the downloader's tests compare with
  mktorrent transmission-cli python3-libtorrent aria2
  # the socket reader that shows the buffer sizes of the downloader's sockets
  iproute2
  # bsdtar beside the sample-install benchmark
  libarchive-tools
  # the system-call trace that shows the order of the install's flushes and renames
  strace
  # the file systems the install is tried on, and the FUSE library of the disk that records
  # their writes
  btrfs-progs xfsprogs libfuse3-dev
  # Ogg Vorbis decoding, the encoder and decoders its tests compare with, and pigz beside the
  # repack benchmark
  libvorbis-dev libogg-dev vorbis-tools sox pigz
  # the tracker the engine announces to in its tests
  opentracker
  # the switches and the delaying wire between the swarm benchmark's seeds and the downloaders
  vde2
  # the window stand-in: text, pictures, the X display and the blit benchmark's reference
  libfreetype-dev libfontconfig-dev libpng-dev fonts-dejavu-core fonts-wqy-microhei
  libx11-dev libxext-dev libxtst-dev xvfb xdotool x11-apps libpixman-1-dev
  # the words of the sample launcher skin's pictures in every language
  python3-pil fonts-dejavu-extra
  # port mapping: the UPnP library, and the gateway (with its nftables rules), its client and the
  # network namespaces the port-mapping tests run it in
  libminiupnpc-dev miniupnpd-nftables miniupnpc nftables iproute2
  # the browser control's HTML engine, JPEG decoding, and the decoders the picture tests compare
  # with
  liblitehtml-dev libjpeg62-turbo-dev libjpeg-turbo-progs netpbm
  # local peer discovery: DNS-SD over Avahi, and the daemon, its D-Bus and the host-name lookup
  # that the discovery tests run in a network namespace of their own
  libavahi-compat-libdnssd-dev avahi-daemon dbus-daemon libnss-mdns
)
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

ask_for_root() {
  cat >&2 <<EOF
install-deps: installing the missing packages needs root: ${missing[*]}
Have someone with root run:

  apt-get update && apt-get install --no-install-recommends ${missing[*]}

then run this script again (as you; it installs nothing once they are there).
EOF
  exit 1
}

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; } || ask_for_root
  # A password prompt that fails, or a user sudo does not let in, ends here too.
  sudo -v || ask_for_root
  as_root=(sudo)
fi

echo "install-deps: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
echo "install-deps: done"
