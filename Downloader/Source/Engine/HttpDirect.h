#pragma once
// Whole pieces fetched from plain web servers ("direct download" servers of the torrent and those
// a tracker names) while the download rate stays below a threshold: one piece at a time through
// the core URL engine, each checked by the storage wrapper before it is stored. A server that
// fails (an error status, no connection, too many bytes, bad data) is left for a fresh random
// choice and rests for a pause that doubles with each failure in a row; one that answers 403, or
// fails kFailuresToDrop times in a row, is not asked again for the run, and HTTP direct ends
// only once every server is dropped.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "BitTorrent/StorageWrapper.h"
#include "BitTorrent/TorrentInfo.h"
#include "Swarm/PiecePicker.h"
#include "Swarm/RateMeasure.h"

// What the downloader asks of its engine.
class HttpDirectEngine {
public:
    virtual ~HttpDirectEngine() = default;
    virtual bool IsStopping() const = 0;
    // Speed profile 2 is in force: fetched bytes count for the fast meter too.
    virtual bool FastProfileActive() = 0;
    // A line of the engine's peer log.
    virtual void PeerLog(const std::string& line) = 0;
};

// The engine's meters the downloader feeds, all under the engine's meter lock.
struct HttpDirectMeters {
    std::mutex& lock;
    Downloader::Measure& download;
    Downloader::TimeLeftEstimator& timeLeft;
    Downloader::Measure& fast;
};

struct HttpDirectLayout {
    uint32_t ratePeriod = 20;
    uint32_t pieceLength = 0;
    int64_t chunkLength = 0;  // above the piece length: servers keep chunk files of this length
    uint32_t pieceCount = 0;
};

class HttpDirectDownloader {
public:
    static constexpr uint32_t kNoCap = 2147483647;
    static constexpr int64_t kBytesPerServerChoice = 4000000;
    static constexpr uint32_t kFailuresToDrop = 5;
    static constexpr uint32_t kFirstPauseMs = 500;

    HttpDirectDownloader(HttpDirectEngine& engine, StorageWrapper& wrapper, Downloader::PiecePicker& picker,
                         const HttpDirectMeters& meters, const HttpDirectLayout& layout, uint32_t threshold,
                         const std::vector<DirectServer>& servers);
    // Makes running transfers give up at their next block and waits until none is left.
    ~HttpDirectDownloader();
    HttpDirectDownloader(const HttpDirectDownloader&) = delete;
    HttpDirectDownloader& operator=(const HttpDirectDownloader&) = delete;

    // One step, on the engine thread under the engine lock.
    void Tick();

    void SetEnabled(bool enabled) { m_enabled = enabled; }
    // The torrent's own servers followed by these (a tracker's): the list of an earlier call is
    // replaced, the torrent's servers stay. Forgets the current server; what is known of how a
    // server fared stays for the run.
    void SetServers(const std::vector<DirectServer>& servers);
    uint32_t SetThreshold(uint32_t value);
    void SetCap(uint32_t value);
    void SetHalved(bool halved);
    void SetCookie(const std::string& name, const std::string& value);

    int64_t GetHttpBytes() const { return m_httpBytes; }
    double GetRate();
    bool HasNoServers() const;
    std::string GetCurrentUrl() const;
    // Every server is dropped: HTTP direct is over for this run.
    bool IsStopped() const { return m_stopped; }
    uint32_t Threshold() const { return m_threshold; }
    uint32_t Cap() const { return m_cap; }

private:
    class PieceRequest;

    void CompletePiece();
    void StartNextPiece();
    int32_t ChoosePiece();
    int32_t ChooseServer(int32_t piece);
    void RequestPiece(int32_t piece, const std::string& serverUrl);
    bool Covers(const DirectServer& server, int32_t piece) const;
    // Under m_lock.
    bool IsReady(const DirectServer& server, std::chrono::steady_clock::time_point now) const;
    bool AnyServerReady() const;
    void ServerFailed(bool forbidden);
    void LogDroppedServers();
    // Called by a transfer on the URL engine's reader thread.
    bool TakeData(const unsigned char* bytes, uint32_t count);
    void TransferEnded(uint32_t status);

    HttpDirectEngine& m_engine;
    StorageWrapper& m_wrapper;
    Downloader::PiecePicker& m_picker;
    HttpDirectMeters m_meters;
    Downloader::Measure m_ownRate;  // under the meter lock too
    const HttpDirectLayout m_layout;

    bool m_enabled = false;
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_pieceReady{false};
    int64_t m_httpBytes = 0;
    uint32_t m_threshold;
    uint32_t m_cap = kNoCap;
    bool m_halved = false;
    uint32_t m_savedCap = kNoCap;
    std::string m_cookieName;
    std::string m_cookieValue;

    std::atomic<int32_t> m_liveRequests{0};
    std::atomic<bool> m_shuttingDown{false};

    std::atomic<int32_t> m_currentPiece{-1};
    uint32_t m_currentPieceSize = 0;
    std::mutex m_dataLock;  // the piece data, written by the transfer
    std::string m_pieceData;
    size_t m_randomPosition = 0;

    // How a server fared, by its URL: a tracker naming it again does not make it new.
    struct ServerHealth {
        uint32_t failures = 0;  // in a row
        std::chrono::steady_clock::time_point restUntil{};
        bool dropped = false;
    };

    mutable std::mutex m_lock;  // the servers, the current server and its URL, their health
    const std::vector<DirectServer> m_ownServers;
    std::vector<DirectServer> m_servers;
    std::map<std::string, ServerHealth> m_health;
    std::vector<std::string> m_droppedUnlogged;
    std::string m_currentUrl;
    int32_t m_currentServer = -1;
    std::atomic<int64_t> m_bytesFromServer{0};
};
