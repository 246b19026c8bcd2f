// The tests' patch server answers the launcher's own version report (posted by the update
// check's PostVersionReport) by the versions it reports, and serves the update files, nothing
// outside their folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Downloader/BitTorrent/StorageFixture.h"
#include "Support/TempFolder.h"
#include "System/URL/HttpServers.h"
#include "Update/UpdateCheck.h"

namespace {

using Version::ComponentRecord;
using Version::StringToCode;

// Each test runs against its own server process, which SetUp starts on a port read back from a
// file. The update offered, the folder of files and the kind of answer stand in one JSON file that
// Configure rewrites. Reports go through the launcher's PostVersionReport, and plain downloads go
// through curl. SetUp must write the configuration before the start, because its path is one of
// the script's arguments.
class PatchServerTest : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder.Join("files"));
        StorageTest::WriteBytes(folder.Join("files/patch-1.0.1.0.tnk"), "the update's archive");
        // This lies beside "files", the folder named in the configuration, so one ".." out of that
        // folder would reach it.
        StorageTest::WriteBytes(folder.Join("secret.txt"), "not served");
        Configure("normal");
        std::string error;
        const std::string portFile = folder.Join("patch.port");
        // python3 is part of every machine the tests run on: no skip.
        ASSERT_TRUE(
            TestSupport::StartPortFileScript(server, {HX_PATCH_SERVER, portFile, Config()}, portFile, port, error))
            << error;
    }

    std::string Config() const { return folder.Join("patch.json"); }
    // Rewrites the whole file; just the answer varies. The stream is a temporary that closes at
    // the end of the statement, so the text is complete before the next report is sent.
    void Configure(const std::string& answer) const {
        std::ofstream(Config()) << R"({"updates": [{"program": "K2", "component": "Game", "from": "1.0.0.0",
            "to": "1.0.1.0", "url": "http://127.0.0.1/update/km2/patch-1.0.1.0.tnk",
            "localPath": "Updates/patch-1.0.1.0.tnk", "md5": "0"}], "files": ")"
                                << folder.Join("files") << R"(", "answer": ")" << answer << R"("})";
    }
    static Launcher::InstalledComponents Installed(const char* gameVersion) {
        // Only Game has an update configured. Tool is reported as well, so a single reply shows
        // that components are matched by name.
        return {ComponentRecord(StringToCode("K2"), StringToCode("Game"), "KM2.exe", gameVersion),
                ComponentRecord(StringToCode("K2"), StringToCode("Tool"), "Tools.exe", "2.0.0.0")};
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    TestSupport::TempFolder folder;
    // Declared after the folder and so destroyed before it: the server goes before the files it
    // uses.
    TestSupport::ChildProcess server;
    int port = 0;
};

TEST_F(PatchServerTest, AnswersTheUpdateOfTheReportedVersionOnly) {
    Launcher::ReplyMap replies;
    ASSERT_TRUE(Launcher::PostVersionReport(Url("/patch"), "K2", Installed("1.0.0.0"), replies));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Version::CodeToString(replies.begin()->first.GetComponent()), "Game");
    // The configured url, localPath, md5 and "to" version, joined by semicolons in that order.
    EXPECT_EQ(replies.begin()->second,
              "http://127.0.0.1/update/km2/patch-1.0.1.0.tnk;Updates/patch-1.0.1.0.tnk;0;1.0.1.0");

    replies.clear();
    ASSERT_TRUE(Launcher::PostVersionReport(Url("/patch"), "K2", Installed("1.0.1.0"), replies));
    EXPECT_TRUE(replies.empty()) << "nothing more once the update is installed";
}

TEST_F(PatchServerTest, ItsBrokenAnswersAreFailuresOfTheCheck) {
    for (const char* answer : {"garbage", "error", "close"}) {
        SCOPED_TRACE(answer);
        Configure(answer);
        Launcher::ReplyMap replies;
        EXPECT_FALSE(Launcher::PostVersionReport(Url("/patch"), "K2", Installed("1.0.0.0"), replies));
    }
}

TEST_F(PatchServerTest, ServesTheUpdateFilesAndNothingBesideThem) {
    const struct {
        const char* path;
        const char* body;  // null: 404
    } rows[] = {
        {"/update/km2/patch-1.0.1.0.tnk", "the update's archive"},
        {"/update/km2/missing.tnk", nullptr},
        {"/update/km2/../secret.txt", nullptr},
        {"/update/km2/%2e%2e/secret.txt", nullptr},
        {"/secret.txt", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const std::string out = folder.Join("got");
        // Without this, a body fetched for an earlier row could pass for this one's.
        std::remove(out.c_str());
        // --path-as-is stops curl from resolving "../" itself before sending, and -f turns an HTTP
        // error such as 404 into a non-zero exit status.
        const int status = std::system(("curl -sf --path-as-is -o '" + out + "' '" + Url(row.path) + "'").c_str());
        if (row.body) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(StorageTest::ReadBytes(out), row.body);
        } else {
            EXPECT_NE(status, 0);
        }
    }
}

}  // namespace
