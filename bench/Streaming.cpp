// Streaming a 256 MiB file from a local nginx through the streaming layer (read front to back,
// nothing stored yet) beside curl downloading the same file in the same run, into a file as
// streaming stores it, and into /dev/null; and reading the same file once it is stored, beside
// reading it from disk through the file stack, beside reading the ".part" file itself plainly
// (the layer's own cost apart from the storage file's), and the disk file read at the place in
// a page where the storage file's block data begins (what that place costs).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "System/File/File.h"
#include "System/URL/HttpServers.h"
#include "packages/streaming/StreamingLayer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSize = 256ull << 20;
constexpr uint32_t kRead = 1u << 20;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

struct Setup {
    TestSupport::NginxServer nginx;
    std::string error;
    std::string folder;
    std::string local;
    std::string manifest;
    bool ready = false;

    Setup() {
        folder = BenchSupport::ScratchFolder();
        if (!nginx.Start(folder + "/nginx", false, error))
            return;
        std::ofstream data(nginx.Files() + "/game.dat", std::ios::binary);
        std::vector<uint32_t> chunk(1 << 18);
        uint32_t state = 777;
        for (uint64_t written = 0; written < kSize; written += chunk.size() * 4) {
            for (uint32_t& word : chunk) {
                state = state * 1664525u + 1013904223u;
                word = state;
            }
            data.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 4));
        }
        local = folder + "/game.dat";
        manifest = folder + "/Game.mfil";
        std::ofstream(manifest) << "server=web\nlocation=" << nginx.Url("/") << "\nfile=game.dat\nsize=" << kSize
                                << "\nfileversion=1\n";
        ready = bool(data);
    }
};

Setup& TheSetup() {
    static Setup setup;
    return setup;
}

bool Ready(benchmark::State& state) {
    if (!TheSetup().ready) {
        state.SkipWithError(("no server: " + TheSetup().error).c_str());
        return false;
    }
    return true;
}

// Reads the file front to back through the file stack, from skew on (one read less with a
// skew); false on any short read.
bool ReadThrough(const std::string& path, uint64_t skew = 0) {
    File::Handle handle = nullptr;
    if (!File::Open(path.c_str(), File::kOpenReadExisting, handle))
        return false;
    std::vector<char> buffer(kRead);
    bool ok = true;
    for (uint64_t at = skew; at + kRead <= kSize && ok; at += kRead) {
        uint32_t count = kRead;
        ok = File::ReadFromOffset(handle, buffer.data(), int64_t(at), count, 0) && count == kRead;
    }
    return File::Close(handle) && ok;
}

// Where the ".part" file's block data begins within a page: after the 52-byte header and the
// 20-byte entries of the 16 KiB blocks.
constexpr uint64_t kPartDataSkew = (52 + 20 * (kSize / 16384)) % 4096;

// Streaming starts anew with nothing stored.
bool StartEmpty() {
    Streaming::Shutdown();
    (void)std::remove((TheSetup().local + ".part").c_str());
    return InitializeStreaming(TheSetup().manifest.c_str(), nullptr, nullptr, TheSetup().folder.c_str(), false);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void StreamBesideCurl(benchmark::State& state) {
    if (!Ready(state))
        return;
    const std::string url = TheSetup().nginx.Url("/game.dat");
    const std::string sink = TheSetup().folder + "/curl.out";
    double streamSeconds = 0, curlSeconds = 0, curlNullSeconds = 0;
    std::vector<double> ratios;
    std::vector<double> nullRatios;  // against curl that keeps nothing
    for (auto _ : state) {
        if (!StartEmpty()) {
            state.SkipWithError("streaming did not start");
            return;
        }
        const Clock::time_point start = Clock::now();
        if (!ReadThrough(TheSetup().local)) {
            state.SkipWithError("the streamed read failed");
            return;
        }
        const double seconds = Seconds(Clock::now() - start);
        streamSeconds += seconds;
        state.SetIterationTime(seconds);
        // curl writes to a file too, as streaming stores what it reads.
        const Clock::time_point curlStart = Clock::now();
        if (std::system(("curl -s --noproxy '*' -o '" + sink + "' " + url).c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        const double curlTime = Seconds(Clock::now() - curlStart);
        curlSeconds += curlTime;
        ratios.push_back(curlTime / seconds);
        const Clock::time_point nullStart = Clock::now();
        if (std::system(("curl -s --noproxy '*' -o /dev/null " + url).c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        const double nullTime = Seconds(Clock::now() - nullStart);
        curlNullSeconds += nullTime;
        nullRatios.push_back(nullTime / seconds);
    }
    const double bytes = double(kSize) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["stream_MiB_s"] = bytes / streamSeconds / (1 << 20);
    state.counters["curl_MiB_s"] = bytes / curlSeconds / (1 << 20);
    state.counters["curl_null_MiB_s"] = bytes / curlNullSeconds / (1 << 20);
    state.counters["stream_vs_curl_median"] = Median(ratios);
    state.counters["stream_vs_curl_null_median"] = Median(nullRatios);
}

void StoredBesideDisk(benchmark::State& state) {
    if (!Ready(state))
        return;
    if (!StartEmpty() || !ReadThrough(TheSetup().local)) {
        state.SkipWithError("the file could not be streamed");
        return;
    }
    const std::string disk = TheSetup().nginx.Files() + "/game.dat";
    const std::string part = TheSetup().local + ".part";
    double storedSeconds = 0, diskSeconds = 0;
    std::vector<double> ratios;
    std::vector<double> layerRatios;  // against the storage file read plainly: the layer's own cost
    std::vector<double> skewRatios;   // the disk file read at the storage data's place in a page
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (!ReadThrough(TheSetup().local)) {
            state.SkipWithError("the stored read failed");
            return;
        }
        const double seconds = Seconds(Clock::now() - start);
        storedSeconds += seconds;
        state.SetIterationTime(seconds);
        const Clock::time_point diskStart = Clock::now();
        if (!ReadThrough(disk)) {
            state.SkipWithError("the disk read failed");
            return;
        }
        const double diskTime = Seconds(Clock::now() - diskStart);
        diskSeconds += diskTime;
        ratios.push_back(seconds / diskTime);
        const Clock::time_point partStart = Clock::now();
        if (!ReadThrough(part)) {
            state.SkipWithError("the storage file could not be read");
            return;
        }
        layerRatios.push_back(seconds / Seconds(Clock::now() - partStart));
        const Clock::time_point alignedStart = Clock::now();
        const bool aligned = ReadThrough(disk, 0) && ReadThrough(disk, 0);
        const double alignedTime = Seconds(Clock::now() - alignedStart);
        const Clock::time_point skewStart = Clock::now();
        if (!aligned || !ReadThrough(disk, kPartDataSkew) || !ReadThrough(disk, kPartDataSkew)) {
            state.SkipWithError("the disk read failed");
            return;
        }
        skewRatios.push_back(Seconds(Clock::now() - skewStart) / alignedTime);
    }
    const double bytes = double(kSize) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["stored_MiB_s"] = bytes / storedSeconds / (1 << 20);
    state.counters["disk_MiB_s"] = bytes / diskSeconds / (1 << 20);
    state.counters["stored_vs_disk_time_median"] = Median(ratios);
    state.counters["stored_vs_part_file_time_median"] = Median(layerRatios);
    state.counters["disk_at_part_skew_vs_disk_time_median"] = Median(skewRatios);
}

BENCHMARK(StreamBesideCurl)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(StoredBesideDisk)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"})
        unsetenv(name);  // the server is on this machine
    const int result = BenchSupport::RunBenchmarks(argc, argv);
    Streaming::Shutdown();
    return result;
}
