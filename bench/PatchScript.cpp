// Generating the install script of a patch of 50,000 entries (entries per second, and the
// script's size): half of them patch members of an installed data archive of 25,000 files, half
// add new files; the patch archive is signed and carries every patch.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Services/TextUtils.h"
#include "Installer/Patching/PatchFixtures.h"
#include "Patching/ArchiveExtraction.h"
#include "Patching/PatchCommand.h"
#include "Patching/PatchFileList.h"
#include "Patching/ProductLayout.h"
#include "Services/SymbolTable.h"
#include "Shared/Version/VersionFixtures.h"
#include "Support/BenchMain.h"

namespace {

constexpr int kEntries = 50000;
// Splits the entries by index: 0 to 24999 name installed files, 25000 to 49999 name new ones.
constexpr int kInstalled = kEntries / 2;

std::string Windows(const std::string& host) {
    return "Z:" + ToBackslashes(host);
}

std::string Name(const char* folder, int i) {
    return std::string(folder) + "\\file" + std::to_string(i) + ".txt";
}

// The game and its patch, made once; an empty text when a step failed.
std::string MakeGameAndPatch() {
    const std::string game = BenchSupport::ScratchFolder() + "/game";
    PatchFixtures::Members data = {{"ProductLocale.txt", "enUS"}};
    // Short texts are enough as contents, here and for the patches below, because this benchmark
    // only generates the script and never runs it.
    for (int i = 0; i < kInstalled; ++i)
        data[Name("Data", i)] = "first version of " + std::to_string(i);
    PatchFixtures::Members patch = {{"patch.cmd",
                                     "PatchVersion 1.0.0.2\r\nTargetVersion 1.0.0.2\r\nSourceBaseBuildNumber 16117\r\n"
                                     "DestBaseBuildNumber 16117\r\nIgnoreBackupTnk\r\n"},
                                    {"revert.lst", "\r\n"},
                                    {"hdfiles.lst", "\r\n"},
                                    {"delete.lst", "\r\n"}};
    std::string list;
    for (int i = 0; i < kEntries; ++i) {
        const bool installed = i < kInstalled;
        // Both halves use the same running index, so the first new file is "New\file25000.txt".
        const std::string target = installed ? Name("Data", i) : Name("New", i);
        const std::string source = "data\\" + std::to_string(i) + ".ptch";
        // Entry 30000 gives "New\file30000.txt;data\30000.ptch;base". The middle field must equal
        // the key under which the patch is stored in the next line.
        list += target + ";" + source + ";base\r\n";
        patch[source] = "PTCH patch bytes of " + target;
    }
    patch["patch.lst"] = list;
    VersionFixtures::WriteFile(game + "/Kelmspire II.exe", "MZ");
    // The chain stops at the first failure, so the costly signing comes last and runs only when
    // the game's archives were made.
    const bool made = VersionFixtures::MakeArchive(game + "/Mods/Core.KM2Mod/Base.KM2Data", data) &&
                      VersionFixtures::MakeArchive(game + "/Mods/Core.KM2Mod/Base.KM2Assets", {{"a", "a"}}) &&
                      VersionFixtures::MakeArchive(game + "/Mods/Core.KM2Mod/enUS.KM2Data", {{"b", "b"}}) &&
                      PatchFixtures::MakeSignedArchive(game + "/Patch.TNK", patch);
    return made ? game : std::string();
}

void GeneratePatchScript50k(benchmark::State& state) {
    setenv("HX_TEST_DATA", HX_TEST_DATA_DIR, 0);
    // The library may call this function several times while it settles on an iteration count. The
    // static keeps the game and its signed patch from being made again each time.
    static const std::string game = MakeGameAndPatch();
    if (game.empty()) {
        state.SkipWithError("the game or its patch could not be made (openssl is needed to sign)");
        return;
    }
    // The script's size is read from this folder after the loop, so it must be the one given to
    // SetInstallerTempFolder.
    const std::string scratch = BenchSupport::ScratchFolder() + "/temp";
    std::filesystem::create_directories(scratch);
    SetBootstrapPath(Windows(game));
    SetInstallerTempFolder(Windows(scratch));
    ::Symbols.Define("InternalArchive", Windows(game) + "\\Patch.TNK");
    for (auto _ : state) {
        ::InstallerState.runAgain = 0;
        // Clears what the previous iteration left, so that each one generates from the same
        // starting state. The clearing is inside the timed loop and counts in the result.
        GetPatchProcessValues() = PatchProcessValues();
        ResetProductLayoutCaches();
        const InstallerStatus status = GeneratePatchFileList();
        if (status.IsFailure()) {
            state.SkipWithError(status.Text().c_str());
            // Needed to leave the loop, as SkipWithError only records the failure.
            break;
        }
    }
    // Measures the script left by the last iteration, outside the timed loop.
    const uintmax_t size = std::filesystem::file_size(scratch + "/InstallerFileList.xml");
    // The flag multiplies the value by the iteration count and divides it by the elapsed time: 10
    // iterations in 5 s give 100,000 entries per second.
    state.counters["entries/s"] = benchmark::Counter(double(kEntries), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["script_MiB"] = double(size) / (1 << 20);
}

// No iteration count is fixed here, so the library chooses one from the measured real time.
BENCHMARK(GeneratePatchScript50k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return BenchSupport::RunBenchmarks(argc, argv);
}
