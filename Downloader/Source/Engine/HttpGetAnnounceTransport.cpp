#include "Engine/HttpGetAnnounceTransport.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Swarm/HttpGet.h"
#include "Swarm/NetConn.h"

namespace {

namespace Conn = Halvorix::Net::Conn;

// The socket layer knows the local address from the start of the connect.
void ReplaceIpMarker(Conn::ConnHandle handle, std::string& request) {
    if (request.find("&ip=TBD") == std::string::npos) {
        return;
    }
    sockaddr_in remote{}, local{};
    if (!Conn::GetAddresses(handle, remote, local)) {
        return;
    }
    const std::string address = Conn::FormatAddress(local);
    request = Tracker::ReplaceIpParameter(request, address.substr(0, address.find(':')));
}

// Raises the flag once the time is up, unless the exchange ended first.
class Watchdog {
public:
    Watchdog(std::atomic<uint8_t>& cancel, uint32_t timeoutMs)
        : m_thread([this, &cancel, timeoutMs] {
              std::unique_lock<std::mutex> hold(m_lock);
              if (!m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [this] { return m_done; })) {
                  cancel = 1;
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;  // last: it starts once the members above exist
};

}  // namespace

HttpGetAnnounceTransport::HttpGetAnnounceTransport() {
    (void)Conn::Init();  // always true
}

bool HttpGetAnnounceTransport::Get(const std::string& url, std::atomic<uint8_t>& cancel, uint32_t timeoutMs,
                                   AnnounceExchange& exchange) {
    Watchdog watchdog(cancel, timeoutMs);
    return Downloader::HttpGetClient::HttpGet(url, exchange.body, &cancel, &exchange.status, &exchange.connectMs,
                                              ReplaceIpMarker);
}
