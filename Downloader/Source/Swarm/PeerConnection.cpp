/*
 * Runs one peer connection of the swarm: it parses what the peer sends, answers it and paces the
 * blocks going both ways. OnData just collects bytes; Process does the work in rounds, from the
 * handshakes to one message a round, which Dispatch hands to the upload or the download side.
 * PeerUpload holds the peer's requests and serves them through SendPiece while MaySend allows, and
 * our own requests wait in m_requests until SendQueuedRequest lets them go. Small messages pass
 * through Write, which may hold them in m_outbox, while the handshake and blocks use WriteNow,
 * which empties m_outbox first and so keeps the order of the calls. After Close the Send methods
 * write nothing, and Process ends at its next check of m_closed.
 */
#include "Swarm/PeerConnection.h"

#include <algorithm>
#include <mutex>

#include "BitTorrent/StorageWrapper.h"
#include "Glue/DownloaderUtil.h"
#include "Swarm/ConnectionManager.h"
#include "Swarm/SwarmEngine.h"
#include "System/Time/Time.h"

namespace Downloader {

namespace Conn = Halvorix::Net::Conn;

namespace {

// Floor of the byte allowance that the constructor computes: 2 MiB, however small the torrent.
constexpr uint64_t kLeastByteAllowance = 2097152;
// Process compares with "greater than", so five bad blocks are tolerated and the sixth ends the
// connection.
constexpr uint32_t kMostBadPieces = 5;
// What may wait for a peer beside a block and our bitfield: haves, requests and the like.
constexpr int64_t kUnsentSmallMessages = 1 << 20;

// Log form of a block: index 3, begin 16384 and length 16384 give "3,16384,16384".
std::string Triple(uint32_t index, uint32_t begin, uint32_t length) {
    return std::to_string(index) + "," + std::to_string(begin) + "," + std::to_string(length);
}

// Whole seconds; the timeouts below are compared in this unit.
int64_t Now() {
    return Time::GetSeconds();
}

}  // namespace

PeerUpload::PeerUpload(PeerConnection& connection, Choker& choker, StorageWrapper& storage, uint32_t maxRequestLength,
                       double ratePeriod, double fudge)
    : m_connection(connection),
      m_choker(choker),
      m_storage(storage),
      m_maxRequestLength(maxRequestLength),
      m_measure(ratePeriod, fudge) {}

// The choker hears of changes alone: a repeated "interested" stops at the check and leaves its
// state untouched.
void PeerUpload::GotInterested() {
    if (m_interested)
        return;
    m_interested = true;
    m_choker.Interested(&m_connection);
}

// Requests of a peer that lost interest are forgotten. m_dropped goes back to 0 with them, or the
// next Flush would find nothing pending and send a needless choke and unchoke.
void PeerUpload::GotNotInterested() {
    if (!m_interested)
        return;
    m_interested = false;
    m_pending.clear();
    m_dropped = 0;
    m_choker.NotInterested(&m_connection);
}

// In the base protocol a choke voids the requests still open, so the pending ones are discarded
// and the peer has to ask again after an unchoke. Clearing m_dropped keeps a count from before the
// choke from adding to a later flood.
void PeerUpload::Choke() {
    if (m_choked)
        return;
    m_choked = true;
    m_pending.clear();
    m_dropped = 0;
    m_connection.SendChoke();
}

void PeerUpload::Unchoke() {
    if (!m_choked)
        return;
    m_choked = false;
    m_connection.SendUnchoke();
}

// A request can end in three ways beside being served. One without interest, one that is too long,
// or one in a flood closes the connection; one that arrives while we choke is ignored; one beyond
// the pending limit is dropped and counted.
void PeerUpload::GotRequest(uint32_t index, uint32_t begin, uint32_t length) {
    const bool flood = m_pending.size() > kMaxPending && m_dropped >= kFloodRequests;
    if (!m_interested || length > m_maxRequestLength || flood) {
        m_connection.Log(!m_interested                 ? std::string("request while not interested")
                         : length > m_maxRequestLength ? "request longer than allowed: " + std::to_string(length)
                                                       : std::string("too many requests pending"));
        m_connection.Close();
        return;
    }
    // Not an offence: the peer may have sent the request before our choke reached it.
    if (m_choked)
        return;
    // Clients on a fast link keep more requests out than we hold pending: those beyond are
    // dropped, and only a flood closes the connection.
    if (m_pending.size() > kMaxPending) {
        // The count starts again at 0 after a choke, a loss of interest or the choke and unchoke
        // in Flush, so the log gets one line per run of drops and not one per request.
        if (m_dropped++ == 0)
            m_connection.Log("too many requests pending: dropping the peer's further requests");
        return;
    }
    m_pending.insert(Request{index, begin, length});
    // Tries at once, so that a request on an idle connection need not wait for the next Process.
    Flush();
}

// A cancel for a block already sent, or for a request that was dropped, finds nothing to erase and
// has no effect.
void PeerUpload::GotCancel(uint32_t index, uint32_t begin, uint32_t length) {
    m_pending.erase(Request{index, begin, length});
}

// Serves pending requests until the socket layer holds unsent bytes, uploading is paused or none
// is left. Requests come out in the container's order, not in that of arrival.
void PeerUpload::Flush() {
    while (!m_pending.empty() && m_connection.MaySend()) {
        const Request request = *m_pending.begin();
        // Erased before the read: a block that cannot be read is skipped and not tried again, so
        // the loop moves on to the next request and cannot spin on one.
        m_pending.erase(m_pending.begin());
        std::string block;
        if (!m_storage.ReadBlockForUpload(PieceIndex(int32_t(request.index)), request.begin, request.length, block))
            continue;
        m_measure.Update(block.size());
        m_connection.SendPiece(request.index, request.begin, block);
    }
    // Without an extension a dropped request is never answered, and a peer would wait for it
    // for good: once what we held is served, a choke and an unchoke tell it that none of its
    // requests stands, and it asks again for what it still wants.
    if (m_pending.empty() && m_dropped > 0 && !m_choked) {
        m_connection.Log("requests were dropped: choking and unchoking so the peer asks again");
        // Sent through the connection and not through Choke and Unchoke: m_choked stays false and
        // the choker's decision stands. The pair must keep this order, since the unchoke is what
        // invites new requests.
        m_connection.SendChoke();
        m_connection.SendUnchoke();
        m_dropped = 0;
    }
}

PeerConnection::PeerConnection(ConnectionManager& manager, Conn::ConnHandle handle)
    : m_handle(handle), m_manager(manager) {
    // Zeroed because GetAddresses writes nothing when the socket is gone.
    sockaddr_in remote{};
    sockaddr_in local{};
    (void)Conn::GetAddresses(handle, remote, local);  // zero addresses for a socket already gone
    m_addressText = Conn::FormatAddress(remote);
    // SplitAddress returns network order; ntohl turns it into host order, the form that IsDirty
    // and AddDirty are given.
    m_remoteAddress = ntohl(Conn::SplitAddress(remote, m_remotePort));
    const uint16_t localPort = ntohs(local.sin_port);
    // An accepted socket has the listening port as its local port, while one we connected gets
    // another, so comparing the ports tells the direction.
    m_outgoing = localPort != manager.ListenPort();
    std::string fileName = m_addressText;
    // Windows allows no colon in a file name, and the address text has one before the port.
    std::replace(fileName.begin(), fileName.end(), ':', '-');
    m_log.Open(nullptr, (fileName + ".log").c_str());
    Log("Local port is " + std::to_string(localPort));
    m_upload = manager.NewUpload(*this);
    m_download = manager.Downloads().MakeDownload(*this);
    // All clocks start at the connect time, so a peer that sends no data or no piece is timed from
    // then.
    m_connectedTime = m_lastPieceTime = m_lastDataTime = m_lastKeepAliveTime = Now();
    // A tenth of the torrent, but at least 2 MiB: a total of 100,000,000 bytes allows 10,000,000,
    // while 10,000,000 would give 1,000,000 and is raised to 2,097,152. CheckSpecialModes applies
    // it.
    m_byteAllowance = std::max<uint64_t>(uint64_t(manager.Settings().totalLength / 10), kLeastByteAllowance);
    manager.Engine().Log("connected to: " + m_addressText);
}

PeerConnection::~PeerConnection() {
    if (m_handshakeReceived)
        m_manager.RemoveKnownPeer(m_peerId);
    // Pairs with MakeDownload in the constructor. The socket is not closed here; that is the work
    // of Close.
    m_manager.Downloads().RemoveDownload(m_download);
}

void PeerConnection::Log(const std::string& line) {
    m_log.Log(line);
}

// Stores the bytes and parses nothing; Process reads them later from m_receivedStart on. Any data
// counts as a sign of life for the idle timeout, even part of a message.
void PeerConnection::OnData(const uint8_t* data, uint32_t length) {
    m_received.erase(0, m_receivedStart);  // what is left of the last bytes: a message's start at most
    m_receivedStart = 0;
    m_received.append(reinterpret_cast<const char*>(data), length);
    m_lastDataTime = Now();
}

// Safe to repeat: the first call sets m_closed and later ones return. FlushOutput does not look at
// m_closed, so messages held until now are still handed to the socket layer ahead of the close.
// The object itself lives on.
void PeerConnection::Close() {
    if (m_closed)
        return;
    m_closed = true;
    FlushOutput();
    Log("closing connection...");
    // Asked before Conn::Close, so the log can tell a socket that was already gone from one closed
    // by us.
    Log(Conn::IsClosed(m_handle) ? "connection was already closed" : "closed m_hNetConn");
    Conn::Close(m_handle);
}

void PeerConnection::Violation(const std::string& line) {
    Log(line);
    Close();
}

// While m_holdingOutput is set, messages are joined in m_outbox and leave together in one
// Conn::Send; otherwise each goes out by itself.
void PeerConnection::Write(const std::string& bytes) {
    if (m_closed)
        return;
    if (m_holdingOutput)
        m_outbox += bytes;
    else
        Conn::Send(m_handle, bytes.data(), uint32_t(bytes.size()));
}

void PeerConnection::FlushOutput() {
    if (!m_outbox.empty())
        Conn::Send(m_handle, m_outbox.data(), uint32_t(m_outbox.size()));
    m_outbox.clear();
}

// Flushing first keeps the wire order: an unchoke still held in m_outbox must not arrive after the
// block that follows it. There is no check of m_closed here, so callers make it.
void PeerConnection::WriteNow(const std::string& bytes) {
    FlushOutput();
    Conn::Send(m_handle, bytes.data(), uint32_t(bytes.size()));
}

void PeerConnection::SendChoke() {
    if (m_closed)
        return;
    Write(PeerWire::EncodeSimple(PeerWire::MessageId::kChoke));
    Log("sent choke");
}

void PeerConnection::SendUnchoke() {
    if (m_closed)
        return;
    Write(PeerWire::EncodeSimple(PeerWire::MessageId::kUnchoke));
    Log("sent unchoke");
}

void PeerConnection::SendInterested() {
    if (m_closed)
        return;
    Write(PeerWire::EncodeSimple(PeerWire::MessageId::kInterested));
    Log("sent interested");
}

void PeerConnection::SendNotInterested() {
    if (m_closed)
        return;
    Write(PeerWire::EncodeSimple(PeerWire::MessageId::kNotInterested));
    Log("sent not interested");
}

void PeerConnection::SendBitfield() {
    if (m_closed)
        return;
    const std::vector<uint8_t> bits = m_manager.Storage().GetHaveBits();
    Write(PeerWire::EncodeBitfield(Bitfield::FromBytes(bits.data(), m_manager.Settings().pieceCount)));
    Log("sent bitfield");
}

void PeerConnection::SendHandshake() {
    if (m_closed)
        return;
    // Alone: aria2 drops a connection whose first bytes hold more than the handshake.
    WriteNow(PeerWire::EncodeHandshake(m_manager.Settings().infoHash, m_manager.Settings().peerId));
    Log("sent handshake");
}

void PeerConnection::SendRequest(uint32_t index, uint32_t begin, uint32_t length) {
    if (m_closed)
        return;
    Write(PeerWire::EncodeRequest(PeerWire::MessageId::kRequest, index, begin, length));
    Log("sent request: " + Triple(index, begin, length));
}

// A request still in m_requests was not sent yet, so removing it is enough, and a cancel would
// name a block the peer was not asked for. Otherwise the request may be on the wire and the peer
// is told.
void PeerConnection::SendCancel(uint32_t index, uint32_t begin, uint32_t length) {
    const Request request{index, begin, length};
    const auto queued = std::find(m_requests.begin(), m_requests.end(), request);
    if (queued != m_requests.end()) {
        m_requests.erase(queued);
        return;
    }
    if (m_closed)
        return;
    Write(PeerWire::EncodeRequest(PeerWire::MessageId::kCancel, index, begin, length));
    Log("sent cancel: " + Triple(index, begin, length));
}

void PeerConnection::SendPiece(uint32_t index, uint32_t begin, const std::string& data) {
    if (m_closed)
        return;
    const uint32_t length = uint32_t(data.size());
    // Not held: the upload sends only while the socket layer holds nothing of ours.
    WriteNow(PeerWire::EncodePieceHeader(index, begin, length) + data);
    // Counted when handed to the socket layer, not when the peer has received it. Only the block's
    // bytes count, without the message header.
    m_uploaded += length;
    m_manager.AccountUpload(length);
    if (m_lan) {
        // The meters are shared through the manager, so their lock is taken for the update.
        std::lock_guard<std::mutex> guard(m_manager.Meters().lock);
        m_manager.Meters().lanUpload.Update(length);
    }
    Log("sent piece: " + Triple(index, begin, length));
    m_manager.Engine().Log("sent piece " + Triple(index, begin, length) + " to " + m_addressText);
}

void PeerConnection::SendHave(uint32_t index) {
    // Before the peer's handshake our bitfield is still to come, and it will hold the piece: a
    // have ahead of it would put the bitfield out of its place, which peers refuse.
    if (m_closed || !m_handshakeReceived)
        return;
    Write(PeerWire::EncodeHave(index));
    Log("sent have: " + std::to_string(index));
}

void PeerConnection::SendKeepAlive() {
    if (m_closed)
        return;
    Write(PeerWire::EncodeKeepAlive());
    Log("sent keepalive");
}

// Nothing is sent here: SendQueuedRequest takes requests from the front, in the order they were
// queued, once disk space and the rate limit allow.
void PeerConnection::QueueRequest(uint32_t index, uint32_t begin, uint32_t length) {
    m_requests.push_back(Request{index, begin, length});
}

// Forgets requests that have not gone out; those already sent stay open and need SendCancel.
void PeerConnection::DropQueuedRequests() {
    m_requests.clear();
}

// The test is for exactly 0: bytes left over from the last block hold the next one back, and the
// -1 of a stale handle refuses as well. Messages still in m_outbox are not counted.
bool PeerConnection::MaySend() const {
    return !m_manager.UploadPaused() && Conn::GetQueuedBytes(m_handle) == 0;
}

int64_t PeerConnection::Age() const {
    return Now() - m_connectedTime;
}

PeerInfo PeerConnection::Snapshot() {
    PeerInfo info;
    info.address = m_addressText;
    info.peerId = PrintableEscape(m_peerId, false);
    info.outgoing = m_outgoing;
    info.peerChokesUs = m_download->IsChoked();
    info.weChokePeer = m_upload->IsChoked();
    info.weAreInterested = m_download->IsInterested();
    info.peerIsInterested = m_upload->IsInterested();
    info.uploaded = m_uploaded;
    info.uploadRate = m_upload->GetRate();
    info.downloaded = m_downloaded;
    info.downloadRate = m_download->GetRate();
    const uint32_t pieces = m_manager.Settings().pieceCount;
    // A fraction from 0 to 1: 50 of 200 pieces give 0.25. The check for 0 pieces avoids a division
    // by zero.
    info.completion = pieces == 0 ? 0 : double(m_download->HaveCount()) / pieces;
    info.age = Age();
    info.connectedTime = m_connectedTime;
    const int64_t queued = Conn::GetQueuedBytes(m_handle);
    // A stale handle gives -1, which would become a huge number when cast to unsigned.
    info.queuedBytes = queued > 0 ? uint64_t(queued) : 0;
    info.pendingUploads = uint32_t(m_upload->PendingCount());
    info.outstandingRequests = uint32_t(m_download->ActiveRequests());
    info.badPieces = m_download->BadBlocks();
    info.lan = m_lan;
    return info;
}

bool PeerConnection::StorageFailed() const {
    return m_manager.Storage().WriteFailed() || m_manager.Storage().RestartNeeded();
}

// Decides whether the peer may stay; on false ReceiveHandshake closes the connection. The peer id
// is stored and registered after the last refusal, so a refused peer does not raise the count for
// its id.
bool PeerConnection::CheckHandshake() {
    Log("processing handshake");
    std::string peerId;
    if (PeerWire::CheckHandshake(Unread(), UnreadSize(), m_manager.Settings().infoHash, peerId) !=
        PeerWire::HandshakeResult::kValid)
        return false;
    Log("PeerID: " + PrintableEscape(peerId, false));
    // With connectAttempts at 2, a peer whose id is already counted twice is refused.
    if (m_manager.CountPeerId(peerId) >= m_manager.Settings().connectAttempts) {
        Log("already connected to this peer");
        return false;
    }
    if (m_manager.IsDirty(m_remoteAddress)) {
        Log("dirty peer! peer sent bad data before");
        return false;
    }
    m_peerId = peerId;
    m_lan = m_manager.Engine().IsPeerByDNSSD(m_peerId);
    m_manager.AddKnownPeer(m_peerId);
    // An incoming connection from outside the local network proves that others can reach our
    // listening port.
    if (!m_lan && !m_outgoing)
        m_manager.SetReachedFromOutside();
    return true;
}

// The time limit is checked before the bytes, so a handshake that is complete but looked at too
// late is refused too. An incomplete one stays in m_received until more data comes.
void PeerConnection::ReceiveHandshake() {
    if (Now() - m_connectedTime >= int64_t(m_manager.Settings().handshakeTimeout)) {
        Log("no handshake in time");
        Close();
        return;
    }
    if (UnreadSize() < PeerWire::kHandshakeLength)
        return;
    m_handshakeReceived = true;
    if (!CheckHandshake()) {
        Violation("Invalid handshake");
        return;
    }
    // Only now: some clients drop a connection whose first bytes hold more than the handshake.
    if (m_manager.Storage().HasAnything())
        SendBitfield();
    // Comes after the checks, so the choker does not get to know a peer whose handshake was
    // refused.
    m_manager.GetChoker().ConnectionMade(this);
    // Steps over the handshake, so that ReadMessage starts at the first byte behind it.
    m_receivedStart += PeerWire::kHandshakeLength;
}

// Decides and logs the reason; the caller closes.
bool PeerConnection::TimedOut() {
    SwarmEngine& engine = m_manager.Engine();
    const ConnectionSettings& settings = m_manager.Settings();
    const int64_t now = Now();
    if (now - m_lastDataTime > int64_t(settings.idleTimeout)) {
        Log("nothing received for too long");
        return true;
    }
    // A peer that delivers no pieces is dropped only while places are scarce, from three quarters
    // of the limit on: with a limit of 40, from 30 known peers (30 * 4 >= 40 * 3). Below that, or
    // once the download is finished, it may stay.
    if (!engine.IsFinished() && m_manager.KnownPeerCount() * 4 >= size_t(m_manager.ConnectionLimit()) * 3 &&
        now - m_lastPieceTime > int64_t(settings.noPieceTimeout)) {
        Log("no piece for too long");
        return true;
    }
    // Neither side has anything left to ask for, so the connection would just take up a place.
    if (m_download->PeerIsSeed() && m_manager.Storage().GetAmountLeft() == 0) {
        Log("both are seeds");
        return true;
    }
    if (m_download->PeerIsSeed() && engine.IsPeerDownloadPaused()) {
        Log("downloading is suspended");
        return true;
    }
    return false;
}

// Sends at most one request and tells whether it did; Process needs the result to decide on
// another round. A refusal leaves the queue as it is, so the request is tried again later.
bool PeerConnection::SendQueuedRequest() {
    if (m_requests.empty() || m_manager.Engine().IsDiskSpacePaused())
        return false;
    const uint32_t limit = m_manager.DownloadRateLimit();
    // A limit of 0 means none. Otherwise requests pause while the measured rate is at or above the
    // limit, which slows the peer by not asking for more.
    if (limit != 0) {
        std::lock_guard<std::mutex> guard(m_manager.Meters().lock);
        if (m_manager.Meters().download.GetRate() >= limit)
            return false;
    }
    const Request request = m_requests.front();
    m_requests.pop_front();
    SendRequest(request.index, request.begin, request.length);
    return true;
}

// Handles at most one message from the unread bytes. kDone means that nothing more can be read
// now, after an incomplete frame or a violation; kAgain means that a frame was consumed.
PeerConnection::Step PeerConnection::ReadMessage() {
    PeerWire::Message message;
    const PeerWire::FrameResult result = PeerWire::ReadFrame(
        Unread(), UnreadSize(), m_manager.Settings().maxMessageLength, m_manager.Settings().pieceCount, message);
    switch (result) {
    case PeerWire::FrameResult::kNeedMore:
        return Step::kDone;
    case PeerWire::FrameResult::kViolation:
        Violation(message.error);
        return Step::kDone;
    case PeerWire::FrameResult::kKeepAlive:
        break;
    case PeerWire::FrameResult::kMessage:
        // Dispatch may close the connection, for instance on a bad request. kAgain is returned all
        // the same, and Process then stops at the head of its loop.
        Dispatch(message);
        break;
    }
    // Moves the offset and erases nothing, which spares shifting the remaining bytes after each
    // message; OnData removes the consumed part later.
    m_receivedStart += message.consumed;
    return Step::kAgain;
}

// Choke, unchoke, have, bitfield and piece concern what we download and go to PeerDownloads;
// interested, not interested, request and cancel concern what we serve and go to PeerUpload.
void PeerConnection::Dispatch(const PeerWire::Message& message) {
    using PeerWire::MessageId;
    PeerDownloads& downloads = m_manager.Downloads();
    switch (message.id) {
    case MessageId::kChoke:
        Log("recv choke");
        downloads.GotChoke(*m_download);
        break;
    case MessageId::kUnchoke:
        Log("recv unchoke");
        downloads.GotUnchoke(*m_download);
        break;
    case MessageId::kInterested:
        Log("recv interested");
        m_upload->GotInterested();
        m_manager.Engine().KickActivityWatch();
        break;
    case MessageId::kNotInterested:
        Log("recv not interested");
        m_upload->GotNotInterested();
        break;
    case MessageId::kHave:
        Log("recv have " + std::to_string(message.index));
        downloads.GotHave(*m_download, message.index);
        break;
    case MessageId::kBitfield: {
        Log("recv bitfield");
        uint32_t held = 0;
        // Counts for the log line below; GotBitfield is given the bitfield itself.
        for (uint32_t i = 0; i < message.bitfield.Count(); ++i)
            held += message.bitfield.Get(PieceIndex(int32_t(i))) ? 1 : 0;
        Log("peer missing total: " + std::to_string(message.bitfield.Count() - held) + " of " +
            std::to_string(message.bitfield.Count()));
        downloads.GotBitfield(*m_download, message.bitfield);
        break;
    }
    case MessageId::kRequest:
        Log("recv request: " + Triple(message.index, message.begin, message.length));
        m_upload->GotRequest(message.index, message.begin, message.length);
        break;
    case MessageId::kPiece:
        m_lastPieceTime = Now();
        m_downloaded += message.blockLength;
        Log("recv piece: " + Triple(message.index, message.begin, message.blockLength));
        // The disk check must come first: while disk space has run out the block is counted as
        // received but not handed on. When GotPiece returns true, the piece is announced to all
        // peers.
        if (!m_manager.Engine().IsDiskSpacePaused() &&
            downloads.GotPiece(*m_download, PieceIndex(int32_t(message.index)), message.begin, message.block,
                               message.blockLength))
            m_manager.SendHaveToAll(message.index);
        break;
    case MessageId::kCancel:
        Log("recv cancel: " + Triple(message.index, message.begin, message.length));
        m_upload->GotCancel(message.index, message.begin, message.length);
        break;
    }
}

// Makes room for waiting peers in the special mode by limiting how long a peer may stay and how
// much it may take. With nobody waiting no limit applies.
void PeerConnection::CheckSpecialModes() {
    SwarmEngine& engine = m_manager.Engine();
    const uint32_t waiting = engine.WaitingPeers();
    if (!engine.IsSpecialMode() || waiting == 0)
        return;
    const uint32_t limit = std::max<uint32_t>(m_manager.EffectiveConnectionLimit(), 1);
    const double ratio = std::min(double(waiting) / limit, 5.0);
    // The more peers wait per place, the shorter the stay: 10 waiting for 20 places give a ratio
    // of 0.5 and 165 seconds, and from 5 per place on it stays at 30 seconds. The cap at 5.0 keeps
    // the limit from falling to zero or below.
    const int64_t timeLimit = int64_t((6.0 - ratio) * 30);
    if (m_uploaded > m_byteAllowance || Age() > timeLimit) {
        Log("Peer got too many bytes or too long duration: bytes=" + std::to_string(m_byteAllowance) +
            ", time=" + std::to_string(timeLimit));
        Close();
    }
}

bool PeerConnection::ReadsTooLittle() {
    // Blocks go only once nothing waits, so a peer that reads leaves at most one block, our
    // bitfield and some small messages here. One that makes us send (a backlog of requests for
    // each unchoke) and reads nothing would have our memory grow with its flood.
    const ConnectionSettings& settings = m_manager.Settings();
    // One largest message, the bitfield at one bit per piece, and the small messages: 1000 pieces
    // add 1000 / 8 + 1 = 126 bytes. A stale handle reports -1, stays below this and is left to the
    // check in Process.
    const int64_t most = int64_t(settings.maxMessageLength) + settings.pieceCount / 8 + 1 + kUnsentSmallMessages;
    const int64_t unsent = Conn::GetQueuedBytes(m_handle);
    if (unsent <= most)
        return false;
    Log("the peer reads too little of what we send: " + std::to_string(unsent) + " bytes wait");
    return true;
}

// Runs rounds until nothing more can be read or requested. False means one thing, that storage
// failed; a closed connection or a stopping engine returns true like an ordinary end.
bool PeerConnection::Process() {
    HeldOutput held(*this);
    SwarmEngine& engine = m_manager.Engine();
    if (!m_closed && ReadsTooLittle()) {
        Close();
        return true;
    }
    for (;;) {
        if (m_closed || engine.IsStopping())
            return true;
        if (engine.IsLocalDiscoveryRunning() && m_handshakeReceived)
            m_lan = engine.IsPeerByDNSSD(m_peerId);
        // Repeated in each round, since the socket may have drained meanwhile and new requests may
        // be pending.
        m_upload->Flush();
        if (Conn::IsClosed(m_handle)) {
            Log("Connection handle was closed.");
            Close();
            return true;
        }
        if (!m_handshakeSent) {
            SendHandshake();
            m_handshakeSent = true;
        }
        // Returns even when the handshake has just been accepted; messages that came right behind
        // it stay in m_received for the next call.
        if (!m_handshakeReceived) {
            ReceiveHandshake();
            return true;
        }
        const int64_t now = Now();
        if (now - m_lastKeepAliveTime >= int64_t(m_manager.KeepAliveInterval())) {
            SendKeepAlive();
            m_lastKeepAliveTime = now;
        }
        if (TimedOut()) {
            Close();
            return true;
        }
        // A round sends one queued request; the rounds go on while more are queued, so that
        // the next ones need not wait for a tick with nothing to read.
        const bool requested = SendQueuedRequest();
        // With three requests queued and nothing to read, the first two rounds go on because
        // requests remain, and the third sends the last one and returns. If the rate limit refuses
        // a request, requested is false and the loop ends instead of spinning.
        if (ReadMessage() == Step::kDone && !(requested && !m_requests.empty()))
            return true;
        if (StorageFailed())
            return false;
        if (m_download->BadBlocks() > kMostBadPieces) {
            Log("Peer sent too many bad pieces");
            // Recorded by address and not by peer id, so CheckHandshake refuses the peer when it
            // returns under another id.
            m_manager.AddDirty(m_remoteAddress);
            Close();
            return true;
        }
        CheckSpecialModes();
    }
}

}  // namespace Downloader
