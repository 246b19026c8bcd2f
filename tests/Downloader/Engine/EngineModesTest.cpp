// The engine's modes on small torrents, without peers: the download folder kept in the registry,
// the download path text, numbered files, the test-mode log, and the checks of the tick on a
// clock of the test's.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Engine/BtSession.h"
#include "Glue/DownloadReport.h"
#include "Platform/Registry/Registry.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Support/TempFolder.h"
#include "System/Log/Log.h"
#include "System/URL/HttpServers.h"

namespace {

using namespace StorageTest;

constexpr int64_t kPieceLength = 16384;

// A torrent of one file, or of two files in a folder named as the torrent; its pieces' digests
// are those of the content.
TorrentInfo MakeTorrent(const std::string& name, const std::string& content, bool twoFiles, int64_t chunkLength = 0) {
    const std::string hashes = PieceHashes(content, size_t(kPieceLength));
    std::string info = "d";
    if (twoFiles) {
        const size_t half = content.size() / 2;
        info += "5:filesld6:lengthi" + std::to_string(half) + "e4:pathl5:a.bineed6:lengthi" +
                std::to_string(content.size() - half) + "e4:pathl5:b.bineee";
    } else {
        info += "6:lengthi" + std::to_string(content.size()) + "e";
    }
    info += "4:name" + std::to_string(name.size()) + ":" + name + "12:piece lengthi" + std::to_string(kPieceLength) +
            "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes + "e";
    const std::string text = "d8:announce27:http://127.0.0.1:9/announce" +
                             (chunkLength ? "12:chunk lengthi" + std::to_string(chunkLength) + "e" : std::string()) +
                             "4:info" + info + "e";
    TorrentInfo torrent;
    EXPECT_TRUE(TorrentInfo::Read(text.data(), text.size(), torrent));
    return torrent;
}

DownloaderSettings BaseSettings(const std::string& installFolder) {
    DownloaderSettings settings;
    settings.installFolder = installFolder;
    settings.settleFolder = 0;
    settings.listenPort = uint32_t(TestSupport::FreeLoopbackPort());
    settings.firstPort = settings.lastPort = 0;
    settings.statusPeriodMs = 1000;
    return settings;
}

std::atomic<int64_t> g_now{1000000};
int64_t TestClock() {
    return g_now;
}

std::atomic<bool> g_offline{false};
bool Offline() {
    return g_offline;
}

// One engine, its switches and what its callbacks saw.
class Engine {
public:
    explicit Engine(uint32_t downloadMode = 0, CReportParameter* report = nullptr)
        : engine(Callbacks(), downloadMode, report, this) {}
    ~Engine() {
        stop = 1;
        engine.Stop();
    }
    int32_t Init(const DownloaderSettings& settings, const TorrentInfo& torrent) {
        EngineSwitches switches{&stop, &httpDirect, &peerToPeer};
        return engine.Init(settings, switches, torrent, SpeedDictionary(), 0, nullptr);
    }

    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> httpDirect{1};
    std::atomic<uint8_t> peerToPeer{1};
    std::string folderAnswer;  // empty: the hook says no
    int folderAsks = 0;
    BtSession engine;

private:
    static EngineCallbacks Callbacks() {
        EngineCallbacks callbacks;
        callbacks.folderHookA = callbacks.folderHookB = [](std::string& folder, void* self) {
            Engine& owner = *static_cast<Engine*>(self);
            ++owner.folderAsks;
            folder = owner.folderAnswer;
            return !folder.empty();
        };
        return callbacks;
    }
};

class EngineModesTest : public ::testing::Test {
protected:
    void SetUp() override { Platform::ClearRegistry(); }
    void TearDown() override { BtSession::SetInternetProbe(nullptr); }

    TestSupport::TempFolder m_folder;
};

// Download mode 1 keeps the folder under "Downloader\<info hash>": a usable kept folder is taken
// without asking, else the hook's answer is kept; the key goes once the download is complete.
TEST_F(EngineModesTest, RegistryModeKeepsTheFolderUntilTheDownloadCompletes) {
    const std::string content = Content(40000, 3);
    const TorrentInfo torrent = MakeTorrent("one.bin", content, false);
    std::string key;
    DownloaderSettings settings = BaseSettings("");
    settings.settleFolder = -1;
    const std::string answered = m_folder.Join("answered.bin");
    {
        Engine run(1);
        run.folderAnswer = answered;
        ASSERT_EQ(run.Init(settings, torrent), 0);
        key = "Downloader\\" + run.engine.Status().infoHashText;
        EXPECT_EQ(run.folderAsks, 1);
        EXPECT_EQ(run.engine.Status().downloadRoot, answered);
        char kept[260] = {};
        ASSERT_TRUE(KRegCompatLoadString(key.c_str(), "Path", 0, kept, sizeof kept));
        EXPECT_EQ(std::string(kept), answered);
    }
    // Kept: not asked again. The data is there now, so the download is complete at once.
    std::filesystem::remove(answered + ".part");
    WriteBytes(answered, content);
    {
        Engine run(1);
        ASSERT_EQ(run.Init(settings, torrent), 0);
        EXPECT_EQ(run.folderAsks, 0);
        EXPECT_EQ(run.engine.Status().downloadRoot, answered);
        EXPECT_TRUE(run.engine.IsFinished());
        char kept[260] = {};
        EXPECT_FALSE(KRegCompatLoadString(key.c_str(), "Path", 0, kept, sizeof kept));
    }
    // Another mode never reads the registry; no folder at all fails.
    ASSERT_TRUE(KRegCompatSaveString(key.c_str(), "Path", 0, answered.c_str(), false));
    Engine plain(0);
    EXPECT_EQ(plain.Init(settings, torrent), 1);
    EXPECT_EQ(plain.folderAsks, 1);
    EXPECT_EQ(plain.engine.GetLastError(), uint32_t(kErrorNoFolder));
}

TEST_F(EngineModesTest, TheDownloadPathTextJoinsTheInstallFolder) {
    const std::string content = Content(40000, 4);
    const struct {
        const char* folder;
        const char* text;
        bool twoFiles;
        int32_t settle;
        const char* path;  // after the test's folder
    } cases[] = {
        // The folder's last component is the text's first: dropped, for a multi-file torrent.
        {"/games/Game", "game\\Data", true, 0, "/games/game\\Data"},
        {"/games/Other", "game\\Data", true, 0, "/games/Other/game\\Data"},
        // A single file compares only when the folder was settled.
        {"/one/Game", "Game", false, 0, "/one/Game/Game"},
        {"/two/Game", "Game", false, -1, "/two/Game"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder + std::string(" + ") + c.text);
        DownloaderSettings settings = BaseSettings(m_folder.Path() + c.folder);
        settings.downloadPathText = c.text;
        settings.settleFolder = c.settle;
        Engine run;
        run.folderAnswer = settings.installFolder;  // the settled folder is the one given
        // The path is a status text: the files stay where the install folder puts them.
        ASSERT_EQ(run.Init(settings, MakeTorrent(c.twoFiles ? "Game" : "one.bin", content, c.twoFiles)), 0);
        EXPECT_EQ(run.engine.DownloadPath(), m_folder.Path() + c.path);
    }
    // Without an install folder: under the program's folder (nothing is stored there: the run
    // fails for its lack of a tracker, after the text is set).
    DownloaderSettings settings = BaseSettings("");
    settings.downloadPathText = "Data";
    TorrentInfo untracked = MakeTorrent("one.bin", content, false);
    untracked.announce.clear();
    Engine run;
    (void)run.Init(settings, untracked);
    // The program's path in its Windows form: the host's root is drive Z.
    std::string program = "Z:" + std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/Data";
    std::replace(program.begin(), program.end(), '/', '\\');
    EXPECT_EQ(run.engine.DownloadPath(), program);
}

// With storage exempt the data goes into files named "0", "1", ... of a chunk each.
TEST_F(EngineModesTest, NumberedFilesCoverTheDownloadInChunks) {
    const std::string content = Content(100000, 5);
    DownloaderSettings settings = BaseSettings(m_folder.Join("chunks"));
    settings.storageExempt = 1;
    settings.preallocateFiles = 1;
    Engine run;
    ASSERT_EQ(run.Init(settings, MakeTorrent("one.bin", content, false, 3 * kPieceLength)), 0);
    const std::vector<std::pair<std::string, uint64_t>> expected = {{"0", 49152}, {"1", 49152}, {"2", 1696}};
    for (const auto& [name, size] : expected) {
        const std::string part = m_folder.Join("chunks/" + name + ".part");
        ASSERT_TRUE(std::filesystem::exists(part)) << name;
        EXPECT_EQ(std::filesystem::file_size(part), size) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(m_folder.Join("chunks/3.part")));
    EXPECT_FALSE(std::filesystem::exists(m_folder.Join("chunks/one.bin.part")));
}

TEST_F(EngineModesTest, TestModeWritesItsLogAroundTheLoop) {
    const std::string content = Content(40000, 6);
    DownloaderSettings settings = BaseSettings(m_folder.Join("one.bin"));
    settings.testMode = 1;
    Engine run;
    ASSERT_EQ(run.Init(settings, MakeTorrent("one.bin", content, false)), 0);
    // Relative log names of channel 1 under the test's folder, not beside the program.
    const std::string base = "Z:" + m_folder.Path();  // the host's root is drive Z
    Log::SetChannelOption(1, Log::kOptionBaseFolder, base.c_str());
    run.stop = 1;  // the loop ends before its first tick
    (void)run.engine.MainLoop();
    Log::SetChannelOption(1, Log::kOptionBaseFolder, 0);
    const std::string log = ReadBytes(m_folder.Join("Logs/downloader-testmode.log"));
    const size_t header = log.find("Downloader Test Mode Log\n");
    EXPECT_NE(header, std::string::npos) << log;
    EXPECT_NE(log.find("Done\n", header), std::string::npos) << log;
}

// The tick on the test's clock: no peer reaching the engine for 300 s raises condition 1 (not in
TEST_F(EngineModesTest, TickChecksOnTheTestsClock) {
    const std::string content = Content(40000, 7);
    BtSession::SetInternetProbe(Offline);
    for (uint32_t mode : {0u, 1u}) {
        SCOPED_TRACE(mode);
        g_now = 5000000;
        g_offline = false;
        DownloaderSettings settings = BaseSettings(m_folder.Join("tick" + std::to_string(mode) + ".bin"));
        Engine run(mode);
        run.engine.SetClock(TestClock);
        ASSERT_EQ(run.Init(settings, MakeTorrent("one.bin", content, false)), 0);
        run.engine.Tick();
        g_now += 299000;
        run.engine.Tick();
        EXPECT_FALSE(run.engine.Conditions().Has(kConditionNoPeerReached));
        g_now += 1000;
        run.engine.Tick();
        EXPECT_EQ(run.engine.Conditions().Has(kConditionNoPeerReached), mode == 0);

        run.httpDirect = 0;
        g_offline = true;
        run.engine.Tick();
        EXPECT_TRUE(run.engine.Conditions().Has(kConditionNoInternet));
        EXPECT_EQ(run.httpDirect, 0);  // the clock stands: no periodic step raised it
        g_offline = false;
        run.engine.Tick();
        EXPECT_FALSE(run.engine.Conditions().Has(kConditionNoInternet));
        EXPECT_EQ(run.httpDirect, 1);

        // A periodic step raises a lowered switch again while the download is not finished.
        run.httpDirect = 0;
        run.engine.Tick();
        EXPECT_EQ(run.httpDirect, 0);
        g_now += settings.statusPeriodMs;
        run.engine.Tick();
        EXPECT_EQ(run.httpDirect, 1);
    }
}

}  // namespace
