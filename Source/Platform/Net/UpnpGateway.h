#pragma once
// An Internet gateway's port mapping service through the miniupnpc library, one blocking
// exchange per call: discovery, the device's own description, and the entries of its port
// mapping table. Both ways of mapping a port use it: the Windows UPnP NAT objects (UpnpNat.h)
// and the downloader's UPnP library client, which runs each call on a worker it can abandon.
// Ports and protocols ("TCP", "UDP") are texts as the service takes them; results are the
// library's codes (0 success, a UPnP error code, or a negative library error).
#include <memory>
#include <string>

namespace Platform {

struct UpnpGatewayTexts {
    std::string manufacturer;
    std::string modelName;
    std::string modelNumber;
    std::string url;  // the root description
};

// A gateway's entry for one external port.
struct UpnpEntry {
    int code = -1;
    std::string externalPort;
    std::string protocol;
    std::string client;
    std::string internalPort;
    std::string description;
    std::string enabled;
};

// The texts of a device's root description; the url is left empty.
UpnpGatewayTexts ParseGatewayDescription(const std::string& xml);
// The result of a command's reply: 0, its errorCode, or UPNPCOMMAND_UNKNOWN_ERROR for an
// errorCode of 0.
int UpnpReplyResult(const char* reply, int size);

class UpnpGateway {
public:
    // Searches the network for delayMs; null when no device with a connection service answered.
    static std::shared_ptr<UpnpGateway> Discover(int delayMs);
    ~UpnpGateway();
    UpnpGateway(const UpnpGateway&) = delete;
    UpnpGateway& operator=(const UpnpGateway&) = delete;

    // The gateway says it is connected to the Internet.
    bool Connected() const { return m_igd == 1; }
    // This machine's address on the gateway's network.
    const std::string& LocalAddress() const { return m_localAddress; }
    const UpnpGatewayTexts& Texts() const { return m_texts; }

    UpnpEntry Entry(const std::string& port, const std::string& protocol) const;
    // The index-th entry of the table; code 713 past its end.
    UpnpEntry EntryAt(int index) const;
    int Add(const std::string& port, const std::string& protocol, const std::string& client,
            const std::string& description, bool enabled) const;
    int Remove(const std::string& port, const std::string& protocol) const;

private:
    struct Library;
    UpnpGateway();

    std::unique_ptr<Library> m_library;
    int m_igd = 0;
    std::string m_localAddress;
    UpnpGatewayTexts m_texts;
};

// UPnP error codes the callers tell apart.
constexpr int kUpnpNoSuchEntry = 714;
constexpr int kUpnpIndexPastEnd = 713;

}  // namespace Platform
