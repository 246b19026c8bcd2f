// The Launcher program end to end in a game folder of its own: its skin appended to it, the game
// beside it with the echo child as its start program. Each run's decision is in its log.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "LauncherFixture.h"
#include "LoopbackWeb.h"
#include "PatchServer.h"
#include "TestFiles.h"
#include "Platform/Process/Sync.h"
#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/VersionFixtures.h"

using namespace LauncherTests;
using VersionFixtures::ReadFile;
using VersionFixtures::WriteFile;

namespace {

// Runs the real launcher program through the shell and judges it by its exit code, its log, its
// standard error stream and the arguments that reach the program it starts. InstallAll lays out a
// complete installation whose realm list points at the scripted patch server; tests then change
// the server's rules, the files or the arguments and call Run. The program started is an echo
// child that writes its arguments to the file named in HX_ECHO_ARGS. Files left by one run stay
// for the next, so tests with several runs remove what would blur the result.
class LauncherProgram : public testing::Test {
protected:
    void SetUp() override {
        m_game = m_root.Join("Kelmspire II") + "/";
        m_echo = m_root.Join("echo.args");
        // The launcher inherits this from the test and hands it on to the echo child, which learns
        // from it where to write.
        ASSERT_EQ(setenv("HX_ECHO_ARGS", m_echo.c_str(), 1), 0);
        Platform::ClearRegistry();
    }
    void TearDown() override { unsetenv("HX_ECHO_ARGS"); }

    // The launcher as "<name>.exe" in the game folder, its skin appended when given members.
    void InstallLauncher(const std::string& name, const std::map<std::string, std::string>& skin) {
        m_launcher = m_game + name + ".exe";
        WriteFile(m_launcher, ReadFile(HX_LAUNCHER_PROGRAM));
        std::string program = ReadFile(m_launcher);
        if (!skin.empty()) {
            const std::string archive = m_root.Join("skin.tnk");
            (void)std::remove(archive.c_str());
            ASSERT_TRUE(VersionFixtures::MakeArchive(archive, skin));
            // Fills up with zeros so that the archive begins at a multiple of 512. A program of
            // 1000 bytes gets 24 and ends at 1024; one of 1024 gets none, because the outer
            // remainder turns 512 into 0.
            program.append((512 - program.size() % 512) % 512, '\0');
            program += ReadFile(archive);
        }
        WriteFile(m_launcher, program);
        // The file was written from bytes alone, which carry no execute permission.
        ASSERT_EQ(std::system(("chmod +x '" + m_launcher + "'").c_str()), 0);
    }
    void InstallGame() {
        // An empty file is enough for the game to count as present. The test of a running game
        // puts a real program here.
        WriteFile(m_game + "Versions/Base3/KM2.exe", "");
        // What the launcher starts as the game is the echo child under this name, so a start
        // leaves its arguments in m_echo.
        WriteFile(m_game + "Support/KM2Switcher.exe", ReadFile(HX_ECHO_ARGS_PROGRAM));
        ASSERT_EQ(std::system(("chmod +x '" + m_game + "Support/KM2Switcher.exe'").c_str()), 0);
    }
    // The launcher and the game, whose one component the patch server finds up to date.
    void InstallAll() {
        InstallLauncher("Kelmspire II", {{"background_frame.png", SkinPng()}, {"logo.png", SkinPng()}});
        InstallGame();
        WriteFile(m_game + "Mods/Core.KM2Mod/frFR.KM2Data/HalvorixComponent.xml",
                  VersionFixtures::ComponentXml("K2", "frFR", "1.0.0.2"));
        std::string error;
        ASSERT_TRUE(m_server.Start(m_root.Path(), error)) << error;
        m_server.SetRules("=== *\n<v/>\n");
        // Comes after Start, because the port is not known before the server runs.
        PointRealmListAt(m_server.Port());
    }
    void PointRealmListAt(int port) {
        WriteFile(m_game + "Support/realmlist.stf", "SET patchlist \"127.0.0.1:" + std::to_string(port) + "/patch\"\n");
    }
    // The exit code of one run with these arguments.
    int Run(const std::string& arguments = "") const {
        // Waits until the launcher has ended. The arguments reach the shell as they are, so
        // callers must quote paths themselves: the game folder's name holds a space. The
        // redirection empties the stderr file at each run.
        const int status =
            std::system(("'" + m_launcher + "' " + arguments + " 2>'" + m_root.Join("stderr") + "'").c_str());
        // A launcher ended by a signal gives -1, which matches no exit code the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // The log, and what the run wrote to its standard error stream.
    std::string Log() const { return ReadFile(m_game + "Logs/Launcher.log") + ReadFile(m_root.Join("stderr")); }
    // An empty text is found in any log, so table rows can leave a message blank when they have
    // nothing to check.
    bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
    // The arguments the start program got after the launcher's own, waiting (bounded) for them.
    std::vector<std::string> Started() const {
        std::vector<std::string> arguments = EchoedArguments(m_echo);
        // Erasing from an empty list would be undefined, and the list is empty when no arguments
        // arrived.
        if (!arguments.empty())
            arguments.erase(arguments.begin());
        return arguments;
    }
    // Looks once and does not wait as Started does; callers ask after Run has returned.
    bool NothingStarted() const { return ReadFile(m_echo).empty(); }

    // Declared first and so destroyed last, after the servers that keep their files in it.
    TestSupport::TempFolder m_root;
    LauncherTests::PatchServer m_server;
    LauncherTests::LoopbackWeb m_web;  // the launcher's notes page is the publisher's
    std::string m_game;
    std::string m_echo;
    std::string m_launcher;
};

}  // namespace

TEST_F(LauncherProgram, WithNothingToUpdateTheGameStartsAndTheRegistryIsRepaired) {
    InstallAll();
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Logged("Start-up ended: game started.")) << Log();
    EXPECT_EQ(Started(), std::vector<std::string>{});
    char value[KREGCOMPAT_SHORT_BUFFER] = {};
    // SetUp cleared the registry, so a value found here was written by this run.
    ASSERT_TRUE(KRegCompatLoadString("Kelmspire II Retail", "GamePath", KREGCOMPAT_MACHINE_ONLY, value, sizeof(value)));
    EXPECT_NE(std::string(value).find("Kelmspire II.exe"), std::string::npos) << value;
}

TEST_F(LauncherProgram, ALaunchTargetGetsThePatchResultAndTheGameIsNotStarted) {
    InstallAll();
    // The target is the same program that starts the game, so the log line and the "--patch"
    // argument are what tell the two cases apart.
    EXPECT_EQ(Run("'--launchtarget=" + m_game + "Support/KM2Switcher.exe'"), 0);
    EXPECT_TRUE(Logged("Start-up ended: launch target started.")) << Log();
    EXPECT_EQ(Started(), std::vector<std::string>{"--patch=none"});
}

TEST_F(LauncherProgram, EachMissingPieceEndsStartUpWithItsMessageAndStartsNothing) {
    struct Row {
        const char* label;
        bool skin;
        bool game;
        const char* name;
        std::string arguments;
        int exitCode;
        const char* outcome;
        const char* message;
    };
    // A null outcome means that no "Start-up ended" line is expected, and an empty message that
    // there is no text to look for. In the public test row the launcher's file name is what
    // differs from a plain installation.
    const Row rows[] = {
        {"no skin", false, true, "Kelmspire II", "", 1, "skin graphics missing", "Launcher couldn't be executed"},
        {"no game beside it", true, false, "Kelmspire II", "", 1, "launcher alone", "must be in the same folder"},
        {"a command line it cannot use (said, not logged)", true, true, "Kelmspire II", "--nosuch", 1, nullptr,
         "command line cannot be used"},
        {"the public test server is down", true, true, "Kelmspire II Public Test", "", 1, "public test server down",
         "public test server is not available"},
        {"the window is asked for", true, true, "Kelmspire II", "--forceshowui=1", 0, "main window", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // Removes the whole game folder with its log, and the echo file, so nothing from the row
        // before can satisfy or spoil this one.
        std::system(("rm -rf '" + m_game + "' '" + m_echo + "'").c_str());
        InstallLauncher(row.name, row.skin ? std::map<std::string, std::string>{{"background_frame.png", SkinPng()}}
                                           : std::map<std::string, std::string>{});
        if (row.game)
            InstallGame();
        EXPECT_EQ(Run(row.arguments), row.exitCode);
        if (row.outcome) {
            EXPECT_TRUE(Logged(std::string("Start-up ended: ") + row.outcome + ".")) << Log();
        }
        if (*row.message) {
            EXPECT_TRUE(Logged(row.message)) << Log();
        }
        EXPECT_TRUE(NothingStarted());
    }
}

TEST_F(LauncherProgram, ASecondLauncherEndsAfterTheChecksWithoutStartingTheGame) {
    InstallAll();
    // The test plays the first launcher by holding the mutex under this name. The handle has to
    // stay open until Run returns, or the name would be gone when the launcher looks for it.
    HANDLE first = CreateMutexA(nullptr, TRUE, "Halvorix Launcher - ");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Run(), 0);
    CloseHandle(first);
    EXPECT_TRUE(Logged("Start-up ended: second launcher.")) << Log();
    EXPECT_TRUE(NothingStarted());
}

TEST_F(LauncherProgram, NeededUpdatesOpenTheMainWindowAndNoneStartTheGame) {
    InstallAll();
    LauncherTests::PatchServer& server = m_server;
    // The rule applies to reports that contain the installed 1.0.0.2. The record's fields are the
    // address, the local path, the checksum and the new version, here 1.0.0.3.
    server.SetRules(
        "=== version=\"1.0.0.2\"\n<v><record program=\"K2\" component=\"frFR\">http://h/fr.torrent;"
        "Updates/fr.tnk;0;1.0.0.3</record></v>\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Logged("Update needed: K2 frFR to 1.0.0.3 from http://h/fr.torrent (Updates/fr.tnk).")) << Log();
    EXPECT_TRUE(Logged("Start-up ended: main window.")) << Log();
    EXPECT_TRUE(NothingStarted());
    // Counted before the second run, whose report would go to the same log.
    EXPECT_EQ(server.Reports().size(), 2u) << "the check, and the estimate's next round";

    server.SetRules("=== *\n<v/>\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Logged("Start-up ended: game started.")) << Log();
    EXPECT_EQ(Started(), std::vector<std::string>{});
}

TEST_F(LauncherProgram, ARunningGameIsStartedAgainUnlessALaunchTargetIsGiven) {
    InstallAll();
    // Replaces the empty file with a program that can run, so that a process exists under the
    // game's own path.
    WriteFile(m_game + "Versions/Base3/KM2.exe", ReadFile(HX_ECHO_ARGS_PROGRAM));
    ASSERT_EQ(std::system(("chmod +x '" + m_game + "Versions/Base3/KM2.exe'").c_str()), 0);
    const std::string gameEcho = m_root.Join("game.args");
    // The pretended game writes to a file of its own; in m_echo its arguments would be taken for
    // those of the program the launcher starts.
    ASSERT_EQ(setenv("HX_ECHO_ARGS", gameEcho.c_str(), 1), 0);
    // Two minutes keep the process alive through both runs below. Stop ends it at the end of the
    // test.
    ASSERT_EQ(setenv("HX_ECHO_SLEEP_MS", "120000", 1), 0);
    TestSupport::ChildProcess game;
    const bool started = game.Start(m_game + "Versions/Base3/KM2.exe", {});
    // Must be unset before the launcher runs, or the echo child it starts would inherit the long
    // sleep.
    unsetenv("HX_ECHO_SLEEP_MS");
    ASSERT_EQ(setenv("HX_ECHO_ARGS", m_echo.c_str(), 1), 0);
    // Checked only now, after the variables are back to their usual values.
    ASSERT_TRUE(started);
    // The echo shows that the process is really up before the launcher looks for it.
    ASSERT_FALSE(EchoedArguments(gameEcho).empty()) << "the game runs";

    EXPECT_EQ(Run("--launchtarget='" + m_game + "Support/KM2Switcher.exe'"), 0);
    EXPECT_TRUE(Logged("Start-up ended: launch target started.")) << Log();
    EXPECT_EQ(Started(), std::vector<std::string>{"--patch=none"});

    // Otherwise Started would find the "--patch=none" of the first run.
    std::remove(m_echo.c_str());
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Logged("Start-up ended: game already running.")) << Log();
    EXPECT_EQ(Started(), std::vector<std::string>{"--alreadyrunning"});
    game.Stop();
}

// Holds a loopback port that takes connections and never answers (python3, a process of its own).
class SilentServer {
public:
    bool Start(const std::string& folder, std::string& error) {
        const std::string script = folder + "/silent_server.py";
        // The script listens but never accepts: the system completes the connection from its
        // queue, so the launcher connects and then waits for a reply. Port 0 lets the system
        // choose a free port, which is written to the file only once the socket listens.
        WriteFile(script,
                  "import socket, sys, time\ns = socket.socket()\ns.bind(('127.0.0.1', 0))\ns.listen(16)\n"
                  "open(sys.argv[1], 'w').write(str(s.getsockname()[1]))\ntime.sleep(600)\n");
        return TestSupport::StartPortFileScript(m_process, {script, folder + "/silent.port"}, folder + "/silent.port",
                                                m_port, error);
    }
    int Port() const { return m_port; }

private:
    TestSupport::ChildProcess m_process;
    int m_port = 0;
};

// A server that drips its answer a byte at a time would hold the start-up for as long as it
// likes: the try ends at its deadline and the next one gets the answer.
TEST_F(LauncherProgram, AnAnswerThatDripsEndsItsTryAndTheNextTryGetsIt) {
    InstallAll();
    // The answer is 3 + 33 + 4 = 40 characters, so 20 s means half a second for each, well past
    // the 8000 ms limit. Read whole, it is a valid answer with no updates.
    m_server.SetRules("=== * drip\n<v>" + std::string(33, ' ') + "</v>\n");  // 20 s a byte at a time
    EXPECT_EQ(Run("'--launchtarget=" + m_game + "Support/KM2Switcher.exe'"), 0);
    EXPECT_EQ(Started(), std::vector<std::string>{"--patch=none"}) << Log();
    EXPECT_TRUE(Logged("The patch server's answer did not come whole within 8000 ms.")) << Log();
    // One report for the try that ran out of time and one for the try that got the answer.
    EXPECT_EQ(m_server.Reports().size(), 2u);
}

// A check that fails is no "nothing to update": the player is told why, a launch target hears
// "--patch=failed", and without one the window opens (for Play) instead of the game starting
// unasked. Each server fails its own way: gone, silent, garbage, or a web server that refuses
// the report.
TEST_F(LauncherProgram, AFailedUpdateCheckSaysSoAndTheLaunchTargetHearsThePatchFailed) {
    InstallAll();
    std::string error;
    SilentServer silent;
    ASSERT_TRUE(silent.Start(m_root.Path(), error)) << error;
    TestSupport::NginxServer nginx;
    ASSERT_TRUE(nginx.Start(m_root.Join("nginx"), false, error)) << error;
    // The requested path exists as a file, so the refusal is not a plain 404: nginx does not
    // accept a POST for a static file.
    WriteFile(nginx.Files() + "/patch", "<v/>");
    const int gone = TestSupport::FreeLoopbackPort();
    // Empty rules leave the scripted server as it is, for rows that point elsewhere. An empty
    // logged text means that the common messages are enough.
    struct Row {
        const char* label;
        int port;
        const char* rules;
        const char* logged;
    } rows[] = {
        {"nothing listens", gone, "", ""},
        {"the server never answers", silent.Port(), "", ""},
        {"the answer is garbage", m_server.Port(), "=== *\n\x01\x02 not a reply <<\n", ""},
        {"nginx refuses the report", nginx.Port(), "", ""},
        {"the answer never ends", m_server.Port(), "=== * endless\n<v>\n",
         "The patch server's answer is longer than 1048576 bytes."},
    };
    const std::string target = "'--launchtarget=" + m_game + "Support/KM2Switcher.exe'";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // The echo and the log of the row before hold the same texts this row expects, so both
        // have to go first.
        std::remove(m_echo.c_str());
        std::remove((m_game + "Logs/Launcher.log").c_str());
        PointRealmListAt(row.port);
        if (*row.rules)
            m_server.SetRules(row.rules);
        // The failed check does not fail the run: the launch target is still started and the exit
        // code stays 0.
        EXPECT_EQ(Run(target), 0);
        EXPECT_EQ(Started(), std::vector<std::string>{"--patch=failed"}) << Log();
        EXPECT_TRUE(Logged("Failed to retrieve version information from Kettlemoor.")) << Log();
        EXPECT_TRUE(Logged("Launcher could not check for Kelmspire II updates.")) << Log();
        EXPECT_TRUE(Logged(row.logged)) << Log();
    }

    std::remove(m_echo.c_str());
    std::remove((m_game + "Logs/Launcher.log").c_str());
    // Back to the port where nothing listens, this time without a launch target.
    PointRealmListAt(gone);
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(Logged("Start-up ended: main window.")) << Log();
    EXPECT_TRUE(Logged("Launcher could not check for Kelmspire II updates.")) << Log();
    const std::string log = ReadFile(m_game + "Logs/Launcher.log");
    // The first and the last place of the message are the same, so it was logged once. The log
    // file is read alone because Log() adds the stderr text, where the message may stand again.
    EXPECT_EQ(log.find("Failed to retrieve version information"), log.rfind("Failed to retrieve version information"))
        << "the window does not ask the failed server again\n" << log;
    EXPECT_TRUE(NothingStarted()) << "the game waits for Play";
}

// A command line the launcher cannot use (asking for help among them) is refused before anything
// is written: no log beside it and no machine objects in a new home; the message lists what it
// takes.
TEST_F(LauncherProgram, ARefusedCommandLineWritesNothingAndListsTheOptions) {
    // Neither game nor realm list is installed, since the command line is refused before they
    // matter.
    InstallLauncher("Kelmspire II", {{"background_frame.png", SkinPng()}});
    const std::string home = m_root.Join("home");
    ASSERT_EQ(std::system(("mkdir -p '" + home + "'").c_str()), 0);
    for (const char* arguments : {"--help", "--nosuchoption=1", "one.km2save two"}) {
        SCOPED_TRACE(arguments);
        // Run is not used here because HOME must be changed for this one command and not for the
        // test itself.
        const int status = std::system(("HOME='" + home + "' '" + m_launcher + "' " + arguments + " 2>'" +
                                        m_root.Join("stderr") + "'")
                                           .c_str());
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
        const std::string said = ReadFile(m_root.Join("stderr"));
        for (const char* option : {"--patchpath=", "--dmlpath=", "--forceshowui=", "--launchtarget=", "--stream="})
            EXPECT_NE(said.find(option), std::string::npos) << option << " in: " << said;
        EXPECT_NE(std::system(("test -e '" + m_game + "Logs'").c_str()), 0) << "no log";
        // ls -A also lists names that begin with a dot, so a hidden folder in the home would fail
        // the check.
        EXPECT_EQ(std::system(("test -z \"$(ls -A '" + home + "')\"").c_str()), 0) << "the home stays empty";
    }
}
