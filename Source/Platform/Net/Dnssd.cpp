#include "Platform/Net/Dnssd.h"

#include <dns_sd.h>

#include <cstdlib>

#include "Platform/Core/SharedObject.h"
#include "Platform/Net/Winsock.h"

namespace {

// The library is opened at the first ask, as Windows loads the DLL: a program that never looks
// for it maps none of it, nor the bus and daemon clients it stands on.
struct DnssdLibrary {
    decltype(&DNSServiceRefDeallocate) deallocate = nullptr;
    decltype(&DNSServiceRegister) registerService = nullptr;
    decltype(&DNSServiceBrowse) browse = nullptr;
    decltype(&DNSServiceResolve) resolve = nullptr;
    decltype(&DNSServiceProcessResult) processResult = nullptr;
    decltype(&DNSServiceRefSockFD) socketOf = nullptr;
};

using Platform::BindSymbol;

// Null when the library is not installed or lacks a function.
const DnssdLibrary* Library() {
    static const DnssdLibrary* loaded = []() -> const DnssdLibrary* {
        void* library = dlopen("libdns_sd.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return nullptr;
        static DnssdLibrary calls;
        const bool bound = BindSymbol(library, "DNSServiceRefDeallocate", &calls.deallocate) &&
                           BindSymbol(library, "DNSServiceRegister", &calls.registerService) &&
                           BindSymbol(library, "DNSServiceBrowse", &calls.browse) &&
                           BindSymbol(library, "DNSServiceResolve", &calls.resolve) &&
                           BindSymbol(library, "DNSServiceProcessResult", &calls.processResult) &&
                           BindSymbol(library, "DNSServiceRefSockFD", &calls.socketOf);
        return bound ? &calls : nullptr;  // kept open for the process: the exports point into it
    }();
    return loaded;
}

int DNSSD_API SocketOf(DNSServiceRef service) {
    const int fd = Library()->socketOf(service);
    if (fd >= 0)
        (void)Platform::AdoptHostSocket(fd);
    return fd;
}

void DNSSD_API Deallocate(DNSServiceRef service) {
    const int fd = Library()->socketOf(service);
    if (fd >= 0)
        Platform::ForgetHostSocket(fd);
    Library()->deallocate(service);
}

void DNSSD_API IgnoreBrowse(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType, const char*, const char*,
                            const char*, void*) {}

// A browse is the cheapest request that needs the daemon.
bool DaemonAnswers(const DnssdLibrary& calls) {
    // The compatibility library warns on stderr in every program that uses it.
    (void)setenv("AVAHI_COMPAT_NOWARN", "1", 0);
    DNSServiceRef probe = nullptr;
    const DNSServiceErrorType error = calls.browse(&probe, 0, 0, "_hxprobe._tcp", nullptr, &IgnoreBrowse, nullptr);
    if (probe)
        calls.deallocate(probe);
    return error == kDNSServiceErr_NoError;
}

}  // namespace

const Platform::LibraryExport* Platform::DnssdExports(size_t* count) {
    *count = 0;
    const DnssdLibrary* calls = Library();
    if (calls == nullptr || !DaemonAnswers(*calls))
        return nullptr;
    static const LibraryExport kExports[] = {
        {"DNSServiceRefDeallocate", ToFarProc(&Deallocate)},
        {"DNSServiceRegister", ToFarProc(calls->registerService)},
        {"DNSServiceBrowse", ToFarProc(calls->browse)},
        {"DNSServiceResolve", ToFarProc(calls->resolve)},
        {"DNSServiceProcessResult", ToFarProc(calls->processResult)},
        {"DNSServiceRefSockFD", ToFarProc(&SocketOf)},
    };
    *count = sizeof kExports / sizeof kExports[0];
    return kExports;
}
