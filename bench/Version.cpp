// Finding every component of the game in an install tree of 10,000 files (goal: below 50 ms once
// warm), and reading component XML: our reader and xmllint --noout over the same 10 MiB file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "Shared/KRegCompat/KRegCompat_Win32.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "Shared/Version/ComponentReaders.h"
#include "Support/BenchMain.h"
#include "Shared/Version/VersionFixtures.h"

namespace {

constexpr int kFiles = 10000;

using VersionFixtures::WriteFile;

std::string Xml(const char* product, const char* component, const char* version) {
    return VersionFixtures::ComponentXml(product, component, version);
}

bool MakeArchive(const std::string& path, const std::string& member, const std::string& data) {
    return VersionFixtures::MakeArchive(path, {{member, data}});
}

// The game's tree: its components loose and in archives, version folders of 40 files each, and
// filler files up to kFiles in all. A live install has a few version folders; the stress tree has
// a hundred, each searched for every locale's patch archive.
std::string MakeGameTree(const std::string& name, int versions) {
    const std::string game = BenchSupport::ScratchFolder() + "/" + name;
    int files = 0;
    WriteFile(game + "/Campaigns/Core.KM2Campaign/Base.KM2Data/HalvorixComponent.xml", Xml("K2", "1Plr", "1.0.0.1"));
    ++files;
    for (int version = 1; version <= versions; ++version) {
        // Folders count up from Base15001; with 5 versions the last is Base15005, and it alone
        // gets the patch archives below.
        const std::string folder = game + "/Versions/Base" + std::to_string(15000 + version);
        for (int i = 0; i < 40; ++i, ++files)
            WriteFile(folder + "/data" + std::to_string(i) + ".bin", "x");
    }
    const std::string newest = game + "/Versions/Base" + std::to_string(15000 + versions);
    // MakeArchive's bool is added as 0 or 1, so an archive that could not be made isn't counted
    // and a filler file takes its place in the total.
    files +=
        MakeArchive(newest + "/patch.KM2Archive", "Campaigns\\Quen.KM2Campaign\\Base.KM2Data\\HalvorixComponent.xml",
                    Xml("K2", "1Plr", "1.0.0.15100"));
    files += MakeArchive(newest + "/patch-deDE.KM2Archive", "Mods\\Core.KM2Mod\\deDE.KM2Data\\HalvorixComponent.xml",
                         Xml("K2", "deDE", "1.0.0.15100"));
    files +=
        MakeArchive(game + "/Mods/Core.KM2Mod/enUS.KM2Data", "HalvorixComponent.xml", Xml("K2", "enUS", "1.0.0.2"));
    files += MakeArchive(game + "/Kettlemoor/Kettlemoor.TNK", "HalvorixComponent.xml", Xml("Kmor", "base", "5.0.0.5"));
    files += MakeArchive(game + "/Support/tools.TNK", "HalvorixComponent.xml", Xml("Tool", "Win", "6.0.0.6"));
    // Tops the tree up to kFiles, spread over 50 folders. With 5 versions 1 + 200 + 5 files exist
    // already and 9794 are added; with 100 versions it is 4006 and 5994.
    for (int i = 0; files < kFiles; ++i, ++files)
        WriteFile(game + "/Data/Folder" + std::to_string(i % 50) + "/file" + std::to_string(i) + ".dat", "y");
    return game;
}

void UseGameTree(int versions) {
    // Keeps each tree's path by its version count, so FillRegistry and FindAllComponents share one
    // tree per argument instead of writing 10,000 files again.
    static std::map<int, std::string> trees;
    std::string& game = trees[versions];
    if (game.empty())
        game = MakeGameTree("Kelmspire II " + std::to_string(versions), versions);
    // Written on every call, even for a tree that already exists, because all trees share this one
    // key and the last call decides which of them is searched.
    if (!KRegCompatSaveString("Kelmspire II Retail", "InstallPath", KREGCOMPAT_MACHINE_ONLY, game.c_str(), false))
        std::fprintf(stderr, "cannot write the install path\n");
}

// Builds the registry anew (the tree's version folders are searched) and asks every blueprint.
void FindAllComponents(benchmark::State& state) {
    UseGameTree(static_cast<int>(state.range(0)));
    int64_t found = 0;
    for (auto _ : state) {
        // Released inside the loop so that each iteration pays for filling the registry again, not
        // just for the queries.
        Version::ReleaseBlueprintRegistry();
        for (const Version::ComponentBlueprint& blueprint : Version::GetBlueprintRegistry(1)->GetBlueprints()) {
            Version::ComponentRecord* record = nullptr;
            if (blueprint.FindComponent(&record)) {
                ++found;
                // The caller owns the record that FindComponent hands back, so it is freed here,
                // within the timed loop.
                delete record;
            }
        }
    }
    // Leaves no registry filled from this tree behind for the next benchmark, which may use
    // another one.
    Version::ReleaseBlueprintRegistry();
    // The mean per iteration: 60 finds over 10 iterations show as 6. A change in this figure means
    // the search finds a different set, so its times no longer compare with earlier ones.
    state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}

const std::string& LargeXml() {
    static const std::string path = [] {
        const std::string file = BenchSupport::ScratchFolder() + "/large.xml";
        std::string text = "<?xml version=\"1.0\"?>\n<components>\n";
        for (int i = 0; text.size() < (size_t(10) << 20); ++i)
            text += Xml("K2", i % 2 ? "enUS" : "Win", ("1.0.0." + std::to_string(i)).c_str()) + "\n";
        text += "</components>\n";
        WriteFile(file, text);
        return file;
    }();
    return path;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void ComponentXml10MiB(benchmark::State& state) {
    // Read before the loop, so the iterations time the parser on text in memory, whereas the
    // xmllint benchmark also pays for starting a process and reading the file.
    const std::string text = ReadAll(LargeXml());
    size_t records = 0;
    for (auto _ : state) {
        // A fresh container each time keeps records from adding up across iterations; the count
        // reported is that of the last parse.
        Version::ComponentRecords out;
        if (!Version::ParseComponentXml(LargeXml(), out, text.data(), text.size())) {
            state.SkipWithError("parse failed");
            break;
        }
        records = out.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["records"] = static_cast<double>(records);
}

// xmllint's whole run (start, read, parse) over the same file.
void XmllintNoout10MiB(benchmark::State& state) {
    const std::string command = "xmllint --noout '" + LargeXml() + "'";
    // Only the size is needed, for the throughput figure; the contents are dropped before timing
    // starts.
    const size_t size = ReadAll(LargeXml()).size();
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("xmllint failed or is missing");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The same rebuild as in FindAllComponents but without asking the blueprints, so the difference
// between the two is the cost of the queries.
void FillRegistry(benchmark::State& state) {
    UseGameTree(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Version::ReleaseBlueprintRegistry();
        benchmark::DoNotOptimize(Version::GetBlueprintRegistry(1));
    }
    Version::ReleaseBlueprintRegistry();
}
BENCHMARK(FillRegistry)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FindAllComponents)->Arg(5)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ComponentXml10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
// Real time matters here: xmllint runs as a child process, whose processor time isn't counted as
// the benchmark's own.
BENCHMARK(XmllintNoout10MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
