/*
 * Performs an announce as a blocking call over non-blocking sockets. Get splits the URL, resolves
 * the host, connects, sends the request and feeds the reply to a parser until the server closes,
 * then starts over with a new connection for each accepted redirect. Connection waits in short
 * select steps and looks at the cancel flag and the deadline between them. That deadline is shared
 * by all redirects of one Get.
 */
#include "Engine/SocketAnnounceTransport.h"

#include <chrono>
#include <cstring>

#include "Platform/Winsock.h"
#include "Swarm/HttpReply.h"

namespace {

namespace Reply = Downloader::HttpReply;
using Clock = std::chrono::steady_clock;

// In microseconds: 10 ms, the longest a single select holds up a look at cancel and the deadline.
constexpr long kPollStepUs = 10000;
constexpr size_t kHostCapacity = 2049;

// Takes a dotted address as it stands and asks the resolver for anything else. The result is in
// network byte order, as sockaddr_in wants it.
bool Resolve(const std::string& host, ULONG& address) {
    address = inet_addr(host.c_str());
    if (address != INADDR_NONE) {
        return true;
    }
    const hostent* entry = gethostbyname(host.c_str());
    // The length test guards the copy of four bytes below.
    if (!entry || !entry->h_addr_list[0] || entry->h_length != 4) {
        return false;
    }
    std::memcpy(&address, entry->h_addr_list[0], 4);
    return true;
}

// One connection; closed with the object.
class Connection {
public:
    // Closes the socket on each way out of Get's loop body, failures and redirects included.
    ~Connection() {
        if (m_socket != INVALID_SOCKET) {
            closesocket(m_socket);
        }
    }

    // Waits in short steps, so that cancel and the deadline are seen within one step.
    bool Connect(ULONG address, uint32_t port, const std::atomic<bool>& cancel, Clock::time_point deadline) {
        m_socket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Set before connect, which would otherwise block until the connection stands or fails,
        // out of reach of cancel.
        u_long nonBlocking = 1;
        if (m_socket == INVALID_SOCKET || ioctlsocket(m_socket, FIONBIO, &nonBlocking) != 0) {
            return false;
        }
        sockaddr_in target{};
        target.sin_family = AF_INET;
        target.sin_port = htons(u_short(port));
        target.sin_addr.s_addr = address;
        if (connect(m_socket, reinterpret_cast<sockaddr*>(&target), sizeof(target)) == 0) {
            return true;
        }
        // Would-block is the normal answer here: the connection is under way and the loop below
        // waits for its outcome.
        if (WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAEINPROGRESS) {
            return false;
        }
        while (!cancel && Clock::now() < deadline) {
            // Filled anew in each round, because select overwrites the sets with its result.
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(m_socket, &writable);
            FD_SET(m_socket, &failed);
            const timeval step{0, kPollStepUs};
            // Winsock reports a failed connect in the exception set and a completed one in the
            // writable set, so both are watched. A step that times out leaves both empty and the
            // loop goes on.
            if (select(0, nullptr, &writable, &failed, &step) < 0 || FD_ISSET(m_socket, &failed)) {
                return false;
            }
            if (FD_ISSET(m_socket, &writable)) {
                return true;
            }
        }
        return false;
    }

    // Called once connected, when the system has chosen the local address; empty when it cannot be
    // read.
    std::string LocalAddress() const {
        sockaddr_in local{};
        int length = sizeof(local);
        if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            return std::string();
        }
        return inet_ntoa(local.sin_addr);
    }

    bool SendAll(const std::string& data, const std::atomic<bool>& cancel, Clock::time_point deadline) {
        size_t sent = 0;
        while (sent < data.size()) {
            if (cancel || Clock::now() >= deadline) {
                return false;
            }
            // May take only part of the data: if 100 of 300 bytes are accepted, the next round
            // sends the other 200 from offset 100.
            const int n = send(m_socket, data.data() + sent, int(data.size() - sent), 0);
            if (n > 0) {
                sent += size_t(n);
            } else if (WSAGetLastError() != WSAEWOULDBLOCK || !WaitReadable(false)) {
                return false;
            }
        }
        return true;
    }

    // Feeds the parser until the server closes; false when cancelled, late or broken.
    bool Receive(Reply::Parser& parser, const std::atomic<bool>& cancel, Clock::time_point deadline) {
        char buffer[16384];
        while (!cancel && Clock::now() < deadline) {
            // A step without data goes back to the loop condition, where cancel and the deadline
            // are checked.
            if (!WaitReadable(true)) {
                continue;
            }
            const int n = recv(m_socket, buffer, sizeof(buffer), 0);
            // The server's close marks the end of the reply, so this is the one successful way
            // out.
            if (n == 0) {
                return true;
            }
            if (n < 0) {
                if (WSAGetLastError() == WSAEWOULDBLOCK) {
                    continue;
                }
                return false;
            }
            parser.Feed(buffer, size_t(n));
        }
        return false;
    }

private:
    // Waits one step, for incoming data when read is true and for room to send when it is false. A
    // timeout and a select error both give false.
    bool WaitReadable(bool read) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_socket, &set);
        const timeval step{0, kPollStepUs};
        return select(0, read ? &set : nullptr, read ? nullptr : &set, nullptr, &step) > 0;
    }

    SOCKET m_socket = INVALID_SOCKET;
};

}  // namespace

// Winsock counts its startups, so each object pairs its own with the cleanup in the destructor.
SocketAnnounceTransport::SocketAnnounceTransport() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
}

SocketAnnounceTransport::~SocketAnnounceTransport() {
    WSACleanup();
}

// Writes the status and body only on success; connectMs may already be set when a later step
// fails.
bool SocketAnnounceTransport::Get(const std::string& url, const std::atomic<bool>& cancel, uint32_t timeoutMs,
                                  AnnounceExchange& exchange) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::milliseconds(timeoutMs);
    std::string target = url;
    for (uint32_t redirects = 0;; ++redirects) {
        uint32_t port = 0;
        std::string host, path;
        ULONG address = 0;
        if (!Reply::SplitHttpUrl(target, port, host, kHostCapacity, path, kHostCapacity) || !Resolve(host, address)) {
            return false;
        }
        Connection connection;
        if (!connection.Connect(address, port, cancel, deadline)) {
            return false;
        }
        // Counted from the start of the whole call, so after a redirect it includes the time spent
        // on the earlier servers.
        exchange.connectMs =
            uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        const std::string request =
            Tracker::ReplaceIpParameter(Reply::FormatGetRequest(path, host), connection.LocalAddress());
        // A fresh parser for each connection, so nothing of a redirect's reply gets into the next
        // one.
        Reply::Parser parser;
        if (!connection.SendAll(request, cancel, deadline) || !connection.Receive(parser, cancel, deadline)) {
            return false;
        }
        Reply::Parser::Result result = parser.Finish();
        if (result.failed) {
            return false;
        }
        if (!result.redirect.empty()) {
            // Passes the number of redirects already followed, 0 for the first.
            if (!Reply::AcceptRedirect(result.redirect, redirects)) {
                return false;
            }
            target = result.redirect;
            continue;
        }
        exchange.status = result.status;
        exchange.body = result.body;
        return true;
    }
}
