// The headless patch controller: whole patch runs against the scripted patch server on loopback
// (each failure ends with an error record and a failed result, never "nothing to do"), the
// records its sinks make of the tools' messages, and the progress model.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "LauncherFixture.h"
#include "Patch/PatchController.h"
#include "PatchServer.h"
#include "PendingUpdate.h"
#include "Shared/CommChannel/RunToken.h"
#include "Shared/Version/VersionFixtures.h"
#include "System/URL/HttpServers.h"
#include "Texts/LocalizedText.h"

namespace {

using LauncherTests::LauncherTest;
using Patch::ProgressRecord;

class RecordList : public Patch::ProgressListener {
public:
    void OnRecord(const ProgressRecord& record) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_records.push_back(record);
    }
    // One letter per record: P panel, E play, R registered, G progress, S status, H phase,
    // X error, C close, F finished, B bytes (total/done/current), K update kind, W close window,
    // N notice; with its value where it has one.
    std::string Trace() {
        std::lock_guard<std::mutex> guard(m_lock);
        static const char kLetters[] = "PERGSHXCFBKWN!";
        std::string trace;
        for (const ProgressRecord& record : m_records) {
            trace += kLetters[record.kind];
            if (record.kind == ProgressRecord::kBytes)
                trace += std::to_string(record.bytes.total) + "/" + std::to_string(record.bytes.done) + "/" +
                         std::to_string(record.bytes.current);
            else if (record.kind != ProgressRecord::kStatus && record.kind != ProgressRecord::kError &&
                     record.kind != ProgressRecord::kClose && record.kind != ProgressRecord::kCloseWindow &&
                     record.kind != ProgressRecord::kNotice && record.kind != ProgressRecord::kFailed)
                trace += std::to_string(record.value);
            trace += ' ';
        }
        return trace;
    }
    std::vector<ProgressRecord> Records() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_records;
    }

private:
    std::mutex m_lock;
    std::vector<ProgressRecord> m_records;
};

class PatchControllerTest : public LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        std::string error;
        ASSERT_TRUE(m_server.Start(m_root.Path(), error)) << error;
        VersionFixtures::WriteFile(Game("Support/realmlist.stf"), m_server.RealmList());
        VersionFixtures::WriteFile(Game("Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml"),
                                   VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
    }
    LauncherTests::PatchServer m_server;
};

// Starts the patch (no monitor ticks of its own) and waits, bounded, until it waits for its
// downloader.
void StartUntilTheDownloaderIsAwaited(Patch::PatchController& controller) {
    Communicator& communicator = controller.GetCommunicator();
    communicator.SetMonitorPeriod(Communicator::kManualTicks);
    ASSERT_TRUE(controller.Start());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (communicator.GetState() != Communicator::kWaitingForDownloader &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

CommMessageHeader Message(uint32_t first, uint32_t second, const char* payload) {
    CommMessageHeader message{};
    message.words[0] = first;
    message.words[1] = second;
    message.payload = payload;
    message.payloadLength = payload ? uint32_t(std::strlen(payload) + 1) : 0;
    return message;
}

}  // namespace

// The downloader starts (the echo child stands in for it) but never registers: the monitor's
// eleventh tick cancels the patch, which ends failed without touching the game.
TEST_F(PatchControllerTest, ADownloaderThatNeverRegistersIsCancelledOnTheEleventhTick) {
    if (!TnkTest::CanSign()) {
        if (VersionFixtures::UnderCI())
            FAIL() << "openssl is missing";
        GTEST_SKIP() << "openssl is missing";
    }
    const std::string echoed = m_root.Join("downloader.args");
    LauncherTests::PendingUpdate update;
    LauncherTests::WritePendingUpdate(m_game, echoed, update);
    setenv("HX_ECHO_VARIABLE", CommChannel::kRunTokenVariable, 1);
    const std::string& archive = update.archive;
    const std::string& signedArchive = update.signedArchive;
    m_server.SetRules(update.rules);

    RecordList records;
    Patch::PatchController controller(&records);
    Communicator& communicator = controller.GetCommunicator();
    StartUntilTheDownloaderIsAwaited(controller);
    ASSERT_EQ(communicator.GetState(), Communicator::kWaitingForDownloader);
    const std::vector<std::string> arguments = LauncherTests::EchoedArguments(echoed);
    unsetenv("HX_ECHO_ARGS");
    unsetenv("HX_ECHO_VARIABLE");
    for (int tick = 0; tick < Communicator::kRegistrationTicks; ++tick)
        communicator.MonitorTick();
    EXPECT_EQ(communicator.GetState(), Communicator::kWaitingForDownloader) << "ten ticks are allowed";
    communicator.MonitorTick();
    EXPECT_FALSE(controller.Join());
    EXPECT_EQ(records.Trace(), "P1 S P1 E0 K4 G0 B0/0/0 B99/0/0 ! P0 E1 E1 P0 F0 ") << "the torrent's 99 bytes";
    EXPECT_NE(LogText().find("Timeout, State = ready_downloader"), std::string::npos);
    EXPECT_EQ(VersionFixtures::ReadFile(archive), signedArchive) << "present and valid: not fetched again";

    ASSERT_GE(arguments.size(), 2u);
    const std::vector<std::string> expected{"--hiddenPort=" + std::to_string(communicator.GetPort()),
                                            "--hiddenProcessing=1",
                                            "--locale=" + Launcher::GetProductLocaleCode(),
                                            "--logFolder=" + m_game.substr(0, m_game.size() - 1),
                                            "--nop2p=1",
                                            "--responsefile=" + Launcher::CombinePath(m_game, "Updates/fr.torrent"),
                                            "--saveas=Updates/fr.torrent"};
    // The run's token is in the started program's environment, not on its command line.
    EXPECT_EQ(std::vector<std::string>(arguments.begin() + 1, arguments.end()), expected);
    const std::string token = VersionFixtures::ReadFile(echoed + ".variable");
    EXPECT_EQ(token.size(), 32u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
}

// The channel cannot be opened (here: the controller's one channel is open already): the patch
// ends with the box that says the launcher could not reach its update tools, not with a word
// about the public test server.
TEST_F(PatchControllerTest, AChannelThatCannotBeOpenedEndsThePatchWithABoxThatSaysSo) {
    LoadLocalizedText();
    RecordList records;
    Patch::PatchController controller(&records);
    Communicator& communicator = controller.GetCommunicator();
    communicator.SetMonitorPeriod(Communicator::kManualTicks);
    communicator.SetPort(0);  // a port the system picks: tests never take 9112
    ASSERT_TRUE(communicator.Start(nullptr, nullptr, nullptr));
    ASSERT_TRUE(controller.Start());
    EXPECT_FALSE(controller.Join());
    EXPECT_EQ(records.Trace(), "X F0 ");
    const std::vector<ProgressRecord> list = records.Records();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].text, GetLocalizedText("CantHandshakeWithTools"));
    EXPECT_EQ(list[0].title, GetLocalizedText("Title"));
    EXPECT_NE(LogText().find("Unable to start the launcher's channel."), std::string::npos);
    communicator.Stop();
    UnloadLocalizedText();
}

// A tools update offered beside the game's runs alone, as a tools round; a game file given to the
// launcher is told, once, that it waits for the update.
TEST_F(PatchControllerTest, AToolsUpdateRunsAloneAndFirstSaysWhyTheGameFileWaits) {
    if (!TnkTest::CanSign()) {
        if (VersionFixtures::UnderCI())
            FAIL() << "openssl is missing";
        GTEST_SKIP() << "openssl is missing";
    }
    LoadLocalizedText();
    std::string error;
    ASSERT_TRUE(Launcher::ParseCommandLine({"C:\\Games\\Siege.KM2Replay"}, error)) << error;
    LauncherTests::PendingUpdate update;
    LauncherTests::WritePendingUpdate(m_game, m_root.Join("downloader.args"), update);
    unsetenv("HX_ECHO_ARGS");
    VersionFixtures::WriteFile(Game("Support/tools.TNK/HalvorixComponent.xml"),
                               VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.1"));
    const std::string gameUpdate = update.rules.substr(update.rules.find("<record"));
    std::string toolsUpdate = gameUpdate.substr(0, gameUpdate.find("</v>"));
    const std::string game = "\"K2\" component=\"frFR\"";
    toolsUpdate.replace(toolsUpdate.find(game), game.size(), "\"Tool\" component=\"Win\"");
    m_server.SetRules("=== version=\"1.0.0.1\"\n<v>" + toolsUpdate + gameUpdate);  // the installed tools

    RecordList records;
    Patch::PatchController controller(&records);
    StartUntilTheDownloaderIsAwaited(controller);
    controller.Cancel();
    EXPECT_FALSE(controller.Join());
    EXPECT_EQ(records.Trace(), "P1 S P1 E0 N K3 G0 B0/0/0 B99/0/0 P0 E1 E1 P0 F0 ");
    const std::vector<ProgressRecord> list = records.Records();
    ASSERT_GE(list.size(), 5u);
    EXPECT_EQ(list[1].text, "Checking for updates...") << "the check says what it does";
    EXPECT_EQ(list[4].text, GetLocalizedText("UpdateRequiredBeforeReplay"));
    EXPECT_EQ(list[4].title, GetLocalizedText("Title"));
    UnloadLocalizedText();
}

// A close while an update file comes stops its download at the next block: the patch ends at
// once, failed, says why, and keeps no part of the file.
TEST_F(PatchControllerTest, ACloseStopsTheUpdateFilesDownload) {
    TestSupport::ScriptedServer dripping;  // a byte every 20 ms: a minute for the whole file
    std::string error;
    if (!dripping.Start(m_root.Path(), error)) {
        if (VersionFixtures::UnderCI())
            FAIL() << error;
        GTEST_SKIP() << error;
    }
    m_server.SetRules("=== *\n<v><record program=\"K2\" component=\"frFR\">" + dripping.Url("/drip?n=3000") +
                      ";Updates/fr.tnk;0123456789abcdef0123456789abcdef;1.0.0.3</record></v>\n");
    RecordList records;
    Patch::PatchController controller(&records);
    controller.GetCommunicator().SetMonitorPeriod(Communicator::kManualTicks);
    ASSERT_TRUE(controller.Start());
    const std::string partial = Game("Updates/fr.tnk.staged.download");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!File::IsFile(partial.c_str()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(File::IsFile(partial.c_str())) << "the download began";
    controller.Cancel();
    const auto cancelled = std::chrono::steady_clock::now();
    EXPECT_FALSE(controller.Join());
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(30));
    EXPECT_NE(LogText().find("User cancelled download of 'game' update."), std::string::npos) << LogText();
    EXPECT_FALSE(File::IsFile(partial.c_str()));
    EXPECT_FALSE(File::IsFile(Game("Updates/fr.tnk").c_str()));
}

TEST(PatchGameFile, EachKindOfGameFileNamesItsWarningInAnyCase) {
    const struct {
        const char* file;
        const char* key;
    } rows[] = {{"C:\\Games\\Siege.km2replay", "UpdateRequiredBeforeReplay"},
                {"Siege.KM2SAVE", "UpdateRequiredBeforeSaveGame"},
                {"maps/Fjord.Km2Map", "UpdateRequiredBeforeEditor"},
                {"Siege.km2replay.txt", nullptr},
                {"km2save", nullptr},
                {"", nullptr}};
    for (const auto& row : rows) {
        const char* key = Patch::GameFileWarningKey(row.file);
        EXPECT_STREQ(key, row.key) << row.file;
    }
}

TEST_F(PatchControllerTest, EachAnswerOfThePatchServerEndsThePatchWithItsResult) {
    struct Row {
        const char* name;
        std::string rules;
        bool success;
        const char* trace;
        const char* logged;
    } rows[] = {
        {"nothing needed", "=== *\n<v/>\n", true, "P1 S E1 P0 F1 ", ""},
        {"server closes", "=== * close\n", false, "P1 S ! E1 P0 F0 ", "Failed to retrieve version information"},
        {"unparsable reply", "=== *\n<version><record program=\n", false, "P1 S ! E1 P0 F0 ",
         "Failed to retrieve version information"},
        {"update file not served",
         "=== *\n<v><record program=\"K2\" "
         "component=\"frFR\">http://127.0.0.1:1/gone.tnk;Updates/fr.tnk;0123456789abcdef0123456789abcdef;1.0.0.3</"
         "record></v>\n",
         false, "P1 S P1 E0 K4 G0 B0/0/0 ! P0 E1 E1 P0 F0 ", "Unable to download update(s) from Kettlemoor."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Launcher::ResetUpdateCheck();
        Launcher::ResetUpdateRounds();
        m_server.SetRules(row.rules);
        RecordList records;
        Patch::PatchController controller(&records);
        controller.GetCommunicator().SetMonitorPeriod(Communicator::kManualTicks);
        ASSERT_TRUE(controller.Start());
        EXPECT_EQ(controller.Join(), row.success);
        EXPECT_EQ(records.Trace(), row.trace);
        EXPECT_NE(LogText().find(row.logged), std::string::npos);
        EXPECT_FALSE(File::IsFile(Game("Updates/fr.tnk").c_str())) << "nothing of a failed update stays";
    }
}

// An update file that arrives but is not the one the answer named (its digest differs) is told
// as a damaged update, not as a network to check; one that does not arrive is the network's.
TEST_F(PatchControllerTest, ADamagedUpdateFileIsToldAsDamagedAndAMissingOneAsTheNetwork) {
    LoadLocalizedText();
    const std::string record = "<v><record program=\"K2\" component=\"frFR\">http://127.0.0.1:";
    const struct {
        const char* name;
        std::string url;
        const char* key;
    } rows[] = {
        {"damaged", std::to_string(m_server.Port()) + "/fr.tnk", "AutoPatchDamaged"},
        {"not there", "1/fr.tnk", "AutoPatchDownloadFailure"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Launcher::ResetUpdateCheck();
        Launcher::ResetUpdateRounds();
        // The version report gets the update; the file's request (no body) gets other bytes.
        m_server.SetRules("=== version=\"1.0.0.2\"\n" + record + row.url +
                          ";Updates/fr.tnk;0123456789abcdef0123456789abcdef;1.0.0.3</record></v>\n=== *\nnot the update\n");
        RecordList records;
        Patch::PatchController controller(&records);
        controller.GetCommunicator().SetMonitorPeriod(Communicator::kManualTicks);
        ASSERT_TRUE(controller.Start());
        EXPECT_FALSE(controller.Join());
        std::vector<std::string> failures;
        for (const ProgressRecord& each : records.Records())
            if (each.kind == ProgressRecord::kFailed)
                failures.push_back(each.text);
        EXPECT_EQ(failures, std::vector<std::string>{GetLocalizedText(row.key)});
    }
    EXPECT_EQ(GetLocalizedText("AutoPatchDamaged").find("network"), std::string::npos);
    UnloadLocalizedText();
}

TEST_F(PatchControllerTest, ToolMessagesBecomeRecordsAndOnlyTheFirstErrorEndsThePatch) {
    RecordList records;
    Patch::PatchController controller(&records);
    Communicator& communicator = controller.GetCommunicator();
    communicator.SetState(Communicator::kDownloaderRegistered);
    EXPECT_EQ(controller.OnDownloaderStateChange(Message(0, 0, "Downloading0x01the update"), communicator), 0);
    EXPECT_EQ(controller.OnDownloaderStateChange(Message(3, 0, "ignored0x01text"), communicator), 0);
    EXPECT_EQ(controller.OnUpdaterWarning(Message(2, 0, "title||only logged"), communicator), 0);
    EXPECT_EQ(controller.OnDownloaderStateChange(Message(5, 0, "no separator"), communicator), 0);
    EXPECT_EQ(communicator.GetState(), Communicator::kStopping);
    EXPECT_EQ(controller.OnUpdaterFinished(Message(0, 0, nullptr), communicator), -1);
    const std::vector<ProgressRecord> list = records.Records();
    ASSERT_EQ(records.Trace(), "S X ") << "a second failure adds nothing";
    EXPECT_EQ(list[0].title, "Downloading");
    EXPECT_EQ(list[0].text, "the update");
    EXPECT_EQ(list[1].title, "");
    EXPECT_EQ(list[1].text, "no separator");
    EXPECT_NE(LogText().find("Updater warning: only logged"), std::string::npos);

}

// The tools that end the patch without a word (the updater reports failure, the channel's
// monitor finds a tool gone): the player is told what failed, the patch stops and the window
// stays (a failure, not a close).
TEST_F(PatchControllerTest, AFailedUpdaterOrALostToolSaysWhatFailedAndLeavesTheWindow) {
    LoadLocalizedText();
    struct Row {
        const char* name;
        std::function<void(Patch::PatchController&, Communicator&)> end;
        const char* key;
        const char* logged;
    } rows[] = {
        {"the updater failed",
         [](Patch::PatchController& controller, Communicator& communicator) {
             EXPECT_EQ(controller.OnUpdaterFinished(Message(0, 0, nullptr), communicator), -1);
         },
         "UpdatingFail", "Unable to apply update(s) from Kettlemoor."},
        {"the monitor lost the tool", [](Patch::PatchController& controller, Communicator&) { controller.CancelPatch(); },
         "CantHandshakeWithTools", "The update tools stopped answering"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordList records;
        Patch::PatchController controller(&records);
        Communicator& communicator = controller.GetCommunicator();
        communicator.SetState(Communicator::kUpdaterRegistered);
        row.end(controller, communicator);
        EXPECT_EQ(communicator.GetState(), Communicator::kStopping);
        ASSERT_EQ(records.Trace(), "! ") << "a failure box, not a silent close";
        EXPECT_EQ(records.Records()[0].text, GetLocalizedText(row.key));
        EXPECT_FALSE(records.Records()[0].text.empty());
        EXPECT_NE(LogText().find(row.logged), std::string::npos);
    }
    UnloadLocalizedText();
}

// A finished update reads as done in a duration, however short the update was.
TEST_F(PatchControllerTest, AFinishedUpdateNamesItsDuration) {
    LoadLocalizedText();
    RecordList records;
    Patch::PatchController controller(&records);
    Communicator& communicator = controller.GetCommunicator();
    controller.OnClientRegistered(Communicator::kKindUpdater);
    EXPECT_EQ(controller.OnUpdaterFinished(Message(1, 0, nullptr), communicator), 0);
    const std::vector<ProgressRecord> list = records.Records();
    ASSERT_EQ(records.Trace(), "R1001 H4 G0 H1 S ");
    EXPECT_EQ(list.back().text, "Patch completed in: 0 secs");
    UnloadLocalizedText();
}

TEST(PatchProgress, StepsFillInOrderFromTheProgressReached) {
    Patch::ProgressModel model;
    model.Reset(0.5);
    model.AddStep(0.2);
    model.AddStep(0.3);
    EXPECT_DOUBLE_EQ(model.Progress(), 0.5);
    model.BeginNextStep();
    model.SetStepFraction(0.5);
    EXPECT_DOUBLE_EQ(model.Progress(), 0.6);
    model.BeginNextStep();
    model.SetStepFraction(1.0);
    EXPECT_DOUBLE_EQ(model.Progress(), 0.9);
    model.BeginNextStep();
    model.SetStepFraction(1.0);
    EXPECT_DOUBLE_EQ(model.Progress(), 0.9) << "past the last step nothing grows";
}
