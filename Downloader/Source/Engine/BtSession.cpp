/*
 * Runs one torrent download from preparation to shutdown, taking pieces from peers and from direct
 * HTTP servers. Init settles and locks the folder, opens the storage, checks the pieces already on
 * disk and starts the tracker, the connections and the HTTP downloader. MainLoop then sleeps and
 * ticks under the engine lock until a stop flag, a failure or a needed rehash ends it, and Stop
 * takes the parts down in an order that keeps what each refers to alive. Peers wait in a queue
 * with a lock of its own, and announce figures and the identity have their own locks too, because
 * announce threads reach them outside the tick. Init must return 0 before MainLoop is called.
 */
#include "Engine/BtSession.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>
#include <unordered_set>

#include "Engine/HttpBackoff.h"
#include "Engine/KnownServers.h"
#include "Glue/DownloadReport.h"
#include "Glue/DownloaderUtil.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/SystemIdentity.h"
#include "System/Log/Log.h"
#include "System/Net/Net.h"
#include "System/Process/Process.h"
#include "Swarm/NetConn.h"
#include "System/File/File.h"
#include "System/Thread/Sync.h"
#include "System/Time/Time.h"

namespace {

namespace Conn = Halvorix::Net::Conn;

// TakeFolderLock sleeps 10 ms after each failed try, so 5 tries give another engine about 50 ms to
// let the folder go.
constexpr int kFolderLockTries = 5;
constexpr int64_t kTenSecondMs = 10000;
// Counted from m_status.watchStart, which KickActivityWatch sets afresh.
constexpr int64_t kNoReachSeconds = 300;
// A download or upload rate above this ends the no-progress watch in PeriodicStep.
constexpr uint32_t kBusyRate = 10000;
// Compared with the bytes left divided by the estimated seconds left: 30,720,000 bytes in 2,000 s
// is exactly 15,360 and still counts as fast enough.
constexpr uint32_t kFastEnoughRate = 15360;
// Every accepted block checks the disk space, and each answer of the drive resolves the folder's
// path afresh: while downloading goes on, an answer this young stands.
constexpr int64_t kFreeSpaceAgeMs = 100;
// A tracker names whom it likes, a megabyte of compact peers a reply, once a minute: each peer
// is queued once, and no more than the manager's feed (one each 50 ms) tries before the next
// announce; the rest of a reply is dropped.
constexpr size_t kMaxQueuedPeers = 1000;
// Each costs a name lookup: a reply naming more has the rest dropped.
constexpr size_t kMaxNamedPeersPerReply = 8;

// The download folders engines of this process hold.
std::mutex g_folderLock;
// Holds the folder texts exactly as TakeFolderLock builds them; read and changed only under
// g_folderLock.
std::set<std::string> g_heldFolders;

constexpr char kTestModeLog[] = "Logs/downloader-testmode.log";
constexpr int kTestModeChannel = 1;

// Null means that InternetCheck asks Downloader::IsInternetDisconnected instead. Atomic, so it can
// be replaced while an engine is running.
std::atomic<bool (*)()> g_internetProbe{nullptr};

// The address of the interface that the gateway search (the SSDP group) goes out on: the one a
// gateway must forward the port to. The host's own name is no guide, and on many systems it
// resolves to loopback. Without a route there is no gateway to ask either: "0.0.0.0".
std::string GatewayFacingAddress() {
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(1900);
    group.sin_addr.s_addr = inet_addr("239.255.255.250");
    // Starts at zero because the call's result is ignored: a lookup that fails without writing an
    // address leaves the text at 0.0.0.0.
    ULONG address = 0;
    (void)::Net::GetRouteSourceAddress(group, address);
    sockaddr_in local{};
    local.sin_addr.s_addr = address;
    const std::string text = Conn::FormatAddress(local);
    return text.substr(0, text.find(':'));
}

// The lambdas capture nothing, so the engine comes back to them only through the context pointer.
// The constructor calls this before the engine is fully built, which is why the pointer is merely
// stored here.
LocalPeerDiscovery::Hooks DiscoveryHooks(BtSession* engine) {
    LocalPeerDiscovery::Hooks hooks;
    hooks.enqueue = [](const std::string& host, uint32_t port, void* self) {
        // True puts a peer found on the local network at the front of the queue, ahead of those a
        // tracker named.
        static_cast<BtSession*>(self)->EnqueuePeer(host, port, true);
    };
    hooks.log = [](uint32_t level, const std::string& line, void* self) {
        static_cast<BtSession*>(self)->PeerLog(level, line);
    };
    hooks.message = [](const char* text, void* self) { static_cast<BtSession*>(self)->ReportMessage(text); };
    hooks.statusChanged = [](void* self) { static_cast<BtSession*>(self)->MarkStatusChanged(); };
    hooks.context = engine;
    return hooks;
}

// A folder the user may read and write, or, for a path that is no folder, its parent.
bool UsableFolder(const std::string& path) {
    if (File::IsDirectory(path.c_str())) {
        return CheckFileAccess(path.c_str(), kAccessRead | kAccessWrite);
    }
    // The path may be a file or not exist yet, so the folder that would hold it decides:
    // "C:\Games\setup.bin" is judged by "C:\Games", and a bare name by the working directory.
    const size_t cut = path.find_last_of("/\\");
    const std::string parent = cut == std::string::npos ? std::string(".") : path.substr(0, cut);
    return File::IsDirectory(parent.c_str()) && CheckFileAccess(parent.c_str(), kAccessRead | kAccessWrite);
}

// The path's components, split at either separator, empty ones left out.
std::vector<std::string> Components(const std::string& path) {
    std::vector<std::string> parts;
    std::string part;
    // The added separator flushes the last component, which nothing else would end: "C:\Games/App"
    // gives "C:", "Games" and "App".
    for (char c : path + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty()) {
                parts.push_back(part);
            }
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

std::string Upper(std::string text) {
    // The parameter is unsigned because toupper is undefined for negative values, which a plain
    // char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return text;
}

// Matches the signature SetDownloadEngineFactory takes; the object comes from new, and its
// ownership passes to the caller.
DownloadEngine* MakeEngine(const EngineCallbacks& callbacks, uint32_t downloadMode, CReportParameter* report,
                           void* session) {
    return new BtSession(callbacks, downloadMode, report, session);
}

}  // namespace

// Stores the arguments, stamps the creation time and sets up the engine lock. The folder, the
// storage and the network parts wait for Init.
BtSession::BtSession(const EngineCallbacks& callbacks, uint32_t downloadMode, CReportParameter* report, void* session)
    : m_callbacks(callbacks),
      m_downloadMode(downloadMode),
      m_report(report),
      m_session(session),
      m_discovery(DiscoveryHooks(this)) {
    m_status.createdAt = static_cast<uint32_t>(Time::GetSeconds());
    CriticalSection::Init(&m_engineLock);
}

BtSession::~BtSession() {
    // Has to run before the lock is deleted, because the streaming parts hold a pointer to that
    // lock and the streaming worker may still be using it.
    Stop();
    CriticalSection::Delete(&m_engineLock);
}

void BtSession::RegisterFactory() {
    SetDownloadEngineFactory(MakeEngine);
}

// Records a failure and returns 1, so that the steps of Init can return its result directly. The
// meaning of detail depends on the error: a byte count for disk space, the storage's error code
// for a failed write, otherwise 0. An empty line logs nothing.
int32_t BtSession::Fail(uint32_t error, uint64_t detail, const std::string& line) {
    if (!line.empty()) {
        Log(line);
    }
    m_lastError = error;
    m_lastErrorDetail = detail;
    m_status.state = BtSessionStatus::kFailed;
    return 1;
}

// Returns 0 when the engine is ready for MainLoop and 1 on failure, with m_lastError set. It
// returns 2 or 3 when the stop flag ended the piece check, with nothing or something left to
// download. The order matters: the folder lock may contain the info hash, the storage needs the
// settled folder, and the network parts are built on the checked storage.
int32_t BtSession::Init(const DownloaderSettings& settings, const EngineSwitches& switches, const TorrentInfo& torrent,
                        const SpeedDictionary& dictionary, uint32_t speedProfile, const char* streamingFilePath) {
    m_settings = settings;
    m_torrent = torrent;
    m_switches = switches;
    m_dictionary = dictionary;
    // Comes before the steps below because it adjusts the engine's own copy of the settings, which
    // they read.
    if (!ApplyStartProfile(speedProfile)) {
        m_lastError = kErrorUnknownProfile;
        return 1;
    }
    // Built before the tracker client, which works through it, and released after it in Stop.
    m_transport = std::make_unique<HttpGetAnnounceTransport>();
    m_tracker = std::make_unique<TrackerClient>(*m_transport);
    ReportMessage("Downloader initializing...");
    IdentifyTorrent();
    if (const int32_t failed = PrepareFolder()) {
        return failed;
    }
    if (const int32_t failed = PrepareIdentity()) {
        return failed;
    }
    SetTrackerAddresses();
    if (const int32_t failed = OpenStorage(streamingFilePath)) {
        return failed;
    }
    // A value other than 0 is not necessarily a failure here: 2 and 3 report a stop during the
    // check.
    if (const int32_t ended = CheckPieces()) {
        return ended;
    }
    if (const int32_t failed = CheckStartingSpace()) {
        return failed;
    }
    return StartNetwork();
}

bool BtSession::ApplyStartProfile(uint32_t speedProfile) {
    // An unknown profile is refused at the start, while a later request for one is treated as the
    // normal profile in ApplySpeedProfile.
    if (speedProfile > kProfileFast) {
        return false;
    }
    ApplyProfileToEngine(m_settings, m_httpThreshold, SpeedProfile(speedProfile), m_dictionary);
    m_profile = m_profileRequested = speedProfile;
    m_findLocalAddress = m_settings.findLocalAddress != 0;
    // At least 1, since with 0 the loop in ConnectQueuedPeers would take each peer off the queue
    // without ever trying it.
    m_connectionsPerPeer = std::max<uint32_t>(1, m_settings.connectionsPerPeer);
    m_status.speedProfile = speedProfile;
    return true;
}

void BtSession::IdentifyTorrent() {
    m_infoHash = TorrentInfo::InfoHash(m_torrent);
    // The 20 bytes become 40 upper-case hex digits, which the status, the report, the log and,
    // with a folder per hash, the folder lock use.
    m_status.infoHashText = Upper(Downloader::HexEncode(m_infoHash.data(), 20));
    if (m_report) {
        m_report->ti = m_status.infoHashText;
    }
    m_torrentTag = LocalPeerDiscovery::TorrentTag(m_infoHash.data());
}

int32_t BtSession::PrepareFolder() {
    // Comes first because it may replace the install folder, from which both the download path and
    // the lock text are made.
    if (!SettleFolder()) {
        return Fail(kErrorNoFolder, 0, "could not settle the download folder");
    }
    ResolveDownloadPath(m_settings.settleFolder != 0);
    if (!TakeFolderLock()) {
        return Fail(kErrorFolderInUse, 0, "another download uses the same folder");
    }
    return 0;
}

int32_t BtSession::PrepareIdentity() {
    if (!PeerIdentities::Make(m_identity)) {
        return Fail(kErrorInputOutput, 0, "the system's random source gave no peer id");
    }
    // Can only be opened now, because its first argument is made from the peer id just drawn.
    m_peerLog.Open(Downloader::PrintableEscape(m_identity.peerId, true).c_str(), "peer.log");
    Log("infohash: " + m_status.infoHashText);
    return 0;
}

void BtSession::SetTrackerAddresses() {
    std::vector<std::string> trackers;
    // A tracker text in the settings replaces the torrent's announce address instead of adding to
    // it. Empty parts are skipped, so "a||b" names two trackers.
    for (const std::string& url :
         Downloader::SplitText(m_settings.trackerText.empty() ? m_torrent.announce : m_settings.trackerText, '|')) {
        if (!url.empty()) {
            trackers.push_back(url);
        }
    }
    m_tracker->SetTrackers(trackers);
}

int32_t BtSession::OpenStorage(const char* streamingFilePath) {
    bool pathsOk = false;
    // Also sets the status's download root for a multi-file torrent, which DescribeDownload relies
    // on next.
    const std::vector<TorrentFileEntry> files = StorageFiles(pathsOk);
    if (!pathsOk) {
        return Fail(kErrorStorage, 0, "could not initialize storage");
    }
    // Has to run before NumberedFiles, which divides the total length that this call leaves in the
    // status.
    const int64_t total = DescribeDownload(files);
    m_storage = std::make_unique<Storage>();
    const bool preallocate = m_settings.preallocateFiles || m_torrent.alignmentLength > 0 || m_settings.streamingMode;
    // Streaming is switched on before InitializeFiles, so that the storage knows its mode when it
    // sets up the files. The call also turns hash checking off before CheckPieces reads that
    // setting.
    if (m_settings.streamingMode) {
        if (const int32_t failed = EnableStreaming()) {
            return failed;
        }
    }
    if (streamingFilePath && *streamingFilePath) {
        m_storage->SetStreamingFile(streamingFilePath);
    }
    // A storage-exempt download keeps its data in numbered chunk files; the total length still
    // comes from the torrent's real files.
    const std::vector<TorrentFileEntry> stored = m_settings.storageExempt ? NumberedFiles() : files;
    if (!m_storage->InitializeFiles(stored, preallocate, m_profile == kProfileBackground)) {
        // Only an answer of exactly 0 bytes is reported as a full disk; any other failure stays a
        // storage error.
        if (!stored.empty() && File::GetFreeSpace(stored.front().path.c_str()) == 0) {
            return Fail(kErrorDiskSpace, uint64_t(total), "insufficient disk space");
        }
        return Fail(kErrorStorage, 0, "could not initialize storage");
    }
    KeepDiskPath(stored);
    return 0;
}

int64_t BtSession::DescribeDownload(const std::vector<TorrentFileEntry>& files) {
    int64_t total = 0;
    for (const TorrentFileEntry& file : files) {
        total += file.length;
    }
    // StorageFiles leaves the root empty for a single-file torrent, whose own path then serves as
    // the root and, without a label in the torrent, as the label too.
    if (m_status.downloadRoot.empty()) {
        m_status.downloadRoot = files.empty() ? std::string() : files.front().path;
    }
    m_status.downloadLabel = m_torrent.downloadLabel.empty() ? m_status.downloadRoot : m_torrent.downloadLabel;
    m_status.totalLength = uint64_t(total);
    // The whole length counts as left until SetAmountLeft brings a smaller figure.
    m_status.amountLeft = m_status.amountLeftCopy = uint64_t(total);
    m_status.state = BtSessionStatus::kInitialisingStorage;
    PublishStatus();
    Log("initializing storage...");
    return total;
}

int32_t BtSession::EnableStreaming() {
    m_settings.checkHashes = 0;
    // This is only logged; EnableStreamingMode below decides whether the alignment can be used.
    if (m_torrent.alignmentLength <= 0) {
        Log("It's not a valid torrent file for streaming.");
    }
    StreamingRequestBridge& bridge = StreamingRequestBridge::Instance();
    // The bridge is one per process, so a second streaming download is refused while the first is
    // active. That test comes first and leaves the storage untouched.
    if (bridge.IsActive() || !m_storage->EnableStreamingMode(m_torrent.alignmentLength, m_torrent.pieceLength)) {
        return Fail(kErrorStorage, 0, "could not set the storage to the streaming mode");
    }
    if (!bridge.Start(this)) {
        return Fail(kErrorStorage, 0, "could not create the thread for streaming");
    }
    return 0;
}

void BtSession::KeepDiskPath(const std::vector<TorrentFileEntry>& stored) {
    // The drive whose free space counts: the numbered files' folder, else the first file's.
    if (m_settings.installFolder.empty()) {
        // An empty path makes FreeSpace ask about the working directory.
        m_diskPath.clear();
    } else if (m_settings.storageExempt) {
        // The slash at the end is needed because FreeSpace cuts after the last one: "D:/Games/App"
        // without it would be asked about as "D:/Games/".
        m_diskPath = m_settings.installFolder + "/";
    } else {
        m_diskPath = stored.empty() ? std::string() : stored.front().path;
    }
}

int32_t BtSession::CheckPieces() {
    Log(m_logPrefix + "starting m_storageWrapper->Initialize");
    m_wrapper = std::make_unique<StorageWrapper>();
    StorageWrapper::Options options;
    options.blockSize = m_settings.blockSize;
    options.storageValue = m_settings.storageValue;
    options.checkHashes = m_settings.checkHashes != 0;
    // Lets a long check be cut short from outside; the IsStopping test below then turns this into
    // result 2 or 3.
    options.stopFlag = m_switches.stopFlag;
    options.slow = m_profile == kProfileBackground;
    options.saveEnabled = m_settings.usePieceStateFile != 0;
    // Without a report there is nowhere to count pieces, so the pointer is null.
    options.report = m_report ? &m_report->pieceCounters : nullptr;
    if (!m_wrapper->Initialize(*this, *m_storage, m_torrent.pieces, m_torrent.pieceLength, options)) {
        return Fail(kErrorStorage, 0, "could not initialize storage");
    }
    Log(m_logPrefix + "starting m_storageWrapper->Initialize ended.");
    if (IsStopping()) {
        // 2 means that the pieces on disk already make up the whole download, 3 that some are
        // still to come. MainLoop uses the same two values.
        return m_wrapper->GetAmountLeft() == 0 ? 2 : 3;
    }
    return 0;
}

int32_t BtSession::CheckStartingSpace() {
    const uint64_t freeBytes = FreeSpace();
    const int64_t left = m_wrapper->GetAmountLeft();
    // The test for something left comes first, so a complete download starts even on a full disk.
    // With 500 MB left and 200 MB free, the reported detail is the missing 300 MB.
    if (left > 0 && freeBytes < uint64_t(left)) {
        if (m_settings.stopWhenDiskFull) {
            return Fail(kErrorDiskSpace, uint64_t(left) - freeBytes, "insufficient disk space");
        }
        // Pieces already here can still be served, so the run starts with the condition shown, and
        // the disk watch takes over from there.
        Log("Insufficient disk space, but going on to keep uploading.");
        m_conditions.Add(kConditionDiskSpaceLow);
    }
    Log("storage initialized.");
    return 0;
}

int32_t BtSession::StartNetwork() {
    // Comes first because the tracker failure path, the listening and the peer-to-peer step below
    // all use m_connections.
    CreateParts();
    m_tracker->Init(*this, m_settings, NowMs());
    if (!m_tracker->PickTracker()) {
        m_connections->Shutdown();
        return Fail(kErrorNoTracker, 0, "tracker client could not start");
    }
    // From here on ConnectQueuedPeers may take peers from the queue, and Stop knows that it has a
    // port mapping to withdraw.
    m_trackerRunning = true;
    if (m_settings.findLocalAddress) {
        m_status.localAddress = GatewayFacingAddress();
    }
    Log("tracker has been initialized.");
    Log("creating a port to listen...");
    StartListening();
    StepPeerToPeer();  // a run with peer-to-peer off lets no peer in before its first tick either
    AnnounceRunning();
    return 0;
}

// Announces the started engine to the callbacks and the local network. It runs after
// StartListening because it passes on the port that was really obtained.
void BtSession::AnnounceRunning() {
    m_status.peerIdText = m_identity.peerId;
    // A download found whole during the piece check is complete already and must keep that state.
    if (m_status.state != BtSessionStatus::kComplete) {
        m_status.state = BtSessionStatus::kRunning;
    }
    if (m_callbacks.firewall) {
        // Second of two calls: StartListening made the first with 0 and the wished port, this one
        // passes 1 and the port in use.
        m_callbacks.firewall(m_status.listenPort, 1, m_session);
    }
    if (m_callbacks.portMapping) {
        m_callbacks.portMapping(m_status.localAddress, int32_t(m_status.listenPort), m_session);
    }
    m_status.watchStart = static_cast<uint32_t>(Seconds());
    (void)RegisterLocalPeer();
    if (m_report) {
        m_report->startTime = Seconds();
    }
}

bool BtSession::SettleFolder() {
    if (m_settings.settleFolder == 0) {
        // The install folder of the settings is taken as it stands, without asking anyone.
        return true;
    }
    // The hooks may move the working directory; it is the caller's.
    char saved[File::kAbsolutePathCapacity] = {};
    const bool haveSaved = File::GetWorkingDirectory(saved, sizeof(saved));
    const bool settled = AskForFolder();
    if (haveSaved) {
        (void)File::SetWorkingDirectory(saved);
    }
    return settled;
}

bool BtSession::AskForFolder() {
    const bool registryMode = m_downloadMode == 1;
    if (registryMode) {
        char path[File::kAbsolutePathCapacity] = {};
        // The folder an earlier run stored for this download is taken over without asking,
        // provided it can still be read and written.
        if (KRegCompatLoadString(RegistryKey().c_str(), "Path", 0, path, sizeof(path)) && *path && UsableFolder(path)) {
            m_settings.installFolder = path;
            return true;
        }
    }
    // totalLength is set for single-file torrents only, so 0 means a list of files, for which a
    // folder is asked and not a file.
    const bool severalFiles = m_torrent.totalLength <= 0;
    auto hook = severalFiles ? m_callbacks.folderHookA : m_callbacks.folderHookB;
    std::string folder = m_settings.installFolder;
    if (!hook) {
        // Without a hook nobody can be asked: the folder of the settings has to do, and an empty
        // one fails.
        return !folder.empty();
    }
    // The hook gets the current folder by reference and may change it; an empty answer counts as a
    // refusal.
    if (!hook(folder, m_session) || folder.empty()) {
        return false;
    }
    if (!severalFiles && File::GetKind(folder.c_str()) == File::kKindFile) {
        (void)File::Delete(folder.c_str());  // a file of an earlier download stands in its place
    }
    if (registryMode && !KRegCompatSaveString(RegistryKey().c_str(), "Path", 0, folder.c_str(), false)) {
        // The download goes on with the chosen folder; only the next run will not find it and has
        // to ask again.
        Log("could not keep the download folder in the registry");
    }
    m_settings.installFolder = folder;
    return true;
}

// The settings' download path text under the install folder (whose last component is dropped
// when the text begins with it), or under the program's folder; joined with the separator the
// folder uses.
void BtSession::ResolveDownloadPath(bool folderSettled) {
    const std::string& text = m_settings.downloadPathText;
    if (text.empty()) {
        return;
    }
    std::string base = m_settings.installFolder;
    std::vector<std::string> parts;
    if (base.empty()) {
        char program[File::kAbsolutePathCapacity] = {};
        // If this fails, base and parts stay empty and the download path is the settings' text
        // alone.
        if (Process::GetExecutablePath(program, sizeof(program))) {
            base = program;
            parts = Components(base);
            if (!parts.empty()) {
                // Drops the program's own file name, leaving its folder.
                parts.pop_back();
            }
        }
    } else {
        parts = Components(base);
        const std::vector<std::string> own = Components(text);
        const bool compare = folderSettled || m_torrent.totalLength <= 0;
        // Keeps a shared name from appearing twice: with the folder "D:\Games\App" and the text
        // "App\Client", the last "App" is dropped and the result is "D:\Games\App\Client". Upper
        // and lower case count as equal.
        if (compare && !parts.empty() && !own.empty() &&
            Downloader::ToLower(parts.back()) == Downloader::ToLower(own[0])) {
            parts.pop_back();
        }
    }
    const char separator = base.find('/') == std::string::npos ? '\\' : '/';
    // Components drops empty parts and with them a leading separator, so it is put back here;
    // otherwise "/opt/games" would become a relative path.
    std::string path = !base.empty() && base[0] == separator ? std::string(1, separator) : std::string();
    for (const std::string& part : parts) {
        path += part + separator;
    }
    m_status.downloadPath = path + text;
}

// "0", "1", ... in the install folder, a chunk each, covering the whole length.
std::vector<TorrentFileEntry> BtSession::NumberedFiles() const {
    std::vector<TorrentFileEntry> files;
    // A torrent without a chunk length uses one file per piece.
    const int64_t chunk = m_torrent.chunkLength > 0 ? m_torrent.chunkLength : m_torrent.pieceLength;
    const int64_t total = int64_t(m_status.totalLength);
    std::string folder = m_settings.installFolder;
    // An empty folder stays empty: a slash added to it would turn the relative names into paths at
    // the root.
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') {
        folder += "/";
    }
    // A total of 2,500 with a chunk of 1,000 gives "0" and "1" with 1,000 bytes each and "2" with
    // the remaining 500. The test of chunk keeps a length of 0 from looping forever.
    for (int64_t offset = 0, index = 0; chunk > 0 && offset < total; offset += chunk, ++index) {
        files.push_back(TorrentFileEntry{folder + std::to_string(index), std::min(chunk, total - offset)});
    }
    return files;
}

bool BtSession::TakeFolderLock() {
    std::string text = m_settings.installFolder;
    if (m_folderPerHash) {
        // With a folder per hash, different torrents under the same install folder do not block
        // each other, but the same torrent twice still does.
        text += "\\" + m_status.infoHashText;
    }
    for (int attempt = 0; attempt < kFolderLockTries; ++attempt) {
        {
            std::lock_guard<std::mutex> hold(g_folderLock);
            // insert reports false when the text is already held, so the test and the taking are
            // one step under the lock.
            if (g_heldFolders.insert(text).second) {
                m_folderLock = text;
                return true;
            }
        }
        // Sleeps outside the inner block, because ReleaseFolderLock of another engine needs
        // g_folderLock to give the folder up.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void BtSession::ReleaseFolderLock() {
    std::lock_guard<std::mutex> hold(g_folderLock);
    // An empty text means that this engine holds nothing. Without the test, an engine that failed
    // to get the folder could not be told from one that owns it.
    if (!m_folderLock.empty()) {
        g_heldFolders.erase(m_folderLock);
        m_folderLock.clear();
    }
}

// Builds the paths to store under; the caller must look at ok before using the list, which may be
// filled although the name was rejected.
std::vector<TorrentFileEntry> BtSession::StorageFiles(bool& ok) {
    std::vector<TorrentFileEntry> files;
    if (m_torrent.totalLength > 0) {
        // The reader lists the single file too; the install folder names the file itself unless
        // each of several downloads asked for a folder of its own, or it is a folder already (a
        // folder cannot be the file), where the file goes by its name.
        std::string path = m_settings.installFolder;
        if (path.empty()) {
            path = m_torrent.name;
        } else if (m_folderPerHash || File::GetKind(path.c_str()) == File::kKindDirectory) {
            if (path.back() != '/' && path.back() != '\\') {
                path += "/";
            }
            path += m_torrent.name;
        }
        files.push_back(TorrentFileEntry{path, m_torrent.totalLength});
        // The torrent's name is checked even when the install folder names the file and the name
        // is not part of the path.
        ok = IsSafePathElement(m_torrent.name);
        return files;
    }
    // The torrent's name is a folder of its own unless the torrent says not, or the folder is it.
    std::string folder = m_settings.installFolder;
    // Separators at the end are removed, since the last component would otherwise be empty and
    // never equal the torrent's name.
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    // With no separator, npos + 1 is 0 and the whole text is the last component. For the name
    // "App", the folder "D:/Games" becomes "D:/Games/App", while "D:/Games/app" is left as it is.
    const std::string last = folder.substr(folder.find_last_of("/\\") + 1);
    if (!m_torrent.ignoreRoot && !m_torrent.name.empty() &&
        Downloader::ToLower(last) != Downloader::ToLower(m_torrent.name)) {
        if (!IsSafePathElement(m_torrent.name)) {
            ok = false;
            return files;
        }
        folder += "/" + m_torrent.name;
    }
    m_status.downloadRoot = folder;
    ok = ResolveStoragePaths(folder, m_torrent, files);
    return files;
}

uint64_t BtSession::FreeSpace() const {
    // Cuts after the last slash. If there is none, npos + 1 is 0, the text is empty and the
    // working directory is asked about.
    const std::string folder = m_diskPath.substr(0, m_diskPath.find_last_of('/') + 1);
    const int64_t free = File::GetFreeSpace(folder.empty() ? "." : folder.c_str());
    // A negative answer counts as no space at all; cast directly, it would look like an enormous
    // amount.
    return free > 0 ? uint64_t(free) : 0;
}

// Paused, every check asks the drive, so that freed space resumes downloading at once.
uint64_t BtSession::RecentFreeSpace(bool fresh) {
    const int64_t now = Time::GetMilliseconds();
    // A negative time means that no earlier answer may be used. An answer taken at 1,000 ms stands
    // up to 1,099 and is asked for again at 1,100.
    if (fresh || m_freeSpaceAt < 0 || now - m_freeSpaceAt >= kFreeSpaceAgeMs) {
        m_freeSpace = FreeSpace();
        m_freeSpaceAt = now;
    }
    return m_freeSpace;
}

// Builds the parts in the order of their dependence: the choker, meters and picker exist before
// the HTTP downloader, peer downloads and connection manager that receive them by reference. The
// storage wrapper must have finished its check, since the piece count and the bytes left come from
// it.
void BtSession::CreateParts() {
    m_choker = std::make_unique<Downloader::Choker>(*this, m_settings.maxUploads, m_settings.minUploads);
    m_meters = std::make_unique<Downloader::SessionMeters>(m_settings.ratePeriod, m_settings.uploadFudge);
    m_meters->timeLeft = Downloader::TimeLeftEstimator(m_wrapper->GetAmountLeft());
    m_picker = std::make_unique<Downloader::PiecePicker>(m_wrapper->PieceCount(), m_settings.rarestFirstCutoff);
    for (uint32_t i = 0; i < m_wrapper->PieceCount(); ++i) {
        // Pieces found on disk are marked complete, so that the picker does not choose them for
        // download again.
        if (m_wrapper->HasPiece(PieceIndex(int32_t(i)))) {
            m_picker->Complete(PieceIndex(int32_t(i)));
        }
    }
    HttpDirectLayout layout;
    layout.ratePeriod = m_settings.ratePeriod;
    layout.pieceLength = uint32_t(m_torrent.pieceLength);
    layout.chunkLength = m_torrent.chunkLength;
    layout.pieceCount = m_wrapper->PieceCount();
    // The torrent's own servers come first; those from the settings are added behind them.
    std::vector<DirectServer> servers = m_torrent.servers;
    // An empty text names no server: one with an empty address would be asked every tick.
    for (const std::string& url : m_settings.directServerUrl.empty() ? std::vector<std::string>()
                                                                     : ExpandServerUrls(m_settings.directServerUrl)) {
        DirectServer server;
        // Only the address is set: the default range from 0 to -1, compared unsigned, lets the
        // server deliver every piece.
        server.url = url;
        servers.push_back(server);
    }
    m_http = std::make_unique<HttpDirectDownloader>(
        *this, *m_wrapper, *m_picker,
        HttpDirectMeters{m_meters->lock, m_meters->download, m_meters->timeLeft, m_meters->fast}, layout,
        m_httpThreshold, servers);
    // A value of 0 leaves the cap as the downloader was built with it.
    if (m_settings.directDownloadThreshold) {
        m_http->SetCap(m_settings.directDownloadThreshold);
    }
    m_downloads = std::make_unique<Downloader::PeerDownloads>(*this, *m_wrapper, *m_picker, m_settings.requestBacklog,
                                                              m_settings.maxRequests, m_settings.ratePeriod,
                                                              m_wrapper->PieceCount(), *m_meters, m_settings.snubTime);
    Downloader::ConnectionSettings connection;
    connection.pieceCount = m_wrapper->PieceCount();
    connection.totalLength = m_wrapper->GetTotalLength();
    // Kilobytes to bytes: a setting of 50 becomes 51,200.
    connection.uploadLimit = m_settings.uploadLimitKb * 1024;
    connection.keepAliveInterval = m_settings.keepAliveInterval;
    connection.idleTimeout = m_settings.idleTimeout;
    connection.noPieceTimeout = m_settings.noPieceTimeout;
    connection.maxMessageLength = m_settings.maxMessageLength;
    connection.ratePeriod = m_settings.ratePeriod;
    connection.uploadFudge = m_settings.uploadFudge;
    connection.peerId = m_identity.peerId;
    connection.infoHash = m_infoHash;
    connection.maxAllowIn = m_settings.maxAllowIn;
    connection.connectAttempts = m_settings.connectionsPerPeer;
    m_connections = std::make_unique<Downloader::ConnectionManager>(*this, *m_downloads, *m_choker, *m_wrapper,
                                                                    *m_meters, connection);
    // These are plain pointers into parts this engine owns, so Stop ends the streaming service
    // before it releases those parts.
    m_streamingParts.wrapper = m_wrapper.get();
    m_streamingParts.picker = m_picker.get();
    m_streamingParts.timeLeft = &m_meters->timeLeft;
    m_streamingParts.timeLeftLock = &m_meters->lock;
    m_streamingParts.engineLock = &m_engineLock;
    m_streamingParts.pieceHashes = &m_torrent.pieces;
}

void BtSession::StartListening() {
    if (m_callbacks.firewall) {
        m_callbacks.firewall(m_settings.listenPort, 0, m_session);
    }
    const bool exact = m_settings.exactPort != 0;
    // The wished port is tried first; 0 means that none is wished.
    bool listening =
        m_settings.listenPort != 0 && m_connections->StartListening(uint16_t(m_settings.listenPort), exact);
    // Next the range is tried from first to last, ending at the first port that works. A first
    // port of 0 means that there is no range.
    for (uint32_t port = m_settings.firstPort; !listening && port != 0 && port <= m_settings.lastPort; ++port) {
        listening = m_connections->StartListening(uint16_t(port), exact);
    }
    if (!listening) {
        Log("couldn't start server");
        // Not fatal: Init goes on without a listening port, and the condition shows it in the
        // status.
        m_conditions.Add(kConditionNoListen);
        return;
    }
    // Asked back from the manager, so that the status, the announces and the port mapping name the
    // port really in use.
    m_status.listenPort = m_connections->ListenPort();
}

// Returns 2 for a finished download, even if the run later ended on an error, otherwise 1 after a
// failure or a needed rehash and 3 after a plain stop.
int32_t BtSession::MainLoop() {
    const int64_t now = Now();
    // Both steps are due at the first tick.
    m_nextTenSecond = m_nextPeriodic = now;
    m_runResult = 3;
    m_status.watchStart = static_cast<uint32_t>(Seconds());
    if (m_report && m_report->startTime == 0) {
        m_report->startTime = Seconds();
    }
    m_discovery.StartBrowsing();
    if (m_settings.testMode) {
        Log::SetChannelOption(0, Log::kOptionOff, 0);
        Log::SetChannelOption(kTestModeChannel, Log::kOptionOff, 0);
        Log::Printf(kTestModeChannel, kTestModeLog, "Downloader Test Mode Log\n");
    }
    while (!IsStopping() && !m_stopRequested) {
        ApplySpeedProfile();
        // The wait lies outside the engine lock, so that HasPiece and the streaming worker can get
        // at the pieces between two ticks.
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        {
            CriticalSection::ScopeLock hold(&m_engineLock);
            Tick();
        }
        m_statusChanged = false;
        (void)m_discovery.ProcessPending();  // only while registered; a failed pass changes nothing here
    }
    if (m_settings.testMode) {
        Log::Printf(kTestModeChannel, kTestModeLog, "Done\n");
        Log::Flush(kTestModeChannel);
        Log::SetChannelOption(kTestModeChannel, Log::kOptionOff, 1);
    }
    // Taken while the meters still exist; Stop releases them.
    CopyMeterTotals();
    if (m_tracker) {
        // Kept in a member because FirstAnnounceSent may be asked after Stop has released the
        // tracker.
        m_startedAnnounce = m_tracker->Started();
        m_tracker->AnnounceStopped(NowMs());
    }
    if (m_connections) {
        m_connections->Shutdown();
    }
    return m_finished ? 2 : int32_t(m_runResult);
}

void BtSession::CopyMeterTotals() {
    if (!m_report || !m_meters) {
        return;
    }
    // One hold of the lock for all figures, so that the totals belong to the same moment.
    std::lock_guard<std::mutex> hold(m_meters->lock);
    m_report->up = m_meters->upload.Total();
    m_report->dn = m_meters->download.Total();
    m_report->dnp2p = m_meters->peer.Total();
    m_report->dnb = m_meters->lan.Total();
    m_report->upb = m_meters->lanUpload.Total();
    m_report->dni = m_meters->fast.Total();
    m_report->upi = m_meters->fastUpload.Total();
}

bool BtSession::RegisterLocalPeer() {
    // The listening port goes into the registration, so this can only follow StartListening.
    return m_discovery.RegisterLocalPeer(m_torrentTag, m_identity.peerId, uint16_t(m_status.listenPort),
                                         m_settings.localDiscoveryOff != 0, m_report);
}

void BtSession::SetInternetProbe(bool (*disconnected)()) {
    g_internetProbe = disconnected;
}

void BtSession::InternetCheck() {
    // Read once into a local, so that the test for null and the call see the same pointer even if
    // it is replaced in between.
    bool (*probe)() = g_internetProbe;
    const bool offline = probe ? probe() : Downloader::IsInternetDisconnected();
    if (offline) {
        m_conditions.Add(kConditionNoInternet);
    } else if (m_conditions.Has(kConditionNoInternet)) {
        // Reached only at the change from offline to online, so the HTTP switch is set once then
        // and not at every tick.
        m_conditions.Remove(kConditionNoInternet);
        if (m_switches.httpDirect) {
            *m_switches.httpDirect = 1;
        }
    }
}

void BtSession::Tick() {
    const int64_t now = Now();
    // While the disk is full, the HTTP downloader is not run at all, since it would fetch data
    // that cannot be stored.
    if (!m_diskWatch.Paused()) {
        StepHttpDirect(now);
        if (StopForHttpRefusal()) {
            return;
        }
    }
    if (now >= m_nextPeriodic) {
        PeriodicStep(now);
        m_nextPeriodic = now + m_settings.statusPeriodMs;
    }
    StepPeerToPeer();
    // False means that the run is ending, so the announces and checks below are left out.
    if (!StepConnections()) {
        return;
    }
    if (!m_settings.trackerOff && !IsStopping()) {
        TenSecondStep(now);
    }
    NoReachCheck();
    InternetCheck();
    ConditionChecks();
}

void BtSession::StepHttpDirect(int64_t now) {
    bool wanted = SwitchOn(m_switches.httpDirect) && !m_settings.httpDirectOff && !m_httpDirectOff;
    // The backoff counts only while peers can carry the download; with peer-to-peer off, HTTP
    // stays wanted.
    if (m_settings.newThreshold && PeerToPeerOn() && m_backoffLength > 0) {
        // Started at 10,000 with a length of 5,000, it keeps HTTP off up to 14,999; at 15,000 the
        // length is cleared and HTTP is wanted again.
        if (now - m_backoffStart < m_backoffLength) {
            wanted = false;
        } else {
            m_backoffLength = 0;
        }
    }
    m_http->SetEnabled(wanted);
    // Called even when HTTP is not wanted, so the downloader gets its turn to act on being
    // switched off.
    m_http->Tick();
}

// A refused HTTP direct download is reported first; from then on the peers finish the download.
bool BtSession::StopForHttpRefusal() {
    // The condition doubles as a mark that the refusal was already reported, so this happens once.
    if (!m_http->IsStopped() || m_conditions.Has(kConditionHttpRefused)) {
        return false;
    }
    m_conditions.Add(kConditionHttpRefused);
    // Moves the next periodic step back to a time already past, so the refusal is published within
    // this same tick.
    m_nextPeriodic -= m_settings.statusPeriodMs;
    Log("HTTP download forbidden. Error: 403");
    return false;
}

void BtSession::PeriodicStep(int64_t now) {
    uint32_t downloadRate = 0;
    uint32_t uploadRate = 0;
    {
        // The totals and rates are copied out under the meters' lock and used after it is
        // released, so the callbacks below do not hold up the transfers.
        std::lock_guard<std::mutex> hold(m_meters->lock);
        m_status.uploadedTotal = m_meters->upload.Total();
        m_status.downloadedTotal = m_meters->download.Total();
        downloadRate = uint32_t(m_meters->download.GetRate());
        uploadRate = uint32_t(m_meters->upload.GetRate());
        m_status.secondsLeft = uint32_t(std::max(0, m_meters->timeLeft.SecondsLeft()));
        m_status.peerDownloadedTotal = m_meters->peer.Total();
        m_status.lanDownloadedTotal = m_meters->lan.Total();
        m_status.fastUploadedTotal = m_meters->fastUpload.Total();
        m_status.fastDownloadedTotal = m_meters->fast.Total();
    }
    m_status.downloadRate = downloadRate;
    m_status.uploadRate = uploadRate;
    m_rateShown = downloadRate;
    if (m_report) {
        m_report->storageTotals[0] = uint64_t(m_wrapper->GetAmountLeft());
    }
    // The no-progress watch.
    if (m_watchState != 0 && (downloadRate > kBusyRate || uploadRate > kBusyRate || m_finished)) {
        // State 0 switches the watch off, 1 is its resting state and 2 counts the time from
        // watchStart.
        m_watchState = 0;
    }
    const int64_t seconds = Seconds();
    // The background profile is slow by design and gets 300 seconds instead of 120.
    const int64_t patience = m_profile == kProfileBackground ? 300 : 120;
    if (m_watchState == 2 && seconds - int64_t(m_status.watchStart) >= patience) {
        // After that time the watch falls back to 1 if anything was downloaded in this run; with
        // nothing yet, the clock starts over and another full wait begins.
        if (m_status.downloadedTotal > 0) {
            m_watchState = 1;
        } else {
            m_status.watchStart = uint32_t(seconds);
        }
    }
    m_transferStats.Sample(downloadRate, uploadRate, Conn::GetQueuedBytes(0) > 0);
    m_transferStats.SetContext(m_finished, m_status.statsFlag, m_status.uploadedTotal, m_status.downloadedTotal);
    ApplyRateLimits();
    // Backing off from HTTP is considered only while peers are on, outside the background profile
    // and without a fixed upload limit.
    if (m_settings.newThreshold && PeerToPeerOn() && m_profile != kProfileBackground && !m_settings.uploadLimitKb) {
        HttpBackoffStep();
    }
    const uint64_t left = m_status.amountLeft;
    // The test for 0 seconds comes first because it also guards the division.
    m_status.fastEnough = m_status.secondsLeft == 0 || left / m_status.secondsLeft >= kFastEnoughRate;
    m_status.peakDownloadRate = std::max(m_status.peakDownloadRate, downloadRate);
    m_status.peakUploadRate = std::max(m_status.peakUploadRate, uploadRate);
    // Must come before ExchangeAnnounceState, which copies the known-peer and address counts
    // filled in here.
    FillStatusFigures();
    ExchangeAnnounceState();
    if (m_status.state != BtSessionStatus::kComplete) {
        m_status.state = BtSessionStatus::kRunning;
    }
    const std::vector<uint32_t> codes = m_conditions.Codes();
    m_status.firstCondition = codes.size() > 0 ? codes[0] : 0;
    m_status.secondCondition = codes.size() > 1 ? codes[1] : 0;
    m_status.conditionLevel = codes.empty() ? 1 : 2;
    // The level is 2 with any condition and 3 when one of these four codes is among them, even if
    // it is not one of the two shown.
    for (uint32_t code : codes) {
        if (code == 8 || code == 12 || code == 13 || code == 17) {
            m_status.conditionLevel = 3;
        }
    }
    m_status.queuedPeerCount = m_queuedCount;
    PublishStatus();
    if (m_settings.dumpConnectionInfo) {
        m_connections->DumpConnectionInfo();
    }
    m_connections->GetPeerList(m_status.peers, true);
    // A switch standing at 0 is put back to 1 while the download is unfinished, so a 0 lasts no
    // longer than the next periodic step.
    if (m_switches.httpDirect && *m_switches.httpDirect == 0 && !m_finished) {
        *m_switches.httpDirect = 1;
    }
    (void)now;
}

void BtSession::ApplyRateLimits() {
    // Goes in as a local copy and is written back afterwards, because the calculation may move the
    // watch to another state.
    uint32_t watch = m_watchState;
    const RateLimits limits = ComputeRateLimits(m_profile == kProfileBackground, watch,
                                                uint32_t(m_transferStats.UploadEstimate()), m_settings.uploadLimitKb);
    m_watchState = watch;
    // Without new limits the ones set earlier stay in force.
    if (!limits.set) {
        return;
    }
    m_status.downloadLimit = limits.download;
    m_status.uploadLimit = limits.upload;
    m_connections->SetDownloadRateLimit(limits.download);
    m_connections->SetUploadRateLimit(limits.upload);
}

void BtSession::HttpBackoffStep() {
    int64_t downloadRate = 0;
    {
        std::lock_guard<std::mutex> hold(m_meters->lock);
        downloadRate = int64_t(m_meters->download.GetRate());
    }
    const BackoffStep step =
        HttpBackoffRing::Shared().Step(NowMs(), int64_t(m_transferStats.HighestDownloadRate()),
                                       int64_t(m_httpThreshold), int64_t(m_http->GetRate()), downloadRate);
    if (step.setThreshold) {
        // Keeps the value the downloader returns, not the one asked for, as the basis of later
        // steps.
        m_httpThreshold = m_http->SetThreshold(uint32_t(m_transferStats.HighestDownloadRate()));
    }
    if (step.started) {
        // Uses Now, the clock StepHttpDirect measures the backoff with.
        m_backoffStart = Now();
        m_backoffLength = step.lengthMs;
        if (m_report) {
            m_report->AddSpeedSample(step.lengthMs);
        }
    }
}

void BtSession::FillStatusFigures() {
    Conn::NetStats stats;
    // If the query fails, the figures of the last successful one stay in the status.
    if (Conn::GetStats(stats)) {
        m_status.addressHistoryCount = stats.historyCount;
        m_status.connectedCount = stats.connected;
        m_status.connectingCount = stats.connecting;
        m_connectingCount = stats.connecting;
    }
    const Downloader::ConnectionManager::Counts counts = m_connections->GetConnectionCounts();
    const uint32_t incoming = counts.privateIncoming + counts.publicIncoming;
    // With 5 private connections, 2 of them incoming, and 3 public, 1 of them incoming, the values
    // are 5 outgoing, 3 incoming, 1, 2, 2 and 3. TakeAnnounceFigures reads entries 2 to 5 by
    // position, so the order must not change.
    const uint32_t values[6] = {counts.privateConnections + counts.publicConnections - incoming,
                                incoming,
                                counts.publicIncoming,
                                counts.publicConnections - counts.publicIncoming,
                                counts.privateIncoming,
                                counts.privateConnections - counts.privateIncoming};
    m_status.knownPeerIdCount = uint32_t(m_connections->KnownPeerCount());
    m_status.failedAnnounceCount = m_failedAnnounces;
    std::lock_guard<std::mutex> hold(m_figuresLock);
    for (int i = 0; i < 6; ++i) {
        m_status.connections[i].count = values[i];
        // Peaks are kept with the announce figures, which reset them at each announce; the status
        // therefore shows the peak since the last one.
        m_announce.peaks[i] = std::max(m_announce.peaks[i], values[i]);
        m_status.connections[i].peak = m_announce.peaks[i];
    }
}

// The figures the next announce reports, and what the last one brought.
void BtSession::ExchangeAnnounceState() {
    uint32_t threshold = 0;
    {
        std::lock_guard<std::mutex> hold(m_figuresLock);
        m_announce.port = m_status.listenPort;
        m_announce.uploaded = m_status.uploadedTotal;
        m_announce.downloaded = m_status.downloadedTotal;
        m_announce.left = m_status.amountLeft;
        m_announce.httpBytes = m_http->GetHttpBytes();
        m_announce.knownPeerIds = m_status.knownPeerIdCount;
        m_announce.historyAddresses = m_status.addressHistoryCount;
        m_status.externalAddress = m_announce.externalAddress;
        // Takes the waiting threshold and leaves 0 behind, so each one is applied once, and
        // outside the lock.
        std::swap(threshold, m_announce.pendingThreshold);
    }
    if (threshold > 0) {
        m_http->SetCap(threshold);
        m_httpThreshold = m_http->SetThreshold(threshold);
    }
}

// Follows the peer-to-peer switch at every tick. m_connectionsDown remembers the state reached, so
// that shutting down and listening again happen only at a change.
void BtSession::StepPeerToPeer() {
    if (!PeerToPeerOn()) {
        if (!m_connectionsDown) {
            m_connections->Shutdown();
            m_connectionsDown = true;
        }
        if (!m_settings.keepHttpWhenP2PDown) {
            // With peers off, the HTTP downloader is halved as well unless the settings keep it at
            // full strength; the halving is lifted when peers return.
            m_http->SetHalved(true);
        }
        return;
    }
    if (m_connectionsDown) {
        m_connections->Relisten();
        m_connectionsDown = false;
        m_discovery.StartBrowsing();  // only while registered
    }
    if (!m_settings.keepHttpWhenP2PDown) {
        m_http->SetHalved(false);
    }
}

// Returns false only when the run has to end, with m_runResult set. A failed pass without a write
// error or a needed rehash, or one on a paused disk, goes on as usual.
bool BtSession::StepConnections() {
    if (m_connections->ProcessConnections()) {
        return true;
    }
    if (m_wrapper->WriteFailed()) {
        if (!m_settings.stopWhenDiskFull && !m_diskWatch.Paused() && m_storage->GetLastError() == 6) {
            m_freeSpaceAt = -1;  // a write found the disk full: the drive is asked again
            // If the fresh answer confirms the shortage, the watch pauses the download, and the
            // test below then spares the run.
            CheckDiskSpace();
        }
        if (!m_diskWatch.Paused()) {
            const uint32_t code = m_storage->GetLastError();
            // Called for its effects only; the result of the run is set separately below.
            Fail(kErrorInputOutput, code, "IO Error occurred, shutting down. Error: " + std::to_string(code));
            m_runResult = 1;
            m_stopRequested = true;
            return false;
        }
    }
    // The wrapper stays alive until Stop, so the caller can still learn from RestartNeeded why the
    // run ended with 1.
    if (m_wrapper->RestartNeeded()) {
        m_status.state = BtSessionStatus::kFailed;
        Log("Verification Error occurred, rehashing.");
        m_runResult = 1;
        m_stopRequested = true;
        return false;
    }
    return true;
}

// Runs at every tick, but only its first part waits for the ten seconds; the completion announce
// is tried each time.
void BtSession::TenSecondStep(int64_t now) {
    const uint32_t ms = NowMs();
    if (now >= m_nextTenSecond) {
        m_connections->PeriodicRechoke();
        m_nextTenSecond = now + kTenSecondMs;
        const Downloader::ConnectionManager::Counts counts = m_connections->GetConnectionCounts();
        // Scheduled before the due check, so that the latest connection counts decide whether an
        // announce goes out now.
        m_tracker->ScheduleNext(m_profile == kProfileBackground, PeerToPeerOn(), m_finished,
                                uint32_t(m_connections->ConnectionCount()), counts.interested);
        m_tracker->AnnounceIfDue(ms);
    }
    // The completion announce would cancel a started one still running: a download complete at
    // start would lose its place in the swarm, its peers unread, until the started announce is
    // repeated 300 s later.
    if (m_completionPending && !m_completionSent && !m_tracker->StartedAnnounceRunning()) {
        // Set before the announce starts, since CompletionExchanged tests it. That call clears it
        // again, so an exchange that failed is repeated while the completion is still pending.
        m_completionSent = true;
        m_tracker->StartAnnounce(kAnnounceCompleted, ms);
    }
}

void BtSession::NoReachCheck() {
    const int64_t seconds = Seconds();
    const bool reached = m_connections->ReachedFromOutside();
    // Fires once, after 300 seconds without a connection from outside. m_noReachFired keeps it
    // from firing again until one has arrived.
    if (!m_noReachFired && !reached && PeerToPeerOn() && seconds - int64_t(m_status.watchStart) >= kNoReachSeconds) {
        // Where the condition is suppressed, the flag below is still set, because the announces
        // report it.
        if (!m_settings.suppressNoPeerCondition && m_downloadMode != 1) {
            m_conditions.Add(kConditionNoPeerReached);
        }
        m_noReachFired = true;
    } else if (m_noReachFired && reached) {
        m_conditions.Remove(kConditionNoPeerReached);
        m_noReachFired = false;
    }
}

void BtSession::ConditionChecks() {
    const bool on = PeerToPeerOn();
    // In the plain style only the switched-off state is a condition; in the other style the
    // switched-on state is shown as one too.
    if (!m_settings.p2pConditionStyle) {
        if (!on && !m_settings.quietP2POff) {
            m_conditions.Add(kConditionPeerToPeerOff);
        } else if (on && m_conditions.Has(kConditionPeerToPeerOff)) {
            m_conditions.Remove(kConditionPeerToPeerOff);
            // Peers have been let go while it was off, so the tracker is asked at once. The
            // condition's presence limits this to the moment of the change.
            m_tracker->AnnounceNow(NowMs());
        }
        return;
    }
    if (!on) {
        if (!m_settings.quietP2POff) {
            m_conditions.Add(kConditionPeerToPeerOffStyled);
        }
        m_conditions.Remove(kConditionPeerToPeerOnStyled);
    } else {
        m_conditions.Add(kConditionPeerToPeerOnStyled);
        if (m_conditions.Has(kConditionPeerToPeerOffStyled)) {
            m_conditions.Remove(kConditionPeerToPeerOffStyled);
            m_tracker->AnnounceNow(NowMs());
        }
    }
}

void BtSession::ApplySpeedProfile() {
    // Read once here, since another thread may change the request; a value beyond the known
    // profiles means the normal one.
    const uint32_t requested = m_profileRequested > kProfileFast ? uint32_t(kProfileNormal) : m_profileRequested.load();
    // These tests run on each turn of MainLoop and keep it from taking the engine lock when
    // nothing has changed.
    if (!m_settings.allowProfileSwitch || requested == m_profile || !m_connections) {
        return;
    }
    CriticalSection::ScopeLock hold(&m_engineLock);
    const uint32_t leaving = m_profile;
    ApplyProfileToEngine(m_settings, m_httpThreshold, SpeedProfile(requested), m_dictionary);
    const bool background = requested == kProfileBackground;
    // The parts received their limits when they were created, so each new value has to be passed
    // on to them one by one.
    m_wrapper->SetSlowWrite(background);
    m_wrapper->SetSlowCheck(background);
    m_choker->SetMaxUploads(m_settings.maxUploads);
    m_choker->SetMinUploads(m_settings.minUploads);
    m_downloads->SetRequestLimit(m_settings.maxRequests);
    m_downloads->SetRequestBacklog(m_settings.requestBacklog);
    m_connections->SetConnectionLimit(m_settings.maxAllowIn);
    if (leaving == kProfileFast || background) {
        // The new limit may lie below the number of open connections, so the surplus is dealt with
        // now and not left to run out.
        m_connections->EnforceMaxAllowed();
    }
    if (leaving == kProfileBackground) {
        // Leaving the background profile brings the next rechoke and announce check forward to one
        // second from now, instead of up to ten.
        m_nextTenSecond = Now() + 1000;
    }
    m_profile = requested;
    m_status.speedProfile = requested;
}

void BtSession::CheckDiskSpace() {
    if (m_settings.stopWhenDiskFull) {
        // With this setting the download does not pause: the failed write itself ends the run in
        // StepConnections.
        return;
    }
    std::string line;
    const DiskSpaceWatch::Change change =
        m_diskWatch.Check(RecentFreeSpace(m_diskWatch.Paused()), m_wrapper->GetAmountLeft(), m_conditions, line);
    if (!line.empty()) {
        Log(line);
    }
    if (change == DiskSpaceWatch::kResumed) {
        // After a resume, rechoking and the announce check come within a second, so that transfers
        // pick up quickly.
        m_nextTenSecond = Now() + 1000;
    }
}

void BtSession::ConnectQueuedPeers() {
    // Held to the end of the method, and std::mutex is not recursive: nothing called below may
    // queue a peer on this thread.
    std::lock_guard<std::mutex> hold(m_queueLock);
    // A named peer whose address came is due already: it goes first.
    for (PeerEntry& found : m_lookups.TakeFound()) {
        m_queue.push_front(std::move(found));
    }
    // Updated before the early returns, so the status shows the right count even when no peer is
    // taken.
    m_queuedCount = uint32_t(m_queue.size());
    if (!m_trackerRunning || IsStopping() || !PeerToPeerOn() || m_queue.empty() || !m_connections) {
        return;
    }
    const Downloader::ConnectionManager::Counts counts = m_connections->GetConnectionCounts();
    // At the limit the peer stays in the queue for a later call.
    if (m_connections->AtLimit(counts.privateConnections + counts.publicConnections)) {
        return;
    }
    const PeerEntry peer = m_queue.front();
    m_queue.pop_front();
    m_queuedCount = uint32_t(m_queue.size());
    // An address that does not parse is a host name, and looking it up here would hold up both the
    // queue and the caller.
    if (!peer.address.empty() && Conn::ParseAddress(peer.address.c_str()) == 0) {
        // Looked up on a thread of its own; the peer comes back with its address.
        if (!m_lookups.Start(peer)) {
            Log("too many name lookups at once: peer " + peer.address + " dropped");
        }
        return;
    }
    for (uint32_t i = 0; i < m_connectionsPerPeer; ++i) {
        m_connections->ConnectTo(peer.address, uint16_t(peer.port), peer.peerId);
    }
}

// Takes the peer as it comes: the length limit and the duplicate check of EnqueueTrackerPeers do
// not apply here.
void BtSession::EnqueuePeer(const std::string& host, uint32_t port, bool atFront) {
    std::lock_guard<std::mutex> hold(m_queueLock);
    PeerEntry peer{host, int32_t(port), std::string()};
    if (atFront) {
        m_queue.push_front(peer);
    } else {
        m_queue.push_back(peer);
    }
    m_queuedCount = uint32_t(m_queue.size());
}

size_t BtSession::QueuedPeers() {
    std::lock_guard<std::mutex> hold(m_queueLock);
    return m_queue.size();
}

void BtSession::Stop() {
    // The destructor calls Stop again after an explicit one, and that second call must do nothing.
    if (m_stopped) {
        return;
    }
    m_stopped = true;
    if (m_wrapper) {
        PublishStatus();
    }
    // Its worker serves this engine from its parts (nothing when it serves another).
    StreamingRequestBridge::Instance().StopFor(this);
    // An empty address with port -1 withdraws the mapping. It comes before the flag is cleared, as
    // the flag tells whether the network was ever started.
    if (m_callbacks.portMapping && m_trackerRunning) {
        m_callbacks.portMapping(std::string(), -1, m_session);
    }
    {
        // Waits for a running ConnectQueuedPeers to finish; later calls see the flag and return
        // before touching m_connections, which is released below.
        std::lock_guard<std::mutex> hold(m_queueLock);
        m_trackerRunning = false;
    }
    if (m_wrapper) {
        // Has to happen while the wrapper and its storage still exist.
        if (!m_wrapper->SaveMetaData()) {
            Log("could not save the piece state");  // the next run checks the data instead
        }
    }
    // Users go before what they use: the connection manager, the HTTP downloader and the peer
    // downloads hold references to the wrapper, the picker, the meters and, in part, the choker.
    m_connections.reset();
    m_http.reset();
    m_downloads.reset();
    m_tracker.reset();  // waits for its announce threads, which read the parts below
    m_wrapper.reset();
    m_storage.reset();
    m_choker.reset();
    m_meters.reset();
    m_picker.reset();
    m_transport.reset();
    // Only after the storage is closed, so that another engine cannot take the folder while its
    // files are still open here.
    ReleaseFolderLock();
    m_discovery.Stop();
}

void BtSession::PublishStatus() {
    m_stateShown = m_status.state;
    // Decided once, when both addresses are known: -1 means undecided, 0 that they are equal and 1
    // that they differ.
    if (m_report && m_report->bn == -1 && !m_status.localAddress.empty() && !m_status.externalAddress.empty()) {
        m_report->bn = m_status.localAddress == m_status.externalAddress ? 0 : 1;
    }
    if (m_callbacks.status) {
        m_callbacks.status(m_status, m_session);
    }
}

void BtSession::ServeStreamingRequest(const StreamingRequest& request) {
    ServeStreamingPieces(request, m_streamingParts);
}

void BtSession::ApplyStreamingPriorities() {
    ApplyStreamingPieces(m_streamingParts);
}

int64_t BtSession::Now() const {
    // m_clock, when set, replaces the system time and gives milliseconds; Seconds divides the same
    // source by 1,000, so both move together.
    return m_clock ? m_clock() : Time::GetMilliseconds();
}

int64_t BtSession::Seconds() const {
    return m_clock ? m_clock() / 1000 : Time::GetSeconds();
}

bool BtSession::HasPiece(uint32_t piece) {
    // Callers on other threads need the lock, and the test of the wrapper makes the answer false
    // before Init and after Stop.
    CriticalSection::ScopeLock hold(&m_engineLock);
    return m_wrapper && piece < m_wrapper->PieceCount() && m_wrapper->HasPiece(PieceIndex(int32_t(piece)));
}

bool BtSession::RestartNeeded() const {
    return m_wrapper && m_wrapper->RestartNeeded();
}

bool BtSession::FirstAnnounceSent() const {
    // Copied from the tracker at the end of MainLoop, so it says nothing about a run still going
    // on.
    return m_startedAnnounce;
}

bool BtSession::IsStopping() const {
    // Without a stop flag the engine can never be stopped this way.
    return m_switches.stopFlag && *m_switches.stopFlag != 0;
}

bool BtSession::AcceptConnection(uint32_t address) {
    // The table is asked only when one of the two settings needs it.
    const bool known = (m_settings.refuseKnownServers || m_settings.onlyKnownServers) &&
                       KnownServerTable::Instance().Contains(address);
    const bool fixed = InFixedAddressRanges(address);
    // Each setting can refuse on its own: with both "only" settings on, an address must be a known
    // server and also lie in the fixed ranges.
    const bool refused = (m_settings.refuseKnownServers && known) || (m_settings.onlyKnownServers && !known) ||
                         (m_settings.refuseFixedRange && fixed) || (m_settings.onlyFixedRange && !fixed);
    return !refused;  // the connection manager asks whether to accept
}

void BtSession::Log(const std::string& line) {
    m_peerLog.Log(m_logPrefix + line);
}

// Moves a resting watch to counting and starts its time afresh; a watch at 0 stays off. The 300
// seconds of NoReachCheck begin again as well.
void BtSession::KickActivityWatch() {
    if (m_watchState == 1) {
        m_watchState = 2;
    }
    m_status.watchStart = static_cast<uint32_t>(Seconds());
}

void BtSession::GetHttpDirectState(double& rate, uint64_t& bytes, std::string& url) {
    // The downloader exists only between StartNetwork and Stop; outside that span the answers are
    // zero and empty.
    rate = m_http ? m_http->GetRate() : 0;
    bytes = m_http ? uint64_t(m_http->GetHttpBytes()) : 0;
    url = m_http ? m_http->GetCurrentUrl() : std::string();
}

void BtSession::SetAmountLeft(int64_t left) {
    // A negative amount becomes 0, because the status fields are unsigned.
    m_status.amountLeft = m_status.amountLeftCopy = uint64_t(std::max<int64_t>(left, 0));
}

void BtSession::RerequestPiece(PieceIndex piece) {
    // The piece check in Init runs before CreateParts, so a request may come when there are no
    // peer downloads to ask again.
    if (m_downloads) {
        m_downloads->RerequestPiece(uint32_t(piece.Value()));
    }
}

void BtSession::AdjustTimeLeft(int64_t bytes) {
    if (m_meters) {
        // Announce and transfer code share the meters, so the estimate is corrected under their
        // lock.
        std::lock_guard<std::mutex> hold(m_meters->lock);
        m_meters->timeLeft.Undo(uint64_t(bytes));
    }
}

void BtSession::MarkComplete() {
    m_status.percent = 100;
    m_status.finished = 1;
    m_finished = true;
    m_status.state = BtSessionStatus::kComplete;
    Log("Download completed");
    // The key holds the folder for resuming this download, which a finished one no longer needs;
    // failing to delete it does not undo the completion.
    if (m_downloadMode == 1 && !KRegCompatDeleteKey(RegistryKey().c_str(), 0)) {
        Log("could not delete the download's registry key");
    }
}

void BtSession::MarkCompletedOnce() {
    // Only marks the announce as wanted; TenSecondStep sends it once no started announce is
    // running.
    m_completionPending = true;
    if (m_report) {
        m_report->completionTime = Seconds();
    }
}

void BtSession::ReportMessage(const char* text) {
    if (m_callbacks.message) {
        m_callbacks.message(text, m_session);
    }
}

std::string BtSession::PieceStateName() const {
    // RenewIdentity can replace the identity on another thread, so it is read under its lock.
    std::lock_guard<std::mutex> hold(m_identityLock);
    return PeerIdentities::MetaFileName(std::string(), m_identity);
}

void BtSession::GetInfoHash(uint8_t infoHash[20]) {
    // Copies the 20 bytes of the digest; the caller's buffer must have room for them.
    std::copy(m_infoHash.begin(), m_infoHash.end(), infoHash);
}

// Taking the figures also resets the peaks, so call it once per announce. The identity lock is
// released before the figures lock is taken, so the two are never held together here.
AnnounceFigures BtSession::TakeAnnounceFigures() {
    AnnounceFigures figures;
    {
        std::lock_guard<std::mutex> hold(m_identityLock);
        figures.peerId = m_identity.peerId;
        figures.key = m_identity.trackerKey;
    }
    figures.findLocalAddress = m_findLocalAddress;
    figures.noReach = m_noReachFired;
    figures.failedAnnounces = m_failedAnnounces;
    std::lock_guard<std::mutex> hold(m_figuresLock);
    const AnnounceState& a = m_announce;
    figures.port = int32_t(a.port);
    figures.connect = a.connect;
    figures.uploaded = int64_t(a.uploaded);
    figures.downloaded = int64_t(a.downloaded);
    figures.httpBytes = uint64_t(a.httpBytes);
    figures.left = int64_t(a.left);
    figures.knownPeerIds = int32_t(a.knownPeerIds);
    figures.historyAddresses = int32_t(a.historyAddresses);
    // Positions 2 to 5 are those of the values in FillStatusFigures.
    figures.peakIncomingPublic = int32_t(a.peaks[2]);
    figures.peakOutgoingPublic = int32_t(a.peaks[3]);
    figures.peakIncomingPrivate = int32_t(a.peaks[4]);
    figures.peakOutgoingPrivate = int32_t(a.peaks[5]);
    // Each announce reports the peaks since the one before.
    for (uint32_t& peak : m_announce.peaks) {
        peak = 0;
    }
    return figures;
}

void BtSession::AddConnectStats(uint32_t connectMs, uint32_t totalMs) {
    std::lock_guard<std::mutex> hold(m_figuresLock);
    m_announce.connect.Add(connectMs, totalMs);
}

bool BtSession::PeerToPeerOn() {
    return SwitchOn(m_switches.peerToPeer);
}

void BtSession::EnqueueTrackerPeers(const std::vector<PeerEntry>& peers) {
    std::lock_guard<std::mutex> hold(m_queueLock);
    const auto key = [](const PeerEntry& peer) { return peer.address + ":" + std::to_string(peer.port); };
    // Built anew from the queue for each reply, so a peer already taken out and tried can be
    // queued again.
    std::unordered_set<std::string> queued;
    for (const PeerEntry& peer : m_queue) {
        queued.insert(key(peer));
    }
    size_t taken = 0;
    size_t named = 0;
    size_t namesDropped = 0;
    // taken counts the entries looked at, whether queued or not. With 990 waiting and 50 new
    // numeric addresses, 10 are queued and the remaining 40 are reported as dropped.
    for (; taken < peers.size() && m_queue.size() < kMaxQueuedPeers; ++taken) {
        const PeerEntry& peer = peers[taken];
        // The count rises only for host names, because the tests before it stop numeric and empty
        // addresses. The ninth name of a reply is the first to be dropped.
        if (!peer.address.empty() && Conn::ParseAddress(peer.address.c_str()) == 0 &&
            ++named > kMaxNamedPeersPerReply) {
            ++namesDropped;
            continue;
        }
        if (queued.insert(key(peer)).second) {
            m_queue.push_back(peer);
        }
    }
    if (namesDropped > 0) {
        Log(std::to_string(namesDropped) + " peers of the tracker's reply named by host name dropped: " +
            std::to_string(kMaxNamedPeersPerReply) + " are looked up at most");
    }
    if (taken < peers.size()) {
        Log("the peer queue is full: " + std::to_string(peers.size() - taken) + " peers of the tracker's reply dropped");
    }
    m_queuedCount = uint32_t(m_queue.size());
}

void BtSession::SetExternalAddress(const std::string& address) {
    std::lock_guard<std::mutex> hold(m_figuresLock);
    m_announce.externalAddress = address;
}

void BtSession::SetDirectServers(const std::vector<DirectServer>& servers) {
    if (m_http) {
        m_http->SetServers(servers);
    }
}

void BtSession::SetDirectThreshold(uint32_t threshold) {
    std::lock_guard<std::mutex> hold(m_figuresLock);
    m_announce.pendingThreshold = threshold;  // the engine thread applies it
}

void BtSession::RenewIdentity() {
    // Shares its lock with TakeAnnounceFigures, so an announce gets the peer id and key of one
    // identity and never a mixture.
    std::lock_guard<std::mutex> hold(m_identityLock);
    (void)PeerIdentities::Make(m_identity);  // when the random source fails, the old identity stays
}

void BtSession::CompletionExchanged(bool completionEvent) {
    // Both must hold: the exchange was for the completion event, and one had been sent. Otherwise
    // the completion stays pending and TenSecondStep sends it again.
    if (completionEvent && m_completionSent) {
        m_completionPending = false;
    }
    m_completionSent = false;
}
