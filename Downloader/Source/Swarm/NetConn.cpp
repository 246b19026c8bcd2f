/*
 * Runs TCP connections and listening ports on one worker thread and reports to their owners
 * through callbacks. Other threads mostly leave work for it: connects wait in a list, sends go
 * straight out or into a queue on the record, and closes raise a flag. Each worker pass does due
 * maintenance, polls listeners when due, and selects over up to 32 connections. Records live in a
 * table and are named by handles that go stale on reuse, while a reference count holds back their
 * release. Locks nest in the order list, table, record, and callbacks run with none of these held.
 */
#include "Swarm/NetConn.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "System/Module/Using.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"
#include "Win32/DownloaderWin32.h"

namespace Halvorix::Net::Conn {

namespace {

// The numbers show up in the text ListingLine builds. A connect runs through kQueued, kConnecting
// and kOpen; a finished record passes kClosing, kDone and kLingering before its slot is free.
// kBroken goes on to kDone directly, so a failed connect gets ConnectFailed but no Closed event.
enum State : uint32_t {
    kAllocated = 1,
    kQueued = 3,
    kConnecting = 4,
    kOpen = 5,
    kListening = 6,
    kRegistered = 7,
    kBroken = 8,
    kClosing = 9,
    kDone = 10,
    kLingering = 11,
};

constexpr uint32_t kFirstTableSize = 64;
// As many slots as the 16 index bits of a handle can name. In a larger table the index would spill
// into the generation bits.
constexpr uint32_t kLargestTableSize = 0x10000;
constexpr uint32_t kIndexMask = 0xFFFF;
constexpr int kBacklog = 10;
constexpr int kMaxHalfOpen = 8;
constexpr size_t kMaxPolledListeners = 16;
// They share one fd_set, and Winsock's holds 64 sockets by default. Gather rotates the list so
// that connections beyond the first 32 get their turn in later passes.
constexpr size_t kMaxPolledConnections = 32;
constexpr size_t kReceiveChunk = 8192;
// Reads of a pass on one socket: one read left a fast peer's bytes in the 8 KiB receive buffer
// until the next pass, and the sender waiting on it. Sixteen take more than a peer's requests in
// flight while one busy socket still cannot hold the others up. A short read does not mean the
// socket is drained: each read opens the window, and a loopback sender refills it before the
// read returns.
constexpr int kReadsPerPass = 16;
// How long a finished record keeps its slot, with its handle still resolving, before WindDown
// releases it.
constexpr int64_t kLingerMs = 5000;
constexpr int64_t kConnectSpacingMs = 1000;
constexpr int64_t kHalfOpenCacheMs = 250;
constexpr int64_t kLongestWaitMs = 100;

// One connection, listening port or registered port. The table lock guards the handle word and
// the reference count; the record's own lock guards its socket changes, addresses, label and
// send queue. Everything else is the worker's, or written before the record is listed.
struct NetConn {
    // The low 16 bits are the slot index, zero while the slot is free; the bits above are a
    // generation. 0x00030005 is generation 3 in slot 5; its release leaves 0x00040000, so the old
    // handle no longer matches.
    ConnHandle handle = 0;
    uint32_t index = 0;
    // While this is not zero WindDown passes the record over, so a holder may use the pointer
    // without the table lock.
    uint32_t references = 0;
    std::atomic<bool> closeRequest{false};
    std::atomic<uint32_t> state{0};
    // Atomic because IsClosed and the worker read it without the record's lock; changes to a
    // listed record's socket are made under that lock.
    std::atomic<SOCKET> socket{INVALID_SOCKET};
    std::mutex lock;
    sockaddr_in remote{};
    sockaddr_in local{};
    std::string label;
    uint16_t listenPort = 0;
    bool outgoing = false;
    bool startedAtOnce = false;
    void* owner = nullptr;
    ConnCallback callback = nullptr;
    std::deque<std::string> sendQueue;
    std::atomic<bool> sendFailed{false};  // a send on a caller's thread failed; the worker closes the socket
    std::string kept;                     // received bytes the owner has not consumed
    int64_t created = 0;
    int64_t closeDeadline = 0;
    int64_t connectTimeout = 0;  // a duration until the connect starts, then the deadline
};

// A socket accepted but without a record yet. PollListeners collects these under the list lock,
// and TakeAccepted makes records of them once that lock is released, since it takes the lock again
// and fires callbacks.
struct Accepted {
    ConnCallback callback;
    void* owner;
    SOCKET socket;
    sockaddr_in remote;
};

struct History {
    uint32_t code;
    int64_t time;
};

struct Layer {
    std::mutex initLock;
    std::atomic<bool> running{false};
    std::atomic<bool> stop{false};
    Thread::Record* worker = nullptr;

    // Taken before tableLock, which in turn comes before a record's own lock; the opposite order
    // could deadlock against the worker. A handle is on at most one of these lists at a time.
    std::mutex listLock;
    std::deque<ConnHandle> listenList, portList, connectionList, closeList;

    std::mutex tableLock;
    // Held by pointer so that growing the vector does not move records other threads are using.
    // Slots are reused and not removed.
    std::vector<std::unique_ptr<NetConn>> table;
    uint32_t lastIndex = 0;

    std::mutex historyLock;
    std::map<std::string, History> history;

    std::mutex silencedLock;
    std::vector<void*> silenced;

    std::atomic<uint32_t> connectTimeout{0};
    std::atomic<int32_t> immediateConnects{0};
    std::atomic<int32_t> receiveBuffer{8192};
    std::atomic<int32_t> sendBuffer{32768};
    std::atomic<int32_t> ownConnecting{0};

    std::mutex halfOpenLock;
    int32_t halfOpen = 0;
    // Old enough that the first count is not served from the cache, yet halved so that subtracting
    // it from the current time does not overflow.
    int64_t halfOpenTime = INT64_MIN / 2;
    std::atomic<int64_t> lastConnectStart{0};

    std::atomic<uint32_t> connectsStarted{0}, closed{0}, accepted{0}, listens{0}, connectsFailed{0}, acceptsFailed{0};

    std::mutex statsLock;
    uint32_t listingSequence = 0;

    std::vector<Accepted> acceptQueue;  // the worker's
    std::vector<char> received;         // the worker's: kept bytes, then a pass's reads; only grows
};

Layer& L() {
    static Layer* layer = new Layer;  // outlives every static user: the module shuts it down at exit
    return *layer;
}

int64_t NowMs() {
    return Time::GetMilliseconds();
}

bool IsStale(const NetConn* record, ConnHandle handle) {
    return !record || record->handle != handle;
}

// Under the table lock.
NetConn* Find(ConnHandle handle) {
    // Slot 0 is refused, so a handle of 0 finds nothing. The comparison of the whole handle in
    // IsStale then rejects one whose slot was released or given to a newer record.
    const uint32_t index = handle & kIndexMask;
    if (index == 0 || index >= L().table.size())
        return nullptr;
    NetConn* record = L().table[index].get();
    return IsStale(record, handle) ? nullptr : record;
}

// A record looked up by handle, its reference held so that the worker cannot release it.
class RecordRef {
public:
    explicit RecordRef(ConnHandle handle) {
        // Lookup and increment share one hold of the table lock; between two separate holds the
        // worker could release the record.
        std::lock_guard<std::mutex> guard(L().tableLock);
        m_record = Find(handle);
        if (m_record)
            ++m_record->references;
    }
    ~RecordRef() {
        if (!m_record)
            return;
        // This takes the table lock, so a caller that also locks the record must declare its
        // RecordRef first. The record's guard is then destroyed before this runs and the lock
        // order is kept.
        std::lock_guard<std::mutex> guard(L().tableLock);
        --m_record->references;
    }
    RecordRef(const RecordRef&) = delete;
    RecordRef& operator=(const RecordRef&) = delete;

    explicit operator bool() const { return m_record != nullptr; }
    NetConn* operator->() const { return m_record; }
    NetConn* Get() const { return m_record; }

private:
    NetConn* m_record;
};

// Under the table lock.
void Grow(uint32_t size) {
    auto& table = L().table;
    while (table.size() < size) {
        auto record = std::make_unique<NetConn>();
        record->index = uint32_t(table.size());
        // Slot 0 gets nonzero index bits, so it does not look free. The others start at generation
        // 1 with index bits zero, which is the mark of a free slot.
        record->handle = record->index == 0 ? 0xFFFFFFFFu : 1u << 16;
        table.push_back(std::move(record));
    }
}

// Under the table lock: the record becomes free, its generation one higher.
void ReleaseRecord(NetConn* record) {
    // Clearing the index bits frees the slot, and raising the generation makes handles still in
    // circulation stale. The socket has to be closed beforehand: nothing here closes it, and
    // NewConn overwrites the field.
    record->handle = ((record->handle >> 16) + 1) << 16;
    record->sendQueue.clear();
    record->kept.clear();
}

// Takes a free slot, resets it and returns it in kAllocated, or returns null when the largest
// table is full. The record has no reference and is on no list: the caller must list it or give it
// back with FreeUnlisted.
NetConn* NewConn(ConnHandle& handle) {
    std::lock_guard<std::mutex> guard(L().tableLock);
    auto& table = L().table;
    if (table.empty())
        Grow(kFirstTableSize);
    const uint32_t size = uint32_t(table.size());
    NetConn* found = nullptr;
    for (uint32_t step = 1; step < size && !found; ++step) {
        // The search starts behind the slot handed out last and wraps past slot 0, which delays
        // the reuse of a slot just freed. With 64 slots and a last index of 5 the first try is 5 %
        // 63 + 1 = 6; with 63 it is 63 % 63 + 1 = 1.
        const uint32_t index = (L().lastIndex + step - 1) % (size - 1) + 1;
        if ((table[index]->handle & kIndexMask) == 0)
            found = table[index].get();
    }
    if (!found) {
        if (size >= kLargestTableSize)
            return nullptr;
        Grow(std::min(size * 2, kLargestTableSize));
        // The old size is the index of the first new slot, which is free by construction: growing
        // from 64 to 128 yields slot 64.
        found = table[size].get();
    }
    L().lastIndex = found->index;
    handle = (found->handle & ~kIndexMask) | found->index;
    found->handle = handle;
    found->references = 0;
    found->closeRequest = false;
    found->state = kAllocated;
    found->socket = INVALID_SOCKET;
    found->remote = sockaddr_in{};
    found->local = sockaddr_in{};
    found->label.clear();
    found->listenPort = 0;
    found->outgoing = false;
    found->startedAtOnce = false;
    found->owner = nullptr;
    found->callback = nullptr;
    found->sendQueue.clear();
    found->sendFailed = false;
    found->kept.clear();
    found->created = NowMs();
    found->closeDeadline = 0;
    found->connectTimeout = 0;
    return found;
}

// For a record that never reached a list. The worker finds records through the lists alone, so
// nobody else can be using this one.
void FreeUnlisted(NetConn* record) {
    std::lock_guard<std::mutex> guard(L().tableLock);
    ReleaseRecord(record);
}

std::string HistoryKey(const sockaddr_in& address) {
    return FormatAddress(address);
}

void WriteHistory(const sockaddr_in& address, uint32_t code) {
    std::lock_guard<std::mutex> guard(L().historyLock);
    // Overwrites the previous entry, so an address and port keep just their latest outcome and its
    // time.
    L().history[HistoryKey(address)] = History{code, NowMs()};
}

// Does nothing without a callback or for a silenced owner; the value behind length then stays as
// it was, which Receive takes as everything consumed.
void Fire(NetConn* record, ConnEvent event, const uint8_t* data = nullptr, uint32_t* length = nullptr) {
    if (!record->callback || IsSilenced(record->owner))
        return;
    sockaddr_in remote;
    {
        // The lock covers the copy only. The callback may call Send or GetAddresses on this same
        // handle, and they take the same lock, which is not recursive.
        std::lock_guard<std::mutex> guard(record->lock);
        remote = record->remote;
    }
    record->callback(record->handle, remote, event, record->owner, data, length);
}

std::string ConnectionLabel(const sockaddr_in& local, const sockaddr_in& remote) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&remote.sin_addr.s_addr);
    char label[28];
    std::snprintf(label, sizeof label, "%d:%d.%d.%d.%d:%d", ntohs(local.sin_port), bytes[0], bytes[1], bytes[2],
                  bytes[3], ntohs(remote.sin_port));
    return label;
}

// Under the record's lock.
void CloseSocketLocked(NetConn* record, bool hard) {
    SOCKET socket = record->socket;
    (void)::Net::CloseSocket(socket, hard);  // always true; the close is all that is wanted
    record->socket = INVALID_SOCKET;
}

void CloseSocket(NetConn* record, bool hard) {
    std::lock_guard<std::mutex> guard(record->lock);
    CloseSocketLocked(record, hard);
}

void ReadAddresses(NetConn* record) {
    std::lock_guard<std::mutex> guard(record->lock);
    int length = sizeof record->local;
    (void)getsockname(record->socket, reinterpret_cast<sockaddr*>(&record->local), &length);  // zero stays
    length = sizeof record->remote;
    (void)getpeername(record->socket, reinterpret_cast<sockaddr*>(&record->remote), &length);
    record->label = ConnectionLabel(record->local, record->remote);
}

// Counts the machine's TCP connections in state 3 or 4, or gives -1 when the table cannot be read.
// Unless fresh is asked for, a count younger than 250 ms is reused, a failed one included. The
// lock is held during the read, so callers arriving meanwhile wait and can share the result.
int32_t HalfOpenCount(bool fresh) {
    std::lock_guard<std::mutex> guard(L().halfOpenLock);
    const int64_t now = NowMs();
    if (!fresh && now - L().halfOpenTime < kHalfOpenCacheMs)
        return L().halfOpen;
    std::vector<TcpTableRow> rows;
    int32_t count = -1;
    if (Downloader::GetTcpTableSnapshot(rows)) {
        count = 0;
        for (const TcpTableRow& row : rows)
            count += row.state == 3 || row.state == 4 ? 1 : 0;
    }
    L().halfOpen = count;
    L().halfOpenTime = now;
    return count;
}

void ConnectSucceeded(NetConn* record) {
    // Set before the event fires, so that a Send from the Connected callback can go straight to
    // the socket when nothing is queued ahead of it.
    record->state = kOpen;
    ReadAddresses(record);
    WriteHistory(record->remote, kConnected);
    // Balances the increment in StartConnect. A started connect is taken off the count once: here,
    // in ConnectFailedWith, or in ScanConnections when it is closed while still connecting.
    --L().ownConnecting;
    Fire(record, Connected);
}

void ConnectFailedWith(NetConn* record, bool hard) {
    WriteHistory(record->remote, kFailed);
    CloseSocket(record, hard);
    --L().ownConnecting;
    ++L().connectsFailed;
    // From here ScanConnections moves the record to the close list; the owner hears of the failure
    // through the event below and gets no Closed event afterwards.
    record->state = kBroken;
    Fire(record, ConnectFailed);
}

// Runs on the worker for a queued connect, or on the caller's thread from Connect. In both cases
// the record is on no list meanwhile, so maintenance cannot touch it.
void StartConnect(NetConn* record) {
    // Turns the duration into a deadline, so time spent in the queue does not count: 20000 started
    // at clock 50000 becomes 70000. Zero stays zero and means no deadline.
    if (record->connectTimeout != 0)
        record->connectTimeout += NowMs();
    ++L().ownConnecting;
    SOCKET socket = INVALID_SOCKET;
    sockaddr_in remote = record->remote;
    const bool atOnce = ::Net::Connect(remote, socket, L().receiveBuffer, L().sendBuffer, false);
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->socket = socket;
        if (socket != INVALID_SOCKET) {
            // The system binds the local end as the connect starts: callers may want it before
            // the connect completes (an announce names its own address in the request).
            int size = sizeof record->local;
            (void)getsockname(socket, reinterpret_cast<sockaddr*>(&record->local), &size);  // zero stays
            record->label = ConnectionLabel(record->local, record->remote);
        }
    }
    // Three outcomes: connected at once; no socket, so the attempt has failed; or a socket still
    // connecting, which PollConnections follows up through select.
    if (atOnce) {
        ConnectSucceeded(record);
    } else if (socket == INVALID_SOCKET) {
        ConnectFailedWith(record, false);
    } else {
        record->state = kConnecting;
    }
}

// Under the list lock. Takes the port's record out of the list where found.
NetConn* TakePort(std::deque<ConnHandle>& list, uint16_t port) {
    // The pointer returned outlives this lock because records on the port lists are not released
    // by the worker, and Shutdown needs the list lock the caller holds.
    std::lock_guard<std::mutex> guard(L().tableLock);
    for (auto it = list.begin(); it != list.end(); ++it) {
        NetConn* record = Find(*it);
        if (record && record->listenPort == port) {
            // The record is now on no list; SwitchPort has to put it back on one of the two port
            // lists on every path.
            list.erase(it);
            return record;
        }
    }
    return nullptr;
}

// Serves both Listen, which brings a callback or owner and claims a port, and SetListening, which
// brings neither and flips a port between listening and registered. The list lock is held
// throughout, so PollListeners does not see a port halfway through the change.
bool SwitchPort(uint16_t port, bool listen, bool reuseAddress, ConnCallback callback, void* owner) {
    if (!IsRunning())
        return false;
    std::lock_guard<std::mutex> guard(L().listLock);
    bool wasListening = true;
    NetConn* record = TakePort(L().listenList, port);
    if (!record) {
        wasListening = false;
        record = TakePort(L().portList, port);
    }
    // A claim on a port that already has a record is refused and the record stays as it was. A
    // switch to the state the port is already in returns true: SetListening(80, true) on a
    // listening port 80 succeeds, Listen with a callback on it fails.
    const bool withOwner = callback || owner;
    if (record && (withOwner || wasListening == listen)) {
        (wasListening ? L().listenList : L().portList).push_back(record->handle);
        return !withOwner;
    }
    const bool fresh = !record;
    if (fresh) {
        ConnHandle handle;
        record = NewConn(handle);
        if (!record)
            return false;
        record->listenPort = port;
        record->callback = callback;
        record->owner = owner;
    }
    if (listen) {
        SOCKET socket = INVALID_SOCKET;
        if (!::Net::Listen(port, socket, reuseAddress, kBacklog, L().receiveBuffer, L().sendBuffer,
                           ::Net::kAnyAddress)) {
            if (fresh) {
                FreeUnlisted(record);
            } else {
                L().portList.push_back(record->handle);  // keeps its callback for a later try
            }
            return false;
        }
        std::lock_guard<std::mutex> recordGuard(record->lock);
        record->socket = socket;
        record->label = "*:" + std::to_string(port);
        record->state = kListening;
        ++L().listens;
    } else {
        record->state = kRegistered;
        // CloseSocket locks the record itself, so the guard taken in the other branch must not be
        // held here.
        CloseSocket(record, false);
    }
    (listen ? L().listenList : L().portList).push_back(record->handle);
    return true;
}

// Maintenance, under the list lock: moves what is done to the close list. True when it moved
// anything.
bool ScanConnections() {
    // Handles that no longer resolve are dropped from the list on the way. The rest are either
    // kept in order or moved to the close list, where WindDown takes over.
    std::lock_guard<std::mutex> guard(L().tableLock);
    bool moved = false;
    std::deque<ConnHandle> kept;
    for (ConnHandle handle : L().connectionList) {
        NetConn* record = Find(handle);
        if (!record)
            continue;
        const uint32_t state = record->state;
        const bool ended = state == kBroken || state == kClosing || state == kDone;
        // Records that already ended are left out, so a close request on a broken connect does not
        // turn it into kClosing and cause a Closed event.
        if (!ended && record->closeRequest) {
            // The connect will not reach ConnectSucceeded or ConnectFailedWith any more, so its
            // place in the count is given back here.
            if (state == kConnecting)
                --L().ownConnecting;
            record->state = kClosing;
        } else if (ended || (record->socket == INVALID_SOCKET && state != kQueued && state != kAllocated)) {
            // Covers a connection whose socket was closed under it, by the peer or after an error.
            // Queued and allocated records have no socket yet and must not be taken for ended
            // ones.
            ++L().closed;
        } else {
            kept.push_back(handle);
            continue;
        }
        L().closeList.push_back(handle);
        moved = true;
    }
    L().connectionList.swap(kept);
    return moved;
}

// Under the list lock: one step for each record being wound down; returns the first record due
// for its Closed event, with a reference held.
NetConn* WindDown() {
    // A connection the peer closed arrives as kOpen without a socket: one call makes it kClosing,
    // the next kDone and due for Closed, a later one kLingering, and it is released after another
    // 5000 ms.
    std::lock_guard<std::mutex> guard(L().tableLock);
    const int64_t now = NowMs();
    auto& list = L().closeList;
    for (auto it = list.begin(); it != list.end();) {
        NetConn* record = Find(*it);
        if (!record) {
            it = list.erase(it);
            continue;
        }
        // Somebody still uses the pointer; the record is tried again on a later call.
        if (record->references != 0) {
            ++it;
            continue;
        }
        // Closing the socket is a step of its own, so the state advances only on a later call,
        // with the socket gone.
        if (record->socket != INVALID_SOCKET) {
            CloseSocket(record, false);
            ++it;
            continue;
        }
        switch (record->state) {
        case kBroken:
            record->state = kDone;
            break;
        case kOpen:
        case kListening:
        case kRegistered:
        case kQueued:
        case kConnecting:
        case kAllocated:
            record->state = kClosing;
            break;
        case kDone:
            record->state = kLingering;
            record->closeDeadline = now + kLingerMs;
            break;
        case kLingering:
            if (now >= record->closeDeadline) {
                ReleaseRecord(record);
                it = list.erase(it);
                continue;
            }
            break;
        case kClosing:
            record->state = kDone;
            // Keeps the record in place while the worker fires Closed outside the locks; the
            // worker drops the reference afterwards. Records further down the list wait for the
            // next call.
            ++record->references;
            return record;
        }
        ++it;
    }
    return nullptr;
}

void DropReference(NetConn* record) {
    std::lock_guard<std::mutex> guard(L().tableLock);
    --record->references;
}

// -1 when nothing listens, else the number accepted.
int PollListeners() {
    // Held until the end, so SwitchPort cannot close a listening socket between the select and the
    // accept.
    std::lock_guard<std::mutex> guard(L().listLock);
    if (L().listenList.empty())
        return -1;
    struct Listener {
        SOCKET socket;
        ConnCallback callback;
        void* owner;
    };
    std::vector<Listener> listeners;
    {
        std::lock_guard<std::mutex> tableGuard(L().tableLock);
        for (ConnHandle handle : L().listenList) {
            NetConn* record = Find(handle);
            if (record && record->socket != INVALID_SOCKET && listeners.size() < kMaxPolledListeners)
                listeners.push_back({record->socket, record->callback, record->owner});
        }
    }
    std::vector<SOCKET> readable;
    for (const Listener& listener : listeners)
        readable.push_back(listener.socket);
    // INVALID_SOCKET ends the array. After the call the loop below reads the same array as the
    // sockets that are ready, up to that mark.
    readable.push_back(INVALID_SOCKET);
    if (!::Net::Select(readable.data(), nullptr, 0))
        return 0;
    int count = 0;
    // Takes one connection from each ready listener; further ones waiting on the same port are
    // left for the next poll, which WorkerLoop brings forward when something was accepted.
    for (size_t i = 0; readable[i] != INVALID_SOCKET; ++i) {
        const Listener& listener = *std::find_if(listeners.begin(), listeners.end(),
                                                 [&](const Listener& l) { return l.socket == readable[i]; });
        SOCKET socket = INVALID_SOCKET;
        sockaddr_in remote{};
        if (!::Net::Accept(listener.socket, socket, remote)) {
            ++L().acceptsFailed;
            continue;
        }
        L().acceptQueue.push_back({listener.callback, listener.owner, socket, remote});
        WriteHistory(remote, kAccepted);
        ++count;
    }
    return count;
}

void TakeAccepted() {
    std::vector<Accepted> queue;
    // Swapped out first, then walked from the back, so the socket accepted last is announced
    // first.
    queue.swap(L().acceptQueue);
    for (auto it = queue.rbegin(); it != queue.rend(); ++it) {
        ConnHandle handle;
        NetConn* record = NewConn(handle);
        if (!record) {
            (void)::Net::CloseSocket(it->socket, true);  // no room for it: refused
            continue;
        }
        ++L().accepted;
        // An accepted connection inherits the callback and owner of its listening port, so both
        // must serve the port and its connections.
        record->callback = it->callback;
        record->owner = it->owner;
        record->socket = it->socket;
        (void)::Net::SetNonBlocking(it->socket);  // it inherits the listener's mode already
        ReadAddresses(record);
        record->state = kOpen;
        {
            std::lock_guard<std::mutex> guard(L().listLock);
            // Listed before Connected fires. The pointer stays good without a reference because
            // WindDown, which could release it, runs on this same thread.
            L().connectionList.push_back(handle);
        }
        Fire(record, Connected);
    }
}

// Reads until the socket would block, in place behind what the owner left last time, then offers
// them in one Data event. Bytes read before the peer closed are offered before the socket closes.
void Receive(NetConn* record) {
    std::vector<char>& buffer = L().received;
    const size_t kept = record->kept.size();
    // Room for the kept bytes and 16 reads of 8192, that is 131072 more. The buffer is shared by
    // all connections, so the data pointer given to a callback is good only during that call.
    if (buffer.size() < kept + kReadsPerPass * kReceiveChunk)
        buffer.resize(kept + kReadsPerPass * kReceiveChunk);
    std::copy(record->kept.begin(), record->kept.end(), buffer.begin());
    size_t used = kept;
    bool ended = false;
    for (int read = 0; read < kReadsPerPass; ++read) {
        const int got = recv(record->socket, buffer.data() + used, int(kReceiveChunk), 0);
        // Only "would block" ends the loop with the connection intact. Zero means the peer closed,
        // and other errors are handled the same way.
        if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
            break;
        if (got <= 0) {
            ended = true;
            break;
        }
        used += size_t(got);
    }
    // Kept bytes are offered again only when new ones have arrived behind them.
    if (used > kept) {
        // Goes in as the bytes offered and comes back as the bytes consumed. With 100 kept and
        // 8192 read the owner sees 8292; if it sets 8000, the last 292 are kept for next time. The
        // clamp below covers a value larger than what was offered.
        uint32_t length = uint32_t(used);
        Fire(record, Data, reinterpret_cast<const uint8_t*>(buffer.data()), &length);
        record->kept.assign(buffer.data() + std::min<size_t>(length, used), buffer.data() + used);
    }
    if (ended)
        CloseSocket(record, false);
}

void SendQueued(NetConn* record) {
    std::lock_guard<std::mutex> guard(record->lock);
    if (record->sendQueue.empty() || record->socket == INVALID_SOCKET)
        return;
    // One send per call, from the front block. The part that went out is cut off and the rest
    // stays at the front, so the byte order holds; "would block" leaves the queue unchanged.
    std::string& block = record->sendQueue.front();
    const int sent = send(record->socket, block.data(), int(block.size()), 0);
    if (sent < 0) {
        if (WSAGetLastError() != WSAEWOULDBLOCK)
            CloseSocketLocked(record, false);
        return;
    }
    if (size_t(sent) < block.size())
        block.erase(0, size_t(sent));
    else
        record->sendQueue.pop_front();
}

bool HasQueued(NetConn* record) {
    std::lock_guard<std::mutex> guard(record->lock);
    return !record->sendQueue.empty();
}

// Under the list lock: whether a queued connect may start now. The system's TCP table is read
// only then: it lists every socket of the machine, too dear to read on every pass.
bool MayStartQueued(int64_t now) {
    int64_t last = L().lastConnectStart;
    // After a clock that stepped back, or more than 4000 ms without a start, the stamp is set to
    // exactly one spacing ago, so the spacing test below passes at once.
    if (last > now || now - last > 4 * kConnectSpacingMs) {
        last = now - kConnectSpacingMs;
        L().lastConnectStart = last;
    }
    if (now - last < kConnectSpacingMs)
        return false;
    // The larger of the two counts decides. When the system's table could not be read its count is
    // -1, and the layer's own count stands alone.
    return std::max<int32_t>(L().ownConnecting, HalfOpenCount(false)) < kMaxHalfOpen;
}

// Gathers up to 32 records for the select and chooses at most one queued connect to start.
std::vector<NetConn*> Gather(NetConn*& toStart) {
    std::lock_guard<std::mutex> guard(L().listLock);
    std::lock_guard<std::mutex> tableGuard(L().tableLock);
    const int64_t now = NowMs();
    std::deque<ConnHandle> rest, served;
    std::vector<NetConn*> gathered;
    for (ConnHandle handle : L().connectionList) {
        NetConn* record = Find(handle);
        const uint32_t state = record ? uint32_t(record->state) : 0;
        // The record leaves the list here and PollConnections puts it back after the start; the
        // reference keeps it alive in between. Once one is chosen, other queued connects stay in
        // the list.
        if (record && state == kQueued && !record->closeRequest && !toStart && MayStartQueued(now)) {
            toStart = record;
            ++record->references;
            continue;
        }
        if (record && (state == kConnecting || state == kOpen) && record->socket != INVALID_SOCKET &&
            gathered.size() < kMaxPolledConnections) {
            ++record->references;
            gathered.push_back(record);
            served.push_back(handle);
        } else {
            rest.push_back(handle);
        }
    }
    // Served records go behind the others, which makes the selection take turns. With 40 open
    // connections the first pass takes 1 to 32 and the next takes 33 to 40, then 1 to 24.
    rest.insert(rest.end(), served.begin(), served.end());
    L().connectionList.swap(rest);
    return gathered;
}

// Data, every pass. True when anything was ready.
bool PollConnections() {
    NetConn* toStart = nullptr;
    std::vector<NetConn*> gathered = Gather(toStart);
    if (toStart) {
        // Stamped before the attempt, so the spacing runs from the start of one connect to the
        // start of the next, however long the call takes.
        L().lastConnectStart = NowMs();
        StartConnect(toStart);
        {
            std::lock_guard<std::mutex> guard(L().listLock);
            L().connectionList.push_back(toStart->handle);
        }
        DropReference(toStart);
    }
    // Winsock's select reports an error when it is given no sockets at all.
    if (gathered.empty())
        return false;
    fd_set readSet, writeSet, errorSet;
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    FD_ZERO(&errorSet);
    for (NetConn* record : gathered) {
        FD_SET(record->socket, &readSet);
        FD_SET(record->socket, &errorSet);
        // An idle open socket is writable nearly all the time. Asking about it without queued
        // bytes would make every pass look busy and keep the worker from slowing down.
        if (record->state == kConnecting || HasQueued(record))
            FD_SET(record->socket, &writeSet);
    }
    timeval zero{0, 0};
    const int ready = select(0, &readSet, &writeSet, &errorSet, &zero);
    const int64_t now = NowMs();
    for (NetConn* record : gathered) {
        const SOCKET socket = record->socket;
        const bool readable = ready > 0 && FD_ISSET(socket, &readSet);
        const bool writable = ready > 0 && FD_ISSET(socket, &writeSet);
        const bool failed = ready > 0 && FD_ISSET(socket, &errorSet);
        // A connect that completes shows as writable, one that fails in the error set. The
        // deadline is checked even when select reported nothing.
        if (record->state == kConnecting) {
            if (writable)
                ConnectSucceeded(record);
            else if (failed)
                ConnectFailedWith(record, false);
            else if (record->connectTimeout != 0 && now >= record->connectTimeout)
                ConnectFailedWith(record, true);
        } else if (record->sendFailed) {
            CloseSocket(record, false);
        } else {
            if (readable)
                Receive(record);
            // Receive may have closed the socket just before; SendQueued checks for that under the
            // lock.
            if (writable)
                SendQueued(record);
        }
        DropReference(record);
    }
    return ready > 0;
}

// Maintenance, accepting and data each have their own pace, and the pass sleeps for the shortest
// of their waits. Activity shortens an interval and idleness stretches it to 100 ms: a data
// interval of 100 falls to 25, 6, 1, 0 while busy and climbs by 10 per idle pass.
uint32_t WorkerLoop(void*) {
    int64_t maintenanceDue = 0;
    int64_t acceptDue = 0;
    int64_t acceptInterval = 0;
    int64_t dataInterval = 0;
    int zeroWaits = 0;
    while (!L().stop) {
        const int64_t now = NowMs();
        int64_t wait = kLongestWaitMs;
        if (now >= maintenanceDue) {
            int64_t interval = kLongestWaitMs;
            NetConn* due = nullptr;
            {
                std::lock_guard<std::mutex> guard(L().listLock);
                if (ScanConnections())
                    interval = 0;
                due = WindDown();
            }
            if (due) {
                // Fired after the list lock is released, so the callback may call Connect or
                // Listen, which take that lock.
                Fire(due, Closed);
                DropReference(due);
                interval = 0;  // one Closed event a pass; more may be due
            }
            maintenanceDue = now + interval;
            wait = std::min(wait, interval);
        } else {
            wait = std::min(wait, maintenanceDue - now);
        }
        if (now >= acceptDue) {
            const int accepted = PollListeners();
            acceptInterval = accepted > 0 ? acceptInterval / 2 : std::min(acceptInterval + 20, kLongestWaitMs);
            acceptDue = now + acceptInterval;
            wait = std::min(wait, acceptInterval);
        } else {
            wait = std::min(wait, acceptDue - now);
        }
        dataInterval = PollConnections() ? dataInterval / 4 : std::min(dataInterval + 10, kLongestWaitMs);
        wait = std::min(wait, dataInterval);
        TakeAccepted();
        if (wait > 0) {
            // A shorter wait is rounded up to 10 ms. Passes with no wait run back to back, but
            // every third one still sleeps 10 ms, so a busy layer gives up the processor
            // regularly.
            Thread::Sleep(uint32_t(std::max<int64_t>(wait, 10)));
            zeroWaits = 0;
        } else if (++zeroWaits >= 3) {
            Thread::Sleep(10);
            zeroWaits = 0;
        }
    }
    return 0;
}

char StateLetter(uint32_t state, bool hasSocket) {
    if (state == kQueued || state == kConnecting)
        return 'p';
    if (state == kOpen)
        return 'c';
    if (state == kListening)
        return 'L';
    return hasSocket ? '?' : 'x';
}

// One line of the listing, under the table lock.
std::string ListingLine(NetConn* record) {
    // Taken inside the table lock, in keeping with the lock order. It holds the addresses still
    // while the line is formatted.
    std::lock_guard<std::mutex> guard(record->lock);
    const uint32_t state = record->state;
    const char letter[2] = {StateLetter(state, record->socket != INVALID_SOCKET), 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record->remote.sin_addr.s_addr);
    char line[96];
    if (state == kListening)
        std::snprintf(line, sizeof line, "[%s:%d] %d.%d.%d.%d:%d\n", letter, int(state), 0, 0, 0, 0,
                      int(record->listenPort));
    else
        std::snprintf(line, sizeof line, "[%s:%d] %d -> %d.%d.%d.%d:%d\n", letter, int(state),
                      int(ntohs(record->local.sin_port)), bytes[0], bytes[1], bytes[2], bytes[3],
                      int(ntohs(record->remote.sin_port)));
    return line;
}

// The cap counts bytes, not lines, so a long group can end in the middle of a line. GetStats
// thereby limits the whole listing to 1024 + 1024 + 4096 + 4096 = 10240 bytes.
void AppendCapped(std::string& listing, const std::string& group, size_t cap) {
    listing.append(group, 0, std::min(group.size(), cap));
}

void ShutdownLayer() {
    Shutdown();
}

// Its worker reads the clock and is a core thread: those modules stop after it.
Using::ModuleUse g_module("Halvorix::Net::Conn", &ShutdownLayer,
                          {"Halvorix::Memory", "Halvorix::File", "Halvorix::Debug", "Halvorix::Time",
                           "Halvorix::Thread"});

}  // namespace

// A second call while running succeeds without doing anything. The running flag is raised only
// once the worker exists, so Connect and Listen refuse until then.
bool Init() {
    std::lock_guard<std::mutex> guard(L().initLock);
    if (L().running)
        return true;
    ::Net::Startup();
    L().stop = false;
    if (!Thread::Create(WorkerLoop, nullptr, &L().worker, "ConnQueue", 0, 0)) {
        (void)::Net::Shutdown();  // nothing was started on top of it
        return false;
    }
    L().running = true;
    return true;
}

// Waits for the worker to finish, so it must not be called from a callback running on the worker.
// Connections still open are closed without a Closed event.
void Shutdown() {
    std::lock_guard<std::mutex> guard(L().initLock);
    if (!L().running)
        return;
    L().stop = true;
    (void)Thread::WaitForExit(L().worker);  // it ends its pass and returns
    (void)Thread::Release(L().worker);
    L().worker = nullptr;
    {
        std::lock_guard<std::mutex> listGuard(L().listLock);
        std::lock_guard<std::mutex> tableGuard(L().tableLock);
        L().listenList.clear();
        L().portList.clear();
        L().connectionList.clear();
        L().closeList.clear();
        // The table stays and the generations move on, so handles from before do not match new
        // records after another Init.
        for (auto& record : L().table) {
            if (record->index == 0 || (record->handle & kIndexMask) == 0)
                continue;
            CloseSocket(record.get(), true);
            record->state = kDone;
            ReleaseRecord(record.get());
        }
        for (Accepted& accepted : L().acceptQueue)
            (void)::Net::CloseSocket(accepted.socket, true);  // never handed out
        L().acceptQueue.clear();
    }
    std::vector<char>().swap(L().received);
    L().ownConnecting = 0;
    (void)::Net::Shutdown();
    // Lowered last, with the init lock still held, so a new Init starts only after everything
    // above is done.
    L().running = false;
}

bool IsRunning() {
    return L().running;
}

// Returns 0 only when the layer is not running or the table is full; a failed attempt still gets a
// handle and is reported by event. The address is in network byte order, the port in host order.
ConnHandle Connect(uint32_t address, uint16_t port, ConnCallback callback, void* owner, const void* firstData,
                   uint32_t length) {
    if (!IsRunning())
        return 0;
    ConnHandle handle;
    NetConn* record = NewConn(handle);
    if (!record)
        return 0;
    ++L().connectsStarted;
    MakeAddress(address, port, record->remote);
    WriteHistory(record->remote, kAttempted);
    record->callback = callback;
    record->owner = owner;
    // Waits in the queue until the connection is open and writable. Later sends line up behind it
    // because Send does not bypass a queue that has entries.
    if (firstData && length > 0)
        record->sendQueue.emplace_back(static_cast<const char*>(firstData), length);
    record->label = ConnectionLabel(record->local, record->remote);
    record->outgoing = true;
    record->connectTimeout = L().connectTimeout;
    // Starts on the caller's thread, past the spacing and the half-open limit. Connected or
    // ConnectFailed may then fire before this function has returned the handle.
    if (L().immediateConnects > 0) {
        (void)HalfOpenCount(true);  // refreshed for the queue's next decision
        L().lastConnectStart = NowMs();
        record->startedAtOnce = true;
        StartConnect(record);
    } else {
        record->state = kQueued;
        (void)HalfOpenCount(false);
    }
    std::lock_guard<std::mutex> guard(L().listLock);
    // Listing comes last: until now the worker could not reach the record, so the setup above
    // needs no lock against it.
    L().connectionList.push_back(handle);
    return handle;
}

bool Listen(uint16_t port, ConnCallback callback, void* owner, bool reuseAddress) {
    return SwitchPort(port, true, reuseAddress, callback, owner);
}

bool SetListening(uint16_t port, bool listen, bool reuseAddress) {
    return SwitchPort(port, listen, reuseAddress, nullptr, nullptr);
}

// Tries the socket directly only when nothing is queued, since bytes sent past the queue would
// arrive out of order. Before the connection is open everything is queued. A stale handle or a
// zero length is ignored.
void Send(ConnHandle handle, const void* data, uint32_t length) {
    RecordRef record(handle);
    if (!record || length == 0)
        return;
    const char* bytes = static_cast<const char*>(data);
    std::lock_guard<std::mutex> guard(record->lock);
    uint32_t sent = 0;
    if (record->state == kOpen && record->sendQueue.empty() && record->socket != INVALID_SOCKET &&
        !record->sendFailed) {
        const int result = send(record->socket, bytes, int(length), 0);
        if (result >= 0) {
            // Whatever the system did not take is queued: of 1000 bytes with 600 accepted, the
            // last 400 wait for the worker.
            sent = uint32_t(result);
        } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
            record->sendFailed = true;
            // Counts the block as sent so that it is not queued on a broken connection. The flag
            // makes the worker close the socket, which leads to the Closed event.
            sent = length;
        }
    }
    if (sent < length)
        record->sendQueue.emplace_back(bytes + sent, length - sent);
}

// Returns at once; the worker picks the flag up at its next maintenance. It does not wait for the
// send queue, so a caller that needs its bytes handed over first watches GetQueuedBytes.
void Close(ConnHandle handle) {
    RecordRef record(handle);
    if (record)
        record->closeRequest = true;
}

bool IsClosed(ConnHandle handle) {
    RecordRef record(handle);
    // Also true for a connect still waiting in the queue, which has no socket yet.
    return !record || record->socket == INVALID_SOCKET;
}

// On false both outputs are left untouched. While connecting, remote is already the target and
// local is whatever end the system had bound when the connect started.
bool GetAddresses(ConnHandle handle, sockaddr_in& remote, sockaddr_in& local) {
    RecordRef record(handle);
    if (!record)
        return false;
    std::lock_guard<std::mutex> guard(record->lock);
    if (record->socket == INVALID_SOCKET)
        return false;
    remote = record->remote;
    local = record->local;
    return true;
}

namespace {

int64_t QueuedBytes(NetConn* record) {
    std::lock_guard<std::mutex> guard(record->lock);
    int64_t total = 0;
    for (const std::string& block : record->sendQueue)
        total += int64_t(block.size());
    return total;
}

}  // namespace

// Handle 0, which is never given out, asks for the total over open connections; any other handle
// gives that record's bytes, or -1 when it is stale.
int64_t GetQueuedBytes(ConnHandle handle) {
    if (handle != 0) {
        RecordRef record(handle);
        return record ? QueuedBytes(record.Get()) : -1;
    }
    std::lock_guard<std::mutex> guard(L().listLock);
    std::lock_guard<std::mutex> tableGuard(L().tableLock);
    int64_t total = 0;
    for (ConnHandle listed : L().connectionList) {
        NetConn* record = Find(listed);
        if (record && record->state == kOpen)
            total += QueuedBytes(record);
    }
    return total;
}

// The counters are read one by one, so they may be slightly out of step with each other; the lists
// are read under one hold of the locks and agree among themselves. The connecting group takes
// everything on the connection list that is not open, queued connects included.
bool GetStats(NetStats& stats) {
    if (!IsRunning())
        return false;
    stats = NetStats();
    {
        std::lock_guard<std::mutex> guard(L().historyLock);
        stats.historyCount = uint32_t(L().history.size());
    }
    stats.connectsStarted = L().connectsStarted;
    stats.closed = L().closed;
    stats.accepted = L().accepted;
    stats.listens = L().listens;
    stats.connectsFailed = L().connectsFailed;
    stats.acceptsFailed = L().acceptsFailed;
    std::string listening, connecting, closing, connected;
    {
        std::lock_guard<std::mutex> guard(L().listLock);
        std::lock_guard<std::mutex> tableGuard(L().tableLock);
        for (ConnHandle handle : L().listenList) {
            if (NetConn* record = Find(handle)) {
                ++stats.listening;
                listening += ListingLine(record);
            }
        }
        for (ConnHandle handle : L().connectionList) {
            NetConn* record = Find(handle);
            if (!record)
                continue;
            if (record->state == kOpen) {
                ++stats.connected;
                ++(record->outgoing ? stats.outgoingConnected : stats.incomingConnected);
                connected += ListingLine(record);
            } else {
                ++stats.connecting;
                connecting += ListingLine(record);
            }
        }
        for (ConnHandle handle : L().closeList) {
            if (NetConn* record = Find(handle)) {
                ++stats.closing;
                closing += ListingLine(record);
            }
        }
    }
    AppendCapped(stats.listing, listening, 1024);
    AppendCapped(stats.listing, connecting, 1024);
    AppendCapped(stats.listing, closing, 4096);
    AppendCapped(stats.listing, connected, 4096);
    std::lock_guard<std::mutex> guard(L().statsLock);
    stats.listingSequence = ++L().listingSequence;
    return true;
}

bool GetAddressHistory(uint32_t address, uint16_t port, uint32_t& code, int64_t& timeMs) {
    sockaddr_in key;
    MakeAddress(address, port, key);
    std::lock_guard<std::mutex> guard(L().historyLock);
    const auto found = L().history.find(HistoryKey(key));
    if (found == L().history.end())
        return false;
    code = found->second.code;
    timeMs = found->second.time;
    return true;
}

void SilenceOwner(void* owner) {
    std::lock_guard<std::mutex> guard(L().silencedLock);
    // Stored once however often it is silenced, so a single UnsilenceOwner brings the callbacks
    // back.
    if (std::find(L().silenced.begin(), L().silenced.end(), owner) == L().silenced.end())
        L().silenced.push_back(owner);
}

void UnsilenceOwner(void* owner) {
    std::lock_guard<std::mutex> guard(L().silencedLock);
    L().silenced.erase(std::remove(L().silenced.begin(), L().silenced.end(), owner), L().silenced.end());
}

bool IsSilenced(void* owner) {
    std::lock_guard<std::mutex> guard(L().silencedLock);
    return std::find(L().silenced.begin(), L().silenced.end(), owner) != L().silenced.end();
}

// Copied into a record by Connect, so a change affects later connects only. Zero means no limit.
void SetConnectTimeout(uint32_t milliseconds) {
    L().connectTimeout = milliseconds;
}

// A running count, not a switch: callers add and later subtract their share, and connects start at
// once while the sum is above zero.
void AddImmediateConnects(int32_t count) {
    L().immediateConnects += count;
}

void SetBufferSizes(int32_t receive, int32_t send) {
    L().receiveBuffer = receive;
    L().sendBuffer = send;
}

std::string FormatAddress(const sockaddr_in& address) {
    return std::string(inet_ntoa(address.sin_addr)) + ":" + std::to_string(ntohs(address.sin_port));
}

void MakeAddress(uint32_t address, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = address;
}

uint32_t SplitAddress(const sockaddr_in& address, uint16_t& port) {
    port = ntohs(address.sin_port);
    return address.sin_addr.s_addr;
}

uint32_t ResolveHost(const char* host) {
    ULONG address = 0;
    return ::Net::GetLocalAddress(host, address) ? address : 0;
}

uint32_t ParseAddress(const char* text) {
    const ULONG address = text ? inet_addr(text) : INADDR_NONE;
    return address == INADDR_NONE ? 0 : address;
}

bool IsOwnAddress(uint32_t address) {
    if ((ntohl(address) >> 24) == 127 || address == ResolveHost(nullptr))
        return true;
    // The system routes to an address of its own from that very address.
    sockaddr_in target;
    MakeAddress(address, 9, target);
    ULONG source = 0;
    return ::Net::GetRouteSourceAddress(target, source) && source == address;
}

}  // namespace Halvorix::Net::Conn
