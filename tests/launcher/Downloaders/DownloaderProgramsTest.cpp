// The two downloader programs as the launcher meets them: real processes started by the test (the
// launcher here, with its channel server), downloading from a transmission-cli seed that
// opentracker names on loopback.
#include <gtest/gtest.h>

#include <chrono>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Channel/Communicator.h"
#include "Glue/BonjourClient.h"
#include "Glue/LocalPeerDiscovery.h"
#include "launcher/LocalNetwork.h"
#include "Downloaders/ToolChannel.h"
#include "LoopbackSwarm.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Shared/CommChannel/ChannelTestSupport.h"
#include "Shared/CommChannel/RunToken.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Support/EchoChild.h"
#include "Support/TempFolder.h"
#include "System/Hash/Hash.h"

namespace {

using ChannelTest::WaitUntil;
using StorageTest::ReadBytes;

// Upper limits and not expected times: the waits end as soon as their condition holds, so a
// generous limit costs time only in a failing run.
constexpr int kDownloadWaitMs = 180000;
constexpr int kExitWaitMs = 90000;

// Copies byte by byte without decoding, so the text has to be ASCII; a UTF-8 sequence would become
// several wrong characters.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A program started as a child of the test, ended with the object when still running.
class Program {
public:
    // A token goes in the child's environment, where the launcher puts it.
    Program(const std::string& hostPath, const std::vector<std::string>& arguments, const std::string& token = "") {
        // The path and each argument are put in quotes so that spaces do not split them. Nothing
        // is escaped, so an argument must not contain a quote or end in a backslash.
        std::u16string line = u"\"" + Wide(TestSupport::OnDriveZ(hostPath)) + u"\"";
        for (const std::string& argument : arguments) {
            line += u" \"" + Wide(argument) + u"\"";
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!token.empty()) {
            // The child is started with a null environment block and so inherits this process's.
            // The variable is set just for the start and removed right after it, or the next child
            // would get a token that was not meant for it.
            setenv(CommChannel::kRunTokenVariable, token.c_str(), 1);
        }
        // CreateProcessW may write to the command line it is given, so it gets the string's own
        // buffer and not a constant.
        m_started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &m_info) != FALSE;
        unsetenv(CommChannel::kRunTokenVariable);
        EXPECT_TRUE(m_started) << hostPath;
    }
    ~Program() {
        // Ends the process by force and then waits up to ten seconds for it to be gone before the
        // handles are closed. For a program that has already ended the call to terminate changes
        // nothing. One test uses this on purpose, to end its game at a chosen moment.
        if (m_started) {
            TerminateProcess(m_info.hProcess, 9);
            WaitForSingleObject(m_info.hProcess, 10000);
            CloseHandle(m_info.hProcess);
            CloseHandle(m_info.hThread);
        }
    }
    DWORD Id() const { return m_info.dwProcessId; }
    // The exit code once it ended within the time; 0xDEAD when it did not.
    DWORD WaitForExit(int milliseconds) {
        // A program that did not start and one that runs past the limit give the same marker,
        // which differs from the codes 0, 1 and 2 that the tests expect.
        if (!m_started || WaitForSingleObject(m_info.hProcess, DWORD(milliseconds)) != WAIT_OBJECT_0) {
            return 0xDEAD;
        }
        DWORD code = 0xDEAD;
        GetExitCodeProcess(m_info.hProcess, &code);
        return code;
    }
    // A wait of zero milliseconds only asks: a timeout means that the process has not ended.
    bool Running() { return m_started && WaitForSingleObject(m_info.hProcess, 0) == WAIT_TIMEOUT; }

private:
    PROCESS_INFORMATION m_info{};
    bool m_started = false;
};

// What the launcher's main window would hear.
class LauncherSinks : public PatchNotificationSink, public DownloaderNotificationSink, public UpdaterNotificationSink {
public:
    // The counters are atomic and the texts have a lock so that a test can poll them while the
    // callbacks are still changing them.
    std::atomic<int> registered{0};
    std::atomic<int> progress{0};
    std::atomic<uint32_t> lastDone{0};
    std::atomic<uint32_t> lastWhole{0};
    std::atomic<int> finished{0};
    // Has to be set before the program starts, as it is looked at on the first progress message
    // only.
    std::atomic<bool> toggleOnProgress{false};
    std::mutex lock;
    std::vector<std::pair<uint32_t, std::string>> texts;  // under lock

    void CancelPatch() override {}
    void OnClientRegistered(uint32_t) override { ++registered; }
    int32_t OnDownloaderFinished(const CommMessageHeader&, Communicator&) override {
        ++finished;
        return 0;
    }
    int32_t OnDownloaderProgress(const CommMessageHeader& message, Communicator& communicator) override {
        // The first word is the amount done and the second the whole size. The values are stored
        // before the counter goes up, so a test that sees progress above 0 finds them filled in.
        lastDone = message.words[0];
        lastWhole = message.words[1];
        // The counter stands on the left of the &&, so it goes up with each message whether or not
        // the toggle is set. Only the message that finds it at 0 asks for the window.
        if (progress++ == 0 && toggleOnProgress) {
            EXPECT_EQ(communicator.ShowToolWindow(), 1);  // the downloader is registered now
        }
        return 0;
    }
    int32_t OnDownloaderStateChange(const CommMessageHeader& message, Communicator&) override {
        std::lock_guard<std::mutex> guard(lock);
        // The payload is read as a text with a closing zero and copied into the list at once, so
        // the list does not depend on the message's own buffer.
        texts.emplace_back(message.words[0], static_cast<const char*>(message.payload));
        return 0;
    }
    int32_t OnUpdaterFinished(const CommMessageHeader&, Communicator&) override { return 0; }
    int32_t OnUpdaterProgress(const CommMessageHeader&, Communicator&) override { return 0; }
    int32_t OnUpdaterWarning(const CommMessageHeader&, Communicator&) override { return 0; }
    HWND GetOwnerWindow() override { return nullptr; }

    // Looks for a part of the text under the given kind, so a caller can name the telling words of
    // a message and leave out the rest.
    bool HasText(uint32_t kind, const std::string& text) {
        std::lock_guard<std::mutex> guard(lock);
        for (const auto& [k, t] : texts) {
            if (k == kind && t.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// The response file in its trailer form: some bytes, the torrent, "PSER" and the distance back.
std::string WithTrailer(const std::string& torrent) {
    // The distance is negative and counts from the start of "PSER" back to the torrent, so the
    // length of the stub before it does not matter. A torrent of 300 bytes gives -300, 0xFFFFFED4,
    // written low byte first as D4 FE FF FF.
    const int32_t back = -int32_t(torrent.size());
    std::string data = "stub of the payload " + torrent + "PSER";
    for (int shift = 0; shift < 32; shift += 8) {
        data.push_back(char((uint32_t(back) >> shift) & 0xFF));
    }
    return data;
}

// The torrent with a top-level "md5" entry (the decoder takes keys in any order).
std::string WithMd5(const std::string& torrent, const std::string& md5) {
    // Opens a new dictionary, puts the entry in front and goes on with the torrent after its own
    // opening "d", whose closing "e" then ends the whole. The length 32 is fixed in the text, so
    // the digest has to be 32 characters.
    return "d3:md532:" + md5 + torrent.substr(1);
}

// Lower-case hex of the 16-byte digest, which gives the 32 characters that WithMd5 announces.
std::string Md5Of(const std::string& data) {
    uint8_t digest[Hash::kMD5DigestSize];
    Hash::MD5(data.size(), data.data(), digest);
    return Downloader::ToLower(Downloader::HexEncode(reinterpret_cast<const char*>(digest), sizeof digest));
}

class DownloaderProgramTest : public ChannelTest::SocketTest {
protected:
    void SetUp() override {
        SocketTest::SetUp();
        // Port 0 lets the system choose a free one. The number is known after Start, and Arguments
        // reads it from there for the child's command line.
        communicator.SetPort(0);
        communicator.SetMonitorPeriod(Communicator::kManualTicks);
        // One object serves as all three sinks, so whatever the channel reports ends up in the
        // same counters.
        ASSERT_TRUE(communicator.Start(&sinks, &sinks, &sinks));
        std::filesystem::create_directories(game + "/Updates");
    }
    void TearDown() override {
        // The server stops before the socket test's own teardown, while the sockets it uses and
        // the sinks it reports to still exist.
        communicator.Stop();
        SocketTest::TearDown();
    }

    // The launcher's arguments for one update, and the state it waits in; the run's token is kept
    // for the child's environment (none without withToken).
    std::vector<std::string> Arguments(const std::string& saveas, bool withToken = true) {
        // The launcher has to be waiting before the child can connect. Calling this again sets the
        // state back and issues a fresh token, which the test with several save names relies on.
        communicator.SetState(Communicator::kWaitingForDownloader);
        std::string token;
        EXPECT_TRUE(communicator.IssueToken(Communicator::kKindDownloader, token));
        // A token is issued in both cases; without withToken the child is just not told of it.
        // Program takes this member by reference and reads it in its constructor's body, after
        // Arguments has run, so a call that passes both sees the new token.
        runToken = withToken ? token : std::string();
        // The response file and the save name are the same file: the program reads its torrent
        // from there and, on success, leaves the payload in its place.
        std::vector<std::string> arguments = {"--hiddenPort=" + std::to_string(communicator.GetPort()),
                                              "--hiddenProcessing=1",
                                              "--locale=enUS",
                                              "--logFolder=" + game,
                                              "--nop2p=1",
                                              "--responsefile=" + game + "/" + saveas,
                                              "--saveas=" + saveas};
        return arguments;
    }
    // The downloader of one update, started as the launcher starts it.
    void Started(const Program& downloader) {
        // The process id exists only once the program runs, so this comes after the start, and a
        // quick program may already be at work by then.
        communicator.ExpectProcess(Communicator::kKindDownloader, downloader.Id());
    }
    // True for a success as well as for a failure; the caller has to look at the state to tell
    // them apart. False means that the time ran out.
    bool Ended() {
        return WaitUntil(
            [&] {
                return communicator.GetState() == Communicator::kDownloaderSucceeded ||
                       communicator.GetState() == Communicator::kDownloaderFailed;
            },
            kDownloadWaitMs);
    }
    std::string Log() { return ReadBytes(game + "/Logs/HalvorixDownloader.log"); }

    // The order of the members counts: game is built from folder, and the sinks come before the
    // communicator, so they are destroyed after it.
    TestSupport::TempFolder folder;
    const std::string game = folder.Join("game");
    LauncherSinks sinks;
    Communicator communicator;
    LauncherTest::LoopbackSwarm swarm;
    std::string runToken;
};

// With "--nop2p=1", as the launcher starts it, the payload comes from the torrent's web server.
TEST_F(DownloaderProgramTest, DownloadsTheUpdateAndKeepsTheLaunchersContract) {
    ENTER_LOCAL_NETWORK();
    swarm.webSeed = true;
    if (!swarm.Start(folder.Join("swarm"), 1300000)) {
        return;
    }
    const std::string torrent = ReadBytes(swarm.torrentPath);
    // The digest in the response is that of the payload itself, so the check after the download
    // has to pass.
    StorageTest::WriteBytes(game + "/Updates/patch1.bin", WithTrailer(WithMd5(torrent, Md5Of(swarm.payload))));
    sinks.toggleOnProgress = true;
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch1.bin"), runToken);
    // Read while the program starts: a download from the web seed may be over before Started.
    std::string commandLine;
    // Right after the start the process may not show its arguments yet, so the file is read again
    // until they appear, 500 times at 2 ms, or about a second at the least.
    for (int i = 0; i < 500 && commandLine.find("--hiddenPort=") == std::string::npos; ++i) {
        commandLine = ReadBytes("/proc/" + std::to_string(downloader.Id()) + "/cmdline");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Started(downloader);
    EXPECT_NE(commandLine.find("--hiddenPort="), std::string::npos) << "the arguments are there";
    // An empty token would be found at position 0 and fail here, so the check also shows that
    // there was a token to hide.
    EXPECT_EQ(commandLine.find(runToken), std::string::npos) << "no one reads the token from the command line";
    ASSERT_TRUE(Ended()) << Log();
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderSucceeded) << Log();
    EXPECT_EQ(sinks.registered.load(), 1);
    EXPECT_EQ(communicator.GetDownloaderProcessId(), downloader.Id());
    EXPECT_GE(sinks.progress.load(), 1);
    // The whole size reported over the channel is the payload's size in bytes, not the size of the
    // torrent or of the response file.
    EXPECT_EQ(sinks.lastWhole.load(), swarm.payload.size());
    EXPECT_TRUE(sinks.HasText(ToolChannel::kTextShow,
                              std::string("Downloading update") + ToolChannel::kTitleSeparator + "Updates/patch1.bin"));
    // The comparison stands inside EXPECT_TRUE so that a failure does not print more than a
    // megabyte of payload.
    EXPECT_TRUE(ReadBytes(game + "/Updates/patch1.bin") == swarm.payload);

    // Success has been reported by now, yet the process stays. It ends after ReleaseDownloader,
    // and its exit code 0 repeats the result.
    EXPECT_TRUE(downloader.Running()) << "it waits for the launcher's end command";
    communicator.ReleaseDownloader();
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 0u) << Log();
    EXPECT_NE(Log().find("window shown"), std::string::npos) << Log();
    EXPECT_FALSE(std::filesystem::exists(game + "/Updates/patch1.bin.torrent.tmp"));
}

TEST_F(DownloaderProgramTest, APayloadWhoseMd5IsNotTheResponsesIsDiscardedAndTheRunFails) {
    ENTER_LOCAL_NETWORK();
    swarm.webSeed = true;
    if (!swarm.Start(folder.Join("swarm"), 700000, false)) {
        return;
    }
    const std::string torrent = ReadBytes(swarm.torrentPath);
    // A bare torrent this time, without stub and trailer. Its digest belongs to another text, so
    // the download itself can finish and it is the check after it that fails.
    StorageTest::WriteBytes(game + "/Updates/patch2.torrent", WithMd5(torrent, Md5Of("something else")));
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch2.torrent"), runToken);
    Started(downloader);
    ASSERT_TRUE(Ended()) << Log();
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderFailed);
    EXPECT_TRUE(sinks.HasText(ToolChannel::kTextError, "was discarded")) << Log();
    // The response file had this name as well, so after the failure neither the torrent nor the
    // rejected payload is left under it.
    EXPECT_FALSE(std::filesystem::exists(game + "/Updates/patch2.torrent"));
    communicator.ReleaseDownloader();
    // Here too the program waits for the end command; the failed run shows as exit code 1.
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 1u);
}

// A peer that the tracker names as a seed and that counts the connections it is offered; it
// never answers one.
class CountingSeed {
public:
    CountingSeed() {
        m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = inet_addr("127.0.0.1");
        int length = int(sizeof address);
        // The port in the address is still 0, so bind takes a free one and getsockname, the last
        // step of the chain, reads back which. The chain stops at the first call that fails.
        EXPECT_TRUE(m_listener != INVALID_SOCKET &&
                    bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                    listen(m_listener, 8) == 0 &&
                    getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
        m_port = ntohs(address.sin_port);
        // The thread starts last, as it uses the listening socket straight away.
        m_thread = std::thread([this] { Serve(); });
    }
    ~CountingSeed() {
        // The flag ends the loop within one wait of 20 ms. The join has to come before the peers
        // are closed, because the list belongs to the serving thread until then.
        m_stop = true;
        m_thread.join();
        for (SOCKET peer : m_peers) {
            closesocket(peer);
        }
        closesocket(m_listener);
    }
    int Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }

private:
    void Serve() {
        while (!m_stop) {
            // select changes the set it is given, so the set is built again in each round.
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(m_listener, &readable);
            // A wait of 20 ms instead of an endless one, so the thread looks at the stop flag even
            // when no one connects.
            const timeval step = {0, 20000};
            if (select(0, &readable, nullptr, nullptr, &step) == 1) {
                const SOCKET peer = accept(m_listener, nullptr, nullptr);
                if (peer != INVALID_SOCKET) {
                    // The accepted socket is kept open and silent; closing it would tell the other
                    // side at once that this peer is no use.
                    m_peers.push_back(peer);
                    ++m_connections;
                }
            }
        }
    }

    SOCKET m_listener = INVALID_SOCKET;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::vector<SOCKET> m_peers;  // the serving thread's
    std::thread m_thread;
};

// "--nop2p=1" means no peer at all: the seed the tracker names is never connected to, the
// downloader never announces itself to the tracker (nor takes a connection on a port it names),
// and the payload comes whole from the web server.
TEST_F(DownloaderProgramTest, WithNop2pNoPeerIsEverConnectedAndTheWebServerGivesThePayload) {
    ENTER_LOCAL_NETWORK();
    swarm.webSeed = true;
    if (!swarm.Start(folder.Join("swarm"), 3000000, false)) {
        return;
    }
    CountingSeed seed;
    (void)swarm.Announce(seed.Port(), 0);  // the tracker names the seed from now on
    const std::string torrent = ReadBytes(swarm.torrentPath);
    StorageTest::WriteBytes(game + "/Updates/patch5.bin", WithTrailer(WithMd5(torrent, Md5Of(swarm.payload))));
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch5.bin"), runToken);
    Started(downloader);
    // Collects ports over the whole run, since an announcement that came and went between two
    // rounds near the end would not show in a single look afterwards.
    std::set<int> named;
    bool ended = false;
    // 180000 / 50 gives 3600 rounds with a sleep of 50 ms in each, so the loop lasts at least as
    // long as the usual wait for a download.
    for (int round = 0; round < kDownloadWaitMs / 50 && !ended; ++round) {
        // Whatever port the downloader announced, nothing takes a connection there.
        for (const int port : swarm.Announce(seed.Port(), 0)) {
            // The tracker's list also holds the seed that this test announces itself, and that one
            // must not count as the downloader.
            if (port != seed.Port()) {
                named.insert(port);
                EXPECT_FALSE(TestSupport::CanConnect(port)) << "the downloader took a connection on " << port;
            }
        }
        // Read after the ports were tried, so the round in which the download ends has still been
        // checked.
        ended = communicator.GetState() == Communicator::kDownloaderSucceeded ||
                communicator.GetState() == Communicator::kDownloaderFailed;
        (void)Thread::Sleep(50);  // a sleep reports nothing useful
    }
    ASSERT_TRUE(ended) << Log();
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderSucceeded) << Log();
    EXPECT_TRUE(ReadBytes(game + "/Updates/patch5.bin") == swarm.payload);
    EXPECT_EQ(seed.Connections(), 0) << Log();
    EXPECT_TRUE(named.empty()) << "the downloader announced itself to the tracker";
    communicator.ReleaseDownloader();
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 0u) << Log();
}

// On a network with a DNS-SD service, "--nop2p=1" registers the downloader as no local peer: one
// would only send the network's peers to a port that nothing listens on.
TEST_F(DownloaderProgramTest, WithNop2pNoLocalPeerIsRegistered) {
    // Stays false when the network could not be entered, and the test then ends without starting
    // anything.
    bool inside = false;
    TestSupport::EnterLocalNetwork(true, inside);
    if (!inside) {
        return;
    }
    swarm.webSeed = true;
    if (!swarm.Start(folder.Join("swarm"), 3000000, false)) {
        return;
    }
    // Declared before the browser that holds its address, so the set is still there when the
    // browser is destroyed.
    std::set<std::string> seen;
    BonjourClient browser;
    browser.SetPeerCallback(
        [](const std::string& name, const std::string&, uint16_t, bool added, void* context) {
            // Only peers that appear are noted; one that is withdrawn later stays in the set, so
            // even a short registration is caught.
            if (added) {
                static_cast<std::set<std::string>*>(context)->insert(name);
            }
        },
        &seen);
    // Browsing has to begin before the program starts, or a registration made and withdrawn early
    // could be missed.
    ASSERT_TRUE(browser.Browse(LocalPeerDiscovery::kServiceType));
    const std::string torrent = ReadBytes(swarm.torrentPath);
    StorageTest::WriteBytes(game + "/Updates/patch7.bin", WithTrailer(WithMd5(torrent, Md5Of(swarm.payload))));
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch7.bin"), runToken);
    Started(downloader);
    // The loop stands in for Ended because the browser's events have to be worked off while the
    // state is watched. When the time runs out the loop just ends, and the state check after it
    // fails.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDownloadWaitMs);
    while (communicator.GetState() != Communicator::kDownloaderSucceeded &&
           communicator.GetState() != Communicator::kDownloaderFailed && std::chrono::steady_clock::now() < until) {
        (void)browser.ProcessPending();
    }
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderSucceeded) << Log();
    // The first name is read only when the check fails, and then the set has one; with an empty
    // set the message is not built.
    EXPECT_TRUE(seen.empty()) << "registered as a local peer: " << *seen.begin();
    communicator.ReleaseDownloader();
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 0u) << Log();
}

// With a name server that takes every query and answers none (each lookup would wait 30 s), the
// run reports to the launcher at once and downloads: no name lookup stands before the download
// (the publisher's servers are looked up only by a run that filters peers by them), and this
// download, from addresses alone, asks the name server nothing.
TEST_F(DownloaderProgramTest, ANameServerThatNeverAnswersDelaysNothingBeforeTheDownload) {
    bool inside = false;
    TestSupport::EnterSilentNameServerNetwork(inside);
    if (!inside) {
        return;
    }
    swarm.webSeed = true;
    if (!swarm.Start(folder.Join("swarm"), 700000, false)) {
        return;
    }
    const std::string torrent = ReadBytes(swarm.torrentPath);
    StorageTest::WriteBytes(game + "/Updates/patch6.bin", WithTrailer(WithMd5(torrent, Md5Of(swarm.payload))));
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch6.bin"), runToken);
    Started(downloader);
    // The limit of 20 s lies below the 30 s that one unanswered lookup takes, so a run that waits
    // for even a single lookup before its first progress fails here.
    EXPECT_TRUE(WaitUntil([&] { return sinks.progress.load() > 0; }, 20000))
        << "no progress before a lookup's 30 s were over\n"
        << Log();
    ASSERT_TRUE(Ended()) << Log();
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderSucceeded) << Log();
    EXPECT_TRUE(ReadBytes(game + "/Updates/patch6.bin") == swarm.payload);
    communicator.ReleaseDownloader();
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 0u) << Log();
    const char* queries = std::getenv("HX_DNS_QUERIES");
    // Without this check a missing variable would be handed on as a null pointer, and there would
    // be no record to prove that nothing was asked.
    ASSERT_NE(queries, nullptr);
    EXPECT_EQ(ReadBytes(queries), "") << "names asked for";
}

TEST_F(DownloaderProgramTest, TheLaunchersEndCommandEndsARunningDownload) {
    ENTER_LOCAL_NETWORK();
    // Neither a peer nor the web server is asked to deliver, so the program stays in the middle of
    // its download for as long as the test needs.
    if (!swarm.Start(folder.Join("swarm"), 700000, false)) {  // no seed: the download waits
        return;
    }
    StorageTest::WriteBytes(game + "/Updates/patch3.torrent", ReadBytes(swarm.torrentPath));
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch3.torrent"), runToken);
    Started(downloader);
    // Progress is reported even though no data arrives. It shows that the program is connected and
    // at work, so the end command meets a running download.
    ASSERT_TRUE(WaitUntil([&] { return sinks.progress.load() > 0; }, kDownloadWaitMs)) << Log();
    communicator.ReleaseDownloader();
    // The run ended without its payload, so the code is 1 although the program obeyed the
    // launcher.
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 1u) << Log();
    EXPECT_NE(Log().find("the launcher ended the run"), std::string::npos) << Log();
}

TEST_F(DownloaderProgramTest, HiddenWithoutATokenItNeverConnects) {
    ENTER_LOCAL_NETWORK();
    // A tiny dictionary in the torrent's encoding, with an info part that holds just a name. There
    // is no swarm here because the run has to end before it would need one.
    StorageTest::WriteBytes(game + "/Updates/patch4.torrent", "d4:infod4:name1:xee");
    // The port and the hidden switch are passed as usual, so the missing token is the one
    // difference from a normal start.
    Program downloader(HX_HALVORIX_DOWNLOADER, Arguments("Updates/patch4.torrent", false), runToken);
    Started(downloader);
    EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 1u);
    EXPECT_EQ(sinks.registered.load(), 0);
    // The state is still the one that Arguments set, so the failed run left no trace on the
    // launcher's side.
    EXPECT_EQ(communicator.GetState(), Communicator::kWaitingForDownloader);
}

TEST_F(DownloaderProgramTest, ASaveasOutsideTheGameFolderIsRefusedBeforeAnythingRuns) {
    ENTER_LOCAL_NETWORK();
    // Four ways out of the folder: a parent step at the start, one hidden behind a subfolder, an
    // absolute path and a drive letter. The second shows that the path has to be resolved and not
    // just looked at from its beginning.
    for (const char* saveas : {"../escape.bin", "Updates/../../escape.bin", "/tmp/escape.bin", "C:\\escape.bin"}) {
        SCOPED_TRACE(saveas);
        Program downloader(HX_HALVORIX_DOWNLOADER, Arguments(saveas), runToken);
        Started(downloader);
        // A refused argument has its own exit code, 2, apart from the 1 of a run that failed.
        EXPECT_EQ(downloader.WaitForExit(kExitWaitMs), 2u);
    }
    EXPECT_EQ(sinks.registered.load(), 0);
    // Both names with parent steps lead from the game folder to escape.bin beside it, so this is
    // where the temporary torrent would have appeared.
    EXPECT_FALSE(std::filesystem::exists(folder.Join("escape.bin.torrent.tmp")));
}

// ---- The background downloader --------------------------------------------------------------

class BackgroundDownloaderTest : public testing::Test {
protected:
    static bool MutexExists(const char* name) {
        // Opens the mutex without creating it and closes the handle at once, so that asking
        // neither makes the mutex nor keeps it alive.
        HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
        if (mutex) {
            CloseHandle(mutex);
        }
        return mutex != nullptr;
    }
    static void SetPreference(const char* name, uint32_t value) {
        // A failed save marks the test as failed but returns from this helper alone; the test's
        // next line still runs.
        ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", name, 1, value, false));
    }
    // The torrent's path is read at the time of the call, so the swarm has to be started, or the
    // path set by hand, before the arguments are taken.
    std::vector<std::string> Arguments() const {
        return {"--launchedfromlauncher", "--torrent=" + swarm.torrentPath, "--folder=" + data,
                "--gameProgram=KM2.exe"};
    }
    std::string Log() const { return ReadBytes(data + "/Logs/BackgroundDownloader.log"); }

    TestSupport::TempFolder folder;
    const std::string data = folder.Join("data");
    LauncherTest::LoopbackSwarm swarm;
};

TEST_F(BackgroundDownloaderTest, UntilCompleteItDownloadsAtOnceAndLetsItsMutexesGo) {
    ENTER_LOCAL_NETWORK();
    SetPreference("Disable Background Download", 0);
    SetPreference("Background Download Mode", 0);
    SetPreference("Full Speed Background Download", 1);
    if (!swarm.Start(folder.Join("swarm"), 900000)) {
        return;
    }
    std::filesystem::create_directories(data);
    Program background(HX_BACKGROUND_DOWNLOADER, Arguments());
    // No launcher takes part and no end command is needed: this program ends by itself once the
    // payload is complete.
    EXPECT_EQ(background.WaitForExit(kDownloadWaitMs), 0u) << Log();
    EXPECT_NE(Log().find("mode 0, full speed on, peer-to-peer on"), std::string::npos) << Log();
    EXPECT_TRUE(ReadBytes(data + "/payload.bin") == swarm.payload) << Log();
    // The named mutexes last as long as some process has them open. After the program has ended
    // they must be gone, or the next background run would take itself for a second one.
    EXPECT_FALSE(MutexExists("Halvorix Background Downloader"));
    EXPECT_FALSE(MutexExists("Halvorix Background Downloader From Launcher"));
}

TEST_F(BackgroundDownloaderTest, SwitchedOffItDownloadsNothing) {
    ENTER_LOCAL_NETWORK();
    SetPreference("Disable Background Download", 1);
    // The mode is left at 0, download at once, so that the switch above has to win over it; the
    // log then gives mode 3, the number for both boxes cleared.
    SetPreference("Background Download Mode", 0);
    std::filesystem::create_directories(data);
    // This file does not exist, which does no harm: the run is over with exit code 0 before it
    // downloads anything.
    swarm.torrentPath = folder.Join("none.torrent");
    Program background(HX_BACKGROUND_DOWNLOADER, Arguments());
    EXPECT_EQ(background.WaitForExit(kExitWaitMs), 0u);
    EXPECT_NE(Log().find("mode 3"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("downloading"), std::string::npos) << Log();
}

TEST_F(BackgroundDownloaderTest, AfterTheGameModeWaitsForTheGameHoldingItsMutexes) {
    ENTER_LOCAL_NETWORK();
    SetPreference("Disable Background Download", 0);
    SetPreference("Background Download Mode", 2);
    SetPreference("Full Speed Background Download", 0);
    ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Disable Peer-to-Peer", 0, 0, false));
    if (!swarm.Start(folder.Join("swarm"), 600000)) {
        return;
    }
    std::filesystem::create_directories(data);
    const std::string gameProgram = folder.Join("KM2.exe");
    // The program waits for a game of the name given in --gameProgram, so any harmless program
    // copied to KM2.exe can play its part.
    std::filesystem::copy_file(HX_ECHO_ARGS_PROGRAM, gameProgram);
    TestSupport::SetEchoEnvironment(folder.Join("echo.txt"), 120000);
    // Held by a pointer so that the game can be ended in the middle of the test and not just at
    // its close.
    auto gameRun = std::make_unique<Program>(gameProgram, std::vector<std::string>());
    Program background(HX_BACKGROUND_DOWNLOADER, Arguments());
    // The log line shows that the program has got as far as its wait; looking for the mutexes
    // earlier could find them not yet made.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("waiting for the game to end") != std::string::npos; }, kExitWaitMs))
        << Log();
    EXPECT_TRUE(MutexExists("Halvorix Background Downloader"));
    EXPECT_TRUE(MutexExists("Halvorix Background Downloader From Launcher"));
    // Started while the first one holds the mutexes. It gives way with exit code 0 and says so in
    // the log that both share, so one look at the log covers the two of them.
    Program second(HX_BACKGROUND_DOWNLOADER, Arguments());
    EXPECT_EQ(second.WaitForExit(kExitWaitMs), 0u);
    EXPECT_NE(Log().find("a background downloader runs already"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("downloading"), std::string::npos);
    // Destroying the object ends the game by force, and with that the waiting program may begin
    // its download.
    gameRun.reset();
    EXPECT_EQ(background.WaitForExit(kDownloadWaitMs), 0u) << Log();
    EXPECT_NE(Log().find("mode 2, full speed off, peer-to-peer on"), std::string::npos) << Log();
    EXPECT_TRUE(ReadBytes(data + "/payload.bin") == swarm.payload) << Log();
    // Checked once more after the end, since here the mutexes were held through the long wait as
    // well as the download.
    EXPECT_FALSE(MutexExists("Halvorix Background Downloader"));
}

}  // namespace
