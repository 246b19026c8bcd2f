// The launcher's channel server against clients on loopback and a real child process: who is
// let in, what reaches the main window's sinks, the fall-back ports, the monitor's ticks driven by
// the test, and stops from the threads that could otherwise deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "App/Helpers.h"
#include "App/Paths.h"
#include "Channel/ChannelToken.h"
#include "Channel/Communicator.h"
#include "Platform/Process/Process.h"
#include "Platform/Process/Sync.h"
#include "Shared/CommChannel/ChannelTestSupport.h"
#include "Support/EchoChild.h"
#include "Support/TempFolder.h"
#include "System/Log/Log.h"

namespace {

using namespace CommChannel;
using ChannelTest::RecordingClient;
using ChannelTest::WaitUntil;

constexpr int64_t kNoReply = INT64_MIN;

// Every sink call, counted; the last message of each kind kept.
class RecordingSinks : public PatchNotificationSink, public DownloaderNotificationSink, public UpdaterNotificationSink {
public:
    std::atomic<int> cancels{0};
    std::atomic<int> registered{0};
    std::atomic<uint32_t> lastRegistered{0};
    std::atomic<int> downloaderFinished{0};
    std::atomic<int> downloaderProgress{0};
    std::atomic<int> downloaderTexts{0};
    std::atomic<int> updaterFinished{0};
    std::atomic<int> updaterProgress{0};
    std::atomic<int> updaterWarnings{0};
    std::atomic<uint32_t> lastDone{0};
    std::string lastText;  // under textLock
    std::mutex textLock;
    // Runs inside OnDownloaderFinished (on the receive thread).
    std::function<void(Communicator&)> onDownloaderFinished;

    void CancelPatch() override { ++cancels; }
    void OnClientRegistered(uint32_t id) override {
        lastRegistered = id;
        ++registered;
    }
    int32_t OnDownloaderFinished(const CommMessageHeader&, Communicator& communicator) override {
        ++downloaderFinished;
        if (onDownloaderFinished) {
            onDownloaderFinished(communicator);
        }
        return 0;
    }
    int32_t OnDownloaderProgress(const CommMessageHeader& message, Communicator&) override {
        lastDone = message.words[0];
        ++downloaderProgress;
        return 0;
    }
    int32_t OnDownloaderStateChange(const CommMessageHeader& message, Communicator&) override {
        std::lock_guard<std::mutex> guard(textLock);
        lastText.assign(static_cast<const char*>(message.payload), message.payloadLength);
        ++downloaderTexts;
        return 0;
    }
    int32_t OnUpdaterFinished(const CommMessageHeader&, Communicator&) override {
        ++updaterFinished;
        return 0;
    }
    int32_t OnUpdaterProgress(const CommMessageHeader&, Communicator&) override {
        ++updaterProgress;
        return 0;
    }
    int32_t OnUpdaterWarning(const CommMessageHeader&, Communicator&) override {
        ++updaterWarnings;
        return 0;
    }
    HWND GetOwnerWindow() override { return nullptr; }
};

// A child of the test process that sleeps until it is ended: the tool the launcher started.
class SleepingChild {
public:
    SleepingChild() {
        TestSupport::SetEchoEnvironment(m_folder.Join("echo.txt"), 120000);
        std::u16string line = u"\"" + ToWide(TestSupport::OnDriveZ(TestSupport::EchoProgram())) + u"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        EXPECT_TRUE(
            CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &m_info));
    }
    ~SleepingChild() {
        TerminateProcess(m_info.hProcess, 1);
        WaitForSingleObject(m_info.hProcess, 10000);
        CloseHandle(m_info.hProcess);
        CloseHandle(m_info.hThread);
    }
    DWORD Id() const { return m_info.dwProcessId; }

private:
    static std::u16string ToWide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

    TestSupport::TempFolder m_folder;
    PROCESS_INFORMATION m_info{};
};

// A registration request: kind, process id and the payload (the token with its zero byte).
int64_t Register(RecordingClient& client, uint32_t kind, DWORD processId, const std::string& token) {
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeRegister;
    message.words[0] = kind;
    message.words[1] = processId;
    std::string payload = token;
    if (!token.empty()) {
        message.payload = payload.c_str();
        message.payloadLength = uint32_t(payload.size() + 1);
    }
    CommMessageHeader reply;
    if (client.Channel().Send(message, nullptr, &reply) != 0) {
        return kNoReply;
    }
    return int32_t(reply.words[0]);
}

// A message that asks for the launcher's answer; its status.
int64_t Request(RecordingClient& client, uint16_t code, uint32_t word0 = 0, const std::string& text = "") {
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = code;
    message.words[0] = word0;
    message.words[1] = 100;
    if (!text.empty()) {
        message.payload = text.c_str();
        message.payloadLength = uint32_t(text.size() + 1);
    }
    CommMessageHeader reply;
    if (client.Channel().Send(message, nullptr, &reply) != 0) {
        return kNoReply;
    }
    return int32_t(reply.words[0]);
}

// Codes of the messages the client has received from the launcher.
std::vector<uint16_t> Codes(RecordingClient& client) {
    std::vector<uint16_t> codes;
    for (const ChannelTest::Received& received : client.Messages()) {
        codes.push_back(received.header.code);
    }
    return codes;
}

// The launcher's last words: why it refused a registration.
std::string LauncherLogTail() {
    Log::Flush(Launcher::kLauncherLogChannel);
    const std::string log = Launcher::ReadTextFile(Launcher::GetLauncherLogPath());
    return log.substr(log.size() > 400 ? log.size() - 400 : 0);
}

uint32_t NoLoggingFlags() {
    return 0;
}

uint32_t NoTimeoutFlag() {
    return Communicator::kLoggingNoRegistrationTimeout;
}

class CommunicatorTest : public ChannelTest::SocketTest {
protected:
    void SetUp() override {
        SocketTest::SetUp();
        communicator.SetPort(0);  // a port the system picks: tests never take 9112
        communicator.SetMonitorPeriod(Communicator::kManualTicks);
        communicator.SetLoggingFlagsReader(NoLoggingFlags);
        ASSERT_TRUE(communicator.Start(&sinks, &sinks, &sinks));
        ASSERT_NE(communicator.GetPort(), 0);
    }
    void TearDown() override {
        communicator.Stop();
        SocketTest::TearDown();
    }

    // A client connected and registered as the tool of the kind. The test process stands in for
    // the tool the launcher started: its connections are the started process's.
    void RegisterTool(RecordingClient& client, uint32_t kind) {
        communicator.SetState(kind == Communicator::kKindDownloader ? Communicator::kWaitingForDownloader
                                                                    : Communicator::kWaitingForUpdater);
        std::string token;
        ASSERT_TRUE(communicator.IssueToken(kind, token));
        communicator.ExpectProcess(kind, GetCurrentProcessId());
        ASSERT_EQ(client.Connect(communicator.GetPort()), 0);
        ASSERT_EQ(Register(client, kind, GetCurrentProcessId(), token), 0) << LauncherLogTail();
        // The state moves only after the answer went out.
        const int32_t registered = kind == Communicator::kKindDownloader ? Communicator::kDownloaderRegistered
                                                                         : Communicator::kUpdaterRegistered;
        ASSERT_TRUE(WaitUntil([&] { return communicator.GetState() == registered; }));
    }

    RecordingSinks sinks;
    Communicator communicator;
    SleepingChild child;
};

TEST_F(CommunicatorTest, TheDownloaderRegistersReportsFinishesAndIsReleased) {
    RecordingClient client;
    RegisterTool(client, Communicator::kKindDownloader);
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderRegistered);
    EXPECT_EQ(communicator.GetDownloaderProcessId(), GetCurrentProcessId());
    EXPECT_EQ(sinks.lastRegistered.load(), Communicator::kKindDownloader);
    EXPECT_TRUE(communicator.IsDownloaderSocketValid());

    EXPECT_EQ(Request(client, kCodeProgress, 40), 0);
    EXPECT_EQ(sinks.lastDone.load(), 40u);
    EXPECT_EQ(Request(client, kCodeStatusText, 0, "Title\x01Text"), 0);
    {
        std::lock_guard<std::mutex> guard(sinks.textLock);
        EXPECT_EQ(sinks.lastText, std::string("Title\x01Text") + '\0');
    }
    EXPECT_EQ(Request(client, 0x8009), -1);

    EXPECT_EQ(Request(client, kCodeComplete, 1), 0);
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderSucceeded);
    communicator.WaitForEvent();  // set by the completion: returns at once
    EXPECT_EQ(Request(client, kCodeProgress, 90), 0);
    EXPECT_EQ(sinks.downloaderProgress.load(), 1) << "progress after the completion is dropped";

    communicator.ReleaseDownloader();
    EXPECT_TRUE(WaitUntil([&] { return Codes(client) == std::vector<uint16_t>{kCodeComplete}; }));
    EXPECT_EQ(communicator.GetDownloaderConnection(), INVALID_SOCKET);
}

TEST_F(CommunicatorTest, ADownloaderThatFailsLeavesTheFailedState) {
    RecordingClient client;
    RegisterTool(client, Communicator::kKindDownloader);
    EXPECT_EQ(Request(client, kCodeComplete, 0x8002), 0);
    EXPECT_EQ(communicator.GetState(), Communicator::kDownloaderFailed);
    EXPECT_EQ(sinks.downloaderFinished.load(), 1);
}

TEST_F(CommunicatorTest, OnlyAWaitedStartedProcessWithItsRunsTokenIsLetIn) {
    struct Row {
        const char* name;
        uint32_t kind;
        int32_t state;
        // The process the launcher started: the one that connects, another one, or none yet.
        enum { kConnecting, kOther, kNone } started;
        enum { kRight, kWrong, kMissing, kCut } token;
    };
    const Row rows[] = {
        {"stranger without a token", 1000, Communicator::kWaitingForDownloader, Row::kConnecting, Row::kMissing},
        {"another token", 1000, Communicator::kWaitingForDownloader, Row::kConnecting, Row::kWrong},
        {"the token without its last digit", 1000, Communicator::kWaitingForDownloader, Row::kConnecting, Row::kCut},
        {"another process was started", 1000, Communicator::kWaitingForDownloader, Row::kOther, Row::kRight},
        {"no process was started", 1000, Communicator::kWaitingForDownloader, Row::kNone, Row::kRight},
        {"not waiting", 1000, Communicator::kIdle, Row::kConnecting, Row::kRight},
        {"waiting for the updater", 1000, Communicator::kWaitingForUpdater, Row::kConnecting, Row::kRight},
        {"updater while the downloader is awaited", 1001, Communicator::kWaitingForDownloader, Row::kConnecting,
         Row::kRight},
        {"no such tool", 1002, Communicator::kWaitingForDownloader, Row::kConnecting, Row::kRight},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        communicator.SetState(row.state);
        std::string token;
        ASSERT_TRUE(communicator.IssueToken(row.kind == 1001 ? 1001 : 1000, token));
        std::string sent = token;
        if (row.token == Row::kWrong) {
            ASSERT_TRUE(ChannelToken::Make(sent));
        } else if (row.token == Row::kMissing) {
            sent.clear();
        } else if (row.token == Row::kCut) {
            sent.pop_back();
        }
        if (row.started != Row::kNone) {
            communicator.ExpectProcess(row.kind == 1001 ? 1001 : 1000,
                                       row.started == Row::kOther ? child.Id() : GetCurrentProcessId());
        }
        RecordingClient client;
        ASSERT_EQ(client.Connect(communicator.GetPort()), 0);
        EXPECT_EQ(Register(client, row.kind, GetCurrentProcessId(), sent), -1);
        EXPECT_TRUE(WaitUntil([&] { return !client.Channel().IsConnected(); })) << "the connection stays open";
        EXPECT_EQ(communicator.GetState(), row.state);
        EXPECT_EQ(sinks.registered.load(), 0);
        EXPECT_EQ(communicator.GetDownloaderConnection(), INVALID_SOCKET);
        EXPECT_EQ(communicator.GetUpdaterConnection(), INVALID_SOCKET);
    }
}

TEST_F(CommunicatorTest, ATokenLetsInOneRegistrationOnly) {
    communicator.SetState(Communicator::kWaitingForDownloader);
    std::string token;
    ASSERT_TRUE(communicator.IssueToken(Communicator::kKindDownloader, token));
    communicator.ExpectProcess(Communicator::kKindDownloader, GetCurrentProcessId());
    RecordingClient first;
    ASSERT_EQ(first.Connect(communicator.GetPort()), 0);
    ASSERT_EQ(Register(first, Communicator::kKindDownloader, GetCurrentProcessId(), token), 0);
    ASSERT_TRUE(WaitUntil([&] { return communicator.GetState() == Communicator::kDownloaderRegistered; }));
    communicator.SetState(Communicator::kWaitingForDownloader);
    RecordingClient second;
    ASSERT_EQ(second.Connect(communicator.GetPort()), 0);
    EXPECT_EQ(Register(second, Communicator::kKindDownloader, GetCurrentProcessId(), token), -1);
    EXPECT_EQ(sinks.registered.load(), 1);
}

TEST_F(CommunicatorTest, ARegistrationJustBeforeTheWaitIsLetInOnceTheLauncherWaits) {
    std::string token;
    ASSERT_TRUE(communicator.IssueToken(Communicator::kKindDownloader, token));
    RecordingClient client;
    ASSERT_EQ(client.Connect(communicator.GetPort()), 0);
    ChannelTest::Runner runner([&] {
        (void)Thread::Sleep(100);
        communicator.SetState(Communicator::kWaitingForDownloader);
        (void)Thread::Sleep(100);
        communicator.ExpectProcess(Communicator::kKindDownloader, GetCurrentProcessId());  // its start returned
    });
    EXPECT_EQ(Register(client, Communicator::kKindDownloader, GetCurrentProcessId(), token), 0);
    EXPECT_TRUE(WaitUntil([&] { return communicator.GetState() == Communicator::kDownloaderRegistered; }));
}

// A second local process that copied the run's token and the started process's id registers
// first, and then tries to report an error and a completion: it is refused and closed, nothing
// reaches the window, and the token still lets the real tool in, whose reports are shown.
TEST_F(CommunicatorTest, AForeignProcessWithTheCopiedTokenIsRefusedAndTheRealToolStillRegisters) {
    communicator.SetState(Communicator::kWaitingForDownloader);
    std::string token;
    ASSERT_TRUE(communicator.IssueToken(Communicator::kKindDownloader, token));
    communicator.ExpectProcess(Communicator::kKindDownloader, GetCurrentProcessId());
    const std::string command = std::string("python3 '") + HX_FOREIGN_TOOL + "' " +
                                std::to_string(communicator.GetPort()) + " 1000 " +
                                std::to_string(GetCurrentProcessId()) + " " + token;
    EXPECT_EQ(std::system(command.c_str()), 0) << "the foreign process was not refused and closed";
    EXPECT_EQ(communicator.GetState(), Communicator::kWaitingForDownloader);
    EXPECT_EQ(sinks.registered.load(), 0);
    EXPECT_EQ(sinks.downloaderTexts.load(), 0);
    EXPECT_EQ(sinks.downloaderFinished.load(), 0);

    RecordingClient tool;
    ASSERT_EQ(tool.Connect(communicator.GetPort()), 0);
    ASSERT_EQ(Register(tool, Communicator::kKindDownloader, GetCurrentProcessId(), token), 0);
    EXPECT_TRUE(WaitUntil([&] { return communicator.GetState() == Communicator::kDownloaderRegistered; }));
    EXPECT_EQ(Request(tool, kCodeProgress, 70), 0);
    EXPECT_EQ(sinks.lastDone.load(), 70u);
    EXPECT_EQ(Request(tool, kCodeStatusText, 0, "Downloading\x01patch"), 0);
    EXPECT_EQ(sinks.downloaderTexts.load(), 1);
}

// Another local process opens new connections that say hello and never register, faster than a
// started tool gets from its hello to its registration: of those not registered, the stranger's
// go first, and each tool that connected before dozens of them still registers.
TEST_F(CommunicatorTest, AFloodOfStrangersConnectionsPushesOutNoStartedTool) {
    TestSupport::TempFolder folder;
    const std::string countFile = folder.Join("answered");
    const std::string stopFile = folder.Join("stop");
    const std::string command = std::string("python3 '") + HX_CHANNEL_FLOOD + "' " +
                                std::to_string(communicator.GetPort()) + " '" + countFile + "' '" + stopFile + "'";
    auto answered = [&countFile] {
        std::ifstream in(countFile);
        int count = -1;
        in >> count;
        return count;
    };
    int floodResult = -1;
    ChannelTest::Runner flood([&] { floodResult = std::system(command.c_str()); });
    struct StopFlood {
        const std::string& file;
        ~StopFlood() { std::ofstream(file) << "stop\n"; }
    } stop{stopFile};
    EXPECT_TRUE(WaitUntil([&] { return answered() >= kMaxUnregisteredConnections; })) << "the flood started";
    for (uint32_t kind : {Communicator::kKindDownloader, Communicator::kKindUpdater, Communicator::kKindDownloader}) {
        SCOPED_TRACE(kind);
        communicator.SetState(kind == Communicator::kKindDownloader ? Communicator::kWaitingForDownloader
                                                                    : Communicator::kWaitingForUpdater);
        std::string token;
        ASSERT_TRUE(communicator.IssueToken(kind, token));
        communicator.ExpectProcess(kind, GetCurrentProcessId());
        RecordingClient tool;
        ASSERT_EQ(tool.Connect(communicator.GetPort()), 0);
        // More strangers than may wait unregistered come after the tool's hello, as far as the
        // time to register allows: the launcher looks up the owner of each one it accepts.
        const int before = answered();
        (void)WaitUntil([&] { return answered() >= before + kMaxUnregisteredConnections + 4; }, 4000);
        EXPECT_EQ(Register(tool, kind, GetCurrentProcessId(), token), 0) << LauncherLogTail();
    }
    std::ofstream(stopFile) << "stop\n";
    flood.Join();
    EXPECT_EQ(floodResult, 0);
}

// Another local process opens as many connections as the channel serves; each says hello and
// then keeps the launcher's handler busy with requests whose answers it never reads, so that the
// handler waits to send them: the tool the launcher started still gets in and registers, as
// downloader and as updater.
TEST_F(CommunicatorTest, ConnectionsAStrangerHoldsNeverKeepTheStartedToolOut) {
    TestSupport::TempFolder folder;
    const std::string readyFile = folder.Join("ready");
    const std::string stopFile = folder.Join("stop");
    const std::string command = std::string("python3 '") + HX_CHANNEL_SQUATTERS + "' " +
                                std::to_string(communicator.GetPort()) + " " + std::to_string(kMaxServerConnections) +
                                " " + std::to_string(kMaxUnregisteredConnections) + " '" + readyFile + "' '" +
                                stopFile + "'";
    int squattersResult = -1;
    ChannelTest::Runner squatters([&] { squattersResult = std::system(command.c_str()); });
    struct StopSquatters {
        const std::string& file;
        ~StopSquatters() { std::ofstream(file) << "stop\n"; }
    } stop{stopFile};
    ASSERT_TRUE(WaitUntil([&] { return std::ifstream(readyFile).good(); }, 60000)) << "the stranger connected";
    for (uint32_t kind : {Communicator::kKindDownloader, Communicator::kKindUpdater}) {
        SCOPED_TRACE(kind);
        communicator.SetState(kind == Communicator::kKindDownloader ? Communicator::kWaitingForDownloader
                                                                    : Communicator::kWaitingForUpdater);
        std::string token;
        ASSERT_TRUE(communicator.IssueToken(kind, token));
        communicator.ExpectProcess(kind, GetCurrentProcessId());
        RecordingClient tool;
        ASSERT_EQ(tool.Connect(communicator.GetPort()), 0) << "the tool's hello was not answered";
        EXPECT_EQ(Register(tool, kind, GetCurrentProcessId(), token), 0) << LauncherLogTail();
    }
    std::ofstream(stopFile) << "stop\n";
    squatters.Join();
    EXPECT_EQ(squattersResult, 0);
}

// Hundreds of other processes holding many descriptors each, as on a busy machine: the tool the
// launcher started is still answered and registers within the channel's own waits.
TEST_F(CommunicatorTest, TheStartedToolRegistersWhileManyOtherProcessesRun) {
    constexpr int kStrangers = 400;
    constexpr int kDescriptorsEach = 1000;
    TestSupport::TempFolder folder;
    const std::string readyFile = folder.Join("ready");
    const std::string stopFile = folder.Join("stop");
    const std::string command = std::string("python3 '") + HX_IDLE_STRANGERS + "' " + std::to_string(kStrangers) +
                                " " + std::to_string(kDescriptorsEach) + " '" + readyFile + "' '" + stopFile + "'";
    int strangersResult = -1;
    ChannelTest::Runner strangers([&] { strangersResult = std::system(command.c_str()); });
    struct StopStrangers {
        const std::string& file;
        ~StopStrangers() { std::ofstream(file) << "stop\n"; }
    } stop{stopFile};
    ASSERT_TRUE(WaitUntil([&] { return std::ifstream(readyFile).good(); }, 60000)) << "the strangers started";
    communicator.SetState(Communicator::kWaitingForDownloader);
    std::string token;
    ASSERT_TRUE(communicator.IssueToken(Communicator::kKindDownloader, token));
    communicator.ExpectProcess(Communicator::kKindDownloader, GetCurrentProcessId());
    RecordingClient tool;
    ASSERT_EQ(tool.Connect(communicator.GetPort()), 0) << "the tool's hello was not answered";
    EXPECT_EQ(Register(tool, Communicator::kKindDownloader, GetCurrentProcessId(), token), 0) << LauncherLogTail();
    EXPECT_TRUE(WaitUntil([&] { return communicator.GetState() == Communicator::kDownloaderRegistered; }));
    std::ofstream(stopFile) << "stop\n";
    strangers.Join();
    EXPECT_EQ(strangersResult, 0);
}

TEST_F(CommunicatorTest, TheUpdatersCompletionCountsOnlyOnceItIsRegistered) {
    RecordingClient client;
    RegisterTool(client, Communicator::kKindUpdater);
    EXPECT_EQ(communicator.GetState(), Communicator::kUpdaterRegistered);
    EXPECT_EQ(communicator.GetUpdaterProcessId(), GetCurrentProcessId());
    EXPECT_EQ(Request(client, kCodeProgress, 5), 0);
    EXPECT_EQ(Request(client, kCodeStatusText, 2, "Warning||Text"), 0);
    EXPECT_EQ(sinks.updaterProgress.load(), 1);
    EXPECT_EQ(sinks.updaterWarnings.load(), 1);

    communicator.SetState(Communicator::kWaitingForUpdater);
    EXPECT_EQ(Request(client, kCodeComplete, 1), 0);
    EXPECT_EQ(communicator.GetState(), Communicator::kWaitingForUpdater);
    EXPECT_EQ(sinks.updaterFinished.load(), 0);

    communicator.SetState(Communicator::kUpdaterRegistered);
    EXPECT_EQ(Request(client, kCodeComplete, 1), 0);
    EXPECT_EQ(communicator.GetState(), Communicator::kUpdaterFinished);
    EXPECT_EQ(sinks.updaterFinished.load(), 1);
}

TEST_F(CommunicatorTest, TheWindowCommandGoesToTheRegisteredToolOnly) {
    EXPECT_EQ(communicator.ShowToolWindow(), -1);
    RecordingClient client;
    RegisterTool(client, Communicator::kKindDownloader);
    EXPECT_EQ(communicator.ShowToolWindow(), 1);
    EXPECT_TRUE(WaitUntil([&] { return Codes(client) == std::vector<uint16_t>{kCodeToggleWindow}; }));
    communicator.SetState(Communicator::kDownloaderSucceeded);
    EXPECT_EQ(communicator.ShowToolWindow(), -1);
}

TEST_F(CommunicatorTest, TheEleventhTickWithoutARegistrationCancelsThePatch) {
    for (int32_t state : {Communicator::kWaitingForDownloader, Communicator::kWaitingForUpdater}) {
        communicator.SetState(state);
        for (int tick = 0; tick < Communicator::kRegistrationTicks; ++tick) {
            communicator.MonitorTick();
        }
        EXPECT_EQ(sinks.cancels.load(), 0);
        communicator.MonitorTick();
        EXPECT_EQ(sinks.cancels.load(), 1);
        sinks.cancels = 0;
    }
    // Other states keep the count where it was.
    communicator.SetState(Communicator::kWaitingForDownloader);
    for (int tick = 0; tick < 5; ++tick) {
        communicator.MonitorTick();
    }
    communicator.SetState(Communicator::kDownloaderSucceeded);
    communicator.MonitorTick();
    communicator.SetState(Communicator::kWaitingForDownloader);
    for (int tick = 0; tick < 6; ++tick) {
        communicator.MonitorTick();
    }
    EXPECT_EQ(sinks.cancels.load(), 1);
}

TEST_F(CommunicatorTest, WithTheLoggingBitAToolMayTakeAnyTimeToRegister) {
    communicator.SetLoggingFlagsReader(NoTimeoutFlag);
    communicator.SetState(Communicator::kWaitingForDownloader);
    for (int tick = 0; tick < 100; ++tick) {
        communicator.MonitorTick();
    }
    EXPECT_EQ(sinks.cancels.load(), 0);
}

TEST_F(CommunicatorTest, AToolWhoseConnectionGoesCancelsThePatchOnTheNextTick) {
    {
        RecordingClient client;
        RegisterTool(client, Communicator::kKindDownloader);
        communicator.MonitorTick();
        EXPECT_EQ(sinks.cancels.load(), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return !communicator.IsDownloaderSocketValid(); }));
    communicator.MonitorTick();
    EXPECT_EQ(sinks.cancels.load(), 1);
}

TEST_F(CommunicatorTest, StopTellsTheRegisteredToolToEnd) {
    RecordingClient client;
    RegisterTool(client, Communicator::kKindUpdater);
    communicator.Stop();
    EXPECT_EQ(communicator.GetState(), Communicator::kIdle);
    EXPECT_TRUE(WaitUntil([&] { return Codes(client) == std::vector<uint16_t>{kCodeComplete}; }));
    EXPECT_TRUE(communicator.Start(&sinks, &sinks, &sinks)) << "a stopped communicator starts again";
}

TEST_F(CommunicatorTest, StopFromASinkOrFromTheRememberedThreadReturns) {
    sinks.onDownloaderFinished = [](Communicator& owner) { owner.Stop(); };
    RecordingClient client;
    RegisterTool(client, Communicator::kKindDownloader);
    EXPECT_NE(Request(client, kCodeComplete, 1), 0) << "the channel went while the answer was due";
    EXPECT_EQ(communicator.GetState(), Communicator::kIdle);

    ASSERT_TRUE(communicator.Start(&sinks, &sinks, &sinks));
    ChannelTest::Runner patchThread([&] {
        communicator.RememberThread(Thread::GetCurrentRecord());
        communicator.Stop();
    });
    patchThread.Join();
    EXPECT_EQ(communicator.GetState(), Communicator::kIdle);
}

class CommunicatorPorts : public ChannelTest::SocketTest {};

TEST_F(CommunicatorPorts, ATakenPortFallsBackToTheHighestFreeOneFrom6999Down) {
    ChannelTest::RecordingServer taken;
    taken.Start();
    ChannelTest::RecordingServer highest;
    const bool holdsHighest = highest.Channel().Listen(Communicator::kHighestFallbackPort, nullptr) == 0;
    Communicator communicator;
    communicator.SetPort(taken.Port());
    communicator.SetMonitorPeriod(Communicator::kManualTicks);
    ASSERT_TRUE(communicator.Start(nullptr, nullptr, nullptr));
    EXPECT_GE(communicator.GetPort(), Communicator::kLowestFallbackPort);
    EXPECT_LE(communicator.GetPort(),
              holdsHighest ? Communicator::kHighestFallbackPort - 1 : Communicator::kHighestFallbackPort);
    EXPECT_FALSE(communicator.Start(nullptr, nullptr, nullptr)) << "one channel at a time";
    RecordingClient client;
    EXPECT_EQ(client.Connect(communicator.GetPort()), 0);
}

}  // namespace
