#include "Glue/UpnpLibraryClient.h"

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/miniwget.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnpreplyparse.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <strings.h>

#include "Glue/DownloaderUtil.h"
#include "System/Thread/Thread.h"

// What one discovery found; shared by the client and the exchanges still using it.
struct UpnpGateway {
    UPNPDev* devices = nullptr;
    UPNPUrls urls{};
    IGDdatas data{};
    int igd = 0;  // UPNP_GetValidIGD's answer; the URLs are set unless it is 0
    char lanAddress[64] = {};
    UpnpLibraryClient::DeviceTexts device;

    UpnpGateway() = default;
    UpnpGateway(const UpnpGateway&) = delete;
    UpnpGateway& operator=(const UpnpGateway&) = delete;
    ~UpnpGateway() {
        if (igd != 0)
            FreeUPNPUrls(&urls);
        freeUPNPDevlist(devices);
    }
    bool HasControl() const { return igd != 0 && urls.controlURL && urls.controlURL[0]; }
};

namespace {

constexpr int kDiscoveryDelayMs = 5000;
constexpr auto kCancelLook = std::chrono::milliseconds(100);
constexpr int kNoSuchEntry = 714;

// Exchanges whose caller gave up on them and that still run.
struct Abandoned {
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
};

Abandoned& Outstanding() {
    static Abandoned* abandoned = new Abandoned;  // never freed: workers may outlive static destructors
    return *abandoned;
}

struct Exchange {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    std::function<void()> work;
};

uint32_t ExchangeMain(void* argument) {
    std::shared_ptr<Exchange>* held = static_cast<std::shared_ptr<Exchange>*>(argument);
    std::shared_ptr<Exchange> exchange = *held;
    delete held;
    exchange->work();
    bool abandoned;
    {
        std::lock_guard<std::mutex> hold(exchange->lock);
        exchange->finished = true;
        abandoned = exchange->abandoned;
        exchange->done.notify_all();
    }
    if (abandoned) {
        Abandoned& outstanding = Outstanding();
        std::lock_guard<std::mutex> hold(outstanding.lock);
        --outstanding.running;
        outstanding.changed.notify_all();
    }
    return 0;
}

// Runs work on a worker; false when the cancel flag rose first or no worker started. The work
// must own (by value or shared pointer) everything it touches.
bool RunExchange(std::function<void()> work, const UpnpLibraryClient::CancelFlag& cancel) {
    if (cancel.load())
        return false;
    auto exchange = std::make_shared<Exchange>();
    exchange->work = std::move(work);
    auto* held = new std::shared_ptr<Exchange>(exchange);
    if (!Thread::CreateSimple(&ExchangeMain, held, "UPnP exchange")) {
        delete held;
        return false;
    }
    std::unique_lock<std::mutex> hold(exchange->lock);
    while (!exchange->finished) {
        if (cancel.load()) {
            exchange->abandoned = true;
            Abandoned& outstanding = Outstanding();
            std::lock_guard<std::mutex> count(outstanding.lock);
            ++outstanding.running;
            return false;
        }
        exchange->done.wait_for(hold, kCancelLook);
    }
    return true;
}

bool ProtocolText(const char* text, std::string& protocol) {
    if (!text)
        return false;
    for (const char* name : {"TCP", "UDP"}) {
        if (strncasecmp(text, name, 3) == 0 && (text[3] == '\0' || text[3] == ' ')) {
            protocol = name;
            return true;
        }
    }
    return false;
}

// The text of the first element of that name in the description, or empty.
std::string ElementText(const std::string& xml, const char* name) {
    const std::string open = std::string("<") + name + ">";
    const size_t start = xml.find(open);
    if (start == std::string::npos)
        return std::string();
    const size_t end = xml.find("</", start + open.size());
    return end == std::string::npos ? std::string() : xml.substr(start + open.size(), end - start - open.size());
}

void ReadDeviceTexts(UpnpGateway& gateway) {
    const char* url = gateway.urls.rootdescURL;
    if (!url)
        return;
    gateway.device.url = url;
    int size = 0;
    int status = 0;
    char* description =
        static_cast<char*>(miniwget(url, &size, gateway.devices ? gateway.devices->scope_id : 0, &status));
    if (!description)
        return;
    const std::string xml(description, size > 0 ? size_t(size) : 0);
    free(description);
    gateway.device.manufacturer = ElementText(xml, "manufacturer");
    gateway.device.modelName = ElementText(xml, "modelName");
    gateway.device.modelNumber = ElementText(xml, "modelNumber");
}

struct EntryAnswer {
    int code = -1;
    std::string client;
    std::string enabled;
    std::string description;
};

EntryAnswer AskEntry(const UpnpGateway& gateway, const std::string& port, const std::string& protocol) {
    EntryAnswer answer;
    char client[64] = {};
    char internalPort[16] = {};
    char description[96] = {};
    char enabled[8] = {};
    char lease[24] = {};
    answer.code =
        UPNP_GetSpecificPortMappingEntry(gateway.urls.controlURL, gateway.data.first.servicetype, port.c_str(),
                                         protocol.c_str(), nullptr, client, internalPort, description, enabled, lease);
    answer.client = client;
    answer.enabled = enabled;
    answer.description = description;
    return answer;
}

// AddPortMapping with the enabled state asked for (the library's own call always enables).
int AddEntry(const UpnpGateway& gateway, const std::string& port, const std::string& protocol,
             const std::string& client, const std::string& description, bool enable) {
    UPNParg arguments[] = {{"NewRemoteHost", ""},
                           {"NewExternalPort", port.c_str()},
                           {"NewProtocol", protocol.c_str()},
                           {"NewInternalPort", port.c_str()},
                           {"NewInternalClient", client.c_str()},
                           {"NewEnabled", enable ? "1" : "0"},
                           {"NewPortMappingDescription", description.c_str()},
                           {"NewLeaseDuration", "0"},
                           {nullptr, nullptr}};
    int size = 0;
    char* reply = simpleUPnPcommand(-1, gateway.urls.controlURL, gateway.data.first.servicetype, "AddPortMapping",
                                    arguments, &size);
    if (!reply)
        return UPNPCOMMAND_HTTP_ERROR;
    NameValueParserData parsed;
    ParseNameValue(reply, size, &parsed);
    free(reply);
    const char* error = GetValueFromNameValueList(&parsed, "errorCode");
    const int code = error ? std::atoi(error) : UPNPCOMMAND_SUCCESS;
    ClearNameValueList(&parsed);
    return code == 0 && error ? UPNPCOMMAND_UNKNOWN_ERROR : code;
}

}  // namespace

UpnpLibraryClient::UpnpLibraryClient() = default;
UpnpLibraryClient::~UpnpLibraryClient() = default;

bool UpnpLibraryClient::Discover(uint8_t& valid, const CancelFlag& cancel) {
    valid = 0;
    m_gateway.reset();
    m_localAddress.clear();
    m_device = DeviceTexts();
    auto found = std::make_shared<UpnpGateway>();
    const bool answered = RunExchange(
        [found] {
            int error = 0;
            found->devices = upnpDiscover(kDiscoveryDelayMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
            if (!found->devices)
                return;
            found->igd = UPNP_GetValidIGD(found->devices, &found->urls, &found->data, found->lanAddress,
                                          sizeof found->lanAddress);
            if (found->HasControl())
                ReadDeviceTexts(*found);
        },
        cancel);
    if (!answered || !found->HasControl())
        return false;
    valid = found->igd == 1 ? 1 : 0;
    m_localAddress = found->lanAddress;
    m_device = found->device;
    m_gateway = found;
    return true;
}

bool UpnpLibraryClient::Ready(bool rediscover, const CancelFlag& cancel) {
    if (!m_gateway || rediscover) {
        uint8_t valid = 0;
        (void)Discover(valid, cancel);  // the gateway is what counts
    }
    return m_gateway && m_gateway->HasControl();
}

bool UpnpLibraryClient::Ask(uint32_t port, const char* protocol, bool rediscover, const CancelFlag& cancel,
                            const Request& request, int& code) {
    std::string name;
    if (!ProtocolText(protocol, name) || !Ready(rediscover, cancel))
        return false;
    auto answer = std::make_shared<int>(UPNPCOMMAND_UNKNOWN_ERROR);
    std::shared_ptr<const UpnpGateway> gateway = m_gateway;
    const std::string portText = Downloader::FormatInt(port);
    if (!RunExchange([gateway, answer, portText, name, request] { *answer = request(*gateway, portText, name); },
                     cancel))
        return false;
    code = *answer;
    return true;
}

bool UpnpLibraryClient::GetSpecificPortMapping(uint32_t port, const char* protocol, Entry& entry, bool rediscover,
                                               const CancelFlag& cancel) {
    entry = Entry();
    auto answer = std::make_shared<EntryAnswer>();
    int code = UPNPCOMMAND_UNKNOWN_ERROR;
    const Request ask = [answer](const UpnpGateway& gateway, const std::string& portText, const std::string& name) {
        *answer = AskEntry(gateway, portText, name);
        return answer->code;
    };
    if (!Ask(port, protocol, rediscover, cancel, ask, code))
        return false;
    if (code == kNoSuchEntry)
        return true;
    if (code != UPNPCOMMAND_SUCCESS)
        return false;
    entry.exists = answer->client.empty() ? 0 : 1;
    entry.enabled = answer->enabled != "0" ? 1 : 0;
    entry.client = answer->client;
    entry.description = answer->description;
    return true;
}

bool UpnpLibraryClient::AddPortMapping(const std::string& client, uint32_t port, const char* protocol,
                                       const std::string& description, bool enable, bool rediscover,
                                       const CancelFlag& cancel) {
    int code = UPNPCOMMAND_UNKNOWN_ERROR;
    const Request add = [client, description, enable](const UpnpGateway& gateway, const std::string& portText,
                                                      const std::string& name) {
        return AddEntry(gateway, portText, name, client, description, enable);
    };
    if (!Ask(port, protocol, rediscover, cancel, add, code) || code != UPNPCOMMAND_SUCCESS)
        return false;
    Entry entry;
    return GetSpecificPortMapping(port, protocol, entry, false, cancel) && entry.exists &&
           entry.enabled == (enable ? 1 : 0);
}

bool UpnpLibraryClient::DeletePortMapping(uint32_t port, const char* protocol, bool rediscover,
                                          const CancelFlag& cancel) {
    int code = UPNPCOMMAND_UNKNOWN_ERROR;
    const Request remove = [](const UpnpGateway& gateway, const std::string& portText, const std::string& name) {
        return UPNP_DeletePortMapping(gateway.urls.controlURL, gateway.data.first.servicetype, portText.c_str(),
                                      name.c_str(), nullptr);
    };
    return Ask(port, protocol, rediscover, cancel, remove, code) && code == UPNPCOMMAND_SUCCESS;
}

bool UpnpLibraryClient::WaitForAbandonedExchanges(uint32_t timeoutMs) {
    Abandoned& outstanding = Outstanding();
    std::unique_lock<std::mutex> hold(outstanding.lock);
    return outstanding.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                        [&] { return outstanding.running == 0; });
}
