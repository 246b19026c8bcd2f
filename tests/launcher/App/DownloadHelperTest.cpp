// The update runner's download helper against nginx: the file arrives whole, "not modified"
// keeps the file that is there, failures and cancels leave no file behind.
#include <gtest/gtest.h>

#include <fstream>

#include "App/DownloadHelper.h"
#include "App/Helpers.h"
#include "App/Play.h"
#include "LauncherFixture.h"
#include "System/URL/UrlServerFixture.h"

namespace {

// The callbacks are plain functions without a context argument, so the last report is kept in
// globals.
uint64_t g_lastDone = 0;
uint64_t g_lastTotal = 0;
void RecordProgress(uint64_t done, uint64_t total) {
    g_lastDone = done;
    g_lastTotal = total;
}
bool CancelAtOnce() {
    return true;
}

class DownloadHelper : public TestSupport::UrlServerTest {
protected:
    // The callbacks outlive a test, so they are cleared here to keep one test's progress or cancel
    // function out of the next.
    void TearDown() override { AutoUpdate::SetDownloadCallbacks(nullptr, nullptr); }
};

}  // namespace

TEST_F(DownloadHelper, TheFileArrivesWholeAndNotModifiedKeepsIt) {
    // StartNginx has already recorded the skip or failure, but that ends only the helper, so the
    // test has to return by itself.
    if (!StartNginx())
        return;
    const std::string content = MakeFile("update.tnk", 300000);
    const std::string target = folder().Join("update.tnk");
    AutoUpdate::SetDownloadCallbacks(&RecordProgress, nullptr);
    // The stamp goes both ways: empty, it asks for the file without a condition, and the call
    // fills it with the answer's Last-Modified for the next request.
    char stamp[1024] = {};
    ASSERT_TRUE(
        AutoUpdate::DownloadURL(nginx().Url("/update.tnk").c_str(), target.c_str(), false, stamp, sizeof(stamp)));
    EXPECT_EQ(Launcher::ReadTextFile(target), content);
    EXPECT_EQ(g_lastDone, content.size());
    EXPECT_EQ(g_lastTotal, content.size());
    ASSERT_NE(stamp[0], 0) << "the answer's Last-Modified";

    // Other content than the server's shows whether the file is touched. The stamp sent back
    // matches the unchanged file on the server, so the call succeeds without writing.
    std::ofstream(target, std::ios::binary) << "the copy the launcher has";
    const std::string sent = stamp;
    EXPECT_TRUE(
        AutoUpdate::DownloadURL(nginx().Url("/update.tnk").c_str(), target.c_str(), false, stamp, sizeof(stamp)));
    EXPECT_EQ(Launcher::ReadTextFile(target), "the copy the launcher has") << "not modified: the file stays";
    EXPECT_EQ(std::string(stamp), sent);

    // With neither a target path nor a stamp buffer the call can still succeed.
    EXPECT_TRUE(AutoUpdate::DownloadURL(nginx().Url("/update.tnk").c_str(), nullptr, true, nullptr, 0));
}

TEST_F(DownloadHelper, FailuresAndCancelsLeaveNoFileBehind) {
    if (!StartNginx())
        return;
    // The cancelled row needs a file that exists, so that its failure comes from the cancel and
    // not from a missing file.
    MakeFile("big.tnk", 2000000);
    struct Row {
        const char* label;
        std::string path;
        bool cancel;
    };
    const Row rows[] = {{"missing on the server", "/gone/x.tnk", false},
                        {"forbidden", "/forbidden/x.tnk", false},
                        {"cancelled", "/big.tnk", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Set anew for each row, so only the last one cancels.
        AutoUpdate::SetDownloadCallbacks(nullptr, row.cancel ? &CancelAtOnce : nullptr);
        const std::string target = folder().Join("x.tnk");
        EXPECT_FALSE(AutoUpdate::DownloadURL(nginx().Url(row.path).c_str(), target.c_str(), false, nullptr, 0));
        EXPECT_FALSE(File::IsFile(target.c_str()));
        // The name with ".download" is checked as well, so a partial file left beside the target
        // fails the test.
        EXPECT_FALSE(File::IsFile((target + ".download").c_str()));
    }
}

TEST(PlayPaths, TheBackgroundDownloaderIsFoundBesideTheLauncherWhateverItsName) {
    // The two calls below seed paths that the launcher keeps globally, so the state is reset
    // before them and again at the end.
    LauncherTests::ResetLauncherState();
    (void)Launcher::GetGameDirectory("/games/Kelmspire II/");
    (void)Launcher::GetLauncherPath("/games/Kelmspire II/Kelmspire II.exe");
    const Launcher::PlayPaths paths = Launcher::PreparePlayPaths();
    EXPECT_EQ(paths.launcher, "/games/Kelmspire II/Kelmspire II.exe");
    EXPECT_EQ(paths.backgroundDownloader, "/games/Kelmspire II/BackgroundDownloader.exe");
    EXPECT_EQ(paths.gameBinary, "");
    LauncherTests::ResetLauncherState();
}
