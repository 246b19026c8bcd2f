// The Installer program on real btrfs, xfs and ext4 volumes, its machine (registry, Start Menu,
// journal) and the game folder on the volume: whole installs, power losses that drop what the
// disk was never told to keep, and flushes that fail. (The modelled file systems are
// test_Installer_ProgramPowerLoss's.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Installer/ProgramFaults/InstallerFaults.h"
#include "Installer/RealVolumes/Volumes.h"
#include "Installer/RealVolumes/WriteRecorder.h"
#include "Support/FolderTree.h"
#include "Support/TempFolder.h"

namespace {

namespace fs = std::filesystem;

using namespace RealVolumes;
using InstallerFaults::State;
using TestSupport::ReadWholeFile;

// The mounts are the program's own: a program that dies leaves none behind.
std::string g_noMounts;
class PrivateMounts : public testing::Environment {
    void SetUp() override {
        if (!EnterPrivateMounts(g_noMounts) && g_noMounts.empty())
            g_noMounts = "no private mounts";
    }
};
testing::Environment* const kPrivateMounts = testing::AddGlobalTestEnvironment(new PrivateMounts);

bool UnderCI() {
    const char* ci = getenv("CI");
    return ci && std::string(ci) == "true";
}

// Why what is named (volumes of a type, the recorder) cannot be tried here; empty when it can.
std::string WhyNot(const std::string& what, const std::string& type) {
    if (!g_noMounts.empty())
        return what + " cannot be tried here: " + g_noMounts;
    const std::string missing = MissingFor(type);
    return missing.empty() ? std::string() : what + " cannot be tried here (missing:" + missing + ")";
}

// How many cuts of a run are tried, spread over its flushes: enough to cross the commit, few
// enough for the whole program to stay well under two minutes.
constexpr size_t kCuts = 18;
// How many of the run's flushes are failed, one run each.
constexpr size_t kFailedFlushes = 6;

size_t FlushesIn(const std::vector<DiskWrite>& log) {
    return size_t(std::count_if(log.begin(), log.end(),
                                [](const DiskWrite& write) { return write.kind == DiskWrite::kFlush; }));
}

const char* TailName(Tail tail) {
    return tail == Tail::kAll ? "all" : tail == Tail::kNone ? "none" : "every second one";
}

class RealVolume : public testing::TestWithParam<const char*> {
protected:
    TestSupport::TempFolder temp;
    const std::string type = GetParam();
    const std::string medium = temp.Join("medium");
    // Every volume is mounted here, so that the paths the runs write are the same on each.
    const std::string volume = temp.Join("volume");
    const std::string start = temp.Join("start.img");
    const std::string output = temp.Join("output.txt");
    const std::string errors = temp.Join("errors.txt");
    const std::string recoveryProductData = temp.Join("product data without autostart.xml");

    void SetUp() override {
        const std::string why = WhyNot(type + " volumes", type);
        if (!why.empty() && UnderCI())
            FAIL() << why;
        if (!why.empty())
            GTEST_SKIP() << why << "; they need root";
        fs::copy(HX_SAMPLE_MEDIUM, medium, fs::copy_options::recursive);
        ProgramTests::WriteProductDataWithoutAutostart(medium + "/Installer", recoveryProductData);
        fs::create_directories(volume);
    }

    std::string Machine() const { return volume + "/machine"; }
    std::string Games() const { return volume + "/games"; }
    std::string Target() const { return Games() + "/Kelmspire II"; }

    // The program's exit code (-1 when it did not exit, hung or killed); what it printed, and
    // its message log when asked, are in output and errors.
    int Run(std::vector<std::string> arguments) const {
        std::vector<std::string> command = {medium + "/Installer"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::vector<std::string> environment = {"HX_PLATFORM_ROOT=" + Machine(), "TMPDIR=" + temp.Path(),
                                                "HOME=" + temp.Path(), "PATH=/usr/bin:/bin"};
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = getenv(name))
                environment.push_back(std::string(name) + "=" + value);
        }
        fs::remove(errors);
        bool hung = false;
        const int status = InstallerFaults::Spawn(command, environment, output, hung);
        return !hung && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Install() const { return Run({"--destination=" + Target(), "--errors=" + errors, "--nopatchnotes"}); }
    std::string Said() const { return ReadWholeFile(output) + ReadWholeFile(errors); }

    State Take() const { return InstallerFaults::TakeState(Machine(), Games()); }

    // After the start that recovers and a clean one, what is wrong (empty: nothing).
    std::string Recovered(const State& old, const State& installed) const {
        (void)Run(ProgramTests::RecoveryArguments(recoveryProductData));
        const int clean = Run(ProgramTests::RecoveryArguments(recoveryProductData));
        return InstallerFaults::CleanStartVerdict(clean, InstallerFaults::LeftoversIn(Machine()), Take(), old,
                                                  installed, false);
    }

    // The start image: for a reinstall the first version installed and changed by its user, for
    // a fresh install a machine that had it once; its state is old.
    void MakeStart(bool reinstall, State& old) const {
        MakeImage(type, start);
        MountedImage mounted(type, start, volume);
        fs::create_directories(Machine());
        fs::create_directories(Games());
        if (Install() != 0)
            throw std::runtime_error("the first install failed:\n" + Said());
        if (reinstall)
            InstallerFaults::ChangeFirstVersion(Machine(), Target());
        else
            InstallerFaults::RemoveInstall(Machine(), Target());
        old = Take();
    }

    // The whole install from the start image on the recorder: the log up to the program's exit,
    // how many of its flushes came before the program started (the mount's), and the state left.
    struct Recording {
        std::vector<DiskWrite> log;
        size_t flushesBefore = 0, flushes = 0;
    };
    Recording RecordInstall(State& installed) const {
        const std::string disk = temp.Join("recorded.img");
        CopySparse(start, disk);
        const std::string fuse = temp.Join("recorder");
        fs::create_directories(fuse);
        WriteRecorder recorder(disk, fuse);
        Recording recording;
        {
            MountedImage mounted(type, recorder.Disk(), volume);
            recording.flushesBefore = FlushesIn(recorder.Log());
            if (Install() != 0)
                throw std::runtime_error("the recorded install failed:\n" + Said());
            recording.log = recorder.Log();
            installed = Take();
        }
        fs::remove(disk);
        recording.flushes = FlushesIn(recording.log);
        if (recording.flushes == recording.flushesBefore)
            throw std::runtime_error("the install flushed nothing");
        return recording;
    }

    // The install recorded, then each of its cuts mounted for the start after it.
    void TryCuts(bool reinstall) const {
        State old, installed;
        ASSERT_NO_THROW(MakeStart(reinstall, old));
        Recording recording;
        ASSERT_NO_THROW(recording = RecordInstall(installed));
        const std::string cut = temp.Join("cut.img");
        int tried = 0;
        for (const auto& [flush, tail] : Cuts(recording.flushesBefore, recording.flushes)) {
            SCOPED_TRACE(type + ": the writes up to flush " + std::to_string(flush) + " of " +
                         std::to_string(recording.flushes) + ", and of those after it " + TailName(tail));
            fs::remove(output);
            try {
                WriteCut(start, recording.log, flush, tail, cut);
                MountedImage mounted(type, cut, volume);
                const std::string trouble = Recovered(old, installed);
                EXPECT_TRUE(trouble.empty()) << trouble << Said();
                ++tried;
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        }
        fs::remove(cut);
        RecordProperty("flushes", int(recording.flushes - recording.flushesBefore));
        RecordProperty("cuts", tried);
    }

    // The cuts tried of a run whose flushes after the first are its own: the writes up to one of
    // those flushes, and all, none or every second one of the writes after it. Every flush of the
    // run when there are few, spread out else, the tails in turn; the moment the program exited
    // with each tail.
    static std::vector<std::pair<size_t, Tail>> Cuts(size_t first, size_t flushes) {
        std::vector<std::pair<size_t, Tail>> cuts;
        const Tail tails[] = {Tail::kAll, Tail::kNone, Tail::kHalf};
        for (const Tail tail : tails)
            cuts.emplace_back(flushes, tail);
        const size_t count = std::min(flushes - first, kCuts - 3);
        for (size_t i = 0; i < count; ++i)
            cuts.emplace_back(first + i * (flushes - first) / count, tails[i % 3]);
        return cuts;
    }
};

// A fresh install and a reinstall over a changed first version end wholly new: the game's tree as
// on any folder, and every file, registry value and link byte for byte what the same runs leave
// in a folder of the machine's own disk; still so after the volume is mounted again.
TEST_P(RealVolume, AnInstallAndAReinstallEndWhollyNew) {
    fs::create_directories(Machine());
    fs::create_directories(Games());
    ASSERT_EQ(Install(), 0) << Said();
    const State fresh = Take();
    InstallerFaults::ChangeFirstVersion(Machine(), Target());
    ASSERT_EQ(Install(), 0) << Said();
    const State reinstalled = Take();
    fs::remove_all(Machine());
    fs::remove_all(Games());

    MakeImage(type, start);
    {
        MountedImage mounted(type, start, volume);
        fs::create_directories(Machine());
        fs::create_directories(Games());
        ASSERT_EQ(Install(), 0) << Said();
        EXPECT_EQ(TestSupport::FolderTree(Target()), TestSupport::ReadGolden("Installer/Program/tree.txt"));
        EXPECT_EQ(Take(), fresh) << InstallerFaults::Differences(Take(), fresh);
        InstallerFaults::ChangeFirstVersion(Machine(), Target());
        ASSERT_EQ(Install(), 0) << Said();
        EXPECT_EQ(InstallerFaults::LeftoversIn(Machine()), "");
    }
    MountedImage again(type, start, volume);
    EXPECT_EQ(Take(), reinstalled) << InstallerFaults::Differences(Take(), reinstalled);
}

// The power goes at a flush of the install, or after the program exited: the start after it
// leaves the files, the registry and the Start Menu wholly old or wholly new.
TEST_P(RealVolume, APowerLossInAFreshInstallEndsOldOrNew) {
    TryCuts(false);
}

TEST_P(RealVolume, APowerLossInAReinstallEndsOldOrNew) {
    TryCuts(true);
}

// A flush of the disk fails with EIO, at one of the reinstall's flushes after another, the last
// among them: the start after it leaves the volume wholly old or wholly new. The run that met the
// error says so, unless it ended with success; then what it installed is on the disk.
TEST_P(RealVolume, AFailedFlushLeavesTheReinstallOldOrNewAsTheRunSaid) {
    State old, installed;
    ASSERT_NO_THROW(MakeStart(true, old));
    Recording recording;
    ASSERT_NO_THROW(recording = RecordInstall(installed));
    const size_t flushes = recording.flushes - recording.flushesBefore;
    std::vector<size_t> failings;
    for (size_t failing = 1; failing < flushes; failing += std::max<size_t>(1, flushes / kFailedFlushes))
        failings.push_back(failing);
    failings.push_back(flushes);
    const std::string disk = temp.Join("failing.img"), fuse = temp.Join("recorder");
    fs::create_directories(fuse);
    int failed = 0;
    for (const size_t failing : failings) {
        SCOPED_TRACE(type + ": flush " + std::to_string(failing) + " of " + std::to_string(flushes) + " fails");
        fs::remove(output);
        try {
            CopySparse(start, disk);
            int exitCode = -1;
            {
                WriteRecorder recorder(disk, fuse);
                MountedImage mounted(type, recorder.Disk(), volume);
                recorder.FailFlush(failing);
                exitCode = Install();
                if (recorder.FailedFlushes() == 0)
                    continue;  // this run flushed less often than the recorded one
                ++failed;
                EXPECT_TRUE(exitCode == 0 || exitCode == 1 || exitCode == 2) << exitCode << "\n" << Said();
                if (exitCode != 0) {
                    EXPECT_NE(ReadWholeFile(errors).find("  ERROR: "), std::string::npos) << Said();
                }
            }
            MountedImage mounted(type, disk, volume);
            const std::string trouble = Recovered(exitCode == 0 ? installed : old, installed);
            EXPECT_TRUE(trouble.empty()) << "the run ended with " << exitCode << "\n" << trouble << Said();
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
        }
    }
    EXPECT_GT(failed, 0) << "no run met its failing flush";
}

// The recorder itself, under a loop device written to directly: a cut keeps every write before its
// flush and, of the later ones, all, none or every second one; a failed flush fails the caller's
// flush and is no point of durability.
TEST(WriteRecorder, ACutKeepsTheWritesBeforeItsFlushAndOfTheLaterOnesWhatItSays) {
    const std::string why = WhyNot("The write recorder", "");
    if (!why.empty() && UnderCI())
        FAIL() << why;
    if (!why.empty())
        GTEST_SKIP() << why << "; it needs root";
    TestSupport::TempFolder temp;
    const std::string start = temp.Join("start.img"), disk = temp.Join("disk.img"), fuse = temp.Join("fuse");
    constexpr size_t kBlock = 4096;
    std::ofstream(start, std::ios::binary) << std::string(4 * kBlock, '\0');
    CopySparse(start, disk);
    fs::create_directories(fuse);
    std::vector<DiskWrite> log;
    {
        WriteRecorder recorder(disk, fuse);
        LoopDevice loop(recorder.Disk());
        const int device = open(loop.Path().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
        ASSERT_GE(device, 0) << strerror(errno);
        void* block = nullptr;
        ASSERT_EQ(posix_memalign(&block, kBlock, kBlock), 0);
        const auto put = [&](char c, size_t at) {
            memset(block, c, kBlock);
            return pwrite(device, block, kBlock, off_t(at * kBlock)) == ssize_t(kBlock);
        };
        EXPECT_TRUE(put('A', 0));
        EXPECT_EQ(fdatasync(device), 0);
        EXPECT_TRUE(put('B', 1));
        recorder.FailFlush(1);
        EXPECT_EQ(fdatasync(device), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(recorder.FailedFlushes(), 1u);
        EXPECT_TRUE(put('C', 2));
        EXPECT_TRUE(put('D', 3));
        free(block);
        close(device);
        log = recorder.Log();
    }
    // What the loop device flushed of itself comes before the first write; from there on the log is
    // ours alone.
    const auto first = std::find_if(log.begin(), log.end(),
                                    [](const DiskWrite& write) { return write.kind == DiskWrite::kWrite; });
    const size_t before = FlushesIn({log.begin(), first});
    std::string order;
    for (auto write = first; write != log.end(); ++write)
        order += write->kind == DiskWrite::kFlush ? std::string("|") : std::string(1, char(write->bytes.at(0)));
    ASSERT_EQ(order, "A|BCD");
    const std::string cut = temp.Join("cut.img");
    const std::string nothing(kBlock, '\0'), a(kBlock, 'A'), b(kBlock, 'B'), c(kBlock, 'C'), d(kBlock, 'D');
    const struct {
        size_t flush;
        Tail tail;
        std::string image;
    } rows[] = {
        {before, Tail::kNone, nothing + nothing + nothing + nothing},
        {before, Tail::kAll, a + nothing + nothing + nothing},
        {before + 1, Tail::kNone, a + nothing + nothing + nothing},
        {before + 1, Tail::kHalf, a + b + nothing + d},
        {before + 1, Tail::kAll, a + b + c + d},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE("flush " + std::to_string(row.flush) + ", of the later writes " + TailName(row.tail));
        WriteCut(start, log, row.flush, row.tail, cut);
        EXPECT_TRUE(ReadWholeFile(cut) == row.image);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, RealVolume, testing::Values("btrfs", "xfs", "ext4"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
