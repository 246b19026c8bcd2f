#pragma once
// One engine of ours for the swarm tests: its storage over real files, the piece picker, the
// choker, the per-peer downloads and the connection manager, listening on a free port, with a
// session thread that runs the connections every 10 ms as the engine's tick does.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BitTorrent/Storage.h"
#include "BitTorrent/StorageWrapper.h"
#include "Swarm/Choker.h"
#include "Swarm/ConnectionManager.h"
#include "Swarm/PeerDownload.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/SwarmEngine.h"

namespace SwarmTest {

// A multi-file payload made in memory.
struct Payload {
    std::vector<std::pair<std::string, int64_t>> files;  // relative names and sizes
    std::string bytes;
    std::string hashes;
    uint32_t pieceLength = 32768;
    std::string infoHash = std::string(20, 'h');

    static Payload Make(const std::vector<std::pair<std::string, int64_t>>& files, uint32_t pieceLength, uint32_t seed);
    uint32_t Pieces() const { return uint32_t(hashes.size() / 20); }
    // Writes the files below folder.
    void WriteFiles(const std::string& folder) const;
    // The files below folder, joined in order.
    std::string ReadFiles(const std::string& folder) const;
};

struct NodeOptions {
    uint32_t uploadLimit = 0;  // bytes per second
    uint32_t handshakeTimeout = 30;
    uint32_t idleTimeout = 60;
    uint32_t noPieceTimeout = 300;
    uint32_t keepAliveInterval = 40;
    uint32_t minUploads = 4;
    uint32_t maxUploads = 20;
    uint32_t maxAllowIn = 55;
};

class SwarmNode : public Downloader::SwarmEngine, private StorageSession {
public:
    // seed: the files are written first.
    SwarmNode(const Payload& payload, const std::string& folder, bool seed, const NodeOptions& options = {});
    ~SwarmNode() override;

    uint16_t Port() const { return m_port; }
    void ConnectTo(uint16_t port) { m_manager->ConnectTo("127.0.0.1", port, std::string()); }
    bool Complete();
    // Until complete, at most seconds.
    bool WaitComplete(int seconds);
    std::string Payload() const { return m_payload.ReadFiles(m_folder); }
    Downloader::ConnectionManager& Manager() { return *m_manager; }
    // Ends the connection manager as a stopping engine does (silenced) and makes a new one in
    // the same place, listening on a new port.
    void RestartManager();
    std::vector<std::string> EngineLog();

    // SwarmEngine
    bool IsFinished() const override;
    Downloader::WatchState GetWatchState() const override { return Downloader::WatchState::kNormal; }
    bool IsStopping() const override { return m_stop; }
    bool AcceptConnection(uint32_t) override { return true; }
    void Log(const std::string& line) override;

private:
    // StorageSession
    void RerequestPiece(PieceIndex piece) override { m_downloads->RerequestPiece(uint32_t(piece.Value())); }
    std::string InfoHash() const override { return m_payload.infoHash; }
    uint32_t GetState() const override { return m_state; }
    void SetState(uint32_t state) override { m_state = state; }

    void Run();
    void StartManager();

    const SwarmTest::Payload& m_payload;
    std::string m_folder;
    uint32_t m_state = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_complete{false};
    uint16_t m_port = 0;
    Storage m_storage;
    StorageWrapper m_wrapper;
    std::unique_ptr<Downloader::PiecePicker> m_picker;
    std::unique_ptr<Downloader::Choker> m_choker;
    Downloader::SessionMeters m_meters{20, 5};
    std::unique_ptr<Downloader::PeerDownloads> m_downloads;
    Downloader::ConnectionSettings m_settings;
    std::optional<Downloader::ConnectionManager> m_manager;
    std::mutex m_logLock;
    std::vector<std::string> m_log;
    std::thread m_thread;
};

// The per-peer log of a connection from 127.0.0.1:port, in the test's log folder.
std::string PeerLog(const std::string& logFolder, uint16_t port);

// Sends the downloader's log lines (the per-peer logs included) below folder/Logs while alive.
class LogFolder {
public:
    explicit LogFolder(const std::string& folder);
    ~LogFolder();
};

// The scripted peer's path.
std::string ScriptedPeer();

}  // namespace SwarmTest
