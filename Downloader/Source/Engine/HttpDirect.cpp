/*
 * Fetches whole pieces from web servers, one at a time, alongside the peers. Tick drives it: it
 * hands a finished piece to storage, then picks a piece and a server and starts a transfer if the
 * download rate is below the threshold. The transfer's callbacks fill m_pieceData and end by
 * setting m_pieceReady or by freeing m_currentPiece, which is negative while no piece is under
 * way. Server choice and health are guarded by m_lock, the piece's bytes by m_dataLock and the
 * rate meters by their own lock.
 */
#include "Engine/HttpDirect.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

#include "Glue/DownloaderUtil.h"
#include "System/URL/URL.h"

namespace {

const char kQueryCharacters[] = "abcdefghijklmnopqrstuvwxyz1234567890";

std::mt19937& Random() {
    // One generator per thread, so drawing from it needs no lock.
    thread_local std::mt19937 generator{std::random_device{}()};
    return generator;
}

}  // namespace

// One piece's transfer; it deletes itself once the URL engine has completed it.
class HttpDirectDownloader::PieceRequest : public Halvorix::URL::DownloadCallback {
public:
    PieceRequest(HttpDirectDownloader& owner, int64_t first, int64_t last) : m_owner(owner), m_range{first, last} {
        // Counted from construction, before the URL engine sees the request, so the owner's
        // destructor cannot miss it.
        ++m_owner.m_liveRequests;
    }

    Halvorix::URL::ByteRange GetRange() override { return m_range; }
    bool GetAuxiliaryFlag() override { return true; }
    Halvorix::URL::Cookie GetCookies() override { return {m_cookieName.c_str(), m_cookieValue.c_str()}; }
    bool OnData(const unsigned char* bytes, uint32_t count) override { return m_owner.TakeData(bytes, count); }
    // Asked while the engine waits too: the downloader's end need not wait for a silent server.
    bool IsCancelled() override { return m_owner.m_shuttingDown; }
    void OnComplete(uint32_t status) override {
        // The reference is copied to a local because m_owner is gone after the delete, yet the
        // counter must still be lowered.
        HttpDirectDownloader& owner = m_owner;
        owner.TransferEnded(status);
        delete this;
        --owner.m_liveRequests;  // the owner may be gone right after this
    }

    void SetCookies(const std::string& name, const std::string& value) {
        m_cookieName = name;
        m_cookieValue = value;
    }
    // For a request the URL engine refused to start.
    void Discard() {
        HttpDirectDownloader& owner = m_owner;
        delete this;
        --owner.m_liveRequests;
    }

private:
    // Private, so a request cannot live on the stack and ends through OnComplete or Discard.
    ~PieceRequest() override = default;

    HttpDirectDownloader& m_owner;
    Halvorix::URL::ByteRange m_range;
    std::string m_cookieName;
    std::string m_cookieValue;
};

HttpDirectDownloader::HttpDirectDownloader(HttpDirectEngine& engine, StorageWrapper& wrapper,
                                           Downloader::PiecePicker& picker, const HttpDirectMeters& meters,
                                           const HttpDirectLayout& layout, uint32_t threshold,
                                           const std::vector<DirectServer>& servers)
    : m_engine(engine),
      m_wrapper(wrapper),
      m_picker(picker),
      m_meters(meters),
      m_ownRate(layout.ratePeriod),
      m_layout(layout),
      m_threshold(threshold),
      m_ownServers(servers),
      m_servers(servers) {}

// The flag must be set before the wait: it makes IsCancelled answer true and TakeData refuse data,
// so running transfers can end. Requests hold a reference to this object, hence the wait until the
// last one has gone.
HttpDirectDownloader::~HttpDirectDownloader() {
    m_shuttingDown = true;
    while (m_liveRequests > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void HttpDirectDownloader::Tick() {
    LogDroppedServers();
    if (!m_enabled || m_stopped) {
        return;
    }
    // Completing comes before the check of m_currentPiece, so the same tick can go on to start the
    // next piece.
    if (m_pieceReady) {
        CompletePiece();
    }
    if (m_currentPiece >= 0 || m_wrapper.GetAmountLeft() <= 0 || !AnyServerReady()) {
        return;
    }
    uint64_t rate = 0;
    {
        std::lock_guard<std::mutex> hold(m_meters.lock);
        rate = static_cast<uint64_t>(m_meters.download.GetRate());
    }
    // The threshold only holds back new pieces; a transfer already running is not interrupted.
    if (rate >= m_threshold) {
        return;
    }
    StartNextPiece();
}

// Rebuilds the list from the servers given at construction plus the new ones, so servers of an
// earlier call disappear unless they are passed again. The same URL with another piece range
// counts as a separate entry. Health is kept by URL and survives the change.
void HttpDirectDownloader::SetServers(const std::vector<DirectServer>& servers) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_servers = m_ownServers;
    for (const DirectServer& server : servers) {
        const bool known = std::any_of(m_servers.begin(), m_servers.end(), [&](const DirectServer& other) {
            return other.url == server.url && other.firstPiece == server.firstPiece &&
                   other.lastPiece == server.lastPiece;
        });
        if (!known) {
            m_servers.push_back(server);
        }
    }
    // The old index may now point at another server. Until a new choice is made, a result is
    // credited or charged to no server.
    m_currentServer = -1;
}

// The value returned is the one in force, which the cap may have lowered.
uint32_t HttpDirectDownloader::SetThreshold(uint32_t value) {
    m_threshold = std::min(value, m_cap);
    return m_threshold;
}

void HttpDirectDownloader::SetCap(uint32_t value) {
    if (m_halved) {
        return;
    }
    m_cap = value;
    m_threshold = std::min(m_threshold, m_cap);
}

// Repeated calls with the same value change nothing, so the cap is halved once at most. With a cap
// of 100000 and a threshold of 80000, halving gives 50000 for both; undoing it restores the cap,
// but the threshold stays at 50000 until SetThreshold raises it.
void HttpDirectDownloader::SetHalved(bool halved) {
    if (halved && !m_halved && m_cap != kNoCap) {
        m_savedCap = m_cap;
        m_cap /= 2;
        m_halved = true;
    } else if (!halved && m_halved) {
        m_halved = false;
        m_cap = m_savedCap;
    } else {
        return;
    }
    m_threshold = std::min(m_threshold, m_cap);
}

void HttpDirectDownloader::SetCookie(const std::string& name, const std::string& value) {
    m_cookieName = name;
    m_cookieValue = value;
}

double HttpDirectDownloader::GetRate() {
    // TakeData updates m_ownRate under this same lock.
    std::lock_guard<std::mutex> hold(m_meters.lock);
    return m_ownRate.GetRate();
}

bool HttpDirectDownloader::HasNoServers() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_servers.empty();
}

std::string HttpDirectDownloader::GetCurrentUrl() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_currentUrl;
}

// Takes the buffer by swap, so m_dataLock is not held while storage works on the piece. The source
// is set to HTTP just around that call and then returned to peers.
void HttpDirectDownloader::CompletePiece() {
    const PieceIndex piece(m_currentPiece);
    std::string data;
    {
        std::lock_guard<std::mutex> hold(m_dataLock);
        data.swap(m_pieceData);
    }
    m_wrapper.SetCurrentSource(StorageWrapper::kSourceHttp);
    if (m_wrapper.PieceReceived(piece, 0, data.data(), static_cast<uint32_t>(data.size()), false)) {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_currentServer >= 0 && size_t(m_currentServer) < m_servers.size()) {
                // Success clears the count, so only failures in a row add up to a drop.
                m_health[m_servers[size_t(m_currentServer)].url].failures = 0;
            }
        }
        m_picker.Complete(piece);
        m_httpBytes += static_cast<int64_t>(data.size());
        m_engine.PeerLog("http piece: " + std::to_string(piece.Value()));
    } else {
        std::lock_guard<std::mutex> hold(m_lock);
        ServerFailed(false);  // the next piece chooses its server afresh
    }
    m_wrapper.SetCurrentSource(StorageWrapper::kSourcePeers);
    m_pieceReady = false;
    m_currentPiece = -1;
}

void HttpDirectDownloader::StartNextPiece() {
    const int32_t piece = ChoosePiece();
    if (piece < 0) {
        return;
    }
    const int32_t server = ChooseServer(piece);
    if (m_engine.IsStopping() || server < 0) {
        m_currentPiece = -1;
        return;
    }
    std::string url;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_currentServer = server;
        m_currentUrl = m_servers[size_t(server)].url;
        url = m_currentUrl;
    }
    RequestPiece(piece, url);
}

// Returns a piece number, or -1 if none qualifies. Without priorities it walks the scrambled
// order, and m_randomPosition carries on from call to call; reaching the end yields -1 once and
// the next call starts from the beginning.
int32_t HttpDirectDownloader::ChoosePiece() {
    const std::vector<PieceIndex> priorities = m_picker.PriorityList();
    if (priorities.empty()) {
        // A piece peers are fetching is left to them: its bytes would come twice.
        const std::vector<PieceIndex>& order = m_picker.ScrambledOrder();
        while (m_randomPosition < order.size()) {
            const PieceIndex piece = order[m_randomPosition++];
            if (!m_wrapper.HasPiece(piece) && !m_wrapper.IsRequested(piece) && m_wrapper.MayRequestFromHttp(piece)) {
                return piece.Value();
            }
        }
        m_randomPosition = 0;
        return -1;
    }
    std::vector<std::pair<PieceIndex, uint32_t>> candidates;
    for (PieceIndex piece : priorities) {
        candidates.emplace_back(piece, m_wrapper.InactiveBlockCount(piece));
    }
    // Shuffling before a stable sort leaves pieces with equal counts in random order: with counts
    // 2, 5 and 5, either of the fives may come first.
    std::shuffle(candidates.begin(), candidates.end(), Random());
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& candidate : candidates) {
        if (m_engine.IsStopping()) {
            return -1;
        }
        if (!m_wrapper.HasPiece(candidate.first) && m_wrapper.MayRequestFromHttp(candidate.first)) {
            return candidate.first.Value();
        }
    }
    return -1;
}

// Both ends are inclusive. The unsigned casts turn a lastPiece of -1 into 4294967295, which leaves
// the range open at the top.
bool HttpDirectDownloader::Covers(const DirectServer& server, int32_t piece) const {
    const uint32_t p = static_cast<uint32_t>(piece);
    return static_cast<uint32_t>(server.firstPiece) <= p && p <= static_cast<uint32_t>(server.lastPiece);
}

void HttpDirectDownloader::LogDroppedServers() {
    std::vector<std::string> dropped;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // Swapped out under the lock and logged after it, so PeerLog is not called with m_lock
        // held.
        dropped.swap(m_droppedUnlogged);
    }
    for (const std::string& url : dropped) {
        m_engine.PeerLog("http server dropped: " + url);
    }
}

// A server without a health entry has not failed yet and is ready. The caller holds m_lock.
bool HttpDirectDownloader::IsReady(const DirectServer& server, std::chrono::steady_clock::time_point now) const {
    const auto found = m_health.find(server.url);
    return found == m_health.end() || (!found->second.dropped && found->second.restUntil <= now);
}

bool HttpDirectDownloader::AnyServerReady() const {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(m_servers.begin(), m_servers.end(),
                       [&](const DirectServer& server) { return IsReady(server, now); });
}

// Stays with the current server until kBytesPerServerChoice bytes have come, as long as it is
// ready and covers the piece. After that the count restarts and the first suitable server in a
// random order is taken, which may be the same one again.
int32_t HttpDirectDownloader::ChooseServer(int32_t piece) {
    std::lock_guard<std::mutex> hold(m_lock);
    const auto now = std::chrono::steady_clock::now();
    if (m_bytesFromServer < kBytesPerServerChoice && m_currentServer >= 0 &&
        size_t(m_currentServer) < m_servers.size() && IsReady(m_servers[size_t(m_currentServer)], now) &&
        Covers(m_servers[size_t(m_currentServer)], piece)) {
        return m_currentServer;
    }
    m_bytesFromServer = 0;
    std::vector<int32_t> indices(m_servers.size());
    std::iota(indices.begin(), indices.end(), 0);
    std::shuffle(indices.begin(), indices.end(), Random());
    for (int32_t index : indices) {
        if (IsReady(m_servers[size_t(index)], now) && Covers(m_servers[size_t(index)], piece)) {
            return index;
        }
    }
    return -1;
}

// The caller must hold m_lock. A forbidden answer drops the server at once; other failures make it
// rest, for kFirstPauseMs after the first, twice that after the second and four times after the
// third, as long as kFailuresToDrop is not reached. Failures during shutdown are not counted.
void HttpDirectDownloader::ServerFailed(bool forbidden) {
    if (!m_shuttingDown && m_currentServer >= 0 && size_t(m_currentServer) < m_servers.size()) {
        const std::string& url = m_servers[size_t(m_currentServer)].url;
        ServerHealth& health = m_health[url];
        ++health.failures;
        if (forbidden || health.failures >= kFailuresToDrop) {
            health.dropped = true;
            m_droppedUnlogged.push_back(url);  // logged by the session thread
        } else {
            health.restUntil = std::chrono::steady_clock::now() +
                               std::chrono::milliseconds(uint64_t(kFirstPauseMs) << (health.failures - 1));
        }
        // Once each listed server is dropped, Tick returns early and starts nothing more.
        m_stopped = std::all_of(m_servers.begin(), m_servers.end(), [&](const DirectServer& server) {
            const auto found = m_health.find(server.url);
            return found != m_health.end() && found->second.dropped;
        });
    }
    m_currentServer = -1;
}

void HttpDirectDownloader::RequestPiece(int32_t piece, const std::string& serverUrl) {
    m_currentPiece = piece;
    m_currentPieceSize = m_wrapper.PieceSize(PieceIndex(piece));
    std::string url = Downloader::JoinTexts({serverUrl, std::to_string(piece)}, '/');
    int64_t first = -1;
    int64_t last = -1;
    // When chunks are longer than pieces, the server's files hold several pieces and a byte range
    // selects one. With pieces of 262144 and chunks of 1048576, piece 6 lies in chunk 1 at bytes
    // 524288 to 786431. Otherwise the URL names the piece itself and the range stays -1 to -1.
    if (m_layout.chunkLength > m_layout.pieceLength) {
        const int64_t piecesPerChunk = m_layout.chunkLength / m_layout.pieceLength;
        const int64_t chunk = piece / piecesPerChunk;
        first = int64_t(m_layout.pieceLength) * (piece - chunk * piecesPerChunk);
        last = first + m_currentPieceSize - 1;
        url = Downloader::JoinTexts({serverUrl, std::to_string(chunk)}, '/');
    }
    if (m_wrapper.WasBad(PieceIndex(piece))) {
        std::string query = kQueryCharacters;
        std::shuffle(query.begin(), query.end(), Random());
        url += "?" + query;  // past any cache that kept the bad copy
    }
    {
        std::lock_guard<std::mutex> hold(m_dataLock);
        m_pieceData.clear();
    }
    PieceRequest* request = new PieceRequest(*this, first, last);
    // Cookies go in before the start, because a started request deletes itself on completion and
    // must not be touched afterwards.
    if (!m_cookieName.empty() && !m_cookieValue.empty()) {
        request->SetCookies(m_cookieName, m_cookieValue);
    }
    m_engine.PeerLog("DownloadURL " + url);
    if (!DownloadURL(url.c_str(), request)) {
        request->Discard();
        m_currentPiece = -1;
        std::lock_guard<std::mutex> hold(m_lock);
        ServerFailed(false);
    }
}

// Returns false to refuse data, on shutdown or when the piece grows too long. A count of 0 still
// reaches the meters but adds no bytes. The meters' lock is released before m_dataLock is taken,
// so the two are never nested here.
bool HttpDirectDownloader::TakeData(const unsigned char* bytes, uint32_t count) {
    if (m_shuttingDown) {
        return false;
    }
    {
        std::lock_guard<std::mutex> hold(m_meters.lock);
        m_meters.download.Update(count);
        m_meters.timeLeft.Add(count);
        m_ownRate.Update(count);
        if (m_engine.FastProfileActive()) {
            m_meters.fast.Update(count);
        }
    }
    if (count == 0) {
        return true;
    }
    std::lock_guard<std::mutex> hold(m_dataLock);
    m_pieceData.append(reinterpret_cast<const char*>(bytes), count);
    m_bytesFromServer += count;
    if (m_pieceData.size() > m_currentPieceSize) {
        m_pieceData.clear();  // longer than the piece: the server holds something else
        return false;
    }
    return true;
}

void HttpDirectDownloader::TransferEnded(uint32_t status) {
    if (status == Halvorix::URL::kStatusSuccess) {
        // m_currentPiece stays set, which keeps Tick from starting another transfer before
        // CompletePiece has taken the data.
        m_pieceReady = true;
        return;
    }
    {
        std::lock_guard<std::mutex> hold(m_dataLock);
        m_pieceData.clear();
    }
    {
        std::lock_guard<std::mutex> hold(m_lock);
        ServerFailed(status == Halvorix::URL::kStatusForbidden);
    }
    // Freed last: once this is negative, Tick may start a new piece, which would use the buffer
    // and the current server just reset above.
    m_currentPiece = -1;
}
