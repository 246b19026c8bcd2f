#pragma once
// One engine's client of the DNS-SD service ("dnssd.dll", loaded once per process on first use):
// it registers the engine's own instance, browses for the instances of a service type and
// resolves them one at a time to a host and port, reporting each one found or gone through the
// peer callback; its own instance never. Without the library, or with one of its six functions
// missing, every call fails with -65545 and nothing is registered or browsed.
//
// Everything runs on the caller's thread: the replies run inside ProcessPending.
#include <cstdint>
#include <map>
#include <string>

#include <dns_sd.h>

class BonjourClient {
public:
    using PeerCallback = void (*)(const std::string& name, const std::string& host, uint16_t port, bool added,
                                  void* context);

    // The result of every DNS-SD call while the library is not there.
    static constexpr DNSServiceErrorType kLibraryMissing = -65545;

    // An instance seen while browsing.
    struct ServiceRecord {
        std::string name;
        std::string type;
        std::string domain;
        uint8_t resolveStarted = 0;
        uint8_t resolveFailed = 0;
        std::string host;
        uint16_t port = 0;  // host order
    };

    BonjourClient() = default;
    ~BonjourClient() { Stop(); }
    BonjourClient(const BonjourClient&) = delete;
    BonjourClient& operator=(const BonjourClient&) = delete;

    // The library loaded with all six functions.
    static bool LibraryReady();
    // "name.type.domain" with each blank of the name written "\032".
    static std::string FullName(const char* name, const char* type, const char* domain);

    // False when a registration is under way already or the service refused it.
    bool Register(const std::string& name, const std::string& serviceType, uint16_t port);
    bool Browse(const std::string& serviceType);
    // Handles what the service has sent (at most one reference's results per call) and starts
    // the next resolve; false when processing failed or the wait for the service's sockets did.
    bool ProcessPending();
    // Releases every reference and forgets every instance.
    void Stop();

    void SetPeerCallback(PeerCallback callback, void* context) {
        m_peerCallback = callback;
        m_callbackContext = context;
    }
    bool Registered() const { return m_registered != 0; }
    const std::string& RegisteredName() const { return m_registeredName; }
    const std::map<std::string, ServiceRecord>& Services() const { return m_services; }

private:
    static void DNSSD_API RegisterReply(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char* name,
                                        const char* type, const char* domain, void* context);
    static void DNSSD_API BrowseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType error,
                                      const char* name, const char* type, const char* domain, void* context);
    static void DNSSD_API ResolveReply(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error,
                                       const char* fullName, const char* host, uint16_t port, uint16_t,
                                       const unsigned char*, void* context);
    void StartNextResolve();
    // Our own service, by the name the daemon confirmed or, before its reply comes, the one asked for.
    bool IsOwn(const std::string& fullName, const std::string& name) const {
        return fullName == m_registeredName || (!m_requestedName.empty() && name == m_requestedName);
    }

    std::map<std::string, ServiceRecord> m_services;
    DNSServiceRef m_registerRef = nullptr;
    DNSServiceRef m_browseRef = nullptr;
    DNSServiceRef m_resolveRef = nullptr;
    std::string m_registeredName;
    std::string m_requestedName;
    std::string m_resolvingName;  // the full name of the record being resolved
    uint8_t m_registered = 0;
    uint8_t m_resolving = 0;
    PeerCallback m_peerCallback = nullptr;
    void* m_callbackContext = nullptr;
};
