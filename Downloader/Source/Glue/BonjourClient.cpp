/*
 * Announces a service on the local network and finds others through the DNS-SD library, which is
 * loaded at run time so that a machine without it merely gets failures. Register and Browse open
 * references, but replies arrive only while ProcessPending runs, so the owner has to call it
 * repeatedly. A browse reply files a record under its full name, ProcessPending resolves such
 * records one at a time, and the resolve reply fills in host and port and informs the peer
 * callback. The replies find the object through their context pointer, so it must stay in place
 * while references are open.
 */
#include "Glue/BonjourClient.h"

#include "Platform/Core/Library.h"
#include "Platform/Net/Winsock.h"
#include "Platform/Net/WinsockError.h"

namespace {

// Set in a browse reply when a service appeared; a reply without this bit reports one that went
// away.
constexpr DNSServiceFlags kFlagAdd = 0x2;
constexpr size_t kMostSockets = 64;

using DeallocateFn = void(DNSSD_API*)(DNSServiceRef);
using RegisterFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, const char*,
                                                   const char*, const char*, uint16_t, uint16_t, const void*,
                                                   DNSServiceRegisterReply, void*);
using BrowseFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, const char*,
                                                 DNSServiceBrowseReply, void*);
using ResolveFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef*, DNSServiceFlags, uint32_t, const char*, const char*,
                                                  const char*, DNSServiceResolveReply, void*);
using ProcessFn = DNSServiceErrorType(DNSSD_API*)(DNSServiceRef);
using SocketFn = int(DNSSD_API*)(DNSServiceRef);

// "dnssd.dll" and its six entry points, looked up in this order; freed at process exit.
struct Binding {
    HMODULE library = nullptr;
    DeallocateFn deallocate = nullptr;
    RegisterFn registerService = nullptr;
    BrowseFn browse = nullptr;
    ResolveFn resolve = nullptr;
    ProcessFn processResult = nullptr;
    SocketFn socketOf = nullptr;
    bool ready = false;

    Binding() {
        library = LoadLibraryA("dnssd.dll");
        if (!library)
            return;
        deallocate = Look<DeallocateFn>("DNSServiceRefDeallocate");
        registerService = Look<RegisterFn>("DNSServiceRegister");
        browse = Look<BrowseFn>("DNSServiceBrowse");
        resolve = Look<ResolveFn>("DNSServiceResolve");
        processResult = Look<ProcessFn>("DNSServiceProcessResult");
        socketOf = Look<SocketFn>("DNSServiceRefSockFD");
        // All or nothing: one missing export turns the whole library off, so callers test this
        // single flag and never a separate pointer.
        ready = deallocate && registerService && browse && resolve && processResult && socketOf;
    }
    ~Binding() {
        ready = false;
        if (library)
            (void)FreeLibrary(library);  // nothing to do if it fails at exit
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;

private:
    template <class F>
    F Look(const char* name) {
        return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
    }
};

const Binding& Dnssd() {
    // Loaded on first use, and the language guarantees a single construction even with several
    // threads. A failed load is remembered and not tried again.
    static const Binding binding;
    return binding;
}

// Takes the member by reference and nulls it, so a second call does nothing and Register or Browse
// can later tell that no reference is open.
void Deallocate(DNSServiceRef& service) {
    if (service && Dnssd().ready)
        Dnssd().deallocate(service);
    service = nullptr;
}

DNSServiceErrorType ProcessResult(DNSServiceRef service) {
    // A missing library gives an error code here and -1 in SocketOf, so neither calls through a
    // null pointer.
    return Dnssd().ready ? Dnssd().processResult(service) : BonjourClient::kLibraryMissing;
}

int SocketOf(DNSServiceRef service) {
    return Dnssd().ready ? Dnssd().socketOf(service) : -1;
}

}  // namespace

bool BonjourClient::LibraryReady() {
    return Dnssd().ready;
}

// Builds the key of m_services, so an add and a later removal must produce the same text. Name "A
// B", type "_x._tcp." and domain "local." give "A\032B._x._tcp.local."; no dot is put between type
// and domain, so the type has to bring its own. Null parts count as empty.
std::string BonjourClient::FullName(const char* name, const char* type, const char* domain) {
    std::string full;
    for (const char* c = name ? name : ""; *c; ++c) {
        if (*c == ' ')
            full += "\\032";
        else
            full += *c;
    }
    return full + "." + (type ? type : "") + (domain ? domain : "");
}

bool BonjourClient::Register(const std::string& name, const std::string& serviceType, uint16_t port) {
    // One registration at a time: a second call fails and leaves the first running until Stop
    // releases it.
    if (m_registerRef)
        return false;
    // The library expects the port in network byte order, so 6881 (0x1AE1) is passed as 0xE11A on
    // a little-endian machine. ResolveReply converts back.
    const DNSServiceErrorType error =
        Dnssd().ready ? Dnssd().registerService(&m_registerRef, 0, 0, name.c_str(), serviceType.c_str(), nullptr,
                                                nullptr, htons(port), 0, nullptr, &RegisterReply, this)
                      : kLibraryMissing;
    if (!m_registerRef || error != kDNSServiceErr_NoError)
        return false;
    m_requestedName = name;
    m_registered = 1;
    return true;
}

bool BonjourClient::Browse(const std::string& serviceType) {
    // Releases an earlier browse first, as its reference would otherwise be overwritten and lost.
    // Records already found stay in m_services.
    Deallocate(m_browseRef);
    const DNSServiceErrorType error =
        Dnssd().ready ? Dnssd().browse(&m_browseRef, 0, 0, serviceType.c_str(), nullptr, &BrowseReply, this)
                      : kLibraryMissing;
    return m_browseRef && error == kDNSServiceErr_NoError;
}

bool BonjourClient::ProcessPending() {
    DNSServiceRef references[] = {m_registerRef, m_browseRef, m_resolveRef};
    fd_set readable;
    FD_ZERO(&readable);
    for (DNSServiceRef reference : references) {
        const int fd = reference ? SocketOf(reference) : -1;
        // A Winsock fd_set is a counted array of sockets, so the count is checked before adding
        // one. References that are closed or have no socket are left out.
        if (fd >= 0 && readable.fd_count < kMostSockets)
            FD_SET(SOCKET(fd), &readable);
    }
    // Winsock's select fails when it is given no socket at all, so having nothing open is answered
    // here as success.
    if (readable.fd_count == 0)
        return true;
    // A zero timeout makes select a poll, so this call never waits for network traffic.
    const timeval now = {0, 0};
    const int ready = select(0, &readable, nullptr, nullptr, &now);
    if (ready == 0)
        return true;
    // An interrupted select is not treated as a failure; it skips the replies of this round but
    // may still start a resolve.
    if (ready == SOCKET_ERROR && WSAGetLastError() != WSAEINTR)
        return false;
    if (ready > 0) {
        for (DNSServiceRef reference : references) {
            if (reference && FD_ISSET(SOCKET(SocketOf(reference)), &readable)) {
                if (ProcessResult(reference) != kDNSServiceErr_NoError)
                    return false;
                // At most one reference is served per call, in the order register, browse,
                // resolve. Others that are readable stay so and are picked up by later calls.
                break;
            }
        }
    }
    // Comes after the replies, so a record just added by a browse reply, or a slot just freed by a
    // resolve reply, is used in the same call.
    if (!m_resolving)
        StartNextResolve();
    return true;
}

void BonjourClient::StartNextResolve() {
    // Returns after the first resolve that starts, since there is only one m_resolveRef and one
    // m_resolvingName to match the answer with. A record whose resolve cannot start is marked
    // failed and passed over from then on, and the loop tries the next.
    for (auto& [fullName, record] : m_services) {
        if (record.resolveStarted || record.resolveFailed)
            continue;
        // The previous resolve keeps its reference after answering, so it is released only here or
        // in Stop.
        Deallocate(m_resolveRef);
        const DNSServiceErrorType error =
            Dnssd().ready ? Dnssd().resolve(&m_resolveRef, 0, 0, record.name.c_str(), record.type.c_str(),
                                            record.domain.c_str(), &ResolveReply, this)
                          : kLibraryMissing;
        if (m_resolveRef && error == kDNSServiceErr_NoError) {
            m_resolving = 1;
            record.resolveStarted = 1;
            m_resolvingName = fullName;
            return;
        }
        record.resolveFailed = 1;
    }
}

void BonjourClient::Stop() {
    // The references go first, which ends the library's replies, and only then is the state they
    // write to cleared. Peers still known are dropped without a call to the peer callback.
    Deallocate(m_registerRef);
    Deallocate(m_browseRef);
    Deallocate(m_resolveRef);
    m_registeredName.clear();
    m_requestedName.clear();
    m_services.clear();
    m_registered = 0;
    m_resolving = 0;
}

void DNSSD_API BonjourClient::RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                                            const char* type, const char* domain, void* context) {
    if (error == kDNSServiceErr_NoError)
        static_cast<BonjourClient*>(context)->m_registeredName = FullName(name, type, domain);
}

void DNSSD_API BonjourClient::BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                                          const char* name, const char* type, const char* domain, void* context) {
    if (error != kDNSServiceErr_NoError)
        return;
    BonjourClient* client = static_cast<BonjourClient*>(context);
    const std::string fullName = FullName(name, type, domain);
    if (flags & kFlagAdd) {
        ServiceRecord record;
        record.name = name ? name : "";
        record.type = type ? type : "";
        record.domain = domain ? domain : "";
        // The peer is not reported yet, as host and port are unknown until ResolveReply. A
        // repeated add replaces the record with a fresh one and drops what was resolved before.
        client->m_services[fullName] = record;
        return;
    }
    auto found = client->m_services.find(fullName);
    if (found == client->m_services.end())
        return;
    // The callback runs before the erase because it is handed the strings of the record itself.
    if (client->m_peerCallback && !client->IsOwn(fullName, found->second.name))
        client->m_peerCallback(found->second.name, found->second.host, found->second.port, false,
                               client->m_callbackContext);
    client->m_services.erase(found);
}

void DNSSD_API BonjourClient::ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                           const char*, const char* host, uint16_t port, uint16_t, const unsigned char*,
                                           void* context) {
    BonjourClient* client = static_cast<BonjourClient*>(context);
    // Cleared before any early return, so a failed or empty answer still lets ProcessPending go on
    // to the next record.
    client->m_resolving = 0;
    // An answer without a host names no peer to connect to.
    if (error != kDNSServiceErr_NoError || !host || !*host)
        return;
    // The reply belongs to the record whose resolve is outstanding; the library's own spelling of
    // the full name may escape more than ours does.
    auto found = client->m_services.find(client->m_resolvingName);
    // The service may have been removed while its resolve was under way; the answer is then
    // dropped.
    if (found == client->m_services.end())
        return;
    ServiceRecord& record = found->second;
    record.host = host;
    record.port = ntohs(port);
    // Matters when a repeated add replaced the record during the resolve: the fresh record has
    // lost the mark and would be resolved a second time.
    record.resolveStarted = 1;
    if (client->m_peerCallback && !client->IsOwn(found->first, record.name))
        client->m_peerCallback(record.name, record.host, record.port, true, client->m_callbackContext);
}
