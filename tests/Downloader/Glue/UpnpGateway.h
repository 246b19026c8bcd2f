#pragma once
// A real UPnP Internet gateway (miniupnpd) for the port-mapping tests, in network namespaces of
// the test's own (upnp_gateway.sh). A test calls EnterUpnpGateway first: outside the gateway's
// network it runs the same test once more inside it and takes that run's verdict as its own, and
// returns with inside false; inside it returns with inside true and the test does its work.
#include <string>

namespace TestSupport {

void EnterUpnpGateway(bool& inside);

// The gateway's root description, and the address of the test's host on its network.
std::string GatewayDescriptionUrl();
constexpr const char* kLanAddress = "10.77.0.2";

// The gateway's port mapping table as upnpc lists it: one line per entry, as
// "TCP 7000->10.77.0.2:7000 'description'".
std::string GatewayMappings();
// upnpc's own mapping (description "libminiupnpc") of the port to the host; true when it succeeded.
bool MapWithUpnpc(int port);

}  // namespace TestSupport
