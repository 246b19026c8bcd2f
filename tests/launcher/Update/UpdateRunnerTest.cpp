// The update runner's own steps: fetching an update file against nginx with its MD5, the
// pre-patch script of a signed update archive (and nothing of an unsigned one), what the extract
// pass reads from a torrent or a response trailer, and the updater's command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "LauncherFixture.h"
#include "PatchServer.h"
#include "Platform/Shell/Shell.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/PeakMemory.h"
#include "System/Hash/Hash.h"
#include "System/URL/HttpServers.h"
#include "Update/UpdateRunner.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/TnkTestArchive.h"
#include "packages/tarnok/TnkTestWriter.h"

namespace {

using LauncherTests::LauncherTest;

// Takes the update runner through its steps on real files: fetching an update, running the script
// inside it, extracting the torrent, reading the payload's size and name, and building the
// updater's command line. Helpers build archives, signed with a test key or not, and put them
// behind nginx or into the game's "Updates" folder; the tests then check the result, the files
// left on disk and the log. Tests that sign call RequireSigner first. A missing openssl or nginx
// lets a test end early on a developer's machine but fails it under CI.
std::string Md5HexOf(const uint8_t (&digest)[Hash::kMD5DigestSize]) {
    static const char kHex[] = "0123456789ABCDEF";  // upper case: the compare ignores case
    std::string text;
    for (uint8_t byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

// For bytes held in memory. The large-file test hashes in pieces and hands its digest to Md5HexOf.
std::string Md5Hex(const std::string& bytes) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5(bytes.size(), bytes.data(), digest);
    return Md5HexOf(digest);
}

// An update archive of the members, signed with the test key over the tag; unsigned with none.
void MakeUpdateArchive(const std::string& path, const std::map<std::string, std::string>& members, const char* tag) {
    (void)File::Delete(path.c_str());  // the archive is made anew
    // A failed ASSERT leaves only this helper. The test is marked as failed but its caller goes
    // on.
    ASSERT_TRUE(VersionFixtures::MakeArchive(path, members));
    if (!tag)
        return;
    // The signature is made over the finished archive and appended, so the file is the archive
    // followed by the block. Tests damage the block by cutting or changing bytes at the end of the
    // file.
    const std::string bytes = VersionFixtures::ReadFile(path);
    TnkTest::Bytes block;
    ASSERT_TRUE(TnkTest::StrongSignatureBlock(TnkTest::Bytes(bytes.begin(), bytes.end()), tag, &block));
    VersionFixtures::WriteFile(path, bytes + std::string(block.begin(), block.end()));
}

// The caller must return when this is false, since none of its signed archives could be made.
bool RequireSigner() {
    if (TnkTest::CanSign())
        return true;
    if (VersionFixtures::UnderCI())
        ADD_FAILURE() << "openssl is missing";
    else
        GTEST_LOG_(INFO) << "openssl is missing";
    return false;
}

// The context is the vector that collects the lines. A line is stored before it is judged, so
// "stop here" is in the list although the false it returns ends the script.
bool RecordLine(const std::string&, const std::string& line, const std::string&, void* context) {
    auto* lines = static_cast<std::vector<std::string>*>(context);
    lines->push_back(line);
    return line != "stop here";
}

// Fills just the fields that the command line and the split read; the others keep their defaults.
UpdateRecord Record(const char* product, const char* localPath, const char* payloadPath) {
    UpdateRecord update;
    update.product = product;
    update.localPath = localPath;
    update.payloadPath = payloadPath;
    return update;
}

class UpdateRunnerTest : public LauncherTest {};

}  // namespace

// The update file lands in a staging file and replaces the old one only once the reply's MD5 and
// the strong signature have passed; whatever fails leaves the old file as it was.
TEST_F(UpdateRunnerTest, AnUpdateFileReplacesTheOldOneOnlyOnceItsDigestAndSignaturePass) {
    if (!RequireSigner())
        return;
    TestSupport::NginxServer nginx;
    std::string error;
    if (!nginx.Start(m_root.Join("nginx"), false, error)) {
        if (VersionFixtures::UnderCI())
            FAIL() << error;
        GTEST_SKIP() << error;
    }
    MakeUpdateArchive(nginx.Files() + "/update.tnk", {{"prepatch.lst", "extract a.torrent\r\n"}}, "ARCHIVE");
    MakeUpdateArchive(nginx.Files() + "/unsigned.tnk", {{"prepatch.lst", "extract a.torrent\r\n"}}, nullptr);
    const std::string served = VersionFixtures::ReadFile(nginx.Files() + "/update.tnk");
    // The 130 bytes come off the end, which is where the signature block lies. Its row names the
    // MD5 of the shortened file, so the digest passes and the signature check has to refuse it.
    // The other altered archives are set up in the same way.
    VersionFixtures::WriteFile(nginx.Files() + "/cut.tnk", served.substr(0, served.size() - 130));
    VersionFixtures::WriteFile(nginx.Files() + "/text.tnk", "not an archive");
    // The signed archive with someone else's bytes before or behind it: a script padded to the
    // archive's 512-byte step, the same script as user data, a script behind the block.
    const std::string script = "#!/bin/sh\necho the leading text ran\nexit 0\n";
    const TnkTest::Bytes withUserData = TnkTest::WithUserData(TnkTest::Bytes(served.begin(), served.end()),
                                                              TnkTest::Bytes(script.begin(), script.end()));
    // The script has 43 bytes, so 469 line feeds fill it up to 512 and the archive begins on a
    // 512-byte step, where a search for its header can find it. The signed bytes are unchanged in
    // all three files; only what surrounds them differs.
    const std::map<std::string, std::string> carriers = {
        {"/behind-a-script.tnk", script + std::string(512 - script.size(), '\n') + served},
        {"/behind-user-data.tnk", std::string(withUserData.begin(), withUserData.end())},
        {"/with-a-script-behind.tnk", served + "\n" + script},
    };
    for (const auto& [path, bytes] : carriers)
        VersionFixtures::WriteFile(nginx.Files() + path, bytes);
    const std::string unsignedBytes = VersionFixtures::ReadFile(nginx.Files() + "/unsigned.tnk");
    // The first row names this text's MD5 and an address the server does not have, so it can
    // succeed only if nothing is requested.
    const std::string old = "the first version's update archive";
    struct Row {
        const char* name;
        std::string path;  // on the server
        std::string md5;
        int result;
        std::string kept;  // the file afterwards
        bool damaged;      // it came, but is not the update (not a network's fault)
    } rows[] = {
        {"present and valid is not fetched", "/gone/update.tnk", Md5Hex(old), UpdateRunner::kFetchAlreadyPresent, old, false},
        {"fetched and checked", "/update.tnk", Md5Hex(served), UpdateRunner::kFetchDownloaded, served, false},
        {"md5 \"0\" is no digest", "/update.tnk", "0", UpdateRunner::kFetchFailed, old, true},
        {"an empty md5 is no digest", "/update.tnk", "", UpdateRunner::kFetchFailed, old, true},
        {"31 digits are no digest", "/update.tnk", Md5Hex(served).substr(1), UpdateRunner::kFetchFailed, old, true},
        {"md5 mismatch", "/update.tnk", Md5Hex("another file"), UpdateRunner::kFetchFailed, old, true},
        {"missing on the server", "/gone/update.tnk", Md5Hex(served), UpdateRunner::kFetchFailed, old, false},
        {"unsigned archive", "/unsigned.tnk", Md5Hex(unsignedBytes), UpdateRunner::kFetchFailed, old, true},
        {"signature block cut off", "/cut.tnk", Md5Hex(served.substr(0, served.size() - 130)),
         UpdateRunner::kFetchFailed, old, true},
        {"not an archive", "/text.tnk", Md5Hex("not an archive"), UpdateRunner::kFetchFailed, old, true},
        {"a script in front at the archive's step", "/behind-a-script.tnk", Md5Hex(carriers.at("/behind-a-script.tnk")),
         UpdateRunner::kFetchFailed, old, true},
        {"user data in front", "/behind-user-data.tnk", Md5Hex(carriers.at("/behind-user-data.tnk")),
         UpdateRunner::kFetchFailed, old, true},
        {"a script behind the signature block", "/with-a-script-behind.tnk",
         Md5Hex(carriers.at("/with-a-script-behind.tnk")), UpdateRunner::kFetchFailed, old, true},
    };
    const std::string local = Game("Updates/update.tnk");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from the old file, so a download that succeeded in one row cannot pass
        // for the kept file of the next.
        LauncherTests::WriteMachineFile(local, old);
        UpdateRecord update;
        update.url = nginx.Url(row.path);
        update.md5 = row.md5;
        update.localPath = "Updates/update.tnk";
        // Starts as the opposite of what is expected, so the call has to set it in every row, to
        // false as well as to true.
        bool damaged = !row.damaged;
        EXPECT_EQ(UpdateRunner::FetchUpdateFile(update, &damaged), row.result);
        EXPECT_EQ(damaged, row.damaged);
        EXPECT_TRUE(Launcher::ReadTextFile(local) == row.kept);
        // The new bytes are gathered beside the target under these two names. Both must be gone
        // after a refusal as well as after a success.
        EXPECT_FALSE(File::IsFile((local + ".staged").c_str())) << "no staging file stays";
        EXPECT_FALSE(File::IsFile((local + ".staged.download").c_str()));
    }
    (void)File::Delete(local.c_str());
    // With no earlier file in place, a refused download could show itself as a new file. The call
    // also leaves out the optional damaged result.
    UpdateRecord fresh;
    fresh.url = nginx.Url("/unsigned.tnk");
    fresh.md5 = Md5Hex(unsignedBytes);
    fresh.localPath = "Updates/update.tnk";
    EXPECT_EQ(UpdateRunner::FetchUpdateFile(fresh), UpdateRunner::kFetchFailed);
    EXPECT_FALSE(File::IsFile(local.c_str())) << "a refused file is not made";
}

// A large update's body: fetched from nginx, its MD5 is taken as it is written, and found present
// later, the file is hashed in pieces; neither holds the body in memory.
TEST_F(UpdateRunnerTest, TheDigestOfALargeUpdateIsTakenWithoutHoldingItInMemory) {
    TestSupport::NginxServer nginx;
    std::string error;
    if (!nginx.Start(m_root.Join("nginx"), false, error)) {
        if (VersionFixtures::UnderCI())
            FAIL() << error;
        GTEST_SKIP() << error;
    }
    constexpr uint64_t kBody = 64 << 20;
    // The body has 67,108,864 bytes and the limit is 8,388,608, an eighth of it, so a copy of the
    // body in memory would go far past the limit.
    constexpr uint64_t kMemoryLimit = 8 << 20;
    // Sparse files: the test's disk holds only what the launcher writes.
    VersionFixtures::WriteFile(nginx.Files() + "/large.tnk", "");
    std::filesystem::resize_file(nginx.Files() + "/large.tnk", kBody);
    Hash::MD5Context md5;
    Hash::MD5Init(&md5);
    // The file grown by resize_file reads as zeros, so its digest can be taken from one buffer of
    // 1 MiB fed in 64 times, without the test holding the body either.
    const std::vector<uint8_t> zeros(1 << 20, 0);
    for (uint64_t done = 0; done < kBody; done += zeros.size())
        Hash::MD5Update(&md5, zeros.data(), zeros.size());
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5Final(&md5, digest);
    UpdateRecord update;
    update.url = nginx.Url("/large.tnk");
    update.localPath = "Updates/large.tnk";
    update.md5 = Md5HexOf(digest);
    {
        // Lives in a block of its own so that it watches this one call; the digest has been
        // computed before it starts.
        TestSupport::PeakMemory watch;
        // The digest matches; the body is no archive, so it is refused after.
        EXPECT_EQ(UpdateRunner::FetchUpdateFile(update), UpdateRunner::kFetchFailed);
        EXPECT_LT(watch.Peak(), kMemoryLimit) << "while downloaded";
    }
    // The message tells the two refusals apart: the digest matched and the fetch failed at the
    // signature.
    EXPECT_NE(LogText().find("'Updates/large.tnk' is not an archive signed by the publisher"), std::string::npos)
        << LogText();
    const std::string present = Game("Updates/large.tnk");
    VersionFixtures::WriteFile(present, "");
    // The same length of zeros gives the same MD5, so the file counts as the update without a
    // download.
    std::filesystem::resize_file(present, kBody);
    {
        TestSupport::PeakMemory watch;
        EXPECT_EQ(UpdateRunner::FetchUpdateFile(update), UpdateRunner::kFetchAlreadyPresent);
        EXPECT_LT(watch.Peak(), kMemoryLimit) << "while found present";
    }
}

// A hostile patch server names other places than an update's as where an update goes (the game's
// programs and libraries, the launcher's own files, scripts anywhere, the "Updates" folder with
// another extension, a folder below it, another spelling of it), with a
// publisher-signed archive and its real MD5 or with "0": each is refused before anything is
// fetched and every such file stays as it was, the downloader program that the next update runs
// included; the genuine update of the same server is still fetched.
TEST_F(UpdateRunnerTest, AHostilePatchReplyReplacesNoProgramAndNoLauncherFile) {
    if (!RequireSigner())
        return;
    TestSupport::NginxServer nginx;
    LauncherTests::PatchServer server;
    std::string error;
    (void)File::CreateDirectoryPath(m_root.Join("patch").c_str(), true);
    // The patch server names the update and nginx serves the file. If nginx does not start, the
    // patch server is not tried and the error is nginx's.
    if (!nginx.Start(m_root.Join("nginx"), false, error) || !server.Start(m_root.Join("patch"), error)) {
        if (VersionFixtures::UnderCI())
            FAIL() << error;
        GTEST_SKIP() << error;
    }
    VersionFixtures::WriteFile(Game("Support/realmlist.stf"), server.RealmList());
    // The check drops records for components it did not report, so frFR has to be installed for
    // the replies below to count.
    VersionFixtures::WriteFile(Game("Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml"),
                               VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    // These two files exist with known text, so a replacement would show as changed contents. Most
    // of the other places start empty, and there a new file would show it.
    LauncherTests::WriteMachineFile(Game("Support/HalvorixDownloader.exe"), "the genuine downloader");
    LauncherTests::WriteMachineFile(Game("Mods/Core.KM2Mod/Backup.TNK"), "the launcher's backup archive");
    MakeUpdateArchive(nginx.Files() + "/update.tnk", {{"prepatch.lst", "extract a.torrent\r\n"}}, "ARCHIVE");
    const std::string served = VersionFixtures::ReadFile(nginx.Files() + "/update.tnk");
    const std::string md5 = Md5Hex(served);
    // Goes the whole way from the server's answer through the check to the fetch, so a row passes
    // through the same checks as a real reply. The resets make the launcher ask again instead of
    // using the last row's answer. The -1 marks a reply that did not yield exactly one update.
    auto reply = [&](const std::string& localPath, const std::string& digest) {
        server.SetRules("=== *\n<v><record program=\"K2\" component=\"frFR\">" + nginx.Url("/update.tnk") + ";" +
                        localPath + ";" + digest + ";1.0.0.3</record></v>\n");
        Launcher::ResetUpdateCheck();
        Launcher::ResetUpdateRounds();
        std::vector<UpdateRecord> updates;
        EXPECT_TRUE(Launcher::CheckForUpdates(updates));
        return updates.size() == 1 ? UpdateRunner::FetchUpdateFile(updates[0]) : -1;
    };
    // The path sent and the file watched differ where a spelling leads to the same place:
    // "./SkinLauncher.tnk" is checked at SkinLauncher.tnk, and the downloader's name in capitals
    // with ". ." behind it at the downloader itself. "Updates/update.tnk" with "0" names an
    // allowed place, and there it is the missing digest that refuses it.
    const struct {
        const char* localPath;
        std::string md5;
        const char* file;  // the game file it would replace
    } rows[] = {
        {"Support/HalvorixDownloader.exe", "0", "Support/HalvorixDownloader.exe"},
        {"Support/HalvorixDownloader.exe", md5, "Support/HalvorixDownloader.exe"},
        {"Support\\HALVORIXDOWNLOADER.EXE. .", md5, "Support/HalvorixDownloader.exe"},
        {"Support/Halvorix.dll", md5, "Support/Halvorix.dll"},
        {"Support/Setup.bat", md5, "Support/Setup.bat"},
        {"Mods/Core.KM2Mod/Backup.TNK", md5, "Mods/Core.KM2Mod/Backup.TNK"},
        {"SkinLauncher.tnk", md5, "SkinLauncher.tnk"},
        {"Support/driverinfo.txt", md5, "Support/driverinfo.txt"},
        {"Logs/Updates.log", md5, "Logs/Updates.log"},
        {"./SkinLauncher.tnk", md5, "SkinLauncher.tnk"},
        {"Support//driverinfo.txt", md5, "Support/driverinfo.txt"},
        {"Mods\\Core.KM2Mod\\.\\Backup.TNK", md5, "Mods/Core.KM2Mod/Backup.TNK"},
        {"Logs/./Updates.log", md5, "Logs/Updates.log"},
        {"Updates/update.tnk", "0", "Updates/update.tnk"},
        {"Kelmspire II.js", md5, "Kelmspire II.js"},
        {"Support/Launcher.vbs", md5, "Support/Launcher.vbs"},
        {"update.tnk", md5, "update.tnk"},
        {"Support/update.tnk", md5, "Support/update.tnk"},
        {"Updates/u2.js", md5, "Updates/u2.js"},
        {"Updates/Halvorix Updater.exe", md5, "Updates/Halvorix Updater.exe"},
        {"Updates/sub/update.tnk", md5, "Updates/sub/update.tnk"},
        {"Updates./update.tnk", md5, "Updates./update.tnk"},
        {"./Updates/update.tnk", md5, "Updates/update.tnk"},
        {"Updates/update.tnk.", md5, "Updates/update.tnk."},
        {"Updates/.tnk", md5, "Updates/.tnk"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.localPath);
        const std::string file = Game(row.file);
        // A file that was not there must still not be there afterwards; one that was must keep its
        // text.
        const bool existed = File::IsFile(file.c_str());
        const std::string before = existed ? Launcher::ReadTextFile(file) : std::string();
        // The log grows through the test. Searching from this position keeps an earlier row's
        // refusal from counting for this one.
        const size_t logged = LogText().size();
        EXPECT_EQ(reply(row.localPath, row.md5), UpdateRunner::kFetchFailed);
        EXPECT_EQ(File::IsFile(file.c_str()), existed);
        EXPECT_TRUE(Launcher::ReadTextFile(file) == before);
        EXPECT_NE(LogText().find("it is refused", logged), std::string::npos);
    }
    // The same archive and MD5 as in the refused rows, so there it was the path that decided.
    EXPECT_EQ(reply("Updates/update.tnk", md5), UpdateRunner::kFetchDownloaded);
    EXPECT_TRUE(Launcher::ReadTextFile(Game("Updates/update.tnk")) == served);
    // Capitals and the backslash do not matter for the folder or the extension, and the file name
    // is free, whereas "./" in front or a folder below "Updates" was refused above.
    EXPECT_EQ(reply("updates\\KM2-frFR_1.0.0.3.TNK", md5), UpdateRunner::kFetchDownloaded);
}

TEST_F(UpdateRunnerTest, OnlyAnArchiveSignedForUpdatesRunsItsScript) {
    if (!RequireSigner())
        return;
    // The lines end in CR LF, which must not show up in what the callback receives.
    const std::map<std::string, std::string> members{
        {"prepatch.lst", "extract a.torrent\r\nDownload a.torrent\r\nstop here\r\nnever reached\r\ncut off"}};
    struct Row {
        const char* name;
        const char* tag;
        bool result;
        // The signed row is false as well, because the callback stops the script. The lines tell
        // the cases apart: three were handed over there, and none from an archive that was not
        // accepted.
        std::vector<std::string> lines;
    } rows[] = {
        {"signed for updates", "ARCHIVE", false, {"extract a.torrent", "Download a.torrent", "stop here"}},
        {"unsigned", nullptr, false, {}},
        {"signed with another tag", "MEDIUM", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeUpdateArchive(Game("Updates/u.tnk"), members, row.tag);
        std::vector<std::string> lines;
        EXPECT_EQ(UpdateRunner::RunPrepatchScript("Updates/u.tnk", &RecordLine, &lines), row.result);
        EXPECT_EQ(lines, row.lines);
    }
    // A signed archive whose signature block is cut off halfway, or has one byte changed, or with
    // other bytes in front of it at the archive's step or behind its block.
    MakeUpdateArchive(Game("Updates/u.tnk"), members, "ARCHIVE");
    const std::string signedBytes = VersionFixtures::ReadFile(Game("Updates/u.tnk"));
    std::string altered = signedBytes;
    // Ten bytes before the end lies inside the signature block. Flipping one bit leaves the length
    // and the archive itself as they were.
    altered[altered.size() - 10] = char(altered[altered.size() - 10] ^ 0x01);
    // The script line has 10 bytes and the 502 line feeds bring it to 512, so the third archive
    // starts on its step. The last one has a single byte too many behind the block.
    for (const std::string& damaged : {signedBytes.substr(0, signedBytes.size() - 130), altered,
                                       "#!/bin/sh\n" + std::string(502, '\n') + signedBytes, signedBytes + "\n"}) {
        VersionFixtures::WriteFile(Game("Updates/u.tnk"), damaged);
        std::vector<std::string> lines;
        EXPECT_FALSE(UpdateRunner::RunPrepatchScript("Updates/u.tnk", &RecordLine, &lines));
        EXPECT_TRUE(lines.empty());
    }
    // Here the callback accepts every line, and this is the case in which the call returns true.
    MakeUpdateArchive(Game("Updates/u.tnk"), {{"prepatch.lst", "a\r\nb\r\n"}}, "ARCHIVE");
    std::vector<std::string> lines;
    EXPECT_TRUE(UpdateRunner::RunPrepatchScript("Updates/u.tnk", &RecordLine, &lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
    // The message comes from the signed row at the start and quotes the line at which the callback
    // returned false.
    EXPECT_NE(LogText().find("Failed while patching.  Command was 'stop here'."), std::string::npos);
}

TEST_F(UpdateRunnerTest, TheExtractPassReadsTheTorrentAndWritesItIntoTheGameFolder) {
    if (!RequireSigner())
        return;
    LauncherTests::WriteMachineFile(Game("Support/HalvorixDownloader.exe"), "program");
    // A torrent that lists its files: the size is the number between "i" and "e", and the payload
    // is the name "Updates" joined with the path "patch.tnk". The five closing letters end the
    // path list, the file, the file list, the info part and the whole.
    const std::string torrent = "d4:infod6:lengthi1234567e4:name7:Updates5:filesld4:pathl9:patch.tnkeeeee";
    MakeUpdateArchive(Game("Updates/u.tnk"),
                      {{"prepatch.lst", "extract Updates/a.torrent\r\n"}, {"Updates/a.torrent", torrent}}, "ARCHIVE");
    uint64_t size = 0;
    std::string payload;
    ASSERT_TRUE(UpdateRunner::ExtractDownloader("Updates/u.tnk", size, payload));
    EXPECT_EQ(size, 1234567u);
    EXPECT_EQ(payload, Launcher::CombinePath("Updates", "patch.tnk"));
    // Besides being read for the size and the name, the torrent is written under the path that the
    // script line gives, byte for byte.
    EXPECT_EQ(Launcher::ReadTextFile(Game("Updates/a.torrent")), torrent);

    // The script and its line are as before but the torrent and the signature are left out.
    MakeUpdateArchive(Game("Updates/u.tnk"), {{"prepatch.lst", "extract Updates/a.torrent\r\n"}}, nullptr);
    EXPECT_FALSE(UpdateRunner::ExtractDownloader("Updates/u.tnk", size, payload)) << "unsigned: a failure";
}

TEST(UpdateRunnerPayload, TorrentsAndResponseTrailersNameTheSizeAndThePayload) {
    const std::string response = "d4:infod6:lengthi42e4:pathl8:p.tnk.xxeee";
    // Builds a file that ends in a trailer: the payload, the description, the marker "PSER" and a
    // signed distance of four bytes. The distance counts from the marker to the start of the
    // description and is negative. The response has 40 bytes, so -40 leads from the marker at
    // offset 53 back to offset 13, just behind "payload bytes".
    auto trailer = [](const std::string& body, int32_t back) {
        std::string bytes = "payload bytes" + body + "PSER";
        // The lowest byte goes first: -40 is stored as D8 FF FF FF.
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(char(uint32_t(back) >> shift));
        return bytes;
    };
    struct Row {
        const char* name;
        std::string bytes;
        bool torrent;
        bool read;
        uint64_t size;
        std::string payload;
    } rows[] = {
        {"single-file torrent", "d4:infod6:lengthi7e4:name5:a.tnkee", true, true, 7, "a.tnk"},
        {"response trailer", trailer(response, -int32_t(response.size())), false, true, 42, "p.tnk.xx"},
        {"trailer pointing before the file", trailer(response, -100000), false, false, 0, ""},
        {"trailer with a positive distance", trailer(response, 4), false, false, 0, ""},
        {"no trailer", response, false, false, 0, ""},
        {"string longer than the file", "d4:infod6:lengthi7e4:name99:a.tnkee", true, false, 0, ""},
        {"length without its end", "d4:infod6:lengthi77", true, false, 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t size = 0;
        std::string payload;
        EXPECT_EQ(UpdateRunner::ReadPayloadDescription(row.bytes, row.torrent, size, payload), row.read);
        // The size and the payload are compared only after a successful read; for a failed one the
        // test expects nothing of them.
        if (row.read) {
            EXPECT_EQ(size, row.size);
            EXPECT_EQ(payload, row.payload);
        }
    }
}

TEST_F(UpdateRunnerTest, TheUpdaterGetsOnePatchListPerUpdateInLocalPathOrderAndNoValueAddsAnArgument) {
    // Given in the order c, a, b so that the sorting shows. The payload of the second holds a
    // quote, blanks, something that looks like an option and a backslash at the end, which could
    // swallow the closing quote.
    const std::vector<UpdateRecord> updates{Record("KM2 ", "Updates/c.tnk", "Updates/c.patch"),
                                            Record("KM2 ", "Updates/a.tnk", "Updates/a \"x\" --evil=1\\"),
                                            Record("KM2 ", "Updates/b.tnk", "Updates/b.patch")};
    const std::string hidden = UpdateRunner::WriteCommandLine(UpdateRunner::MakeUpdaterArguments(updates, 9112, false));
    const std::string a = Launcher::CombinePath("..", "Updates/a \"x\" --evil=1\\");
    EXPECT_EQ(hidden, "--hiddenPort=\"9112\" --hiddenProcessing=\"1\" --locale=" +
                          Launcher::QuoteValue(Launcher::GetProductLocaleCode()) +
                          " --patchlist=" + Launcher::QuoteValue(a) +
                          " --patchlist=" + Launcher::QuoteValue(Launcher::CombinePath("..", "Updates/b.patch")) +
                          " --patchlist=" + Launcher::QuoteValue(Launcher::CombinePath("..", "Updates/c.patch")) + " ");
    const String::WideBuffer wide(hidden.c_str());
    // The port, the hidden flag, the locale and three patch lists make six. An unescaped quote in
    // the second payload would split it and raise the count.
    EXPECT_EQ(Platform::ParseCommandLine(wide).size(), 6u) << "the quote in a value adds no argument";

    // For the tools the port is passed but not written, and there is no hidden flag. Without
    // updates there is no patch list either.
    const std::string tools = UpdateRunner::WriteCommandLine(UpdateRunner::MakeUpdaterArguments({}, 9112, true));
    EXPECT_EQ(tools, "--locale=" + Launcher::QuoteValue(Launcher::GetProductLocaleCode()) +
                         " --nopatchnotes=\"1\" --toolsPatching=\"1\" ");
}

TEST_F(UpdateRunnerTest, AToolsUpdateIsTakenOutAlone) {
    std::vector<UpdateRecord> updates{Record("KM2 ", "game", ""), Record("Tool", "first tool", ""),
                                      Record("Tool", "second tool", "")};
    std::vector<UpdateRecord> tools;
    ASSERT_TRUE(UpdateRunner::SplitToolsUpdates(updates, tools));
    // Just the first record with the product "Tool" is taken out. The second stays in the list
    // beside the game's update, which leaves two.
    ASSERT_EQ(tools.size(), 1u);
    EXPECT_EQ(tools[0].localPath, "first tool");
    EXPECT_EQ(updates.size(), 2u);
    // A single blank record has no product, so there is nothing to take out and the call returns
    // false.
    std::vector<UpdateRecord> none(1);
    EXPECT_FALSE(UpdateRunner::SplitToolsUpdates(none, tools));
}

TEST_F(UpdateRunnerTest, AProgramThatIsNotThereOrNotRunnableIsNotStarted) {
    LauncherTests::WriteMachineFile(Game("notes.txt"), "text");
    EXPECT_FALSE(UpdateRunner::RunBinaryShell(Game("missing.exe"), m_game, "", false));
    // This file exists, so the refusal has to come from its not being a program, while the message
    // checked below belongs to the missing one.
    EXPECT_FALSE(UpdateRunner::RunBinaryShell(Game("notes.txt"), m_game, "", false));
    EXPECT_NE(LogText().find("does not exist"), std::string::npos);
}
