#pragma once
// Port mapping on the Internet gateway through the miniupnpc library. Every exchange runs on a
// worker of its own while the caller looks at the cancel flag every 100 ms: a raised flag ends
// the call with false at once, and the worker, which owns everything it touches, finishes the
// abandoned exchange alone and throws its answer away. The client's next exchange starts only
// once that one has ended, so its requests reach the gateway in the order they were asked.
//
// Protocols are "TCP" or "UDP" in any letter case, followed by the end or a blank; anything else
// fails without a request.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Platform {
class UpnpGateway;
}

class UpnpLibraryClient {
public:
    using CancelFlag = std::atomic<uint8_t>;

    // What the gateway's root description says of the gateway, and where it is.
    struct DeviceTexts {
        std::string manufacturer;
        std::string modelName;
        std::string modelNumber;
        std::string url;
    };

    // A gateway's entry for one external port.
    struct Entry {
        uint8_t exists = 0;
        uint8_t enabled = 0;
        std::string client;
        std::string description;
    };

    UpnpLibraryClient();
    ~UpnpLibraryClient();
    UpnpLibraryClient(const UpnpLibraryClient&) = delete;
    UpnpLibraryClient& operator=(const UpnpLibraryClient&) = delete;

    // Forgets the earlier gateway, then searches for one for 5 s. True when a gateway with a
    // control address was found; valid is 1 only when it reports itself connected.
    bool Discover(uint8_t& valid, const CancelFlag& cancel);
    // The gateway's entry for the external port: exists when it names an internal client, enabled
    // unless its enabled text is "0". An absent entry is an answer (exists 0), not a failure.
    // Discovers first when nothing was discovered or when rediscover is set.
    bool GetSpecificPortMapping(uint32_t port, const char* protocol, Entry& entry, bool rediscover,
                                const CancelFlag& cancel);
    // Maps the port (external = internal) to the client address and reads the entry back.
    bool AddPortMapping(const std::string& client, uint32_t port, const char* protocol, const std::string& description,
                        bool enable, bool rediscover, const CancelFlag& cancel);
    bool DeletePortMapping(uint32_t port, const char* protocol, bool rediscover, const CancelFlag& cancel);

    // The address of this machine on the gateway's network, as discovery found it.
    const std::string& LocalAddress() const { return m_localAddress; }
    const DeviceTexts& Device() const { return m_device; }

    // Blocks until every abandoned exchange of the process has ended, at most timeoutMs; true
    // when none is left.
    static bool WaitForAbandonedExchanges(uint32_t timeoutMs);

    // One exchange's state, shared with its worker.
    struct Exchange;

private:
    // Runs work on a worker once the client's abandoned exchange has ended; false when the
    // cancel flag rose first or no worker started. The work must own (by value or shared
    // pointer) everything it touches.
    bool RunExchange(std::function<void()> work, const CancelFlag& cancel);

    // One request on the gateway's connection service: port and protocol as texts; its answer
    // is the library's code.
    using Request =
        std::function<int(const Platform::UpnpGateway&, const std::string& port, const std::string& protocol)>;

    bool Ready(bool rediscover, const CancelFlag& cancel);
    // False when the request could not be asked or was abandoned; else its code.
    bool Ask(uint32_t port, const char* protocol, bool rediscover, const CancelFlag& cancel, const Request& request,
             int& code);

    std::shared_ptr<Exchange> m_abandoned;  // the last exchange given up on, until it has ended
    std::shared_ptr<const Platform::UpnpGateway> m_gateway;
    std::string m_localAddress;
    DeviceTexts m_device;
};
