/*
 * Tests the tool's end of the channel, CommClient, against a RecordingServer that plays the
 * launcher. The fixture starts the server with an answer function that checks registrations; a
 * test then connects a client with the token and a recording engine. Reports flow from the client
 * to the launcher, where the recorded messages are compared word by word. Commands flow back
 * through Tell and end in the engine's cancel counter or the progress dialog. A lost launcher must
 * also end in a cancel.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Shared/CommChannel/InstallerEngine.h"
#include "Shared/CommChannel/ProgressDialog.h"
#include "ChannelTestSupport.h"
#include "Platform/Process/Process.h"
#include "Shared/CommChannel/CommClient.h"

using namespace CommChannel;
using ChannelTest::RecordingServer;
using ChannelTest::WaitUntil;

namespace {

// 32 lower-case hexadecimal digits, the form CommClient accepts. The rows of the token test break
// this form in one way at a time.
const std::string kToken = "0123456789abcdef00112233445566ff";

class RecordingEngine : public InstallerEngine {
public:
    // Counts instead of setting a flag, so a test can tell one cancel request from two.
    void RequestCancel() override { ++cancels; }
    std::atomic<int> cancels{0};
};

// Makes itself the current dialog for as long as it lives and clears the pointer at its end, so no
// later toggle reaches a destroyed object. Two at a time would replace each other.
class RecordingProgressDialog : public ProgressDialog {
public:
    RecordingProgressDialog() { ProgressDialog::Set(this); }
    ~RecordingProgressDialog() { ProgressDialog::Set(nullptr); }
    void ToggleVisible() override {
        // Changed before the counter goes up, so a test that has waited for the counter reads the
        // settled state.
        visible = !visible;
        ++toggles;
    }
    std::atomic<bool> visible{true};
    std::atomic<int> toggles{0};
};

// The launcher's side: accepts the registration of both tools with its token and the process it
// started, and the completion.
class CommClientTest : public ChannelTest::SocketTest {
protected:
    void SetUp() override {
        SocketTest::SetUp();
        // Set before the server starts, so the first registration already meets it.
        m_launcher.answer = [](const CommMessageHeader& message) -> int64_t {
            if (message.code == kCodeRegister) {
                const bool known =
                    message.words[0] == kProgramKindDownloader || message.words[0] == kProgramKindInstaller;
                // The test process is both launcher and tool, so its own process id is the
                // expected one. The payload pointer is checked before a string is built from it,
                // and the length includes the zero byte after the token: 32 + 1 = 33.
                const bool ours = message.words[1] == GetCurrentProcessId() && message.payload &&
                                  std::string(static_cast<const char*>(message.payload), message.payloadLength) ==
                                      kToken + std::string(1, '\0');
                return known && ours ? kStatusAccepted : kStatusRefused;
            }
            return kStatusAccepted;
        };
        m_launcher.Start();
    }
    // The launcher stops before the socket library does.
    void TearDown() override {
        m_launcher.Channel().Shutdown();
        SocketTest::TearDown();
    }

    // Sends a message from the launcher to the tool.
    void Tell(uint16_t code) {
        CommMessageHeader message;
        InitHeader(message, nullptr);
        message.code = code;
        ASSERT_EQ(m_launcher.Channel().Send(message, nullptr, nullptr, m_launcher.LastConnection()), 0);
    }

    RecordingServer m_launcher;
    RecordingEngine m_engine;
};

TEST_F(CommClientTest, ReportsARunToTheLauncher) {
    CommClient client(m_launcher.Port());
    ASSERT_TRUE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
    EXPECT_TRUE(client.SendProgress(50 * 10000, 1000000));
    EXPECT_TRUE(client.SendStatusText("Kopiere Dateien \xE2\x80\xA6", 0, false));
    EXPECT_TRUE(client.SendStatusText("", 3, true));
    EXPECT_TRUE(client.SendStatusText(nullptr, 0, false));
    EXPECT_TRUE(client.SendComplete());

    // One registration, one progress report, three status texts and one completion.
    ASSERT_TRUE(WaitUntil([&] { return m_launcher.Count() == 6; }));
    const std::vector<ChannelTest::Received> got = m_launcher.Messages();
    EXPECT_EQ(got[0].header.code, kCodeRegister);
    EXPECT_EQ(got[0].header.words[0], kProgramKindInstaller);
    EXPECT_EQ(got[0].header.words[1], GetCurrentProcessId());
    EXPECT_EQ(got[0].payload, kToken + std::string(1, '\0')) << "the token's digits and a zero byte";
    EXPECT_EQ(got[1].header.code, kCodeProgress);
    EXPECT_EQ(got[1].header.words[0], 500000u);
    EXPECT_EQ(got[1].header.words[1], 1000000u);
    EXPECT_EQ(got[1].header.flags, 0) << "progress waits for no reply";
    EXPECT_EQ(got[2].header.code, kCodeStatusText);
    // The explicit length keeps the zero byte in the expected string: 16 bytes of text and spaces,
    // 3 for the ellipsis in UTF-8 and 1 zero make 20.
    EXPECT_EQ(got[2].payload, std::string("Kopiere Dateien \xE2\x80\xA6\0", 20));
    EXPECT_EQ(got[2].header.words[2], 1u);
    EXPECT_EQ(got[3].payload, std::string("\0", 1)) << "an empty text is one zero byte";
    EXPECT_EQ(got[3].header.words[0], 3u);
    EXPECT_EQ(got[3].header.words[1], 1u);
    // A null text is sent like an empty one, as a single zero byte.
    EXPECT_EQ(got[4].header.payloadLength, 1u);
    EXPECT_EQ(got[5].header.code, kCodeComplete);
    EXPECT_EQ(got[5].header.words[0], 1u);
    EXPECT_EQ(got[5].header.flags, kFlagReplyExpected);
    EXPECT_EQ(m_engine.cancels.load(), 0);
    EXPECT_EQ(m_launcher.replyFailures.load(), 0);
}

TEST_F(CommClientTest, ARefusedRegistrationFailsTheConnect) {
    CommClient client(m_launcher.Port());
    // The token and process id are right, so the unknown program kind alone causes the refusal.
    EXPECT_FALSE(client.Connect(1234, &m_engine, kToken));
    ASSERT_NE(client.GetChannel(), nullptr);
    EXPECT_TRUE(client.GetChannel()->IsConnected()) << "the connection itself stands";
}

TEST_F(CommClientTest, OnlyTheLaunchersOwnTokenRegisters) {
    const struct {
        const char* name;
        std::string token;
        // Tells where the refusal happens: a well-formed but wrong token reaches the launcher,
        // while a malformed one is stopped in the client before it has a channel.
        bool sent;
    } rows[] = {
        {"another run's token", "ffffffffffffffffffffffffffffffff", true}, {"no token", "", false},
        {"upper-case digits", "0123456789ABCDEF00112233445566FF", false},  {"one digit short", kToken.substr(1), false},
        {"a letter past f", "0123456789abcdeg00112233445566ff", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The launcher is shared by all rows and its count keeps growing, so each row is measured
        // from its own start.
        const size_t before = m_launcher.Count();
        CommClient client(m_launcher.Port());
        EXPECT_FALSE(client.Connect(kProgramKindInstaller, &m_engine, row.token));
        if (row.sent)
            EXPECT_TRUE(WaitUntil([&] { return m_launcher.Count() == before + 1; }));
        else
            EXPECT_EQ(client.GetChannel(), nullptr) << "a malformed token connects nothing";
    }
}

TEST_F(CommClientTest, TwoTogglesHideAndShowTheProgressWindow) {
    // Declared before the client and so destroyed after it; a toggle that arrives late still finds
    // the dialog.
    RecordingProgressDialog dialog;
    CommClient client(m_launcher.Port());
    ASSERT_TRUE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
    Tell(kCodeToggleWindow);
    ASSERT_TRUE(WaitUntil([&] { return dialog.toggles == 1; }));
    EXPECT_FALSE(dialog.visible.load());
    Tell(kCodeToggleWindow);
    ASSERT_TRUE(WaitUntil([&] { return dialog.toggles == 2; }));
    EXPECT_TRUE(dialog.visible.load());
    EXPECT_EQ(m_engine.cancels.load(), 0);
}

TEST_F(CommClientTest, TheLaunchersCancelReachesTheEngine) {
    CommClient client(m_launcher.Port());
    ASSERT_TRUE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
    // The same code has two meanings by direction: from the tool it reports completion, from the
    // launcher it asks for a cancel.
    Tell(kCodeComplete);
    ASSERT_TRUE(WaitUntil([&] { return m_engine.cancels == 1; }));
}

// Calls the handler directly, without a connection. The engine comes in as the context pointer,
// and without it even kCodeComplete is refused with -1. The route must stay empty in every row,
// since this handler never hands the connection on.
TEST_F(CommClientTest, OnMessageAnswersOnlyItsTwoCodes) {
    struct Row {
        uint16_t code;
        bool withEngine;
        int result;
        int cancels;
    };
    const Row rows[] = {
        {kCodeComplete, true, 0, 1},  {kCodeToggleWindow, true, 0, 0}, {kCodeProgress, true, -1, 0},
        {kCodeRegister, true, -1, 0}, {kCodeComplete, false, -1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.code);
        RecordingEngine engine;
        CommMessageHeader message;
        InitHeader(message, nullptr);
        message.code = row.code;
        Route route = {nullptr};
        EXPECT_EQ(CommClient::OnMessage(message, row.withEngine ? &engine : nullptr, route), row.result);
        EXPECT_EQ(engine.cancels.load(), row.cancels);
        EXPECT_EQ(route.handler, nullptr);
    }
}

TEST_F(CommClientTest, AProgressReportAfterTheLauncherWentCancelsTheInstall) {
    CommClient client(m_launcher.Port());
    ASSERT_TRUE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
    m_launcher.Channel().Shutdown();
    // Repeats the report until the loss is noticed, so it doesn't matter here how many sends it
    // takes; the next test demands that the very first one fails.
    ASSERT_TRUE(WaitUntil([&] {
        (void)client.SendProgress(1, 2);  // fails once the connection is gone
        return m_engine.cancels > 0;
    }));
    EXPECT_FALSE(client.SendProgress(1, 2));
    EXPECT_FALSE(client.SendComplete());
}

// A send to a peer that closed its end still succeeds once; the report must not go out as if
// the launcher were there, and the check before the commit sees it gone too.
TEST_F(CommClientTest, TheFirstReportAfterTheLauncherClosedCancelsTheInstall) {
    CommClient client(m_launcher.Port());
    ASSERT_TRUE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
    EXPECT_TRUE(client.CheckLauncher());
    EXPECT_TRUE(client.SendProgress(1, 2));
    EXPECT_EQ(m_engine.cancels.load(), 0);
    m_launcher.Channel().Shutdown();
    EXPECT_FALSE(client.SendProgress(1, 2));
    // Each failed report or check asks for a cancel again, so the count goes from 1 to 2 below. An
    // engine must therefore accept repeated requests.
    EXPECT_EQ(m_engine.cancels.load(), 1);
    EXPECT_FALSE(client.CheckLauncher());
    EXPECT_EQ(m_engine.cancels.load(), 2);
}

TEST_F(CommClientTest, NothingIsSentBeforeConnectOrAfterRelease) {
    CommClient client(m_launcher.Port());
    EXPECT_FALSE(client.SendProgress(1, 2));
    EXPECT_FALSE(client.SendStatusText("x", 0, false));
    ASSERT_TRUE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
    // Release is final: the client sends nothing afterwards and can't be connected again, although
    // the launcher is still listening.
    client.Release();
    EXPECT_FALSE(client.SendComplete());
    EXPECT_FALSE(client.Connect(kProgramKindInstaller, &m_engine, kToken));
}

}  // namespace
