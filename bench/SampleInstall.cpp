// Installing 20,000 files (1 GiB) from a signed archive into an empty folder, beside bsdtar -xf of
// the same files from a tar. The install is the path the script engine's operations take, short
// of the copy operation itself: the archive opened and its strong signature checked against the
// built-in key beside the copies, every input located in it and recorded with the conflict
// manager, the new folder staged, every file read through the installer's file layer and written
// to its staged name, and the transaction committed once the check has passed.
//
// Then the Installer program itself installing the sample medium scaled to about 1 GiB (its
// script, tables and signed archives as the build makes them, with 1,024 more files of 1 MiB),
// beside bsdtar -xf of the same game files: start-up, both strong signature checks, the script,
// every copy and the commit, in a machine of its own for each run. Each signature check of its
// game archive runs alone too, beside openssl hashing the same file.
//
// Last the program installing media of real bytes (the system's own libraries and documents,
// which pack as a game's do) of 64 MiB, 256 MiB and 1 GiB, and of 8,000 files of 16 KiB in one
// folder, each run in turn with bsdtar -xf of a tar and of a zip of the same files and cp -r of
// them, every peer followed by the flush of the volume that the install's commit makes: the
// medians of the paired ratios and every side's peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "ScriptEngine/ArchiveSignatureCheck.h"
#include "ScriptEngine/ConflictManager.h"
#include "ScriptEngine/InstallerFile.h"
#include "Support/BenchMain.h"
#include "Support/Beside.h"
#include "System/File/File.h"
#include "packages/tarnok/ArchiveSigner.h"
#include "packages/tarnok/KFileAuthenticate.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

constexpr int kFiles = 20000;
constexpr uint32_t kFileBytes = uint32_t((uint64_t(1) << 30) / kFiles);

std::string MemberName(int i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Data\\f%05d.bin", i);
    return name;
}

// Incompressible bytes, different in every file.
std::string FileBytes(int i) {
    const TnkTest::Bytes noise = TnkTest::MakeNoise(kFileBytes, uint32_t(i + 1));
    return std::string(noise.begin(), noise.end());
}

std::string Fresh(const std::string& name) {
    const std::string folder = BenchSupport::ScratchFolder() + "/" + name;
    (void)File::RemoveDirectoryRecursive(folder.c_str(), true);
    if (!File::CreateDirectoryPath(folder.c_str(), true))
        std::abort();
    return folder;
}

// A medium just made is still in the page cache, unwritten. The install's commit flushes its
// whole volume, so without this its first timed run would also write the medium back.
void WriteBackVolume(const std::string& folder) {
    if (std::system(("sync -f '" + folder + "'").c_str()) != 0)
        std::fprintf(stderr, "sync -f failed: the first install also writes the medium back\n");
}

// The medium, made once: Data.tnk holding the files stored, signed with the built-in key's test
// half, and data.tar of the same files (made by bsdtar from them on disk).
struct Medium {
    std::string archive, tar, problem;
};

const Medium& TheMedium() {
    static const Medium medium = [] {
        Medium m;
        const std::string files = Fresh("files");
        m.archive = BenchSupport::ScratchFolder() + "/Data.tnk";
        m.tar = BenchSupport::ScratchFolder() + "/data.tar";
        ArchiveHandle archive = 0;
        if (!KFileCreateArchive(m.archive.c_str(), 0, 0, &archive, nullptr)) {
            m.problem = "the archive could not be made";
            return m;
        }
        (void)File::CreateDirectoryPath((files + "/Data").c_str(), true);
        for (int i = 0; i < kFiles && m.problem.empty(); ++i) {
            const std::string bytes = FileBytes(i), name = MemberName(i);
            KFileHandle* member = nullptr;
            if (!KFileCreateFile(archive, name.c_str(), kFileBytes, 0, &member) ||
                !KFileWriteFile(member, bytes.data(), kFileBytes) || !KFileCloseFile(member))
                m.problem = "a member could not be written";
            std::ofstream(files + "/" + ReplaceChar(name, '\\', '/'), std::ios::binary) << bytes;
        }
        if (!KFileCloseArchive(archive) && m.problem.empty())
            m.problem = "the archive could not be written back";
        std::ifstream in(m.archive, std::ios::binary);
        const TnkTest::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        TnkTest::Bytes block;
        if (!TnkTest::StrongSignatureBlock(bytes, "", &block))
            m.problem = "the archive could not be signed (openssl, HX_TEST_DATA)";
        std::ofstream(m.archive, std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
        if (std::system(("bsdtar -cf '" + m.tar + "' -C '" + files + "' Data").c_str()) != 0)
            m.problem = "bsdtar is not installed (libarchive-tools)";
        (void)File::RemoveDirectoryRecursive(files.c_str(), true);
        WriteBackVolume(m.archive);
        return m;
    }();
    return medium;
}

bool Install(const std::string& archivePath, const std::string& root, std::string& problem) {
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(archivePath.c_str(), 0, 0, &archive)) {
        problem = "the archive did not open";
        return false;
    }
    // As the script's archive operation does it: the hash runs beside the copies, and the commit
    // waits for its verdict.
    auto check = Halvorix::Tarnok::StrongCheck::Prepare(archive, nullptr, 0, nullptr, 0, nullptr);
    if (!check) {
        problem = "the signature check could not start";
        (void)KFileCloseArchive(archive);
        return false;
    }
    ::InstallerState.AddPendingCheck(std::make_unique<ArchiveSignatureCheck>(
        std::move(check), nullptr, archivePath, InstallerStatus::Error("the signature check failed")));
    const ArchiveListEntry entry = {archive, InstallerState::kFirstSequence + 1};
    const std::vector<const ArchiveListEntry*> searchList = {&entry};
    class ConflictManager manager;
    std::vector<std::pair<std::string, ArchiveHandle>> inputs;
    for (int i = 0; i < kFiles; ++i) {
        ArchiveHandle found = 0;
        std::string path;
        (void)LocateInput(MemberName(i), {}, searchList, found, path);  // always SUCCESS
        if (manager
                .AddFile(1, root + "\\" + path, ConflictManager::DefaultUninstallInfo(),
                         ConflictManager::ReplaceResolution(), false)
                .IsFailure())
            problem = "recording failed";
        inputs.push_back({path, found});
    }
    StatusList statuses;
    if (!problem.empty() || !manager.CreateAll(statuses)) {
        problem = problem.empty() ? "staging failed" : problem;
        (void)::InstallerState.AwaitPendingChecks(statuses);
        (void)KFileCloseArchive(archive);
        return false;
    }
    Halvorix::Util::Buffer<0, unsigned char> buffer;
    for (const auto& [path, found] : inputs) {
        InstallerFile out;
        if (ReadTNKFile(path.c_str(), found, buffer).IsFailure() ||
            out.Open(manager.GetObjectPath(1, root + "\\" + path).c_str()).IsFailure() ||
            out.Overwrite(uint32_t(buffer.Size()), buffer.Data()).IsFailure() || out.Close().IsFailure()) {
            problem = "copying " + path + " failed";
            break;
        }
    }
    if (!problem.empty())
        (void)::InstallerState.AwaitPendingChecks(statuses);
    const bool committed = problem.empty() && manager.ResolveConflicts(statuses) && statuses.empty();
    if (!committed && problem.empty())
        problem = "the commit failed";
    if (!committed)
        manager.UncreateAll(statuses);
    return KFileCloseArchive(archive) && committed;
}

// Each iteration runs into a fresh, empty folder of its own; run gives a problem or "" for none.
template <typename Run>
void EachIntoAnEmptyFolder(benchmark::State& state, const std::string& setUpProblem, int64_t bytes, int64_t files,
                           const char* name, Run run) {
    if (!setUpProblem.empty()) {
        state.SkipWithError(setUpProblem.c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = Fresh(name);
        state.ResumeTiming();
        const std::string problem = run(target);
        if (!problem.empty()) {
            state.SkipWithError(problem.c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    state.SetItemsProcessed(int64_t(state.iterations()) * files);
}

template <typename Run>
void EachIntoAnEmptyFolder(benchmark::State& state, const char* name, Run run) {
    const Medium& medium = TheMedium();
    EachIntoAnEmptyFolder(state, medium.problem, int64_t(kFiles) * kFileBytes, kFiles, name,
                          [&](const std::string& target) { return run(medium, target); });
}

void BM_SampleInstall20000Files(benchmark::State& state) {
    EachIntoAnEmptyFolder(state, "install", [&state](const Medium& medium, const std::string& target) {
        std::string problem;
        if (!Install(medium.archive, "Z:" + ToBackslashes(target), problem))
            return problem;
        state.PauseTiming();
        for (int i : {0, kFiles - 1}) {
            std::ifstream in(target + "/" + ReplaceChar(MemberName(i), '\\', '/'), std::ios::binary);
            if (std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()) != FileBytes(i))
                problem = "an installed file differs from its member";
        }
        state.ResumeTiming();
        return problem;
    });
}

// bsdtar alone leaves the files to the page cache. The install's commit makes what it wrote
// durable first, with one flush of the volume, so one form adds that flush (coreutils sync -f);
// the other flushes each extracted file by itself (sync, one fsync each), as a per-file close would.
enum class Flush { kNone, kVolume, kEachFile };

std::string BsdtarExtract(const std::string& tar, const std::string& target, Flush flush) {
    std::string command = "bsdtar -xf '" + tar + "' -C '" + target + "'";
    if (flush == Flush::kVolume)
        command += " && sync -f '" + target + "'";
    if (flush == Flush::kEachFile)
        command += " && find '" + target + "' -type f -print0 | xargs -0 sync";
    return std::string(std::system(command.c_str()) == 0 ? "" : "bsdtar failed");
}

void BM_BsdtarExtract20000Files(benchmark::State& state) {
    EachIntoAnEmptyFolder(state, "bsdtar", [](const Medium& medium, const std::string& target) {
        return BsdtarExtract(medium.tar, target, Flush::kNone);
    });
}

void BM_BsdtarExtractAndFlush20000Files(benchmark::State& state) {
    EachIntoAnEmptyFolder(state, "bsdtar", [](const Medium& medium, const std::string& target) {
        return BsdtarExtract(medium.tar, target, Flush::kEachFile);
    });
}

void BM_BsdtarExtractAndFlushVolume20000Files(benchmark::State& state) {
    EachIntoAnEmptyFolder(state, "bsdtar", [](const Medium& medium, const std::string& target) {
        return BsdtarExtract(medium.tar, target, Flush::kVolume);
    });
}

// The sample medium scaled up, made once by the build's own medium script, and a tar of its
// game's files.
constexpr int kBulkMiB = 1024;

struct SampleMedium {
    std::string folder, tar, problem;
    int64_t bytes = 0, files = 0;
};

const SampleMedium& TheSampleMedium() {
    static const SampleMedium medium = [] {
        SampleMedium m;
        const std::string scratch = BenchSupport::ScratchFolder();
        m.folder = scratch + "/sample-medium";
        m.tar = scratch + "/sample-game.tar";
        const std::string build = Fresh("sample-build");
        const std::string command = "HX_SAMPLE_BULK_MIB=" + std::to_string(kBulkMiB) + " HX_SAMPLE_GAME_TAR='" + m.tar +
                                    "' TMPDIR='" + build +
                                    "' bash '" HX_SOURCE_DIR "/tools/sample-medium/build.sh' '" HX_WALKTHROUGH
                                    "' '" HX_INSTALLER "' '" HX_SOURCE_DIR "' '" +
                                    m.folder + "' > '" + build + "/build.log' 2>&1";
        if (std::system(command.c_str()) != 0) {
            m.problem = "the sample medium could not be made (tools/sample-medium/build.sh; bsdtar, openssl)";
            return m;
        }
        std::ifstream names(m.folder + "/game-files.txt");
        for (std::string name; std::getline(names, name);)
            ++m.files;
        std::error_code ignored;
        m.bytes = int64_t(std::filesystem::file_size(m.folder + "/Data/Game.tnk", ignored));
        WriteBackVolume(m.folder);
        return m;
    }();
    return medium;
}

template <typename Run>
void EachIntoAnEmptyFolderFromTheSample(benchmark::State& state, const char* name, Run run) {
    const SampleMedium& medium = TheSampleMedium();
    EachIntoAnEmptyFolder(state, medium.problem, medium.bytes, medium.files, name,
                          [&](const std::string& target) { return run(medium, target); });
}

void BM_InstallerProgramSample1GiB(benchmark::State& state) {
    EachIntoAnEmptyFolderFromTheSample(
        state, "program", [&state](const SampleMedium& medium, const std::string& target) {
            state.PauseTiming();
            const std::string machine = Fresh("program-machine"), home = Fresh("program-home");
            state.ResumeTiming();
            const std::string command = "HX_PLATFORM_ROOT='" + machine + "' TMPDIR='" + home + "' HOME='" + home +
                                        "' '" + medium.folder + "/Installer' --destination='" + target +
                                        "' --errors='" + home + "/errors.log' --nopatchnotes > '" + home +
                                        "/output.txt' 2>&1";
            return std::string(std::system(command.c_str()) == 0 ? "" : "the install failed");
        });
}

// Each signature check alone over the sample's game archive (signed both ways), and openssl
// hashing the same file with each check's digest. The script's strong check runs beside the
// copies: an install waits for it only where it outlasts them.
void BM_SignatureCheckSample1GiB(benchmark::State& state) {
    const SampleMedium& medium = TheSampleMedium();
    const bool strong = state.range(0) != 0;
    ArchiveHandle archive = 0;
    if (!medium.problem.empty() || !KFileOpenArchive((medium.folder + "/Data/Game.tnk").c_str(), 0, 0, &archive)) {
        state.SkipWithError(medium.problem.empty() ? "the game archive did not open" : medium.problem.c_str());
        return;
    }
    for (auto _ : state) {
        uint32_t outcome = 0;
        const bool verified = strong ? KFileAuthenticateArchiveEx(archive, &outcome, nullptr, 0, nullptr, 0, nullptr)
                                     : KFileAuthenticateArchiveCrypto(archive, &outcome);
        if (!verified) {
            state.SkipWithError("the signature check failed");
            break;
        }
    }
    (void)KFileCloseArchive(archive);
    state.SetLabel(strong ? "strong (SHA-1)" : "weak (MD5)");
    state.SetBytesProcessed(int64_t(state.iterations()) * medium.bytes);
}

void BM_OpensslDigestSample1GiB(benchmark::State& state) {
    const SampleMedium& medium = TheSampleMedium();
    const std::string digest = state.range(0) != 0 ? "sha1" : "md5";
    const std::string command = "openssl dgst -" + digest + " '" + medium.folder + "/Data/Game.tnk' > /dev/null";
    for (auto _ : state) {
        if (!medium.problem.empty() || std::system(command.c_str()) != 0) {
            state.SkipWithError(medium.problem.empty() ? "openssl failed" : medium.problem.c_str());
            break;
        }
    }
    state.SetLabel(digest);
    state.SetBytesProcessed(int64_t(state.iterations()) * medium.bytes);
}

void BM_BsdtarExtractSample1GiB(benchmark::State& state) {
    EachIntoAnEmptyFolderFromTheSample(state, "bsdtar", [](const SampleMedium& medium, const std::string& target) {
        return BsdtarExtract(medium.tar, target, Flush::kNone);
    });
}

void BM_BsdtarExtractAndFlushSample1GiB(benchmark::State& state) {
    EachIntoAnEmptyFolderFromTheSample(state, "bsdtar", [](const SampleMedium& medium, const std::string& target) {
        return BsdtarExtract(medium.tar, target, Flush::kEachFile);
    });
}

void BM_BsdtarExtractAndFlushVolumeSample1GiB(benchmark::State& state) {
    EachIntoAnEmptyFolderFromTheSample(state, "bsdtar", [](const SampleMedium& medium, const std::string& target) {
        return BsdtarExtract(medium.tar, target, Flush::kVolume);
    });
}

// A medium of real bytes made by the build's medium script, with a tar and a zip of its game's
// files and the files themselves for cp -r; removed with the object, as the largest takes 3 GiB.
struct RealMedium {
    std::string folder, tar, zip, game, problem;
    int64_t bytes = 0, files = 0;
    RealMedium() = default;
    RealMedium(const RealMedium&) = delete;
    RealMedium& operator=(const RealMedium&) = delete;
    ~RealMedium() {
        for (const std::string& each : {folder, tar, zip, game})
            std::filesystem::remove_all(each, ignored);
    }
    std::error_code ignored;
};

void MakeRealMedium(int mib, int smallFiles, RealMedium& m) {
    const std::string name = "real-" + std::to_string(mib) + "-" + std::to_string(smallFiles);
    const std::string scratch = BenchSupport::ScratchFolder();
    m.folder = scratch + "/" + name;
    m.tar = scratch + "/" + name + ".tar";
    m.zip = scratch + "/" + name + ".zip";
    m.game = Fresh(name + "-game");
    const std::string build = Fresh(name + "-build");
    const std::string command = "HX_SAMPLE_REAL_MIB=" + std::to_string(mib) +
                                " HX_SAMPLE_REAL_SMALL=" + std::to_string(smallFiles) + " HX_SAMPLE_GAME_TAR='" +
                                m.tar + "' TMPDIR='" + build +
                                "' bash '" HX_SOURCE_DIR "/tools/sample-medium/build.sh' '" HX_WALKTHROUGH
                                "' '" HX_INSTALLER "' '" HX_SOURCE_DIR "' '" +
                                m.folder + "' > '" + build + "/build.log' 2>&1 && bsdtar -xf '" + m.tar + "' -C '" +
                                m.game + "' && bsdtar -a -cf '" + m.zip + "' -C '" + m.game + "' .";
    const bool made = std::system(command.c_str()) == 0;
    std::filesystem::remove_all(build, m.ignored);
    if (!made) {
        m.problem = "the real medium could not be made (tools/sample-medium/build.sh; bsdtar, openssl)";
        return;
    }
    std::error_code ignored;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m.game, ignored)) {
        if (entry.is_regular_file(ignored)) {
            ++m.files;
            m.bytes += int64_t(entry.file_size(ignored));
        }
    }
    WriteBackVolume(m.folder);
}

// Arguments: MiB of real files, files of 16 KiB.
void BM_InstallerProgramBesidePeers(benchmark::State& state) {
    RealMedium medium;
    MakeRealMedium(int(state.range(0)), int(state.range(1)), medium);
    if (!medium.problem.empty()) {
        state.SkipWithError(medium.problem.c_str());
        return;
    }
    const std::string flush = " && sync -f '";
    struct Peer {
        const char* name;
        std::string command;  // the target folder follows
        std::vector<double> ratios;
        double peakMiB = 0;
    };
    std::vector<Peer> peers = {{"tar", "bsdtar -xf '" + medium.tar + "' -C '", {}, 0},
                               {"zip", "bsdtar -xf '" + medium.zip + "' -C '", {}, 0},
                               {"cp", "cp -r '" + medium.game + "/.' '", {}, 0}};
    double oursPeakMiB = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string target = Fresh("real-target"), machine = Fresh("real-machine"), home = Fresh("real-home");
        const BenchSupport::TimedProcess ours =
            BenchSupport::RunTimed("HX_PLATFORM_ROOT='" + machine + "' TMPDIR='" + home + "' HOME='" + home + "' '" +
                                   medium.folder + "/Installer' --destination='" + target + "' --errors='" + home +
                                   "/errors.log' --nopatchnotes > '" + home + "/output.txt' 2>&1");
        if (ours.seconds < 0) {
            state.SkipWithError("the install failed");
            return;
        }
        state.SetIterationTime(ours.seconds);
        oursPeakMiB = std::max(oursPeakMiB, ours.peakMiB);
        for (Peer& peer : peers) {
            const std::string into = Fresh("real-target");
            const BenchSupport::TimedProcess theirs =
                BenchSupport::RunTimed(peer.command + into + "'" + flush + into + "'");
            if (theirs.seconds < 0) {
                state.SkipWithError((std::string(peer.name) + " failed").c_str());
                return;
            }
            peer.ratios.push_back(ours.seconds / theirs.seconds);
            peer.peakMiB = std::max(peer.peakMiB, theirs.peakMiB);
        }
        state.ResumeTiming();
    }
    for (const char* folder : {"real-target", "real-machine", "real-home"})
        std::filesystem::remove_all(BenchSupport::ScratchFolder() + "/" + folder, medium.ignored);
    state.counters["ours_peak_MiB"] = oursPeakMiB;
    for (const Peer& peer : peers) {
        state.counters[std::string("ours_vs_") + peer.name] = BenchSupport::Median(peer.ratios);
        state.counters[std::string(peer.name) + "_peak_MiB"] = peer.peakMiB;
    }
    state.counters["files"] = double(medium.files);
    state.SetBytesProcessed(int64_t(state.iterations()) * medium.bytes);
}

BENCHMARK(BM_SampleInstall20000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarExtract20000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarExtractAndFlush20000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarExtractAndFlushVolume20000Files)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InstallerProgramSample1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SignatureCheckSample1GiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_OpensslDigestSample1GiB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarExtractSample1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarExtractAndFlushSample1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BsdtarExtractAndFlushVolumeSample1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_InstallerProgramBesidePeers)
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({1024, 0})
    ->Args({0, 8000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    (void)setenv("HX_TEST_DATA", HX_TEST_DATA_DIR, 0);  // the signing keys
    return BenchSupport::RunBenchmarks(argc, argv);
}
