/*
 * Runs the web server downloader against a local nginx and scripted servers, with real storage,
 * picker and meters but a recording engine in place of the real one. Each test puts files below
 * the server's folder, starts a Download on their URLs and calls Tick itself until a condition
 * holds. The outcome is read from the files on disk, the bytes still missing and the logged
 * "DownloadURL" lines, which tell how often each address was asked. The fixture's tests return at
 * once when nginx could not be started, and the last test needs no server at all.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Engine/TrackerServers.h"
#include "Engine/HttpDirect.h"
#include "Support/TempFolder.h"

namespace {

using namespace StorageTest;
using Downloader::Measure;
using Downloader::PiecePicker;
using Downloader::TimeLeftEstimator;

constexpr uint32_t kPieceLength = 16384;
constexpr auto kDownloadLimit = std::chrono::seconds(60);

// The lock guards the recorded lines, so a line may be logged on one thread while the test counts
// on another.
class RecordingEngine : public HttpDirectEngine {
public:
    bool IsStopping() const override { return stopping; }
    bool FastProfileActive() override { return fast; }
    void PeerLog(const std::string& line) override {
        std::lock_guard<std::mutex> hold(m_lock);
        m_lines.push_back(line);
    }
    // Lines that begin with the text.
    std::vector<std::string> Lines(const std::string& start) {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<std::string> found;
        for (const std::string& line : m_lines) {
            // Only the beginning is compared, so a URL also matches its longer forms, such as one
            // with a query added. The piece numbers here are 0 to 9, so none is the beginning of
            // another.
            if (line.compare(0, start.size(), start) == 0) {
                found.push_back(line);
            }
        }
        return found;
    }
    size_t Count(const std::string& start) { return Lines(start).size(); }

    std::atomic<bool> stopping{false};
    std::atomic<bool> fast{false};

private:
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// One download: its files, piece storage, picker and meters, and the downloader over them.
struct Download {
    // One 20-byte digest per piece: 200 bytes of hashes give a picker for 10 pieces. The checks
    // are EXPECT because gtest's ASSERT macros cannot be used in a constructor.
    Download(const std::vector<TorrentFileEntry>& files, const std::string& hashes, int64_t total)
        : picker(uint32_t(hashes.size() / 20), 4), timeLeft(total) {
        EXPECT_TRUE(storage.InitializeFiles(files, false, false));
        StorageWrapper::Options options;
        options.report = &report;
        EXPECT_TRUE(wrapper.Initialize(session, storage, hashes, kPieceLength, options));
        // No real session runs here, so its state is set to running by hand once the storage is
        // initialized.
        session.state = StorageWrapper::kStateRunning;
    }

    // A chunk length of 0 stands for one file per piece on the server; otherwise pieces are cut
    // out of chunk files. The default threshold is high enough for these small downloads to
    // finish; 0 holds every piece back.
    void Start(const std::vector<DirectServer>& servers, int64_t chunkLength = 0, uint32_t threshold = 10485760) {
        HttpDirectLayout layout;
        layout.pieceLength = kPieceLength;
        layout.chunkLength = chunkLength;
        // Taken from the wrapper, so the constructor's Initialize must have run first.
        layout.pieceCount = wrapper.PieceCount();
        http = std::make_unique<HttpDirectDownloader>(
            engine, wrapper, picker, HttpDirectMeters{meterLock, download, timeLeft, fast}, layout, threshold, servers);
        http->SetEnabled(true);
    }

    // Ticks until done() or the time limit.
    template <typename Done>
    bool TickUntil(Done done) {
        // The condition is tested before each tick: once it holds no further tick is made, and the
        // test sees the state as it was then.
        const auto deadline = std::chrono::steady_clock::now() + kDownloadLimit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            http->Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    bool Complete() {
        return TickUntil([this] { return wrapper.GetAmountLeft() == 0; });
    }

    PieceReportCounters report;
    RecordingSession session;
    Storage storage;
    StorageWrapper wrapper;
    PiecePicker picker;
    // Guards the three meters handed to the downloader; a test takes it too before it reads their
    // totals.
    std::mutex meterLock;
    Measure download;
    TimeLeftEstimator timeLeft;
    Measure fast;
    RecordingEngine engine;
    // Members are destroyed in reverse order, so being declared last makes the downloader end
    // while the engine, storage, picker and meters it refers to still exist.
    std::unique_ptr<HttpDirectDownloader> http;  // first to go
};

// A last piece of -1 means up to the end of the torrent, so the defaults offer every piece.
DirectServer Server(const std::string& url, int32_t first = 0, int32_t last = -1) {
    DirectServer server;
    server.url = url;
    server.firstPiece = first;
    server.lastPiece = last;
    return server;
}

class HttpDirectTest : public ::testing::Test {
protected:
    // When nginx cannot start, m_ready stays false, and each test body checks it before it touches
    // a server.
    void SetUp() override {
        std::string error;
        if (!m_nginx.Start(m_folder.Join("nginx"), false, error)) {
            TestSupport::Unavailable(error);
            return;
        }
        // The lengths are chosen to be uneven: 160001 bytes make 10 pieces, piece 6 (from 98304 to
        // 114688) runs across the border between the files at 100000, and piece 9 has only 12545
        // bytes.
        m_files = {{m_folder.Join("game/a.bin"), 100000}, {m_folder.Join("game/sub/b.bin"), 60001}};
        for (size_t i = 0; i < m_files.size(); ++i) {
            m_contents.push_back(Content(size_t(m_files[i].length), uint32_t(i + 30)));
            m_payload += m_contents.back();
        }
        // Digests are taken over the files joined together, since a torrent's pieces run on across
        // file borders.
        m_hashes = PieceHashes(m_payload, kPieceLength);
        m_ready = true;
    }

    uint32_t Pieces() const { return uint32_t(m_hashes.size() / 20); }
    // substr stops at the end of the payload, which gives the last piece its shorter length.
    std::string Piece(uint32_t i) const { return m_payload.substr(size_t(i) * kPieceLength, kPieceLength); }

    // The pieces as files "folder/<index>" under nginx; its URL.
    std::string ServePieces(const std::string& folder) {
        std::filesystem::create_directories(m_nginx.Files() + "/" + folder);
        for (uint32_t i = 0; i < Pieces(); ++i) {
            WriteBytes(m_nginx.Files() + "/" + folder + "/" + std::to_string(i), Piece(i));
        }
        return m_nginx.Url("/" + folder);
    }

    // Every download made here writes to the paths in m_files, so a test that needs a second,
    // empty one has to change the paths first.
    std::unique_ptr<Download> NewDownload() {
        return std::make_unique<Download>(m_files, m_hashes, int64_t(m_payload.size()));
    }

    void ExpectFilesComplete() {
        for (size_t i = 0; i < m_files.size(); ++i) {
            EXPECT_EQ(ReadBytes(m_files[i].path), m_contents[i]) << m_files[i].path;
        }
    }

    TestSupport::TempFolder m_folder;
    TestSupport::NginxServer m_nginx;
    std::vector<TorrentFileEntry> m_files;
    std::vector<std::string> m_contents;
    std::string m_payload;
    std::string m_hashes;
    bool m_ready = false;
};

TEST_F(HttpDirectTest, FetchesEveryPieceFromPerPieceFiles) {
    if (!m_ready) {
        return;
    }
    const std::string url = ServePieces("pieces");
    auto download = NewDownload();
    // With the fast profile active the received bytes must be counted in the fast meter as well as
    // in the download meter.
    download->engine.fast = true;
    download->Start({Server(url + "/")});  // a '/' the URL ends with is not doubled
    ASSERT_TRUE(download->Complete());
    ExpectFilesComplete();
    EXPECT_EQ(download->http->GetHttpBytes(), int64_t(m_payload.size()));
    EXPECT_EQ(download->engine.Count("http piece: "), Pieces());
    EXPECT_EQ(download->engine.Count("DownloadURL " + url + "/"), Pieces());
    EXPECT_EQ(download->engine.Count("DownloadURL " + url + "//"), 0u);
    EXPECT_EQ(download->http->GetCurrentUrl(), url + "/");
    EXPECT_TRUE(download->picker.AllComplete());
    // Held to the end of the test, which covers both totals read below.
    std::lock_guard<std::mutex> hold(download->meterLock);
    EXPECT_EQ(download->download.Total(), m_payload.size());
    EXPECT_EQ(download->fast.Total(), m_payload.size());
}

TEST_F(HttpDirectTest, PiecesFromChunkFilesByByteRange) {
    if (!m_ready) {
        return;
    }
    // A chunk holds four pieces, 65536 bytes, so the payload becomes files 0, 1 and 2, the last of
    // 28929 bytes.
    const int64_t chunkLength = 4 * kPieceLength;
    std::filesystem::create_directories(m_nginx.Files() + "/chunks");
    for (size_t offset = 0, chunk = 0; offset < m_payload.size(); offset += size_t(chunkLength), ++chunk) {
        WriteBytes(m_nginx.Files() + "/chunks/" + std::to_string(chunk), m_payload.substr(offset, size_t(chunkLength)));
    }
    auto download = NewDownload();
    download->Start({Server(m_nginx.Url("/chunks"))}, chunkLength);
    ASSERT_TRUE(download->Complete());
    ExpectFilesComplete();
    // Pieces 4 to 7 come from chunk 1.
    EXPECT_EQ(download->engine.Count("DownloadURL " + m_nginx.Url("/chunks/1")), 4u);
}

TEST_F(HttpDirectTest, AServerThatRefusesIsDroppedAndTheOthersFinish) {
    if (!m_ready) {
        return;
    }
    const std::string good = ServePieces("pieces");
    const std::string forbidden = m_nginx.Url("/forbidden/pieces");
    auto download = NewDownload();
    download->Start({Server(forbidden), Server(good)});
    ASSERT_TRUE(download->Complete());
    ExpectFilesComplete();
    // At most one request: a refusal drops the server at once, without the five failures others
    // are allowed. None is possible too, if the good server delivered everything first.
    EXPECT_LE(download->engine.Count("DownloadURL " + forbidden), 1u);
    EXPECT_FALSE(download->http->IsStopped());

    // With every server refusing, HTTP direct ends after one request each.
    TestSupport::TempFolder other;
    // The first download has completed the files at the old paths; new paths make the second one
    // start with nothing.
    for (TorrentFileEntry& file : m_files) {
        file.path = other.Join(std::filesystem::path(file.path).filename().string());
    }
    auto refused = NewDownload();
    refused->Start({Server(forbidden), Server(m_nginx.Url("/forbidden/other"))});
    ASSERT_TRUE(refused->TickUntil([&] { return refused->http->IsStopped(); }));
    // Further ticks after the stop must not send another request.
    for (int i = 0; i < 50; ++i) {
        refused->http->Tick();
    }
    EXPECT_EQ(refused->engine.Count("DownloadURL "), 2u);
    EXPECT_EQ(refused->wrapper.GetAmountLeft(), int64_t(m_payload.size()));
}

TEST_F(HttpDirectTest, BadDataIsRefusedAskedOnceMorePastCachesThenNotOverHttp) {
    if (!m_ready) {
        return;
    }
    const std::string good = ServePieces("pieces");
    std::filesystem::create_directories(m_nginx.Files() + "/bad");
    std::string damaged = Piece(3);
    // One flipped bit keeps the length right, so only the digest can tell that the piece is bad.
    damaged[100] ^= 0x20;
    WriteBytes(m_nginx.Files() + "/bad/3", damaged);
    auto download = NewDownload();
    // The ranges leave piece 3 to the damaged copy alone, while the good server has all the
    // others.
    download->Start({Server(good, 0, 2), Server(m_nginx.Url("/bad"), 3, 3), Server(good, 4, -1)});
    const int64_t left = int64_t(kPieceLength);
    // Both parts are needed: the amount left reaches one piece when the good ones are in, but the
    // second bad answer may come later.
    ASSERT_TRUE(download->TickUntil(
        [&] { return download->wrapper.GetAmountLeft() == left && download->report.badFromHttp >= 2; }));
    int ticks = 0;
    // The condition only counts, which gives 200 more ticks in which a third request would show
    // up.
    ASSERT_TRUE(download->TickUntil([&] { return ++ticks > 200; }));
    EXPECT_FALSE(download->wrapper.HasPiece(PieceIndex(3)));
    EXPECT_TRUE(download->wrapper.WasBad(PieceIndex(3)));
    // The same bad copy twice: the piece waits for peers.
    EXPECT_EQ(download->report.badFromHttp, 2u);
    const std::string bad = "DownloadURL " + m_nginx.Url("/bad/3");
    // Counts the plain request and the one with a query, as both begin with the same text.
    EXPECT_EQ(download->engine.Count(bad), 2u);
    const std::vector<std::string> asked = download->engine.Lines(bad + "?");
    ASSERT_EQ(asked.size(), 1u);
    // What follows the '?' must be the 36 digits and letters, each once in whatever order; sorting
    // makes that comparable.
    std::string query = asked[0].substr(bad.size() + 1);
    std::sort(query.begin(), query.end());
    EXPECT_EQ(query, "0123456789abcdefghijklmnopqrstuvwxyz");
    // Refused data does not count: 160001 - 16384 leaves 143617 bytes.
    EXPECT_EQ(download->http->GetHttpBytes(), int64_t(m_payload.size()) - left);
}

TEST_F(HttpDirectTest, AnAnswerLongerThanThePieceIsDroppedAndThePieceFetchedAgain) {
    if (!m_ready) {
        return;
    }
    const std::string url = ServePieces("pieces");
    WriteBytes(m_nginx.Files() + "/pieces/0", Piece(0) + "trailing bytes");
    auto download = NewDownload();
    download->Start({Server(url)});
    // A second request for piece 0 shows that the first answer was given up and the piece was
    // offered for download again.
    ASSERT_TRUE(download->TickUntil([&] { return download->engine.Count("DownloadURL " + url + "/0") >= 2; }));
    EXPECT_FALSE(download->wrapper.HasPiece(PieceIndex(0)));
    // The answer is dropped for its length, 14 bytes too many, and is not counted as a bad piece.
    EXPECT_EQ(download->report.badFromHttp, 0u);
}

TEST_F(HttpDirectTest, NoPieceStartsWhileTheDownloadRateReachesTheThreshold) {
    if (!m_ready) {
        return;
    }
    const std::string url = ServePieces("pieces");
    auto download = NewDownload();
    // A threshold of 0 is reached even by a rate of 0, so no piece may start until it is raised.
    download->Start({Server(url)}, 0, 0);
    for (int i = 0; i < 50; ++i) {
        download->http->Tick();
    }
    EXPECT_EQ(download->engine.Count("DownloadURL "), 0u);
    download->http->SetThreshold(10485760);
    ASSERT_TRUE(download->Complete());
    ExpectFilesComplete();
}

// A piece a peer has a block request out for stays the peer's; once the request is lost, HTTP
// takes it too.
TEST_F(HttpDirectTest, APiecePeersAreFetchingIsLeftToThemUntilTheirRequestIsLost) {
    if (!m_ready) {
        return;
    }
    const std::string url = ServePieces("pieces");
    auto download = NewDownload();
    const PieceIndex fetched(3);
    // Takes a block of piece 3 as a peer would, before HTTP direct starts, so the piece counts as
    // being fetched from its first tick.
    const BlockRequest block = download->wrapper.NewRequest(fetched);
    download->Start({Server(url)});
    const int64_t rest = int64_t(download->wrapper.PieceSize(fetched));
    // Everything but piece 3 has arrived at this point.
    ASSERT_TRUE(download->TickUntil([&] { return download->wrapper.GetAmountLeft() == rest; }));
    // Twenty ticks for ten pieces.
    for (int i = 0; i < 2 * int(Pieces()); ++i) {
        download->http->Tick();  // the random order wraps round, past the piece
    }
    EXPECT_EQ(download->engine.Count("DownloadURL " + url + "/3"), 0u);
    // Hands the block back as when a peer goes away; from here on nothing keeps the piece from
    // HTTP.
    download->wrapper.RequestLost(fetched, block.begin, block.length);
    ASSERT_TRUE(download->Complete());
    ExpectFilesComplete();
    EXPECT_EQ(download->engine.Count("DownloadURL " + url + "/3"), 1u);
}

// The downloader's end waits for its piece request: one on a web server that went silent in the
// middle of the body ends at once, not when the server gives up (30 s here) or the engine's
// timeout (60 s) runs out.
TEST_F(HttpDirectTest, TheEndDoesNotWaitForAServerThatWentSilent) {
    if (!m_ready) {
        return;
    }
    TestSupport::ScriptedServer silent;
    std::string error;
    ASSERT_TRUE(silent.Start(m_folder.Path(), error)) << error;
    auto download = NewDownload();
    download->Start({Server(silent.Url("/stall-body"))});
    // The log line only shows that the request was made; the pause after it lets the first part of
    // the body arrive, so that the end falls in the middle of a transfer.
    ASSERT_TRUE(download->TickUntil([&] { return download->engine.Count("DownloadURL ") > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the 100 bytes have come
    const auto start = std::chrono::steady_clock::now();
    download->http.reset();
    const auto waited = std::chrono::steady_clock::now() - start;
    // The limit of 10 s leaves room for a slow machine and is still well below the server's 30 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(), 10000);
}

// A tracker's servers come beside the torrent's own, never in their place: with the reply's
// server answering 404, the torrent's server still delivers every piece.
TEST_F(HttpDirectTest, AReplysServersAreAddedBesideTheTorrentsOwn) {
    if (!m_ready) {
        return;
    }
    const std::string good = ServePieces("pieces");
    const std::string missing = m_nginx.Url("/missing/pieces");
    auto download = NewDownload();
    download->Start({Server(good)});
    download->http->SetServers({Server(missing)});
    // Naming a server again must not add it a second time; the count of requests below stays
    // within what a single server may fail.
    download->http->SetServers({Server(missing), Server(missing)});  // a later reply, the same server twice
    ASSERT_TRUE(download->Complete()) << download->engine.Count("DownloadURL " + missing) << " asked of " << missing;
    ExpectFilesComplete();
    EXPECT_LE(download->engine.Count("DownloadURL " + missing), size_t(HttpDirectDownloader::kFailuresToDrop));
    EXPECT_FALSE(download->http->IsStopped());
}

// Each kind of failure counts: a server that keeps failing rests longer after each failure and is
// dropped after its fifth one in a row, and HTTP direct ends once no server is left.
TEST_F(HttpDirectTest, AServerThatKeepsFailingRestsLongerEachTimeAndIsDropped) {
    if (!m_ready) {
        return;
    }
    std::filesystem::create_directories(m_nginx.Files() + "/whole");
    std::filesystem::create_directories(m_nginx.Files() + "/wrong");
    for (uint32_t i = 0; i < Pieces(); ++i) {
        // Every address answers with all 160001 bytes, so the length is wrong for each piece.
        WriteBytes(m_nginx.Files() + "/whole/" + std::to_string(i), m_payload);
        std::string damaged = Piece(i);
        // The right length with one wrong bit: the failure is found by the digest.
        damaged[7] ^= 0x01;
        WriteBytes(m_nginx.Files() + "/wrong/" + std::to_string(i), damaged);
    }
    int closedPort = 0;
    {
        TestSupport::ScriptedServer probe;  // a port that was just free, now closed again
        std::string error;
        ASSERT_TRUE(probe.Start(m_folder.Path(), error)) << error;
        // Only the number outlives the block: the server ends with it, and connections to the port
        // are then refused.
        closedPort = probe.Port();
    }
    struct Row {
        const char* what;
        std::string url;
        bool dropped;  // else the pieces it spoilt wait for peers (StorageWrapper) before five failures
    };
    const Row rows[] = {
        {"404", m_nginx.Url("/missing/pieces"), true},
        {"the whole file for every piece", m_nginx.Url("/whole"), true},
        {"wrong bytes", m_nginx.Url("/wrong"), false},
        {"refused connection", "http://127.0.0.1:" + std::to_string(closedPort) + "/pieces", true},
    };
    // Declared before the downloads and so destroyed after them: no folder goes while a download
    // still uses it.
    std::vector<std::unique_ptr<TestSupport::TempFolder>> folders;
    std::vector<std::unique_ptr<Download>> downloads;
    for (const Row& row : rows) {
        folders.push_back(std::make_unique<TestSupport::TempFolder>());
        // Each row gets its own copy of the file list in its own folder, so the four downloads do
        // not write to the same files.
        std::vector<TorrentFileEntry> files = m_files;
        for (TorrentFileEntry& file : files) {
            file.path = folders.back()->Join(std::filesystem::path(file.path).filename().string());
        }
        downloads.push_back(std::make_unique<Download>(files, m_hashes, int64_t(m_payload.size())));
        downloads.back()->Start({Server(row.url)});
    }
    // The pauses are 0.5, 1, 2 and 4 s: the fifth failure comes after 7.5 s.
    std::vector<std::vector<std::chrono::steady_clock::time_point>> asked(downloads.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits only for the rows that should be dropped; the one with wrong bytes is not expected to
    // stop and would use up the whole time limit.
    auto allStopped = [&] {
        for (size_t i = 0; i < downloads.size(); ++i) {
            if (rows[i].dropped && !downloads[i]->http->IsStopped()) {
                return false;
            }
        }
        return true;
    };
    while (!allStopped() && std::chrono::steady_clock::now() < deadline) {
        // All rows are ticked in turn in one loop, so their pauses run side by side and the test
        // takes about as long as a single row.
        for (size_t i = 0; i < downloads.size(); ++i) {
            downloads[i]->http->Tick();
            // The number of logged requests has grown, so a new one was just made; its time is
            // taken for the check of the pauses.
            if (downloads[i]->engine.Count("DownloadURL ") > asked[i].size()) {
                asked[i].push_back(std::chrono::steady_clock::now());
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (size_t i = 0; i < downloads.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        // Gives a dropped server the chance to be asked once more, which the counts below would
        // show.
        for (int tick = 0; tick < 50; ++tick) {
            downloads[i]->http->Tick();
        }
        EXPECT_EQ(downloads[i]->http->IsStopped(), rows[i].dropped);
        EXPECT_GE(asked[i].size(), 3u);
        if (rows[i].dropped) {
            EXPECT_EQ(downloads[i]->engine.Count("DownloadURL "), size_t(HttpDirectDownloader::kFailuresToDrop));
            EXPECT_EQ(downloads[i]->engine.Count("http server dropped: " + rows[i].url), 1u);
        } else {
            EXPECT_LE(downloads[i]->engine.Count("DownloadURL "), size_t(HttpDirectDownloader::kFailuresToDrop));
        }
        // None of the four kinds of answer may have put a single byte into the storage.
        EXPECT_EQ(downloads[i]->wrapper.GetAmountLeft(), int64_t(m_payload.size()));
        for (size_t n = 1; n < asked[i].size(); ++n) {
            const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(asked[i][n] - asked[i][n - 1]);
            // The shift doubles the least pause each time: 500 ms before the second request, then
            // 1000, 2000 and 4000.
            EXPECT_GE(pause.count(), int64_t(HttpDirectDownloader::kFirstPauseMs) << (n - 1)) << "before request " << n;
        }
    }
}

// Works on the limits alone: the storage is empty, there are no servers, and Tick is not called.
TEST(HttpDirectLimits, CapThresholdAndHalving) {
    std::mutex lock;
    Measure download, fast;
    TimeLeftEstimator timeLeft(0);
    StorageWrapper wrapper;
    PiecePicker picker(1, 4);
    RecordingEngine engine;
    HttpDirectDownloader http(engine, wrapper, picker, HttpDirectMeters{lock, download, timeLeft, fast},
                              HttpDirectLayout(), 10485760, {});
    EXPECT_TRUE(http.HasNoServers());
    http.SetHalved(true);  // no cap yet: nothing to halve
    EXPECT_EQ(http.Cap(), HttpDirectDownloader::kNoCap);
    EXPECT_EQ(http.SetThreshold(20000000), 20000000u);
    // Setting a cap pulls a higher threshold down with it, here from 20000000 to 5000001.
    http.SetCap(5000001);
    EXPECT_EQ(http.Threshold(), 5000001u);
    http.SetHalved(true);
    // The odd cap shows the rounding: 5000001 / 2 is cut to 2500000.
    EXPECT_EQ(http.Cap(), 2500000u);
    EXPECT_EQ(http.Threshold(), 2500000u);
    http.SetCap(9000000);  // ignored while halved
    EXPECT_EQ(http.Cap(), 2500000u);
    http.SetHalved(false);
    EXPECT_EQ(http.Cap(), 5000001u);
    // Ending the halving brings the cap back but does not raise the threshold; that takes a new
    // SetThreshold.
    EXPECT_EQ(http.Threshold(), 2500000u);
    // The answer is the threshold in effect: the wanted 8000000 is cut to the restored cap.
    EXPECT_EQ(http.SetThreshold(8000000), 5000001u);
}

}  // namespace
