// Repacking: a folder's worth of mixed files (text that compresses, random bytes that do not)
// read from a stored archive and repacked through the repack pipeline into a new archive with
// zlib sectors at level 1, beside pigz -1 compressing the same bytes with the same thread count,
// for 1, 2, 4 and 8 compute threads. Each run is a fresh process (this program started again with
// --repack-once), so the peak resident size is that of one repack. Both sides run pinned to the
// same cores (taskset; HX_REPACK_CPUS names them, else the first threads + 2), in three rounds
// that alternate which side goes first; the counters are the medians, with the machine's load.
// The same repack of 4 MiB gives the fixed part of the peak (the program, and the container's
// block cache of 4 x 16 MiB that the archive library keeps for the flags the target opens it
// with); what the pipeline adds is the difference, reported beside the bound that the repack
// operations keep (PipelineBound). release_ms is the end of the repack that no job overlaps:
// the target's release (write-back, tables, flush). Then Ogg Vorbis to WAV of a three-minute
// stereo file, file to /dev/null in a pinned process, beside oggdec doing the same: ours is a
// small program that links only the converter (bench_ogg_to_wav_once), so that the two differ
// in their decoding and not in how long a program of this size takes to start.
//
// HX_REPACK_MIB sets the amount of data (default 1024).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Patching/EngineJobs.h"
#include "Patching/RepackTarget.h"
#include "ScriptEngine/ConflictManager.h"
#include "Patching/RepackOperations.h"
#include "Shared/OggConverter/OggToWav.h"
#include "Support/BenchMain.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace {

constexpr size_t kLargestItem = 8u << 20;
constexpr size_t kFixedPartMiB = 4;

size_t DataMiB() {
    const char* text = getenv("HX_REPACK_MIB");
    return text ? size_t(atoi(text)) : 1024;
}

struct Item {
    std::string name;
    size_t size;
    bool text;
};

// Sizes from 4 KiB to 8 MiB, two thirds text, until the total is reached.
std::vector<Item> Items(size_t mib) {
    std::mt19937 random(11);
    std::vector<Item> items;
    size_t total = 0;
    const size_t wanted = mib << 20;
    while (total < wanted) {
        const size_t size = std::min(wanted - total, size_t(4096) << (random() % 12));
        items.push_back({"files\\" + std::to_string(items.size()) + ".dat", size, random() % 3 != 0});
        total += size;
    }
    return items;
}

void Fill(const Item& item, size_t seed, std::vector<uint8_t>& bytes) {
    bytes.resize(item.size);
    std::mt19937_64 random(seed);
    if (!item.text) {
        for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            const uint64_t word = random();
            std::memcpy(&bytes[i], &word, 8);
        }
        return;
    }
    static const char* const kWords[] = {"archive ", "sector ", "install ", "patch ", "kelmspire ", "game ",
                                         "data ",    "sound ",  "texture ", "map ",   "level\n",    "the "};
    for (size_t i = 0; i < bytes.size();) {
        const char* word = kWords[random() % 12];
        for (; *word && i < bytes.size(); ++word)
            bytes[i++] = uint8_t(*word);
    }
}

// The source archive (stored entries) and the same bytes as one file for pigz.
struct Fixture {
    Fixture(std::string in, size_t mib) : folder(std::move(in)), items(Items(mib)) {}
    std::string folder;
    std::string source = folder + "/source.tnk";
    std::string flat = folder + "/flat.bin";
    std::vector<Item> items;
    bool made = false;

    bool Make() {
        if (made)
            return true;
        ArchiveHandle archive = 0;
        if (!KFileCreateArchive(source.c_str(), 0, 0, &archive, nullptr))
            return false;
        FILE* out = fopen(flat.c_str(), "wb");
        std::vector<uint8_t> bytes;
        bool ok = out != nullptr;
        for (size_t i = 0; ok && i < items.size(); ++i) {
            Fill(items[i], i, bytes);
            KFileHandle* file = nullptr;
            ok = KFileCreateFile(archive, items[i].name.c_str(), bytes.size(), 0, &file) &&
                 KFileWriteFile(file, bytes.data(), uint32_t(bytes.size())) && KFileCloseFile(file) &&
                 fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        }
        ok = out && fclose(out) == 0 && ok;
        made = KFileCloseArchive(archive) && ok;
        return made;
    }
};

Fixture& TheFixture() {
    static Fixture fixture(BenchSupport::ScratchFolder(), DataMiB());
    return fixture;
}

Fixture& TheSmallFixture() {
    static Fixture fixture(BenchSupport::ScratchFolder() + "/small", kFixedPartMiB);
    return fixture;
}

// The child: repacks every item of the source into a new archive with the given compute
// threads; prints how long the target's release took and exits 0 on success.
int RepackOnce(int threads, const std::string& folder, size_t mib) {
    Fixture fixture(folder, mib);
    InstallerJobController& jobs = ::InstallerState.GetJobController();
    jobs.SetupWorkerPools(uint32_t(threads) + 2);
    // As the install engine sets them before its executing pass: without them every item waits
    // for the pipeline to empty.
    (void)jobs.SetQueueLimits(InstallerJobController::kLowMark, InstallerJobController::kHighMark);
    ::InstallerState.targetPath = "Z:" + ToBackslashes(fixture.folder) + "\\";
    ArchiveHandle archive = 0;
    if (!KFileOpenArchive(fixture.source.c_str(), 0, 0, &archive))
        return 2;
    ::InstallerState.AddArchive(0, archive);
    std::remove((fixture.folder + "/out.tnk").c_str());
    OpenRepackTarget open;
    open.type = 1;
    open.container = "out.tnk";
    if (open.Execute().IsFailure())
        return 3;
    InstallerStatus status;
    for (const Item& item : fixture.items) {
        Repack repack;
        const char* attributes[] = {"from", item.name.c_str(), "size", "1", nullptr};
        status.Merge(Repack::Table().ParseAttributes(repack, attributes));
        status.Merge(repack.Validate());
        status.Merge(repack.Execute());
        if (status.IsFailure())
            break;
    }
    status.Merge(WaitForEngineJobs(false));
    const auto release = std::chrono::steady_clock::now();
    status.Merge(::InstallerState.ReleaseCurrentRepackTarget());
    if (status.IsFailure()) {
        fprintf(stderr, "repack failed: %s\n", status.GetMessage().c_str());
        return 4;
    }
    printf("%.1f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - release).count());
    return 0;
}

struct RunResult {
    bool ok = false;
    double seconds = 0;
    double peakMiB = 0;
    double cpuSeconds = 0;  // user and system time of the child
    double reported = 0;    // the number the child printed, if any
};

RunResult RunChild(const std::vector<std::string>& argv) {
    RunResult result;
    int out[2];
    if (pipe(out) != 0)
        return result;
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    std::string printed;
    char block[256];
    for (ssize_t n; (n = read(out[0], block, sizeof(block))) > 0;)
        printed.append(block, size_t(n));
    close(out[0]);
    int status = 0;
    struct rusage usage = {};
    if (child < 0 || wait4(child, &status, 0, &usage) != child)
        return result;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.peakMiB = double(usage.ru_maxrss) / 1024.0;
    result.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.reported = atof(printed.c_str());
    return result;
}

std::string g_self;

// Both sides of a comparison run on the same cores.
std::vector<std::string> Pinned(const std::string& cpus, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", cpus});
    return argv;
}

std::string CoresFor(int threads) {
    if (const char* cpus = getenv("HX_REPACK_CPUS"))
        return cpus;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return "0-" + std::to_string(std::min<long>(threads + 2, online) - 1);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

constexpr int kRounds = 3;

// Runs ours and theirs kRounds times, alternating which goes first; false when a run failed.
bool SideBySide(const std::function<RunResult()>& ours, const std::function<RunResult()>& theirs,
                std::vector<RunResult>& oursRuns, std::vector<RunResult>& theirRuns) {
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const bool oursNow = (side == 0) == (round % 2 == 0);
            const RunResult run = oursNow ? ours() : theirs();
            if (!run.ok)
                return false;
            (oursNow ? oursRuns : theirRuns).push_back(run);
        }
    }
    return true;
}

std::vector<double> Of(const std::vector<RunResult>& runs, double RunResult::*field) {
    std::vector<double> values;
    for (const RunResult& run : runs)
        values.push_back(run.*field);
    return values;
}

// What the repack operations let the pipeline hold: the items in flight hold no more than the
// byte mark (one item of the job size limit per worker of the three pools) and the one item that
// crossed it, and an item of a buffer pipeline holds its bytes three times at most (stored,
// decoded, compressed).
size_t PipelineBound(int threads) {
    const size_t mark = size_t(threads + 2) * size_t(InstallerState::kDefaultJobSizeLimit);
    return 3 * (mark + kLargestItem);
}

void BM_RepackBesidePigz(benchmark::State& state) {
    std::filesystem::create_directories(TheSmallFixture().folder);
    if (!TheFixture().Make() || !TheSmallFixture().Make()) {
        state.SkipWithError("the source archive could not be made");
        return;
    }
    const int threads = int(state.range(0));
    const std::string cpus = CoresFor(threads);
    const auto repack = [&](const Fixture& fixture, size_t mib) {
        return RunChild(
            Pinned(cpus, {g_self, "--repack-once", std::to_string(threads), fixture.folder, std::to_string(mib)}));
    };
    const RunResult fixed = repack(TheSmallFixture(), kFixedPartMiB);
    const auto pigz = [&] {
        return RunChild(Pinned(
            cpus,
            {"sh", "-c", "pigz -1 -p " + std::to_string(threads) + " -c '" + TheFixture().flat + "' > /dev/null"}));
    };
    std::vector<RunResult> ours, theirs;
    const double loadBefore = LoadAverage();
    for (auto _ : state) {
        if (!fixed.ok || !SideBySide([&] { return repack(TheFixture(), DataMiB()); }, pigz, ours, theirs)) {
            state.SkipWithError("a repack or pigz failed (scripts/install-deps.sh installs pigz)");
            return;
        }
        state.SetIterationTime(Median(Of(ours, &RunResult::seconds)));
    }
    const double oursMs = 1000 * Median(Of(ours, &RunResult::seconds));
    const double pigzMs = 1000 * Median(Of(theirs, &RunResult::seconds));
    const std::vector<double> peaks = Of(ours, &RunResult::peakMiB);
    const double peak = *std::max_element(peaks.begin(), peaks.end());
    state.SetBytesProcessed(int64_t(DataMiB() << 20));
    state.counters["ours_ms"] = oursMs;
    state.counters["pigz_ms"] = pigzMs;
    state.counters["ratio"] = oursMs / pigzMs;
    state.counters["release_ms"] = Median(Of(ours, &RunResult::reported));
    // The processor time each side spends: with the wall time, how much of the machine it kept busy.
    state.counters["ours_cpu_s"] = Median(Of(ours, &RunResult::cpuSeconds));
    state.counters["pigz_cpu_s"] = Median(Of(theirs, &RunResult::cpuSeconds));
    state.counters["load"] = (loadBefore + LoadAverage()) / 2;
    state.counters["peak_MiB"] = peak;
    state.counters["fixed_MiB"] = fixed.peakMiB;
    state.counters["pipeline_MiB"] = peak - fixed.peakMiB;
    state.counters["bound_MiB"] = double(PipelineBound(threads) >> 20);
}

BENCHMARK(BM_RepackBesidePigz)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- Ogg Vorbis to WAV -------------------------------------------------------------------------

std::string OggPath() {
    static const std::string path = [] {
        const std::string folder = BenchSupport::ScratchFolder();
        const std::string wav = folder + "/minutes.wav", ogg = folder + "/minutes.ogg";
        const std::string make = "sox -q -n -r 44100 -c 2 -b 16 -t wavpcm '" + wav +
                                 "' synth 180 sine 200-2000 sine 330 vol 0.5 && oggenc -Q -q 4 -o '" + ogg + "' '" +
                                 wav + "'";
        return std::system(make.c_str()) == 0 ? ogg : std::string();
    }();
    return path;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* in = fopen(path.c_str(), "rb");
    if (!in)
        return bytes;
    uint8_t block[65536];
    for (size_t n; (n = fread(block, 1, sizeof(block), in)) > 0;)
        bytes.insert(bytes.end(), block, block + n);
    fclose(in);
    return bytes;
}

// Decoding alone, in memory: the converter's part of the work.
void BM_OggToWavInMemory(benchmark::State& state) {
    const std::vector<uint8_t> ogg = ReadAll(OggPath());
    if (ogg.empty()) {
        state.SkipWithError("sox and oggenc make the input (scripts/install-deps.sh)");
        return;
    }
    size_t wavBytes = 0;
    for (auto _ : state) {
        Halvorix::Util::Buffer<0, unsigned char> wav;
        if (!DecodeOggToWav(ogg.data(), uint32_t(ogg.size()), wav)) {
            state.SkipWithError("decoding failed");
            return;
        }
        wavBytes = wav.Size();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(wavBytes));
}

// Passes of SideBySide, every other one with the sides swapped, so that each side goes first as
// often as the other; a run takes a fifth of a second.
constexpr int kOggPasses = 6;

// The median wall time of a program that ends at once: how long its start takes.
double StartMs(const std::vector<std::string>& argv) {
    std::vector<double> seconds;
    for (int i = 0; i < kRounds * kOggPasses; ++i)
        seconds.push_back(RunChild(argv).seconds);
    return 1000 * Median(seconds);
}

void BM_OggToWavBesideOggdec(benchmark::State& state) {
    if (OggPath().empty()) {
        state.SkipWithError("sox and oggenc make the input (scripts/install-deps.sh)");
        return;
    }
    const std::string cpu = getenv("HX_OGG_CPU") ? getenv("HX_OGG_CPU") : "1";
    const auto ours = [&] { return RunChild(Pinned(cpu, {HX_OGG_TO_WAV_ONCE, OggPath()})); };
    const auto theirs = [&] { return RunChild(Pinned(cpu, {"oggdec", "-Q", "-o", "/dev/null", OggPath()})); };
    std::vector<RunResult> oursRuns, theirRuns;
    const double loadBefore = LoadAverage();
    for (auto _ : state) {
        for (int i = 0; i < kOggPasses; ++i) {
            const bool done = i % 2 == 0 ? SideBySide(ours, theirs, oursRuns, theirRuns)
                                         : SideBySide(theirs, ours, theirRuns, oursRuns);
            if (!done) {
                state.SkipWithError("our decoding or oggdec failed");
                return;
            }
        }
        state.SetIterationTime(Median(Of(oursRuns, &RunResult::seconds)));
    }
    const double oursMs = 1000 * Median(Of(oursRuns, &RunResult::seconds));
    const double oggdecMs = 1000 * Median(Of(theirRuns, &RunResult::seconds));
    state.counters["ours_ms"] = oursMs;
    state.counters["oggdec_ms"] = oggdecMs;
    state.counters["ratio"] = oursMs / oggdecMs;
    // On a shared machine the processor time of each side is steadier than its wall time.
    const double oursCpu = Median(Of(oursRuns, &RunResult::cpuSeconds));
    const double oggdecCpu = Median(Of(theirRuns, &RunResult::cpuSeconds));
    state.counters["ours_cpu_ms"] = 1000 * oursCpu;
    state.counters["oggdec_cpu_ms"] = 1000 * oggdecCpu;
    state.counters["cpu_ratio"] = oursCpu / oggdecCpu;
    // How much of each side is the program's start: ours without a file, oggdec telling its version.
    const double oursStartMs = StartMs(Pinned(cpu, {HX_OGG_TO_WAV_ONCE}));
    const double oggdecStartMs = StartMs(Pinned(cpu, {"oggdec", "--version"}));
    state.counters["ours_start_ms"] = oursStartMs;
    state.counters["oggdec_start_ms"] = oggdecStartMs;
    // The ratio of what each spends past its start: the decoding and its output.
    state.counters["ratio_past_start"] = (oursMs - oursStartMs) / (oggdecMs - oggdecStartMs);
    state.counters["load"] = (loadBefore + LoadAverage()) / 2;
}

BENCHMARK(BM_OggToWavInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OggToWavBesideOggdec)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    g_self = argv[0];
    if (argc == 5 && std::strcmp(argv[1], "--repack-once") == 0)
        return RepackOnce(atoi(argv[2]), argv[3], size_t(atoi(argv[4])));
    // The source of a repack kept for a profiler's runs of --repack-once.
    if (argc == 4 && std::strcmp(argv[1], "--make-source") == 0)
        return Fixture(argv[2], size_t(atoi(argv[3]))).Make() ? 0 : 2;
    return BenchSupport::RunBenchmarks(argc, argv, {"--benchmark_repetitions=1"});
}
