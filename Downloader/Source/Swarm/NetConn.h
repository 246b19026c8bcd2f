#pragma once
// The downloader's one socket layer: every TCP connection of the process (peer connections, the
// listening ports, tracker requests) lives here behind a 32-bit handle. One worker thread
// "ConnQueue" polls every socket without blocking, connects, accepts, receives, sends what is
// queued, closes, and reports each event to its owner's callback; callers only queue data, ask
// for a close and read a few facts.
//
// A handle's low 16 bits index a record of the table, its high 16 bits are the record's
// generation; a released record advances its generation, so stale handles match nothing and
// every operation on one does nothing. Records never move: the table grows by adding records,
// so growing never waits for anyone and a callback may connect while the table is full.
//
// Locks, in this order when nested: the list lock, the table lock, a record's own lock (its send
// queue and addresses). The address history and the silenced owners each have a lock taken
// alone. Callbacks run on the worker with no socket-layer lock held; they may call every
// operation here. A connect started at once may report from inside Connect, on the caller.
#include <cstdint>
#include <string>

#include "Platform/Net/Winsock.h"

namespace Halvorix::Net::Conn {

using ConnHandle = uint32_t;

enum ConnEvent : uint32_t { Connected = 1, Closed = 2, ConnectFailed = 3, Data = 4 };

// For Data, *length holds the bytes offered on entry and the bytes the owner consumed on return;
// the rest is offered again, first, with the next bytes. For other events data and length are
// null. The result is ignored.
using ConnCallback = bool (*)(ConnHandle handle, const sockaddr_in& remote, ConnEvent event, void* owner,
                              const uint8_t* data, uint32_t* length);

// Codes of the address history.
enum HistoryCode : uint32_t { kAttempted = 1, kFailed = 2, kConnected = 3, kAccepted = 4 };

struct NetStats {
    uint32_t listingSequence = 0;
    uint32_t historyCount = 0;
    uint32_t outgoingConnected = 0;
    uint32_t incomingConnected = 0;
    uint32_t connectsStarted = 0;
    uint32_t closed = 0;
    uint32_t accepted = 0;
    uint32_t listens = 0;
    uint32_t connectsFailed = 0;
    uint32_t acceptsFailed = 0;
    uint32_t connected = 0;
    uint32_t closing = 0;
    uint32_t connecting = 0;
    uint32_t listening = 0;
    // One line per record: listening, connecting, closing, then connected ones.
    std::string listing;
};

// Starts sockets and the worker; nothing while running. Always true.
bool Init();
// Stops the worker, closes every socket abortively and frees the table. The module registry
// calls it at exit; Init may start the layer again afterwards.
void Shutdown();
bool IsRunning();

// address in network byte order, port in host order. The first data, when given, is queued at
// once. 0 when the layer is not running or the table is at its largest. While the connect-at-once
// count is above 0 the connect starts here; otherwise it waits in the connect queue, which starts
// at most one connect a second and only while fewer than 8 TCP connections are half-open.
ConnHandle Connect(uint32_t address, uint16_t port, ConnCallback callback, void* owner, const void* firstData = nullptr,
                   uint32_t length = 0);
// On all local addresses. A port already registered with a callback or owner given: false and
// nothing changes.
[[nodiscard]] bool Listen(uint16_t port, ConnCallback callback, void* owner, bool reuseAddress);
// Turns listening on a registered port on or off, keeping its callback and owner; true when the
// port is already in that mode.
bool SetListening(uint16_t port, bool listen, bool reuseAddress);
// Sends at once when connected with nothing queued; what the socket does not take is copied to
// the send queue.
void Send(ConnHandle handle, const void* data, uint32_t length);
void Close(ConnHandle handle);
// True for a stale handle or a record without a socket.
bool IsClosed(ConnHandle handle);
// The remote then the local address; false (nothing written) without a socket.
bool GetAddresses(ConnHandle handle, sockaddr_in& remote, sockaddr_in& local);
// The queued bytes of one connected record (-1 for a stale handle), or of all for handle 0.
int64_t GetQueuedBytes(ConnHandle handle);
// False when the layer is not running.
bool GetStats(NetStats& stats);
// The last event seen for "address:port"; false when there is none.
bool GetAddressHistory(uint32_t address, uint16_t port, uint32_t& code, int64_t& timeMs);

// Silenced owners receive no more callbacks. An owner that ends removes itself again, so a later
// owner at the same address is heard.
void SilenceOwner(void* owner);
void UnsilenceOwner(void* owner);
bool IsSilenced(void* owner);

// For connections created afterwards; 0: none.
void SetConnectTimeout(uint32_t milliseconds);
// While above 0, new connections skip the connect queue.
void AddImmediateConnects(int32_t count);
// Receive and send buffer of sockets created afterwards.
void SetBufferSizes(int32_t receive, int32_t send);

// "%s:%u", dotted address and port.
std::string FormatAddress(const sockaddr_in& address);
void MakeAddress(uint32_t address, uint16_t port, sockaddr_in& out);
// The address (network order); port in host order.
uint32_t SplitAddress(const sockaddr_in& address, uint16_t& port);
// Network order; null asks for this machine; 0 when the name does not resolve.
uint32_t ResolveHost(const char* host);
// The address (network order) that the text spells; 0 for anything else, a host name included,
// which is never looked up.
uint32_t ParseAddress(const char* text);
// Whether the address (network order) reaches this machine: the loopback range or an address of
// one of its interfaces, whichever ResolveHost (null) names.
bool IsOwnAddress(uint32_t address);

}  // namespace Halvorix::Net::Conn
