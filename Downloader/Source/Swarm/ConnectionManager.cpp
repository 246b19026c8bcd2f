/*
 * Keeps the peer connections of one swarm, keyed by socket handle, from admission to removal.
 * Socket events enter through OnSocketEvent, which checks the owner against a process-wide
 * registry before Dispatch passes them on; ConnectTo opens outgoing connections with the same
 * callback. ProcessConnections drives the connections, removes closed ones and restarts uploads
 * that AccountUpload paused at the rate limit. The recursive m_lock guards the map. The engine's
 * address filter is asked before that lock is taken, and the lock must be free while Shutdown
 * waits for events still running.
 */
#include "Swarm/ConnectionManager.h"

#include <algorithm>
#include <cstdio>

#include "BitTorrent/StorageWrapper.h"
#include "Glue/DownloaderUtil.h"
#include "Swarm/PeerConnection.h"
#include "Swarm/PeerDownload.h"
#include "Swarm/SwarmEngine.h"
#include "System/Thread/Thread.h"
#include "System/Time/Time.h"

namespace Downloader {

namespace Conn = Halvorix::Net::Conn;

namespace {

// ConnectTo leaves an address alone for one minute after an attempt and for ten minutes after a
// failure.
constexpr int64_t kRecentAttemptMs = 60000;
constexpr int64_t kRecentFailureMs = 600000;
constexpr uint32_t kConnectTimeoutMs = 12500;
constexpr int64_t kDepartedKeptMs = 15000;
constexpr int kFastProfileFactor = 5;
// Incoming connections that have not completed their handshake: at most this many from one
// address, and in all a quarter of the connection limit (never fewer than the per-address
// count), so that connections that stay silent can never hold the slots real peers need.
constexpr size_t kMaxUnshakenPerAddress = 8;
// A limit of 100 allows 25 connections without a handshake; a limit of 20 would give 5, which is
// raised to 8.
constexpr size_t kUnshakenShareDivisor = 4;
// When they are all taken, the oldest of them that has waited this long (seconds) makes room
// for a newcomer: a real peer's handshake takes far less.
constexpr int64_t kStaleUnshakenSeconds = 5;

// The live managers, so that a late socket event can tell its owner is gone.
struct Registry {
    // Guards the list and also the step from finding a manager in it to raising its m_callbacks.
    std::mutex lock;
    std::vector<ConnectionManager*> live;
};

Registry& TheRegistry() {
    static Registry* registry = new Registry;  // socket events may come late at exit
    return *registry;
}

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16; host byte order.
bool IsPrivate(uint32_t address) {
    return (address >> 24) == 10 || (address >> 20) == 0xAC1 || (address >> 16) == 0xC0A8;
}

int64_t NowMs() {
    return Time::GetMilliseconds();
}

}  // namespace

ConnectionManager::ConnectionManager(SwarmEngine& engine, PeerDownloads& downloads, Choker& choker,
                                     StorageWrapper& storage, SessionMeters& meters, const ConnectionSettings& settings)
    : m_engine(engine),
      m_downloads(downloads),
      m_choker(choker),
      m_storage(storage),
      m_meters(meters),
      m_settings(settings),
      m_uploadLimit(settings.uploadLimit),
      m_connectionLimit(settings.maxAllowIn) {
    // Joins the registry once the members are initialised, because an event may be dispatched from
    // then on.
    std::lock_guard<std::mutex> guard(TheRegistry().lock);
    TheRegistry().live.push_back(this);
}

ConnectionManager::~ConnectionManager() {
    {
        // Leaves the registry first, so no further event can raise m_callbacks and the wait in
        // Shutdown comes to an end.
        std::lock_guard<std::mutex> guard(TheRegistry().lock);
        auto& live = TheRegistry().live;
        live.erase(std::remove(live.begin(), live.end(), this), live.end());
    }
    Shutdown();
    // Gone from the registry, so no event reaches it any more: a later manager at this address
    // must be heard.
    Conn::UnsilenceOwner(this);
}

void ConnectionManager::Log(const std::string& line) {
    m_engine.Log(line);
}

bool ConnectionManager::StartListening(uint16_t port, bool exactPort) {
    // Without exactPort the port after the given one is used: 6881 leads to 6882. The fields below
    // change only when listening worked, so a failure keeps the previous port.
    const uint16_t wanted = exactPort ? port : uint16_t(port + 1);
    if (!Conn::Listen(wanted, OnSocketEvent, this, false))
        return false;
    m_listenPort = wanted;
    m_exactPort = exactPort;
    m_listening = true;
    return true;
}

void ConnectionManager::Relisten() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Tries to revive the listener that Shutdown stopped; only if that fails is a new one opened.
    if (Conn::SetListening(m_listenPort, true, false))
        m_listening = true;
    else
        (void)StartListening(m_listenPort, m_exactPort);  // the flag tells whether it worked
    // Cleared last: until now Dispatch drops every event, so no connection is admitted halfway
    // through the restart.
    m_closing = false;
}

bool ConnectionManager::OnSocketEvent(Conn::ConnHandle handle, const sockaddr_in&, Conn::ConnEvent event, void* owner,
                                      const uint8_t* data, uint32_t* length) {
    auto* manager = static_cast<ConnectionManager*>(owner);
    {
        // Counted while the registry vouches for it, so that its end waits for this event.
        std::lock_guard<std::mutex> guard(TheRegistry().lock);
        const auto& live = TheRegistry().live;
        // The owner is only compared as an address here and not dereferenced until it is found,
        // since it may already be destroyed.
        if (std::find(live.begin(), live.end(), manager) == live.end())
            return false;
        ++manager->m_callbacks;
    }
    // Runs with the registry unlocked, so a slow event does not hold up other managers; the raised
    // counter keeps this one alive meanwhile.
    manager->Dispatch(handle, event, data, length);
    --manager->m_callbacks;
    return true;
}

void ConnectionManager::Dispatch(Conn::ConnHandle handle, Conn::ConnEvent event, const uint8_t* data,
                                 uint32_t* length) {
    // A quick exit without the lock; OnConnected looks again once it holds m_lock.
    if (m_closing)
        return;
    if (event == Conn::Connected) {
        OnConnected(handle);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const auto found = m_connections.find(handle);
    if (found == m_connections.end())
        return;
    // An event that is neither Connected nor Data ends the connection. Its entry stays in the map
    // until ProcessConnections or RemoveClosed takes it out.
    if (event == Conn::Data)
        found->second->OnData(data, *length);
    else
        found->second->Close();
}

void ConnectionManager::OnConnected(Conn::ConnHandle handle) {
    sockaddr_in remote{};
    sockaddr_in local{};
    // The filter runs before the manager's lock: the engine's lock comes first.
    const bool accepted =
        Conn::GetAddresses(handle, remote, local) && m_engine.AcceptConnection(remote.sin_addr.s_addr);
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // Shutdown may have begun while the filter ran, and a connection added now could miss
    // CloseAll.
    if (m_closing)
        return;
    // AdmitUnshaken comes last because it may close an older connection to make room, which must
    // not happen for a newcomer refused on other grounds. The count below leaves an existing
    // connection in place if its handle is reported again.
    if (accepted && m_connections.size() < m_connectionLimit && AdmitUnshaken(remote, local)) {
        if (m_connections.count(handle) == 0)
            m_connections[handle] = std::make_unique<PeerConnection>(*this, handle);
    } else if (!Conn::IsClosed(handle)) {
        Conn::Close(handle);
    }
}

bool ConnectionManager::AdmitUnshaken(const sockaddr_in& remote, const sockaddr_in& local) {
    // A connection accepted by the listener has the listening port as its local port; one with
    // another local port skips the handshake limits.
    if (ntohs(local.sin_port) != m_listenPort)
        return true;  // one this side opened
    const uint32_t address = ntohl(remote.sin_addr.s_addr);
    size_t fromAddress = 0;
    std::vector<PeerConnection*> unshaken;
    for (const auto& entry : m_connections) {
        PeerConnection& c = *entry.second;
        // What is left are open incoming connections still waiting for their handshake; closed
        // ones may linger in the map and must not use up the allowance.
        if (c.IsOutgoing() || c.HandshakeArrived() || c.IsClosed())
            continue;
        unshaken.push_back(&c);
        fromAddress += c.RemoteAddress() == address ? 1 : 0;
    }
    const std::string label = Conn::FormatAddress(remote);
    // Tested before room is made, so an address that already has 8 waiting is refused and cannot
    // push out another address's connection.
    if (fromAddress >= kMaxUnshakenPerAddress) {
        Log("refused " + label + ": too many connections from its address without a handshake");
        return false;
    }
    const size_t total = std::max<size_t>(m_connectionLimit / kUnshakenShareDivisor, kMaxUnshakenPerAddress);
    if (unshaken.size() < total)
        return true;
    // Picks the longest waiting one. At 4 s it stays and the newcomer is refused; at 5 s it gives
    // way. The list is never empty here, because total is at least 8.
    PeerConnection* oldest = *std::max_element(unshaken.begin(), unshaken.end(),
                                               [](PeerConnection* a, PeerConnection* b) { return a->Age() < b->Age(); });
    if (oldest->Age() < kStaleUnshakenSeconds) {
        Log("refused " + label + ": too many connections without a handshake");
        return false;
    }
    Log("closing " + oldest->AddressText() + " for " + label + ": no handshake after " +
        std::to_string(oldest->Age()) + " s");
    // Only closed and not erased; the loop above skips it from now on.
    oldest->Close();
    return true;
}

void ConnectionManager::ConnectTo(const std::string& host, uint16_t port, const std::string& peerId) {
    (void)peerId;  // learnt from the handshake
    if (m_closing)
        return;
    // Names are looked up before, away from every lock (PeerNameLookups).
    const uint32_t address = Conn::ParseAddress(host.c_str());
    // A tracker may list us under any address of the machine: the loopback one, or that of the
    // interface it was reached through.
    if (address == 0 || (port == m_listenPort && Conn::IsOwnAddress(address)))
        return;
    // Asked before m_lock is taken, in the same order as OnConnected, so the two cannot deadlock
    // against each other.
    if (!m_engine.AcceptConnection(address))
        return;
    sockaddr_in target;
    Conn::MakeAddress(address, port, target);
    const std::string label = Conn::FormatAddress(target);
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // The dirty list is asked in host byte order, while the engine's filter takes the address
        // in network order.
        if (IsDirty(ntohl(address))) {
            Log(" - dirty peer, not connecting to " + label);
            return;
        }
    }
    if (m_settings.connectAttempts > 1) {
        Conn::SetConnectTimeout(0);
        // Raised for this one call and lowered right after; the two calls must stay paired.
        Conn::AddImmediateConnects(1);
        (void)Conn::Connect(address, port, OnSocketEvent, this);  // its events tell the outcome
        Conn::AddImmediateConnects(-1);
        Log("attempting to connect to " + label);
    }
    uint32_t code = 0;
    int64_t time = 0;
    if (Conn::GetAddressHistory(address, port, code, time)) {
        // An attempt 30 s old stops here, one 90 s old does not; a failure 5 minutes old still
        // does, one 11 minutes old no longer.
        const int64_t age = NowMs() - time;
        if (code == Conn::kAttempted && age < kRecentAttemptMs) {
            Log(" - already trying to connect to " + label);
            return;
        }
        if (code == Conn::kFailed && age < kRecentFailureMs) {
            Log(" - previously failed to connect to " + label);
            return;
        }
    }
    // The timeout is set around this one connect and put back to 0, so it does not carry over to
    // later ones.
    Conn::SetConnectTimeout(kConnectTimeoutMs);
    (void)Conn::Connect(address, port, OnSocketEvent, this);  // its events tell the outcome
    Conn::SetConnectTimeout(0);
    Log("attempting to connect to " + label);
}

// Needs m_lock held and leaves the iterator invalid, so callers begin again at the start of the
// map.
void ConnectionManager::Remove(std::map<Conn::ConnHandle, std::unique_ptr<PeerConnection>>::iterator at) {
    std::unique_ptr<PeerConnection> connection = std::move(at->second);
    // The snapshot keeps the peer visible in GetPeerList for a while and has to be taken while the
    // connection is whole.
    m_departed.push_back(connection->Snapshot());
    m_downloads.Disconnected(connection->Download());
    m_connections.erase(at);
    // Told after the erase, while the local pointer still keeps the object alive: the choker asks
    // the connection whether it was interested and unchoked.
    m_choker.ConnectionLost(connection.get());
}

bool ConnectionManager::RemoveClosed() {
    bool removed = false;
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (it->second->IsClosed()) {
            Remove(it);
            it = m_connections.begin();
            removed = true;
        } else {
            ++it;
        }
    }
    return removed;
}

bool ConnectionManager::ProcessConnections() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        // Stopping ends the round early but is no failure; the result is still true.
        if (m_engine.IsStopping())
            break;
        PeerConnection& connection = *it->second;
        // A failed Process is reported to the caller only when the storage is at fault; otherwise
        // the loop goes on and removes the connection if it closed.
        if (!connection.Process() && (m_storage.WriteFailed() || m_storage.RestartNeeded()))
            return false;
        if (connection.IsClosed()) {
            Remove(it);
            it = m_connections.begin();
        } else {
            ++it;
        }
    }
    if (m_uploadPaused && NowMs() >= m_uploadResumeMs)
        ResumeUploads();
    return true;
}

void ConnectionManager::AccountUpload(uint32_t bytes) {
    // Asked before the meters are locked, so that no engine call runs under their lock.
    const bool fast = m_engine.IsFastProfile();
    std::lock_guard<std::mutex> guard(m_meters.lock);
    m_meters.upload.Update(bytes);
    if (fast)
        m_meters.fastUpload.Update(bytes);
    // The fast profile multiplies the limit by five: 100000 becomes 500000. The product is formed
    // in 64 bits so that it cannot overflow, and a limit of 0 means no limit.
    const uint64_t limit = uint64_t(m_uploadLimit) * (fast ? kFastProfileFactor : 1);
    if (limit == 0 || m_meters.upload.GetRate() < double(limit))
        return;
    const double wait = m_meters.upload.TimeUntilRate(double(limit));
    if (wait > 0) {
        // Only notes the pause and its end; ProcessConnections resumes once the time has come. A
        // wait of 0.25 s puts the end 250 ms ahead.
        m_uploadPaused = true;
        m_uploadResumeMs = NowMs() + int64_t(wait * 1000);
    }
}

void ConnectionManager::ResumeUploads() {
    // Cleared before anything is sent, so the test at the end of each round sees a pause that was
    // set during this run.
    m_uploadPaused = false;
    // At most one flush per connection in a call. Each round looks for the slowest sender afresh,
    // because the previous flush may have changed rates and pending data.
    for (size_t round = 0; round < m_connections.size(); ++round) {
        PeerConnection* slowest = nullptr;
        double slowestRate = 0;
        for (const auto& entry : m_connections) {
            PeerConnection& connection = *entry.second;
            PeerUpload& upload = connection.Upload();
            if (upload.IsChoked() || !upload.HasPending() || !connection.MaySend())
                continue;
            const double rate = upload.GetRate();
            if (!slowest || rate < slowestRate) {
                slowest = &connection;
                slowestRate = rate;
            }
        }
        if (!slowest)
            return;
        slowest->Upload().Flush();
        double rate;
        {
            // Held only for the reading and not across Flush: it is a plain mutex that
            // AccountUpload takes as well.
            std::lock_guard<std::mutex> guard(m_meters.lock);
            rate = m_meters.upload.GetRate();
        }
        if (m_uploadPaused || (m_uploadLimit != 0 && rate > double(m_uploadLimit)))
            return;
    }
}

void ConnectionManager::GetPeerList(std::vector<PeerInfo>& list, bool includeHttpDirect) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    const int64_t now = NowMs();
    // The departed peers are cleared together, not one by one: a peer that left 14 s after the
    // last clearing is shown for about one more second, one that left right after it for nearly 15
    // s.
    if (now >= m_departedRefreshMs) {
        m_departedRefreshMs = now + kDepartedKeptMs;
        m_departed.clear();
    }
    list = m_departed;
    for (const auto& entry : m_connections)
        list.push_back(entry.second->Snapshot());
    std::stable_sort(list.begin(), list.end(),
                     [](const PeerInfo& a, const PeerInfo& b) { return a.connectedTime < b.connectedTime; });
    // Added after the sort, so the HTTP source is the last row whatever its connection time; a
    // finished download has none.
    if (includeHttpDirect && !m_engine.IsFinished()) {
        PeerInfo direct;
        direct.address = m_settings.httpDirectLabel;
        m_engine.GetHttpDirectState(direct.downloadRate, direct.downloaded, direct.peerId);
        list.push_back(direct);
    }
}

void ConnectionManager::DumpConnectionInfo() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    std::printf("DumpConnectionInfo --> %zu peers\n", m_connections.size());
    for (const auto& entry : m_connections) {
        PeerConnection& c = *entry.second;
        const PeerInfo info = c.Snapshot();
        // C marks a closed connection. DC or DU tells whether the peer chokes us, UC or UU whether
        // we choke the peer. The last number is completion in percent, so 0.5 prints as 50.
        std::printf("%s %s %s%s%s-%s u:%llu %g d:%llu %d %d\n", info.address.c_str(), info.peerId.c_str(),
                    info.outgoing ? " L" : "  ", c.IsClosed() ? "C" : " ", info.peerChokesUs ? "DC" : "DU",
                    info.weChokePeer ? "UC" : "UU", static_cast<unsigned long long>(info.uploaded), info.uploadRate,
                    static_cast<unsigned long long>(info.downloaded), int(info.downloadRate),
                    int(info.completion * 100));
    }
    if (m_connections.empty())
        std::printf("Not connected to any peers\n");
    std::printf("\n");
    std::fflush(stdout);
}

void ConnectionManager::EnforceMaxAllowed() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        if (m_connections.size() <= m_connectionLimit)
            return;
        std::printf("Max allowed : %u\n", uint32_t(m_connectionLimit));
        std::vector<PeerConnection*> byAge;
        for (const auto& entry : m_connections)
            byAge.push_back(entry.second.get());
        // Greatest age first, so the longest connected peers are the ones to go: with a limit of
        // 50 and 53 open connections, the three oldest are closed.
        std::stable_sort(byAge.begin(), byAge.end(),
                         [](const PeerConnection* a, const PeerConnection* b) { return a->Age() > b->Age(); });
        size_t excess = m_connections.size() - m_connectionLimit;
        for (size_t i = 0; i < byAge.size() && excess > 0; ++i) {
            PeerConnection& c = *byAge[i];
            if (c.IsClosed()) {
                std::printf("%lld Already closed %s\n", static_cast<long long>(c.Age()), c.AddressText().c_str());
                continue;
            }
            std::printf("%lld Disconnecting ... %s %zu\n", static_cast<long long>(c.Age()), c.AddressText().c_str(),
                        excess);
            c.Close();
            --excess;
        }
        // Destroys the closed connections at once; the pointers in byAge must not be used after
        // this.
        RemoveClosed();
    }
    DumpConnectionInfo();
}

void ConnectionManager::CloseAll() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    while (!m_connections.empty()) {
        auto first = m_connections.begin();
        std::unique_ptr<PeerConnection> connection = std::move(first->second);
        // Taken out of the map before Close, so each pass shrinks the map and the loop ends even
        // if Close has no effect. Unlike Remove, it leaves no snapshot for the peer list.
        m_connections.erase(first);
        connection->Close();
        m_choker.ConnectionLost(connection.get());
    }
}

void ConnectionManager::Shutdown() {
    {
        std::lock_guard<std::recursive_mutex> guard(m_lock);
        // From here on Dispatch turns events away, so no new connection slips in between this step
        // and CloseAll.
        m_closing = true;
        if (m_listening) {
            (void)Conn::SetListening(m_listenPort, false, true);  // stopping cannot fail
            m_listening = false;
        }
    }
    if (m_engine.IsStopping())
        Conn::SilenceOwner(this);
    // Waits without m_lock, because an event still running may need it to finish. For the same
    // reason Shutdown must not be called with m_lock held or from inside a socket event, whose own
    // count would never drop.
    while (m_callbacks > 0)
        (void)Thread::Sleep(10);  // always true
    CloseAll();
}

void ConnectionManager::PeriodicRechoke() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    m_choker.PeriodicRechoke();
}

size_t ConnectionManager::KnownPeerCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_knownPeerIds.size();
}

size_t ConnectionManager::ConnectionCount() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    return m_connections.size();
}

ConnectionManager::Counts ConnectionManager::GetConnectionCounts() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    Counts counts;
    for (const auto& entry : m_connections) {
        PeerConnection& c = *entry.second;
        const bool isPrivate = IsPrivate(c.RemoteAddress());
        ++(isPrivate ? counts.privateConnections : counts.publicConnections);
        if (!c.IsOutgoing())
            ++(isPrivate ? counts.privateIncoming : counts.publicIncoming);
        counts.interested += c.Download().IsInterested() ? 1 : 0;
    }
    return counts;
}

uint32_t ConnectionManager::EffectiveConnectionLimit() const {
    // A manager reached from outside works with a quarter of its limit, 25 of 100.
    return m_reachedFromOutside ? m_connectionLimit / 4 : uint32_t(m_connectionLimit);
}

bool ConnectionManager::AtLimit(uint32_t count) {
    std::lock_guard<std::recursive_mutex> guard(m_lock);
    // In this case the passed count is ignored and the map's own size decides: with a limit of
    // 100, 25 connections are still below the limit and 26 are not.
    if (m_reachedFromOutside)
        return m_connections.size() > m_connectionLimit / 4;
    return count >= m_connectionLimit;
}

std::unique_ptr<PeerUpload> ConnectionManager::NewUpload(PeerConnection& connection) {
    return std::make_unique<PeerUpload>(connection, m_choker, m_storage, m_settings.maxMessageLength,
                                        m_settings.ratePeriod, m_settings.uploadFudge);
}

// Takes no lock, so the caller must hold m_lock. Connections still without a handshake are left
// out, and a connection asking about its own peer id counts itself once its handshake is in.
size_t ConnectionManager::CountPeerId(const std::string& peerId) const {
    size_t count = 0;
    for (const auto& entry : m_connections)
        count += entry.second->HandshakeReceived() && entry.second->PeerId() == peerId ? 1 : 0;
    return count;
}

// Walks the map without locking, so it too needs m_lock held by the caller.
void ConnectionManager::SendHaveToAll(uint32_t index) {
    for (const auto& entry : m_connections)
        entry.second->SendHave(index);
}

}  // namespace Downloader
