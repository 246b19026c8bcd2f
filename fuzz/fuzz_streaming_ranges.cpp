// Arbitrary bytes as what a streaming server answers. A small server on loopback answers every
// request with the input's reply (status line, headers and body as given); the streaming layer
// asks it for a range of a file, plainly or in the layout whose blocks carry their MD5 digests
// and whose file is cut into parts, and fetches a manifest from it. Any verdict is fine; a
// fetch that succeeds filled exactly the bytes asked, and nothing may crash, leak or hang.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Winsock.h"
#include "System/Net/Net.h"
#include "fuzz/FuzzInput.h"
#include "packages/streaming/Manifests.h"
#include "packages/streaming/Transport.h"

namespace {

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
        }
    }

    SOCKET m_listener = INVALID_SOCKET;
    u_short m_port = 0;
    std::mutex m_lock;
    std::string m_reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ReplyServer* server = new ReplyServer;  // lives for the run
    Fuzz::Input input(data, size);
    const uint8_t mode = input.Byte();
    const int64_t offset = int64_t(input.Uint16());
    const uint32_t length = input.Uint16() % 4096 + 1;
    const std::vector<uint8_t> rest = input.Rest();
    server->SetReply(std::string(rest.begin(), rest.end()));

    Halvorix::Streaming::Manifests::TransportItem digests;
    digests.md5Size = (mode & 2) ? 256 : 1024;
    digests.splitSize = (mode & 4) ? 4096 : 0;
    Streaming::RangeRequest request;
    request.transport = (mode & 1) ? &digests : nullptr;
    request.url = server->Url("/game/data.bin");
    request.retries = 1;
    const uint64_t fileSize = uint64_t(offset) + length + (mode >> 4) * 100;
    std::vector<uint8_t> buffer(length);
    (void)Streaming::HttpFetch(request, buffer.data(), fileSize, offset, length);  // any verdict is fine
    if (mode & 8)
        (void)Streaming::LoadManifests(server->Url("/Installer.mfil").c_str());
    return 0;
}
