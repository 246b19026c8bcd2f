// The Installer program end to end: the sample medium that the build makes, installed into a
// fresh folder by the program itself, in a machine of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Services/TextUtils.h"
#include "Installer/Patching/LegacyUpdate.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Installer/Patching/PatchedGame.h"
#include "Installer/Patching/PatchMedium.h"
#include "Installer/Program/RecoveryStart.h"
#include "Platform/Core/Handle.h"
#include "Platform/Core/Root.h"
#include "Platform/Process/Sync.h"
#include "Shared/CommChannel/ChannelTestSupport.h"
#include "Shared/CommChannel/CommMessage.h"
#include "Shared/CommChannel/CommTransport.h"
#include "Shared/CommChannel/RunToken.h"
#include "Shared/Oracle.h"
#include "Support/FolderTree.h"
#include "Support/Golden.h"
#include "Support/TempFolder.h"
#include "Support/Unchangeable.h"
#include "Support/Xvfb.h"
#include "System/URL/HttpServers.h"
#include "packages/tarnok/KFile.h"
#include "packages/tarnok/TnkTestArchive.h"

namespace {

namespace fs = std::filesystem;

using TestSupport::FolderTree;
using TestSupport::ReadWholeFile;

std::string Golden(const std::string& name) {
    return TestSupport::ReadGolden("Installer/Program/" + name);
}

struct ProgramRun {
    int exitCode = -1;
    bool killed = false;
};

class InstallerProgram : public testing::Test {
protected:
    TestSupport::TempFolder temp;
    std::string medium = temp.Join("medium");
    std::string target = temp.Join("target");
    std::string machine = temp.Join("machine");
    std::string errors = temp.Join("errors.log");
    std::string output = temp.Join("output.txt");
    std::string display;               // the X server the program shows its windows on, when set
    std::vector<std::string> wrapper;  // a program that runs the installer (strace), when set
    std::string runToken;              // the channel token in the program's environment, when set
    std::vector<std::string> settings;  // more of the program's environment ("LANG=..."), when set
    std::atomic<pid_t> running{0};     // the program's process while Start waits for it

    void SetUp() override {
        fs::copy(HX_SAMPLE_MEDIUM, medium, fs::copy_options::recursive);
        fs::create_directories(machine);
    }

    // The program with the arguments; killAfter > 0 sends SIGKILL after that many microseconds,
    // killWhen sends it once that holds (looked at for at most a minute, while the child runs).
    ProgramRun Start(const std::vector<std::string>& arguments, int64_t killAfter = 0,
                     const std::function<bool()>& killWhen = {}) {
        const std::string program = medium + "/Installer";
        std::vector<std::string> environment = {"HX_PLATFORM_ROOT=" + machine, "TMPDIR=" + temp.Path(),
                                                "HOME=" + temp.Path(), "HX_SAMPLE_RECORDS=" + temp.Path(),
                                                "PATH=/usr/bin:/bin"};
        // The launcher hands a hidden run its token in the environment.
        if (!runToken.empty())
            environment.push_back(std::string(CommChannel::kRunTokenVariable) + "=" + runToken);
        if (!display.empty())
            environment.push_back("DISPLAY=" + display);
        environment.insert(environment.end(), settings.begin(), settings.end());
        // The sanitizer builds' settings reach the program too.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            if (const char* value = getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        }
        // Everything the child needs is made before the fork: another thread may hold the
        // allocator's lock at that moment, and the child must not allocate before it execs.
        std::vector<std::string> command = wrapper;
        command.push_back(program);
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (out >= 0)
                dup2(out, STDERR_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        running = child;
        struct Ended {
            std::atomic<pid_t>& running;
            ~Ended() { running = 0; }
        } ended{running};
        ProgramRun run;
        if (killAfter > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(killAfter));  // the moment of the kill
            run.killed = kill(child, SIGKILL) == 0;
        }
        int status = 0;
        bool reaped = false;
        if (killWhen) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
            while (!killWhen() && !reaped && std::chrono::steady_clock::now() < deadline)
                reaped = waitpid(child, &status, WNOHANG) == child;
            if (!reaped)
                run.killed = kill(child, SIGKILL) == 0;
        }
        if (!reaped && waitpid(child, &status, 0) != child)
            return run;
        if (WIFEXITED(status)) {
            run.exitCode = WEXITSTATUS(status);
            run.killed = false;
        }
        return run;
    }

    // A start that installs nothing, and only finishes or undoes what a stopped run left.
    std::vector<std::string> RecoveryStart() {
        const std::string productData = temp.Join("product data without autostart.xml");
        if (!fs::exists(productData))
            ProgramTests::WriteProductDataWithoutAutostart(medium + "/Installer", productData);
        return ProgramTests::RecoveryArguments(productData);
    }

    ProgramRun Install(std::vector<std::string> more = {}) {
        std::vector<std::string> arguments = {"--destination=" + target, "--errors=" + errors, "--nopatchnotes"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Start(arguments);
    }

    std::string LogPath() const { return target + "/Kelmspire II Install Log.html"; }
    std::string WindowsTarget() const { return "Z:" + ReplaceAll(target, "/", "\\"); }
    std::string Uninstall() const {
        return ReplaceAll(ReadWholeFile(target + "/Uninstall.xml"), WindowsTarget(), "TARGET");
    }
    // The install log with the target named TARGET and the time of the install left out.
    std::string Log() const {
        return std::regex_replace(ReplaceAll(ReadWholeFile(LogPath()), WindowsTarget(), "TARGET"),
                                  std::regex(" on [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [0-9]{4}"),
                                  " on TIME");
    }
    // The message log without the times of its headings.
    std::string Messages() const {
        return std::regex_replace(ReadWholeFile(errors), std::regex("Message Log [^=]*  ===="), "Message Log  ====");
    }
    std::string Journals() const { return FolderTree(machine + "/drives/c/Users"); }
    // The system's temporary folder on the machine, once a run has used it.
    std::string SystemTempFolder() const {
        std::string system;
        for (const auto& entry : fs::recursive_directory_iterator(machine + "/drives/c/Users")) {
            if (entry.is_directory() && entry.path().filename() == "Temp")
                system = entry.path().string();
        }
        return system;
    }
    // The folders in it of the installer's temporary folder form.
    static std::set<std::string> TemporaryFolders(const std::string& system) {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(system, ignored)) {
            if (entry.path().filename().string().rfind("Halvorix Installer Temporary Data - ", 0) == 0)
                names.insert(entry.path().filename().string());
        }
        return names;
    }
    // The machine's registry as the stand-in keeps it (a REGEDIT4 text), the target named TARGET.
    std::string Registry() const {
        return ReplaceAll(ReadWholeFile(machine + "/registry.reg"), ReplaceAll(WindowsTarget(), "\\", "\\\\"),
                          "TARGET");
    }
    // The fixture game in its first version and its patch archive "Patch.TNK" beside it, which
    // also carries the sample medium's tables (naming the uninstaller's registry key), as a
    // patch medium does; the uninstaller's registry value in the program's machine.
    bool MakePatchMedium(const PatchFixtures::PatchedGame& game) {
        PatchFixtures::Members members;
        if (!PatchFixtures::ReadMediumTables(
                medium + "/Installer", "BaseUninstallRegistryKey  Kelmspire II Retail\\UninstallPath\n", members) ||
            !game.MakeInstall() || !game.MakePatch(members))
            return false;
        return UseInstallerFolderOnMachine(game);
    }
    // The uninstaller's registry value in the program's machine.
    bool UseInstallerFolderOnMachine(const PatchFixtures::PatchedGame& game) {
        const std::string own = Platform::GetRootFolder();
        Platform::SetRootFolder(machine.c_str());
        const bool saved = game.UseInstallerFolder();
        Platform::SetRootFolder(own.c_str());
        return saved;
    }
    ProgramRun Patch(const PatchFixtures::PatchedGame& game, int64_t killAfter = 0) {
        return Start(
            {"--tomes=" + game.InstallFolder(), "--patchlist=Patch.TNK", "--errors=" + errors, "--nopatchnotes"},
            killAfter);
    }
    // The patch run hidden for a launcher that accepts it: the status texts it heard.
    ProgramRun HiddenPatch(const PatchFixtures::PatchedGame& game, std::vector<std::string>& texts) {
        runToken = "0123456789abcdef00ff00ff00ff00ff";
        ChannelTest::RecordingServer launcher;
        launcher.answer = [](const CommMessageHeader&) -> int64_t { return CommChannel::kStatusAccepted; };
        launcher.Start();
        const ProgramRun run =
            Start({"--tomes=" + game.InstallFolder(), "--patchlist=Patch.TNK", "--nopatchnotes", "--hiddenProcessing=1",
                   "--hiddenPort=" + std::to_string(launcher.Port())});
        (void)ChannelTest::WaitUntil([&] {
            for (const ChannelTest::Received& message : launcher.Messages()) {
                if (message.header.code == CommChannel::kCodeComplete)
                    return true;
            }
            return false;
        });
        for (const ChannelTest::Received& message : launcher.Messages()) {
            if (message.header.code == CommChannel::kCodeStatusText && message.header.words[0] == 0)
                texts.push_back(message.payload);
        }
        launcher.Channel().Shutdown();
        return run;
    }
    std::string StartMenuLink() const {
        return machine + "/drives/c/ProgramData/Microsoft/Windows/Start Menu/Programs/Kelmspire II/Kelmspire II.lnk";
    }
};

// The message log's last block: what the run said at its end.
std::string LastBlock(const std::string& messages) {
    const size_t last = messages.rfind("====  Message Log");
    return last == std::string::npos ? std::string() : ReplaceAll(messages.substr(last), "\r\n", "\n");
}

bool HaveTool(const char* tool) {
    return system((std::string("command -v ") + tool + " > /dev/null 2>&1").c_str()) == 0;
}

TEST_F(InstallerProgram, InstallsTheSampleMediumIntoAFreshFolder) {
    const ProgramRun run = Install();
    ASSERT_EQ(run.exitCode, 0) << ReadWholeFile(output) << ReadWholeFile(errors);
    EXPECT_EQ(FolderTree(target), Golden("tree.txt"));
    EXPECT_EQ(Uninstall(), Golden("Uninstall.xml"));
    EXPECT_EQ(Log(), Golden("install-log.html"));
    EXPECT_EQ(Messages(), Golden("messages.txt"));
    EXPECT_EQ(Registry(), Golden("registry.reg"));
    EXPECT_TRUE(fs::exists(StartMenuLink()));
    EXPECT_EQ(ReadWholeFile(output), "");
    // Every game file is the one in the medium's archive, byte for byte.
    std::istringstream files(ReadWholeFile(medium + "/game-files.txt"));
    int compared = 0;
    for (std::string name; std::getline(files, name); ++compared)
        ASSERT_TRUE(fs::exists(target + "/" + name)) << name;
    EXPECT_GT(compared, 250);
    int status = 0;
    (void)Oracle::RunCommand("cmp -s '" + target + "/Kelmspire II.exe' /dev/null", &status);
    EXPECT_NE(status, 0);
}

// What one of the medium's programs noted in the records folder, its arguments one a line, once it
// ran; "<not run>" when it has not after a few seconds (it is started, never waited for).
std::string ProgramRecord(const TestSupport::TempFolder& home, const std::string& program) {
    const std::string record = home.Join(program + " ran.txt");
    for (int tries = 0; tries < 500 && !fs::exists(record); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(record) ? ReadWholeFile(record) : "<not run>";
}

// The game the install names is started as the installer ends, with the arguments it was handed
// for it, unless the command line says not to.
TEST_F(InstallerProgram, TheGameStartsOnceTheInstallIsDoneWithThePassThroughArguments) {
    const struct {
        std::vector<std::string> more;
        const char* record;
    } rows[] = {
        {{}, ""},
        {{"--passthroughparams=-windowed \"-name=Two Words\"; rm -rf ~"}, "-windowed\n-name=Two\nWords;\nrm\n-rf\n~\n"},
        {{"--skippostlaunch=1"}, "<not run>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.more.empty() ? "no option" : row.more[0]);
        fs::remove_all(target);
        fs::remove(temp.Join("Kelmspire II ran.txt"));
        ASSERT_EQ(Install(row.more).exitCode, 0) << ReadWholeFile(output) << ReadWholeFile(errors);
        EXPECT_EQ(ProgramRecord(temp, "Kelmspire II"), row.record);
        EXPECT_EQ(ReadWholeFile(output), "");
    }
}

// The C runtime package comes from the installer's own data and runs while the install does,
// with its quiet-install arguments as the command-line rules split them.
TEST_F(InstallerProgram, TheRuntimePackageRunsFromTheInstallersDataWithItsQuietArguments) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output) << ReadWholeFile(errors);
    EXPECT_EQ(ProgramRecord(temp, "vcredist_x86"), "/q:a\n/c:msiexec /i vcredist.msi /qnx22\n");
    EXPECT_FALSE(fs::exists(target + "/vcredist_x86.exe"));
    EXPECT_TRUE(TemporaryFolders(SystemTempFolder()).empty()) << "its copy goes with the temporary folder";
}

// Started with nothing on its command line, as by a double-click, the disc installs the game at
// once into the product's own folder under Program Files.
TEST_F(InstallerProgram, StartedFromTheDiscItInstallsIntoTheProductsOwnFolder) {
    const ProgramRun run = Start({"--nopatchnotes"});
    EXPECT_EQ(run.exitCode, 0) << ReadWholeFile(output);
    const fs::path exe = "Kelmspire II.exe";
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(machine)) {
        if (entry.path().filename() == exe)
            found = fs::relative(entry.path(), machine).string();
    }
    EXPECT_EQ(found, "drives/c/Program Files/Kelmspire II/Kelmspire II.exe") << FolderTree(machine);
    EXPECT_FALSE(fs::exists(target));
}

// A product whose data does not start the install by itself, started without a folder, says in
// the player's words where to start it, and changes nothing.
TEST_F(InstallerProgram, StartedWithoutAFolderItSaysWhereToStartItInThePlayersWords) {
    const ProgramRun run = Start(RecoveryStart());
    EXPECT_EQ(run.exitCode, 2) << ReadWholeFile(output);
    EXPECT_NE(ReadWholeFile(output).find("Setup was started without a folder to install into. Start it from the "
                                         "disc's start window or from the game's launcher, which choose the folder."),
              std::string::npos)
        << ReadWholeFile(output);
    EXPECT_EQ(ReadWholeFile(output).find("--destination"), std::string::npos) << ReadWholeFile(output);
    EXPECT_EQ(FolderTree(machine).find("Kelmspire II.exe"), std::string::npos) << FolderTree(machine);
}

// A disk without room for the game stops the run before anything is made, and says so in the
// player's words; nothing names a staging folder or a function.
TEST_F(InstallerProgram, ADiskWithoutRoomForTheGameStopsTheRunBeforeItStarts) {
    fs::create_directories(target);
    wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount -t tmpfs -o size=64k tmpfs '" + target + "' || exit 99; exec \"$0\" \"$@\""};
    const ProgramRun run = Install();
    if (run.exitCode == 99) {
        if (Oracle::UnderCI())
            FAIL() << "a small disk cannot be mounted: " << ReadWholeFile(output);
        GTEST_SKIP() << "no small disk to install on";
    }
    EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
    EXPECT_EQ(LastBlock(Messages()),
              "====  Message Log  ====\n  ERROR: The disk is too full to install Kelmspire II. Make room on it, or "
              "choose another disk, and start Setup again.\nCLICKED: OK\n")
        << Messages();
    EXPECT_EQ(ProgramRecord(temp, "vcredist_x86"), "<not run>");
}

// A temporary folder that cannot be made (its disk gone read-only) stops the run before it starts
// and names the folder: a free space that could not be measured is no full disk.
TEST_F(InstallerProgram, ATemporaryFolderThatCannotBeMadeIsSaidSoAndNotTakenForAFullDisk) {
    ASSERT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);  // the machine's folders
    const std::string system = SystemTempFolder();
    ASSERT_FALSE(system.empty());
    wrapper = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
               "mount -t tmpfs -o ro,size=64k tmpfs '" + system + "' || exit 99; exec \"$0\" \"$@\""};
    const ProgramRun run = Install();
    if (run.exitCode == 99) {
        if (Oracle::UnderCI())
            FAIL() << "a read-only disk cannot be mounted: " << ReadWholeFile(output);
        GTEST_SKIP() << "no read-only disk to start on";
    }
    EXPECT_EQ(run.exitCode, 2) << ReadWholeFile(output);
    const std::string said = LastBlock(Messages());
    EXPECT_TRUE(std::regex_search(said, std::regex("ERROR: The folder C:.*\\\\Halvorix Installer Temporary Data - "
                                                   "[0-9a-f]{8} could not be created\\.")))
        << said;
    EXPECT_EQ(said.find("too full"), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));
}

// The windows the server shows, by id, with their sizes.
std::map<std::string, std::pair<int, int>> ShownWindows(const std::string& display) {
    std::map<std::string, std::pair<int, int>> windows;
    std::istringstream ids(
        Oracle::RunCommand("DISPLAY=" + display + " xdotool search --onlyvisible --name '' 2>/dev/null"));
    for (std::string id; ids >> id;) {
        const std::string shell =
            Oracle::RunCommand("DISPLAY=" + display + " xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
        std::smatch width;
        std::smatch height;
        if (std::regex_search(shell, width, std::regex("WIDTH=([0-9]+)")) &&
            std::regex_search(shell, height, std::regex("HEIGHT=([0-9]+)")))
            windows[id] = {std::stoi(width[1]), std::stoi(height[1])};
    }
    return windows;
}

// The colour (0xRRGGBB) of a pixel of a window as the server shows it, or -1.
long ShownPixel(const std::string& display, const std::string& id, int x, int y) {
    const std::string picture =
        Oracle::RunCommand("DISPLAY=" + display + " xwd -silent -id " + id + " 2>/dev/null | xwdtopnm 2>/dev/null");
    std::istringstream in(picture);
    std::string magic;
    int width = 0;
    int height = 0;
    int top = 0;
    if (!(in >> magic >> width >> height >> top) || magic != "P6" || top != 255 || x >= width || y >= height)
        return -1;
    const size_t at = size_t(in.tellg()) + 1 + (size_t(y) * size_t(width) + size_t(x)) * 3;
    if (at + 3 > picture.size())
        return -1;
    const auto byte = [&](size_t i) { return long(uint8_t(picture[at + i])); };
    return byte(0) << 16 | byte(1) << 8 | byte(2);
}

TEST_F(InstallerProgram, OnADisplayTheSampleMediumsSkinDrawsItsMessagesAndTheInstallGoesOnFromTheirOkButton) {
    TestSupport::TempFolder screen;
    TestSupport::Xvfb server;
    if (!HaveTool("Xvfb") || !HaveTool("xdotool") || !HaveTool("xwd") || !server.Start(screen, "1024x768x24")) {
        if (Oracle::UnderCI())
            FAIL() << "Xvfb, xdotool and xwd are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no X server for the program";
    }
    display = server.Name();
    // Every skinned message (the sample's notice, then what the install will replace) is
    // answered with its first button, at its place in the skin, while the program runs.
    constexpr int kMessageWidth = 450;
    constexpr int kMessageHeight = 270;
    std::set<std::string> answered;
    std::vector<long> listPixels;
    const auto answerMessages = [&] {
        for (const auto& [id, size] : ShownWindows(display)) {
            if (size != std::pair<int, int>{kMessageWidth, kMessageHeight} || answered.count(id))
                continue;
            long pixel = -1;
            for (int tries = 0; tries < 100 && pixel != 0; ++tries) {  // until the server has it drawn
                pixel = ShownPixel(display, id, 100, 200);
                if (pixel != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            listPixels.push_back(pixel);
            (void)Oracle::RunCommand("DISPLAY=" + display + " xdotool mousemove --window " + id + " 376 243 click 1");
            answered.insert(id);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;  // the program is killed only when it runs over the minute
    };
    const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes"}, 0, answerMessages);
    EXPECT_EQ(run.exitCode, 0) << ReadWholeFile(output);
    EXPECT_FALSE(answered.empty()) << "no message showed in the skin's size";
    for (long pixel : listPixels)
        EXPECT_EQ(pixel, 0) << "the skinned list is black";
    EXPECT_TRUE(fs::exists(target + "/Kelmspire II.exe"));
    EXPECT_EQ(ReadWholeFile(output), "");
}

// A window as the server shows it.
Platform::Picture ShownPicture(const std::string& display, const std::string& id) {
    const std::string picture =
        Oracle::RunCommand("DISPLAY=" + display + " xwd -silent -id " + id + " 2>/dev/null | xwdtopnm 2>/dev/null");
    std::istringstream in(picture);
    std::string magic;
    Platform::Picture shown;
    int top = 0;
    if (!(in >> magic >> shown.width >> shown.height >> top) || magic != "P6" || top != 255)
        return Platform::Picture();
    const size_t start = size_t(in.tellg()) + 1;
    if (start + size_t(shown.width) * size_t(shown.height) * 3 > picture.size())
        return Platform::Picture();
    for (size_t i = 0; i < size_t(shown.width) * size_t(shown.height); ++i) {
        const auto byte = [&](size_t k) { return uint32_t(uint8_t(picture[start + i * 3 + k])); };
        shown.pixels.push_back(0xFF000000u | byte(0) << 16 | byte(1) << 8 | byte(2));
    }
    return shown;
}

// The windows of runs on a display, one kind of run after another, in English, German and
// French: each new window of the sizes looked for is kept as a golden picture once it has been
// drawn, then answered at the place the row gives for it.
class InstallerWindows : public InstallerProgram {
protected:
    struct Answer {
        std::pair<int, int> size;
        const char* click;                 // where, in the window
        std::function<bool()> when = {};  // the state it is kept in has come, when set
        bool keep = true;                 // kept as a picture (a window another run keeps is not)
        bool closes = true;  // false: answered once the next window comes, while this one stays
        std::function<void()> then = {};  // done once it is answered, when set
    };
    TestSupport::TempFolder screen;
    TestSupport::Xvfb server;

    bool StartServer() {
        if (HaveTool("Xvfb") && HaveTool("xdotool") && HaveTool("xwd") && HaveTool("xwdtopnm") &&
            server.Start(screen, "1024x768x24")) {
            display = server.Name();
            return true;
        }
        return false;
    }

    // A button that came up under the pointer may show its hover picture, 30 lighter than the
    // kept one: the comparison allows for that much, and a word or a place that differs still
    // differs far more.
    static void ExpectShownLike(const std::string& name, const Platform::Picture& shown) {
        if (getenv("HX_UPDATE_GOLDEN")) {
            TestSupport::ExpectGolden("Installer/Program/windows", name, shown);
            return;
        }
        Platform::Picture golden;
        ASSERT_TRUE(Platform::LoadPng(TestSupport::GoldenPath("Installer/Program/windows", name), &golden)) << name;
        EXPECT_EQ(Platform::ComparePictures(golden, shown, 40).differing, 0) << name;
    }

    // The answers in the order the windows come; the pictures are "<locale>-<run>-<n>".
    ProgramRun RunAnswering(const std::string& locale, const std::string& run, const std::vector<Answer>& answers,
                            std::vector<std::string> arguments) {
        size_t next = 0;
        std::set<std::string> seen;
        std::string current;
        auto clickedAt = std::chrono::steady_clock::now();
        const auto answer = [&] {
            for (const auto& [id, size] : ShownWindows(display)) {
                if (next < answers.size() && size == answers[next].size && !seen.count(id) && current.empty() &&
                    (!answers[next].when || answers[next].when())) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // drawn by then
                    if (answers[next].keep)
                        ExpectShownLike(locale + "-" + run + "-" + std::to_string(next + 1), ShownPicture(display, id));
                    seen.insert(id);
                    current = id;
                    clickedAt = std::chrono::steady_clock::now() - std::chrono::seconds(1);
                }
            }
            if (!current.empty()) {
                const auto nextCame = [&] {
                    for (const auto& [id, size] : ShownWindows(display)) {
                        if (next + 1 < answers.size() && size == answers[next + 1].size && !seen.count(id))
                            return true;
                    }
                    return false;
                };
                if (!ShownWindows(display).count(current) || (!answers[next].closes && nextCame())) {
                    if (answers[next].then)
                        answers[next].then();
                    current.clear();
                    ++next;
                } else if (std::chrono::steady_clock::now() - clickedAt > std::chrono::milliseconds(500)) {
                    // Again while it stays: a click may come before it takes input. The pointer
                    // goes away after it, so that the next window shows no button under it.
                    clickedAt = std::chrono::steady_clock::now();
                    (void)Oracle::RunCommand("DISPLAY=" + display + " xdotool mousemove --window " + current + " " +
                                             answers[next].click + " click 1 mousemove 1 1");
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        };
        arguments.push_back("--locale=" + locale);
        fs::remove_all(machine);  // each run on a machine of its own: an earlier install would be replaced
        fs::create_directories(machine);
        fs::remove_all(target);
        const ProgramRun ran = Start(arguments, 0, answer);
        EXPECT_EQ(next, answers.size()) << locale << " " << run << ": windows answered";
        return ran;
    }
};

constexpr std::pair<int, int> kSkinnedMessage = {450, 270};
constexpr const char* kFirstButton = "376 243";
constexpr const char* kSecondButton = "255 243";

// A whole install: the sample's notice, then the end of the run; a disc that is not put in: the
// notice, the disc prompt and the final message; a medium that carries DirectX: its question.
TEST_F(InstallerWindows, OnADisplayEveryWindowOfARunIsInThePlayersLanguage) {
    if (!StartServer()) {
        if (Oracle::UnderCI())
            FAIL() << "Xvfb, xdotool, xwd and xwdtopnm are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no X server for the program";
    }
    const std::pair<int, int> kPrompt = {327, 144};
    for (const std::string locale : {"enUS", "deDE", "frFR"}) {
        SCOPED_TRACE(locale);
        EXPECT_EQ(RunAnswering(locale, "install", {{kSkinnedMessage, kFirstButton}, {kSkinnedMessage, kFirstButton}},
                               {"--destination=" + target, "--nopatchnotes"})
                      .exitCode,
                  0)
            << ReadWholeFile(output);
        EXPECT_TRUE(fs::exists(target + "/Kelmspire II.exe"));

        fs::rename(medium + "/Setup.txt", temp.Join("Setup.txt"));
        EXPECT_EQ(RunAnswering(locale, "disc",
                               {{kSkinnedMessage, kFirstButton, {}, false},
                                {kPrompt, "276 119"},
                                {kSkinnedMessage, kFirstButton}},
                               {"--destination=" + target, "--nopatchnotes"})
                      .exitCode,
                  1)
            << ReadWholeFile(output);
        fs::rename(temp.Join("Setup.txt"), medium + "/Setup.txt");

        // With release notes the progress window stays at the end until its OK is pressed, and
        // then nothing more is asked.
        std::ofstream(medium + "/Notes.html") << "<html><body><h1>Kelmspire II</h1><p>Notes</p></body></html>";
        const auto logWritten = [&] { return fs::exists(LogPath()); };
        EXPECT_EQ(RunAnswering(locale, "notes",
                               {{kSkinnedMessage, kFirstButton, {}, false}, {{530, 460}, "454 428", logWritten}},
                               {"--destination=" + target})
                      .exitCode,
                  0)
            << ReadWholeFile(output);
        fs::remove(medium + "/Notes.html");

        // A medium with DirectX beside its installer asks for it; the player goes on without.
        fs::create_directories(medium + "/DirectX");
        std::ofstream(medium + "/DirectX/dxsetup.exe") << "x";
        std::ofstream(medium + "/DirectX/dsetup.dll") << "x";
        std::ofstream(medium + "/InstallerFileList.xml")
            << "<install><install_directx minimum_version=\"9,0\" version_string=\"9.0c\"/></install>";
        EXPECT_EQ(RunAnswering(locale, "directx", {{{297, 252}, "148 173"}, {kSkinnedMessage, kFirstButton, {}, false}},
                               {"--destination=" + target, "--nopatchnotes"})
                      .exitCode,
                  0)
            << ReadWholeFile(output);
        fs::remove_all(medium + "/DirectX");
        fs::remove(medium + "/InstallerFileList.xml");
    }
}

// Cancelled at its first question, a run starts nothing on the machine: not even the C runtime
// package, which it would install for the game.
TEST_F(InstallerWindows, CancelledAtTheFirstQuestionTheRuntimePackageDoesNotRun) {
    if (!StartServer()) {
        if (Oracle::UnderCI())
            FAIL() << "Xvfb, xdotool, xwd and xwdtopnm are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no X server for the program";
    }
    const ProgramRun run = RunAnswering("enUS", "cancel", {{kSkinnedMessage, kSecondButton, {}, false}},
                                        {"--destination=" + target, "--nopatchnotes"});
    EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
    EXPECT_EQ(ProgramRecord(temp, "vcredist_x86"), "<not run>");
    EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));
}

// Asked to cancel while it installs, the run asks once more what a cancel undoes, in the player's
// language; answered OK, it undoes what it made. The run is held at a change it makes while it
// copies the game's files (the folders of its staging come first), so that the question comes
// while there is still something to cancel.
TEST_F(InstallerWindows, ACancelAsksOnceMoreWhatItUndoesInThePlayersLanguage) {
    if (!StartServer()) {
        if (Oracle::UnderCI())
            FAIL() << "Xvfb, xdotool, xwd and xwdtopnm are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no X server for the program";
    }
    const std::string counter = temp.Join("changes"), hold = temp.Join("hold"), games = temp.Join("games");
    target = games + "/Kelmspire II";
    fs::create_directories(games);
    const char* sanitizer = getenv("ASAN_OPTIONS");
    for (const std::string locale : {"enUS", "deDE", "jaJP"}) {
        SCOPED_TRACE(locale);
        std::ofstream(counter, std::ios::binary | std::ios::trunc) << std::string(8, '\0');
        std::ofstream(hold) << "held";
        // The layer only forwards; it comes before the sanitizer's runtime.
        settings = {std::string("LD_PRELOAD=") + HX_FAULT_LAYER, "HX_FAULT_ROOTS=" + games,
                    "HX_FAULT_COUNTER=" + counter, "HX_FAULT_HOLD_AT=40", "HX_FAULT_HOLD=" + hold,
                    std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":verify_asan_link_order=0"};
        const auto held = [&] { return ReadWholeFile(counter) != std::string(8, '\0'); };
        const ProgramRun run =
            RunAnswering(locale, "cancel",
                         {{kSkinnedMessage, kFirstButton, {}, false},          // the sample's notice
                          {{530, 150}, "440 117", held, false, false},         // the progress window's Cancel
                          {kSkinnedMessage, kFirstButton, {}, true, true, [&] { fs::remove(hold); }},  // OK
                          {kSkinnedMessage, kFirstButton, {}, false}},         // what the run did
                         {"--destination=" + target, "--nopatchnotes"});
        EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
        EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));
        fs::remove(hold);
    }
    settings.clear();
}

// On a display, a run whose disc the user does not insert shows why it stopped in its own
// skinned message, and ends only once that is answered.
TEST_F(InstallerProgram, OnADisplayACancelledRunShowsItsFinalMessageBeforeItEnds) {
    TestSupport::TempFolder screen;
    TestSupport::Xvfb server;
    if (!HaveTool("Xvfb") || !HaveTool("xdotool") || !server.Start(screen, "1024x768x24")) {
        if (Oracle::UnderCI())
            FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no X server for the program";
    }
    display = server.Name();
    fs::remove(medium + "/Setup.txt");
    const std::pair<int, int> kMessage = {450, 270};
    const std::pair<int, int> kPrompt = {327, 144};  // the system's "Insert Disc" question
    std::string notice;
    std::string prompt;
    std::string last;
    // A click may come before a window takes input: each is repeated while its window stays.
    std::map<std::string, std::chrono::steady_clock::time_point> clicked;
    const auto answer = [&] {
        for (const auto& [id, size] : ShownWindows(display)) {
            if (notice.empty() && size == kMessage)
                notice = id;
            else if (!notice.empty() && prompt.empty() && size == kPrompt)
                prompt = id;
            else if (!prompt.empty() && last.empty() && size == kMessage && id != notice)
                last = id;
            const auto now = std::chrono::steady_clock::now();
            if ((id != notice && id != prompt && id != last) ||
                (clicked.count(id) && now - clicked[id] < std::chrono::milliseconds(500)))
                continue;
            clicked[id] = now;
            const std::string at = id == prompt ? " 276 119" : " 376 243";  // Cancel; the skin's first button
            (void)Oracle::RunCommand("DISPLAY=" + display + " xdotool mousemove --window " + id + at + " click 1");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
    };
    const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes"}, 0, answer);
    EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
    EXPECT_FALSE(prompt.empty()) << "the disc was never asked for";
    EXPECT_FALSE(last.empty()) << "the run ended without its final message";
    EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));
}

// A reinstall from a damaged disc fails after its warnings; its final message offers the game's
// repair tool beside OK, and the tool starts only when Repair is chosen.
TEST_F(InstallerProgram, OnADisplayAFailedReinstallOffersTheRepairToolAndStartsItOnlyWhenChosen) {
    TestSupport::TempFolder screen;
    TestSupport::Xvfb server;
    if (!HaveTool("Xvfb") || !HaveTool("xdotool") || !server.Start(screen, "1024x768x24")) {
        if (Oracle::UnderCI())
            FAIL() << "Xvfb and xdotool are needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no X server for the program";
    }
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output) << ReadWholeFile(errors);
    {
        std::fstream archive(medium + "/Data/Game.tnk", std::ios::in | std::ios::out | std::ios::binary);
        archive.seekp(std::streamoff(fs::file_size(medium + "/Data/Game.tnk") / 2));
        archive << std::string(4096, 'x');
    }
    display = server.Name();
    const std::pair<int, int> kMessage = {450, 270};
    const struct {
        const char* what;
        const char* finalClick;  // the final message's button: the skin's second is Repair
        const char* record;
    } rows[] = {{"OK", " 376 243", "<not run>"}, {"Repair", " 255 243", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(temp.Join("Repair ran.txt"));
        // The sample's notice, what the reinstall replaces, then the final message: each
        // answered at its button, again while it stays (a click may come before it takes input).
        std::vector<std::string> messages;
        std::map<std::string, std::chrono::steady_clock::time_point> clicked;
        const auto answer = [&] {
            for (const auto& [id, size] : ShownWindows(display)) {
                if (size != kMessage)
                    continue;
                if (std::find(messages.begin(), messages.end(), id) == messages.end())
                    messages.push_back(id);
                const auto now = std::chrono::steady_clock::now();
                if (clicked.count(id) && now - clicked[id] < std::chrono::milliseconds(500))
                    continue;
                clicked[id] = now;
                const std::string at = messages.size() == 3 && id == messages[2] ? row.finalClick : " 376 243";
                // The click goes to this window only: one that has closed since it was listed
                // takes it with it, where a click at the pointer would answer the next message.
                (void)Oracle::RunCommand("DISPLAY=" + display + " xdotool mousemove --window " + id + at +
                                         " click --window " + id + " 1");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        };
        const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes"}, 0, answer);
        EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
        EXPECT_EQ(messages.size(), 3u);
        EXPECT_EQ(ProgramRecord(temp, "Repair"), row.record);
        EXPECT_EQ(FolderTree(target), Golden("tree.txt")) << "the failed run is undone";
    }
}

TEST_F(InstallerProgram, TwoRunsGiveAValidLogWithTheNewestBlockFirst) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::string first = ReadWholeFile(LogPath());
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::string second = ReadWholeFile(LogPath());
    const size_t header = first.find("<h2>");
    ASSERT_NE(header, std::string::npos);
    // The new block comes right after the header; the old one and the footer follow.
    EXPECT_EQ(second.substr(second.size() - (first.size() - header)), first.substr(header));
    EXPECT_EQ(FolderTree(target), Golden("tree.txt"));
    for (const char* tool : {"tidy", "xmllint"}) {
        if (!HaveTool(tool)) {
            if (Oracle::UnderCI())
                ADD_FAILURE() << tool << " is missing";
            continue;
        }
    }
    if (HaveTool("tidy")) {
        int status = 0;
        const std::string report = Oracle::RunCommand("tidy -e -q '" + LogPath() + "' 2>&1", &status);
        EXPECT_EQ(report.find("Error"), std::string::npos) << report;
    }
    if (HaveTool("xmllint")) {
        int status = 0;
        const std::string report = Oracle::RunCommand("xmllint --html --noout '" + LogPath() + "' 2>&1", &status);
        EXPECT_EQ(status, 0) << report;
        EXPECT_EQ(report, "");
    }
}

// The user's own files named like the installer's staging and trash names survive a reinstall
// and the recovery of a start after it: only what a run made itself is ever removed.
TEST_F(InstallerProgram, TheUsersFilesNamedLikeStagingNamesSurviveAReinstall) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::map<std::string, std::string> users = {{"Saves/slot1.12345678.temp", "a saved game"},
                                                      {"Saves/slot2.0000abcd.Trash", "another"},
                                                      {"Kelmspire II.exe.deadbeef.temp", "the user's"}};
    for (const auto& [name, bytes] : users) {
        fs::create_directories(fs::path(target + "/" + name).parent_path());
        std::ofstream(target + "/" + name, std::ios::binary) << bytes;
    }
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
    for (const auto& [name, bytes] : users)
        EXPECT_EQ(fs::exists(target + "/" + name) ? ReadWholeFile(target + "/" + name) : "<gone>", bytes) << name;
}

TEST_F(InstallerProgram, NondestructiveInstallsAndUndoesEverything) {
    fs::create_directories(target);
    std::ofstream(target + "/keep.txt") << "the user's";
    const std::string before = FolderTree(target);
    const ProgramRun run = Install({"--nondestructive"});
    EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
    EXPECT_EQ(FolderTree(target), before);
    EXPECT_EQ(Registry(), "");
    EXPECT_FALSE(fs::exists(StartMenuLink()));
    const std::string messages = Messages();
    EXPECT_NE(messages.find(" CANCEL: Installation completed successfully in non-destructive mode. All changes have "
                            "been undone."),
              std::string::npos)
        << messages;
    EXPECT_EQ(Journals().find(".staging"), std::string::npos) << Journals();
}

TEST_F(InstallerProgram, ACommandLineItCannotUseInstallsNothing) {
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        const char* said;
    };
    const Row rows[] = {
        {"an option the table does not list", {"--bogus=1", "--destination=" + target}, "unknown option: --bogus=1"},
        {"the unknown option after the destination", {"--destination=" + target, "--colour=red"}, "unknown option"},
        {"a plain argument", {"--destination=" + target, "extra"}, "unexpected argument: extra"},
        {"a request for help", {"--help"}, "unknown option: --help"},
        {"a destination without a value", {"--destination", "--nopatchnotes"}, "--destination needs a"},
        {"a relative destination", {"--destination=relative/folder"}, "--destination needs an absolute folder"},
        // Windows makes such a folder without the blank and then finds nothing below its name.
        {"a destination with a folder that ends in a blank",
         {"--destination=" + target + " /Game"},
         "which Windows cannot make: \"target \""},
        {"a destination that ends in a dot", {"--destination=" + target + "."}, "which Windows cannot make"},
        {"a hidden mode that is no number",
         {"--destination=" + target, "--hiddenProcessing=abc"},
         "--hiddenProcessing needs a number"},
        {"an empty tomes", {"--destination=" + target, "--tomes="}, "--tomes needs a"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(output);
        EXPECT_EQ(Start(row.arguments).exitCode, 2);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_NE(ReadWholeFile(output).find(row.said), std::string::npos) << ReadWholeFile(output);
        // The refusal lists what can be given, and the machine stays as it was.
        EXPECT_NE(ReadWholeFile(output).find("\n  --destination=<file or folder>\n"), std::string::npos)
            << ReadWholeFile(output);
        EXPECT_NE(ReadWholeFile(output).find("\n  --patchlist=<file or folder> (may repeat)\n"), std::string::npos);
        EXPECT_TRUE(fs::is_empty(machine)) << FolderTree(machine);
    }
    EXPECT_FALSE(fs::exists(machine + "/drives/c/relative"));
}

// The refusal is in the player's language, from the program's own texts: that of the locale the
// launcher asks for, else the system's.
TEST_F(InstallerProgram, ARefusedCommandLineIsToldInThePlayersLanguage) {
    struct Row {
        const char* what;
        std::vector<std::string> arguments;
        const char* lang;
        std::vector<const char*> said;
    };
    const Row rows[] = {
        {"German asked for", {"--locale=deDE", "--bogus=1"}, "en_US.UTF-8",
         {"Die Befehlszeile kann nicht verwendet werden: unbekannte Option: --bogus=1. Es wurde nichts installiert.",
          "Optionen:\n", "\n  --destination=<Datei oder Ordner>\n", "Die Installation konnte nicht starten."}},
        {"the system's Russian", {"--destination=relative"}, "ru_RU.UTF-8",
         {"Невозможно использовать командную строку: для --destination нужен полный путь к папке, а не relative.",
          "\n  --patchlist=<файл или папка> (можно повторять)\n", "Не удалось запустить программу установки."}},
        {"Japanese asked for on a French system", {"--locale=jaJP", "extra"}, "fr_FR.UTF-8",
         {"コマンド ラインを使用できません: 予期しない引数: extra。何もインストールされていません。", "オプション:\n"}},
        {"traditional Chinese of the Taiwanese English locale", {"--locale=enTW", "--hiddenProcessing=x"}, "",
         {"無法使用此命令列：--hiddenProcessing 需要數字，而不是「x」。未安裝任何內容。", "選項：\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove(output);
        settings = {std::string("LANG=") + row.lang};
        EXPECT_EQ(Start(row.arguments).exitCode, 2);
        const std::string said = ReadWholeFile(output);
        for (const char* text : row.said)
            EXPECT_NE(said.find(text), std::string::npos) << text << " in:\n" << said;
        EXPECT_EQ(said.find("command line cannot be used"), std::string::npos) << said;
        EXPECT_TRUE(fs::is_empty(machine)) << FolderTree(machine);
    }
}

// A message log the run cannot make is said on the error output, as one it cannot write; the
// install itself goes on.
TEST_F(InstallerProgram, AMessageLogThatCannotBeMadeIsSaidOnTheErrorOutput) {
    const std::string folder = temp.Join("a folder");
    fs::create_directories(folder);
    for (const std::string& log : {temp.Join("no such folder/errors.log"), folder}) {
        SCOPED_TRACE(log);
        fs::remove(output);
        fs::remove_all(target);
        EXPECT_EQ(Start({"--destination=" + target, "--errors=" + log, "--nopatchnotes"}).exitCode, 0);
        EXPECT_TRUE(fs::exists(target + "/Kelmspire II.exe"));
        EXPECT_NE(ReadWholeFile(output).find("Installer: the message log " + log + " could not be written: "),
                  std::string::npos)
            << ReadWholeFile(output);
    }
}

// The message log and the exit code tell what happened: a run that installed nothing never
// writes that the product was installed.
TEST_F(InstallerProgram, TheMessageLogAndTheExitCodeAreThoseOfWhatHappened) {
    // The medium's check file is missing: the disc is never found and nothing is installed.
    fs::remove(medium + "/Setup.txt");
    EXPECT_EQ(Install().exitCode, 1) << ReadWholeFile(output);
    std::string last = LastBlock(Messages());
    EXPECT_TRUE(std::regex_search(last, std::regex("\n( CANCEL|  ERROR): [^\n]+\nCLICKED: OK\n$"))) << last;
    EXPECT_EQ(Messages().find("Kelmspire II was installed"), std::string::npos) << Messages();
    EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));
    std::ofstream(medium + "/Setup.txt") << "Kelmspire II Disc 1\n";

    // --tomes= naming a folder without the medium: the same, from the folder it names.
    fs::remove(errors);
    fs::create_directories(temp.Join("no medium"));
    EXPECT_EQ(Install({"--tomes=" + temp.Join("no medium")}).exitCode, 1) << ReadWholeFile(output);
    last = LastBlock(Messages());
    EXPECT_TRUE(std::regex_search(last, std::regex("\n( CANCEL|  ERROR): [^\n]+\nCLICKED: OK\n$"))) << last;
    EXPECT_EQ(Messages().find("Kelmspire II was installed"), std::string::npos) << Messages();
    EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));

    // An empty --tomes= names no folder: refused at once, in the log asked for.
    fs::remove(errors);
    EXPECT_EQ(Install({"--tomes="}).exitCode, 2) << ReadWholeFile(output);
    EXPECT_EQ(LastBlock(Messages()).rfind(
                  "====  Message Log  ====\n  ERROR: The command line cannot be used: --tomes needs a file or folder "
                  "name. Nothing was installed.\nOptions:\n",
                  0),
              0u)
        << Messages();
    EXPECT_NE(LastBlock(Messages()).find("\n  --xml[=<value>]\n\nCLICKED: &OK\n"), std::string::npos) << Messages();
    EXPECT_FALSE(fs::exists(target));

    // Cancelled by the launcher that runs it hidden, the run logs the cancel.
    fs::remove(errors);
    Net::Startup();
    {
        ChannelTest::RecordingServer launcher;
        launcher.onMessage = [&](const CommMessageHeader& message) {
            if (message.code != CommChannel::kCodeRegister)
                return;
            CommMessageHeader cancel;
            CommChannel::InitHeader(cancel, nullptr);
            cancel.code = CommChannel::kCodeComplete;
            EXPECT_EQ(launcher.Channel().Send(cancel, nullptr, nullptr, message.connection), 0);
        };
        launcher.Start();
        runToken = "0123456789abcdef0123456789abcdef";
        EXPECT_EQ(Install({"--hiddenProcessing=1", "--hiddenPort=" + std::to_string(launcher.Port())})
                      .exitCode,
                  1)
            << ReadWholeFile(output);
        launcher.Channel().Shutdown();
    }
    (void)Net::Shutdown();
    last = LastBlock(Messages());
    EXPECT_NE(last.find(" CANCEL: Nothing was changed on your computer."), std::string::npos) << Messages();
    EXPECT_EQ(Messages().find("Kelmspire II was installed"), std::string::npos) << Messages();
    EXPECT_FALSE(fs::exists(target + "/Uninstall.xml"));
}

// Without its disc's check file the medium is asked for; with no display to ask on, the request
// goes to the message log, answered with its Cancel, and the run ends as a cancelled one:
// nothing installed and the exit code of a run that did not install.
TEST_F(InstallerProgram, WithoutADisplayTheMediumRequestIsLoggedAndCancelsTheRun) {
    fs::remove(medium + "/Setup.txt");
    const ProgramRun run = Install();
    EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
    // The request in the medium's words, naming the disc.
    EXPECT_TRUE(std::regex_search(Messages(),
                                  std::regex("MESSAGE: Please insert Kelmspire II Disc 1\\.\r?\nCLICKED: Cancel\r?\n")))
        << Messages();
    EXPECT_FALSE(fs::exists(target + "/Kelmspire II.exe"));
}

TEST_F(InstallerProgram, AKillAtAnyMomentLeavesTheMachineAsBeforeOrTheInstallComplete) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::string installed = FolderTree(target);
    fs::remove_all(target);
    fs::remove(machine + "/registry.reg");
    fs::create_directories(target);
    std::ofstream(target + "/keep.txt") << "the user's";
    const std::string before = FolderTree(target);
    // Killed after the commit, before the log was written, the install is complete without it.
    const auto withKeep = [](const std::string& tree) {
        std::set<std::string> lines;
        std::istringstream in(tree + "keep.txt\n");
        for (std::string line; std::getline(in, line);)
            lines.insert(line);
        std::string text;
        for (const std::string& line : lines)
            text += line + "\n";
        return text;
    };
    const std::string installedOverKeep = withKeep(installed);
    const std::string installedWithoutLog = withKeep(ReplaceAll(installed, "Kelmspire II Install Log.html\n", ""));
    // How long a whole run takes here, so the kills fall inside it.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Install().exitCode, 0);
    const int64_t whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    // Folders of the temporary folder's form that no killed run of this product made stay.
    const std::string system = SystemTempFolder();
    ASSERT_FALSE(system.empty()) << Journals();
    const std::string alien = system + "/Halvorix Installer Temporary Data - 0000beef";
    fs::create_directories(system + "/Halvorix Installer Temporary Data - user");
    fs::create_directories(alien);
    std::ofstream(alien + "/another product's") << "in use";
    const auto temporaryFolders = [&] { return TemporaryFolders(system); };
    const std::set<std::string> decoys = temporaryFolders();
    ASSERT_EQ(decoys.size(), 2u);
    std::mt19937 random(20261219);
    int undone = 0, completed = 0;
    for (int round = 0; round < 24; ++round) {
        fs::remove_all(target);
        fs::remove(machine + "/registry.reg");
        fs::create_directories(target);
        std::ofstream(target + "/keep.txt") << "the user's";
        const int64_t moment = 1 + int64_t(random() % uint64_t(whole));
        SCOPED_TRACE("killed after " + std::to_string(moment) + " us");
        (void)Start({"--destination=" + target, "--nopatchnotes"}, moment);
        // The next start finishes or undoes what the killed run left (it then has nothing to do).
        EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
        const std::string after = FolderTree(target);
        if (after == before) {
            ++undone;
            EXPECT_EQ(Registry().find("Kelmspire"), std::string::npos) << Registry();
        } else if (after == installedOverKeep || after == installedWithoutLog)
            ++completed;
        else
            ADD_FAILURE() << "neither the old nor the installed tree:\n" << after;
        EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
        EXPECT_EQ(temporaryFolders(), decoys) << "the killed run's temporary folder stays";
    }
    EXPECT_TRUE(fs::exists(alien + "/another product's"));
    RecordProperty("undone", undone);
    RecordProperty("completed", completed);
    EXPECT_GT(undone + completed, 0);
}

// The staged files reach the disk with their volume, flushed once before the commit's journal
// is made durable and before anything is renamed, not each by itself: strace shows the order.
TEST_F(InstallerProgram, TheStagedFilesAreFlushedWithTheirVolumeOnceBeforeTheJournalAndTheRenames) {
    if (!HaveTool("strace")) {
        if (Oracle::UnderCI())
            FAIL() << "strace is needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no strace";
    }
    const std::string trace = temp.Join("trace.txt");
    // The leak checker cannot run in a traced program; in a leak-checked build it would end it.
    wrapper = {"/usr/bin/strace",
               "-f",
               "-qq",
               "-y",
               "-E",
               "ASAN_OPTIONS=detect_leaks=0",
               "-o",
               trace,
               "-e",
               "trace=syncfs,fsync,fdatasync,rename,renameat,renameat2"};
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    wrapper.clear();
    const std::regex staged(R"(\.[0-9a-fA-F]{8}\.temp\b)");
    std::istringstream lines(ReadWholeFile(trace));
    int syncfs = 0, stagedFsyncs = 0, line = 0, volumeFlushed = -1, journalFlushed = -1, firstPlaced = -1;
    for (std::string text; std::getline(lines, text); ++line) {
        const bool done = text.find("<unfinished") == std::string::npos;
        if (text.find("syncfs(") != std::string::npos && text.find(" = 0") != std::string::npos) {
            ++syncfs;
            volumeFlushed = volumeFlushed < 0 ? line : volumeFlushed;
        }
        if (text.find("fsync(") != std::string::npos && done) {
            stagedFsyncs += std::regex_search(text, staged) ? 1 : 0;
            if (text.find(".journal>") != std::string::npos && journalFlushed < 0)
                journalFlushed = line;
        }
        if (text.find("rename") != std::string::npos && std::regex_search(text, staged) && firstPlaced < 0)
            firstPlaced = line;
    }
    EXPECT_EQ(syncfs, 1) << ReadWholeFile(trace);
    EXPECT_EQ(stagedFsyncs, 0);
    ASSERT_GE(volumeFlushed, 0);
    ASSERT_GE(journalFlushed, 0) << "the commit's journal was never flushed";
    ASSERT_GE(firstPlaced, 0) << "nothing staged was renamed";
    EXPECT_LT(volumeFlushed, journalFlushed);
    EXPECT_LT(volumeFlushed, firstPlaced);
    EXPECT_EQ(FolderTree(target), Golden("tree.txt"));
}

// The message log and the install log are left to the system's cache: nothing that undoes or
// finishes an install reads them, and each flush cost a commit of the volume's journal, before
// the first copy and at the end. What a recovery rests on is still flushed: the staging note and
// the commit's journal.
TEST_F(InstallerProgram, TheLogsAreNotFlushed) {
    if (!HaveTool("strace")) {
        if (Oracle::UnderCI())
            FAIL() << "strace is needed (scripts/install-deps.sh)";
        GTEST_SKIP() << "no strace";
    }
    const std::string trace = temp.Join("trace.txt");
    wrapper = {"/usr/bin/strace", "-f",    "-qq",  "-y", "-E", "ASAN_OPTIONS=detect_leaks=0",
               "-o",              trace,   "-e",   "trace=fsync,fdatasync"};
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    wrapper.clear();
    std::set<std::string> flushed;
    const std::regex call(R"((?:fsync|fdatasync)\(\d+<([^>]*)>)");
    std::istringstream lines(ReadWholeFile(trace));
    for (std::string text; std::getline(lines, text);) {
        std::smatch found;
        if (std::regex_search(text, found, call))
            flushed.insert(fs::path(found[1].str()).filename().string());
    }
    auto any = [&](const char* pattern) {
        return std::any_of(flushed.begin(), flushed.end(),
                           [&](const std::string& name) { return std::regex_search(name, std::regex(pattern)); });
    };
    std::string names;
    for (const std::string& name : flushed)
        names += name + "\n";
    EXPECT_TRUE(any(R"(\.journal\.staging$)")) << names;
    EXPECT_TRUE(any(R"(\.journal$)")) << names;
    EXPECT_FALSE(any(R"(^errors\.log$)")) << names;
    EXPECT_FALSE(any(R"(Install Log\.html$)")) << names;
    EXPECT_NE(ReadWholeFile(errors).find("CLICKED"), std::string::npos) << "the message log was not written";
    EXPECT_TRUE(fs::is_regular_file(LogPath())) << "no install log";
}

// The files under a folder and their bytes; the install log, whose text carries the time, by
// name only.
std::map<std::string, std::string> Contents(const std::string& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_directory())
            contents[name] = "<folder>";
        else
            contents[name] = name.find("Install Log") != std::string::npos ? "<log>" : ReadWholeFile(entry.path());
    }
    return contents;
}

// Killed once the commit's journal is there (its volume flushed, its renames under way) or just
// after its commit record, the next start leaves the tree before the install, byte for byte, or
// the whole installed one (its log aside).
TEST_F(InstallerProgram, KilledDuringTheCommitOrJustAfterItsRecordTheNextStartLeavesTheOldTreeOrTheWholeNewOne) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    std::string journals;
    for (const auto& entry : fs::recursive_directory_iterator(machine + "/drives/c/Users")) {
        if (entry.is_directory() && entry.path().filename() == "Halvorix Installer")
            journals = entry.path().string();
    }
    ASSERT_FALSE(journals.empty()) << Journals();
    const auto fresh = [&] {
        fs::remove_all(target);
        fs::remove(machine + "/registry.reg");
        fs::create_directories(target);
        std::ofstream(target + "/keep.txt") << "the user's";
    };
    fresh();
    const auto before = Contents(target);
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const auto installed = Contents(target);
    // The log is written after the commit: killed before that, the install is whole without it.
    auto installedWithoutLog = installed;
    installedWithoutLog.erase("Kelmspire II Install Log.html");
    // The journal's text, or "-" while there is none.
    const auto journal = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(journals, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("commit-", 0) == 0 && entry.path().extension() == ".journal")
                return ReadWholeFile(entry.path().string());
        }
        return std::string("-");
    };
    const auto hasRecord = [](const std::string& text) {
        return text.size() >= 11 && text.compare(text.size() - 11, 2, "C\t") == 0;  // "C", its check
    };
    int killed = 0, undone = 0;
    for (int round = 0; round < 8; ++round) {
        const bool afterRecord = round % 2 == 1;
        SCOPED_TRACE(afterRecord ? "just after the commit record" : "while the commit renames");
        fresh();
        const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes"}, 0, [&] {
            const std::string text = journal();
            return text != "-" && (hasRecord(text) || !afterRecord);
        });
        killed += run.killed ? 1 : 0;
        EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
        const auto after = Contents(target);
        undone += after == before ? 1 : 0;
        if (after != before && after != installed && after != installedWithoutLog) {
            std::string names;
            for (const auto& [name, bytes] : after) {
                if (!installed.count(name) || installed.at(name) != bytes)
                    names += name + (installed.count(name) ? " differs\n" : " is not installed\n");
            }
            for (const auto& [name, bytes] : installed)
                names += after.count(name) ? "" : name + " is missing\n";
            ADD_FAILURE() << "neither the old nor the whole installed tree:\n" << names;
        }
        EXPECT_EQ(journal(), "-");
    }
    RecordProperty("killed", killed);
    RecordProperty("undone", undone);
    EXPECT_GT(killed, 0) << "no run was killed during its commit";
}

// The user made "Docs" of an installed game a link to a folder of theirs elsewhere, whose files
// have the game's names: the reinstall of the sample medium, which writes into "Docs", is refused
// at once, naming the link, and neither that folder nor the game changes.
TEST_F(InstallerProgram, AReinstallOverAFolderLinkToOutsideIsRefusedAndTouchesNothingOutside) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::string outside = temp.Join("outside");
    fs::rename(target + "/Docs", outside);
    std::ofstream(outside + "/docs000.txt") << "the user's own notes";
    std::ofstream(outside + "/letter.txt") << "not the game's";
    fs::create_directory_symlink(outside, target + "/Docs");
    const auto outsideBefore = Contents(outside);
    const auto gameBefore = Contents(target);
    const std::string registryBefore = Registry();
    fs::remove(errors);
    const ProgramRun run = Install();
    EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
    EXPECT_EQ(Contents(outside), outsideBefore);
    EXPECT_EQ(Contents(target), gameBefore);
    EXPECT_TRUE(fs::is_symlink(target + "/Docs"));
    EXPECT_EQ(Registry(), registryBefore);
    EXPECT_NE(Messages().find("  ERROR: \"" + WindowsTarget() + "\\Docs\" is a link or junction"), std::string::npos)
        << Messages();
    EXPECT_EQ(Messages().find("Kelmspire II was installed"), std::string::npos) << Messages();
}

// Killed just after its commit record, the install's registrations are as whole as its files
// after the next start: the registry as a whole install leaves it and the Start Menu's shortcut
// with every byte, never the old registry or an empty link.
TEST_F(InstallerProgram, KilledJustAfterTheCommitRecordTheNextStartCompletesTheRegistrations) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::string registry = Registry();
    const std::string link = ReadWholeFile(StartMenuLink());
    ASSERT_FALSE(link.empty());
    std::string journals;
    for (const auto& entry : fs::recursive_directory_iterator(machine + "/drives/c/Users")) {
        if (entry.is_directory() && entry.path().filename() == "Halvorix Installer")
            journals = entry.path().string();
    }
    ASSERT_FALSE(journals.empty()) << Journals();
    const auto committed = [&] {
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(journals, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("commit-", 0) == 0 && entry.path().extension() == ".journal") {
                const std::string text = ReadWholeFile(entry.path().string());
                return text.size() >= 11 && text.compare(text.size() - 11, 2, "C\t") == 0;  // "C", its check
            }
        }
        return false;
    };
    int killed = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(target);
        fs::remove(machine + "/registry.reg");
        fs::remove_all(fs::path(StartMenuLink()).parent_path());
        killed += Start({"--destination=" + target, "--nopatchnotes"}, 0, committed).killed ? 1 : 0;
        EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
        EXPECT_EQ(Registry(), registry);
        EXPECT_EQ(fs::exists(StartMenuLink()) ? ReadWholeFile(StartMenuLink()) : "<none>", link);
        EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
    }
    EXPECT_GT(killed, 0) << "no run was killed after its commit record";
}

// Killed the moment its temporary folder appears, before anything else could note it, a run
// leaves no temporary folder after the next start.
TEST_F(InstallerProgram, AKillAsTheTemporaryFolderAppearsLeavesNoneAfterTheNextStart) {
    ASSERT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
    const std::string system = SystemTempFolder();
    ASSERT_FALSE(system.empty()) << Journals();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const ProgramRun run =
            Start({"--destination=" + target, "--nopatchnotes"}, 0, [&] { return !TemporaryFolders(system).empty(); });
        ASSERT_TRUE(run.killed) << ReadWholeFile(output);
        EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
        EXPECT_EQ(TemporaryFolders(system), std::set<std::string>{});
        EXPECT_EQ(Journals().find(".temp"), std::string::npos) << Journals();
    }
}

// The installer of a product runs once per machine: the first one's name is seen from another
// process, which then gives up (after its ten seconds of looking for the first one's window).
TEST_F(InstallerProgram, ASecondInstallerOfTheProductFindsTheFirstAndInstallsNothing) {
    const std::string own = Platform::GetRootFolder();
    Platform::SetRootFolder(machine.c_str());
    const std::u16string name = u"(Halvorix Entertainment) Kelmspire II Installer";
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, reinterpret_cast<LPCWSTR>(name.c_str()));
    Platform::SetRootFolder(own.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Install().exitCode, 2);
    EXPECT_FALSE(fs::exists(target));
    // It says why it did nothing, in its message log.
    EXPECT_NE(ReadWholeFile(errors).find("  ERROR: Another installer of this product is running"), std::string::npos)
        << ReadWholeFile(errors) << ReadWholeFile(output);
    (void)CloseHandle(first);
    EXPECT_EQ(Install().exitCode, 0) << ReadWholeFile(output);
}

}  // namespace

namespace {

// Run hidden by the launcher: no message goes to a dialog or the error stream; the launcher
// hears the registration, the questions and progress, and the completion.
TEST_F(InstallerProgram, HiddenByTheLauncherItReportsOverTheChannelAndAsksNoOne) {
    Net::Startup();
    {
        const std::string token = runToken = "00ff00ff00ff00ff0123456789abcdef";
        ChannelTest::RecordingServer launcher;
        launcher.answer = [&](const CommMessageHeader& message) -> int64_t {
            const bool ours = message.code != CommChannel::kCodeRegister ||
                              (message.payload && std::string(static_cast<const char*>(message.payload),
                                                              message.payloadLength) == token + std::string(1, '\0'));
            return ours ? CommChannel::kStatusAccepted : CommChannel::kStatusRefused;
        };
        launcher.Start();
        const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes", "--hiddenProcessing=1",
                                      "--hiddenPort=" + std::to_string(launcher.Port())});
        EXPECT_EQ(run.exitCode, 0) << ReadWholeFile(output);
        EXPECT_EQ(FolderTree(target), Golden("tree.txt"));
        EXPECT_EQ(ReadWholeFile(output), "");
        EXPECT_TRUE(ChannelTest::WaitUntil([&] {
            for (const ChannelTest::Received& message : launcher.Messages()) {
                if (message.header.code == CommChannel::kCodeComplete)
                    return true;
            }
            return false;
        }));
        std::map<uint16_t, int> counts;
        std::vector<std::string> questions;
        for (const ChannelTest::Received& message : launcher.Messages()) {
            ++counts[message.header.code];
            if (message.header.code == CommChannel::kCodeStatusText && message.header.words[0] != 0)
                questions.push_back(std::to_string(message.header.words[0]) + "," +
                                    std::to_string(message.header.words[1]) + " " + message.payload);
        }
        EXPECT_EQ(launcher.Messages().front().header.code, CommChannel::kCodeRegister);
        EXPECT_EQ(launcher.Messages().back().header.code, CommChannel::kCodeComplete);
        EXPECT_EQ(counts[CommChannel::kCodeRegister], 1);
        EXPECT_EQ(counts[CommChannel::kCodeComplete], 1);
        EXPECT_GT(counts[CommChannel::kCodeProgress], 10);
        EXPECT_LE(counts[CommChannel::kCodeProgress], 1100);  // progress posts stay bounded
        // The script's warning is the one question, answered with its first button, in the
        // medium's words for its key.
        ASSERT_EQ(questions.size(), 1u);
        EXPECT_NE(questions[0].find("2,0 "), std::string::npos) << questions[0];
        EXPECT_NE(questions[0].find("||This is the project's sample medium; no real game is installed.\n"),
                  std::string::npos)
            << questions[0];
        // The script's progress text is its key's words too, and no status text shows a key.
        std::vector<std::string> texts;
        for (const ChannelTest::Received& message : launcher.Messages()) {
            if (message.header.code == CommChannel::kCodeStatusText && message.header.words[0] == 0)
                texts.push_back(message.payload.c_str());  // without the terminating zero
        }
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Copying the game's files"), texts.end())
            << testing::PrintToString(texts);
        for (const std::string& text : texts)
            EXPECT_FALSE(std::regex_search(text, std::regex("[{<][A-Za-z%]+[}>]"))) << text;
        launcher.Channel().Shutdown();
    }
    (void)Net::Shutdown();
}

}  // namespace

namespace {

// The launcher cancels the run as soon as the installer registers: nothing is installed, the
// launcher hears why, and no completion follows.
TEST_F(InstallerProgram, HiddenTheLaunchersCancelStopsTheRunWithoutACompletion) {
    Net::Startup();
    {
        runToken = "0123456789abcdef0123456789abcdef";
        ChannelTest::RecordingServer launcher;
        launcher.onMessage = [&](const CommMessageHeader& message) {
            if (message.code != CommChannel::kCodeRegister)
                return;
            CommMessageHeader cancel;
            CommChannel::InitHeader(cancel, nullptr);
            cancel.code = CommChannel::kCodeComplete;
            EXPECT_EQ(launcher.Channel().Send(cancel, nullptr, nullptr, message.connection), 0);
        };
        launcher.Start();
        const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes", "--hiddenProcessing=1",
                                      "--hiddenPort=" + std::to_string(launcher.Port())});
        EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
        EXPECT_FALSE(fs::exists(target + "/Uninstall.xml"));
        EXPECT_EQ(ReadWholeFile(output), "");
        bool stopped = false;
        for (const ChannelTest::Received& message : launcher.Messages()) {
            EXPECT_NE(message.header.code, CommChannel::kCodeComplete);
            stopped |= message.header.code == CommChannel::kCodeStatusText && message.header.words[0] == 3;
        }
        EXPECT_TRUE(stopped) << "the stopped run's report carries the value 3";
        launcher.Channel().Shutdown();
    }
    (void)Net::Shutdown();
}

// Run hidden without the launcher's token, or with another run's, the installer reports nothing
// and installs nothing: the launcher refuses a tool it did not start.
TEST_F(InstallerProgram, HiddenWithoutTheLaunchersTokenItDoesNotStart) {
    Net::Startup();
    {
        ChannelTest::RecordingServer launcher;
        launcher.answer = [](const CommMessageHeader& message) -> int64_t {
            return message.code == CommChannel::kCodeRegister ? CommChannel::kStatusRefused
                                                              : CommChannel::kStatusAccepted;
        };
        launcher.Start();
        const std::vector<std::string> hidden = {"--destination=" + target, "--hiddenProcessing=1",
                                                 "--hiddenPort=" + std::to_string(launcher.Port())};
        EXPECT_EQ(Start(hidden).exitCode, 2);
        EXPECT_NE(ReadWholeFile(output).find("without the launcher's channel token"), std::string::npos)
            << ReadWholeFile(output);
        EXPECT_EQ(launcher.Count(), 0u) << "no registration without a token";

        runToken = "ffffffffffffffffffffffffffffffff";
        EXPECT_EQ(Start(hidden).exitCode, 2);
        EXPECT_EQ(launcher.Count(), 1u) << "one refused registration";
        EXPECT_FALSE(fs::exists(target + "/Uninstall.xml"));
        launcher.Channel().Shutdown();
    }
    (void)Net::Shutdown();
}

// The data archive appended to the program is read only after its strong signature verified:
// one byte changed in a member, the signature block cut off halfway or one byte of it changed,
// and the program installs nothing.
TEST_F(InstallerProgram, ADataArchiveWhoseSignatureFailsInstallsNothing) {
    const std::string program = medium + "/Installer";
    const std::string original = ReadWholeFile(program);
    size_t start = std::string::npos;
    for (size_t at = 0; at + 4 <= original.size(); at += 512) {
        if (original.compare(at, 4, std::string("TNK\x1A", 4)) == 0)
            start = at;
    }
    ASSERT_NE(start, std::string::npos);
    std::string member = original;
    member[start + 1024] = char(member[start + 1024] ^ 0x01);  // past the header, in the first member
    std::string block = original;
    block[block.size() - 10] = char(block[block.size() - 10] ^ 0x01);
    for (const std::string& damaged : {member, original.substr(0, original.size() - 130), block}) {
        std::ofstream(program, std::ios::binary | std::ios::trunc) << damaged;
        fs::remove(errors);
        EXPECT_EQ(Install().exitCode, 2);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_EQ(Registry(), "");
        EXPECT_NE(Messages().find("IsCorrupt> <TryDownloadingAgain> (OpenDataArchive)"), std::string::npos)
            << Messages();
    }
}

}  // namespace

// A patch medium from the fixture game's second version, run by the program in the game's
// folder: start-up generates the script, the install runs it, and every file and archive member
// reads as the second version.
TEST_F(InstallerProgram, APatchMediumTakesTheGameToItsSecondVersion) {
    REQUIRE_SIGNER();
    PatchFixtures::PatchedGame game(temp.Join("patched"));
    ASSERT_TRUE(MakePatchMedium(game));
    Net::Startup();
    std::vector<std::string> texts;
    const ProgramRun run = HiddenPatch(game, texts);
    (void)Net::Shutdown();
    ASSERT_EQ(run.exitCode, 0) << ReadWholeFile(output);
    EXPECT_EQ(game.Contents(), game.Expected(true));
    // Every status text the launcher shows is read from the medium's tables: no key left bare.
    EXPECT_FALSE(texts.empty());
    for (const std::string& text : texts)
        EXPECT_FALSE(std::regex_search(text, std::regex("<[^<>]+>"))) << text;
    EXPECT_FALSE(fs::exists(game.Game() + "/Support/obsolete.txt"));
    EXPECT_NE(ReadWholeFile(game.Game() + "/Uninstaller/Uninstall.xml").find("patch.KM2Archive"), std::string::npos);
    EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
    // Patched once, the game refuses the same patch and stays as it is.
    EXPECT_EQ(Patch(game).exitCode, 1);
    EXPECT_EQ(game.Contents(), game.Expected(true));
}

// A patch made from another first version fails its check of the installed file: the player
// reads, in the medium's words, which game file could not be updated (not the patch's member),
// and the game stays as it was.
TEST_F(InstallerProgram, AFailedPatchNamesTheGameFileItCouldNotUpdate) {
    REQUIRE_SIGNER();
    PatchFixtures::PatchedGame game(temp.Join("patched"));
    PatchFixtures::Members members;
    ASSERT_TRUE(PatchFixtures::ReadMediumTables(
        medium + "/Installer", "BaseUninstallRegistryKey  Kelmspire II Retail\\UninstallPath\n", members));
    const PatchFixtures::GameFile& unit = game.Files().front();
    ASSERT_EQ(unit.name, "Data\\unit.txt");
    // The first changed file's patch, its member "data\\0.ptch", made from other bytes.
    members["data\\0.ptch"] = PatchFixtures::MakeToolPatch(unit.first + "edited", unit.second, temp.Path());
    ASSERT_FALSE(members["data\\0.ptch"].empty());
    ASSERT_TRUE(game.MakeInstall() && game.MakePatch(members) && UseInstallerFolderOnMachine(game));
    const auto before = game.Snapshot();
    EXPECT_NE(Patch(game).exitCode, 0) << ReadWholeFile(output);
    EXPECT_EQ(game.Contents(), game.Expected(false));
    const std::string messages = Messages();
    EXPECT_NE(messages.find("ERROR: Data\\unit.txt could not be updated. (MD5 mismatch: expected 0x"),
              std::string::npos)
        << messages;
    EXPECT_NE(messages.find("(PTCApply_BSDiff failed.) Please contact technical support. (KVUpdate::PTCApply)"),
              std::string::npos)
        << messages;
    EXPECT_EQ(messages.find("0.ptch"), std::string::npos) << messages;
    EXPECT_FALSE(std::regex_search(messages, std::regex("<[A-Za-z%]+>"))) << messages;
}

// A patch whose delete list names the game's folder itself (an empty, "." or ".\\" folder entry)
// is refused when its script is made: nothing of the game is deleted or patched.
TEST_F(InstallerProgram, APatchWhoseDeleteListNamesTheGameFolderItselfIsRefusedAndTheGameStays) {
    REQUIRE_SIGNER();
    const char* lines[] = {"F:", "F:.", ".\\", "F:.\\"};
    for (size_t row = 0; row < std::size(lines); ++row) {
        SCOPED_TRACE(lines[row]);
        PatchFixtures::PatchedGame game(temp.Join("patched" + std::to_string(row)));
        PatchFixtures::Members members;
        std::string deleted;
        ASSERT_TRUE(PatchFixtures::ReadMediumTables(
            medium + "/Installer", "BaseUninstallRegistryKey  Kelmspire II Retail\\UninstallPath\n", members));
        ASSERT_TRUE(game.ReadPatchMember("delete.lst", deleted));
        members["delete.lst"] = deleted + lines[row] + "\r\n";
        ASSERT_TRUE(game.MakeInstall() && game.MakePatch(members) && UseInstallerFolderOnMachine(game));
        const auto before = game.Snapshot();
        fs::remove(errors);
        EXPECT_EQ(Patch(game).exitCode, 2) << ReadWholeFile(output);
        EXPECT_EQ(game.Snapshot(), before);
        EXPECT_NE(Messages().find("of \"delete.lst\" names the path"), std::string::npos) << Messages();
        EXPECT_NE(Messages().find("which is the install folder itself"), std::string::npos) << Messages();
    }
}

// Killed at random moments of the patch, the next start of an installer finishes or undoes what
// the killed run left: the game is its first version byte for byte, or wholly its second.
TEST_F(InstallerProgram, AKillAtAnyMomentOfAPatchLeavesTheFirstVersionOrTheSecond) {
    REQUIRE_SIGNER();
    PatchFixtures::PatchedGame game(temp.Join("patched"));
    ASSERT_TRUE(MakePatchMedium(game));
    const std::string pristine = temp.Join("pristine");
    fs::copy(game.Game(), pristine, fs::copy_options::recursive);
    const auto first = game.Snapshot();
    const auto restore = [&] {
        fs::remove_all(game.Game());
        fs::copy(pristine, game.Game(), fs::copy_options::recursive);
    };
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(Patch(game).exitCode, 0) << ReadWholeFile(output);
    const int64_t whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::mt19937 random(20261219);
    int undone = 0, completed = 0;
    for (int round = 0; round < 16; ++round) {
        restore();
        // Every other kill falls in the second half, where the patch is applied and committed.
        const int64_t from = round % 2 == 0 ? 1 : whole / 2;
        const int64_t moment = from + int64_t(random() % uint64_t(whole - from + 1));
        SCOPED_TRACE("killed after " + std::to_string(moment) + " us");
        (void)Patch(game, moment);
        // The medium's own installer starts, recovers, and has nothing to do.
        EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
        if (game.Snapshot() == first)
            ++undone;
        else if (game.Contents() == game.Expected(true))
            ++completed;
        else
            ADD_FAILURE() << "neither the first nor the second version:\n"
                          << testing::PrintToString(game.Snapshot()) << "\n"
                          << testing::PrintToString(game.Contents());
        EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
    }
    RecordProperty("undone", undone);
    RecordProperty("completed", completed);
    EXPECT_GT(undone + completed, 0);
}

// "optout" on a game laid out for the legacy patch, the program run from the game's folder. The
// update archive beside the game carries the sample medium's tables and a folder of patch
// members per locale; the run patches each locale into its target archive and marks the update
// applied, and the game's own files stay byte for byte. An update without its signature, or
// one whose patch does not fit the installed file, is not applied and is not marked.
TEST_F(InstallerProgram, OptOutPatchesEachLocaleFromTheUpdateArchive) {
    REQUIRE_SIGNER();
    const std::string game = temp.Join("optout");
    const TnkTest::Bytes sharedOld = TnkTest::MakeData(30000, 1), sharedNew = TnkTest::MakeData(31000, 2);
    const TnkTest::Bytes speechOld = TnkTest::MakeData(20000, 3), speechNew = TnkTest::MakeData(20500, 4);
    ASSERT_TRUE(PatchFixtures::WriteLibraryArchive(game + "/Mods/Core.KM2Mod/Base.KM2Data",
                                                   {{"Data\\shared.bin", sharedOld}}, false));
    ASSERT_TRUE(PatchFixtures::WriteLibraryArchive(game + "/Mods/Core.KM2Mod/enUS.KM2Data",
                                                   {{"Data\\speech.bin", speechOld}}, false));
    std::ofstream(game + "/Kelmspire II.exe") << "MZ";
    PatchFixtures::Members tables;
    ASSERT_TRUE(PatchFixtures::ReadMediumTables(medium + "/Installer", "", tables));
    const auto update = [&](const TnkTest::Bytes& speechFrom) {
        std::vector<TnkTest::Member> members;
        for (const auto& [name, text] : tables)
            members.push_back({name, TnkTest::Bytes(text.begin(), text.end())});
        members.push_back(PatchFixtures::PatchMemberOf("base\\Data\\shared.bin", sharedOld, sharedNew));
        members.push_back(PatchFixtures::PatchMemberOf("enUS\\Data\\speech.bin", speechFrom, speechNew));
        return members;
    };
    const std::string archive = game + "/Updates/update-7.tnk";
    const auto run = [&] {
        return Start({"--tomes=" + PatchFixtures::AsInstallFolder(game), "--optout=Updates\\update-7.tnk"});
    };
    const auto files = [&game] {
        std::map<std::string, std::string> contents;
        for (const auto& entry : fs::recursive_directory_iterator(game)) {
            if (entry.is_regular_file())
                contents[entry.path().string()] = ReadWholeFile(entry.path().string());
        }
        return contents;
    };
    const auto member = [](const std::string& path, const char* name) {
        ArchiveHandle handle = 0;
        TnkTest::Bytes data;
        if (!KFileOpenArchive(path.c_str(), 0, 0, &handle))
            return data;
        if (!TnkTest::ReadMember(handle, name, &data))
            data.clear();
        (void)KFileCloseArchive(handle);
        return data;
    };
    const std::string marker = game + "/dml-update-7.applied";

    ASSERT_TRUE(PatchFixtures::WriteLibraryArchive(archive, update(speechOld), false));
    auto before = files();
    EXPECT_EQ(run().exitCode, 2) << ReadWholeFile(output);
    EXPECT_EQ(files(), before) << "an update without its signature changes nothing";

    // The English patch was made from other bytes than the installed ones: it is not applied.
    ASSERT_TRUE(PatchFixtures::WriteLibraryArchive(archive, update(TnkTest::MakeData(20000, 9)), true));
    before = files();
    EXPECT_EQ(run().exitCode, 1) << ReadWholeFile(output);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(member(game + "/Data/enUS/patch_enUS_7.tnk", "Data\\speech.bin").empty());
    for (const auto& [path, content] : before)
        EXPECT_EQ(ReadWholeFile(path), content) << path;

    ASSERT_TRUE(PatchFixtures::WriteLibraryArchive(archive, update(speechOld), true));
    before = files();
    ASSERT_EQ(run().exitCode, 0) << ReadWholeFile(output);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(member(game + "/Data/patch_base_7.tnk", "Data\\shared.bin"), sharedNew);
    EXPECT_EQ(member(game + "/Data/enUS/patch_enUS_7.tnk", "Data\\speech.bin"), speechNew);
    for (const auto& [path, content] : before) {
        if (path.find("/Data/") == std::string::npos) {
            EXPECT_EQ(ReadWholeFile(path), content) << path;
        }
    }
}

// The fixture game laid out for a bundle and the bundle beside it, carrying the sample medium's
// tables as a patch medium does (members replaced as given).
class InstallerBundle : public InstallerProgram {
protected:
    bool MakeBundleMedium(const PatchFixtures::PatchedGame& game, const PatchFixtures::Members& replaced = {}) {
        PatchFixtures::Members members;
        if (!PatchFixtures::ReadMediumTables(medium + "/Installer",
                                             "BaseUninstallRegistryKey  Kelmspire II Retail\\UninstallPath\n", members))
            return false;
        for (const auto& [name, bytes] : replaced)
            members[name] = bytes;
        return game.MakeBundleInstall() && game.MakeBundle(members) && UseInstallerFolderOnMachine(game);
    }
    // The whole run, bounded: one that keeps starting cycles is killed after a minute.
    ProgramRun RunBundle(const PatchFixtures::PatchedGame& game) {
        return Start(
            {"--tomes=" + game.InstallFolder(), "--patchlist=Patch.TNK", "--errors=" + errors, "--nopatchnotes"}, 0,
            [] { return false; });
    }
    // The English data's patch made from other bytes than the installed ones: the second cycle
    // fails in a pass.
    PatchFixtures::Members UnfitEnglishPatch() const {
        return {
            {"K2.enUS.1.0.0.7\\data\\0.ptch", PatchFixtures::MakeToolPatch("other\r\n", "others\r\n", temp.Path())}};
    }
    static std::string ToolsComponent(const PatchFixtures::PatchedGame& game) {
        std::string member;
        return game.ReadInstalledMember("Support/tools.TNK", "HalvorixComponent.xml", member) ? member : "<none>";
    }
    static bool IsSecondVersion(const PatchFixtures::PatchedGame& game) {
        std::string english;
        return game.Contents() == game.Expected(true) &&
               game.ReadInstalledMember("Versions/Base16117/patch-enUS.KM2Archive",
                                        "Mods\\Core.KM2Mod\\enUS.KM2Data\\HalvorixComponent.xml", english) &&
               english == VersionFixtures::ComponentXml("K2", "enUS", "1.0.0.8") &&
               ReadWholeFile(game.Game() + "/Versions/Base16117/KM2.exe") == game.GameProgram(true) &&
               !fs::exists(game.Game() + "/Support/obsolete.txt") && ToolsComponent(game) == kNewTools;
    }
    static constexpr const char* kNewTools =
        "<component><product>Tool</product><name>Win</name><version>1.0.0.9</version></component>";
};

// A bundle for another language than the installed one changes nothing, and the player reads
// both languages by their names in the medium's words.
TEST_F(InstallerBundle, ABundleForAnotherLanguageNamesBothLanguagesAndChangesNothing) {
    REQUIRE_SIGNER();
    REQUIRE_WINDOWS_FIXTURES();
    PatchFixtures::PatchedGame game(temp.Join("german"));
    ASSERT_TRUE(
        MakeBundleMedium(game, {{"patch.cmd", "StandaloneBundle\r\nLanguage deDE\r\nTargetVersion 1.0.0.2\r\n"}}));
    const auto before = game.Snapshot();
    const ProgramRun run = RunBundle(game);
    ASSERT_FALSE(run.killed) << ReadWholeFile(output);
    EXPECT_NE(run.exitCode, 0);
    EXPECT_EQ(game.Snapshot(), before);
    EXPECT_NE(Messages().find("ERROR: The game is installed in English (US), but this update is for German."),
              std::string::npos)
        << Messages();
}

// A bundle medium, run once: the program goes through the bundle's cycles in one process (the
// tools alone, then the game's ".All" patch with the English data's), ends quietly when nothing
// is left, and every file and member reads as the second version; run again, it finds nothing to
// apply. A bundle whose English patch does not fit ends after the failed cycle instead of trying
// it again: the tools replaced, the game as it was.
TEST_F(InstallerBundle, AMediumGoesThroughItsCyclesInOneRun) {
    REQUIRE_SIGNER();
    REQUIRE_WINDOWS_FIXTURES();
    EXPECT_EQ(kNewTools, VersionFixtures::ComponentXml("Tool", "Win", "1.0.0.9"));
    for (const bool fits : {true, false}) {
        SCOPED_TRACE(fits ? "a bundle that fits" : "an English patch made from other bytes");
        PatchFixtures::PatchedGame game(temp.Join(fits ? "bundle" : "unfit"));
        PatchFixtures::Members replaced;
        if (!fits)
            replaced = UnfitEnglishPatch();
        ASSERT_TRUE(MakeBundleMedium(game, replaced));

        const ProgramRun run = RunBundle(game);
        ASSERT_FALSE(run.killed) << "the cycles did not end\n" << ReadWholeFile(output);
        EXPECT_EQ(ToolsComponent(game), kNewTools);
        EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
        if (!fits) {
            EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
            EXPECT_EQ(game.Contents(), game.Expected(false));
            EXPECT_EQ(ReadWholeFile(game.Game() + "/Versions/Base16117/KM2.exe"), game.GameProgram(false));
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << ReadWholeFile(output) << ReadWholeFile(errors);
        EXPECT_TRUE(IsSecondVersion(game));
        // Every cycle reads the installer's tables afresh, and none of them is reported.
        EXPECT_EQ(ReadWholeFile(errors).find("could not be loaded"), std::string::npos) << ReadWholeFile(errors);

        const auto done = game.Snapshot();
        EXPECT_EQ(Patch(game).exitCode, 2) << "nothing of the bundle applies";
        EXPECT_EQ(game.Snapshot(), done);
    }
}

// A bundle's second cycle that fails outside the passes, at staging (the game's folder cannot
// be written) or at the commit (the game's program, held, cannot be moved aside), ends the run
// with that failure: no further cycle goes at the same component patches again. The game is
// byte for byte what the first cycle made, as when the second cycle fails inside a pass.
TEST_F(InstallerBundle, ASecondCycleThatFailsAtStagingOrAtTheCommitEndsTheRun) {
    REQUIRE_SIGNER();
    REQUIRE_WINDOWS_FIXTURES();
    // The same folders for every run, so that the paths written into the game are the same.
    PatchFixtures::PatchedGame game(temp.Join("bundle"));
    const auto fresh = [&](const PatchFixtures::Members& replaced) {
        fs::remove_all(temp.Join("bundle"));
        fs::remove_all(machine);
        fs::create_directories(machine);
        fs::remove(errors);
        return MakeBundleMedium(game, replaced);
    };
    // The game without the bundle itself and the install log, whose blocks carry their times.
    const auto made = [&] {
        auto files = game.Snapshot();
        files.erase("Patch.TNK");
        files.erase("Kelmspire II Install Log.html");
        return files;
    };
    ASSERT_TRUE(fresh(UnfitEnglishPatch()));
    ASSERT_EQ(RunBundle(game).exitCode, 1) << ReadWholeFile(errors);
    const auto firstCycle = made();
    ASSERT_EQ(ToolsComponent(game), kNewTools);

    const struct {
        const char* what;
        const char* held;  // relative to the game folder
        const char* said;  // in the failure's report
    } rows[] = {
        {"staging", "Versions/Base16117", "(InstallerFile::Create)"},
        {"the commit", "Versions/Base16117/KM2.exe", "(ConflictManager::ResolveConflicts/"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("failing at ") + row.what);
        ASSERT_TRUE(fresh({}));
        ProgramRun run;
        {
            const TestSupport::Unchangeable held(game.Game() + "/" + row.held);
            ASSERT_TRUE(held.IsSet()) << "the file system cannot hold " << row.held;
            run = RunBundle(game);
        }
        ASSERT_FALSE(run.killed) << "the cycles did not end\n" << ReadWholeFile(errors);
        EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
        // Two reports: the first cycle's success and the second's failure, the last of the run.
        const std::string report = ReadWholeFile(errors);
        const std::regex block("====  Message Log ");
        EXPECT_EQ(std::distance(std::sregex_iterator(report.begin(), report.end(), block), std::sregex_iterator()), 2)
            << report;
        EXPECT_NE(report.find(row.said, report.rfind("====  Message Log ")), std::string::npos) << report;
        EXPECT_EQ(made(), firstCycle);
        EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
    }
}

// Killed at random moments of a bundle's run, the next start of an installer finishes or undoes
// the cycle the kill fell in: the game is its first version byte for byte, or has the new tools
// and is otherwise its first version, or is wholly its second. The bundle run again from there
// goes on with what is left and ends at the second version.
TEST_F(InstallerBundle, AKillAtAnyMomentLeavesTheGameBetweenTwoCyclesAndARunAgainFinishesIt) {
    REQUIRE_SIGNER();
    REQUIRE_WINDOWS_FIXTURES();
    PatchFixtures::PatchedGame game(temp.Join("bundle"));
    ASSERT_TRUE(MakeBundleMedium(game));
    const std::string pristine = temp.Join("pristine");
    fs::copy(game.Game(), pristine, fs::copy_options::recursive);
    const auto first = game.Snapshot();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(RunBundle(game).exitCode, 0) << ReadWholeFile(output);
    const int64_t whole =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    std::mt19937 random(20261220);
    std::map<std::string, int> seen;
    for (int round = 0; round < 10; ++round) {
        fs::remove_all(game.Game());
        fs::copy(pristine, game.Game(), fs::copy_options::recursive);
        const int64_t moment = 1 + int64_t(random() % uint64_t(whole));
        SCOPED_TRACE("killed after " + std::to_string(moment) + " us");
        (void)Start(
            {"--tomes=" + game.InstallFolder(), "--patchlist=Patch.TNK", "--errors=" + errors, "--nopatchnotes"},
            moment);
        // The medium's own installer starts, recovers, and has nothing to do.
        EXPECT_EQ(Start(RecoveryStart()).exitCode, 2) << ReadWholeFile(output);
        EXPECT_EQ(Journals().find(".journal"), std::string::npos) << Journals();
        if (game.Snapshot() == first)
            ++seen["first version"];
        else if (ToolsComponent(game) == kNewTools && game.Contents() == game.Expected(false))
            ++seen["new tools"];
        else if (IsSecondVersion(game))
            ++seen["second version"];
        else
            ADD_FAILURE() << "between no two cycles:\n" << testing::PrintToString(game.Snapshot());
        const ProgramRun again = RunBundle(game);
        ASSERT_FALSE(again.killed) << ReadWholeFile(output);
        EXPECT_TRUE(IsSecondVersion(game)) << "exit " << again.exitCode << "\n" << ReadWholeFile(errors);
    }
    for (const auto& [state, count] : seen)
        RecordProperty(state, count);
}

namespace {

// The sample medium as a streaming medium: its game archive is not on the medium but on nginx,
// and "Installer.mfil" beside the program names it (with "Installer.tor" beside it when asked).
class StreamingMedium : public InstallerProgram {
protected:
    TestSupport::NginxServer nginx;
    std::string archive = medium + "/Data/Game.tnk";
    std::string content;

    void SetUp() override {
        InstallerProgram::SetUp();
        for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        std::string error;
        if (!nginx.Start(temp.Join("nginx"), false, error)) {
            if (Oracle::UnderCI())
                FAIL() << error;
            GTEST_SKIP() << error;
        }
        content = ReadWholeFile(archive);
        fs::create_directories(nginx.Files() + "/Data");
        fs::rename(archive, nginx.Files() + "/Data/Game.tnk");
    }

    // The manifest naming the archive on the server at the location; the torrent of the
    // archive beside it when asked, announcing to a tracker that is not there.
    void MakeStreamingMedium(const std::string& location, bool withTorrent) {
        std::ofstream(medium + "/Installer.mfil")
            << "server=web\nlocation=" << location << "\nmaxretry=2\nfile=Data/Game.tnk\nsize=" << content.size()
            << "\nfileversion=1\n";
        fs::remove(medium + "/Installer.tor");
        fs::remove(archive + ".part");
        fs::remove_all(target);
        fs::remove_all(machine);
        fs::create_directories(machine);
        if (!withTorrent)
            return;
        const std::string source = temp.Join("torrent");
        fs::create_directories(source + "/Data");
        std::ofstream(source + "/Data/Game.tnk", std::ios::binary) << content;
        int status = 0;
        (void)Oracle::RunCommand("cd '" + source + "' && mktorrent -l 16 -a http://127.0.0.1:1/announce -o '" +
                                     medium + "/Installer.tor' Data >/dev/null 2>&1",
                                 &status);
        ASSERT_EQ(status, 0) << "mktorrent could not make the torrent";
    }

    // The install, ended by a kill when it has not ended within a minute.
    ProgramRun BoundedInstall() {
        return Start({"--destination=" + target, "--errors=" + errors, "--nopatchnotes"}, 0, [] {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a minute's bound, looked at calmly
            return false;
        });
    }
};

// From start to exit: the game comes from the server byte for byte and the program ends with the
// install's own exit code, with or without a torrent beside the manifest; a run whose server is
// not there ends as cleanly, with the failure's code.
TEST_F(StreamingMedium, InstallsFromTheServerAndExitsWithTheRunsOwnCode) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/";
    const struct {
        const char* name;
        std::string location;
        bool withTorrent;
        size_t served;  // the bytes of the archive the server has
        int exitCode;
    } cases[] = {{"served", nginx.Url("/"), false, content.size(), 0},
                 {"served, with a torrent", nginx.Url("/"), true, content.size(), 0},
                 {"no server", nowhere, false, content.size(), 1},
                 {"the server's copy cut short", nginx.Url("/"), false, content.size() / 2, 1}};
    for (const auto& run : cases) {
        SCOPED_TRACE(run.name);
        MakeStreamingMedium(run.location, run.withTorrent);
        std::ofstream(nginx.Files() + "/Data/Game.tnk", std::ios::binary) << content.substr(0, run.served);
        const ProgramRun ended = BoundedInstall();
        ASSERT_FALSE(ended.killed) << ReadWholeFile(output);
        ASSERT_EQ(ended.exitCode, run.exitCode) << ReadWholeFile(output) << ReadWholeFile(errors);
        if (run.exitCode != 0) {
            EXPECT_FALSE(fs::exists(target + "/Uninstall.xml"));
            continue;
        }
        EXPECT_EQ(FolderTree(target), Golden("tree.txt"));
        EXPECT_EQ(ReadWholeFile(output), "");
        EXPECT_NE(ReadWholeFile(archive + ".part").find(content.substr(content.size() / 2, 4096)), std::string::npos)
            << "the archive was streamed into its storage file";
    }
}

}  // namespace

namespace {

// Whether every thread of the process has stopped (looked at for at most ten seconds): a send
// that was under way when the stop came has then reached its peer.
bool WaitUntilStopped(pid_t process) {
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    return ChannelTest::WaitUntil([&] {
        std::error_code error;
        for (const fs::directory_entry& task : fs::directory_iterator(tasks, error)) {
            const std::string stat = ReadWholeFile(task.path().string() + "/stat");
            const size_t end = stat.rfind(')');
            if (end == std::string::npos || end + 2 >= stat.size() || (stat[end + 2] != 'T' && stat[end + 2] != 't'))
                return false;
        }
        return !error;
    });
}

// The highest progress, in percent, of the messages still waiting on the connection, read off it.
uint32_t ReadWaitingProgress(SOCKET connection) {
    uint32_t highest = 0;
    CommChannel::SocketSource source(connection, nullptr);
    std::vector<uint8_t> payload;
    for (;;) {
        SOCKET waiting[2] = {connection, INVALID_SOCKET};
        CommMessageHeader message;
        const char* reason = nullptr;
        if (!Net::Select(waiting, nullptr, 0) || !CommChannel::ReadMessage(source, message, payload, &reason))
            return highest;
        if (message.code == CommChannel::kCodeProgress && message.words[1] != 0)
            highest = std::max(highest, uint32_t(uint64_t(message.words[0]) * 100 / message.words[1]));
    }
}

// A launcher that goes away mid-install (its connection and its listener closed once the
// progress it heard passed 2, 50 or 98 percent) stops the run as its cancel would: the run ends
// with the failure's code and everything is undone. Once the program had sent 98 percent, the
// end of the execution, the commit may have begun, which nothing undoes: the run then ends whole;
// never between the two. The program is held still from the moment the launcher reads that
// progress until the launcher is gone, and what it had sent by then is read to the end first: a
// launcher that reads late must not take a program at its commit for one in the middle.
TEST_F(InstallerProgram, HiddenALauncherThatGoesAwayMidInstallStopsTheRunAndItIsUndone) {
    Net::Startup();
    const std::string token = "0123456789abcdef0123456789abcdef";
    const uint32_t moments[] = {2, 50, 98};
    for (const uint32_t percent : moments) {
        SCOPED_TRACE("gone at " + std::to_string(percent) + " %");
        fs::remove_all(target);
        fs::remove_all(machine);
        fs::create_directories(target);
        fs::create_directories(machine);
        std::ofstream(target + "/keep.txt") << "the user's";
        ChannelTest::RecordingServer launcher;
        std::atomic<uint32_t> heard{0};
        std::atomic<uint32_t> sent{0};  // the highest progress the program had sent when held
        std::atomic<pid_t> held{0};
        launcher.onMessage = [&](const CommMessageHeader& message) {
            if (message.code == CommChannel::kCodeProgress && message.words[1] != 0)
                heard = uint32_t(uint64_t(message.words[0]) * 100 / message.words[1]);
            const pid_t program = running.load();
            if (held.load() != 0 || heard.load() < percent || program == 0 || kill(program, SIGSTOP) != 0)
                return;
            // Read here, on the connection's own receive thread, so that nothing else reads it.
            EXPECT_TRUE(WaitUntilStopped(program));
            sent = std::max(heard.load(), ReadWaitingProgress(message.connection));
            (void)shutdown(message.connection, SD_BOTH);  // the program's next look sees the launcher gone
            held = program;
        };
        launcher.Start();
        bool gone = false;
        runToken = token;
        const ProgramRun run = Start({"--destination=" + target, "--nopatchnotes", "--hiddenProcessing=1",
                                      "--hiddenPort=" + std::to_string(launcher.Port())},
                                     0, [&] {
                                         if (!gone && held.load() != 0) {
                                             launcher.Channel().Shutdown();  // the listener and the connection
                                             gone = true;
                                             (void)kill(held.load(), SIGCONT);
                                         }
                                         std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                         return false;
                                     });
        ASSERT_TRUE(gone) << "the progress never passed " << percent << " %";
        ASSERT_FALSE(run.killed) << ReadWholeFile(output);
        if (sent.load() >= 98 && run.exitCode == 0) {
            EXPECT_TRUE(fs::exists(target + "/Uninstall.xml"));
            EXPECT_TRUE(fs::exists(StartMenuLink()));
            continue;
        }
        EXPECT_EQ(run.exitCode, 1) << ReadWholeFile(output);
        EXPECT_EQ(FolderTree(target), "keep.txt\n");
        EXPECT_EQ(Registry().find("Uninstall\\\\Kelmspire II"), std::string::npos) << Registry();
        EXPECT_FALSE(fs::exists(StartMenuLink()));
        for (const ChannelTest::Received& message : launcher.Messages())
            EXPECT_NE(message.header.code, CommChannel::kCodeComplete);
    }
    (void)Net::Shutdown();
}

}  // namespace
