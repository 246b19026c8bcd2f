/*
 * Carries out socket work with the host's own calls and turns each host failure into a Windows
 * Sockets error number. Callers hold plain descriptors, and no state is kept here between calls,
 * so blocking mode, options and pending errors live in the kernel. Most functions make one system
 * call and pass errno through Fail to MapError, while name lookups go through ResolverError.
 * Addresses cross the boundary as Endpoint values and are repacked into the host's structure
 * without swapping bytes. Accepting, sending, receiving and polling restart after a signal,
 * whereas an interrupted connect is reported as still in progress.
 */
#include "Platform/Net/WinsockHost.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Platform/Net/WinsockError.h"

namespace Platform::SocketHost {
namespace {

// Returns false so that a caller can write "call == 0 || Fail(error, errno)"; errno is read as the
// argument, before anything else can change it.
bool Fail(int& error, int hostError) {
    error = MapError(hostError);
    return false;
}

// Both sides hold network byte order, so the fields are copied unswapped. The memset also clears
// the padding in sin_zero.
sockaddr_in ToHost(Endpoint endpoint) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = endpoint.port;
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

Endpoint FromHost(const sockaddr_in& address) {
    Endpoint endpoint;
    endpoint.address = address.sin_addr.s_addr;
    endpoint.port = address.sin_port;
    return endpoint;
}

int OptionName(Option option) {
    switch (option) {
    case Option::ReceiveBuffer:
        return SO_RCVBUF;
    case Option::SendBuffer:
        return SO_SNDBUF;
    case Option::Error:
        return SO_ERROR;
    }
    return -1;
}

// The monotonic clock keeps Poll's deadline steady when the system time is changed.
int64_t MonotonicMicroseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Must run straight after getaddrinfo, because EAI_SYSTEM means that the real reason is still in
// errno.
int ResolverError(int code) {
    switch (code) {
    case EAI_NONAME:
        return WSAHOST_NOT_FOUND;
    case EAI_AGAIN:
        return WSATRY_AGAIN;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return WSANO_DATA;
    case EAI_MEMORY:
        return WSAENOBUFS;
    case EAI_SYSTEM:
        return MapError(errno);
    default:
        return WSANO_RECOVERY;
    }
}

}  // namespace

// Zero stays zero, so a value read through Option::Error can be passed in even when no error is
// pending. An unlisted number becomes WSAEINVAL.
int MapError(int hostError) {
    switch (hostError) {
    case 0:
        return 0;
    // Where EWOULDBLOCK has the same value as EAGAIN, a second label would not compile, hence the
    // check.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
        return WSAEWOULDBLOCK;
    case EINTR:
        return WSAEINTR;
    case EBADF:
    case ENOTSOCK:
        return WSAENOTSOCK;
    case EACCES:
    case EPERM:
        return WSAEACCES;
    case EFAULT:
        return WSAEFAULT;
    case EINVAL:
        return WSAEINVAL;
    case EMFILE:
    case ENFILE:
        return WSAEMFILE;
    case EALREADY:
        return WSAEALREADY;
    case EDESTADDRREQ:
        return WSAEDESTADDRREQ;
    case EMSGSIZE:
        return WSAEMSGSIZE;
    case EPROTOTYPE:
        return WSAEPROTOTYPE;
    case ENOPROTOOPT:
        return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
        return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
        return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
        return WSAEOPNOTSUPP;
    case EPFNOSUPPORT:
        return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT:
        return WSAEAFNOSUPPORT;
    case EADDRINUSE:
        return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
        return WSAEADDRNOTAVAIL;
    case ENETDOWN:
        return WSAENETDOWN;
    case ENETUNREACH:
        return WSAENETUNREACH;
    case ENETRESET:
        return WSAENETRESET;
    case ECONNABORTED:
        return WSAECONNABORTED;
    // A send on a broken connection gives EPIPE here instead of a signal, and it is reported like
    // a reset.
    case ECONNRESET:
    case EPIPE:
        return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
        return WSAENOBUFS;
    case EISCONN:
        return WSAEISCONN;
    case ENOTCONN:
        return WSAENOTCONN;
    case ESHUTDOWN:
        return WSAESHUTDOWN;
    case ETIMEDOUT:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    case EHOSTDOWN:
        return WSAEHOSTDOWN;
    case EHOSTUNREACH:
        return WSAEHOSTUNREACH;
    default:
        return WSAEINVAL;
    }
}

// SOCK_CLOEXEC sets the flag as the descriptor is created, so a program started from another
// thread at that moment cannot inherit it.
int OpenTcp(int& error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        Fail(error, errno);
        return -1;
    }
    // Windows lets a listener bind its port again while old connections linger in TIME_WAIT;
    // the host does so only with this option. It still refuses a second listener on the port.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    return fd;
}

int OpenUdp(int& error) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        Fail(error, errno);
    return fd;
}

// The type check matters because files and pipes share the descriptor numbers; a closed or
// negative number also gives false.
bool IsSocket(int fd) {
    struct stat info;
    return fd >= 0 && ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Checking the type first keeps a wrong number from closing an unrelated file or pipe.
bool Close(int fd, int& error) {
    if (!IsSocket(fd)) {
        error = WSAENOTSOCK;
        return false;
    }
    // The descriptor is gone even when close reports an interruption; never retry it.
    if (::close(fd) != 0 && errno != EINTR) {
        return Fail(error, errno);
    }
    return true;
}

// The range check guards the array index: 0 stops receiving, 1 sending and 2 both, so 3 gives
// WSAEINVAL without reaching the host.
bool Shutdown(int fd, int how, int& error) {
    static const int kHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
    if (how < 0 || how > 2) {
        error = WSAEINVAL;
        return false;
    }
    return ::shutdown(fd, kHow[how]) == 0 || Fail(error, errno);
}

// Reads the present flags first so that only O_NONBLOCK changes, and skips the second call when
// the mode is already right.
bool SetNonBlocking(int fd, bool on, int& error) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        return Fail(error, errno);
    }
    int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0 || Fail(error, errno);
}

// A descriptor whose flags cannot be read counts as blocking.
bool IsNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// Linux doubles a buffer size when it is set, so the size read here can differ from the one given
// to SetOption.
bool GetOption(int fd, Option option, int& value, int& error) {
    socklen_t length = sizeof(value);
    return ::getsockopt(fd, SOL_SOCKET, OptionName(option), &value, &length) == 0 || Fail(error, errno);
}

// The pending error can only be read, so setting it is refused before the host is asked.
bool SetOption(int fd, Option option, int value, int& error) {
    if (option == Option::Error) {
        error = WSAENOPROTOOPT;
        return false;
    }
    return ::setsockopt(fd, SOL_SOCKET, OptionName(option), &value, sizeof(value)) == 0 || Fail(error, errno);
}

// With on set and zero seconds, closing a TCP connection drops unsent data and resets it; with on
// false the seconds have no effect.
bool SetLinger(int fd, bool on, int seconds, int& error) {
    struct linger value;
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    return ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof(value)) == 0 || Fail(error, errno);
}

bool Bind(int fd, Endpoint local, int& error) {
    sockaddr_in address = ToHost(local);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 || Fail(error, errno);
}

bool Listen(int fd, int backlog, int& error) {
    return ::listen(fd, backlog) == 0 || Fail(error, errno);
}

// EINPROGRESS maps to WSAEWOULDBLOCK, so false with that error means the attempt is still running.
// Its outcome comes later, through Poll and then Option::Error.
bool Connect(int fd, Endpoint remote, int& error) {
    sockaddr_in address = ToHost(remote);
    int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // An interrupted connect goes on in the background, as a non-blocking one does.
    return result == 0 || Fail(error, errno == EINTR ? EINPROGRESS : errno);
}

// The mode is passed in because Linux does not hand the listener's O_NONBLOCK to the accepted
// socket. A null peer skips the address.
int Accept(int fd, bool nonBlocking, Endpoint* peer, int& error) {
    sockaddr_in address;
    for (;;) {
        // Reset on every pass, since accept4 uses it for both input and output.
        socklen_t length = sizeof(address);
        int accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&address), &length,
                                 SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
        if (accepted >= 0) {
            if (peer) {
                *peer = FromHost(address);
            }
            return accepted;
        }
        if (errno != EINTR) {
            Fail(error, errno);
            return -1;
        }
    }
}

bool LocalEndpoint(int fd, Endpoint& endpoint, int& error) {
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fail(error, errno);
    }
    endpoint = FromHost(address);
    return true;
}

bool PeerEndpoint(int fd, Endpoint& endpoint, int& error) {
    sockaddr_in address;
    socklen_t length = sizeof(address);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return Fail(error, errno);
    }
    endpoint = FromHost(address);
    return true;
}

// May send fewer bytes than asked, so the caller must look at the count. Retrying after EINTR
// repeats no data, because it is reported only when nothing was sent.
long Send(int fd, const void* data, size_t length, int& error) {
    for (;;) {
        ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL);
        if (sent >= 0) {
            return long(sent);
        }
        if (errno != EINTR) {
            Fail(error, errno);
            return -1;
        }
    }
}

// Zero is a success: on TCP, for a non-zero length, it means the peer has finished sending.
long Receive(int fd, void* buffer, size_t length, bool peek, int& error) {
    for (;;) {
        ssize_t received = ::recv(fd, buffer, length, peek ? MSG_PEEK : 0);
        if (received >= 0) {
            return long(received);
        }
        if (errno != EINTR) {
            Fail(error, errno);
            return -1;
        }
    }
}

// Copies the entries into host records, waits, then copies the results back. If the wait fails,
// the entries' result fields stay as they were.
int Poll(PollEntry* entries, size_t count, int64_t timeoutMicroseconds, int& error) {
    std::vector<pollfd> fds(count);
    for (size_t i = 0; i < count; ++i) {
        fds[i].fd = entries[i].fd;
        // POLLPRI is asked for on every entry. POLLERR, POLLHUP and POLLNVAL need no request, as
        // the host reports them anyway.
        fds[i].events = short((entries[i].wantRead ? POLLIN : 0) | (entries[i].wantWrite ? POLLOUT : 0) | POLLPRI);
        fds[i].revents = 0;
    }
    // Fixed once before the loop, so repeated signals cannot stretch the wait; -1 marks a wait
    // without limit.
    const int64_t deadline = timeoutMicroseconds < 0 ? -1 : MonotonicMicroseconds() + timeoutMicroseconds;
    int ready;
    for (;;) {
        timespec wait;
        timespec* waitPointer = nullptr;
        if (deadline >= 0) {
            // Clamped at zero because ppoll rejects a negative time; zero still makes one last
            // check. With 2500000 microseconds left, the wait is 2 s and 500000000 ns.
            int64_t left = std::max<int64_t>(deadline - MonotonicMicroseconds(), 0);
            wait.tv_sec = time_t(left / 1000000);
            wait.tv_nsec = long(left % 1000000) * 1000;
            waitPointer = &wait;
        }
        ready = ::ppoll(fds.data(), fds.size(), waitPointer, nullptr);
        if (ready >= 0) {
            break;
        }
        if (errno != EINTR) {
            Fail(error, errno);
            return -1;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        short events = fds[i].revents;
        entries[i].readable = (events & POLLIN) != 0;
        entries[i].writable = (events & POLLOUT) != 0;
        entries[i].failed = (events & POLLERR) != 0;
        entries[i].hungUp = (events & POLLHUP) != 0;
        entries[i].urgent = (events & POLLPRI) != 0;
        entries[i].invalid = (events & POLLNVAL) != 0;
    }
    return ready;
}

bool HostName(char* name, size_t capacity, int& error) {
    // A buffer too short for the name ends as WSAEFAULT, by way of EFAULT.
    if (::gethostname(name, capacity) != 0) {
        return Fail(error, errno == ENAMETOOLONG ? EFAULT : errno);
    }
    return true;
}

bool Resolve(const char* name, std::vector<uint32_t>& addresses, int& error) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    // Without a socket type the resolver may list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int code = ::getaddrinfo(name, nullptr, &hints, &found);
    if (code != 0) {
        error = ResolverError(code);
        return false;
    }
    // Cleared only after a successful lookup, so a resolver error leaves the caller's list alone.
    addresses.clear();
    for (addrinfo* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        uint32_t address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
        // A linear search keeps the resolver's order, which sorting would lose.
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) {
        error = WSANO_DATA;
        return false;
    }
    return true;
}

// The result is in network byte order. Shorter forms are accepted too: "10.1" gives 10.0.0.1.
uint32_t ParseAddress(const char* text) {
    return ::inet_addr(text);
}

void FormatAddress(uint32_t address, char* text) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&address);
    std::snprintf(text, 16, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

}  // namespace Platform::SocketHost
