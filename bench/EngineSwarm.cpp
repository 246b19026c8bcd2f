// The engine in local swarms found through opentracker:
// - a 512 MiB torrent from three seeds (transmission-cli, aria2c and python3-libtorrent), and a
//   16 MiB one from one transmission-cli seed, each beside aria2c downloading it from the same seeds in
//   turns, three pairs: wall time and processor time per MiB of both, their ratios, each side's
//   time to its first piece, and the ceiling that the engine's own rules set (requestBacklog
//   blocks of 16 KiB per seed and 10 ms tick), with what the engine got from each seed;
// - the three seeds again, with a 32 MiB torrent, behind 20 ms of round trip (10 ms each way, as
//   players meet on the Internet), where the engine is bound by what the profile's receive
//   buffer lets be on the way, and by requestBacklog blocks per round trip;
// - the latency from a range that streaming wants to its arrival in the engine: an 8 MiB file
//   seeded by transmission-cli at 300 KiB/s, the engine in streaming mode serving the bridge,
//   beside the same download without the bridge (the engine on a plain file), timed from the same
//   point of the run to the same seven pieces at the end of the file.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Downloader/Engine/StreamedFolder.h"
#include "Downloader/Engine/TrackerServers.h"
#include "Downloader/Swarm/RealClients.h"
#include "Engine/BtSession.h"
#include "Glue/DownloaderLog.h"
#include "Glue/DownloaderUtil.h"
#include "Support/BenchMain.h"
#include "Swarm/HttpGet.h"
#include "Swarm/NetConn.h"
#include "System/URL/HttpServers.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSize = 512 << 20;
// One transmission-cli seed answers five requests about every half second (about 160 KiB/s to
// the engine's requestBacklog of 5): a smaller torrent, so that three pairs end in minutes.
constexpr size_t kOneSeedSize = 16 << 20;
constexpr int kPairs = 3;
// The ceiling: a seed answers at most requestBacklog requests of a block each per tick.
constexpr double kRequestBacklog = 5;
constexpr double kBlockBytes = 16384;
constexpr double kTickSeconds = 0.010;
// Behind a round trip the profile's receive buffer binds first: a seed can have no more than it
// on the way before the engine reads.
constexpr double kReceiveBuffer = 8192;
constexpr int kSeedSeconds = 1800;
constexpr size_t kDelayedSize = 32 << 20;
constexpr int kDelayMs = 10;  // each way

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

double CpuSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The engine's processor time: the process's without the benchmark's thread, which only waits
// for the engine to finish.
double EngineCpuSeconds() {
    return CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
}

// Pseudo-random bytes of the seed into a new file.
void WritePayload(const std::string& path, size_t size, uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<uint32_t> chunk(1 << 16);
    for (size_t written = 0; written < size; written += chunk.size() * 4) {
        for (uint32_t& word : chunk) {
            seed = seed * 1664525u + 1013904223u;
            word = seed;
        }
        out.write(reinterpret_cast<const char*>(chunk.data()),
                  std::streamsize(std::min(size - written, chunk.size() * 4)));
    }
}

// A torrent that mktorrent makes of a file or folder below folder/data, with the address of the
// opentracker that serves it.
struct TrackedTorrent {
    std::string folder;
    std::string torrent;
    std::string error;
    TorrentInfo info;
    std::string hash;
    std::string trackerAddress;
    TestSupport::Opentracker tracker;

    explicit TrackedTorrent(const std::string& name, const std::string& trackerAt = "127.0.0.1")
        : folder(BenchSupport::ScratchFolder() + "/" + name), torrent(folder + "/t.torrent"), trackerAddress(trackerAt) {
        std::filesystem::create_directories(folder + "/data");
    }

    // Pieces of 2^pieceLog bytes.
    bool Make(const std::string& target, int pieceLog) {
        const int trackerPort = TestSupport::FreeLoopbackPort();
        const std::string announce = "http://" + trackerAddress + ":" + std::to_string(trackerPort) + "/announce";
        if (std::system(("cd '" + folder + "/data' && mktorrent -l " + std::to_string(pieceLog) + " -a '" + announce +
                         "' -o '" + torrent + "' " + target + " >/dev/null 2>&1")
                            .c_str()) != 0) {
            error = "mktorrent failed";
            return false;
        }
        std::ifstream in(torrent, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!TorrentInfo::Read(bytes.data(), bytes.size(), info)) {
            error = "the torrent does not read";
            return false;
        }
        hash = TorrentInfo::InfoHash(info);
        return tracker.Start(folder + "/opentracker", {Downloader::ToLower(Downloader::HexEncode(hash.data(), 20))},
                             error, trackerPort, trackerAddress);
    }

    // The tracker lists the address with the port and the seed says it is ready, within two minutes
    // in all: a probe still open then is cancelled. The probe's own entry goes again: a download
    // would spend its first connect on it.
    bool WaitUntilNamed(int port, const std::function<bool()>& seeding, const char* address = "127.0.0.1") {
        (void)Halvorix::Net::Conn::Init();
        const std::string probe = tracker.AnnounceUrl() + "?info_hash=" + Downloader::EscapeUrl(hash.data(), 20) +
                                  "&peer_id=probe-probe-probe-12&port=1&uploaded=0&downloaded=0&left=1&compact=1";
        const uint32_t ip = ntohl(inet_addr(address));
        const std::string entry = {char(ip >> 24), char(ip >> 16),  char(ip >> 8),
                                   char(ip),       char(port >> 8), char(port & 255)};
        std::atomic<uint8_t> late{0};
        std::atomic<bool> done{false};
        std::thread watch([&] {
            const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
            while (!done && Clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            late = 1;
        });
        bool named = false;
        while (!late && !named) {
            std::string body;
            named = Downloader::HttpGetClient::HttpGet(probe, body, &late) && body.find(entry) != std::string::npos &&
                    seeding();
            if (!named) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        done = true;
        watch.join();
        std::string body;
        return named && Downloader::HttpGetClient::HttpGet(probe + "&event=stopped", body);
        return false;
    }
};

// Where the tracker, the seeds and aria2c's download work. Each seed from an address of its own:
// transmission-cli counts every peer of an address that a seed came from as a seed, and the engine
// would share 127.0.0.1 with the other seeds.
struct Network {
    std::string tracker;
    std::string transmission;  // transmission-cli takes the address its namespace gives it
    std::string aria2c;
    std::string libtorrent;
    std::string download;  // aria2c's download: by then the engine, complete, left its address a seed's
    std::string prefix;    // in front of a seed's command: where the seeds work
};

const Network kLoopback{"127.0.0.1", "127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5", ""};

// Where a seed works from and when it serves. transmission-cli announces while it still checks
// its data and refuses peers until it seeds.
struct SeedPlace {
    std::string address;
    std::string options;
    std::string ready;  // in its log once it serves; empty: once the tracker names it
};

SeedPlace PlaceOf(const std::string& program, const Network& network) {
    if (program == "aria2c")
        return {network.aria2c, " --interface=" + network.aria2c, ""};
    if (program == "python3-libtorrent")
        return {network.libtorrent, " " + network.libtorrent + " " + std::to_string(kSeedSeconds), ""};
    return {network.transmission, "", "Seeding"};
}

// 10 ms each way between this network namespace and one of the benchmark's own, where the seeds
// and nothing else work: two vde switches on tap devices with a wirefilter between them (this
// kernel has no netem). Here 10.46.0.1 (the tracker) and 10.46.0.5, there 10.46.0.2 to 10.46.0.4.
class DelayedLink {
public:
    explicit DelayedLink(const std::string& folder)
        : m_folder(folder), m_name("hxdelay" + std::to_string(getpid())) {
        std::filesystem::create_directories(folder);
        const std::string near = "hxd" + std::to_string(getpid()) + "a";
        const std::string far = "hxd" + std::to_string(getpid()) + "b";
        const std::string script =
            "set -e; ip netns add " + m_name + "; vde_switch -t " + near + " -s " + folder + "/near -d -p " + folder +
            "/near.pid; ip netns exec " + m_name + " vde_switch -t " + far + " -s " + folder + "/far -d -p " + folder +
            "/far.pid; wirefilter -v " + folder + "/near:" + folder + "/far -d " + std::to_string(kDelayMs) +
            " --daemon --pidfile " + folder + "/wire.pid; ip addr add 10.46.0.1/24 dev " + near +
            "; ip addr add 10.46.0.5/24 dev " + near + "; ip link set " + near + " up; ip -n " + m_name +
            " link set lo up; for a in 2 3 4; do ip -n " + m_name + " addr add 10.46.0.$a/24 dev " + far +
            "; done; ip -n " + m_name + " link set " + far + " up";
        ready = std::system(("bash -c '" + script + "' >'" + folder + "/link.log' 2>&1").c_str()) == 0;
    }
    // The switches' taps go with them.
    ~DelayedLink() {
        for (const char* daemon : {"wire", "far", "near"}) {
            (void)std::system(("kill $(cat '" + m_folder + "/" + daemon + ".pid') 2>/dev/null").c_str());
        }
        (void)std::system(("ip netns delete " + m_name + " 2>/dev/null").c_str());
    }
    DelayedLink(const DelayedLink&) = delete;
    DelayedLink& operator=(const DelayedLink&) = delete;

    Network Seeds() const {
        return {"10.46.0.1", "10.46.0.2", "10.46.0.3", "10.46.0.4", "10.46.0.5", "ip netns exec " + m_name + " "};
    }
    std::string Log() const { return BenchSupport::Capture("cat '" + m_folder + "/link.log'"); }

    bool ready = false;

private:
    std::string m_folder;
    std::string m_name;
};

// The 512 MiB torrent and its seeds (clients by name), set up once for the benchmark.
struct Swarm : TrackedTorrent {
    std::vector<std::unique_ptr<RealClients::Background>> seeds;
    std::vector<std::string> programs;
    size_t size;
    Network network;
    bool ready = false;

    Swarm(const std::string& name, const std::vector<std::string>& clients, size_t bytes, const Network& where)
        : TrackedTorrent(name, where.tracker), programs(clients), size(bytes), network(where) {
        std::filesystem::create_directories(folder + "/data/big");
        WritePayload(folder + "/data/big/payload.bin", size, 777);
        if (!Make("big", 20)) {
            return;
        }
        for (const std::string& program : programs) {
            if (!StartSeed(program)) {
                return;
            }
        }
        ready = true;
    }

    // The seed of the program, started afresh; false with the error set when it does not serve.
    bool StartSeed(const std::string& program) {
        const RealClients::Client* client = nullptr;
        for (const RealClients::Client& known : RealClients::All()) {
            client = known.program == program ? &known : client;
        }
        if (!client || !RealClients::Present(*client)) {
            error = program + " is missing";
            return false;
        }
        const std::string own = folder + "/" + program;
        std::filesystem::remove_all(own);
        std::filesystem::create_directories(own + "/config");
        std::filesystem::copy_file(torrent, own + "/t.torrent");
        const int port = TestSupport::FreeLoopbackPort();
        const SeedPlace place = PlaceOf(program, network);
        seeds.push_back(std::make_unique<RealClients::Background>(
            network.prefix + client->seed(own, folder + "/data", port) + place.options, own, kSeedSeconds));
        RealClients::Background& seed = *seeds.back();
        const int listening = RealClients::AwaitListenPort(program, seed, port, 120);
        if (listening == 0 ||
            !WaitUntilNamed(
                listening, [&] { return place.ready.empty() || seed.Log().find(place.ready) != std::string::npos; },
                place.address.c_str())) {
            error = program + " did not seed: " + seed.Log();
            return false;
        }
        return true;
    }

    // transmission-cli refuses a second engine from 127.0.0.1 once the first completed (it takes
    // the address for a seed's): it is started again before each download, the engine's and aria2c's.
    bool RenewTransmission() {
        for (size_t i = 0; i < programs.size(); ++i) {
            if (programs[i] == "transmission-cli") {
                seeds[i].reset();
                if (!StartSeed(programs[i])) {
                    return false;
                }
                std::swap(seeds[i], seeds.back());
                seeds.pop_back();
            }
        }
        return true;
    }
};

std::unique_ptr<Swarm> g_swarm;

// A download's settings on loopback, its status every period.
DownloaderSettings LoopbackSettings(const std::string& installFolder, uint32_t statusPeriodMs) {
    DownloaderSettings settings;
    settings.installFolder = installFolder;
    settings.settleFolder = 0;
    settings.listenPort = uint32_t(TestSupport::FreeLoopbackPort());
    settings.firstPort = settings.lastPort = 0;
    settings.statusPeriodMs = statusPeriodMs;
    return settings;
}

// The engine's main loop and the manager's feed of queued peers every 50 ms, each on a thread of
// its own until the object goes, which stops the engine.
class Running {
public:
    Running(BtSession& engine, std::atomic<uint8_t>& stop) : m_engine(engine), m_stop(stop) {
        m_feeder = std::thread([this] {
            while (!m_done) {
                m_engine.ConnectQueuedPeers();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        m_loop = std::thread([this] { (void)m_engine.MainLoop(); });
    }
    ~Running() {
        m_stop = 1;
        m_loop.join();
        m_done = true;
        m_feeder.join();
        m_engine.Stop();
    }

private:
    BtSession& m_engine;
    std::atomic<uint8_t>& m_stop;
    std::atomic<bool> m_done{false};
    std::thread m_feeder;
    std::thread m_loop;
};

// One engine run into a fresh folder; false when it did not complete within ten minutes.
struct EngineRun {
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> httpDirect{1};
    std::atomic<uint8_t> peerToPeer{1};
    Clock::time_point start = Clock::now();
    std::atomic<int64_t> firstPieceUs{-1};
    uint64_t total = 0;
    std::map<std::string, uint64_t> fromAddress;  // the engine's thread's until the run ends

    bool Download(const std::string& folder) {
        EngineCallbacks callbacks;
        callbacks.status = [](const BtSessionStatus& status, void* self) {
            EngineRun& run = *static_cast<EngineRun*>(self);
            if (run.firstPieceUs < 0 && status.amountLeft < run.total) {
                run.firstPieceUs =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - run.start).count();
            }
            for (const Downloader::PeerInfo& peer : status.peers) {
                const std::string address = peer.address.substr(0, peer.address.find(':'));
                run.fromAddress[address] = std::max(run.fromAddress[address], peer.downloaded);
            }
        };
        BtSession engine(callbacks, 0, nullptr, this);
        const DownloaderSettings settings = LoopbackSettings(folder, 50);  // the first piece's time to 50 ms
        total = g_swarm->size;
        EngineSwitches switches{&stop, &httpDirect, &peerToPeer};
        if (engine.Init(settings, switches, g_swarm->info, SpeedDictionary(), 0, nullptr) != 0) {
            return false;
        }
        Running running(engine, stop);
        const Clock::time_point deadline = start + std::chrono::minutes(10);
        while (!engine.IsFinished() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return engine.IsFinished();
    }
};

using BenchSupport::Capture;

// When aria2c's first piece is in: the first bytes of the file on disk, since its write cache holds
// a piece's blocks until the piece is verified (--disk-cache, larger than a piece). Watched from
// the object's making, every 5 ms, until the object goes.
class FirstWrite {
public:
    explicit FirstWrite(const std::string& path) : m_start(Clock::now()) {
        m_watch = std::thread([this, path] {
            struct stat facts {};
            while (!m_done) {
                if (::stat(path.c_str(), &facts) == 0 && facts.st_blocks > 0) {
                    m_seconds = Seconds(Clock::now() - m_start);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~FirstWrite() {
        m_done = true;
        m_watch.join();
    }
    FirstWrite(const FirstWrite&) = delete;
    FirstWrite& operator=(const FirstWrite&) = delete;

    // Seconds from the making to the first write; -1 while nothing was written.
    double At() const { return m_seconds; }

private:
    Clock::time_point m_start;
    std::atomic<bool> m_done{false};
    std::atomic<double> m_seconds{-1};
    std::thread m_watch;
};

// The engine then aria2c, each into a fresh folder, per iteration; the iteration time is the
// engine's.
// With a round trip, the ceiling's seed answers requestBacklog requests per round trip and the
// tick that handles the answer.
void BesideAria2c(benchmark::State& state, const std::vector<std::string>& programs, size_t size,
                  const Network& network = kLoopback, double roundTripSeconds = 0) {
    // The seeds and the tracker end with the benchmark, then its folder goes.
    struct EndSwarm {
        ~EndSwarm() {
            const std::string folder = g_swarm ? g_swarm->folder : std::string();
            g_swarm.reset();
            std::error_code error;
            std::filesystem::remove_all(folder, error);
        }
    } endSwarm;
    g_swarm = std::make_unique<Swarm>("swarm" + std::to_string(programs.size()), programs, size, network);
    Swarm& swarm = *g_swarm;
    if (!swarm.ready) {
        state.SkipWithError(("no swarm: " + swarm.error).c_str());
        return;
    }
    double engineSeconds = 0, engineCpu = 0, ariaSeconds = 0, ariaCpu = 0, firstPiece = 0, ariaFirstPiece = 0;
    std::map<std::string, uint64_t> fromAddress;
    int round = 0;
    for (auto _ : state) {
        if (round > 0 && !swarm.RenewTransmission()) {
            state.SkipWithError(swarm.error.c_str());
            return;
        }
        const std::string ours = swarm.folder + "/ours" + std::to_string(round);
        EngineRun run;
        const double cpuStart = EngineCpuSeconds();
        if (!run.Download(ours)) {
            state.SkipWithError("the engine did not complete");
            return;
        }
        const double seconds = Seconds(Clock::now() - run.start);
        engineSeconds += seconds;
        engineCpu += EngineCpuSeconds() - cpuStart;
        for (const auto& [address, bytes] : run.fromAddress) {
            fromAddress[address] += bytes;
        }
        firstPiece += double(run.firstPieceUs) / 1e6;
        state.SetIterationTime(seconds);
        std::filesystem::remove_all(ours);

        // aria2c meets a transmission-cli seed as fresh as the engine's: its first unchoke comes
        // with its first round of choking, ten seconds after its start.
        if (!swarm.RenewTransmission()) {
            state.SkipWithError(swarm.error.c_str());
            return;
        }
        // bash reports aria2c's wall and processor time (user and system) on its standard error.
        const std::string theirs = swarm.folder + "/aria2c-download" + std::to_string(round);
        std::filesystem::create_directories(theirs);
        std::filesystem::copy_file(swarm.torrent, theirs + "/t.torrent");
        const std::string command =
            RealClients::Aria2Download(theirs, theirs + "/data", TestSupport::FreeLoopbackPort()) +
            " --interface=" + network.download + " --disk-cache=16M";
        FirstWrite ariaFirst(theirs + "/data/big/payload.bin");
        const std::string times =
            Capture("bash -c 'TIMEFORMAT=\"%3R %3U %3S\"; time timeout 600 " + command + " >/dev/null'");
        if (ariaFirst.At() < 0) {
            state.SkipWithError("aria2c wrote nothing");
            return;
        }
        ariaFirstPiece += ariaFirst.At();
        double wall = 0, user = 0, system = 0;
        if (std::sscanf(times.c_str(), "%lf %lf %lf", &wall, &user, &system) != 3 ||
            std::filesystem::file_size(theirs + "/data/big/payload.bin") != size) {
            state.SkipWithError(("aria2c failed: " + times).c_str());
            return;
        }
        ariaSeconds += wall;
        ariaCpu += user + system;
        std::filesystem::remove_all(theirs);
        ++round;
    }
    const double mib = double(size) / (1 << 20) * double(state.iterations());
    const double seeds = double(programs.size());
    const double perSeed = kRequestBacklog * kBlockBytes / (kTickSeconds + roundTripSeconds) / (1 << 20);
    const double ceiling = seeds * perSeed;
    state.SetBytesProcessed(int64_t(size) * int64_t(state.iterations()));
    state.counters["engine_MiB_s"] = mib / engineSeconds;
    state.counters["aria2c_MiB_s"] = mib / ariaSeconds;
    state.counters["ceiling_MiB_s"] = ceiling;
    state.counters["engine_of_ceiling"] = mib / engineSeconds / ceiling;
    state.counters["engine_cpu_ms_per_MiB"] = engineCpu * 1000 / mib;
    state.counters["aria2c_cpu_ms_per_MiB"] = ariaCpu * 1000 / mib;
    state.counters["wall_engine_to_aria2c"] = engineSeconds / ariaSeconds;
    state.counters["cpu_engine_to_aria2c"] = engineCpu / ariaCpu;
    state.counters["engine_first_piece_ms"] = firstPiece * 1000 / double(state.iterations());
    state.counters["aria2c_first_piece_ms"] = ariaFirstPiece * 1000 / double(state.iterations());
    std::printf("first piece after: engine %.0f ms, aria2c %.0f ms (means of %d runs from their starts)\n",
                firstPiece * 1000 / double(state.iterations()), ariaFirstPiece * 1000 / double(state.iterations()),
                int(state.iterations()));
    std::printf("%zu seed(s): ceiling = seeds x requestBacklog x block / %s = %.0f x %.0f x %.0f B / %.0f ms = %.2f "
                "MiB/s; engine %.2f MiB/s (%.0f%% of it), aria2c %.2f MiB/s\n",
                programs.size(), roundTripSeconds > 0 ? "(tick + round trip)" : "tick", seeds, kRequestBacklog,
                kBlockBytes, (kTickSeconds + roundTripSeconds) * 1000, ceiling, mib / engineSeconds,
                100 * mib / engineSeconds / ceiling, mib / ariaSeconds);
    if (roundTripSeconds > 0) {
        const double window = seeds * kReceiveBuffer / roundTripSeconds / (1 << 20);
        std::printf("  receive buffer bound = seeds x receive buffer / round trip = %.0f x %.0f B / %.0f ms = %.2f MiB/s; "
                    "engine at %.0f%% of it\n",
                    seeds, kReceiveBuffer, roundTripSeconds * 1000, window, 100 * mib / engineSeconds / window);
        state.counters["engine_of_receive_buffer_bound"] = mib / engineSeconds / window;
    }
    for (const std::string& program : programs) {
        const double got = double(fromAddress[PlaceOf(program, network).address]) / (1 << 20) / engineSeconds;
        std::printf("  from %s: %.2f MiB/s, %.0f%% of its %.2f MiB/s\n", program.c_str(), got, 100 * got / perSeed,
                    perSeed);
    }
}

void ThreeSeedsBesideAria2c(benchmark::State& state) {
    BesideAria2c(state, {"transmission-cli", "aria2c", "python3-libtorrent"}, kSize);
}
BENCHMARK(ThreeSeedsBesideAria2c)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kSecond);

void OneTransmissionSeedBesideAria2c(benchmark::State& state) {
    BesideAria2c(state, {"transmission-cli"}, kOneSeedSize);
}
BENCHMARK(OneTransmissionSeedBesideAria2c)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kSecond);

void ThreeSeedsBehind20msBesideAria2c(benchmark::State& state) {
    DelayedLink link(BenchSupport::ScratchFolder() + "/link");
    if (!link.ready) {
        state.SkipWithError(("no delayed link: " + link.Log()).c_str());
        return;
    }
    BesideAria2c(state, {"transmission-cli", "aria2c", "python3-libtorrent"}, kDelayedSize, link.Seeds(),
                 2 * kDelayMs / 1000.0);
}
BENCHMARK(ThreeSeedsBehind20msBesideAria2c)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kSecond);

constexpr size_t kWantedSize = 8 << 20;
constexpr int64_t kPiece = 32768;
constexpr uint32_t kFirstWanted = uint32_t(kWantedSize / kPiece) - 8;  // seven come: the last one waits

// The 8 MiB file and a slow seed.
struct Seeded : TrackedTorrent {
    std::unique_ptr<RealClients::Background> seed;
    bool ready = false;

    Seeded() : TrackedTorrent("wanted") {
        WritePayload(folder + "/data/game.dat", kWantedSize, 99);
        if (!Make("game.dat", 15)) {
            return;
        }
        info.alignmentLength = 16384;  // streaming's block
        const int port = TestSupport::FreeLoopbackPort();
        seed = std::make_unique<RealClients::Background>(
            RealClients::TransmissionLine(folder + "/seed/config", folder + "/data", port, torrent, 300), folder + "/seed",
            900);
        ready = WaitUntilNamed(port, [this] { return seed->Log().find("Seeding") != std::string::npos; });
        if (!ready) {
            error = "the seed did not start: " + seed->Log();
        }
    }
};

std::unique_ptr<Seeded> g_seeded;

// One run: the engine on the file (streamed or plain) until it is running, then the wanted range
// queued (streamed) and the time until its pieces are in; -1 when they did not come in 2 minutes.
double WantedRangeSeconds(const std::string& file, bool streamed) {
    Seeded& seeded = *g_seeded;
    std::atomic<uint8_t> stop{0}, httpDirect{1}, peerToPeer{1};
    std::atomic<uint32_t> state{0};
    EngineCallbacks callbacks;
    callbacks.status = [](const BtSessionStatus& status, void* self) {
        static_cast<std::atomic<uint32_t>*>(self)->store(status.state);
    };
    BtSession engine(callbacks, 0, nullptr, &state);
    DownloaderSettings settings = LoopbackSettings(file, 20);
    settings.streamingMode = streamed ? 1 : 0;
    EngineSwitches switches{&stop, &httpDirect, &peerToPeer};
    if (engine.Init(settings, switches, seeded.info, SpeedDictionary(), 0, nullptr) != 0) {
        return -1;
    }
    Running running(engine, stop);
    const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
    while (state != BtSessionStatus::kRunning && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const Clock::time_point wanted = Clock::now();
    if (streamed) {
        (void)StreamedFolder::Want(file, int64_t(kFirstWanted) * kPiece, 8 * kPiece);
    }
    const auto arrived = [&] {
        for (uint32_t piece = kFirstWanted; piece < kFirstWanted + 7; ++piece) {
            if (!engine.HasPiece(piece)) {
                return false;
            }
        }
        return true;
    };
    while (!arrived() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return arrived() ? std::chrono::duration<double>(Clock::now() - wanted).count() : -1;
}

void WantedRangeBesideNoBridge(benchmark::State& state) {
    struct End {
        ~End() { g_seeded.reset(); }  // the seed and the tracker end before the scratch folder goes
    } end;
    g_seeded = std::make_unique<Seeded>();
    if (!g_seeded->ready) {
        state.SkipWithError(g_seeded->error.c_str());
        return;
    }
    double bridged = 0, plain = 0;
    int round = 0;
    for (auto _ : state) {
        const std::string stream = g_seeded->folder + "/stream" + std::to_string(round);
        std::filesystem::create_directories(stream);
        if (!StreamedFolder::Start(stream, g_seeded->folder + "/data", "game.dat", kWantedSize)) {
            state.SkipWithError("streaming did not start");
            return;
        }
        const double with = WantedRangeSeconds(stream + "/game.dat", true);
        StreamedFolder::Stop();
        const double without = WantedRangeSeconds(g_seeded->folder + "/plain" + std::to_string(round) + ".dat", false);
        if (with < 0 || without < 0) {
            state.SkipWithError("the wanted pieces did not arrive");
            return;
        }
        state.SetIterationTime(with);
        bridged += with;
        plain += without;
        ++round;
    }
    state.counters["wanted_ms_with_bridge"] = bridged * 1000 / double(state.iterations());
    state.counters["wanted_ms_without_bridge"] = plain * 1000 / double(state.iterations());
}
BENCHMARK(WantedRangeBesideNoBridge)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // As the facade's start leaves it without a "Logging" value: off. Peer logs would also land
    // in the working folder.
    (void)DownloaderLog::Instance().SetEnabled(false);
    return BenchSupport::RunBenchmarks(argc, argv);
}
