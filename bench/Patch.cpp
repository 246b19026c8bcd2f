// Applying patches to 64 MiB files: this engine's "BSDP" and "BSD0" transforms against the bspatch
// tool on the same file pairs, twice: in memory (ours only; the tool has no such entry) and as
// whole processes side by side, each starting, reading the old file and the patch, applying and
// writing the new file (this program started again with --apply-once). The tool's patch keeps
// its blocks in bzip2, ours stores them as they are. Peak memory of one apply is measured in such
// a fresh process beside the bound old + new + patch; program_MiB is what the same program holds
// when it does nothing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "packages/util/Patch/Patch.h"
#include "packages/util/Patch/PatchBuilders.h"
#include "Support/BenchMain.h"

namespace {

using PatchTest::Bytes;
using namespace Halvorix::Patch;

constexpr size_t kOldSize = 64u << 20;

struct Fixture {
    Bytes oldData;
    Bytes newData;
    Bytes bsdp;  // PTCH patch with plain BSDIFF40 data
    Bytes bsd0;  // PTCH patch with the run-length packing
    std::string folder;
    std::string oldPath, outPath, toolPatchPath, bsdpPath, bsd0Path;
};

// A new version of random old data: 64 KiB stretches of the old bytes with a changed byte every
// 997, each followed by 256 inserted bytes and a skip of 128 old bytes.
void MakeVersions(Fixture* f) {
    std::mt19937_64 random(42);
    f->oldData.resize(kOldSize);
    for (size_t i = 0; i < kOldSize; i += 8) {
        const uint64_t word = random();
        std::memcpy(&f->oldData[i], &word, 8);
    }
    std::vector<PatchTest::Control> controls;
    Bytes diff, extra;
    size_t oldPos = 0;
    while (oldPos < kOldSize) {
        const size_t add = std::min<size_t>(64 * 1024, kOldSize - oldPos);
        for (size_t i = 0; i < add; ++i) {
            const uint8_t delta = (oldPos + i) % 997 == 0 ? 1 : 0;
            diff.push_back(delta);
            f->newData.push_back(uint8_t(f->oldData[oldPos + i] + delta));
        }
        for (int i = 0; i < 256; ++i) {
            extra.push_back(uint8_t(random()));
            f->newData.push_back(extra.back());
        }
        controls.push_back({int64_t(add), 256, 128});
        oldPos += add + 128;
    }
    const Bytes plain = PatchTest::MakeBSDiff40(controls, diff, extra);
    const uint32_t newSize = uint32_t(f->newData.size());
    f->bsdp = PatchTest::MakePtchPatch(f->oldData, newSize, f->newData, kTransformBSDP, plain);
    f->bsd0 = PatchTest::MakePtchPatch(f->oldData, newSize, f->newData, kTransformBSD0, PatchTest::PackRLE(plain, 0));
    f->folder = BenchSupport::ScratchFolder();
    f->oldPath = f->folder + "/old";
    f->outPath = f->folder + "/out";
    f->toolPatchPath = f->folder + "/tool.patch";
    f->bsdpPath = f->folder + "/bsdp.patch";
    f->bsd0Path = f->folder + "/bsd0.patch";
    PatchTest::WriteFileBytes(f->oldPath, f->oldData);
    PatchTest::WriteFileBytes(f->toolPatchPath, PatchTest::ConvertToToolPatch(plain));
    PatchTest::WriteFileBytes(f->bsdpPath, f->bsdp);
    PatchTest::WriteFileBytes(f->bsd0Path, f->bsd0);
}

Fixture& Shared() {
    static Fixture* fixture = [] {
        auto* f = new Fixture;
        MakeVersions(f);
        return f;
    }();
    return *fixture;
}

std::string g_self;

// A small process forked before the 64 MiB fixtures exist starts every measured program, so that
// their peak resident size does not include pages inherited from this one.
struct Launcher {
    int request = -1;
    int reply = -1;
};
Launcher g_launcher;

void LauncherLoop(int requests, int replies) {
    for (;;) {
        uint32_t length = 0;
        if (read(requests, &length, 4) != 4)
            _exit(0);
        std::string line(length, 0);
        if (read(requests, line.data(), length) != ssize_t(length))
            _exit(0);
        std::vector<std::string> argv;
        size_t at = 0;
        for (size_t end; (end = line.find('\n', at)) != std::string::npos; at = end + 1) {
            argv.push_back(line.substr(at, end - at));
        }
        argv.push_back(line.substr(at));
        const pid_t child = fork();
        if (child == 0) {
            std::vector<char*> args;
            for (std::string& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        long peakKiB = -1;
        if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            peakKiB = usage.ru_maxrss;
        if (write(replies, &peakKiB, sizeof(peakKiB)) != sizeof(peakKiB))
            _exit(0);
    }
}

void StartLauncher() {
    int requests[2], replies[2];
    if (pipe(requests) != 0 || pipe(replies) != 0)
        return;
    if (fork() == 0) {
        close(requests[1]);
        close(replies[0]);
        LauncherLoop(requests[0], replies[1]);
    }
    close(requests[0]);
    close(replies[1]);
    g_launcher = {requests[1], replies[0]};
}

// Runs a program and returns its peak resident size in MiB (negative on failure).
double PeakMiB(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& a : argv)
        line += (line.empty() ? "" : "\n") + a;
    const uint32_t length = uint32_t(line.size());
    long peakKiB = -1;
    if (write(g_launcher.request, &length, 4) != 4 ||
        write(g_launcher.request, line.data(), length) != ssize_t(length) ||
        read(g_launcher.reply, &peakKiB, sizeof(peakKiB)) != sizeof(peakKiB))
        return -1;
    return peakKiB < 0 ? -1 : double(peakKiB) / 1024.0;
}

// patchSize counts every patch byte held at once: for "BSD0" the packed and the unpacked data.
void ReportMemory(benchmark::State& state, double peak, size_t patchSize) {
    const Fixture& f = Shared();
    static const double baseline = PeakMiB({g_self, "--idle"});
    state.counters["peak_MiB"] = peak;
    state.counters["program_MiB"] = baseline;
    state.counters["bound_MiB"] = double(f.oldData.size() + f.newData.size() + patchSize) / (1 << 20);
}

// Starts a program and waits for it; true when it exited with 0.
bool RunProgram(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return false;
    int status = 0;
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void ApplyInMemory(benchmark::State& state, const Bytes& patchBytes) {
    Fixture& f = Shared();
    Bytes out(f.newData.size());
    for (auto _ : state) {
        const bool applied = ApplyPatchBuffer(patchBytes.data(), uint32_t(patchBytes.size()), out.data(),
                                              uint32_t(out.size()), f.oldData.data(), uint32_t(f.oldData.size()));
        if (!applied)
            state.SkipWithError("apply failed");
        benchmark::DoNotOptimize(out.data());
    }
    if (out != f.newData)
        state.SkipWithError("wrong result");
    state.SetBytesProcessed(int64_t(state.iterations() * f.newData.size()));
}

// heldPatchSize counts the patch bytes the program holds at once, for the memory bound.
void ApplyAsProcess(benchmark::State& state, const std::vector<std::string>& argv, size_t heldPatchSize) {
    Fixture& f = Shared();
    std::remove(f.outPath.c_str());
    for (auto _ : state) {
        if (!RunProgram(argv)) {
            state.SkipWithError((argv[0] + " failed").c_str());
            return;
        }
    }
    if (PatchTest::ReadFileBytes(f.outPath) != f.newData)
        state.SkipWithError("wrong result");
    state.SetBytesProcessed(int64_t(state.iterations() * f.newData.size()));
    ReportMemory(state, PeakMiB(argv), heldPatchSize);
}

std::vector<std::string> OurApply(const std::string& patchPath) {
    const Fixture& f = Shared();
    return {g_self, "--apply-once", f.oldPath, patchPath, std::to_string(f.newData.size()), f.outPath};
}

void BM_InMemoryBSDP(benchmark::State& state) {
    ApplyInMemory(state, Shared().bsdp);
}
void BM_InMemoryBSD0(benchmark::State& state) {
    ApplyInMemory(state, Shared().bsd0);
}
void BM_ProcessBSDP(benchmark::State& state) {
    ApplyAsProcess(state, OurApply(Shared().bsdpPath), Shared().bsdp.size());
}
void BM_ProcessBSD0(benchmark::State& state) {
    // The unpacked copy of the "BSD0" data lives for the apply beside the packed one.
    ApplyAsProcess(state, OurApply(Shared().bsd0Path), Shared().bsd0.size() + Shared().bsdp.size());
}
void BM_ProcessBspatch(benchmark::State& state) {
    const Fixture& f = Shared();
    // bspatch reads its files into memory, so its bound counts its (bzip2) patch file.
    const size_t toolPatchSize = PatchTest::ReadFileBytes(f.toolPatchPath).size();
    ApplyAsProcess(state, {"bspatch", f.oldPath, f.outPath, f.toolPatchPath}, toolPatchSize);
}

BENCHMARK(BM_InMemoryBSDP)->Name("InMemory/BSDP")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InMemoryBSD0)->Name("InMemory/BSD0")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessBSDP)->Name("Process/BSDP")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessBSD0)->Name("Process/BSD0")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessBspatch)->Name("Process/bspatch")->Unit(benchmark::kMillisecond)->UseRealTime();

// One apply from files to a file, as the tool does it: holds exactly the old data, the patch and
// the new data.
int ApplyOnce(const char* oldPath, const char* patchPath, const char* newSize, const char* outPath) {
    const Bytes oldData = PatchTest::ReadFileBytes(oldPath);
    const Bytes patch = PatchTest::ReadFileBytes(patchPath);
    Bytes out(std::strtoul(newSize, nullptr, 10));
    if (!ApplyPatchBuffer(patch.data(), uint32_t(patch.size()), out.data(), uint32_t(out.size()), oldData.data(),
                          uint32_t(oldData.size())))
        return 1;
    PatchTest::WriteFileBytes(outPath, out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--idle") == 0)
        return 0;
    if (argc == 6 && std::strcmp(argv[1], "--apply-once") == 0)
        return ApplyOnce(argv[2], argv[3], argv[4], argv[5]);
    g_self = argv[0];
    StartLauncher();
    return BenchSupport::RunBenchmarks(argc, argv);
}
