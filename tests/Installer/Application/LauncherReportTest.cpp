// The installer run hidden by the launcher: the install engine's runs against a launcher of the
// test's own on loopback, which accepts only its token and this process, and what it hears of
// each ending. No window: the UI-thread calls run on the calling thread.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Application/InstallEngine.h"
#include "Application/MessageDialogs.h"
#include "Application/StartUp.h"
#include "Platform/Process/Process.h"
#include "Platform/Registry/Registry.h"
#include "Services/SymbolTable.h"
#include "Shared/CommChannel/ChannelTestSupport.h"
#include "Shared/CommChannel/CommClient.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"

namespace {

using namespace CommChannel;
using ChannelTest::WaitUntil;

const std::string kToken = "5f0e1d2c3b4a69788796a5b4c3d2e1f0";

// Answers one install slot as the test says.
struct Step : FileOperation {
    InstallerStatus executed;
    // Runs before the status is returned, which lets a test act in the middle of the executing
    // pass.
    std::function<void()> onExecute;
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override {
        if (onExecute)
            onExecute();
        return executed;
    }
};

// The launcher: accepts the registration of an installer with its token from this process.
std::unique_ptr<ChannelTest::RecordingServer> StartLauncher() {
    auto launcher = std::make_unique<ChannelTest::RecordingServer>();
    // Registrations are judged, while all other messages are accepted. The answer is set before
    // Start, so the launcher has its rule before it can receive anything.
    launcher->answer = [](const CommMessageHeader& message) -> int64_t {
        if (message.code != kCodeRegister)
            return kStatusAccepted;
        // All parts must fit: the program kind, this process's id and the token. The payload
        // pointer is tested before its bytes are read. The length includes the closing zero, so
        // the 32 characters of kToken arrive as 33 bytes.
        const bool ours = message.words[0] == kProgramKindInstaller && message.words[1] == GetCurrentProcessId() &&
                          message.payload &&
                          std::string(static_cast<const char*>(message.payload), message.payloadLength) ==
                              kToken + std::string(1, '\0');
        return ours ? kStatusAccepted : kStatusRefused;
    };
    launcher->Start();
    return launcher;
}

struct LauncherReport : ChannelTest::SocketTest {
    std::unique_ptr<ChannelTest::RecordingServer> launcher;

    void SetUp() override {
        // The base fixture goes first on the way up and last on the way down, so the launcher
        // exists only while the base is set up.
        SocketTest::SetUp();
        ::InstallEngine.Reset();
        ConnectInstallerServices();
        ::InstallerLocalization.Define("InstallCanceled", "Canceled by you.");
        ::InstallerLocalization.Define("InstallFailed", "Failed.");
        ::InstallerLocalization.Define("InstallStopped", "Stopped.");
        ::InstallerLocalization.Define("InstalledWithWarnings", "Installed with warnings.");
        ::InstallerLocalization.Define("InstallSuccessful", "Done.");
        ::InstallerLocalization.Define("OK", "OK");
        ::InstallerLocalization.Define("RepairButton", "Repair");
        launcher = StartLauncher();
    }
    // The engine lets go of its channel before the launcher is destroyed, so the connection is
    // closed from the installer's side while its peer still exists.
    void TearDown() override {
        ::InstallEngine.ReleaseCommChannel();
        ::InstallEngine.Reset();
        ::InstallerLocalization.Clear();
        launcher.reset();
        SocketTest::TearDown();
    }

    Step& Add() {
        auto step = std::make_unique<Step>();
        // The reference is taken before the pointer moves into the engine. Moving a unique_ptr
        // leaves the object where it is, so the reference holds for as long as the engine keeps
        // the operation.
        Step& added = *step;
        ::InstallEngine.GetOperations().Add(std::move(step));
        return added;
    }

    // Runs the install thread's work to its end, lets the tool go, and waits until the launcher
    // has handled everything the tool sent before it went.
    void RunAndLeave() {
        ::InstallEngine.RunInstallThread();
        // The first message is the registration, so its header names the run's connection. It is
        // read before the channel goes, and at() throws if nothing arrived.
        const SOCKET connection = launcher->Messages().at(0).header.connection;
        ::InstallEngine.ReleaseCommChannel();
        ASSERT_TRUE(WaitUntil([&] { return !launcher->Channel().IsConnected(connection); }));
    }

    // The frames the launcher heard: progress values and the progress window's texts (value 0)
    // as "progress", others by kind with their words and payload.
    std::vector<std::string> Frames() {
        std::vector<std::string> frames;
        for (const ChannelTest::Received& got : launcher->Messages()) {
            std::string frame;
            const CommMessageHeader& header = got.header;
            if (header.code == kCodeRegister) {
                frame = "register";
            } else if (header.code == kCodeProgress || (header.code == kCodeStatusText && header.words[0] == 0)) {
                frame = "progress";
            } else if (header.code == kCodeStatusText) {
                frame = "message " + std::to_string(header.words[0]) + "," + std::to_string(header.words[1]) + " " +
                        got.payload;
            } else if (header.code == kCodeComplete) {
                frame = "complete " + std::to_string(header.words[0]);
            } else {
                frame = "code " + std::to_string(header.code);
            }
            // Neighbouring progress frames count as one, since their number is of no interest:
            // register, progress, progress, complete becomes register, progress, complete 1. Other
            // frames are kept even when repeated.
            if (frames.empty() || frames.back() != frame || frame != "progress")
                frames.push_back(frame);
        }
        return frames;
    }
    // Builds the expected text of a message with one button, whose second word is 0. The closing
    // zero is part of the payload that was received, so it has to be added here.
    static std::string Message(const std::string& text, int value) {
        return "message " + std::to_string(value) + ",0 " + text + std::string(1, '\0');
    }
};

TEST_F(LauncherReport, EachEndingOfARunReachesTheLauncherAsItsFrames) {
    // A run that succeeds, even with warnings, ends with "complete 1"; a failed or cancelled one
    // ends with its message alone. The message's first word is 2 for warnings, 1 for a failure and
    // 3 for a cancel, and the text is the heading, "||" and one line for each status.
    const struct {
        const char* name;
        InstallerStatus executed;
        bool launcherCancels;
        std::vector<std::string> frames;
    } rows[] = {
        {"success", InstallerStatus(), false, {"register", "progress", "complete 1"}},
        {"warnings",
         InstallerStatus::Warning("Your video driver is old."),
         false,
         {"register", "progress", Message("Installed with warnings.||Your video driver is old.\n", 2), "complete 1"}},
        {"failure",
         InstallerStatus::Error("The disk is on fire."),
         false,
         {"register", "progress", Message("Failed.||The disk is on fire.\n", 1)}},
        {"the launcher's cancel",
         InstallerStatus(),
         true,
         {"register", "progress", Message("Stopped.||Canceled by you.\n", 3)}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ::InstallEngine.Reset();
        // A new launcher for each row starts with no recorded messages, so Frames shows this run
        // alone.
        launcher = StartLauncher();
        ASSERT_TRUE(::InstallEngine.OpenCommChannel(true, launcher->Port(), kToken));
        Step& step = Add();
        step.executed = row.executed;
        if (row.launcherCancels) {
            // Captures by reference, which holds because RunInstallThread is called on this thread
            // and ends before the row does.
            step.onExecute = [&] {
                CommMessageHeader cancel;
                InitHeader(cancel, nullptr);
                cancel.code = kCodeComplete;
                // The launcher cancels by sending kCodeComplete to the installer, over the
                // connection that registered last.
                ASSERT_EQ(launcher->Channel().Send(cancel, nullptr, nullptr, launcher->LastConnection()), 0);
                // The step must not return before the engine has noted the cancel, or the
                // checkpoint after it could be passed first and the run would go on.
                ASSERT_TRUE(WaitUntil([] { return ::InstallEngine.IsCancelRequested(); }));
            };
        }
        Add();  // the checkpoint after the first step stops a cancelled run
        RunAndLeave();
        EXPECT_EQ(Frames(), row.frames);
    }
}

TEST_F(LauncherReport, AMessageInHiddenModeIsOneStatusTextAndTheFirstButton) {
    // The first word is 2 when the worst status is a warning, and 1 as soon as an error or a
    // cancel is among them. The second word becomes 1 when the second button is the localized
    // repair button; "Later" leaves it 0. Empty messages add no line.
    const struct {
        const char* name;
        StatusList statuses;
        const char* button2;
        std::string frame;
    } rows[] = {
        {"warnings, empty messages left out",
         {InstallerStatus::Warning("Old driver."), InstallerStatus::Message(""), InstallerStatus::Message("Note.")},
         nullptr,
         Message("Header||Old driver.\nNote.\n", 2)},
        {"an error among them",
         {InstallerStatus::Warning("w"), InstallerStatus::Error("e")},
         nullptr,
         Message("Header||w\ne\n", 1)},
        {"a cancel among them", {InstallerStatus::Cancel("c")}, "Later", Message("Header||c\n", 1)},
        {"the repair button",
         {InstallerStatus::Error("e")},
         "Repair",
         "message 1,1 Header||e\n" + std::string(1, '\0')},
    };
    ASSERT_TRUE(::InstallEngine.OpenCommChannel(true, launcher->Port(), kToken));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The registration is already counted, so the check is for growth by one frame and not for
        // a fixed total.
        const size_t before = launcher->Count();
        EXPECT_EQ(ShowMessage(row.statuses, "Header", "OK", row.button2, 2), 1) << "the first button, always";
        // The launcher records the frame on its own time, so the test waits for it before reading
        // the last one.
        ASSERT_TRUE(WaitUntil([&] { return launcher->Count() == before + 1; }));
        EXPECT_EQ(Frames().back(), row.frame);
    }
}

TEST_F(LauncherReport, OnlyAHiddenRunWithTheLaunchersTokenConnects) {
    // Having nothing to connect is no failure: the call succeeds and leaves the channel closed.
    EXPECT_TRUE(::InstallEngine.OpenCommChannel(false, launcher->Port(), ""));
    EXPECT_FALSE(::InstallEngine.IsChannelConnected()) << "a run that is not hidden connects nothing";
    EXPECT_FALSE(::InstallEngine.OpenCommChannel(true, launcher->Port(), ""));
    // An empty token and one of the wrong form are turned down before anything is sent, which the
    // count of 0 below confirms.
    EXPECT_FALSE(::InstallEngine.OpenCommChannel(true, launcher->Port(), "not a token"));
    EXPECT_EQ(launcher->Count(), 0u) << "without a token nothing reaches the launcher";
    // This token has the right form, so it does reach the launcher, whose refusal makes the call
    // fail. It is the first message counted.
    EXPECT_FALSE(::InstallEngine.OpenCommChannel(true, launcher->Port(), "ffffffffffffffffffffffffffffffff"));
    EXPECT_FALSE(::InstallEngine.IsChannelConnected()) << "the launcher refused another run's token";
    EXPECT_TRUE(::InstallEngine.OpenCommChannel(true, launcher->Port(), kToken));
    EXPECT_TRUE(::InstallEngine.IsChannelConnected());
    // Opening again succeeds on the connection already there and sends no further registration.
    EXPECT_TRUE(::InstallEngine.OpenCommChannel(true, launcher->Port(), kToken));
    // The two messages are the refused registration and the accepted one; a third would mean that
    // the repeated open had registered again.
    EXPECT_TRUE(WaitUntil([&] { return launcher->Count() == 2; }));
    EXPECT_EQ(launcher->Count(), 2u) << "a later cycle keeps the first connection";
}

TEST(LoggingFlags, TheDownloadersLoggingValueIsReadOnceAndZeroWhenMissing) {
    Platform::ClearRegistry();
    {
        // The class keyword is needed because a global object has the same name as the type and
        // hides it. The inner scope ends this engine before a value is saved.
        class InstallEngine missing;
        EXPECT_EQ(missing.GetLoggingFlags(), 0u);
    }
    ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Logging", 1, 0x103, false));
    // A fresh engine is used because the first read fixes the value: this one reads 0x103, and
    // keeps it after the registry has been changed to 0x1.
    class InstallEngine engine;
    EXPECT_EQ(engine.GetLoggingFlags(), 0x103u);
    ASSERT_TRUE(KRegCompatSaveNumber("Halvorix Downloader", "Logging", 1, 0x1, false));
    EXPECT_EQ(engine.GetLoggingFlags(), 0x103u) << "the first value is kept";
    Platform::ClearRegistry();
}

}  // namespace
