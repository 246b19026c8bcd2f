#pragma once
// "dnssd.dll", the DNS Service Discovery library: its six functions (DNSServiceRefDeallocate,
// DNSServiceRegister, DNSServiceBrowse, DNSServiceResolve, DNSServiceProcessResult,
// DNSServiceRefSockFD) with the signatures of <dns_sd.h>, over Avahi's compatibility library,
// which is opened at run time (libdns_sd.so.1): a machine without it has no module.
// The module is there only when an avahi-daemon answers on the system bus (DBUS_SYSTEM_BUS_ADDRESS
// names another bus), as the library is only on machines where the service runs; LoadLibrary
// asks once per process. The descriptor DNSServiceRefSockFD gives is a socket that select knows.
#include <cstddef>

#include "Platform/Core/Library.h"

namespace Platform {

// The exports, or null when no daemon answers.
const LibraryExport* DnssdExports(size_t* count);

}  // namespace Platform
