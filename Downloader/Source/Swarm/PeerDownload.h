#pragma once
// Which blocks the engine asks each connected peer for: a backlog of requests per peer within a
// limit over all peers, an end game in which every missing block is asked from every peer that
// has it, and redistribution of the requests a choking or departing peer leaves behind.
//
// PeerDownloads has one lock of its own over its list of downloads and the end game's list,
// taken by every operation: the socket layer's worker adds downloads, the session thread runs
// the requests, the HTTP direct and streaming paths ask for counts and re-requests. Recursive,
// since one download's step runs others'. Taken after the connection manager's lock. The
// session's meters are fed under their own lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "BitTorrent/PieceTypes.h"
#include "Swarm/RateMeasure.h"

class StorageWrapper;

namespace Downloader {

class PiecePicker;
class SwarmEngine;
struct SessionMeters;

// What a download needs of its peer connection.
class DownloadLink {
public:
    virtual ~DownloadLink() = default;
    virtual bool IsClosed() const = 0;
    virtual void Close() = 0;
    virtual void SendInterested() = 0;
    virtual void SendNotInterested() = 0;
    // Sent in turn by the connection, one per round.
    virtual void QueueRequest(uint32_t index, uint32_t begin, uint32_t length) = 0;
    // A request still queued is dropped instead of cancelled.
    virtual void SendCancel(uint32_t index, uint32_t begin, uint32_t length) = 0;
    // Queued requests not sent yet are dropped (the peer choked us).
    virtual void DropQueuedRequests() = 0;
    virtual bool IsLan() const = 0;
    virtual void Log(const std::string& line) = 0;
};

struct Request {
    uint32_t index = 0;
    uint32_t begin = 0;
    uint32_t length = 0;
    bool operator<(const Request& other) const {
        if (index != other.index)
            return index < other.index;
        if (begin != other.begin)
            return begin < other.begin;
        return length < other.length;
    }
    bool operator==(const Request& other) const {
        return index == other.index && begin == other.begin && length == other.length;
    }
};

class PeerDownloads;

class PeerDownload {
public:
    PeerDownload(PeerDownloads& owner, DownloadLink& link, double ratePeriod);

    bool IsSnubbed() const;
    int GetRate();
    bool IsChoked() const { return m_choked; }
    bool IsInterested() const { return m_interested; }
    const Bitfield& Have() const { return m_have; }
    bool PeerIsSeed() const { return m_haveCount == m_have.Count(); }
    uint32_t HaveCount() const { return m_haveCount; }
    uint32_t BadBlocks() const { return m_badBlocks; }
    size_t ActiveRequests() const { return m_active.size(); }
    DownloadLink& Link() { return m_link; }

private:
    friend class PeerDownloads;

    void GotBitfield(const Bitfield& bits);
    void GotHave(uint32_t index);
    void GotChoke();
    void GotUnchoke();
    bool GotPiece(PieceIndex piece, uint32_t begin, const uint8_t* data, uint32_t length);
    void Disconnected();
    void RequestMore(std::vector<uint32_t>* candidates);
    void EndgameFix();
    void LetGo();
    void SetInterested(bool interested);
    bool PeerHas(uint32_t index) const { return m_have.Get(PieceIndex(int32_t(index))); }

    PeerDownloads& m_owner;
    DownloadLink& m_link;
    bool m_choked = true;
    bool m_interested = false;
    std::set<Request> m_active;
    Measure m_measure;
    Bitfield m_have;
    uint32_t m_haveCount = 0;
    int64_t m_lastBlockTime = 0;
    std::optional<PieceIndex> m_exampleInterest;
    uint32_t m_badBlocks = 0;
    bool m_gone = false;  // disconnected: its haves no longer count
};

class PeerDownloads {
public:
    PeerDownloads(SwarmEngine& engine, StorageWrapper& storage, PiecePicker& picker, uint32_t requestBacklog,
                  uint32_t requestLimit, double ratePeriod, uint32_t pieceCount, SessionMeters& meters,
                  uint32_t snubTime);

    PeerDownload* MakeDownload(DownloadLink& link);
    void RemoveDownload(PeerDownload* download);
    uint32_t TotalActiveRequests();
    void SetRequestLimit(uint32_t limit);
    void SetRequestBacklog(uint32_t backlog);
    // A piece failed its check: every block of it is asked again, of the first download.
    void RerequestPiece(uint32_t index);

    // A download's messages, under this object's lock. GotPiece: true when the block completed
    // its piece.
    void GotBitfield(PeerDownload& download, const Bitfield& bits);
    void GotHave(PeerDownload& download, uint32_t index);
    void GotChoke(PeerDownload& download);
    void GotUnchoke(PeerDownload& download);
    bool GotPiece(PeerDownload& download, PieceIndex piece, uint32_t begin, const uint8_t* data, uint32_t length);
    void Disconnected(PeerDownload& download);

    size_t Count();
    // Rules 1 and 2 of PeerDownload.cpp, checked when each change starts and ends.
    void CheckInvariant() const;

private:
    friend class PeerDownload;

    bool Paused() const;
    // The downloads whose peers do not choke us, shuffled.
    std::vector<PeerDownload*> UnchokingShuffled();
    void RebuildEndgameList();
    void CloseSeedsIfDone();
    // For the checks of the rules (PeerDownload.cpp).
    bool InsidePiece(const Request& request) const;
    size_t HolderCount(const Request& request) const;
    bool OnEndgameList(const std::set<Request>& requests) const;
    bool AvailabilityFollowsPeers() const;

    std::recursive_mutex m_lock;
    SwarmEngine& m_engine;
    StorageWrapper& m_storage;
    PiecePicker& m_picker;
    uint32_t m_requestBacklog;
    uint32_t m_requestLimit;
    double m_ratePeriod;
    uint32_t m_pieceCount;
    SessionMeters& m_meters;
    uint32_t m_snubTime;
    std::vector<std::unique_ptr<PeerDownload>> m_downloads;
    std::set<Request> m_allRequests;
};

}  // namespace Downloader
