// The launcher's whole update of a 200 MiB patch from three local seeds (transmission-cli, aria2c
// and python3-libtorrent through opentracker): its version report, the update archive from
// nginx, the downloader program, Installer applying the patch hidden, and the check after it.
// Beside it, in the same run, aria2c fetches the same torrent from the same seeds and bspatch
// applies the same file patches (made by bsdiff from the same two versions). Reported: both
// wall times, their ratio, and the launcher's throughput over the patch's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Downloader/Swarm/RealClients.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/BenchMain.h"
#include "launcher/EndToEnd/UpdateScenario.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPadding = 200 << 20;

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// bsdiff's patches from each changed file's first version to its second, and the bspatch
// commands that apply them; false when the tool fails.
bool MakeToolPatches(const LauncherTest::UpdateScenario& scenario, const std::string& folder,
                     std::vector<std::string>& commands) {
    std::filesystem::create_directories(folder);
    int n = 0;
    for (const PatchFixtures::GameFile& file : scenario.Fixture().Files()) {
        if (file.first.empty() || file.second.empty() || file.first == file.second)
            continue;
        const std::string base = folder + "/" + std::to_string(n++);
        VersionFixtures::WriteFile(base + ".old", file.first);
        VersionFixtures::WriteFile(base + ".new", file.second);
        if (std::system(("bsdiff '" + base + ".old' '" + base + ".new' '" + base + ".patch'").c_str()) != 0)
            return false;
        commands.push_back("bspatch '" + base + ".old' '" + base + ".out' '" + base + ".patch'");
    }
    return !commands.empty();
}

void LauncherUpdateBesideAria2cAndBspatch(benchmark::State& state) {
    setenv("HX_TEST_DATA", HX_TEST_DATA_DIR, 0);
    const std::string root = BenchSupport::ScratchFolder() + "/update";
    LauncherTest::UpdateScenario scenario(root);
    std::vector<std::string> bspatch;
    if (!scenario.Prepare(LauncherTest::ScenarioFaults(), kPadding, true) ||
        !MakeToolPatches(scenario, root + "/tool-patches", bspatch)) {
        state.SkipWithError("the update could not be set up (see the failures above)");
        return;
    }
    double launcher = 0, tools = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const int code = scenario.RunLauncher();
        launcher = Seconds(Clock::now() - started);
        std::string why;
        if (code != 0 || scenario.Started() != std::vector<std::string>{"--patch=succeeded"} ||
            !scenario.IsSecondVersion(why)) {
            state.SkipWithError(("the launcher's update did not succeed: " + why + scenario.Log()).c_str());
            return;
        }
        const std::string own = root + "/aria2c-download";
        std::filesystem::create_directories(own + "/data");
        std::filesystem::copy_file(scenario.TorrentPath(), own + "/t.torrent");
        const auto fetched = Clock::now();
        const std::string aria2c = "timeout 1800 " +
                                   RealClients::Aria2Download(own, own + "/data", TestSupport::FreeLoopbackPort()) +
                                   " >'" + own + "/log' 2>&1";
        bool ok = std::system(aria2c.c_str()) == 0;
        for (const std::string& command : bspatch)
            ok = ok && std::system(command.c_str()) == 0;
        tools = Seconds(Clock::now() - fetched);
        if (!ok || std::filesystem::file_size(own + "/data/payload.bin") != scenario.PayloadSize()) {
            state.SkipWithError("aria2c or bspatch failed");
            return;
        }
        state.SetIterationTime(launcher);
    }
    state.counters["launcher_s"] = launcher;
    state.counters["aria2c_bspatch_s"] = tools;
    state.counters["ratio"] = tools > 0 ? launcher / tools : 0;
    state.counters["launcher_MiB_per_s"] = launcher > 0 ? double(scenario.PayloadSize()) / (1 << 20) / launcher : 0;
}
BENCHMARK(LauncherUpdateBesideAria2cAndBspatch)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
