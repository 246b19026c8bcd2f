#include "Shared/CommChannel/HXcc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "Shared/CommChannel/CommTransport.h"
#include "System/Net/Net.h"

namespace CommChannel {

constexpr int kModeServer = 0;
constexpr int kModeClient = 1;

// One registered connection. Its receive thread alone closes the socket, under the send lock, so
// that no sender can write to a socket number that has been closed (and perhaps reused).
struct Connection {
    Connection(SOCKET s, const char* peerText) : socket(s) {
        std::snprintf(name, sizeof(name), "%s", peerText && peerText[0] ? peerText : "<none>");
    }

    const SOCKET socket;
    char name[kPeerTextSize];
    std::mutex sendLock;
    bool open = true;                  // under sendLock
    std::atomic<bool> broken{false};   // a send stopped inside a message: the stream is out of step
    std::atomic<bool> closing{false};  // the owner wants it closed
    std::atomic<bool> evicted{false};  // closing, to make room for a newer unregistered peer
    std::atomic<bool> registered{false};  // a server's peer that its handler has routed
    std::atomic<bool> handling{false};    // one of its messages is being handled
    bool expected = false;                // a server's peer its owner vouched for, set before its thread starts
    const int64_t openedAt = GetClockMs();
    MessageHandler routed = nullptr;   // the receive thread's own
    bool droppedReply = false;         // the receive thread's own: one line about dropped replies is enough
};

// One run of the channel, from Connect or Listen to Shutdown. Threads that outlast a Shutdown
// keep their run, so a stop reaches them even after the channel has started afresh.
struct Run {
    StopFlag stop{false};
    int threads = 0;  // under the channel lock
    // Under the channel lock: a reference on each thread of the run, so that a shutdown can wait
    // for the threads to end entirely (their last frees come after they count themselves out).
    std::vector<Thread::Record*> records;
};

// Keeps a reference on a thread of the run; threads that have ended are let go on the way.
void KeepRecord(Run& run, Thread::Record* record) {
    auto ended = std::remove_if(run.records.begin(), run.records.end(),
                                [](Thread::Record* kept) { return !Thread::IsAlive(kept) && Thread::Release(kept); });
    run.records.erase(ended, run.records.end());
    run.records.push_back(record);
}

struct PendingRequest {
    ReplyCallback callback;
    CommMessageHeader* replyBuffer;
    uint32_t id;  // 0: free
    SOCKET connection;
    int64_t start;
    int64_t timeout;
    bool answered;
};

// Everything the channel's threads use; they hold it as long as they run.
struct ChannelState {
    explicit ChannelState(int channelMode) : mode(channelMode) {}

    const int mode;
    mutable std::mutex lock;
    std::condition_variable changed;  // replies, lost connections, stops and ended threads
    int64_t requestTimeout = kRequestTimeoutMilliseconds;
    int64_t connectTimeout = kConnectTimeoutMicroseconds;
    std::vector<std::shared_ptr<Connection>> connections;
    PendingRequest pending[kPendingEntries] = {};
    int nextSearch = 0;
    int pendingCount = 0;
    uint32_t messageCounter = kPendingEntries + 1;
    uint32_t requestCounter = 0;
    std::atomic<int> lastError{0};
    MessageHandler handler = nullptr;
    void* context = nullptr;
    std::shared_ptr<Run> run = std::make_shared<Run>();
    std::atomic<u_short> port{0};
    SOCKET ownSocket = INVALID_SOCKET;  // a client's connection
    // Server only.
    uint32_t countdown = kUnlimitedConnections;
    AcceptCallback acceptCallback = nullptr;
    std::atomic<int> relistenCount{0};
    int serverConnections = 0;  // receive threads of accepted peers
    int64_t registrationLimit = 0;  // milliseconds; 0: peers need not register
    PeerCheck peerCheck = nullptr;
    std::vector<std::shared_ptr<Connection>> peers;  // accepted peers whose threads run
};

}  // namespace CommChannel

namespace {

using namespace CommChannel;
using Lock = std::unique_lock<std::mutex>;

struct ThreadStart {
    std::shared_ptr<ChannelState> state;
    std::shared_ptr<Run> run;
    std::shared_ptr<Connection> connection;  // receive threads
    SOCKET listener;                         // the listen thread
    bool accepted;                           // a server's peer: the hello comes first
};

int Fail(ChannelState& state, int code) {
    state.lastError.store(code);
    return -1;
}

void LogClosed(const Connection& connection, const char* reason) {
    std::fprintf(stderr, "CommChannel: closing connection %s: %s\n", connection.name, reason);
}

void LogDroppedReply(Connection& connection, const CommMessageHeader& reply) {
    if (!connection.droppedReply) {
        connection.droppedReply = true;
        std::fprintf(
            stderr, "CommChannel: connection %s: reply with id %u to no waiting request dropped (and any later ones)\n",
            connection.name, unsigned(reply.id));
    }
}

std::shared_ptr<Connection> FindConnection(const ChannelState& state, SOCKET socket) {
    for (const std::shared_ptr<Connection>& connection : state.connections) {
        if (connection->socket == socket) {
            return connection;
        }
    }
    return nullptr;
}

bool IsConnectedLocked(const ChannelState& state, SOCKET connection) {
    if (state.mode == kModeClient) {
        return state.ownSocket != INVALID_SOCKET;
    }
    return FindConnection(state, connection) != nullptr;
}

void FreeEntry(ChannelState& state, PendingRequest& entry) {
    if (entry.id != 0) {
        entry = PendingRequest{};
        --state.pendingCount;
    }
}

// Frees expired requests that nobody waits for; a waiting sender frees its own.
bool PurgeExpired(ChannelState& state) {
    bool freed = false;
    for (PendingRequest& entry : state.pending) {
        if (entry.id != 0 && !entry.replyBuffer && ElapsedMs(entry.start) > entry.timeout) {
            FreeEntry(state, entry);
            freed = true;
        }
    }
    return freed;
}

// Round robin from the next-search position; the index, or -1.
int FindFreeSlot(ChannelState& state) {
    for (;;) {
        for (int step = 0; step < kPendingEntries; ++step) {
            const int index = (state.nextSearch + step) % kPendingEntries;
            if (state.pending[index].id == 0) {
                state.nextSearch = (index + 1) % kPendingEntries;
                return index;
            }
        }
        if (!PurgeExpired(state)) {
            return -1;
        }
    }
}

int AddPending(ChannelState& state, ReplyCallback callback, CommMessageHeader* replyBuffer, SOCKET connection) {
    if (state.pendingCount >= kPendingEntries) {
        return -1;
    }
    const int index = FindFreeSlot(state);
    if (index < 0) {
        return -1;
    }
    if (replyBuffer) {
        std::memset(replyBuffer, 0, sizeof(*replyBuffer));
    }
    if (++state.requestCounter == 0) {
        state.requestCounter = 1;
    }
    state.pending[index] = {callback, replyBuffer, state.requestCounter, connection, GetClockMs(), state.requestTimeout,
                            false};
    ++state.pendingCount;
    return index;
}

uint32_t NextMessageId(ChannelState& state) {
    if (int32_t(++state.messageCounter) < 0) {
        state.messageCounter = kPendingEntries + 1;
    }
    return state.messageCounter;
}

PendingRequest* FindRequest(ChannelState& state, uint32_t id, SOCKET connection) {
    if (id == 0) {
        return nullptr;
    }
    for (PendingRequest& entry : state.pending) {
        if (entry.id == id && entry.connection == connection) {
            return &entry;
        }
    }
    return nullptr;
}

bool SendMessage(Connection& connection, const CommMessageHeader& header, const StopFlag* stop) {
    uint8_t wire[kHeaderSize];
    EncodeHeader(header, wire);
    const Frame frames[2] = {{wire, kHeaderSize}, {header.payload, header.payloadLength}};
    std::lock_guard<std::mutex> guard(connection.sendLock);
    if (!connection.open) {
        return false;
    }
    if (SendFrames(connection.socket, frames, header.payloadLength > 0 ? 2 : 1, kSendTimeoutMilliseconds, stop) < 0) {
        connection.broken.store(true);
        return false;
    }
    return true;
}

int AwaitReply(ChannelState& state, const Run& run, int index, uint32_t id) {
    Lock lock(state.lock);
    PendingRequest& entry = state.pending[index];
    for (;;) {
        if (entry.id != id) {
            return Fail(state, kErrorNoReply);
        }
        if (entry.answered) {
            FreeEntry(state, entry);
            return 0;
        }
        const int64_t left = entry.timeout - ElapsedMs(entry.start);
        if (IsStopping(&run.stop) || left < 0 || !IsConnectedLocked(state, entry.connection)) {
            FreeEntry(state, entry);
            return Fail(state, kErrorNoReply);
        }
        state.changed.wait_for(lock, std::chrono::milliseconds(std::min(left + 1, kReplyPollMilliseconds)));
    }
}

// Unregisters the connection and closes its socket.
void DropConnection(ChannelState& state, const std::shared_ptr<Connection>& connection) {
    {
        Lock lock(state.lock);
        auto& list = state.connections;
        list.erase(std::remove(list.begin(), list.end(), connection), list.end());
        auto& peers = state.peers;
        peers.erase(std::remove(peers.begin(), peers.end(), connection), peers.end());
        if (state.mode == kModeClient && state.ownSocket == connection->socket) {
            state.ownSocket = INVALID_SOCKET;
        }
        state.changed.notify_all();
    }
    std::lock_guard<std::mutex> guard(connection->sendLock);
    if (connection->open) {
        SOCKET socket = connection->socket;
        (void)Net::CloseSocket(socket, false);  // always true
        connection->open = false;
    }
}

void EndThread(ChannelState& state, Run& run, bool accepted) {
    Lock lock(state.lock);
    --run.threads;
    if (accepted) {
        --state.serverConnections;
    }
    state.changed.notify_all();
}

// The handler to call, or null once the run is stopping: nothing reaches the owner after that.
MessageHandler TakeHandler(ChannelState& state, const Run& run, const Connection& connection, void*& context) {
    Lock lock(state.lock);
    if (IsStopping(&run.stop)) {
        return nullptr;
    }
    context = state.context;
    return connection.routed ? connection.routed : state.handler;
}

void DispatchMessage(ChannelState& state, const Run& run, Connection& connection, CommMessageHeader& message) {
    void* context = nullptr;
    MessageHandler handler = TakeHandler(state, run, connection, context);
    if (!handler) {
        return;
    }
    Route route = {nullptr};
    const int result = handler(message, context, route);
    if (!connection.routed && result == kResultRoute && route.handler) {
        connection.routed = route.handler;
        connection.registered.store(true);
    }
}

void DispatchReply(ChannelState& state, const Run& run, Connection& connection, const CommMessageHeader& reply) {
    ReplyCallback callback = nullptr;
    void* context = nullptr;
    {
        Lock lock(state.lock);
        PendingRequest* entry = FindRequest(state, reply.id, reply.connection);
        if (!entry) {
            lock.unlock();
            LogDroppedReply(connection, reply);
            return;
        }
        callback = entry->callback;
        context = state.context;
        // Copied while the waiter still owns its entry: it frees the entry under this lock.
        if (entry->replyBuffer) {
            *entry->replyBuffer = reply;
            entry->replyBuffer->payload = nullptr;
            entry->answered = true;
        } else {
            FreeEntry(state, *entry);
        }
        state.changed.notify_all();
        if (IsStopping(&run.stop)) {
            return;
        }
    }
    if (callback) {
        callback(reply, context);
    }
}

// Why a server refuses the hello frame of the given length; null when it is good.
const char* CheckHello(const uint8_t* hello, int32_t length) {
    CommMessageHeader header;
    const char* reason = nullptr;
    if (length != int32_t(kHeaderSize)) {
        return "hello is not a 52-byte frame";
    }
    if (!DecodeHeader(hello, header, &reason)) {
        return reason;
    }
    if (header.code != kCodeHello) {
        return "first message is not a hello";
    }
    return header.payloadLength != 0 ? "hello with a payload" : nullptr;
}

// A server's peer: its hello, the answer and the accept callback; then it is registered.
bool Welcome(ChannelState& state, const Run& run, const std::shared_ptr<Connection>& connection) {
    uint8_t hello[kHeaderSize];
    const int32_t length = ReceiveFrame(connection->socket, hello, kHeaderSize, &run.stop);
    if (const char* reason = CheckHello(hello, length)) {
        if (!IsStopping(&run.stop)) {
            LogClosed(*connection, reason);
        }
        return false;
    }
    hello[4] = 0;
    hello[5] = 0;
    if (SendFrame(connection->socket, hello, kHeaderSize, kSendTimeoutMilliseconds, &run.stop) < 0) {
        return false;
    }
    AcceptCallback accept = nullptr;
    void* context = nullptr;
    {
        Lock lock(state.lock);
        if (IsStopping(&run.stop)) {
            return false;
        }
        accept = state.acceptCallback;
        context = state.context;
    }
    const AcceptedPeer peer = {connection->socket, connection->name};
    if (accept && accept(peer, context) == -1) {
        LogClosed(*connection, "refused by the accept callback");
        return false;
    }
    Lock lock(state.lock);
    state.connections.push_back(connection);
    return true;
}

// Whether a server's peer has let the time to register pass.
bool MissedRegistration(const ChannelState& state, const Connection& connection) {
    int64_t limit = 0;
    {
        Lock lock(state.lock);
        limit = state.registrationLimit;
    }
    return limit > 0 && !connection.registered.load() && ElapsedMs(connection.openedAt) > limit;
}

// Until the run stops (false) or the connection fails (true).
bool ReceiveLoop(ChannelState& state, const Run& run, Connection& connection) {
    std::vector<uint8_t> payload;
    while (!IsStopping(&run.stop)) {
        if (connection.broken.load()) {
            LogClosed(connection, "a message could not be sent whole");
            return true;
        }
        if (connection.closing.load()) {
            LogClosed(connection, connection.evicted.load() ? "made room for a newer peer that has not registered"
                                                            : "closed by the channel's owner");
            return true;
        }
        if (MissedRegistration(state, connection)) {
            LogClosed(connection, "it did not register in time");
            return true;
        }
        if (!WaitReadableFor(connection.socket, kReadableStepMicroseconds, &run.stop)) {
            continue;
        }
        CommMessageHeader message;
        const char* reason = nullptr;
        SocketSource source(connection.socket, &run.stop);
        if (!ReadMessage(source, message, payload, &reason)) {
            if (IsStopping(&run.stop)) {
                return false;
            }
            state.lastError.store(kErrorReceive);
            if (reason != kReasonClosed) {
                LogClosed(connection, reason);
            }
            return true;
        }
        message.connection = connection.socket;
        // From here on no newcomer makes it go; a message of one that was told to go just now is
        // not handled, and the top of the loop closes it.
        connection.handling.store(true);
        if (connection.closing.load()) {
            connection.handling.store(false);
            continue;
        }
        if (message.flags & kFlagIsReply) {
            DispatchReply(state, run, connection, message);
        } else {
            DispatchMessage(state, run, connection, message);
        }
        connection.handling.store(false);
        std::vector<uint8_t>().swap(payload);
    }
    return false;
}

uint32_t ReceiveThread(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    ChannelState& state = *start->state;
    Run& run = *start->run;
    if (!start->accepted || Welcome(state, run, start->connection)) {
        (void)ReceiveLoop(state, run, *start->connection);  // failed or stopped, the socket closes now
    }
    DropConnection(state, start->connection);
    EndThread(state, run, start->accepted);
    return 0;
}

// Under the lock, when peers must register: whether one more unregistered peer may be held. The
// peers the owner expects and the others are held apart, at most kMaxUnregisteredConnections of
// each, so that no number of strangers, idle or keeping their handlers busy, keeps an expected
// peer out. At a side's limit the oldest of its peers that no handler is busy with is told to go
// (leaving), so that idle peers never keep a newcomer of their side from registering.
bool MakeRoomForUnregistered(ChannelState& state, bool newcomerExpected, std::shared_ptr<Connection>& leaving) {
    if (state.registrationLimit <= 0) {
        return true;
    }
    int unregistered = 0;
    std::shared_ptr<Connection> oldest;
    for (const std::shared_ptr<Connection>& peer : state.peers) {
        if (peer->registered.load() || peer->closing.load() || peer->expected != newcomerExpected) {
            continue;
        }
        ++unregistered;
        if (!peer->handling.load() && (!oldest || peer->openedAt < oldest->openedAt)) {
            oldest = peer;
        }
    }
    if (unregistered < kMaxUnregisteredConnections) {
        return true;
    }
    leaving = oldest;
    if (!leaving) {
        return false;
    }
    leaving->evicted.store(true);
    leaving->closing.store(true);
    return true;
}

// Wakes the receive thread of a connection told to go, so that it closes now and no longer
// counts against the server's connections; its thread alone closes the socket.
void WakeToClose(Connection& connection) {
    std::lock_guard<std::mutex> guard(connection.sendLock);
    if (connection.open) {
        (void)shutdown(connection.socket, SD_BOTH);  // a peer already gone needs no waking
    }
}

// Whether the owner expects the peer of the socket just accepted.
bool IsExpected(ChannelState& state, SOCKET socket) {
    PeerCheck check = nullptr;
    void* context = nullptr;
    {
        Lock lock(state.lock);
        if (state.registrationLimit <= 0) {
            return false;
        }
        check = state.peerCheck;
        context = state.context;
    }
    return check && check(socket, context);
}

// Starts the receive thread of an accepted socket; false when no thread could be started.
bool StartPeer(ChannelState& state, const ThreadStart& listen, SOCKET socket, const char* peerText) {
    auto connection = std::make_shared<Connection>(socket, peerText);
    connection->expected = IsExpected(state, socket);
    std::shared_ptr<Connection> leaving;
    {
        Lock lock(state.lock);
        const int room = kMaxServerConnections + (connection->expected ? kExpectedPeerRoom : 0);
        const char* refusal = state.serverConnections >= room ? "too many connections"
                              : !MakeRoomForUnregistered(state, connection->expected, leaving)
                                  ? "too many connections that have not registered"
                                  : nullptr;
        if (refusal) {
            lock.unlock();
            LogClosed(*connection, refusal);
            (void)Net::CloseSocket(socket, true);  // always true
            return true;
        }
        state.peers.push_back(connection);
        ++state.serverConnections;
        ++listen.run->threads;
    }
    if (leaving) {
        WakeToClose(*leaving);
    }
    auto* start = new ThreadStart{listen.state, listen.run, connection, INVALID_SOCKET, true};
    Thread::Record* record = nullptr;
    if (Thread::Create(ReceiveThread, start, &record, nullptr, 0, 0)) {
        Lock lock(state.lock);
        KeepRecord(*listen.run, record);
        return true;
    }
    delete start;
    DropConnection(state, connection);
    EndThread(state, *listen.run, true);
    return false;
}

uint32_t ListenThread(void* argument) {
    std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    ChannelState& state = *start->state;
    Run& run = *start->run;
    SOCKET listener = start->listener;
    while (!IsStopping(&run.stop)) {
        if (!WaitReadableFor(listener, kReadableStepMicroseconds, &run.stop)) {
            continue;
        }
        char peerText[kPeerTextSize];
        const SOCKET socket = AcceptPeer(listener, peerText);
        if (socket == INVALID_SOCKET) {
            if (Net::TranslateLastError(Net::kOperationConnect) == Net::kWouldBlockConnect) {
                continue;  // the peer left before it was accepted
            }
            (void)Net::CloseSocket(listener, true);  // always true
            if (!PauseUnlessStopped(kRetryPauseMilliseconds * 1000, &run.stop)) {
                break;
            }
            state.relistenCount.fetch_add(1);
            listener = ListenOn(state.port.load());
            if (listener == INVALID_SOCKET) {
                state.lastError.store(kErrorOpen);
                break;
            }
            continue;
        }
        if (!StartPeer(state, *start, socket, peerText)) {
            break;
        }
        if (state.countdown != kUnlimitedConnections && --state.countdown == 0) {
            break;
        }
    }
    (void)Net::CloseSocket(listener, false);  // always true
    EndThread(state, run, false);
    return 0;
}

}  // namespace

void CommChannel::InitHeader(CommMessageHeader& header, const CommMessageHeader* request) {
    std::memset(&header, 0, sizeof(header));
    header.connection = INVALID_SOCKET;
    if (request) {
        header.id = request->id;
        if (request->flags & kFlagReplyExpected) {
            header.flags |= kFlagIsReply;
        }
    }
}

CommChannel::CCommChannel::CCommChannel(int mode) : m_state(std::make_shared<ChannelState>(mode)) {}

CommChannel::CCommChannel::~CCommChannel() {
    Shutdown();
}

int CommChannel::CCommChannel::Send(CommMessageHeader& header, ReplyCallback callback, CommMessageHeader* replyBuffer,
                                    SOCKET connection) {
    ChannelState& state = *m_state;
    std::shared_ptr<Connection> target;
    std::shared_ptr<Run> run;
    int index = -1;
    uint32_t id = 0;
    {
        Lock lock(state.lock);
        PurgeExpired(state);
        if (connection == kOwnSocket) {
            if (state.mode == kModeServer) {
                return Fail(state, kErrorNoConnection);
            }
            connection = state.ownSocket;
        }
        target = FindConnection(state, connection);
        if (!target || header.payloadLength >= kMaxPayloadLength || (header.payloadLength > 0 && !header.payload)) {
            return Fail(state, kErrorSend);
        }
        header.byteOrder = IsBigEndianHost() ? 1 : 0;
        if (callback || replyBuffer) {
            header.flags |= kFlagReplyExpected;
            index = AddPending(state, callback, replyBuffer, connection);
            if (index < 0) {
                return Fail(state, kErrorNoPendingEntry);
            }
            id = state.pending[index].id;
            header.id = id;
        } else if (!(header.flags & kFlagIsReply)) {
            header.id = NextMessageId(state);
        }
        run = state.run;
    }
    if (!SendMessage(*target, header, &run->stop)) {
        Lock lock(state.lock);
        if (index >= 0 && state.pending[index].id == id) {
            FreeEntry(state, state.pending[index]);
        }
        return Fail(state, kErrorSend);
    }
    if (!replyBuffer) {
        return 0;
    }
    return AwaitReply(state, *run, index, id);
}

int CommChannel::CCommChannel::SendReply(const CommMessageHeader& request, int32_t status) {
    if (!(request.flags & kFlagReplyExpected)) {
        return 0;
    }
    CommMessageHeader reply;
    InitHeader(reply, &request);
    reply.code = kCodeReply;
    reply.words[0] = uint32_t(status);
    return Send(reply, nullptr, nullptr, request.connection);
}

bool CommChannel::CCommChannel::IsConnected(SOCKET connection) const {
    Lock lock(m_state->lock);
    return IsConnectedLocked(*m_state, connection);
}

bool CommChannel::CCommChannel::HasPeerLeft(SOCKET connection) const {
    std::shared_ptr<Connection> found;
    {
        Lock lock(m_state->lock);
        if (connection == kOwnSocket) {
            connection = m_state->ownSocket;
        }
        found = FindConnection(*m_state, connection);
    }
    if (!found) {
        return true;
    }
    // Under the send lock the socket cannot be closed, and its number reused, meanwhile.
    std::lock_guard<std::mutex> guard(found->sendLock);
    return !found->open || found->broken.load() || HasPeerClosed(found->socket);
}

bool CommChannel::CCommChannel::CloseConnection(SOCKET connection) {
    Lock lock(m_state->lock);
    std::shared_ptr<Connection> found = FindConnection(*m_state, connection);
    if (!found) {
        return false;
    }
    found->closing.store(true);
    return true;
}

void CommChannel::CCommChannel::Shutdown() {
    ChannelState& state = *m_state;
    Lock lock(state.lock);
    std::shared_ptr<Run> run = state.run;
    run->stop.store(true);
    state.changed.notify_all();
    const bool ended = state.changed.wait_for(lock, std::chrono::milliseconds(kShutdownLimitMilliseconds),
                                              [&run] { return run->threads == 0; });
    // A thread still in a handler closes its own socket when it returns; nothing reaches it now.
    state.connections.clear();
    state.ownSocket = INVALID_SOCKET;
    state.run = std::make_shared<Run>();
    std::vector<Thread::Record*> records;
    records.swap(run->records);
    lock.unlock();
    for (Thread::Record* record : records) {
        // Every thread has left its procedure: what remains of it ends at once.
        if (ended) {
            (void)Thread::WaitForExit(record);  // an ended thread is done either way
        }
        (void)Thread::Release(record);  // the thread keeps its own reference
    }
}

void CommChannel::CCommChannel::SetMessageHandler(MessageHandler handler, void* context) {
    Lock lock(m_state->lock);
    m_state->handler = handler;
    m_state->context = context;
}

void CommChannel::CCommChannel::SetRequestTimeout(int64_t milliseconds) {
    Lock lock(m_state->lock);
    m_state->requestTimeout = milliseconds;
}

void CommChannel::CCommChannel::SetConnectTimeout(int64_t microseconds) {
    Lock lock(m_state->lock);
    m_state->connectTimeout = microseconds;
}

int CommChannel::CCommChannel::GetLastError() const {
    return m_state->lastError.load();
}

u_short CommChannel::CCommChannel::GetPort() const {
    return m_state->port.load();
}

int CommChannel::CCommChannel::GetPendingCount() const {
    Lock lock(m_state->lock);
    return m_state->pendingCount;
}

int CommChannel::CCommChannel::GetConnectionCount() const {
    Lock lock(m_state->lock);
    return int(m_state->connections.size());
}

CommChannel::CClientChannel::CClientChannel() : CCommChannel(kModeClient) {
    m_host[0] = '\0';
}

int CommChannel::CClientChannel::Connect(u_short port, const char* host, Thread::Record** threadOut) {
    ChannelState& state = *m_state;
    std::shared_ptr<Run> run;
    int64_t timeout = 0;
    {
        Lock lock(state.lock);
        if (!host) {
            return Fail(state, kErrorNoHost);
        }
        if (!state.handler) {
            return Fail(state, kErrorNoHandler);
        }
        if (state.ownSocket != INVALID_SOCKET) {
            return Fail(state, kErrorOpen);
        }
        run = state.run;
        timeout = state.connectTimeout;
    }
    std::snprintf(m_host, sizeof(m_host), "%s", host);
    state.port.store(port);
    SOCKET socket = ConnectWithTimeout(m_host, port, timeout);
    if (socket == INVALID_SOCKET) {
        return Fail(state, kErrorOpen);
    }
    CommMessageHeader hello;
    InitHeader(hello, nullptr);
    hello.code = kCodeHello;
    uint8_t wire[kHeaderSize];
    EncodeHeader(hello, wire);
    int error = 0;
    if (SendFrame(socket, wire, kHeaderSize, kSendTimeoutMilliseconds, &run->stop) < 0) {
        error = kErrorSend;
    } else {
        const char* reason = nullptr;
        CommMessageHeader answer;
        if (ReceiveFrame(socket, wire, kHeaderSize, &run->stop) != int32_t(kHeaderSize) ||
            !DecodeHeader(wire, answer, &reason) || answer.code != kCodeHelloAnswer || answer.payloadLength != 0) {
            error = kErrorReceive;
        }
    }
    auto connection = std::make_shared<Connection>(socket, nullptr);
    auto* start = new ThreadStart{m_state, run, connection, INVALID_SOCKET, false};
    Thread::Record* record = nullptr;
    if (error == 0) {
        Lock lock(state.lock);
        state.connections.push_back(connection);
        state.ownSocket = socket;
        ++run->threads;
        lock.unlock();
        if (!Thread::Create(ReceiveThread, start, &record, nullptr, 0, 0)) {
            lock.lock();
            state.connections.pop_back();
            state.ownSocket = INVALID_SOCKET;
            --run->threads;
            error = kErrorOpen;
        }
    }
    if (error != 0) {
        delete start;
        (void)Net::CloseSocket(socket, false);  // always true
        return Fail(state, error);
    }
    if (threadOut) {
        *threadOut = record;
    } else {
        Lock lock(state.lock);
        KeepRecord(*run, record);
    }
    return 0;
}

CommChannel::CServerChannel::CServerChannel(uint32_t countdown) : CCommChannel(kModeServer) {
    m_state->countdown = countdown;
}

int CommChannel::CServerChannel::Listen(u_short port, AcceptCallback acceptCallback) {
    ChannelState& state = *m_state;
    Lock lock(state.lock);
    if (!state.handler) {
        return Fail(state, kErrorNoHandler);
    }
    SOCKET listener = ListenOn(port);
    if (listener == INVALID_SOCKET) {
        return Fail(state, kErrorOpen);
    }
    state.port.store(GetLocalPort(listener));
    state.acceptCallback = acceptCallback;
    auto* start = new ThreadStart{m_state, state.run, nullptr, listener, false};
    ++state.run->threads;
    Thread::Record* record = nullptr;
    if (!Thread::Create(ListenThread, start, &record, nullptr, 0, 0)) {
        --state.run->threads;
        delete start;
        (void)Net::CloseSocket(listener, false);  // always true
        return Fail(state, kErrorOpen);
    }
    KeepRecord(*state.run, record);
    return 0;
}

void CommChannel::CServerChannel::RequireRegistration(int64_t milliseconds, PeerCheck expected) {
    Lock lock(m_state->lock);
    m_state->registrationLimit = milliseconds;
    m_state->peerCheck = expected;
}

int CommChannel::CServerChannel::GetUnregisteredCount() const {
    Lock lock(m_state->lock);
    return int(std::count_if(m_state->peers.begin(), m_state->peers.end(),
                             [](const std::shared_ptr<Connection>& peer) { return !peer->registered.load(); }));
}

int CommChannel::CServerChannel::GetRelistenCount() const {
    return m_state->relistenCount.load();
}
