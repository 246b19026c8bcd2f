#pragma once
// One remote peer over one socket-layer connection, speaking the peer wire protocol without
// extensions: the handshake and bitfield, time-outs and keep-alives, queued block requests one
// per round, and every received message checked and dispatched. The upload side (PeerUpload)
// serves the peer's requests, one block in the socket layer at a time. Every protocol violation
// closes the connection after its log line.
//
// Runs on the session thread under the connection manager's lock; OnData comes from the socket
// layer's worker, also under that lock.
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "Glue/DownloaderLog.h"
#include "Swarm/Choker.h"
#include "Swarm/NetConn.h"
#include "Swarm/PeerDownload.h"
#include "Swarm/PeerWire.h"
#include "Swarm/RateMeasure.h"

class StorageWrapper;

namespace Downloader {

class ConnectionManager;
class PeerConnection;
struct PeerInfo;

class PeerUpload {
public:
    PeerUpload(PeerConnection& connection, Choker& choker, StorageWrapper& storage, uint32_t maxRequestLength,
               double ratePeriod, double fudge);

    void GotInterested();
    void GotNotInterested();
    void Choke();
    void Unchoke();
    void GotRequest(uint32_t index, uint32_t begin, uint32_t length);
    void GotCancel(uint32_t index, uint32_t begin, uint32_t length);
    // Serves pending requests while the connection may send.
    void Flush();

    bool IsInterested() const { return m_interested; }
    bool IsChoked() const { return m_choked; }
    double GetRate() { return m_measure.GetRate(); }
    size_t PendingCount() const { return m_pending.size(); }
    bool HasPending() const { return !m_pending.empty(); }

    static constexpr size_t kMaxPending = 100;
    // Requests dropped before what was held is served at which the peer floods us.
    static constexpr size_t kFloodRequests = 10 * kMaxPending;

private:
    PeerConnection& m_connection;
    Choker& m_choker;
    StorageWrapper& m_storage;
    uint32_t m_maxRequestLength;
    Measure m_measure;
    bool m_choked = true;
    bool m_interested = false;
    std::set<Request> m_pending;
    size_t m_dropped = 0;  // requests dropped since the pending set last ran empty
};

class PeerConnection : public DownloadLink, public ChokerConnection {
public:
    PeerConnection(ConnectionManager& manager, Halvorix::Net::Conn::ConnHandle handle);
    ~PeerConnection() override;
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    void OnData(const uint8_t* data, uint32_t length);
    // False only for a storage error.
    bool Process();
    void Close() override;

    void SendChoke();
    void SendUnchoke();
    void SendInterested() override;
    void SendNotInterested() override;
    void SendBitfield();
    void SendHandshake();
    void SendRequest(uint32_t index, uint32_t begin, uint32_t length);
    void SendCancel(uint32_t index, uint32_t begin, uint32_t length) override;
    void SendPiece(uint32_t index, uint32_t begin, const std::string& data);
    void SendHave(uint32_t index);
    void SendKeepAlive();
    void QueueRequest(uint32_t index, uint32_t begin, uint32_t length) override;
    void DropQueuedRequests() override;
    void Log(const std::string& line) override;

    // The socket layer holds nothing unsent for this connection.
    bool MaySend() const;

    Halvorix::Net::Conn::ConnHandle Handle() const { return m_handle; }
    PeerUpload& Upload() { return *m_upload; }
    PeerDownload& Download() { return *m_download; }
    bool IsClosed() const override { return m_closed; }
    bool IsOutgoing() const { return m_outgoing; }
    bool IsLan() const override { return m_lan; }
    bool HandshakeReceived() const { return m_handshakeReceived; }
    // The peer's handshake was processed, or its bytes are in and wait for the next tick.
    bool HandshakeArrived() const {
        return m_handshakeReceived || UnreadSize() >= PeerWire::kHandshakeLength;
    }
    const std::string& PeerId() const { return m_peerId; }
    const std::string& AddressText() const { return m_addressText; }
    uint32_t RemoteAddress() const { return m_remoteAddress; }  // host byte order
    uint64_t Uploaded() const { return m_uploaded; }
    uint64_t Downloaded() const { return m_downloaded; }
    int64_t Age() const;
    PeerInfo Snapshot();

    // The choker's view.
    bool IsInterested() const override { return m_upload->IsInterested(); }
    bool IsChoked() const override { return m_upload->IsChoked(); }
    void Choke() override { m_upload->Choke(); }
    void Unchoke() override { m_upload->Unchoke(); }
    double GetUploadRate() override { return m_upload->GetRate(); }
    bool IsSnubbed() const override { return m_download->IsSnubbed(); }
    double GetDownloadRate() override { return m_download->GetRate(); }

private:
    enum class Step { kDone, kAgain };

    const uint8_t* Unread() const { return reinterpret_cast<const uint8_t*>(m_received.data()) + m_receivedStart; }
    size_t UnreadSize() const { return m_received.size() - m_receivedStart; }

    // While a pass runs, the small messages it writes (requests, haves, interest) wait and go to
    // the socket layer in one send at its end: one system call and one wake-up of the peer instead
    // of one per 17 bytes. The bytes and their order on the wire stay the same.
    class HeldOutput {
    public:
        explicit HeldOutput(PeerConnection& connection) : m_connection(connection) {
            m_connection.m_holdingOutput = true;
        }
        ~HeldOutput() {
            m_connection.m_holdingOutput = false;
            m_connection.FlushOutput();
        }
        HeldOutput(const HeldOutput&) = delete;
        HeldOutput& operator=(const HeldOutput&) = delete;

    private:
        PeerConnection& m_connection;
    };

    void Write(const std::string& bytes);
    void FlushOutput();
    // What is held, then these bytes, at once.
    void WriteNow(const std::string& bytes);
    void ReceiveHandshake();
    bool CheckHandshake();
    bool TimedOut();
    // More waits in the socket layer for the peer than one that reads would leave there.
    bool ReadsTooLittle();
    // False when nothing went: none queued, or the disk or the rate limit holds them back.
    bool SendQueuedRequest();
    Step ReadMessage();
    void Dispatch(const PeerWire::Message& message);
    void Violation(const std::string& line);
    bool StorageFailed() const;
    void CheckSpecialModes();

    DownloaderLogFile m_log;
    std::string m_addressText;
    uint32_t m_remoteAddress = 0;
    uint16_t m_remotePort = 0;
    std::string m_peerId;
    Halvorix::Net::Conn::ConnHandle m_handle;
    ConnectionManager& m_manager;
    // Received bytes from m_receivedStart on are unread: messages are taken without moving the rest.
    std::string m_received;
    size_t m_receivedStart = 0;
    std::deque<Request> m_requests;
    std::string m_outbox;
    bool m_holdingOutput = false;
    bool m_outgoing = false;
    std::unique_ptr<PeerUpload> m_upload;
    PeerDownload* m_download = nullptr;
    bool m_handshakeSent = false;
    bool m_handshakeReceived = false;
    bool m_closed = false;
    int64_t m_connectedTime;
    int64_t m_lastPieceTime;
    int64_t m_lastDataTime;
    int64_t m_lastKeepAliveTime;
    uint64_t m_byteAllowance;
    uint64_t m_uploaded = 0;
    uint64_t m_downloaded = 0;
    bool m_lan = false;
};

}  // namespace Downloader
