#!/usr/bin/env bash
# A local network of the test's own for the discovery tests, started by `unshare -rnm`: one
# multicast interface (hx0, 10.78.0.1), a /run of its own, and in it a system D-Bus and an
# avahi-daemon (host name "hxpeers", so instances resolve to "hxpeers.local", which the host's
# nss-mdns looks up through this daemon). With "none" as the second argument neither runs: the
# machine then has no DNS-SD service at all; "silentdns" is "none" with a name server that never
# answers. Runs the command after them with HX_LOCAL_NETWORK
# set to the second argument; its status is ours. The daemon needs real root (it gives its
# runtime folder to its own user), so it runs under `unshare -nm` there.
# Usage: unshare -nm avahi_network.sh FOLDER avahi|none|silentdns COMMAND...
set -euo pipefail
folder=$1
service=$2
shift 2
export HX_LOCAL_NETWORK=$service

mount -t tmpfs tmpfs /run
mkdir -p /run/dbus /run/avahi-daemon
ip link set lo up
ip link add hx0 type veth peer name hx1
ip link set hx0 multicast on up
ip link set hx1 up
ip addr add 10.78.0.1/24 dev hx0
if [ "$service" = none ]; then
  "$@"
  exit $?
fi
if [ "$service" = silentdns ]; then
  # No DNS-SD either, and a name server that takes every query and answers none (each lookup
  # waits 30 s); HX_DNS_QUERIES names the file of the names it was asked for.
  export HX_DNS_QUERIES=$folder/dns-queries.txt
  python3 "$(dirname "$0")/silent_dns.py" "$HX_DNS_QUERIES" &
  dns=$!
  trap 'kill $dns 2>/dev/null || true; wait 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    [ -e "$HX_DNS_QUERIES" ] && break
    sleep 0.1
  done
  printf 'nameserver 127.0.0.1\noptions timeout:30 attempts:1\n' >"$folder/resolv.conf"
  mount --bind "$folder/resolv.conf" /etc/resolv.conf
  "$@"
  exit $?
fi

cat >"$folder/bus.conf" <<'EOF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
cat >"$folder/avahi.conf" <<'EOF'
[server]
host-name=hxpeers
domain-name=local
use-ipv4=yes
use-ipv6=no
allow-interfaces=hx0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-workstation=no
EOF

dbus-daemon --config-file="$folder/bus.conf" --nofork --nopidfile >"$folder/dbus.log" 2>&1 &
bus=$!
avahi=
trap 'kill $avahi $bus 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  [ -S /run/dbus/system_bus_socket ] && break
  sleep 0.1
done
avahi-daemon -f "$folder/avahi.conf" --no-drop-root --no-chroot --no-rlimits --no-proc-title \
  >"$folder/avahi.log" 2>&1 &
avahi=$!
# Ready once the daemon has its host name on the network (at most 20 s).
for _ in $(seq 200); do
  if grep -q "Server startup complete" "$folder/avahi.log"; then
    "$@"
    exit $?
  fi
  kill -0 "$avahi" 2>/dev/null || break
  sleep 0.1
done
echo "avahi_network.sh: avahi-daemon did not start" >&2
cat "$folder/dbus.log" "$folder/avahi.log" >&2
exit 1
