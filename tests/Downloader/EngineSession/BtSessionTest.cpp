// The engine of one run end to end on loopback: from web servers holding per-piece files, from a
// real seed, stopped half-way and resumed from its piece state, and driven tick by tick for the
// profile switch, the disk-space pause and the conditions; and two engines finding each other
// through local peer discovery on a network of the test's own. (The runs from real seeds found
// through a real tracker are test_Downloader_EngineSeeds, and those from peers named by host name
// test_Downloader_EngineHostNames, so that they run side by side.)
#include "Downloader/EngineSession/BtSessionFixture.h"

namespace {

using namespace BtSessionTests;

TEST_F(BtSessionTest, DownloadsFromWebServersStopsHalfWayAndResumesFromItsPieceState) {
    TestTorrent torrent;
    if (!StartNginx() || !Prepare(torrent)) {
        return;
    }
    DownloaderSettings settings = Settings(m_folder.Join("download"));
    settings.directServerUrl = ServePieces(torrent);
    const uint64_t total = torrent.source.size();
    {
        EngineRun run;
        run.peerToPeer = 0;  // web servers only
        ASSERT_EQ(run.Init(settings, torrent.info), 0);
        run.Start();
        ASSERT_TRUE(WaitFor([&] { return run.Last().amountLeft > 0 && run.Last().amountLeft <= total / 2; }));
        run.Finish();
        EXPECT_EQ(run.result, 3);
        EXPECT_TRUE(run.engine.FirstAnnounceSent());  // the tracker took the started announce
        EXPECT_FALSE(run.engine.Conditions().Has(kConditionTrackerUnreachable));
        EXPECT_FALSE(run.engine.Conditions().Has(kConditionNotAuthorized));
        EXPECT_TRUE(run.engine.Conditions().Has(kConditionPeerToPeerOff));
    }
    EngineRun again;
    again.peerToPeer = 0;
    ASSERT_EQ(again.Init(settings, torrent.info), 0);
    EXPECT_LT(again.engine.Status().amountLeft, total);  // what the first run stored counts
    again.Start();
    ASSERT_TRUE(WaitFor([&] { return again.result >= 0 || again.engine.IsFinished(); }));
    ASSERT_TRUE(WaitFor([&] { return again.Last().finished == 1; }));
    again.Finish();
    EXPECT_EQ(again.result, 2);
    EXPECT_TRUE(torrent.Payload(m_folder.Join("download")) == torrent.source);
}

// A tracker that names a megabyte of peers, or one peer again and again, in every reply would
// grow the peer queue without end (a reply a minute, while the manager takes one peer each
// 50 ms) and have the engine knock at one address for hours: each peer is queued once, and at
// most a thousand of them.
TEST_F(BtSessionTest, ATrackerNamingAMegabyteOfPeersGetsEachQueuedOnceAndAThousandAtMost) {
    TestTorrent torrent;
    std::string error;
    ASSERT_TRUE(torrent.Make(m_folder.Join("source"), "http://127.0.0.1:1/announce", error)) << error;
    TestSupport::ScriptedTracker tracker;
    if (!tracker.Start(m_folder.Path(), error)) {
        TestSupport::Unavailable(error);
        return;
    }
    const struct {
        const char* path;
        size_t queued;
    } rows[] = {{"/same-peer", 1}, {"/many-peers", 1000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EngineRun run;
        DownloaderSettings settings = Settings(m_folder.Join("download" + std::string(row.path)));
        settings.trackerText = tracker.Url(row.path);
        ASSERT_EQ(run.Init(settings, torrent.info), 0);
        run.Start(false);
        EXPECT_TRUE(WaitFor([&] { return run.engine.QueuedPeers() > 0; }));
        EXPECT_EQ(run.engine.QueuedPeers(), row.queued);
    }
}

// A seed of ours that starts after the downloader announced: the downloader's tracker reply named
// no one and it asks again only a minute later, so the download finishes sooner only when the
// seed's own started announce lists the downloader (its completion announce, sent because the
// check found every piece, must not cancel that announce).
TEST_F(BtSessionTest, AnEngineCompleteAtStartSeedsAnEngineThatAnnouncedBeforeIt) {
    TestTorrent torrent;
    if (!Prepare(torrent)) {
        return;
    }
    EngineRun download;
    const DownloaderSettings settings = Settings(m_folder.Join("download"));
    ASSERT_EQ(download.Init(settings, torrent.info), 0);
    download.Start();
    std::string body;
    ASSERT_TRUE(WaitFor([&] { return TrackerNames(torrent, int(settings.listenPort), body); }));
    EngineRun seed;
    ASSERT_EQ(seed.Init(Settings(m_folder.Join("source/data")), torrent.info), 0);
    EXPECT_EQ(seed.engine.Status().amountLeft, 0u);
    seed.Start();
    EXPECT_TRUE(WaitFor([&] { return download.Last().finished == 1; }, std::chrono::seconds(45)))
        << download.Last().amountLeft;
    download.Finish();
    seed.Finish();
    EXPECT_EQ(download.result, 2);
    EXPECT_TRUE(torrent.Payload(m_folder.Join("download")) == torrent.source);
    EXPECT_GE(seed.Last().uploadedTotal, torrent.source.size());
}

// On a local network with a DNS-SD service and no tracker, an engine holding the data and one
// without find each other through discovery, and the second downloads everything from the first:
// 4.2 MB, so that the seed serves long after its first blocks (a seed that had downloaded nothing
// used to throttle itself to a block every 20 s). A stop while an engine still browses returns at
// once.
TEST_F(BtSessionTest, TwoEnginesFindEachOtherThroughLocalDiscoveryAndOneDownloadsFromTheOther) {
    bool inside = false;
    TestSupport::EnterLocalNetwork(true, inside);
    if (!inside) {
        return;
    }
    TestTorrent torrent;
    std::string error;
    ASSERT_TRUE(torrent.MakeFile(m_folder.Join("source"), "http://127.0.0.1:1/announce", 4200000, error)) << error;
    auto settings = [&](const std::string& folder) {
        DownloaderSettings result = Settings(folder + "/game.dat");
        result.trackerOff = 1;  // peers come from discovery only
        return result;
    };
    {
        EngineRun browsing;
        ASSERT_EQ(browsing.Init(settings(m_folder.Join("early")), torrent.info), 0);
        browsing.Start();
        ASSERT_TRUE(WaitFor([&] { return browsing.Last().amountLeft > 0; }));
        const auto before = Clock::now();
        browsing.Finish();
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(2));
        EXPECT_EQ(browsing.result, 3);
    }
    EngineRun seed;
    ASSERT_EQ(seed.Init(settings(m_folder.Join("source/data")), torrent.info), 0);
    EXPECT_EQ(seed.engine.Status().amountLeft, 0u);  // it checked the data it holds
    seed.Start();
    EngineRun download;
    ASSERT_EQ(download.Init(settings(m_folder.Join("download")), torrent.info), 0);
    download.Start();
    EXPECT_TRUE(WaitFor([&] { return download.Last().finished == 1; })) << download.Last().amountLeft;
    download.Finish();
    seed.Finish();
    EXPECT_EQ(download.result, 2);
    EXPECT_TRUE(ReadBytes(m_folder.Join("download/game.dat")) == torrent.source);
    EXPECT_EQ(download.Last().peerDownloadedTotal, torrent.source.size());
}

TEST_F(BtSessionTest, WhenTheSeedGoesHalfWayTheWebServersFinish) {
    TestTorrent torrent;
    TransmissionSeed seed;
    if (!StartNginx() || !Prepare(torrent) || !StartSeed(seed, torrent, 150)) {
        return;
    }
    DownloaderSettings settings = Settings(m_folder.Join("download"));
    settings.directServerUrl = ServePieces(torrent);
    EngineRun run;
    run.engine.SetHttpDirectOff(true);  // the swarm alone at first, as the facade forbids HTTP direct
    ASSERT_EQ(run.Init(settings, torrent.info), 0);
    run.Start();
    const uint64_t total = torrent.source.size();
    ASSERT_TRUE(WaitFor([&] { return run.Last().amountLeft <= total / 2; }));
    seed.Stop();
    EXPECT_LT(run.Last().amountLeft, total);
    run.engine.SetHttpDirectOff(false);
    EXPECT_TRUE(WaitFor([&] { return run.Last().finished == 1; }));
    const uint64_t httpBytes = FinishComplete(run, torrent);
    EXPECT_GT(run.Last().peerDownloadedTotal, 0u);
    EXPECT_GT(httpBytes, 0u);
}

// In streaming mode the engine's file is the streamed one, and the ranges that streaming queues
// reach the engine through the bridge: a range at the end of a slow download comes from the seed
// while most of the download is still missing (in the picker's own order it would come last
// about as often as not; all seven of its pieces before half-way by chance: under 1%).
TEST_F(BtSessionTest, InStreamingModeTheRangesStreamingWantsComeFirst) {
    constexpr size_t kSize = 8 << 20;
    constexpr int64_t kPiece = 32768;
    TestTorrent torrent;
    TransmissionSeed seed;
    if (!Prepare(torrent, kSize) || !StartSeed(seed, torrent, 300)) {
        return;
    }
    const std::string stream = m_folder.Join("stream");
    std::filesystem::create_directories(stream);
    ASSERT_TRUE(StreamedFolder::Start(stream, m_folder.Join("source/data"), "game.dat", kSize));
    struct StopStreaming {
        ~StopStreaming() { StreamedFolder::Stop(); }
    } stopStreaming;
    const std::string file = stream + "/game.dat";
    torrent.info.alignmentLength = 16384;  // streaming's block
    DownloaderSettings settings = Settings(file);
    settings.streamingMode = 1;
    EngineRun run;
    ASSERT_EQ(run.Init(settings, torrent.info), 0);
    EXPECT_TRUE(StreamingRequestBridge::Instance().IsActive());
    EngineRun other;  // one engine at a time
    DownloaderSettings second = Settings(m_folder.Join("second.dat"));
    second.streamingMode = 1;
    EXPECT_EQ(other.Init(second, torrent.info), 1);
    EXPECT_EQ(other.engine.GetLastError(), uint32_t(kErrorStorage));
    run.Start();
    ASSERT_TRUE(WaitFor([&] { return run.Last().state == BtSessionStatus::kRunning; }));

    // Pieces 248 to 255; the range's last piece waits for a later range, so 248 to 254 come.
    const uint32_t first = uint32_t(kSize / kPiece) - 8;
    ASSERT_TRUE(StreamedFolder::Want(file, int64_t(first) * kPiece, 8 * kPiece));
    const auto tailArrived = [&] {
        for (uint32_t piece = first; piece < first + 7; ++piece) {
            if (!run.engine.HasPiece(piece)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(WaitFor(tailArrived));
    EXPECT_GT(run.Last().amountLeft, kSize / 2);
    // The status lists the seed among its peers, with what came from it.
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<Downloader::PeerInfo> peers = run.Last().peers;
        return std::any_of(peers.begin(), peers.end(), [](const Downloader::PeerInfo& peer) {
            return peer.downloaded > 0 && peer.address.find("127.0.0.1") == 0;
        });
    }));
    run.Finish();
    EXPECT_FALSE(StreamingRequestBridge::Instance().IsActive());  // the stop ended its worker
    std::string back;
    ASSERT_TRUE(StreamedFolder::Read(file, int64_t(first) * kPiece, 7 * kPiece, back));
    EXPECT_TRUE(back == torrent.source.substr(size_t(first) * kPiece, 7 * kPiece));
}

// Run as a child by the test below: downloads the torrent HX_ENGINE_TORRENT into HX_ENGINE_FOLDER
// from the web servers HX_ENGINE_SERVERS, announcing to HX_ENGINE_TRACKER, until complete.
TEST(EngineKillChild, DISABLED_DownloadUntilComplete) {
    const char* torrentPath = std::getenv("HX_ENGINE_TORRENT");
    const char* folder = std::getenv("HX_ENGINE_FOLDER");
    const char* servers = std::getenv("HX_ENGINE_SERVERS");
    const char* tracker = std::getenv("HX_ENGINE_TRACKER");
    ASSERT_TRUE(torrentPath && folder && servers && tracker);
    const std::string bytes = ReadBytes(torrentPath);
    TorrentInfo torrent;
    ASSERT_TRUE(TorrentInfo::Read(bytes.data(), bytes.size(), torrent));
    DownloaderSettings settings;
    settings.installFolder = folder;
    settings.settleFolder = 0;
    settings.listenPort = uint32_t(TestSupport::FreeLoopbackPort());
    settings.firstPort = settings.lastPort = 0;
    settings.trackerText = tracker;
    settings.directServerUrl = servers;
    settings.statusPeriodMs = 20;
    EngineRun run;
    ASSERT_EQ(run.Init(settings, torrent), 0);
    std::printf("left at start: %llu\n", static_cast<unsigned long long>(run.engine.Status().amountLeft));
    std::fflush(stdout);
    run.Start();
    ASSERT_TRUE(WaitFor(
        [&] {
            std::printf("left: %llu\n", static_cast<unsigned long long>(run.Last().amountLeft));
            std::fflush(stdout);
            return run.Last().finished == 1;
        },
        std::chrono::seconds(240)));
    run.Finish();
}

// SIGKILL at random moments (while the data is checked, and each time a random share more has
// arrived); each restart goes on from what the files hold, and the last one completes, every byte
// as the source.
TEST_F(BtSessionTest, KilledAtRandomMomentsItResumesAndCompletes) {
    TestTorrent torrent;
    if (!StartNginx() || !Prepare(torrent, 0, true)) {
        return;
    }
    const std::string download = m_folder.Join("download");
    const std::string servers = ServePieces(torrent);
    std::random_device device;
    const uint32_t seed = device();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<uint64_t> lefts;  // what each killed run had left when it was killed
    std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::string log = m_folder.Join("child.log");
    // Everything the child needs is made before the fork: a child of a threaded process must
    // not allocate.
    std::vector<std::string> variables = {
        "HX_ENGINE_TORRENT=" + torrent.path, "HX_ENGINE_FOLDER=" + download, "HX_ENGINE_SERVERS=" + servers,
        "HX_ENGINE_TRACKER=" + m_tracker->AnnounceUrl(), "ASAN_OPTIONS=detect_leaks=0"};  // it dies by SIGKILL
    for (char** entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "ASAN_OPTIONS=", 13) != 0) {
            variables.push_back(*entry);
        }
    }
    std::vector<char*> environment;
    for (std::string& variable : variables) {
        environment.push_back(&variable[0]);
    }
    environment.push_back(nullptr);
    std::string filter = "--gtest_filter=EngineKillChild.DISABLED_DownloadUntilComplete";
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* arguments[] = {&self[0], &disabled[0], &filter[0], nullptr};
    const auto start = [&]() -> pid_t {
        const int output = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const pid_t child = fork();
        if (child == 0) {
            dup2(output, 1);
            dup2(output, 2);
            execve(arguments[0], arguments, environment.data());
            _exit(127);
        }
        close(output);
        return child;
    };
    // The last amount left that the child printed, or -1.
    const auto lastLeft = [&]() -> int64_t {
        const std::string text = ReadBytes(log);
        const size_t at = text.rfind("left: ");
        return at == std::string::npos ? -1 : int64_t(std::stoull(text.substr(at + 6)));
    };
    const int64_t total = int64_t(torrent.source.size());
    std::uniform_real_distribution<double> share(0.05, 0.2);
    int kills = 0;
    for (int round = 0; round < 4; ++round) {
        std::filesystem::remove(log);
        const pid_t child = start();
        ASSERT_GT(child, 0);
        if (round == 1) {
            // While it checks what the files hold.
            std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        } else {
            // Once it has fetched a random share more.
            const int64_t target =
                std::max<int64_t>(0, (lefts.empty() ? total : lefts.back()) - int64_t(share(random) * double(total)));
            EXPECT_TRUE(WaitFor([&] {
                const int64_t left = lastLeft();
                return (left >= 0 && left <= target) || waitpid(child, nullptr, WNOHANG) == child;
            }));
        }
        if (kill(child, SIGKILL) == 0) {
            int status = 0;
            (void)waitpid(child, &status, 0);
            kills += WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        if (lastLeft() >= 0) {
            lefts.push_back(uint64_t(lastLeft()));
        }
    }
    const pid_t last = start();
    ASSERT_GT(last, 0);
    int status = 0;
    ASSERT_EQ(waitpid(last, &status, 0), last);
    const std::string output = ReadBytes(log);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(kills, 4);
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // The last start found what the killed runs had stored.
    const size_t at = output.find("left at start: ");
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_LT(std::stoull(output.substr(at + 15)), torrent.source.size());
    EXPECT_TRUE(torrent.Payload(download) == torrent.source);
}

// Driven tick by tick on the test's thread.
TEST_F(BtSessionTest, ProfileSwitchDiskPauseAndConditionsTickByTick) {
    TestTorrent torrent;
    if (!StartNginx() || !Prepare(torrent)) {
        return;
    }
    UseFreeSpaceLayer();
    DownloaderSettings settings = Settings(m_folder.Join("download"));
    settings.statusPeriodMs = 0;  // every tick runs the periodic step
    settings.directServerUrl = ServePieces(torrent);
    EngineRun run;
    ASSERT_EQ(run.Init(settings, torrent.info), 0);
    BtSession& engine = run.engine;
    ASSERT_FALSE(engine.Conditions().Has(kConditionNoListen));  // the fixture's port is its own
    const int port = int(engine.Status().listenPort);

    // The profile switch takes effect between ticks: background limits on the next periodic step.
    engine.RequestSpeedProfile(kProfileBackground);
    engine.ApplySpeedProfile();
    engine.Tick();
    EXPECT_EQ(engine.SpeedProfileInForce(), kProfileBackground);
    EXPECT_EQ(engine.Status().speedProfile, kProfileBackground);
    EXPECT_EQ(engine.Status().downloadLimit, 10000u);
    EXPECT_GE(engine.Status().uploadLimit, 7500u);
    EXPECT_LE(engine.Status().uploadLimit, 15000u);
    engine.RequestSpeedProfile(7);  // unknown: the normal profile
    engine.ApplySpeedProfile();
    engine.Tick();
    EXPECT_EQ(engine.SpeedProfileInForce(), kProfileNormal);
    EXPECT_EQ(engine.Status().downloadLimit, 0u);

    // Too little space pauses downloading, once the drive's last answer (kept a moment while
    // blocks arrive) has aged; enough again resumes it at the next check.
    g_freeSpace = 1000;
    EXPECT_TRUE(WaitFor(
        [&] {
            engine.CheckDiskSpace();
            return engine.DiskPaused();
        },
        std::chrono::seconds(5)));
    EXPECT_TRUE(engine.Conditions().Has(kConditionDiskFull));
    const uint64_t left = engine.Status().amountLeft;
    for (int i = 0; i < 50; ++i) {
        engine.Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(engine.Status().amountLeft, left);  // nothing fetched while paused
    EXPECT_TRUE(TestSupport::ListensOn(getpid(), port));  // uploading goes on: the port stays the engine's
    g_freeSpace = -1;
    engine.CheckDiskSpace();
    EXPECT_FALSE(engine.DiskPaused());
    EXPECT_FALSE(engine.Conditions().Has(kConditionDiskFull));
    EXPECT_TRUE(WaitFor([&] {
        engine.Tick();
        return engine.Status().amountLeft < left;
    }));
    EXPECT_EQ(engine.Status().conditionLevel, 1u) << ::testing::PrintToString(engine.Conditions().Codes());
    EXPECT_EQ(int(engine.Status().listenPort), port);
    EXPECT_TRUE(TestSupport::ListensOn(getpid(), port));
}

TEST_F(BtSessionTest, ARefusingWebServerLeavesTheRunToThePeers) {
    TestTorrent torrent;
    if (!StartNginx() || !Prepare(torrent)) {
        return;
    }
    DownloaderSettings settings = Settings(m_folder.Join("download"));
    settings.statusPeriodMs = 0;
    settings.directServerUrl = m_nginx.Url("/forbidden/pieces");
    EngineRun run;
    ASSERT_EQ(run.Init(settings, torrent.info), 0);
    ASSERT_TRUE(WaitFor([&] {
        run.engine.Tick();
        return run.engine.Conditions().Has(kConditionHttpRefused);
    }));
    for (int i = 0; i < 20; ++i) {
        run.engine.Tick();
    }
    EXPECT_NE(run.engine.Status().state, uint32_t(BtSessionStatus::kFailed));
    EXPECT_EQ(run.engine.GetLastError(), uint32_t(kErrorNone));
    EXPECT_EQ(run.engine.RunResult(), 3u);
}

TEST_F(BtSessionTest, InitFailuresAndAPortThatIsTaken) {
    TestTorrent torrent;
    if (!Prepare(torrent)) {
        return;
    }
    EngineRun first;
    DownloaderSettings settings = Settings(m_folder.Join("download"));
    ASSERT_EQ(first.Init(settings, torrent.info), 0);
    // A second engine for the same folder.
    EngineRun second;
    EXPECT_EQ(second.Init(Settings(m_folder.Join("download")), torrent.info), 1);
    EXPECT_EQ(second.engine.GetLastError(), uint32_t(kErrorFolderInUse));

    // No tracker at all.
    DownloaderSettings none = Settings(m_folder.Join("other"));
    none.trackerText.clear();
    TorrentInfo bare = torrent.info;
    bare.announce.clear();
    EngineRun untracked;
    EXPECT_EQ(untracked.Init(none, bare), 1);
    EXPECT_EQ(untracked.engine.GetLastError(), uint32_t(kErrorNoTracker));

    EngineRun unknown;
    EXPECT_EQ(unknown.Init(Settings(m_folder.Join("third")), torrent.info, 3), 1);
    EXPECT_EQ(unknown.engine.GetLastError(), uint32_t(kErrorUnknownProfile));

    // The first engine's port is taken: the run goes on without listening.
    DownloaderSettings taken = Settings(m_folder.Join("fourth"));
    taken.listenPort = first.engine.Status().listenPort;
    EngineRun deaf;
    ASSERT_EQ(deaf.Init(taken, torrent.info), 0);
    EXPECT_TRUE(deaf.engine.Conditions().Has(kConditionNoListen));
}

// The upload meter that paces a limited upload counts its rate as if measured since the run's
// start less the settings' fudge, and over no more than the settings' rate period: a burst at
// twice the limit right after Init waits about that long. With a fudge of 1 the first pause would
// be a second.
TEST_F(BtSessionTest, TheUploadMeterTakesTheRatePeriodAndFudgeOfTheSettings) {
    TestTorrent torrent;
    if (!Prepare(torrent)) {
        return;
    }
    struct Row {
        uint32_t ratePeriod;
        uint32_t uploadFudge;
        double least;  // the wait after the burst
        double most;
    };
    const Row rows[] = {
        {20, 5, 4, 20},   // the defaults: since the start less 5 s
        {8, 30, 6, 8.5},  // the period caps the fudge
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.uploadFudge);
        DownloaderSettings settings = Settings(m_folder.Join("download" + std::to_string(n++)));
        settings.ratePeriod = row.ratePeriod;
        settings.uploadFudge = row.uploadFudge;
        EngineRun run;
        ASSERT_EQ(run.Init(settings, torrent.info), 0);
        Downloader::SessionMeters& meters = run.engine.Meters();
        std::lock_guard<std::mutex> hold(meters.lock);
        // 16000 bytes at once read as 2000 bytes per second over the short meter's 8 s.
        meters.upload.Update(16000);
        const double wait = meters.upload.TimeUntilRate(1000);
        EXPECT_GE(wait, row.least);
        EXPECT_LE(wait, row.most);
    }
}

// The session raises its stop flag on its own thread while the engine checks the data it found
// (slowly, as the background profile does): the check ends and Init says something is left.
TEST_F(BtSessionTest, AStopRaisedWhileTheDataIsCheckedEndsInit) {
    TestTorrent torrent;
    if (!Prepare(torrent)) {
        return;
    }
    std::filesystem::create_directories(m_folder.Join("download"));
    std::filesystem::copy(m_folder.Join("source/data/game"), m_folder.Join("download/game"),
                          std::filesystem::copy_options::recursive);
    EngineRun run;
    std::thread session([&run] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // before or during the check
        run.stop = 1;
    });
    const int32_t result = run.Init(Settings(m_folder.Join("download")), torrent.info, kProfileBackground);
    session.join();
    EXPECT_EQ(result, 3);
    EXPECT_GT(run.engine.Status().amountLeft, 0u);
}


// A single-file torrent: the install folder names the file, unless the engine keeps a folder per
// download or the folder is there already, where the file goes into the folder by its name.
TEST_F(BtSessionTest, ASingleFileIsTheInstallFolderOrGoesIntoIt) {
    const std::string pieces(40, 'x');
    const std::string bytes =
        "d8:announce27:http://127.0.0.1:1/announce4:infod6:lengthi40000e4:name7:one.bin"
        "12:piece lengthi32768e6:pieces40:" +
        pieces + "ee";
    TorrentInfo torrent;
    ASSERT_TRUE(TorrentInfo::Read(bytes.data(), bytes.size(), torrent));
    const struct {
        const char* folder;
        bool folderPerHash;
        bool exists;
        const char* file;
    } cases[] = {{"plain/one.bin", false, false, "plain/one.bin"},
                 {"own", true, false, "own/one.bin"},
                 {"slash/", true, false, "slash/one.bin"},
                 {"game", false, true, "game/one.bin"},
                 {"game2/", false, true, "game2/one.bin"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        if (c.exists)
            std::filesystem::create_directories(m_folder.Join(c.folder));
        DownloaderSettings settings = Settings(m_folder.Join(c.folder));
        settings.trackerText = "http://127.0.0.1:1/announce";
        settings.preallocateFiles = 1;  // the file is made by Init
        EngineRun run;
        run.engine.SetFolderPerHash(c.folderPerHash);
        ASSERT_EQ(run.Init(settings, torrent), 0);
        EXPECT_EQ(run.engine.Status().downloadRoot, m_folder.Join(c.file));
        EXPECT_TRUE(std::filesystem::is_regular_file(m_folder.Join(c.file) + ".part"));  // until complete
    }
}

}  // namespace
