// Arbitrary bytes as the whole reply of an HTTP server on the loopback, read through the URL
// engine over the WinINet stand-in: status line, headers (the length, range and date ones go to
// the callback), redirects and body. Every request must end exactly once, with one of the
// engine's statuses.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "System/URL/URL.h"

namespace {

std::mutex g_lock;
std::string g_reply;

// Answers every connection with the current reply once the request's headers are in, then
// closes it (which ends a body without a length).
int StartServer() {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        std::abort();
    std::thread([listener] {
        for (;;) {
            const int client = accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            std::string request;
            char buffer[4096];
            ssize_t got = 0;
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
                   (got = recv(client, buffer, sizeof(buffer), 0)) > 0)
                request.append(buffer, size_t(got));
            std::string reply;
            {
                std::lock_guard<std::mutex> hold(g_lock);
                reply = g_reply;
            }
            for (size_t sent = 0; sent < reply.size();) {
                const ssize_t put = send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                sent += size_t(put);
            }
            shutdown(client, SHUT_RDWR);
            close(client);
        }
    }).detach();
    return ntohs(address.sin_port);
}

// The server is every request's proxy, so a redirect to whatever host the reply names comes back
// to it: no name is looked up and nothing leaves the loopback. The machine's proxy settings,
// which the engine's preconfigured access reads, are the process's environment here.
std::string RouteThroughServer(int port) {
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(name, proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    return "http://127.0.0.1:" + std::to_string(port) + "/file";
}

class Client : public Halvorix::URL::DownloadCallback {
public:
    uint32_t GetTimeoutMs() override { return 2000; }
    bool OnData(const unsigned char*, uint32_t) override { return true; }
    void OnComplete(uint32_t status) override {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_done || status > Halvorix::URL::kStatusBadRequest)
            std::abort();
        m_done = true;
        m_ended.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> hold(m_lock);
        m_ended.wait(hold, [this] { return m_done; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ended;
    bool m_done = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string url = RouteThroughServer(StartServer());
    std::string reply(reinterpret_cast<const char*>(data), size);
    {
        std::lock_guard<std::mutex> hold(g_lock);
        g_reply = std::move(reply);
    }
    Client client;
    if (DownloadURL(url.c_str(), &client))
        client.Wait();
    return 0;
}
