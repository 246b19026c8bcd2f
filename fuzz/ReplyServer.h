#pragma once
// A small HTTP server on loopback for the fuzz targets whose input is a server's answer: every
// request gets the current reply (status line, headers and body as given) once its headers are
// read, and the connection is closed. It lives for the whole run.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Net/Winsock.h"
#include "System/Net/Net.h"

namespace Fuzz {

// Answers each connection with the current reply once it has read the request's headers.
class ReplyServer {
public:
    ReplyServer() {
        Net::Startup();
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = Net::kLoopbackAddress;
        int length = sizeof address;
        if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 16) != 0 || getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        m_port = ntohs(address.sin_port);
        std::thread([this] { Serve(); }).detach();  // lives as long as the run
    }

    void SetReply(std::string reply) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_reply = std::move(reply);
    }
    std::string Url(const char* path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // Requests answered so far.
    uint32_t Answered() const { return m_answered.load(); }

private:
    void Serve() {
        for (;;) {
            SOCKET connection = accept(m_listener, nullptr, nullptr);
            if (connection == INVALID_SOCKET)
                continue;
            std::string request;
            char buffer[2048];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
                const int got = recv(connection, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            std::string reply;
            {
                std::lock_guard<std::mutex> guard(m_lock);
                reply = m_reply;
            }
            for (size_t sent = 0; sent < reply.size();) {
                const int n = send(connection, reply.data() + sent, int(reply.size() - sent), 0);
                if (n <= 0)
                    break;
                sent += size_t(n);
            }
            (void)closesocket(connection);
            ++m_answered;
        }
    }

    SOCKET m_listener = INVALID_SOCKET;
    u_short m_port = 0;
    std::mutex m_lock;
    std::string m_reply;
    std::atomic<uint32_t> m_answered{0};
};

}  // namespace Fuzz
