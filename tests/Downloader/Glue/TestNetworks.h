#pragma once
// Networks of the test's own, in network namespaces the test makes: a real UPnP Internet gateway
// (miniupnpd, upnp_gateway.sh) for the port-mapping tests, and a local network with a DNS-SD
// service (avahi-daemon on a D-Bus of its own, avahi_network.sh) or without one for the
// discovery tests. A test calls Enter... first: outside the network it runs the same test once
// more inside it and takes that run's verdict as its own, and returns with inside false; inside
// it returns with inside true and the test does its work.
#include <string>

namespace TestSupport {

void EnterUpnpGateway(bool& inside);
// withService: avahi-daemon runs; else the network has no DNS-SD service.
void EnterLocalNetwork(bool withService, bool& inside);
// The network without a DNS-SD service, whose name server takes every query and answers none;
// inside, the environment's HX_DNS_QUERIES names the file of the names it was asked for.
void EnterSilentNameServerNetwork(bool& inside);
// A swarm's network (swarm_network.sh): the test runs in the hub, whose servers on 127.0.0.1 the
// peers reach at kSwarmHubAddress; each of the peers (1 to peers) has a network namespace of its
// own, named by SwarmPeerNamespace, for `ip netns exec`.
void EnterSwarmNetwork(int peers, bool& inside);
std::string SwarmPeerNamespace(int peer);
constexpr const char* kSwarmHubAddress = "10.79.0.1";

// The gateway's root description, and the address of the test's host on its network.
std::string GatewayDescriptionUrl();
constexpr const char* kLanAddress = "10.77.0.2";

// The gateway's port mapping table as upnpc lists it: one line per entry, as
// "TCP 7000->10.77.0.2:7000 'description'", in the order of the lines' text.
std::string GatewayMappings();
// upnpc's own mapping (description "libminiupnpc") of the port to the host; true when it succeeded.
bool MapWithUpnpc(int port);

// The host every discovered instance resolves to on the local network, as the service spells it.
constexpr const char* kLocalHostName = "hxpeers.local.";

}  // namespace TestSupport
