#!/usr/bin/env bash
# A swarm's network for the tests, started by `unshare -nm` (real root: every peer gets a network
# namespace of its own): a bridge hxsw0 at 10.79.0.1 in this namespace, the hub, and COUNT
# namespaces hxpeer1.. on it at 10.79.1.1, 10.79.1.2, ...; the hub forwards what reaches
# 10.79.0.1 to its own loopback, so servers that listen on 127.0.0.1 there serve the whole swarm.
# Runs the command in the hub with HX_SWARM_NETWORK set to COUNT; its status is ours.
# Usage: unshare -nm swarm_network.sh FOLDER COUNT COMMAND...
set -euo pipefail
folder=$1
count=$2
shift 2
export HX_SWARM_NETWORK=$count

mount -t tmpfs tmpfs /run
mkdir -p /run/netns
ip link set lo up
ip link add hxsw0 type bridge
ip addr add 10.79.0.1/16 dev hxsw0
ip link set hxsw0 up
sysctl -q -w net.ipv4.conf.hxsw0.route_localnet=1
nft -f - <<'RULES'
table ip hxswarm {
  chain prerouting { type nat hook prerouting priority dstnat; policy accept; ip daddr 10.79.0.1 dnat to 127.0.0.1; }
}
RULES
trap 'for n in $(seq "$count"); do ip netns delete "hxpeer$n" 2>/dev/null || true; done' EXIT
for n in $(seq "$count"); do
  ip netns add "hxpeer$n"
  ip link add "hxsw$n" type veth peer name eth0 netns "hxpeer$n"
  ip link set "hxsw$n" master hxsw0 up
  ip -n "hxpeer$n" link set lo up
  ip -n "hxpeer$n" addr add "10.79.1.$n/16" dev eth0
  ip -n "hxpeer$n" link set eth0 up
done
: >"$folder/ready"
"$@"
