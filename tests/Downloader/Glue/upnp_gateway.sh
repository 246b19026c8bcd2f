#!/usr/bin/env bash
# A UPnP Internet gateway (miniupnpd) for the port-mapping tests, in network namespaces of its
# own: started by `unshare -rnm`, this namespace is the LAN host (10.77.0.2, its default route
# through the gateway) and a nested one is the gateway (10.77.0.1 on the LAN side; a WAN side that
# leads nowhere, announced as 11.22.33.44, since miniupnpd refuses a private external address).
# The gateway must sit in a namespace of its own: with both ends of the LAN in one namespace the
# gateway never sees the SSDP search. Runs the command after the folder in the LAN host with
# HX_UPNP_GATEWAY set to the gateway's root description; the command's status is ours.
# The host's own name is on loopback (as Debian's installer writes it), so that nothing maps a
# port to the address of that name.
# Usage: unshare -rnm upnp_gateway.sh FOLDER COMMAND...
set -euo pipefail
folder=$1
shift
printf '127.0.0.1 localhost\n127.0.1.1 %s\n' "$(hostname)" >"$folder/hosts"
mount --bind "$folder/hosts" /etc/hosts

cat >"$folder/nft.conf" <<'EOF'
table inet filter {
  chain miniupnpd { }
  chain prerouting_miniupnpd { type nat hook prerouting priority dstnat; policy accept; }
  chain postrouting_miniupnpd { type nat hook postrouting priority srcnat; policy accept; }
}
EOF
cat >"$folder/miniupnpd.conf" <<'EOF'
ext_ifname=wan0
ext_ip=11.22.33.44
listening_ip=lan0
port=5555
enable_natpmp=no
enable_upnp=yes
secure_mode=no
system_uptime=no
friendly_name=Halvorix Test Gateway
manufacturer_name=Halvorix Test Lab
model_name=Namespace Gateway
model_number=7
uuid=3a1d2c4e-0000-4000-8000-000000000001
allow 1024-65535 10.77.0.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
EOF

mkfifo "$folder/unshared" "$folder/linked"
unshare -n bash -c '
  folder=$1
  echo >"$folder/unshared"
  read -r _ <"$folder/linked"
  ip link set lo up
  ip link set lan0 up
  ip addr add 10.77.0.1/24 dev lan0
  ip link add wan0 type veth peer name wan1
  ip link set wan0 up
  ip link set wan1 up
  ip addr add 192.0.2.1/24 dev wan0
  nft -f "$folder/nft.conf"
  exec miniupnpd -d -f "$folder/miniupnpd.conf" -P "$folder/miniupnpd.pid"
' gateway "$folder" >"$folder/gateway.log" 2>&1 &
gateway=$!
trap 'kill $gateway 2>/dev/null || true; wait $gateway 2>/dev/null || true' EXIT

read -r _ <"$folder/unshared"
ip link set lo up
ip link add lan1 type veth peer name lan0
ip link set lan0 netns "$gateway"
ip link set lan1 up
ip addr add 10.77.0.2/24 dev lan1
ip route add default via 10.77.0.1
echo >"$folder/linked"

# Ready once its HTTP port answers (at most 20 s).
for _ in $(seq 200); do
  if timeout 2 bash -c 'exec 3<>/dev/tcp/10.77.0.1/5555' 2>/dev/null; then
    HX_UPNP_GATEWAY=http://10.77.0.1:5555/rootDesc.xml "$@"
    exit $?
  fi
  kill -0 "$gateway" 2>/dev/null || break
  sleep 0.1
done
echo "upnp_gateway.sh: the gateway did not start" >&2
cat "$folder/gateway.log" >&2
exit 1
