/*
 * Moves exact numbers of bytes over sockets, within limits of time. SendFrames puts a 4-byte
 * little-endian length before each body and ReceiveFrame takes it off again; beneath them SendAll
 * and ReceiveWithRetry loop until the whole length has passed, or return -1. Their waits are cut
 * into slices so that the caller's StopFlag or the process-wide g_stopAll is noticed, and a stop
 * then looks like a failed transfer. After -1 a part may already have gone through, so the stream
 * can be out of step.
 */
#include "Shared/CommChannel/CommTransport.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "System/Net/Net.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace {

std::atomic<bool> g_stopAll{false};

// Waits are cut into steps of this length, so a stop is seen soon.
constexpr int64_t kStopCheckMicroseconds = 50000;
constexpr int64_t kConnectRetryMicroseconds = 500000;

bool IsWouldBlock(int operation) {
    // Looks at the last socket error, so it has to run straight after the failed call, before
    // another socket call replaces that error.
    const int error = Net::TranslateLastError(operation);
    return error == WSAEWOULDBLOCK || error == Net::kWouldBlockTransfer;
}

bool WaitWritable(SOCKET socket, int64_t microseconds) {
    SOCKET list[2] = {socket, INVALID_SOCKET};
    return Net::Select(nullptr, list, microseconds);
}

int PendingError(SOCKET socket) {
    int error = 0;
    int length = sizeof(error);
    // SO_ERROR holds the outcome of a connect that finished in the background. When the query
    // itself fails its error is returned instead, so the caller still sees a value other than 0.
    if (getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
        return WSAGetLastError();
    }
    return error;
}

// Waits for a connect in progress; true when it completed without error.
bool FinishConnect(SOCKET socket, int64_t microseconds) {
    int flags = 0;
    int count = 1;
    if (!Net::SelectWithErrors(&socket, &flags, count, microseconds)) {
        return false;
    }
    // A socket can also become ready because its connect failed, so both the error flag and the
    // pending error must be clear.
    return (flags & Net::kError) == 0 && PendingError(socket) == 0;
}

}  // namespace

int32_t CommChannel::SendFrames(SOCKET socket, const Frame* frames, int count, int64_t timeoutMilliseconds,
                                const StopFlag* stop) {
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        // A 52-byte header and a 33-byte payload make 56 + 37 = 93 bytes to send; the result
        // counts the bodies only, 85.
        total += 4 + size_t(frames[i].length);
    }
    // SendAll counts in int32_t, so a larger total is refused before the buffer is allocated.
    if (total > size_t(INT32_MAX)) {
        return -1;
    }
    std::vector<uint8_t> buffer(total);
    size_t at = 0;
    uint32_t body = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t length = frames[i].length;
        for (int b = 0; b < 4; ++b) {
            buffer[at++] = uint8_t(length >> (8 * b));
        }
        // An empty frame is just its four length bytes, and its data may be null, which memcpy
        // must not be given.
        if (length > 0) {
            std::memcpy(buffer.data() + at, frames[i].data, length);
        }
        at += length;
        body += length;
    }
    if (SendAll(socket, buffer.data(), int32_t(total), timeoutMilliseconds, stop) < 0) {
        return -1;
    }
    return int32_t(body);
}

int32_t CommChannel::SendFrame(SOCKET socket, const void* data, int32_t length, int64_t timeoutMilliseconds,
                               const StopFlag* stop) {
    if (length < 0) {
        return -1;
    }
    const Frame frame = {data, uint32_t(length)};
    return SendFrames(socket, &frame, 1, timeoutMilliseconds, stop);
}

int32_t CommChannel::ReceiveFrame(SOCKET socket, void* buffer, int32_t capacity, const StopFlag* stop) {
    uint8_t bytes[4];
    if (ReceiveAll(socket, bytes, 4, stop) < 0) {
        return -1;
    }
    const uint32_t count =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    // Compared as unsigned: a count of 0xFFFFFFFF is refused here, while as int32_t it would be -1
    // and pass. The refused body stays unread, so a further read would start inside it.
    if (capacity < 0 || count > uint32_t(capacity)) {
        return -1;
    }
    if (count > 0 && ReceiveAll(socket, buffer, int32_t(count), stop) < 0) {
        return -1;
    }
    return int32_t(count);
}

int32_t CommChannel::SendAll(SOCKET socket, const void* data, int32_t length, int64_t timeoutMilliseconds,
                             const StopFlag* stop) {
    const char* bytes = static_cast<const char*>(data);
    // Taken once, so the limit covers the whole transfer and not each send. It is consulted only
    // when the socket has no room: with a limit of 0, data that fits at once is still sent.
    const int64_t start = GetClockMs();
    int32_t sent = 0;
    while (sent < length) {
        const int result = send(socket, bytes + sent, length - sent, 0);
        if (result > 0) {
            sent += result;
            continue;
        }
        if (result == 0 || !IsWouldBlock(Net::kOperationSend)) {
            return -1;
        }
        // A peer that does not read: wait for room, within the time limit.
        const int64_t left = timeoutMilliseconds - ElapsedMs(start);
        if (left <= 0 || IsStopping(stop)) {
            return -1;
        }
        // Milliseconds become microseconds: with 20 left the wait is at most 20000, with 300 left
        // it is 50000. The result is not needed, since the next send shows whether there is room.
        WaitWritable(socket, std::min(left * 1000, kStopCheckMicroseconds));
    }
    return length;
}

int32_t CommChannel::ReceiveAll(SOCKET socket, void* buffer, int32_t length, const StopFlag* stop) {
    return ReceiveWithRetry(socket, buffer, length, kReceiveTries, stop);
}

int32_t CommChannel::ReceiveWithRetry(SOCKET socket, void* buffer, int32_t length, int tries, const StopFlag* stop) {
    char* bytes = static_cast<char*>(buffer);
    // Data that is already there is taken at once; the wait for readability starts at the first
    // would-block.
    int retries = tries + 1;
    int32_t done = 0;
    while (done < length) {
        // Tested before each recv, so a stop ends the read even while data keeps coming.
        if (IsStopping(stop)) {
            return -1;
        }
        const int result = recv(socket, bytes + done, length - done, 0);
        if (result > 0) {
            done += result;
            // Progress restores the full allowance, so only failures in a row count.
            retries = tries + 1;
            continue;
        }
        // A would-block uses up no try; it is bounded by the wait below instead.
        if (result < 0 && IsWouldBlock(Net::kOperationReceive)) {
            // Part of the data is still on its way: wait for it instead of asking again at once.
            if (!WaitReadableFor(socket, kReadableWaitMicroseconds, stop)) {
                return -1;
            }
            continue;
        }
        // Reached at the end of the stream or on another error. With tries at 3 the counter starts
        // at 4: three failures pause and ask again, the fourth gives up.
        if (--retries == 0 || !PauseUnlessStopped(kRetryPauseMilliseconds * 1000, stop)) {
            return -1;
        }
    }
    return length;
}

SOCKET CommChannel::ConnectWithTimeout(const char* host, u_short port, int64_t timeoutMicroseconds) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    if (!host || !Net::ResolveHostAddress(host, address)) {
        return INVALID_SOCKET;
    }
    address.sin_port = htons(port);
    // The clock starts after the host is resolved, so that time is not part of the limit.
    const int64_t start = Time::GetMicroseconds();
    // At least one attempt is made, even with a limit of 0. A failed one is repeated after a
    // pause, so a listener that opens late but within the limit is still reached.
    for (;;) {
        SOCKET socket = INVALID_SOCKET;
        if (Net::Connect(address, socket, 0, 0, false)) {
            return socket;
        }
        // A socket handed back with a false result is treated as a connect under way. It is owned
        // here: either returned to the caller or closed before the next attempt.
        if (socket != INVALID_SOCKET) {
            const int64_t left = std::max<int64_t>(timeoutMicroseconds - (Time::GetMicroseconds() - start), 0);
            if (FinishConnect(socket, left)) {
                return socket;
            }
            (void)Net::CloseSocket(socket, false);  // always true
        }
        const int64_t left = timeoutMicroseconds - (Time::GetMicroseconds() - start);
        if (left <= 0) {
            return INVALID_SOCKET;
        }
        SleepMicroseconds(std::min(left, kConnectRetryMicroseconds));
    }
}

SOCKET CommChannel::ListenOn(u_short port) {
    SOCKET socket = INVALID_SOCKET;
    constexpr int kBacklog = 10;
    // Listens on the loopback address only, so other machines cannot reach the port.
    if (!Net::Listen(port, socket, false, kBacklog, 0, 0, Net::kLoopbackAddress)) {
        return INVALID_SOCKET;
    }
    return socket;
}

SOCKET CommChannel::AcceptPeer(SOCKET listener, char* peerText) {
    peerText[0] = '\0';
    sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    SOCKET socket = INVALID_SOCKET;
    if (!Net::Accept(listener, socket, address)) {
        return INVALID_SOCKET;
    }
    const char* dotted = inet_ntoa(address.sin_addr);
    if (dotted) {
        // The text of inet_ntoa lies in a buffer that a later call overwrites, hence the copy.
        // strncpy writes no zero byte when the text fills the space, so the last one is set by
        // hand; peerText needs room for kPeerTextSize bytes.
        std::strncpy(peerText, dotted, kPeerTextSize - 1);
        peerText[kPeerTextSize - 1] = '\0';
    }
    return socket;
}

u_short CommChannel::GetLocalPort(SOCKET socket) {
    sockaddr_in address;
    int length = sizeof(address);
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool CommChannel::WaitReadable(SOCKET socket) {
    SOCKET list[2] = {socket, INVALID_SOCKET};
    return Net::Select(list, nullptr, kReadableStepMicroseconds);
}

bool CommChannel::HasPeerClosed(SOCKET socket) {
    SOCKET list[2] = {socket, INVALID_SOCKET};
    // A wait of 0 only polls; a socket with nothing to report counts as still open.
    if (!Net::Select(list, nullptr, 0)) {
        return false;
    }
    // A readable socket with nothing to read has seen the end of the stream or a reset.
    char byte = 0;
    // MSG_PEEK leaves the byte for whoever reads the messages. Unread data hides a close behind
    // it, so the answer stays false until that data has been taken.
    const int result = recv(socket, &byte, 1, MSG_PEEK);
    return result == 0 || (result < 0 && !IsWouldBlock(Net::kOperationReceive));
}

bool CommChannel::WaitReadableFor(SOCKET socket, int64_t microseconds, const StopFlag* stop) {
    // 120000 microseconds become waits of 50000, 50000 and 20000. With 0 or less the socket is not
    // looked at and the result is false.
    for (int64_t left = microseconds; left > 0; left -= kStopCheckMicroseconds) {
        if (IsStopping(stop)) {
            return false;
        }
        SOCKET list[2] = {socket, INVALID_SOCKET};
        if (Net::Select(list, nullptr, std::min(left, kStopCheckMicroseconds))) {
            // A stop wins over data that has arrived.
            return !IsStopping(stop);
        }
    }
    return false;
}

void CommChannel::SleepMicroseconds(int64_t microseconds) {
    // Only whole milliseconds are slept: 1999 gives 1, and less than 1000 gives 0.
    // ConnectWithTimeout therefore measures its limit by the clock and not by adding up pauses.
    if (microseconds > 0) {
        (void)Thread::Sleep(uint32_t(microseconds / 1000));  // a sleep has nothing to report
    }
}

bool CommChannel::PauseUnlessStopped(int64_t microseconds, const StopFlag* stop) {
    for (int64_t left = microseconds; left > 0; left -= kStopCheckMicroseconds) {
        if (IsStopping(stop)) {
            return false;
        }
        SleepMicroseconds(std::min(left, kStopCheckMicroseconds));
    }
    // Tested once more because a stop may come during the last step; a pause of 0 or less comes
    // straight here.
    return !IsStopping(stop);
}

int64_t CommChannel::GetClockMs() {
    return Time::GetMilliseconds();
}

int64_t CommChannel::ElapsedMs(int64_t since) {
    return GetClockMs() - since;
}

bool CommChannel::IsBigEndianHost() {
    return __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
}

void CommChannel::SetStopAll() {
    // Reaches callers that passed no StopFlag as well: their next receive fails, while SendAll
    // notices only when it has to wait for room.
    g_stopAll.store(true);
}

bool CommChannel::IsStopping(const StopFlag* stop) {
    return g_stopAll.load() || (stop && stop->load());
}

bool CommChannel::SocketSource::Read(void* buffer, uint32_t length) {
    // The length is tested first, since a larger value would not fit the cast. ReceiveAll gives
    // the full length or -1, so a part never counts as success.
    return length <= uint32_t(INT32_MAX) && ReceiveAll(m_socket, buffer, int32_t(length), m_stop) == int32_t(length);
}
