/*
 * Gives the program the Winsock calls on top of the host's sockets. A SOCKET is the host
 * descriptor's number, and a table under g_lock records which numbers are sockets and what Windows
 * would remember about them. Calls on a socket first look it up there, then go to the SocketHost
 * layer, and report failures through the thread's last error. WSAStartup has to come before making
 * a socket, select or the host name calls, and the last WSACleanup closes what is still open. A
 * non-blocking connect leaves its progress in the table, where select and SO_ERROR find it.
 */
#include "Platform/Net/Winsock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Core/LastError.h"
#include "Platform/Net/WinsockHost.h"

namespace Host = Platform::SocketHost;

namespace {

// What Windows remembers about a socket beyond what the host does.
struct SocketState {
    bool connecting = false;     // a non-blocking connect has not been seen to complete
    bool connectFailed = false;  // ... and it has been seen to fail
    int deferredError = 0;       // a connect failure the host reported at once, for SO_ERROR
    // Lets send answer WSAESHUTDOWN where the host reports only a lost connection.
    bool sendShutdown = false;
    // Only remembered, for getsockopt and for accepted sockets; setsockopt does not pass it to the
    // host.
    bool reuseAddress = false;
    // The value as the program gave it, so getsockopt returns exactly that.
    linger lingerValue = {0, 0};
};

// Guards the socket table. It is never held across a SocketHost call, so a blocking accept or
// connect does not stall other threads' sockets. It is not recursive: code that holds it must not
// call Descriptor, ReadState or UpdateState.
std::mutex g_lock;
// Never destroyed: the program's own exit handlers (the downloader's socket layer among them) may
// still close sockets and clean up after this file's statics would have gone, as Windows' socket
// library outlives the program's static objects.
std::unordered_map<int, SocketState>& Sockets() {
    static auto* sockets = new std::unordered_map<int, SocketState>;
    return *sockets;
}
// Successful WSAStartup calls not yet matched by a WSACleanup.
std::atomic<int> g_startups{0};

// Returns SOCKET_ERROR so that int functions can end with it directly; those that return a SOCKET
// or a pointer call it and then return their own failure value.
int Fail(int error) {
    WSASetLastError(error);
    return SOCKET_ERROR;
}

bool Started() {
    return g_startups.load() > 0;
}

// The host descriptor of a socket made here; WSAENOTSOCK for anything else.
bool Descriptor(SOCKET socket, int& fd) {
    // Checked before narrowing to int, which could otherwise turn a large value into the number of
    // a real socket. INVALID_SOCKET ends here too.
    if (socket > SOCKET(INT_MAX)) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    if (Sockets().count(int(socket)) == 0) {
        WSASetLastError(WSAENOTSOCK);
        return false;
    }
    fd = int(socket);
    return true;
}

// Runs the change under the lock, so it must be short and must not come back to the table. A
// socket that another thread has closed meanwhile is passed over rather than entered again.
template <class Change>
void UpdateState(int fd, Change change) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = Sockets().find(fd);
    if (found != Sockets().end()) {
        change(found->second);
    }
}

// Gives a copy, which does not follow later changes; Evaluate depends on that. An unknown
// descriptor reads as a fresh socket.
SocketState ReadState(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto found = Sockets().find(fd);
    return found == Sockets().end() ? SocketState() : found->second;
}

// Leaves the code in error for the caller to pass to Fail. Address and port are copied as they
// stand, in network byte order.
bool ReadEndpoint(const sockaddr* address, int length, Host::Endpoint& endpoint, int& error) {
    if (!address || length < int(sizeof(sockaddr_in))) {
        error = WSAEFAULT;
        return false;
    }
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
    if (in->sin_family != AF_INET) {
        error = WSAEAFNOSUPPORT;
        return false;
    }
    endpoint.address = in->sin_addr.s_addr;
    endpoint.port = in->sin_port;
    return true;
}

int WriteEndpoint(const Host::Endpoint& endpoint, sockaddr* address, int* length) {
    if (!address || !length || *length < int(sizeof(sockaddr_in))) {
        return Fail(WSAEFAULT);
    }
    // Built apart and copied in whole, so the caller's buffer needs no particular alignment and
    // the padding of sockaddr_in is zero.
    sockaddr_in out;
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    out.sin_port = endpoint.port;
    out.sin_addr.s_addr = endpoint.address;
    std::memcpy(address, &out, sizeof(out));
    *length = int(sizeof(out));
    return 0;
}

// The arguments of send and recv.
bool CheckTransfer(SOCKET socket, const char* data, int length, int flags, int allowedFlags, int& fd) {
    if (!Descriptor(socket, fd)) {
        return false;
    }
    // The first rule broken decides the code. With MSG_PEEK (2) allowed, flags of 3 leave 1 and
    // give WSAEOPNOTSUPP. A null buffer is accepted when the length is 0.
    int error = (flags & ~allowedFlags) != 0 ? WSAEOPNOTSUPP
                : length < 0                 ? WSAEINVAL
                : (!data && length > 0)      ? WSAEFAULT
                                             : 0;
    if (error != 0) {
        Fail(error);
        return false;
    }
    return true;
}

// A blocking connect that the host left running (a signal interrupted it) is waited for here.
int FinishBlockingConnect(int fd) {
    Host::PollEntry entry;
    entry.fd = fd;
    entry.wantWrite = true;
    int error = 0;
    // Waits without a time limit, as a blocking connect does.
    if (Host::Poll(&entry, 1, -1, error) < 0) {
        return Fail(error);
    }
    // Becoming writable says only that the attempt has ended; the socket's pending error says how.
    // That value is the host's own number, hence MapError, while error already holds a Winsock
    // code.
    int pending = 0;
    if (!Host::GetOption(fd, Host::Option::Error, pending, error)) {
        return Fail(error);
    }
    return pending == 0 ? 0 : Fail(Host::MapError(pending));
}

// One socket that select watches, with the sets it was named in.
struct Watch {
    SOCKET socket;
    int fd;
    bool read = false;
    bool write = false;
    bool except = false;
    bool active = true;  // still worth waking for in this call
    bool readyRead = false;
    bool readyWrite = false;
    bool readyExcept = false;
};

// A socket named in several sets gets one Watch with several flags, so it is polled once per pass.
// The loop stops at FD_SETSIZE even if fd_count claims more.
void AddWatches(std::vector<Watch>& watches, const fd_set* set, bool Watch::*member) {
    if (!set) {
        return;
    }
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
        SOCKET socket = set->fd_array[i];
        auto found = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.socket == socket; });
        if (found == watches.end()) {
            watches.push_back(Watch{socket, -1});
            // The vector may have moved when it grew, so the iterator is taken again.
            found = watches.end() - 1;
        }
        (*found).*member = true;
    }
}

// Compacts the set in place, which works because kept never runs ahead of i: {5, 7, 9} with 5 and
// 9 ready becomes {5, 9} and adds 2 to count. A socket ready in two sets counts twice, as in
// Winsock.
void KeepReady(fd_set* set, const std::vector<Watch>& watches, bool Watch::*ready, int& count) {
    if (!set) {
        return;
    }
    u_int kept = 0;
    for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
        SOCKET socket = set->fd_array[i];
        auto found = std::find_if(watches.begin(), watches.end(), [&](const Watch& w) { return w.socket == socket; });
        if (found != watches.end() && (*found).*ready) {
            set->fd_array[kept++] = socket;
            ++count;
        }
    }
    set->fd_count = kept;
}

// Reads one poll result of a watch as Windows select reports it. A socket whose result Windows
// would not report stops being watched, so a hung-up socket cannot keep waking the wait.
bool Evaluate(Watch& watch, const Host::PollEntry& entry) {
    SocketState state = ReadState(watch.fd);
    // While a connect is under way, only its outcome matters. Failure shows in the except set
    // alone, and success shows as writable.
    if (state.connecting) {
        bool failed = state.connectFailed || state.deferredError != 0 || entry.failed || entry.hungUp;
        if (failed) {
            // Recorded because reading SO_ERROR clears deferredError; later select calls still
            // have to see the failure.
            if (!state.connectFailed) {
                UpdateState(watch.fd, [](SocketState& s) { s.connectFailed = true; });
            }
            watch.readyExcept = watch.except;
            watch.active = watch.readyExcept;
            return watch.readyExcept;
        }
        // Still connecting, so nothing is reported and the watch stays active.
        if (!entry.writable) {
            return false;
        }
        UpdateState(watch.fd, [](SocketState& s) { s.connecting = false; });
    }
    // A hang-up or error counts as readable, so that the program calls recv and learns of it
    // there.
    watch.readyRead = watch.read && (entry.readable || entry.hungUp || entry.failed);
    watch.readyWrite = watch.write && entry.writable;
    watch.readyExcept = watch.except && entry.urgent;
    bool ready = watch.readyRead || watch.readyWrite || watch.readyExcept;
    bool woke = entry.readable || entry.writable || entry.failed || entry.hungUp || entry.urgent;
    // Here state is the copy from before the connect completed. The wake that completes a connect
    // therefore does not retire the watch, even if the caller asked only for reading; the next
    // pass polls it without the added interest in writing.
    if (woke && !ready && !state.connecting) {
        watch.active = false;
    }
    return ready;
}

// A steady clock, so setting the system time neither lengthens nor cuts short a select.
int64_t NowMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Minus one means wait without limit; {1, 500000} becomes 1500000. Very long timeouts are capped
// before the multiplication could overflow.
int64_t TimeoutMicroseconds(const timeval* timeout) {
    if (!timeout) {
        return -1;
    }
    const int64_t limit = INT64_MAX / 4;
    if (timeout->tv_sec >= limit / 1000000) {
        return limit;
    }
    return int64_t(timeout->tv_sec) * 1000000 + timeout->tv_usec;
}

// The storage behind a hostent. The entry points into the other members, so the object must stay
// where it is while the caller uses the result.
struct HostEntry {
    std::string name;
    std::vector<uint32_t> addresses;
    std::vector<char*> addressList;
    char* aliases[1] = {nullptr};
    hostent entry;
};

}  // namespace

namespace Platform {

// A socket already present is not added twice, and a full set drops the new one without a word,
// like the FD_SET macro.
void FdSetAdd(SOCKET socket, fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == socket) {
            return;
        }
    }
    if (set->fd_count < FD_SETSIZE) {
        set->fd_array[set->fd_count++] = socket;
    }
}

void FdSetRemove(SOCKET socket, fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == socket) {
            // Closes the gap and keeps the order: removing 5 from {3, 5, 7} moves one element and
            // leaves {3, 7}.
            std::memmove(&set->fd_array[i], &set->fd_array[i + 1], (set->fd_count - i - 1) * sizeof(SOCKET));
            --set->fd_count;
            return;
        }
    }
}

int FdSetContains(SOCKET socket, const fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i) {
        if (set->fd_array[i] == socket) {
            return 1;
        }
    }
    return 0;
}

}  // namespace Platform

int WSAStartup(WORD versionRequested, LPWSADATA data) {
    // The low byte is the major version and the high byte the minor, so 0x0101 is 1.1.
    const BYTE major = BYTE(versionRequested & 0xFF);
    const BYTE minor = BYTE(versionRequested >> 8);
    if (major == 0) {
        return WSAVERNOTSUPPORTED;
    }
    if (!data) {
        return WSAEFAULT;
    }
    std::memset(data, 0, sizeof(*data));
    // A request for 1.1 is granted as 1.1, while one for 3.0 is answered with 2.2, the highest
    // offered, and still succeeds.
    const bool aboveHighest = major > 2 || (major == 2 && minor > 2);
    data->wVersion = aboveHighest ? MAKEWORD(2, 2) : versionRequested;
    data->wHighVersion = MAKEWORD(2, 2);
    std::strcpy(data->szDescription, "WinSock 2.0");
    std::strcpy(data->szSystemStatus, "Running");
    // Counted only after the checks, so a failed start needs no WSACleanup.
    g_startups.fetch_add(1);
    return 0;
}

int WSACleanup() {
    int count = g_startups.load();
    // A failed exchange reloads count and tests it for 0 again, so threads cleaning up together
    // cannot take the counter below zero. Afterwards count holds the value before the decrement: 1
    // means this was the last clean-up.
    do {
        if (count == 0) {
            return Fail(WSANOTINITIALISED);
        }
    } while (!g_startups.compare_exchange_weak(count, count - 1));
    if (count > 1) {
        return 0;
    }
    // The last clean-up resets and frees every socket still open, as Windows does.
    std::unordered_map<int, SocketState> open;
    {
        // Taking the whole table at once makes the old sockets unknown to other threads before
        // they are closed, and lets the closing run without the lock.
        std::lock_guard<std::mutex> guard(g_lock);
        open.swap(Sockets());
    }
    for (const auto& entry : open) {
        int error = 0;
        // Cleanup drops every connection at once; there is no one left to tell of a failure.
        (void)Host::SetLinger(entry.first, true, 0, error);
        (void)Host::Close(entry.first, error);
    }
    return 0;
}

// Socket errors share the thread's GetLastError value, so any other call that sets it in between
// replaces the socket error.
int WSAGetLastError() {
    return int(GetLastError());
}

void WSASetLastError(int error) {
    SetLastError(DWORD(error));
}

SOCKET socket(int family, int type, int protocol) {
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return INVALID_SOCKET;
    }
    int error = 0;
    const bool datagram = type == SOCK_DGRAM;
    if (family != AF_INET) {
        error = WSAEAFNOSUPPORT;
    } else if (type != SOCK_STREAM && !datagram) {
        error = WSAESOCKTNOSUPPORT;
    } else if (protocol != 0 && protocol != (datagram ? IPPROTO_UDP : IPPROTO_TCP)) {
        error = WSAEPROTONOSUPPORT;
    }
    // With an error already chosen, nothing is opened and the common failure path below reports
    // it.
    int fd = error ? -1 : datagram ? Host::OpenUdp(error) : Host::OpenTcp(error);
    if (fd < 0) {
        Fail(error);
        return INVALID_SOCKET;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Assigned, not merely inserted, so a descriptor number the host uses again starts with a
    // clean state.
    Sockets()[fd] = SocketState();
    return SOCKET(fd);
}

int closesocket(SOCKET socket) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    {
        // Forgotten before it is closed: once closed, the host may give the same number to a
        // socket opened on another thread, and a later erase would drop that one's state. The
        // socket stays forgotten even if the close fails.
        std::lock_guard<std::mutex> guard(g_lock);
        Sockets().erase(fd);
    }
    int error = 0;
    return Host::Close(fd, error) ? 0 : Fail(error);
}

int shutdown(SOCKET socket, int how) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    if (!Host::Shutdown(fd, how, error)) {
        return Fail(error);
    }
    // Noted only after the host has shut the sending side; SD_RECEIVE leaves send as it was.
    if (how == SD_SEND || how == SD_BOTH) {
        UpdateState(fd, [](SocketState& s) { s.sendShutdown = true; });
    }
    return 0;
}

int setsockopt(SOCKET socket, int level, int option, const char* value, int length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET) {
        return Fail(WSAEINVAL);
    }
    if (!value) {
        return Fail(WSAEFAULT);
    }
    int error = 0;
    switch (option) {
    case SO_LINGER: {
        if (length < int(sizeof(linger))) {
            return Fail(WSAEFAULT);
        }
        linger wanted;
        // Copied rather than read through a cast, since the caller's char pointer may not be
        // aligned for the structure.
        std::memcpy(&wanted, value, sizeof(wanted));
        if (!Host::SetLinger(fd, wanted.l_onoff != 0, wanted.l_linger, error)) {
            return Fail(error);
        }
        // Stored only after the host accepted it, so getsockopt does not report a setting that was
        // refused.
        UpdateState(fd, [&](SocketState& s) { s.lingerValue = wanted; });
        return 0;
    }
    case SO_REUSEADDR:
    case SO_RCVBUF:
    case SO_SNDBUF: {
        if (length < int(sizeof(int))) {
            return Fail(WSAEFAULT);
        }
        int wanted;
        std::memcpy(&wanted, value, sizeof(wanted));
        if (option == SO_REUSEADDR) {
            UpdateState(fd, [&](SocketState& s) { s.reuseAddress = wanted != 0; });
            return 0;
        }
        if (wanted < 0) {
            return Fail(WSAEINVAL);
        }
        Host::Option which = option == SO_RCVBUF ? Host::Option::ReceiveBuffer : Host::Option::SendBuffer;
        return Host::SetOption(fd, which, wanted, error) ? 0 : Fail(error);
    }
    default:
        return Fail(WSAENOPROTOOPT);
    }
}

int getsockopt(SOCKET socket, int level, int option, char* value, int* length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    if (level != SOL_SOCKET) {
        return Fail(WSAEINVAL);
    }
    if (!value || !length) {
        return Fail(WSAEFAULT);
    }
    SocketState state = ReadState(fd);
    // Handled ahead of the int options because it needs room for a whole linger structure.
    if (option == SO_LINGER) {
        if (*length < int(sizeof(linger))) {
            return Fail(WSAEFAULT);
        }
        std::memcpy(value, &state.lingerValue, sizeof(linger));
        *length = int(sizeof(linger));
        return 0;
    }
    if (*length < int(sizeof(int))) {
        return Fail(WSAEFAULT);
    }
    int result = 0;
    int error = 0;
    switch (option) {
    case SO_REUSEADDR:
        result = state.reuseAddress ? 1 : 0;
        break;
    case SO_RCVBUF:
    case SO_SNDBUF: {
        Host::Option which = option == SO_RCVBUF ? Host::Option::ReceiveBuffer : Host::Option::SendBuffer;
        if (!Host::GetOption(fd, which, result, error)) {
            return Fail(error);
        }
        // The host reports twice the size it was given (it counts its bookkeeping).
        result /= 2;
        break;
    }
    case SO_ERROR:
        // A refusal that connect held back is handed out once: the first read gives
        // WSAECONNREFUSED and clears it, and the next asks the host.
        if (state.deferredError != 0) {
            result = state.deferredError;
            UpdateState(fd, [](SocketState& s) { s.deferredError = 0; });
        } else {
            if (!Host::GetOption(fd, Host::Option::Error, result, error)) {
                return Fail(error);
            }
            result = Host::MapError(result);
        }
        break;
    default:
        return Fail(WSAENOPROTOOPT);
    }
    std::memcpy(value, &result, sizeof(result));
    *length = int(sizeof(result));
    return 0;
}

int ioctlsocket(SOCKET socket, long command, u_long* argument) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    if (command != FIONBIO) {
        return Fail(WSAEINVAL);
    }
    if (!argument) {
        return Fail(WSAEFAULT);
    }
    int error = 0;
    // The mode is kept by the host, not in the table; connect and accept ask for it with
    // IsNonBlocking.
    return Host::SetNonBlocking(fd, *argument != 0, error) ? 0 : Fail(error);
}

int bind(SOCKET socket, const sockaddr* address, int length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    Host::Endpoint local;
    int error = 0;
    // The host is asked to bind only if the address could be read; either step leaves its code in
    // error.
    if (!ReadEndpoint(address, length, local, error) || !Host::Bind(fd, local, error)) {
        return Fail(error);
    }
    return 0;
}

int listen(SOCKET socket, int backlog) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    // The host would bind an unbound socket to some port; Windows refuses.
    Host::Endpoint local;
    int error = 0;
    if (!Host::LocalEndpoint(fd, local, error)) {
        return Fail(error);
    }
    // Port 0 means the socket has not been bound.
    if (local.port == 0) {
        return Fail(WSAEINVAL);
    }
    // A backlog of 0 or less is raised to 1.
    return Host::Listen(fd, std::max(backlog, 1), error) ? 0 : Fail(error);
}

int connect(SOCKET socket, const sockaddr* address, int length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    Host::Endpoint remote;
    int error = 0;
    if (!ReadEndpoint(address, length, remote, error)) {
        return Fail(error);
    }
    // Also clears the mark when a repeated connect finds the connection made.
    if (Host::Connect(fd, remote, error)) {
        UpdateState(fd, [](SocketState& s) { s.connecting = false; });
        return 0;
    }
    const bool nonBlocking = Host::IsNonBlocking(fd);
    if (!nonBlocking) {
        // On a blocking socket, WSAEWOULDBLOCK means that the attempt is still running, so it is
        // waited for rather than reported.
        return error == WSAEWOULDBLOCK ? FinishBlockingConnect(fd) : Fail(error);
    }
    // A refusal the host saw at once arrives on Windows later, through select and SO_ERROR.
    if (error == WSAECONNREFUSED) {
        // These values make the next select report the socket in its except set and SO_ERROR give
        // the refusal.
        UpdateState(fd, [](SocketState& s) {
            s.connecting = true;
            s.connectFailed = false;
            s.deferredError = WSAECONNREFUSED;
        });
        return Fail(WSAEWOULDBLOCK);
    }
    // Marks the attempt as running and clears what an earlier failed one left, then still returns
    // WSAEWOULDBLOCK below, which tells the program to wait with select.
    if (error == WSAEWOULDBLOCK) {
        UpdateState(fd, [](SocketState& s) {
            s.connecting = true;
            s.connectFailed = false;
            s.deferredError = 0;
        });
    }
    return Fail(error);
}

SOCKET accept(SOCKET socket, sockaddr* address, int* length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return INVALID_SOCKET;
    }
    // Checked before accepting, since a connection taken from the queue could not be put back for
    // the sake of a bad buffer.
    if (address && (!length || *length < int(sizeof(sockaddr_in)))) {
        Fail(WSAEFAULT);
        return INVALID_SOCKET;
    }
    Host::Endpoint peer;
    int error = 0;
    int accepted = Host::Accept(fd, Host::IsNonBlocking(fd), &peer, error);
    if (accepted < 0) {
        Fail(error);
        return INVALID_SOCKET;
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        SocketState state;
        // The new socket takes over the listener's remembered options; the rest starts fresh. The
        // listener may have been closed meanwhile, and then the defaults stand.
        auto listener = Sockets().find(fd);
        if (listener != Sockets().end()) {
            state.reuseAddress = listener->second.reuseAddress;
            state.lingerValue = listener->second.lingerValue;
        }
        Sockets()[accepted] = state;
    }
    if (address) {
        WriteEndpoint(peer, address, length);
    }
    return SOCKET(accepted);
}

int getsockname(SOCKET socket, sockaddr* address, int* length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    Host::Endpoint local;
    int error = 0;
    if (!Host::LocalEndpoint(fd, local, error)) {
        return Fail(error);
    }
    if (local.port == 0) {
        return Fail(WSAEINVAL);  // not bound yet
    }
    return WriteEndpoint(local, address, length);
}

int getpeername(SOCKET socket, sockaddr* address, int* length) {
    int fd;
    if (!Descriptor(socket, fd)) {
        return SOCKET_ERROR;
    }
    Host::Endpoint peer;
    int error = 0;
    if (!Host::PeerEndpoint(fd, peer, error)) {
        return Fail(error);
    }
    return WriteEndpoint(peer, address, length);
}

int send(SOCKET socket, const char* data, int length, int flags) {
    int fd;
    if (!CheckTransfer(socket, data, length, flags, 0, fd)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    long sent = Host::Send(fd, data, size_t(length), error);
    if (sent < 0) {
        // The host reports every send it refuses for a lost peer alike; Windows tells a shut
        // side and a socket that never had a peer apart.
        Host::Endpoint peer;
        int peerError = 0;
        // The shut side is tested first, as it needs only the table. Otherwise the host is asked
        // for the peer, and the answer that there is none turns the reset into WSAENOTCONN.
        if (error == WSAECONNRESET && ReadState(fd).sendShutdown) {
            error = WSAESHUTDOWN;
        } else if (error == WSAECONNRESET && !Host::PeerEndpoint(fd, peer, peerError) && peerError == WSAENOTCONN) {
            error = WSAENOTCONN;
        }
        return Fail(error);
    }
    return int(sent);
}

int recv(SOCKET socket, char* buffer, int length, int flags) {
    int fd;
    if (!CheckTransfer(socket, buffer, length, flags, MSG_PEEK, fd)) {
        return SOCKET_ERROR;
    }
    int error = 0;
    // A result of 0 for a nonzero length means that the peer has closed its side; it is not an
    // error.
    long received = Host::Receive(fd, buffer, size_t(length), (flags & MSG_PEEK) != 0, error);
    return received < 0 ? Fail(error) : int(received);
}

// The first argument is ignored, as on Windows. The caller's sets are changed only after the wait,
// so a call that fails leaves them as they were.
int select(int, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout) {
    if (!Started()) {
        return Fail(WSANOTINITIALISED);
    }
    std::vector<Watch> watches;
    AddWatches(watches, readSet, &Watch::read);
    AddWatches(watches, writeSet, &Watch::write);
    AddWatches(watches, exceptSet, &Watch::except);
    // Without any socket the call fails at once, so it cannot serve as a plain sleep.
    if (watches.empty() || (timeout && (timeout->tv_sec < 0 || timeout->tv_usec < 0))) {
        return Fail(WSAEINVAL);
    }
    for (Watch& watch : watches) {
        // One unknown socket fails the whole call, with WSAENOTSOCK already set by Descriptor.
        if (!Descriptor(watch.socket, watch.fd)) {
            return SOCKET_ERROR;
        }
    }
    const int64_t limit = TimeoutMicroseconds(timeout);
    const int64_t start = NowMicroseconds();
    bool anyReady = false;
    for (;;) {
        // Rebuilt on each pass, because Evaluate may retire a watch or see a connect complete. The
        // owners list leads back from a poll entry to its watch: with the second of three retired,
        // it holds 0 and 2.
        std::vector<Host::PollEntry> entries;
        std::vector<size_t> owners;
        for (size_t i = 0; i < watches.size(); ++i) {
            if (!watches[i].active) {
                continue;
            }
            Host::PollEntry entry;
            entry.fd = watches[i].fd;
            entry.wantRead = watches[i].read;
            // A connect in progress shows its completion as writable.
            entry.wantWrite = watches[i].write || ReadState(watches[i].fd).connecting;
            entries.push_back(entry);
            owners.push_back(i);
        }
        int64_t left = -1;
        if (limit >= 0) {
            // Counted from the start of the call, so repeated wakes do not extend the timeout.
            left = std::max<int64_t>(limit - (NowMicroseconds() - start), 0);
        }
        int error = 0;
        if (Host::Poll(entries.data(), entries.size(), left, error) < 0) {
            return Fail(error);
        }
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].invalid) {
                return Fail(WSAENOTSOCK);
            }
            // Evaluate stands first so that it runs for every entry, even after one was found
            // ready.
            anyReady = Evaluate(watches[owners[i]], entries[i]) || anyReady;
        }
        // Left is 0 only when this pass polled without waiting. A zero timeout therefore gets
        // exactly one look, and an expired one gets a last look before giving up.
        if (anyReady || left == 0) {
            break;
        }
    }
    // After a timeout nothing is ready, so the sets come back empty and the result is 0.
    int count = 0;
    KeepReady(readSet, watches, &Watch::readyRead, count);
    KeepReady(writeSet, watches, &Watch::readyWrite, count);
    KeepReady(exceptSet, watches, &Watch::readyExcept, count);
    return count;
}

int gethostname(char* name, int length) {
    if (!Started()) {
        return Fail(WSANOTINITIALISED);
    }
    if (!name || length <= 0) {
        return Fail(WSAEFAULT);
    }
    int error = 0;
    return Host::HostName(name, size_t(length), error) ? 0 : Fail(error);
}

hostent* gethostbyname(const char* name) {
    if (!Started()) {
        Fail(WSANOTINITIALISED);
        return nullptr;
    }
    // One result per thread, owned here: it holds until the same thread's next successful call,
    // and the caller must not free it.
    thread_local HostEntry t_entry;
    std::string wanted;
    int error = 0;
    // A null name asks for this machine's own addresses.
    if (name) {
        wanted = name;
    } else {
        char local[256];
        if (!Host::HostName(local, sizeof(local), error)) {
            Fail(error);
            return nullptr;
        }
        wanted = local;
    }
    std::vector<uint32_t> addresses;
    if (!Host::Resolve(wanted.c_str(), addresses, error)) {
        Fail(error);
        return nullptr;
    }
    HostEntry& entry = t_entry;
    entry.name = wanted;
    entry.addresses = addresses;
    // The pointers are made again after the addresses were copied, since that copy may have moved
    // their storage. A null pointer ends the list.
    entry.addressList.clear();
    for (uint32_t& address : entry.addresses) {
        entry.addressList.push_back(reinterpret_cast<char*>(&address));
    }
    entry.addressList.push_back(nullptr);
    entry.entry.h_name = &entry.name[0];
    entry.entry.h_aliases = entry.aliases;
    entry.entry.h_addrtype = AF_INET;
    entry.entry.h_length = 4;
    entry.entry.h_addr_list = entry.addressList.data();
    return &entry.entry;
}

ULONG inet_addr(const char* text) {
    return text ? Host::ParseAddress(text) : INADDR_NONE;
}

char* inet_ntoa(in_addr address) {
    thread_local char t_text[16];
    Host::FormatAddress(address.s_addr, t_text);
    return t_text;
}

// Enters a descriptor opened elsewhere so that the calls here accept it; the last WSACleanup then
// closes it too. One already in the table keeps its state.
SOCKET Platform::AdoptHostSocket(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    Sockets().emplace(fd, SocketState());
    return SOCKET(fd);
}

// Takes the descriptor out without closing it. The calls here then answer WSAENOTSOCK for it, and
// closing it is left to its holder.
void Platform::ForgetHostSocket(int fd) {
    std::lock_guard<std::mutex> guard(g_lock);
    Sockets().erase(fd);
}
