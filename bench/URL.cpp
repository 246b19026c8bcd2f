// HTTP downloads from a local nginx through the URL engine, beside curl on the same file in the
// same run: throughput and processor time per byte of both for a 1 GiB file, to /dev/null and
// into a file (flushed at the end on both sides), with the blocks handed over by the reader or
// where they arrive; the file's MD5 through the engine against md5sum, and the latency of 100
// small GETs started at once with the threads they take.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "Support/BenchMain.h"
#include "System/File/File.h"
#include "System/Thread/Thread.h"
#include "System/URL/HttpServers.h"
#include "System/URL/UrlProbe.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kLargeSize = 1ull << 30;
constexpr size_t kSmallSize = 4096;
constexpr int kConcurrent = 100;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// nginx with the two files, started once for the run.
struct Server {
    TestSupport::NginxServer nginx;
    std::string error;
    bool ready = false;

    Server() {
        const std::string folder = BenchSupport::ScratchFolder() + "/nginx";
        if (!nginx.Start(folder, false, error)) {
            return;
        }
        std::ofstream large(nginx.Files() + "/large.bin", std::ios::binary);
        std::vector<uint32_t> chunk(1 << 18);
        uint32_t state = 12345;
        for (uint64_t written = 0; written < kLargeSize; written += chunk.size() * 4) {
            for (uint32_t& word : chunk) {
                state = state * 1664525u + 1013904223u;
                word = state;
            }
            large.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 4));
        }
        std::ofstream(nginx.Files() + "/small.bin", std::ios::binary) << std::string(kSmallSize, 's');
        ready = bool(large);
    }
};

Server& TheServer() {
    static Server server;
    return server;
}

bool Ready(benchmark::State& state) {
    if (!TheServer().ready) {
        state.SkipWithError(("no server: " + TheServer().error).c_str());
        return false;
    }
    return true;
}

using BenchSupport::Capture;

// Counts the body and, given a file, writes it there through the system's file layer.
class FileProbe : public TestSupport::UrlProbe {
public:
    File::Handle file = nullptr;
    bool writeFailed = false;
    bool OnData(const unsigned char* data, uint32_t count) override {
        uint32_t written = count;
        if (file && (!File::Write(file, data, written) || written != count)) {
            writeFailed = true;
            return false;
        }
        return UrlProbe::OnData(data, count);
    }
};

// The engine's download of the 1 GiB file: to nothing or, flushed at the end, into the file.
bool EngineDownload(const std::string& url, bool whereTheyArrive, const std::string& path) {
    FileProbe probe;
    probe.keepBody = false;
    probe.whereTheyArrive = whereTheyArrive;
    if (!path.empty() && !File::Open(path.c_str(), File::kOpenWrite | File::kOpenCreateOrTruncate, probe.file)) {
        return false;
    }
    const bool downloaded =
        DownloadURL(url.c_str(), &probe) && probe.Wait(600000) && probe.status == 0 && probe.bytes == kLargeSize;
    if (!probe.file) {
        return downloaded;
    }
    const bool flushed = File::Flush(probe.file);
    return File::Close(probe.file) && flushed && downloaded;
}

// The 1 GiB file through the engine and through curl, alternately; the iteration time is the
// engine's. The ratio is the median of the pairs'. Arguments: blocks where they arrive (1) or
// through the reader (0); into a file (1) or to /dev/null (0).
void LargeFileBesideCurl(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const bool whereTheyArrive = state.range(0) != 0;
    const bool intoFile = state.range(1) != 0;
    const std::string url = TheServer().nginx.Url("/large.bin");
    const std::string path = intoFile ? BenchSupport::ScratchFolder() + "/download.bin" : "";
    // The scratch folder's name holds no character the shell would take apart.
    const std::string curlOut = intoFile ? path + " && sync " + path : "/dev/null";
    double engineSeconds = 0, engineCpu = 0, curlSeconds = 0, curlCpu = 0;
    std::vector<double> ratios;  // of each pair run back to back, against the machine's load changing
    for (auto _ : state) {
        const std::clock_t cpuStart = std::clock();
        const Clock::time_point start = Clock::now();
        if (!EngineDownload(url, whereTheyArrive, path)) {
            state.SkipWithError("the engine's download failed");
            return;
        }
        const double seconds = Seconds(Clock::now() - start);
        engineSeconds += seconds;
        engineCpu += double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
        state.SetIterationTime(seconds);

        // bash reports curl's own processor time (user and system) on its standard error.
        const Clock::time_point curlStart = Clock::now();
        const std::string times = Capture("bash -c 'TIMEFORMAT=\"%3U %3S\"; time { curl -s --noproxy \"*\" " + url +
                                          " -o " + curlOut + "; }'");
        const double curlTime = Seconds(Clock::now() - curlStart);
        curlSeconds += curlTime;
        ratios.push_back(curlTime / seconds);
        double user = 0, system = 0;
        if (std::sscanf(times.c_str(), "%lf %lf", &user, &system) != 2) {
            state.SkipWithError("curl failed");
            return;
        }
        curlCpu += user + system;
    }
    const double bytes = double(kLargeSize) * double(state.iterations());
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["engine_MiB_s"] = bytes / engineSeconds / (1 << 20);
    state.counters["curl_MiB_s"] = bytes / curlSeconds / (1 << 20);
    std::sort(ratios.begin(), ratios.end());
    state.counters["engine_vs_curl_median"] = ratios[ratios.size() / 2];
    state.counters["engine_cpu_ns_per_B"] = engineCpu * 1e9 / bytes;
    state.counters["curl_cpu_ns_per_B"] = curlCpu * 1e9 / bytes;
    state.counters["engine_vs_curl_cpu"] = engineCpu / curlCpu;
    state.SetLabel(std::string(whereTheyArrive ? "where they arrive" : "through the reader") +
                   (intoFile ? ", into a file" : ", to /dev/null"));
    if (intoFile) {
        (void)File::Delete(path.c_str());
    }
}

// The same file digested as it arrives; the run fails when the digest differs from md5sum's.
void LargeFileMd5(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const std::string path = TheServer().nginx.Files() + "/large.bin";
    const std::string expected = Capture("md5sum '" + path + "'").substr(0, 32);
    for (auto _ : state) {
        TestSupport::UrlProbe probe;
        probe.keepBody = false;
        probe.digest = true;
        if (!DownloadURL(TheServer().nginx.Url("/large.bin").c_str(), &probe) || !probe.Wait(600000) ||
            probe.status != 0) {
            state.SkipWithError("the engine's download failed");
            return;
        }
        uint8_t digest[Hash::kMD5DigestSize];
        Hash::MD5Final(&probe.md5, digest);
        char hex[2 * Hash::kMD5DigestSize + 1];
        for (size_t i = 0; i < Hash::kMD5DigestSize; ++i) {
            std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        }
        if (expected != hex) {
            state.SkipWithError(("MD5 " + std::string(hex) + " differs from md5sum's " + expected).c_str());
            return;
        }
    }
    state.SetBytesProcessed(int64_t(kLargeSize) * int64_t(state.iterations()));
}

// Counts its own completion time.
class TimedProbe : public TestSupport::UrlProbe {
public:
    Clock::time_point started;
    Clock::time_point completed;
    void OnComplete(uint32_t result) override {
        completed = Clock::now();
        UrlProbe::OnComplete(result);
    }
};

uint32_t CoreThreads() {
    uint32_t count = 0;
    Thread::ForEachRecord([](Thread::Record*, void* counter) { ++*static_cast<uint32_t*>(counter); }, &count);
    return count;
}

void ConcurrentSmallGets(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const std::string url = TheServer().nginx.Url("/small.bin");
    std::vector<double> latencies;
    uint32_t threads = 0;
    for (auto _ : state) {
        std::vector<TimedProbe> probes(kConcurrent);
        for (TimedProbe& probe : probes) {
            probe.started = Clock::now();
            if (!DownloadURL(url.c_str(), &probe)) {
                state.SkipWithError("a request did not start");
                return;
            }
        }
        for (TimedProbe& probe : probes) {
            if (!probe.Wait(60000) || probe.status != 0 || probe.bytes != kSmallSize) {
                state.SkipWithError("a request failed");
                return;
            }
            latencies.push_back(Seconds(probe.completed - probe.started) * 1e3);
        }
        threads = std::max(threads, CoreThreads());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["latency_ms_p50"] = latencies[latencies.size() / 2];
    state.counters["latency_ms_p99"] = latencies[latencies.size() * 99 / 100];
    state.counters["latency_ms_max"] = latencies.back();
    // The core's threads (the pool's readers among them) and WinINet's one transfer thread.
    state.counters["threads"] = threads + 1;
    state.SetItemsProcessed(int64_t(kConcurrent) * int64_t(state.iterations()));
}

BENCHMARK(LargeFileBesideCurl)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LargeFileMd5)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ConcurrentSmallGets)->UseRealTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        unsetenv(name);  // the server is on this machine
    }
    return BenchSupport::RunBenchmarks(argc, argv);
}
