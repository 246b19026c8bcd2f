/*
 * Runs gateway discovery and mapping requests on worker threads, so that a slow exchange does not
 * hold up a caller who cancels. The port operations go through Ask, which finds a gateway if
 * needed and passes one request to RunExchange; Discover uses RunExchange directly. Answers come
 * back through shared slots that the caller reads only after the worker has finished. A client's
 * own fields are touched without a lock, so one client serves one thread at a time, while the
 * count of abandoned exchanges is shared by the process.
 */
#include "Glue/UpnpLibraryClient.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <strings.h>

#include "Glue/DownloaderUtil.h"
#include "Platform/Net/UpnpGateway.h"
#include "System/Thread/Thread.h"

namespace {

constexpr int kDiscoveryDelayMs = 5000;
constexpr auto kCancelLook = std::chrono::milliseconds(100);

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

}  // namespace

// The lock guards finished and abandoned. work is set before the thread starts and needs no lock.
struct UpnpLibraryClient::Exchange {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    std::function<void()> work;
};

namespace {

using Exchange = UpnpLibraryClient::Exchange;

// The argument is a heap-allocated shared pointer, which this thread takes over and deletes; its
// own copy keeps the exchange alive after the caller has gone.
uint32_t ExchangeMain(void* argument) {
    std::shared_ptr<Exchange>* held = static_cast<std::shared_ptr<Exchange>*>(argument);
    std::shared_ptr<Exchange> exchange = *held;
    delete held;
    exchange->work();
    bool abandoned;
    {
        // Setting finished and reading abandoned under one lock leaves two outcomes: the caller
        // finds the exchange finished, or the worker sees it abandoned and takes it off the count.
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

// Waits, with the exchange's lock held, until it has finished; false when the cancel flag rose
// first.
bool AwaitFinished(Exchange& exchange, std::unique_lock<std::mutex>& hold,
                   const UpnpLibraryClient::CancelFlag& cancel) {
    while (!exchange.finished) {
        // A finished exchange wins over a raised flag, since finished is tested first. Raising the
        // flag notifies nobody, hence the timed wait below.
        if (cancel.load())
            return false;
        exchange.done.wait_for(hold, kCancelLook);
    }
    return true;
}

bool ProtocolText(const char* text, std::string& protocol) {
    if (!text)
        return false;
    for (const char* name : {"TCP", "UDP"}) {
        // text[3] is read only after three letters matched, so shorter texts are not overrun. "udp
        // x" gives UDP, "TCPX" fails.
        if (strncasecmp(text, name, 3) == 0 && (text[3] == '\0' || text[3] == ' ')) {
            protocol = name;
            return true;
        }
    }
    return false;
}

}  // namespace

UpnpLibraryClient::UpnpLibraryClient() = default;
UpnpLibraryClient::~UpnpLibraryClient() = default;

bool UpnpLibraryClient::RunExchange(std::function<void()> work, const CancelFlag& cancel) {
    if (m_abandoned) {
        // Not yet sent, perhaps: a delete that went first would leave the add's mapping behind.
        std::unique_lock<std::mutex> hold(m_abandoned->lock);
        if (!AwaitFinished(*m_abandoned, hold, cancel))
            return false;
        // Unlocked before the reset, which may drop the last reference and destroy the mutex.
        hold.unlock();
        m_abandoned.reset();
    }
    if (cancel.load())
        return false;
    auto exchange = std::make_shared<Exchange>();
    exchange->work = std::move(work);
    auto* held = new std::shared_ptr<Exchange>(exchange);
    if (!Thread::CreateSimple(&ExchangeMain, held, "UPnP exchange")) {
        // No worker took the pointer over, so it is freed here.
        delete held;
        return false;
    }
    std::unique_lock<std::mutex> hold(exchange->lock);
    if (AwaitFinished(*exchange, hold, cancel))
        return true;
    // The exchange's lock stays held until the count has gone up, so the worker cannot see
    // abandoned and count down first. The order is exchange lock, then outstanding lock; the
    // worker never holds both.
    exchange->abandoned = true;
    m_abandoned = exchange;
    Abandoned& outstanding = Outstanding();
    std::lock_guard<std::mutex> count(outstanding.lock);
    ++outstanding.running;
    return false;
}

bool UpnpLibraryClient::Discover(uint8_t& valid, const CancelFlag& cancel) {
    valid = 0;
    // Cleared before the search, so a failed or cancelled one leaves no gateway and Ready returns
    // false.
    m_gateway.reset();
    m_localAddress.clear();
    m_device = DeviceTexts();
    // The worker fills this shared slot instead of a member, so an abandoned search can finish
    // late without touching the client.
    auto found = std::make_shared<std::shared_ptr<Platform::UpnpGateway>>();
    if (!RunExchange([found] { *found = Platform::UpnpGateway::Discover(kDiscoveryDelayMs); }, cancel) || !*found)
        return false;
    const Platform::UpnpGateway& gateway = **found;
    valid = gateway.Connected() ? 1 : 0;
    m_localAddress = gateway.LocalAddress();
    m_device = {gateway.Texts().manufacturer, gateway.Texts().modelName, gateway.Texts().modelNumber,
                gateway.Texts().url};
    m_gateway = *found;
    return true;
}

bool UpnpLibraryClient::Ready(bool rediscover, const CancelFlag& cancel) {
    if (!m_gateway || rediscover) {
        uint8_t valid = 0;
        (void)Discover(valid, cancel);  // the gateway is what counts
    }
    return m_gateway != nullptr;
}

bool UpnpLibraryClient::Ask(uint32_t port, const char* protocol, bool rediscover, const CancelFlag& cancel,
                            const Request& request, int& code) {
    std::string name;
    // The protocol is checked first, so a bad one costs no discovery.
    if (!ProtocolText(protocol, name) || !Ready(rediscover, cancel))
        return false;
    auto answer = std::make_shared<int>(-1);
    // The worker's own reference keeps the gateway alive when a later Discover resets m_gateway
    // during an abandoned request.
    std::shared_ptr<const Platform::UpnpGateway> gateway = m_gateway;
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
    auto answer = std::make_shared<Platform::UpnpEntry>();
    int code = -1;
    const Request ask = [answer](const Platform::UpnpGateway& gateway, const std::string& portText,
                                 const std::string& name) {
        *answer = gateway.Entry(portText, name);
        return answer->code;
    };
    if (!Ask(port, protocol, rediscover, cancel, ask, code))
        return false;
    if (code == Platform::kUpnpNoSuchEntry)
        return true;
    if (code != 0)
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
    int code = -1;
    const Request add = [client, description, enable](const Platform::UpnpGateway& gateway, const std::string& portText,
                                                      const std::string& name) {
        return gateway.Add(portText, name, client, description, enable);
    };
    if (!Ask(port, protocol, rediscover, cancel, add, code) || code != 0)
        return false;
    // The entry is read back from the gateway just used, hence no second discovery. A cancel
    // during this step returns false although the gateway has accepted the mapping.
    Entry entry;
    return GetSpecificPortMapping(port, protocol, entry, false, cancel) && entry.exists &&
           entry.enabled == (enable ? 1 : 0);
}

bool UpnpLibraryClient::DeletePortMapping(uint32_t port, const char* protocol, bool rediscover,
                                          const CancelFlag& cancel) {
    int code = -1;
    const Request remove = [](const Platform::UpnpGateway& gateway, const std::string& portText,
                              const std::string& name) { return gateway.Remove(portText, name); };
    // Unlike in GetSpecificPortMapping, an answer of kUpnpNoSuchEntry is a failure here, as is any
    // other code but 0.
    return Ask(port, protocol, rediscover, cancel, remove, code) && code == 0;
}

bool UpnpLibraryClient::WaitForAbandonedExchanges(uint32_t timeoutMs) {
    Abandoned& outstanding = Outstanding();
    std::unique_lock<std::mutex> hold(outstanding.lock);
    // A timeout of 0 merely reports whether any exchange is outstanding now.
    return outstanding.changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                        [&] { return outstanding.running == 0; });
}
