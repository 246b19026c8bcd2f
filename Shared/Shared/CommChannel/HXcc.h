#pragma once
// The message channel between the launcher (server) and the tools it runs hidden (clients), over
// TCP on 127.0.0.1. Each connection has its own receive thread, which hands every message that is
// not a reply to the message handler; a sender may ask for a reply and wait for it or name a
// callback for it. A server also has a listen thread.
//
// A reply is the answer to a pending request only when it carries the reply flag, the request's
// id and comes in on the request's connection; anything else with the reply flag is dropped. A
// peer that breaks a framing rule has its connection closed, with the reason on the standard
// error stream; the channel goes on serving its other connections.
//
// Failures return -1 and leave one of the kError codes, read with GetLastError.
#include <cstdint>
#include <memory>

#include "Platform/Net/Winsock.h"
#include "Shared/CommChannel/CommMessage.h"
#include "System/Thread/Thread.h"

namespace CommChannel {

// Last-error codes.
constexpr int kErrorNoReply = 1;  // a waited-for reply did not come in time, its connection went or the channel stopped
constexpr int kErrorReceive = 2;  // a frame broke the rules, the connection closed, or the hello answer was wrong
constexpr int kErrorSend = 3;     // a frame could not be sent (also: no such connection, payload too long)
constexpr int kErrorNoConnection = 5;    // a server was asked to send without naming a connection
constexpr int kErrorNoPendingEntry = 6;  // all pending entries are taken
constexpr int kErrorOpen = 7;            // the connection, the listener or a thread could not be opened
constexpr int kErrorNoHandler = 8;       // no message handler set
constexpr int kErrorNoHost = 9;          // no host given

constexpr int kPendingEntries = 100;
constexpr int64_t kRequestTimeoutMilliseconds = 10000;
constexpr int64_t kConnectTimeoutMicroseconds = 5000000;
// A waiting sender looks at its request at least this often.
constexpr int64_t kReplyPollMilliseconds = 500;
// Shutdown waits at most this long for the channel's threads.
constexpr int64_t kShutdownLimitMilliseconds = 1000;
// A server accepts without limit with this countdown.
constexpr uint32_t kUnlimitedConnections = 0xEFFFFFFF;
// A server serves at most this many connections at once; further ones are closed at once.
constexpr int kMaxServerConnections = 64;
// Beyond that, room for peers that the server's owner expects (see RequireRegistration).
constexpr int kExpectedPeerRoom = 16;
// A server whose peers must register holds at most this many unregistered ones at once.
constexpr int kMaxUnregisteredConnections = 16;
// The connection argument of Send for a client's own socket.
constexpr SOCKET kOwnSocket = INVALID_SOCKET;
// A message handler's result that routes the connection's later messages (see Route).
constexpr int kResultRoute = 2;

struct Route;
// Called on the receive thread with every message that is not a reply. The payload stays valid
// until it returns. Returning kResultRoute with route.handler set makes that function handle
// every later message of the connection instead.
using MessageHandler = int (*)(CommMessageHeader& message, void* context, Route& route);
struct Route {
    MessageHandler handler;
};
// Called on the receive thread with the reply to a request; its payload is freed afterwards.
using ReplyCallback = void (*)(const CommMessageHeader& reply, void* context);
// A server's new connection after its hello; -1 refuses it.
struct AcceptedPeer {
    SOCKET socket;
    const char* peerText;
};
using AcceptCallback = int (*)(const AcceptedPeer& peer, void* context);
// Whether the server's owner expects the peer of a socket just accepted (one that a process it
// started owns, say); called on the listen thread before the peer's hello.
using PeerCheck = bool (*)(SOCKET socket, void* context);

// Zeroes the header; with a request, copies its id and marks a reply when it asked for one.
void InitHeader(CommMessageHeader& header, const CommMessageHeader* request);

struct ChannelState;

class CCommChannel {
public:
    virtual ~CCommChannel();
    CCommChannel(const CCommChannel&) = delete;
    CCommChannel& operator=(const CCommChannel&) = delete;

    // Sends the message (and its payload: payloadLength bytes at payload) on the connection, or
    // on a client's own socket for kOwnSocket. With replyBuffer, waits for the reply and returns 0
    // only when it came; the reply's header lands there (its payload is not kept). With only a
    // callback, returns after sending; the callback gets the reply. With neither, no reply is
    // asked for. The header's flags, id and byte order are set here.
    [[nodiscard]] int Send(CommMessageHeader& header, ReplyCallback callback, CommMessageHeader* replyBuffer,
                           SOCKET connection = kOwnSocket);
    // Answers a received request that asked for a reply (code kCodeReply, word 0 = status); 0
    // without sending when it asked for none.
    [[nodiscard]] int SendReply(const CommMessageHeader& request, int32_t status);
    // A client: whether its own socket is open. A server: whether the connection is registered.
    bool IsConnected(SOCKET connection = kOwnSocket) const;
    // Whether the connection is gone: closed here, or closed or reset by its peer even while its
    // receive thread has not noticed yet (a send to such a peer may still succeed once). Takes no
    // byte from the connection. True for no such connection.
    bool HasPeerLeft(SOCKET connection = kOwnSocket) const;
    // Has the connection's receive thread close it: after the handler that asks returns, or within
    // about kReadableStepMicroseconds when asked from another thread. False for no such connection.
    bool CloseConnection(SOCKET connection);
    // Stops the threads and closes the connections. Returns within about kShutdownLimitMilliseconds
    // even while a handler runs; no handler or callback starts once it has begun. A handler that
    // is still running then finishes on its own, so its context must outlive it. The channel can
    // connect or listen again afterwards.
    void Shutdown();

    // Set before Connect or Listen. The context also goes to reply and accept callbacks.
    void SetMessageHandler(MessageHandler handler, void* context);
    void SetRequestTimeout(int64_t milliseconds);
    void SetConnectTimeout(int64_t microseconds);

    int GetLastError() const;
    // The port connected to or listened on (the one the system chose for 0).
    u_short GetPort() const;
    int GetPendingCount() const;
    int GetConnectionCount() const;

protected:
    explicit CCommChannel(int mode);

    std::shared_ptr<ChannelState> m_state;
};

class CClientChannel : public CCommChannel {
public:
    CClientChannel();

    // Connects to host:port within the connect timeout, exchanges the hello and starts the
    // receive thread, whose record goes to threadOut when given (the caller releases it with
    // Thread::Release). 0, or -1.
    [[nodiscard]] int Connect(u_short port, const char* host, Thread::Record** threadOut);

private:
    char m_host[100];
};

class CServerChannel : public CCommChannel {
public:
    // countdown: how many connections to accept; kUnlimitedConnections for no limit.
    explicit CServerChannel(uint32_t countdown = kUnlimitedConnections);

    // Listens on 127.0.0.1 at the port (0: one the system picks, see GetPort) and starts the
    // listen thread. 0, or -1.
    [[nodiscard]] int Listen(u_short port, AcceptCallback acceptCallback);
    // Set before Listen. A peer counts as registered once a handler has routed it (kResultRoute).
    // One that has not within the time (milliseconds) is closed; of those not yet registered at
    // most kMaxUnregisteredConnections are held, and a new one makes the oldest of them go that
    // no handler is busy with, so that idle peers never use up the server's connections. With an
    // expected check, the peers it vouches for and the others are held apart, each side to that
    // number, and only the others are refused at kMaxServerConnections: whatever strangers hold,
    // idle or busy, a peer the owner expects still gets in.
    void RequireRegistration(int64_t milliseconds, PeerCheck expected = nullptr);
    // The accepted peers that have not registered, their hello exchange included.
    int GetUnregisteredCount() const;
    // How often the listening socket was opened again after an accept error.
    int GetRelistenCount() const;
};

}  // namespace CommChannel
