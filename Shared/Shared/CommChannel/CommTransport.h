#pragma once
// The socket level of the message channel: length-prefixed frames, whole-buffer sends and
// receives with their retry rules, a connect within a time limit, the loopback listener, the
// byte-order flag and the channel clock. The sockets are non-blocking; every operation deals with
// would-block results itself and never spins on them.
//
// Sizes are signed 32-bit counts; -1 means failure. Waits that may last take a stop flag (may be
// null) and give up soon after it, or the process-wide stop flag, is set.
#include <atomic>
#include <cstdint>

#include "Platform/Net/Winsock.h"
#include "Shared/CommChannel/CommMessage.h"

namespace CommChannel {

using StopFlag = std::atomic<bool>;

// How often a receive waits for a peer that has gone quiet or closed, and for how long.
constexpr int kReceiveTries = 3;
constexpr int64_t kReadableWaitMicroseconds = 3000000;
constexpr int64_t kRetryPauseMilliseconds = 1000;
// The step of WaitReadable.
constexpr int64_t kReadableStepMicroseconds = 500000;
// How long a send may wait for a peer that does not read.
constexpr int64_t kSendTimeoutMilliseconds = 10000;
// Capacity of a peer address text, terminator included.
constexpr int kPeerTextSize = 50;

// One frame of a write: the count goes out before the bytes.
struct Frame {
    const void* data;
    uint32_t length;
};

// Sends the frames as one write; the number of body bytes sent, or -1.
int32_t SendFrames(SOCKET socket, const Frame* frames, int count, int64_t timeoutMilliseconds, const StopFlag* stop);
// One frame; the body's length, or -1.
int32_t SendFrame(SOCKET socket, const void* data, int32_t length,
                  int64_t timeoutMilliseconds = kSendTimeoutMilliseconds, const StopFlag* stop = nullptr);
// The body's length, or -1. A count above capacity fails and leaves the body unread.
int32_t ReceiveFrame(SOCKET socket, void* buffer, int32_t capacity, const StopFlag* stop = nullptr);

// Sends all bytes, waiting for the socket while it would block, for at most the timeout in all.
int32_t SendAll(SOCKET socket, const void* data, int32_t length, int64_t timeoutMilliseconds, const StopFlag* stop);
// Receives all bytes through ReceiveWithRetry with kReceiveTries.
int32_t ReceiveAll(SOCKET socket, void* buffer, int32_t length, const StopFlag* stop = nullptr);
// Waits up to kReadableWaitMicroseconds for data, also between chunks; a closed connection or an
// error is tried again after a pause of kRetryPauseMilliseconds until tries + 1 attempts in a row
// gave nothing. length, or -1.
int32_t ReceiveWithRetry(SOCKET socket, void* buffer, int32_t length, int tries, const StopFlag* stop = nullptr);

// A socket connected to the host (dotted address or name) and port within the timeout; a refused
// or failed attempt is tried again every 500 ms until then. INVALID_SOCKET when none.
SOCKET ConnectWithTimeout(const char* host, u_short port, int64_t timeoutMicroseconds);
// A non-blocking listener on 127.0.0.1 at the port (0: one the system picks), backlog 10.
SOCKET ListenOn(u_short port);
// The accepted socket, or INVALID_SOCKET; peerText (kPeerTextSize bytes) gets the peer's dotted
// address, or empty text.
SOCKET AcceptPeer(SOCKET listener, char* peerText);
// The port the socket is bound to (host byte order), 0 when unknown.
u_short GetLocalPort(SOCKET socket);

// True when the socket became readable within kReadableStepMicroseconds.
bool WaitReadable(SOCKET socket);
// Whether the peer has closed or reset the connection, looked at without waiting or taking any
// byte. A close behind data still unread shows only once that data has been read.
bool HasPeerClosed(SOCKET socket);
// Waits for data up to the time; false on time-out, error or stop.
bool WaitReadableFor(SOCKET socket, int64_t microseconds, const StopFlag* stop);
void SleepMicroseconds(int64_t microseconds);
// Sleeps the time in short steps; false when a stop came first.
bool PauseUnlessStopped(int64_t microseconds, const StopFlag* stop);

// A 64-bit monotonic clock in milliseconds, and the time since a reading of it.
int64_t GetClockMs();
int64_t ElapsedMs(int64_t since);

bool IsBigEndianHost();

// The process-wide stop flag: once set (at process exit), every wait of every channel gives up.
void SetStopAll();
// Whether the flag or the process-wide flag is set.
bool IsStopping(const StopFlag* stop);

// Reads a socket for ReadMessage, giving up when stop is set.
class SocketSource : public ByteSource {
public:
    SocketSource(SOCKET socket, const StopFlag* stop) : m_socket(socket), m_stop(stop) {}
    [[nodiscard]] bool Read(void* buffer, uint32_t length) override;

private:
    SOCKET m_socket;
    const StopFlag* m_stop;
};

}  // namespace CommChannel
