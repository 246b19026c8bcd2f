// The engine downloading a 200 MiB torrent from three local seeds (transmission-cli, aria2c and
// python3-libtorrent, found through opentracker), beside aria2c downloading it from the same seeds
// in the same run: throughput, processor time per MiB of both, and the engine's time to its
// first piece.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Engine/TrackerServers.h"
#include "Downloader/Swarm/RealClients.h"
#include "Engine/BtSession.h"
#include "Glue/DownloaderUtil.h"
#include "Support/BenchMain.h"
#include "Swarm/HttpGet.h"
#include "Swarm/NetConn.h"
#include "System/URL/HttpServers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 200 << 20;
constexpr int kSeedSeconds = 1800;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The torrent, its tracker and its three seeds, set up once for the run.
struct Swarm {
    std::string folder = BenchSupport::ScratchFolder() + "/swarm";
    std::string torrent = folder + "/t.torrent";
    std::string error;
    TorrentInfo info;
    TestSupport::Opentracker tracker;
    std::vector<std::unique_ptr<RealClients::Background>> seeds;
    bool ready = false;

    Swarm() {
        std::filesystem::create_directories(folder + "/data/big");
        std::ofstream out(folder + "/data/big/payload.bin", std::ios::binary);
        std::vector<uint32_t> chunk(1 << 18);
        uint32_t state = 777;
        for (size_t written = 0; written < kSize; written += chunk.size() * 4) {
            for (uint32_t& word : chunk) {
                state = state * 1664525u + 1013904223u;
                word = state;
            }
            out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 4));
        }
        out.close();
        const int trackerPort = TestSupport::FreeLoopbackPort();
        const std::string announce = "http://127.0.0.1:" + std::to_string(trackerPort) + "/announce";
        if (std::system(("cd '" + folder + "/data' && mktorrent -l 20 -a '" + announce + "' -o '" + torrent +
                         "' big >/dev/null 2>&1")
                            .c_str()) != 0) {
            error = "mktorrent failed";
            return;
        }
        std::ifstream in(torrent, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!TorrentInfo::Read(bytes.data(), bytes.size(), info)) {
            error = "the torrent does not read";
            return;
        }
        const std::string hash = TorrentInfo::InfoHash(info);
        if (!tracker.Start(folder + "/opentracker", {Downloader::ToLower(Downloader::HexEncode(hash.data(), 20))},
                           error, trackerPort)) {
            return;
        }
        for (const RealClients::Client& client : RealClients::All()) {
            if (!RealClients::Present(client)) {
                error = std::string(client.program) + " is missing";
                return;
            }
            const std::string own = folder + "/" + client.program;
            std::filesystem::create_directories(own + "/config");
            std::filesystem::copy_file(torrent, own + "/t.torrent");
            const int port = TestSupport::FreeLoopbackPort();
            seeds.push_back(
                std::make_unique<RealClients::Background>(client.seed(own, folder + "/data", port), own, kSeedSeconds));
            if (!WaitUntilNamed(hash, port)) {
                error = std::string(client.program) + " did not seed: " + seeds.back()->Log();
                return;
            }
        }
        ready = true;
    }

    // The tracker lists 127.0.0.1 with the port, within two minutes.
    bool WaitUntilNamed(const std::string& hash, int port) {
        (void)Halvorix::Net::Conn::Init();
        const std::string probe = tracker.AnnounceUrl() + "?info_hash=" + Downloader::EscapeUrl(hash.data(), 20) +
                                  "&peer_id=probe-probe-probe-12&port=1&uploaded=0&downloaded=0&left=1&compact=1";
        const std::string entry = std::string("\x7f\0\0\x01", 4) + char(port >> 8) + char(port & 255);
        for (int round = 0; round < 1200; ++round) {
            std::string body;
            if (Downloader::HttpGetClient::HttpGet(probe, body) && body.find(entry) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
};

std::unique_ptr<Swarm> g_swarm;

Swarm& TheSwarm() {
    if (!g_swarm) {
        g_swarm = std::make_unique<Swarm>();
    }
    return *g_swarm;
}

// One engine run into a fresh folder; false when it did not complete within ten minutes.
struct EngineRun {
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> httpDirect{1};
    std::atomic<uint8_t> peerToPeer{1};
    Clock::time_point start = Clock::now();
    std::atomic<int64_t> firstPieceUs{-1};
    uint64_t total = 0;

    bool Download(const std::string& folder) {
        EngineCallbacks callbacks;
        callbacks.status = [](const BtSessionStatus& status, void* self) {
            EngineRun& run = *static_cast<EngineRun*>(self);
            if (run.firstPieceUs < 0 && status.amountLeft < run.total) {
                run.firstPieceUs =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - run.start).count();
            }
        };
        BtSession engine(callbacks, 0, nullptr, this);
        DownloaderSettings settings;
        settings.installFolder = folder;
        settings.settleFolder = 0;
        settings.listenPort = uint32_t(TestSupport::FreeLoopbackPort());
        settings.firstPort = settings.lastPort = 0;
        settings.statusPeriodMs = 50;  // the first piece's time to 50 ms
        total = TheSwarm().info.files.empty() ? uint64_t(TheSwarm().info.totalLength) : kSize;
        EngineSwitches switches{&stop, &httpDirect, &peerToPeer};
        if (engine.Init(settings, switches, TheSwarm().info, SpeedDictionary(), 0, nullptr) != 0) {
            return false;
        }
        std::atomic<bool> done{false};
        std::thread feeder([&] {
            while (!done) {
                engine.ConnectQueuedPeers();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        std::thread loop([&] { (void)engine.MainLoop(); });
        const Clock::time_point deadline = start + std::chrono::minutes(10);
        while (!engine.IsFinished() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const bool finished = engine.IsFinished();
        stop = 1;
        loop.join();
        done = true;
        feeder.join();
        engine.Stop();
        return finished;
    }
};

using BenchSupport::Capture;

// The engine then aria2c, each into a fresh folder, per iteration; the iteration time is the
// engine's.
void TorrentBesideAria2c(benchmark::State& state) {
    // The seeds and the tracker end with the benchmark, before its scratch folder goes.
    struct EndSwarm {
        ~EndSwarm() { g_swarm.reset(); }
    } endSwarm;
    Swarm& swarm = TheSwarm();
    if (!swarm.ready) {
        state.SkipWithError(("no swarm: " + swarm.error).c_str());
        return;
    }
    double engineSeconds = 0, engineCpu = 0, ariaSeconds = 0, ariaCpu = 0, firstPiece = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string ours = swarm.folder + "/ours" + std::to_string(round);
        EngineRun run;
        const double cpuStart = ProcessCpuSeconds();
        if (!run.Download(ours)) {
            state.SkipWithError("the engine did not complete");
            return;
        }
        const double seconds = Seconds(Clock::now() - run.start);
        engineSeconds += seconds;
        engineCpu += ProcessCpuSeconds() - cpuStart;
        firstPiece += double(run.firstPieceUs) / 1e6;
        state.SetIterationTime(seconds);
        std::filesystem::remove_all(ours);

        // bash reports aria2c's wall and processor time (user and system) on its standard error.
        const std::string theirs = swarm.folder + "/aria2c-download" + std::to_string(round);
        std::filesystem::create_directories(theirs);
        std::filesystem::copy_file(swarm.torrent, theirs + "/t.torrent");
        const std::string command =
            RealClients::Aria2Download(theirs, theirs + "/data", TestSupport::FreeLoopbackPort());
        const std::string times =
            Capture("bash -c 'TIMEFORMAT=\"%3R %3U %3S\"; time timeout 600 " + command + " >/dev/null'");
        double wall = 0, user = 0, system = 0;
        if (std::sscanf(times.c_str(), "%lf %lf %lf", &wall, &user, &system) != 3 ||
            std::filesystem::file_size(theirs + "/data/big/payload.bin") != kSize) {
            state.SkipWithError(("aria2c failed: " + times).c_str());
            return;
        }
        ariaSeconds += wall;
        ariaCpu += user + system;
        std::filesystem::remove_all(theirs);
        ++round;
    }
    const double mib = double(kSize) / (1 << 20) * double(state.iterations());
    state.SetBytesProcessed(int64_t(kSize) * int64_t(state.iterations()));
    state.counters["engine_MiB_s"] = mib / engineSeconds;
    state.counters["aria2c_MiB_s"] = mib / ariaSeconds;
    state.counters["engine_cpu_ms_per_MiB"] = engineCpu * 1000 / mib;
    state.counters["aria2c_cpu_ms_per_MiB"] = ariaCpu * 1000 / mib;
    state.counters["engine_first_piece_ms"] = firstPiece * 1000 / double(state.iterations());
}
BENCHMARK(TorrentBesideAria2c)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
