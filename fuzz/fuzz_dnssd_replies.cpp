// Arbitrary bytes as what the DNS-SD service answers: a stand-in "dnssd.dll" delivers, for each
// step of the input, one reply to the registration, the browse or a resolve (names, hosts,
// ports, flags and errors from the input; some browse names in the form of our own instances),
// and local peer discovery takes them into the peer queue. Nothing may crash, leak or hang.
#include <dns_sd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "Glue/LocalPeerDiscovery.h"
#include "Platform/Core/Library.h"
#include "Platform/Net/Winsock.h"
#include "System/Net/Net.h"
#include "fuzz/FuzzInput.h"

struct _DNSServiceRef_t {
    int kind;  // 0 registration, 1 browse, 2 resolve
    void* callback;
    void* context;
};

namespace {

Fuzz::Input* g_input = nullptr;
int g_wanted = -1;  // the reference whose socket is readable for this step
SOCKET g_readable = INVALID_SOCKET;
SOCKET g_silent = INVALID_SOCKET;

// A connected pair's far end with a byte waiting (always readable), and one with none.
void MakeSockets() {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = Net::kLoopbackAddress;
    int length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    SOCKET near[2];
    SOCKET* far[2] = {&g_readable, &g_silent};
    for (int i = 0; i < 2; ++i) {
        near[i] = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (connect(near[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            std::abort();
        *far[i] = accept(listener, nullptr, nullptr);
    }
    if (send(near[0], "x", 1, 0) != 1)
        std::abort();
    (void)closesocket(listener);  // the pairs stay for the run
}

std::string Text() {
    std::string text;
    for (uint8_t c = g_input->Byte(); c != 0; c = g_input->Byte())
        text += char(c);
    return text;
}

DNSServiceRef Make(int kind, void* callback, void* context) {
    return new _DNSServiceRef_t{kind, callback, context};
}

DNSServiceErrorType Refused() {
    return g_input->Byte() == 0xFF ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSSD_API Register(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char*, const char*,
                                       const char*, const char*, uint16_t, uint16_t, const void*,
                                       DNSServiceRegisterReply callback, void* context) {
    *ref = Make(0, reinterpret_cast<void*>(callback), context);
    return Refused();
}

DNSServiceErrorType DNSSD_API Browse(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char*, const char*,
                                     DNSServiceBrowseReply callback, void* context) {
    *ref = Make(1, reinterpret_cast<void*>(callback), context);
    return Refused();
}

DNSServiceErrorType DNSSD_API Resolve(DNSServiceRef* ref, DNSServiceFlags, uint32_t, const char*, const char*,
                                      const char*, DNSServiceResolveReply callback, void* context) {
    *ref = Make(2, reinterpret_cast<void*>(callback), context);
    return Refused();
}

int DNSSD_API SockFD(DNSServiceRef ref) {
    return int(ref->kind == g_wanted ? g_readable : g_silent);
}

DNSServiceErrorType DNSSD_API ProcessResult(DNSServiceRef ref) {
    const uint8_t step = g_input->Byte();
    const DNSServiceErrorType error = (step & 0x80) ? kDNSServiceErr_NoSuchName : kDNSServiceErr_NoError;
    const DNSServiceFlags flags = (step & 0x40) ? kDNSServiceFlagsAdd : 0;
    if (ref->kind == 0) {
        const std::string name = Text();
        reinterpret_cast<DNSServiceRegisterReply>(ref->callback)(ref, flags, error, name.c_str(), "_hxdn._tcp.",
                                                                 "local.", ref->context);
    } else if (ref->kind == 1) {
        // Half the names are of our form, with a peer id from the input.
        const std::string name =
            (step & 0x20) ? LocalPeerDiscovery::InstanceName(g_input->Uint16() | g_input->Uint16() << 16, Text()) : Text();
        reinterpret_cast<DNSServiceBrowseReply>(ref->callback)(ref, flags, 0, error, name.c_str(), "_hxdn._tcp.",
                                                               "local.", ref->context);
    } else {
        const std::string fullName = Text(), host = Text();
        const uint16_t port = uint16_t(g_input->Uint16());
        reinterpret_cast<DNSServiceResolveReply>(ref->callback)(ref, flags, 0, error, fullName.c_str(), host.c_str(),
                                                                port, 0, nullptr, ref->context);
    }
    return (step & 0x10) ? kDNSServiceErr_Unknown : kDNSServiceErr_NoError;
}

void DNSSD_API Deallocate(DNSServiceRef ref) {
    delete ref;
}

void Install() {
    Net::Startup();
    MakeSockets();
    (void)LoadLibraryA("dnssd.dll");  // the real exports come in at the first look: ours replace them
    const Platform::LibraryExport exports[] = {
        {"DNSServiceRefDeallocate", reinterpret_cast<FARPROC>(&Deallocate)},
        {"DNSServiceRegister", reinterpret_cast<FARPROC>(&Register)},
        {"DNSServiceBrowse", reinterpret_cast<FARPROC>(&Browse)},
        {"DNSServiceResolve", reinterpret_cast<FARPROC>(&Resolve)},
        {"DNSServiceProcessResult", reinterpret_cast<FARPROC>(&ProcessResult)},
        {"DNSServiceRefSockFD", reinterpret_cast<FARPROC>(&SockFD)},
    };
    Platform::RegisterLibrary("dnssd.dll", exports, sizeof(exports) / sizeof(exports[0]));
}

void Enqueue(const std::string&, uint32_t, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (Install(), true);
    (void)installed;
    Fuzz::Input input(data, size);
    g_input = &input;
    LocalPeerDiscovery::Hooks hooks;
    hooks.enqueue = Enqueue;
    LocalPeerDiscovery discovery(hooks);
    const std::string peerId = "-HX0102-" + std::string(12, 'q');
    if (discovery.RegisterLocalPeer(0x12345678, peerId, 6881, false, nullptr)) {
        discovery.StartBrowsing();
        for (int step = 0; step < 32 && size > 0; ++step) {
            g_wanted = input.Byte() % 3;
            (void)discovery.ProcessPending();  // the engine may ignore a false
        }
        (void)discovery.IsPeerByDNSSD(peerId);
    }
    discovery.Stop();
    g_input = nullptr;
    return 0;
}
