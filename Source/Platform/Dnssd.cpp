/*
 * Builds the table through which a program finds the DNS service discovery functions by name,
 * handed out only when a probe browse succeeds. Some entries are the system library's own
 * functions. The socket query and the deallocation go through wrappers, so the socket layer is
 * told of a service's descriptor when the program first asks for it and again before it goes away.
 */
#include "Platform/Dnssd.h"

#include <dns_sd.h>

#include <cstdlib>

#include "Platform/Winsock.h"

namespace {

int DNSSD_API SocketOf(DNSServiceRef service) {
    const int fd = DNSServiceRefSockFD(service);
    if (fd >= 0)
        (void)Platform::AdoptHostSocket(fd);
    return fd;
}

void DNSSD_API Deallocate(DNSServiceRef service) {
    // The descriptor is read first, because the reference is invalid once DNSServiceRefDeallocate
    // has closed its socket.
    const int fd = DNSServiceRefSockFD(service);
    if (fd >= 0)
        Platform::ForgetHostSocket(fd);
    DNSServiceRefDeallocate(service);
}

void DNSSD_API IgnoreBrowse(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, const char*,
                            const char*, void*) {}

// A browse is the cheapest request that needs the daemon.
bool DaemonAnswers() {
    // The compatibility library warns on stderr in every program that uses it.
    (void)setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    DNSServiceRef probe = nullptr;
    const DNSServiceErrorType error = DNSServiceBrowse(&probe, 0, 0, "_hxprobe._tcp", nullptr, &IgnoreBrowse, nullptr);
    // Freed directly: the probe's socket was never adopted, so there is nothing to forget.
    if (probe)
        DNSServiceRefDeallocate(probe);
    return error == kDNSServiceErr_NoError;
}

}  // namespace

const Platform::LibraryExport* Platform::DnssdExports(size_t* count) {
    static const LibraryExport kExports[] = {
        {"DNSServiceRefDeallocate", ToFarProc(&Deallocate)},
        {"DNSServiceRegister", ToFarProc(&DNSServiceRegister)},
        {"DNSServiceBrowse", ToFarProc(&DNSServiceBrowse)},
        {"DNSServiceResolve", ToFarProc(&DNSServiceResolve)},
        {"DNSServiceProcessResult", ToFarProc(&DNSServiceProcessResult)},
        {"DNSServiceRefSockFD", ToFarProc(&SocketOf)},
    };
    *count = 0;
    // The probe runs on every call, and a failed one leaves the count at 0 beside the null table.
    if (!DaemonAnswers())
        return nullptr;
    *count = sizeof kExports / sizeof kExports[0];
    return kExports;
}
