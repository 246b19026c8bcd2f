// The connection state of WinINet, from the machine's network interfaces. Listing them is a
// netlink dump of every link and address, and the download engine asks every 10 ms: the answer is
// kept and the interfaces are listed again only once the kernel has announced a change of a link
// or an address to a route socket subscribed to those groups.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <mutex>

#include "Platform/Internet/WinInet.h"

namespace {

bool InterfaceUp() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return false;
    }
    bool up = false;
    for (const ifaddrs* entry = list; entry && !up; entry = entry->ifa_next) {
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
        if (value && *value) {
            return true;
        }
    }
    return false;
}

// The last listing's answer and the route socket that tells when it may have gone stale.
class InterfaceWatch {
public:
    bool Connected() {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_socket < 0) {
            Subscribe();  // before the listing, so that a change while it runs is announced after it
            m_connected = InterfaceUp();
        } else if (Announced()) {
            m_connected = InterfaceUp();
        }
        return m_connected;
    }

private:
    // Without a subscription every call lists, as the first one does.
    void Subscribe() {
        m_socket = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_socket < 0) {
            return;
        }
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
        if (bind(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            Unsubscribe();
        }
    }

    void Unsubscribe() {
        close(m_socket);
        m_socket = -1;
    }

    // Reads every announcement waiting; true when there was one or some were lost (the socket's
    // queue overflowed, or it failed and goes, to be opened again on the next call).
    bool Announced() {
        char buffer[8192];
        bool announced = false;
        for (;;) {
            const ssize_t got = recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                announced = true;
            } else if (got < 0 && errno == EINTR) {
                continue;
            } else if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return announced;
            } else if (got < 0 && errno == ENOBUFS) {
                announced = true;
            } else {
                Unsubscribe();
                return true;
            }
        }
    }

    std::mutex m_lock;
    int m_socket = -1;
    bool m_connected = false;
};

// Never destroyed: a thread may still ask while the process exits.
InterfaceWatch& TheWatch() {
    static InterfaceWatch* watch = new InterfaceWatch;
    return *watch;
}

}  // namespace

BOOL InternetGetConnectedState(LPDWORD flags, DWORD) {
    const bool connected = TheWatch().Connected();
    if (flags) {
        *flags = connected ? INTERNET_CONNECTION_LAN | (ProxySet() ? INTERNET_CONNECTION_PROXY : 0)
                           : INTERNET_CONNECTION_OFFLINE;
    }
    return connected ? TRUE : FALSE;
}
