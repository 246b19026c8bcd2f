// Streaming installation at start-up: the streaming layer and the download that feeds it, made
// from the files beside the installer, and the layer's progress as the installer shows it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Services/InstallerStatus.h"
#include "Services/ProgressModel.h"
#include "Application/StreamingDownloads.h"
#include "Services/TextUtils.h"
#include "Downloader/Glue/TorrentFile.h"
#include "HXBitTorrent/HXBitTorrent.h"
#include "Support/TempFolder.h"
#include "System/File/File.h"

namespace {

namespace fs = std::filesystem;
using EngineTest::TorrentText;

// Streaming starts when its manifest lies beside the installer, and a torrent beside it becomes
// the download that feeds it; a manifest that cannot be used ends start-up with the reason.
TEST(StreamingDownloads, StreamingAndItsDownloadStartFromTheFilesBesideTheInstaller) {
    TestSupport::TempFolder folder;
    const std::string bootstrap = "Z:" + ToBackslashes(folder.Path()) + "\\";
    char before[File::kAbsolutePathCapacity] = {};
    ASSERT_TRUE(File::GetWorkingDirectory(before, sizeof(before)));
    const auto workingFolder = [] {
        char now[File::kAbsolutePathCapacity] = {};
        return File::GetWorkingDirectory(now, sizeof(now)) ? std::string(now) : std::string();
    };

    EXPECT_EQ(InitStreamingDownloads(bootstrap).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_FALSE(IsStreamingInstall());

    std::ofstream(folder.Join("Installer.mfil")) << "";
    const InstallerStatus refused = InitStreamingDownloads(bootstrap);
    EXPECT_EQ(refused.GetLevel(), InstallerStatus::ERROR);
    EXPECT_EQ(refused.Text(), "Unable to initialize streaming. Please check your Internet connection.");
    EXPECT_FALSE(IsStreamingInstall());
    EXPECT_EQ(workingFolder(), before);

    fs::create_directories(folder.Join("source"));
    std::ofstream(folder.Join("source/game.dat")) << std::string(50000, 'g');
    std::ofstream(folder.Join("Installer.mfil"))
        << "server=local\nlocation=file://" << folder.Join("source") << "/\nfile=game.dat\nsize=50000\nfileversion=1\n";
    std::ofstream(folder.Join("Installer.tor")) << TorrentText("game.dat", 50000);
    ASSERT_EQ(InitStreamingDownloads(bootstrap).GetLevel(), InstallerStatus::SUCCESS);
    EXPECT_TRUE(IsStreamingInstall());
    EXPECT_EQ(workingFolder(), before);
    DOWNLOAD_ITEM* item = GetStreamingDownloadItem();
    ASSERT_NE(item, nullptr);
    const DownloaderSettings settings = item->session->SettingsCopy();
    EXPECT_EQ(settings.streamingMode, 1);
    EXPECT_EQ(settings.usePieceStateFile, 1);
    ShutdownStreamingDownloads();
}

// The layer's counts arrive as low and high words: the complete bytes count both as requested
// and as stored.
TEST(StreamingDownloads, TheStreamingProgressShowsTheCompleteBytesAsRequestedAndStored) {
    static std::string posted;
    SetProgressPosters([](float value, float, const std::string& text) { posted = value < 0 ? text : ""; }, nullptr);
    // 1 GiB + 300 MiB requested, 12.5 MiB of it stored, 850 KiB/s: 12.5 MB / 1.3 GB.
    OnStreamingProgress(0x52c00000u, 0, 0, 0, 13107200u, 0, 870400u);
    EXPECT_EQ(posted, "12.5 MB / 1.3 GB - 850.0 KB/s");
    // 4 GiB requested (its high word), 4 GiB + 1 MiB complete, nothing more stored.
    OnStreamingProgress(0, 1, 0x00100000u, 1, 0, 0, 100);
    EXPECT_EQ(posted, "4.0 GB / 8.0 GB - 100 B/s");
    SetProgressPosters(nullptr, nullptr);
}

}  // namespace
