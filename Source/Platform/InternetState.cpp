// The connection state of WinINet, from the machine's network interfaces.
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdlib>
#include <initializer_list>

#include "Platform/WinInet.h"

namespace {

// A failed query counts as no connection, and the search stops at the first interface that
// qualifies.
bool InterfaceUp() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool up = false;
    for (const ifaddrs* entry = list; entry && !up; entry = entry->ifa_next) {
        // An entry may have a null address, so the pointer is tested before the family; entries of
        // other families, such as link-layer ones, do not count.
        const bool address =
            entry->ifa_addr && (entry->ifa_addr->sa_family == AF_INET || entry->ifa_addr->sa_family == AF_INET6);
        up = address && (entry->ifa_flags & IFF_UP) && !(entry->ifa_flags & IFF_LOOPBACK);
    }
    freeifaddrs(list);
    return up;
}

bool ProxySet() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as no proxy.
        if (value && *value) {
            return true;
        }
    }
    return false;
}

}  // namespace

BOOL InternetGetConnectedState(LPDWORD flags, DWORD) {
    const bool connected = InterfaceUp();
    // A null pointer skips only the report; with a LAN and a proxy it is 0x02 | 0x04 = 0x06.
    if (flags) {
        *flags = connected ? INTERNET_CONNECTION_LAN | (ProxySet() ? INTERNET_CONNECTION_PROXY : 0)
                           : INTERNET_CONNECTION_OFFLINE;
    }
    return connected ? TRUE : FALSE;
}
