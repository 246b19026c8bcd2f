// Where an engine's own log files go when nothing set the downloader log's folder: below the
// program's folder in "Logs/", never in the folder the program was started from nor among the
// program's own files.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Downloader/Engine/EngineRun.h"
#include "Glue/DownloaderLog.h"
#include "Support/TempFolder.h"
#include "System/URL/HttpServers.h"
#include "System/Log/Log.h"

namespace {

// A 40,000-byte file makes three pieces of this length: 16384, 16384 and 7232 bytes.
constexpr int64_t kPieceLength = 16384;

// The digests are raw bytes and may hold zeros, so the text is built as a std::string and read
// with its explicit size. Three pieces give a 60-byte "pieces" value, 20 bytes each.
TorrentInfo OneFileTorrent(const std::string& content) {
    const std::string hashes = StorageTest::PieceHashes(content, size_t(kPieceLength));
    const std::string text = "d8:announce27:http://127.0.0.1:9/announce4:infod6:lengthi" +
                             std::to_string(content.size()) + "e4:name7:one.bin12:piece lengthi" +
                             std::to_string(kPieceLength) + "e6:pieces" + std::to_string(hashes.size()) + ":" +
                             hashes + "ee";
    TorrentInfo torrent;
    EXPECT_TRUE(TorrentInfo::Read(text.data(), text.size(), torrent));
    return torrent;
}

// Lists one level only, without entering subfolders, and in no particular order.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

}  // namespace

TEST(EngineLogFolder, AnEngineRunFromAFreshFolderLeavesNothingThereNorBesideTheProgram) {
    // Logging is on and its folder unset, as before the facade reads the settings.
    ASSERT_EQ(DownloaderLog::Instance().GetDirectory(), "Logs/");
    ASSERT_TRUE(DownloaderLog::Instance().IsEnabled());
    TestSupport::TempFolder program;
    TestSupport::TempFolder started;
    TestSupport::TempFolder downloads;
    // The current folder belongs to the whole process, so it is kept here and put back before the
    // checks.
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(started.Path());
    // The base folder of channel 0 stands in for the program's own folder, so a relative "Logs/"
    // ends up in a temporary folder.
    Log::SetChannelOption(0, Log::kOptionBaseFolder, (program.Path() + "/").c_str());
    {
        // The inner scope ends the run, and with it the engine, before the log is flushed and the
        // folders are listed.
        EngineTest::EngineRun run;
        DownloaderSettings settings;
        settings.installFolder = downloads.Path();
        settings.settleFolder = 0;
        settings.listenPort = uint32_t(TestSupport::FreeLoopbackPort());
        settings.firstPort = settings.lastPort = 0;
        // EXPECT rather than ASSERT: a failure must still reach the lines below that restore the
        // base folder and the current folder.
        EXPECT_EQ(run.Init(settings, OneFileTorrent(StorageTest::Content(40000, 5))), 0);
        run.engine.PeerLog("a line of the peer log");
    }
    Log::Flush(0);
    Log::SetChannelOption(0, Log::kOptionBaseFolder, static_cast<const char*>(nullptr));
    std::filesystem::current_path(previous);

    EXPECT_TRUE(Entries(started.Path()).empty()) << "the folder it was started from";
    EXPECT_EQ(Entries(program.Path()), std::vector<std::string>{"Logs"}) << "the program's folder";
    bool peerLog = false;
    // With an error code a missing "Logs" gives an empty walk instead of an exception, so the test
    // fails on the expectation below.
    std::error_code none;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(program.Join("Logs"), none)) {
        peerLog = peerLog || entry.path().filename() == "peer.log";
    }
    EXPECT_TRUE(peerLog) << "the peer log is kept under Logs/";
}
