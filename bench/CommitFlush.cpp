// The two ways the commit can make what an install wrote durable, paired in each iteration on the
// same files: every file and then its folder flushed by itself (bounded by the install's own
// writes), against one flush of the whole volume (syncfs, which also waits for every other
// process's pending writes there). 8,000 files of 16 KiB in one folder, and 1 GiB in 64 files of
// 16 MiB in eight folders; each side's files are written without a flush just before its timed
// flush, on a volume that the other side's flush left clean.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Platform/File/Path.h"
#include "Platform/File/VolumeFlush.h"
#include "Support/BenchMain.h"
#include "Support/Beside.h"
#include "System/File/File.h"

namespace {

struct Layout {
    int files;
    int folders;
    uint32_t bytes;  // of each file
};

std::string Fresh(const char* name) {
    const std::string folder = BenchSupport::ScratchFolder() + "/" + name;
    (void)File::RemoveDirectoryRecursive(folder.c_str(), true);
    if (!File::CreateDirectoryPath(folder.c_str(), true))
        std::abort();
    return folder;
}

// The files written, unflushed; their paths.
std::vector<std::string> WriteFiles(const char* name, const Layout& layout, std::vector<std::string>& folders) {
    const std::string root = Fresh(name);
    std::vector<char> bytes(layout.bytes, 'x');
    std::vector<std::string> files;
    folders.clear();
    for (int f = 0; f < layout.folders; ++f) {
        folders.push_back(root + "/d" + std::to_string(f));
        if (!File::CreateDirectoryPath(folders.back().c_str(), true))
            std::abort();
    }
    for (int i = 0; i < layout.files; ++i) {
        char leaf[32];
        std::snprintf(leaf, sizeof(leaf), "/f%05d.dat", i);
        files.push_back(folders[size_t(i % layout.folders)] + leaf);
        File::Handle handle = nullptr;
        uint32_t count = layout.bytes;
        if (!File::Open(files.back().c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, handle) ||
            !File::Write(handle, bytes.data(), count) || !File::Close(handle))
            std::abort();
    }
    return files;
}

bool FlushEach(const std::vector<std::string>& files, const std::vector<std::string>& folders) {
    for (const std::string& file : files) {
        File::Handle handle = nullptr;
        if (!File::Open(file.c_str(), File::kOpenWrite | File::kOpenExisting, handle))
            return false;
        const bool flushed = File::Flush(handle);
        if (!File::Close(handle) || !flushed)
            return false;
    }
    for (const std::string& folder : folders) {
        if (!File::FlushDirectory(folder.c_str()))
            return false;
    }
    return true;
}

bool FlushVolume(const std::string& folder) {
    return FlushVolumeBuffersW(Platform::ToWide(folder).c_str()) != FALSE;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Arguments: files, folders, KiB of each file. The time is the per-file flushes'; the counter
// each_vs_volume their median ratio to the volume's flush of the same writes.
void BM_FlushEachFileBesideTheVolume(benchmark::State& state) {
    const Layout layout{int(state.range(0)), int(state.range(1)), uint32_t(state.range(2)) * 1024};
    std::vector<double> ratios, each, volume;
    for (auto _ : state) {
        state.PauseTiming();
        // The order turns each round; each side writes its files onto a volume flushed before.
        const bool eachFirst = state.iterations() % 2 == 0;
        double eachSeconds = 0, volumeSeconds = 0;
        for (int side = 0; side < 2; ++side) {
            const bool byFile = (side == 0) == eachFirst;
            std::vector<std::string> folders;
            const std::vector<std::string> files = WriteFiles(byFile ? "flush-each" : "flush-volume", layout, folders);
            const auto start = std::chrono::steady_clock::now();
            if (!(byFile ? FlushEach(files, folders) : FlushVolume(folders.front()))) {
                state.SkipWithError("a flush failed");
                return;
            }
            (byFile ? eachSeconds : volumeSeconds) = Seconds(start);
        }
        state.SetIterationTime(eachSeconds);
        each.push_back(eachSeconds * 1000);
        volume.push_back(volumeSeconds * 1000);
        ratios.push_back(eachSeconds / volumeSeconds);
        state.ResumeTiming();
    }
    for (const char* name : {"flush-each", "flush-volume"})
        (void)File::RemoveDirectoryRecursive((BenchSupport::ScratchFolder() + "/" + name).c_str(), true);
    state.counters["each_ms"] = BenchSupport::Median(each);
    state.counters["volume_ms"] = BenchSupport::Median(volume);
    state.counters["each_vs_volume"] = BenchSupport::Median(ratios);
}

BENCHMARK(BM_FlushEachFileBesideTheVolume)
    ->Args({8000, 1, 16})
    ->Args({64, 8, 16384})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
