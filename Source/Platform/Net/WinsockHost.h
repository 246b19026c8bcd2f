#pragma once
// The host's sockets, as thin calls for Platform/Net/Winsock.cpp, which adds the Windows behaviour.
// This header sees neither the Windows nor the host's socket declarations, so both sides can
// include it. Sockets are host descriptors; addresses and ports are in network byte order.
// A failing call returns false (or -1) and stores a Windows Sockets error number in `error`.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Platform::SocketHost {

struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

enum class Option { ReceiveBuffer, SendBuffer, Error };

int OpenTcp(int& error);
int OpenUdp(int& error);
[[nodiscard]] bool IsSocket(int fd);
[[nodiscard]] bool Close(int fd, int& error);
[[nodiscard]] bool Shutdown(int fd, int how, int& error);

[[nodiscard]] bool SetNonBlocking(int fd, bool on, int& error);
[[nodiscard]] bool IsNonBlocking(int fd);
// SO_ERROR comes back as a host error number; MapError turns it into a Windows one.
[[nodiscard]] bool GetOption(int fd, Option option, int& value, int& error);
[[nodiscard]] bool SetOption(int fd, Option option, int value, int& error);
[[nodiscard]] bool SetLinger(int fd, bool on, int seconds, int& error);

[[nodiscard]] bool Bind(int fd, Endpoint local, int& error);
[[nodiscard]] bool Listen(int fd, int backlog, int& error);
[[nodiscard]] bool Connect(int fd, Endpoint remote, int& error);
// The new socket is non-blocking when asked.
int Accept(int fd, bool nonBlocking, Endpoint* peer, int& error);
[[nodiscard]] bool LocalEndpoint(int fd, Endpoint& endpoint, int& error);
[[nodiscard]] bool PeerEndpoint(int fd, Endpoint& endpoint, int& error);

// Never raises a signal.
long Send(int fd, const void* data, size_t length, int& error);
// With peek the bytes stay queued for the next receive.
long Receive(int fd, void* buffer, size_t length, bool peek, int& error);

struct PollEntry {
    int fd = -1;
    bool wantRead = false;
    bool wantWrite = false;
    // Results.
    bool readable = false;
    bool writable = false;
    bool failed = false;  // an error is pending
    bool hungUp = false;
    bool urgent = false;   // out-of-band data
    bool invalid = false;  // not an open descriptor
};
// A negative timeout waits without limit. Returns the number of entries with any result.
int Poll(PollEntry* entries, size_t count, int64_t timeoutMicroseconds, int& error);

[[nodiscard]] bool HostName(char* name, size_t capacity, int& error);
// Unique IPv4 addresses in the resolver's order.
[[nodiscard]] bool Resolve(const char* name, std::vector<uint32_t>& addresses, int& error);
// INADDR_NONE (all bits) for text that is no address.
uint32_t ParseAddress(const char* text);
// Dotted form into at least 16 bytes.
void FormatAddress(uint32_t address, char* text);

// A host error number as a Windows Sockets one.
int MapError(int hostError);

}  // namespace Platform::SocketHost
