/*
 * Runs a complete peer inside the test process: a generated payload is checked on disk by the
 * storage wrapper, the picker, choker and downloads are built on the result, and a connection
 * manager is driven by the node's own thread. Tests watch from their thread through the completion
 * flag and a locked copy of the log. The manager is created before that thread starts and
 * destroyed only after it is joined.
 */
#include "Downloader/Swarm/SwarmNode.h"

#include <chrono>
#include <cstdlib>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Glue/DownloaderLog.h"
#include "Swarm/NetConn.h"
#include "System/Log/Log.h"
#include "System/URL/HttpServers.h"

namespace SwarmTest {

namespace {

constexpr int64_t kRechokeMs = 10000;

}  // namespace

// Joins the files into one byte stream, so a piece may span two files. File i is generated from
// seed + i, so seed 5 with two files uses 5 and 6. The info hash is the SHA-1 of the piece hashes
// alone; file names do not affect it.
Payload Payload::Make(const std::vector<std::pair<std::string, int64_t>>& files, uint32_t pieceLength, uint32_t seed) {
    Payload payload;
    payload.files = files;
    payload.pieceLength = pieceLength;
    for (size_t i = 0; i < files.size(); ++i)
        payload.bytes += StorageTest::Content(size_t(files[i].second), seed + uint32_t(i));
    payload.hashes = StorageTest::PieceHashes(payload.bytes, pieceLength);
    payload.infoHash = Downloader::Sha1OfText(payload.hashes);
    return payload;
}

void Payload::WriteFiles(const std::string& folder) const {
    int64_t offset = 0;
    for (const auto& [name, size] : files) {
        const std::string path = folder + "/" + name;
        (void)std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());  // the write below tells
        // Files are consecutive slices of the stream: sizes 100 and 50 are cut at offsets 0 and
        // 100.
        StorageTest::WriteBytes(path, bytes.substr(size_t(offset), size_t(size)));
        offset += size;
    }
}

std::string Payload::ReadFiles(const std::string& folder) const {
    std::string all;
    for (const auto& entry : files)
        all += StorageTest::ReadBytes(folder + "/" + entry.first);
    return all;
}

SwarmNode::SwarmNode(const SwarmTest::Payload& payload, const std::string& folder, bool seed,
                     const NodeOptions& options)
    : m_payload(payload), m_folder(folder) {
    Halvorix::Net::Conn::Init();
    // The files must be on disk before the wrapper is initialized below, so that its check finds
    // them and the seed starts with nothing left to fetch.
    if (seed)
        payload.WriteFiles(folder);
    std::vector<TorrentFileEntry> entries;
    for (const auto& [name, size] : payload.files)
        entries.push_back({folder + "/" + name, size});
    (void)m_storage.InitializeFiles(entries, false, false);  // the wrapper's start-up check tells
    StorageWrapper::Options storageOptions;
    storageOptions.checkPauseMs = 0;
    (void)m_wrapper.Initialize(*this, m_storage, payload.hashes, payload.pieceLength, storageOptions);
    m_state = StorageWrapper::kStateRunning;
    m_complete = m_wrapper.GetAmountLeft() == 0;
    const uint32_t pieces = payload.Pieces();
    m_picker = std::make_unique<Downloader::PiecePicker>(pieces, 4);
    // Pieces found on disk are marked complete before any connection exists, so the picker does
    // not offer them for download.
    for (uint32_t i = 0; i < pieces; ++i) {
        if (m_wrapper.HasPiece(PieceIndex(int32_t(i))))
            m_picker->Complete(PieceIndex(int32_t(i)));
    }
    m_choker = std::make_unique<Downloader::Choker>(*this, options.maxUploads, options.minUploads);
    m_downloads =
        std::make_unique<Downloader::PeerDownloads>(*this, m_wrapper, *m_picker, 5, 200, 20.0, pieces, m_meters, 30);
    m_settings.pieceCount = pieces;
    m_settings.totalLength = int64_t(payload.bytes.size());
    m_settings.uploadLimit = options.uploadLimit;
    m_settings.peerId = "-HX0001-" + std::to_string(1000000000000ull + uint64_t(std::rand()));
    // The prefix has 8 characters and the number 13, so this cuts the last digit to reach the 20
    // bytes of a BitTorrent peer id.
    m_settings.peerId.resize(20, '0');
    m_settings.infoHash = payload.infoHash;
    m_settings.handshakeTimeout = options.handshakeTimeout;
    m_settings.idleTimeout = options.idleTimeout;
    m_settings.noPieceTimeout = options.noPieceTimeout;
    m_settings.keepAliveInterval = options.keepAliveInterval;
    m_settings.maxAllowIn = options.maxAllowIn;
    StartManager();
}

void SwarmNode::StartManager() {
    m_manager.emplace(*this, *m_downloads, *m_choker, m_wrapper, m_meters, m_settings);
    m_port = 0;
    // A port found free can be taken before the manager listens on it, so up to 20 are tried; the
    // port stays 0 if none works.
    for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
        const uint16_t port = uint16_t(TestSupport::FreeLoopbackPort());
        if (port != 0 && m_manager->StartListening(port, true))
            m_port = port;
    }
    // Must be cleared before the thread starts; after a restart it is still true and Run would
    // return at once.
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

// Replaces only the manager and its thread: storage, picker, choker and downloads keep their
// state, while the port is chosen anew. The join comes first because Run uses the manager.
void SwarmNode::RestartManager() {
    m_stop = true;
    m_thread.join();
    m_manager.reset();
    StartManager();
}

SwarmNode::~SwarmNode() {
    m_stop = true;
    m_thread.join();
    // The manager goes before the downloads and choker it was given, and the downloads before the
    // picker they were given.
    m_manager.reset();
    m_downloads.reset();
    m_choker.reset();
    m_picker.reset();
}

void SwarmNode::Run() {
    auto nextRechoke = std::chrono::steady_clock::now();
    while (!m_stop) {
        (void)m_manager->ProcessConnections();  // the storage's own flags tell the tests of failures
        // Refreshed here so that other threads can ask about completion without touching the
        // wrapper while connections are processed.
        m_complete = m_wrapper.GetAmountLeft() == 0;
        if (std::chrono::steady_clock::now() >= nextRechoke) {
            // Advances from the due time, not from now, so delays do not shift the schedule. After
            // a 25 s stall, the rechokes due at 10 s and 20 s run in successive passes.
            nextRechoke += std::chrono::milliseconds(kRechokeMs);
            m_manager->PeriodicRechoke();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool SwarmNode::Complete() {
    return m_complete;
}

bool SwarmNode::WaitComplete(int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!m_complete && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Reads the flag again, so completion during the last sleep still counts.
    return m_complete;
}

bool SwarmNode::IsFinished() const {
    return m_complete;
}

void SwarmNode::Log(const std::string& line) {
    std::lock_guard<std::mutex> guard(m_logLock);
    m_log.push_back(line);
}

std::vector<std::string> SwarmNode::EngineLog() {
    // Returns a copy made under the lock, since the node's thread may append while a test reads.
    std::lock_guard<std::mutex> guard(m_logLock);
    return m_log;
}

std::string PeerLog(const std::string& logFolder, uint16_t port) {
    // Writes out pending lines first, so the file read next includes them.
    Log::Flush(0);
    return StorageTest::ReadBytes(logFolder + "/Logs/127.0.0.1-" + std::to_string(port) + ".log");
}

LogFolder::LogFolder(const std::string& folder) {
    // The base folder plus "Logs/" gives the path that PeerLog reads, so both must change
    // together.
    Log::SetChannelOption(0, Log::kOptionBaseFolder, (folder + "/").c_str());
    DownloaderLog::Instance().SetDirectory("Logs/");
    DownloaderLog::Instance().SetEnabled(true);
}

LogFolder::~LogFolder() {
    // Flushed while the base folder is still set, before the channel option is cleared.
    Log::Flush(0);
    Log::SetChannelOption(0, Log::kOptionBaseFolder, static_cast<const char*>(nullptr));
    DownloaderLog::Instance().SetDirectory("Logs/");
}

std::string ScriptedPeer() {
    return std::string(HX_SWARM_SCRIPTS) + "/scripted_peer.py";
}

}  // namespace SwarmTest
